// What rexsim writes down as it runs: the trace of the line on standard
// error and the journal of replies and accepted writes.
#pragma once

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "text_time.h"

namespace rexsim {

// Local wall-clock time with milliseconds, "14:03:27.518".
using draxo::host::clockText;

// One line per event: time, direction ('>' from the host, '<' to it, '#'
// control commands) and the decoded bytes.
class Trace {
  public:
    explicit Trace(bool on, std::FILE* out = stderr) : on_(on), out_(out) {}
    bool on() const { return on_; }
    void line(const char* dir, const std::string& text) const;

  private:
    bool on_;
    std::FILE* out_;
};

// JSON lines appended to a file, each stamped with the wall-clock time.
class Journal {
  public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Returns an error text or "".
    std::string open(const std::string& path);
    // Writes `rec` if it is an object (null means no record).
    void write(const nlohmann::json& rec);

  private:
    std::FILE* file_ = nullptr;
};

} // namespace rexsim
