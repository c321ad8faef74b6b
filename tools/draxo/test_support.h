// What the tool's tests share.
#pragma once

#include <string>

#include "errors.h"

namespace draxo::tool::test {

// The message of the InputError `f` throws, or "" when it throws none.
template <typename F>
std::string refusal(F f) {
    try {
        f();
    } catch (const host::InputError& e) {
        return e.what();
    }
    return "";
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace draxo::tool::test
