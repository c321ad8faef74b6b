// The host's gate text, as the read and write messages print it. The text
// is the host's and only printed; the driver reads no more than a fixed
// number of its bytes, NUL or not, and prints a copy.
#pragma once

#include <cstddef>

namespace draxo {

// Characters of a gate text that messages show.
inline constexpr std::size_t kGateTextShown = 40;

struct GateText {
    char text[kGateTextShown + 1];
};

// The first kGateTextShown characters of `hostText` (an empty text for a
// null pointer), NUL-terminated.
inline GateText CopyGateText(const char* hostText) {
    GateText copy{};
    if (hostText != nullptr) {
        for (std::size_t i = 0; i < kGateTextShown && hostText[i] != '\0'; ++i) {
            copy.text[i] = hostText[i];
        }
    }
    return copy;
}

} // namespace draxo
