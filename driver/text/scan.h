// Reading numbers and white space out of the texts the driver takes in:
// gate addresses, init-file lines and reply values. Each reader does what
// the standard formatted input does with the pattern its caller names,
// without the quirks that could yield a wrong number (a sign where none
// belongs, a number beyond 32 bits taken modulo).
#pragma once

#include <cstddef>
#include <cstdint>

namespace draxo {

// The white space of the standard formatted input: blank, tab, line feed,
// vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr const char* SkipSpace(const char* p) {
    while (IsSpace(*p)) {
        ++p;
    }
    return p;
}

// The decimal digits at `p`, at most `maxDigits` of them (0: all there
// are), nothing skipped before them. Stores the number and answers where
// the digits end; answers null, storing nothing, when `p` holds no digit or
// the number does not fit 32 bits.
constexpr const char* ScanDigits(const char* p, std::size_t maxDigits, std::uint32_t* value) {
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while ((maxDigits == 0 || digits < maxDigits) && IsDigit(*p)) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFu) {
            return nullptr;
        }
        ++p;
        ++digits;
    }
    if (digits == 0) {
        return nullptr;
    }
    *value = static_cast<std::uint32_t>(v);
    return p;
}

} // namespace draxo
