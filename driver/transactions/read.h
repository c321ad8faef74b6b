// One gate read: request built from the parsed address, up to four
// attempts, the reply's value text converted into the gate's value slot.
#pragma once

#include "draxo/records.h"
#include "draxo/result.h"

namespace draxo {

Result SingleRead(VpiCallBlock* call);
// kOk with the value stored; kRefused when something wrong came back or
// the gate cannot be read; kNoAnswer when nothing came or sending failed.
Result DoRead(VpiCallBlock* call);
// Checks and converts the value text (up to its ETX) and stores it in the
// gate's value slot; kOk, or kRefused when the text is refused. The text
// ends at an ETX or, refused, at the first character that may not stand in
// a value.
Result StoreData(VpiCallBlock* call, const char* valueText);

} // namespace draxo
