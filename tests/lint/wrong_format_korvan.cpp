// Must not compile: a number where the format asks for a text.
#include "korvan.h"

void Report(int count) {
    err(32, "DRAXO> Test() %s", count);
}
