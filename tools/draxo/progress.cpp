/*
 * Draws a one-line progress bar on standard error. progressText builds the text, while Progress
 * keeps the counts and timing and redraws the line in place with a carriage return and an
 * erase-to-end-of-line sequence. The time left comes from the given estimate until kPaceAfter
 * items are done, then from the measured pace. finish, which the destructor also calls, ends the
 * line once and turns further updates off.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "line_time.h"

namespace draxo::tool {

namespace {
// Sixteen: the line keeps to 79 characters with 5056/5056 reads and the
// station.
constexpr std::size_t kBar = 16;
constexpr std::size_t kWidth = 79;
// Until this many are done, the time left is the estimate's: the first
// items say little about the pace.
constexpr std::size_t kPaceAfter = 5;
} // namespace

std::string progressText(std::size_t done, std::size_t total, std::optional<std::size_t> failed,
                         double leftMs, const std::string& unit, const std::string& now,
                         std::size_t width, const std::string& stopped) {
    // For example, 120 done of 5056 fills 120*16/5056 = 0 cells and shows 2%. A total of 0 counts
    // as complete, with a full bar and 100%.
    const std::size_t filled = total == 0 ? kBar : std::min(kBar, done * kBar / total);
    const unsigned percent =
        total == 0 ? 100u : static_cast<unsigned>(std::min(done, total) * 100 / total);
    std::string text = "[" + std::string(filled, '#') + std::string(kBar - filled, '-') + "] " +
                       std::to_string(done) + "/" + std::to_string(total) + " " + unit + "  " +
                       std::to_string(percent) + "%  " +
                       (!stopped.empty() ? stopped
                        : done >= total  ? std::string("done")
                                         : "ETA " + host::durationText(leftMs)) +
                       (failed ? "  failed " + std::to_string(*failed) : std::string());
    // What is being done goes only when it fits whole.
    if (!now.empty() && text.size() + 2 + now.size() <= width) {
        text += "  " + now;
    }
    // Cut to the width, even if that splits a count.
    if (text.size() > width) {
        text.resize(width);
    }
    return text;
}

Progress::Progress(bool show, std::string unit, std::size_t total, double estimateMs,
                   bool countFailures)
    : show_(show), unit_(std::move(unit)), total_(total), estimateMs_(estimateMs),
      countFailures_(countFailures) {}

Progress::~Progress() {
    finish();
}

void Progress::update(std::size_t done, std::size_t failed, const std::string& now) {
    if (!show_) {
        return;
    }
    done_ = done;
    failed_ = failed;
    now_ = now;
    const auto t = Clock::now();
    // At most one draw per 100 ms, but the first draw and the one that reaches the total always go
    // out.
    if (any_ && t - drawn_ < std::chrono::milliseconds(100) && done < total_) {
        return;
    }
    drawn_ = t;
    any_ = true;
    const double elapsed = std::chrono::duration<double, std::milli>(t - started_).count();
    const std::size_t left = total_ > done ? total_ - done : 0;
    // For example, 10 done in 2000 ms with 90 left gives 18000 ms. With 3 of 100 done and a 50000
    // ms estimate, it gives 50000*97/100 = 48500 ms.
    const double leftMs = done >= kPaceAfter ? elapsed / static_cast<double>(done) * left
                          : total_ == 0      ? 0
                                             : estimateMs_ * left / static_cast<double>(total_);
    std::cerr << '\r' << progressText(done, total_, failures(), leftMs, unit_, now, kWidth)
              << "\x1b[K" << std::flush;
}

std::optional<std::size_t> Progress::failures() const {
    return countFailures_ ? std::optional<std::size_t>(failed_) : std::nullopt;
}

void Progress::finish(const std::string& stopped) {
    // The stopped text is drawn only when the work fell short and a line was already on screen;
    // the newline only when something was drawn.
    if (show_ && any_ && !stopped.empty() && done_ < total_) {
        std::cerr << '\r'
                  << progressText(done_, total_, failures(), 0, unit_, now_, kWidth, stopped)
                  << "\x1b[K";
    }
    if (show_ && any_) {
        std::cerr << '\n' << std::flush;
    }
    // Clearing both makes a second finish, such as the destructor's, do nothing.
    any_ = false;
    show_ = false;
}

} // namespace draxo::tool
