// libdraxo.so driven through the host library against rexsim lines, the
// way our Linux programs drive it: back-to-back reads or writes of one gate
// per line, and a traced run that shows where the time of each read goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "line_model.h"
#include "report.h"
#include "sim_process.h"

namespace bench {

// A paced rexsim line: one controller at address 1, values frozen.
class SimLine {
  public:
    SimLine(const std::filesystem::path& rexsim, const Line& line);
    const std::string& device() const { return device_; } // /dev/pts/N
    std::string portName() const;                         // as the driver takes it

  private:
    std::unique_ptr<draxo::host::SimProcess> process_;
    std::string device_;
};

// The arguments of rexsim for a paced line like `line`.
std::vector<std::string> rexsimArgs(const Line& line);

// Back-to-back `op` ("read" of 01M1 or "write" of 01S1) on every line, one
// thread per line, for `seconds`.
Series runHost(draxo::host::Driver& driver, const std::vector<SimLine*>& lines, const Line& line,
               const std::string& op, double seconds);

// Reads on one line with the comm layer's wire tap on, for `seconds`: the
// mean of each part of a read, from the times the layer saw each transfer
// end, so that the parts add up to the mean period. All in ms.
struct TracedRead {
    long reads = 0;
    double period = 0;       // request to next request
    double lineSide = 0;     // request written to last reply character read, beyond the wire
    double toClosing = 0;    // last reply character read to the closing EOT written
    double afterClosing = 0; // closing EOT written to the next request written, beyond
                             // the longer of the EOT's character time and the pause
};
TracedRead traceReads(draxo::host::Driver& driver, SimLine& sim, const Line& line, double seconds);

// How long the comm layer's 1 ms pause lasts here, in ms (the median of
// `count`).
double pauseLastsMs(int count);

// A character written to a pty and sent back at once by a process waiting
// on its other side, after `quietMs` in which nothing happened: the time
// until it is back, in µs, the median and the ninth decile of `count`.
// What waking a process costs on this machine.
struct RoundTrip {
    double medianUs = 0;
    double p90Us = 0;
};
RoundTrip ptyRoundTrip(int count, double quietMs);

} // namespace bench
