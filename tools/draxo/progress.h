// A progress line for long work on the line (a backup, a restore, a
// detection): done/total, the time left and the failures so far, redrawn
// in place on standard error. Only on a terminal: a log or a pipe gets
// nothing from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace draxo::tool {

// The line itself, at most `width` characters: "[#####-----] 120/5056
// reads  2%  ETA 3 min 09 s  failed 1  station 01"; what is being done
// (the station) only when it fits.
std::string progressText(std::size_t done, std::size_t total, std::size_t failed, double leftMs,
                         const std::string& unit, const std::string& now, std::size_t width);

class Progress {
  public:
    // `estimateMs` is what the whole work takes at best; the time left is
    // counted from it until the work's own pace is known.
    Progress(bool show, std::string unit, std::size_t total, double estimateMs);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `now` says what is being done ("station 01"). Redrawn at most ten
    // times a second.
    void update(std::size_t done, std::size_t failed, const std::string& now = {});
    // Ends the line, so that what follows starts on a line of its own.
    void finish();
    bool shown() const { return show_; }

  private:
    using Clock = std::chrono::steady_clock;
    bool show_;
    std::string unit_;
    std::size_t total_;
    double estimateMs_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point drawn_{};
    bool any_ = false;
};

} // namespace draxo::tool
