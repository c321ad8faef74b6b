// Gate values: what a user may write, exactly as the driver will send it,
// and how values are shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gate.h"

namespace draxo::host {

// A value ready for a gate's slot, and the value the driver sends for it.
struct WriteValue {
    alignas(4) unsigned char slot[4] = {};
    double sent = 0; // the number as it goes out: whole for analog values,
                     // hhmmss for times, the selector for segment gates
};

struct WriteOptions {
    // Take an analog value with a fraction and send its whole part, as the
    // driver does; without it such a value is refused.
    bool truncate = false;
    // The refusal of a fraction names --truncate, which the command offers;
    // false where there is no such option (a restore takes a file as it is).
    bool offerTruncate = true;
};

// Checks a value for a gate and encodes it. Segment gates take a whole
// number 0..16; time-valued identifiers hh:mm:ss or the number hhmmss
// (minutes and seconds 0..59, at most 99:59:59); other identifiers a whole
// number -99999..999999. Throws InputError saying what is accepted.
WriteValue encodeWriteValue(const GateAddress& gate, std::string_view text,
                            WriteOptions options = {});
// The same for a number a program computed (times as hhmmss).
WriteValue encodeWriteValue(const GateAddress& gate, double number, WriteOptions options = {});

// A slot holding `slotValue` as it stands, neither checked nor encoded:
// for tests of what the driver itself does with a value a host hands it
// (cuts a fraction, refuses one out of range). Programs use
// encodeWriteValue. Its `sent` is the slot's value, not what goes out.
WriteValue uncheckedWriteValue(float slotValue);

// Shortest text in fixed notation that reads back as the same float ("25",
// "150.5", "-0.25", "100000").
std::string formatNumber(float value);
// hhmmss as "hh:mm:ss", or empty when the number is no such time.
std::string formatHms(float value);

// A gate's value as shown to people and written to logs.
struct ValueText {
    std::string number; // shortest float text; a whole number for segment gates
    std::string hms;    // times: hh:mm:ss; else empty
};
ValueText valueText(const GateAddress& gate, double value);

} // namespace draxo::host
