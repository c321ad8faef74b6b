// What the library throws: a mistake in what a user gave (a gate text, a
// value, an option, a file), which our programs answer with exit status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace draxo::host {

class InputError : public std::runtime_error {
  public:
    explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

// The driver or its korvan cannot be loaded, or is no DRAXO driver.
class LoadError : public InputError {
  public:
    using InputError::InputError;
};

} // namespace draxo::host
