// A progress line for long work on the line (a backup, a restore, a
// detection): done/total, the time left and the failures so far, redrawn
// in place on standard error. Only on a terminal: a log or a pipe gets
// nothing from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace draxo::tool {

// The line itself, at most `width` characters: "[#####-----] 120/5056
// reads  2%  ETA 3 min 09 s  failed 1  station 01"; what is being done
// (the station) only when it fits. Without `failed` the count is left
// out: work in which an unanswered read is what it expects (a detection).
// `stopped` ("interrupted") stands in place of the time left when the work
// ended before its total.
std::string progressText(std::size_t done, std::size_t total, std::optional<std::size_t> failed,
                         double leftMs, const std::string& unit, const std::string& now,
                         std::size_t width, const std::string& stopped = {});

class Progress {
  public:
    // `estimateMs` is what the whole work takes at best; the time left is
    // counted from it until the work's own pace is known. `countFailures`
    // false leaves the failures out of the line.
    Progress(bool show, std::string unit, std::size_t total, double estimateMs,
             bool countFailures = true);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `now` says what is being done ("station 01"). Redrawn at most ten
    // times a second.
    void update(std::size_t done, std::size_t failed, const std::string& now = {});
    // Ends the line, so that what follows starts on a line of its own.
    // Work that ended before its total says why (`stopped`: "interrupted",
    // "sure"), with the last counts, rather than leave a time left on the
    // screen.
    void finish(const std::string& stopped = {});
    bool shown() const { return show_; }

  private:
    using Clock = std::chrono::steady_clock;
    std::optional<std::size_t> failures() const;
    bool show_;
    std::string unit_;
    std::size_t total_;
    double estimateMs_;
    bool countFailures_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point drawn_{};
    bool any_ = false;
    // The last update, drawn or not.
    std::size_t done_ = 0;
    std::size_t failed_ = 0;
    std::string now_;
};

} // namespace draxo::tool
