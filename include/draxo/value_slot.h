// A gate's 4-byte value slot, owned by the host: a parameter gate's
// single-precision value fills all four bytes; a segment gate's unsigned
// 16-bit value sits in bytes 2..3, and bytes 0..1 are left alone. The
// driver and our hosts both read and write slots only through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace draxo {

inline constexpr std::size_t kValueSlotSize = 4;

inline float SlotFloat(const unsigned char* slot) {
    float v;
    std::memcpy(&v, slot, sizeof v);
    return v;
}

inline void SetSlotFloat(unsigned char* slot, float value) {
    std::memcpy(slot, &value, sizeof value);
}

inline std::uint16_t SlotU16(const unsigned char* slot) {
    std::uint16_t v;
    std::memcpy(&v, slot + 2, sizeof v);
    return v;
}

inline void SetSlotU16(unsigned char* slot, std::uint16_t value) {
    std::memcpy(slot + 2, &value, sizeof value);
}

static_assert(sizeof(float) == kValueSlotSize);

} // namespace draxo
