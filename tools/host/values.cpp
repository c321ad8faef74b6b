/*
 * Checks what a user or a program wants written to a gate and encodes it as the 4-byte slot,
 * together with the number the driver will send. It also turns gate values back into text. Segment
 * gates store a selector 0..16 as a u16. Time gates go through readTime to a whole hhmmss stored
 * as a float. Any other gate needs a whole decimal within the analog range, also stored as a
 * float. The double overload prints its number and passes the text to the text overload, so both
 * forms follow the same rules and give the same messages.
 */
#include "values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "draxo/value_slot.h"
#include "errors.h"
#include "text_time.h"

namespace draxo::host {

namespace {

constexpr double kAnalogMin = -99999.0;
constexpr double kAnalogMax = 999999.0;
constexpr unsigned kSelectorMax = 16;

bool allDigits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Callers check allDigits and the length first, so the text holds digits only. If from_chars still
// fails, v stays 0.
unsigned number(std::string_view digits) {
    unsigned v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return v;
}

// hh:mm:ss (one or two digits of hours, two of minutes and seconds) or the
// number hhmmss, as hh * 10000 + mm * 100 + ss.
std::optional<unsigned> readTime(std::string_view t, std::string& why) {
    unsigned h = 0, m = 0, s = 0;
    // hh:mm:ss, or hh.mm.ss as the controller writes its times.
    const char sep = t.find(':') != std::string_view::npos      ? ':'
                     : std::count(t.begin(), t.end(), '.') == 2 ? '.'
                                                                : 0;
    // The text is cut at its two separators into hours, minutes and seconds.
    if (sep != 0) {
        const auto c1 = t.find(sep);
        const auto c2 = t.find(sep, c1 + 1);
        // Exactly two separators are needed: "1:30" has no second one, and "1:30:00:00" has a
        // third.
        if (c2 == std::string_view::npos || t.find(sep, c2 + 1) != std::string_view::npos) {
            why = "hours, minutes and seconds are all needed";
            return std::nullopt;
        }
        const std::string_view hh = t.substr(0, c1), mm = t.substr(c1 + 1, c2 - c1 - 1),
                               ss = t.substr(c2 + 1);
        if (!allDigits(hh) || hh.size() > 2 || !allDigits(mm) || mm.size() != 2 || !allDigits(ss) ||
            ss.size() != 2) {
            why = "hours take one or two digits, minutes and seconds two";
            return std::nullopt;
        }
        h = number(hh);
        m = number(mm);
        s = number(ss);
    } else {
        // In the bare-number form the digits are read as hhmmss: "13000" gives h 1, m 30, s 0.
        if (!allDigits(t) || t.size() > 6) {
            why = "not a time";
            return std::nullopt;
        }
        const unsigned v = number(t);
        h = v / 10000;
        m = v / 100 % 100;
        s = v % 100;
    }
    // Hours are limited only by their digit count, so the highest time is 99:59:59. "016000" is
    // refused because its minutes are 60.
    if (m > 59 || s > 59) {
        why = "minutes and seconds run from 00 to 59";
        return std::nullopt;
    }
    return h * 10000 + m * 100 + s;
}

} // namespace

// Surrounding blanks are dropped before any check, so the error text quotes the trimmed value.
WriteValue encodeWriteValue(const GateAddress& gate, std::string_view given, WriteOptions options) {
    const std::string t(trim(given));
    // Only builds the InputError; each caller throws it, which keeps the message prefix the same
    // in every case.
    auto refuse = [&](const std::string& why) {
        return InputError("value '" + t + "' for " + gate.text + ": " + why);
    };
    WriteValue out;
    if (gate.kind == GateKind::Segment) {
        // The length check keeps values like "016" and very long digit strings out before number
        // parses them.
        if (!allDigits(t) || t.size() > 2 || number(t) > kSelectorMax) {
            throw refuse("a segment gate takes a whole number from 0 to 16");
        }
        out.sent = number(t);
        SetSlotU16(out.slot, static_cast<std::uint16_t>(out.sent));
        return out;
    }
    if (gate.time) {
        std::string why;
        const auto v = readTime(t, why);
        if (!v) {
            throw refuse(why + "; " + gate.identifier +
                         " is a time: give hh:mm:ss (e.g. 01:30:00), hh.mm.ss or the number "
                         "hhmmss (e.g. 13000)");
        }
        out.sent = *v;
        SetSlotFloat(out.slot, static_cast<float>(*v));
        return out;
    }
    // A decimal number; strtod would also take "nan", "inf" and hex, which
    // are no values for a controller.
    const bool plain = !t.empty() && t.find_first_not_of("+-.0123456789eE") == std::string::npos;
    char* end = nullptr;
    // strtod runs only on text made of digits, signs, dots and exponent letters.
    const double v = plain ? std::strtod(t.c_str(), &end) : 0.0;
    // "1-2" passes the character filter but leaves end short of the text. "1e400" parses to
    // infinity and fails isfinite.
    if (!plain || end != t.c_str() + t.size() || !std::isfinite(v)) {
        throw refuse("not a number");
    }
    double whole = std::trunc(v);
    // trunc cuts toward zero, so 2.7 becomes 2 and -2.7 becomes -2. The message prints 0 instead
    // of -0 for a value such as -0.5.
    if (whole != v && !options.truncate) {
        throw refuse("the controller takes whole numbers only (the driver would send " +
                     formatNumber(static_cast<float>(whole == 0 ? 0.0 : whole)) +
                     "); give a whole number" +
                     (options.offerTruncate ? ", or --truncate to send the whole part" : ""));
    }
    // The range is checked after truncation, so with truncate set, 999999.9 is accepted and sent
    // as 999999.
    if (whole < kAnalogMin || whole > kAnalogMax) {
        throw refuse("out of range: the driver sends -99999 to 999999");
    }
    // trunc(-0.4) is -0.0, which compares equal to 0; assigning 0 clears the sign bit.
    if (whole == 0) {
        whole = 0; // no "-0"
    }
    out.sent = whole;
    SetSlotFloat(out.slot, static_cast<float>(whole));
    return out;
}

WriteValue encodeWriteValue(const GateAddress& gate, double number, WriteOptions options) {
    if (!std::isfinite(number)) {
        throw InputError("value for " + gate.text + ": not a number");
    }
    if (gate.kind == GateKind::Segment || gate.time) {
        // Whole numbers only: hhmmss and selectors have no fractions.
        if (number != std::trunc(number) || number < 0) {
            throw InputError("value " + formatNumber(static_cast<float>(number)) + " for " +
                             gate.text + ": " +
                             (gate.time ? "a time is the whole number hhmmss"
                                        : "a segment gate takes a whole number from 0 to 16"));
        }
        char text[32];
        // A whole double prints exactly with "%.0f": 13000 becomes "13000", which readTime reads
        // as 01:30:00. A value above six digits, such as 1e7, then fails as "not a time".
        std::snprintf(text, sizeof text, "%.0f", number);
        return encodeWriteValue(gate, std::string_view(text), options);
    }
    char text[64];
    // "%.17g" reproduces the double exactly. 2.5 becomes "2.5" and meets the fraction rule; 1e20
    // becomes "1e+20", which parses and is then refused as out of range.
    std::snprintf(text, sizeof text, "%.17g", number);
    return encodeWriteValue(gate, std::string_view(text), options);
}

WriteValue uncheckedWriteValue(float slotValue) {
    WriteValue out;
    out.sent = slotValue;
    SetSlotFloat(out.slot, slotValue);
    return out;
}

std::string formatNumber(float v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v < 0 ? "-inf" : "inf";
    }
    // Fixed notation: the shortest text alone would make the time 10:00:00
    // (100000) "1e+05". 64 characters hold every float so.
    char buf[64];
    // Fixed format without a precision gives the shortest digits that read back as the same float,
    // so 100000 prints as "100000", not "1e+05".
    const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(buf, p) : std::string("?");
}

std::string formatHms(float v) {
    // Only whole, non-negative numbers below 1000000 give a time; any other value gives an empty
    // string.
    if (!std::isfinite(v) || v < 0 || v >= 1000000.0f || v != std::trunc(v)) {
        return {};
    }
    const long n = static_cast<long>(v);
    char buf[48];
    // The digits are split in pairs: 13000 gives "01:30:00".
    std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", n / 10000, n / 100 % 100, n % 100);
    return buf;
}

ValueText valueText(const GateAddress& gate, double value) {
    ValueText out;
    if (gate.kind == GateKind::Segment) {
        // A segment value is shown as its integer part, with no fraction or float text.
        out.number = std::to_string(static_cast<long>(value));
        return out;
    }
    out.number = formatNumber(static_cast<float>(value));
    if (gate.time) {
        out.hms = formatHms(static_cast<float>(value));
    }
    return out;
}

} // namespace draxo::host
