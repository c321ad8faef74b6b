// Must not compile: a number where the format asks for a text.
#include "host/log.h"

void Report(int count) {
    err(draxo::kLogError, "DRAXO> Test() %s", count);
}
