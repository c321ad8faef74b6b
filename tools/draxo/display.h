// What draxo says on standard error besides its results: notes, the
// driver's log (-v, -vv), the wire trace (--trace); -q keeps it to errors.
#pragma once

#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "messages.h"
#include "wire_trace.h"

namespace draxo::tool {

// A pty, and an RS-485 adapter that switches direction itself, has no RTS
// line: the driver reports every RTS call it makes as failed, twice per
// transmission. The first such message becomes this note; the rest are
// dropped.
inline constexpr const char* kNoRtsNote =
    "this port has no RTS line: fine for a pty or an adapter that switches direction itself";

class MessageFolder {
  public:
    // The text to show for a driver message, or nothing.
    std::optional<std::string> fold(const host::Message& m);

  private:
    bool rtsNoted_ = false;
};

class Display {
  public:
    Display(int verbose, bool quiet) : verbose_(verbose), quiet_(quiet) {}

    int verbose() const { return verbose_; }
    bool quiet() const { return quiet_; }

    // "draxo: note: ..." and "draxo: ...", both left out with -q.
    void note(const std::string& text);
    void info(const std::string& text);
    // A driver message: class 32 with -v, class 8 with -vv.
    void driverMessage(const host::Message& m);
    // While a live view draws, messages go to it instead.
    void setLive(bool live) { live_ = live; }

    // --trace: to standard error when `file` is empty.
    void startTrace(const std::string& file);
    void traceLine(const host::TraceLine& line);

  private:
    std::mutex mutex_;
    int verbose_;
    bool quiet_;
    bool live_ = false;
    MessageFolder folder_;
    std::ofstream traceFile_;
    bool traceToFile_ = false;
};

} // namespace draxo::tool
