// DRAXO.dll through draxo.exe under wine, against the same rexsim lines:
// a private prefix inside the build tree, a wineserver of our own (so that
// its CPU time can be counted), and the COM port mapped to the line's pty.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "line_model.h"
#include "process.h"
#include "report.h"

namespace bench {

struct WineSetup {
    std::filesystem::path win32Bin; // draxo.exe, DRAXO.dll, KORVAN.dll, comm_sleep.exe
    std::filesystem::path prefix;   // the private prefix
    std::filesystem::path tmp;      // TMPDIR for wine's server socket; empty: the system's
    std::filesystem::path work;     // draxo.exe's folder and output files
    std::filesystem::path prepare;  // the script that creates a prefix (tests/wine/wine_run.sh)
};

struct WineRun {
    Series series;           // cpuUs: draxo.exe's process and the wineserver
    double serverCpuUs = -1; // the wineserver's part of it
    std::string error;       // why there are no figures
};

// How the Windows comm layer pauses under this wine (comm_sleep.exe).
struct WinePauses {
    std::string way;          // "a high-resolution waitable timer" or "::Sleep (fallback)"
    double commSleepMs = 0;   // comm::Sleep(1), median
    double systemSleepMs = 0; // ::Sleep(1), median
};

class Wine {
  public:
    // Creates the prefix when it is missing and starts the server. Throws
    // std::runtime_error saying what is missing.
    explicit Wine(WineSetup setup);
    // Stops the server and everything it started.
    ~Wine();
    Wine(const Wine&) = delete;
    Wine& operator=(const Wine&) = delete;

    std::string version() const;
    // Back-to-back `op` with draxo.exe (poll for reads, write with one item
    // per write) on a COM port mapped to `device`, for about `seconds`.
    WineRun run(const std::string& device, const Line& line, const std::string& op, double seconds);
    // Empty `way` when comm_sleep.exe is not there or fails.
    WinePauses pauses();
    // The median cost in µs of each serial call the driver makes, by name
    // ("GetCommTimeouts"), timed by serial_calls.exe on a COM port mapped to
    // `device`; empty when it is not there or fails.
    std::vector<std::pair<std::string, double>> serialCalls(const std::string& device,
                                                            const Line& line);

  private:
    Spawn wine(std::vector<std::string> args, const std::string& name) const;
    // Maps COM5 to `device`; an error text when it cannot.
    std::string mapPort(const std::string& device);
    void unmapPort();

    WineSetup setup_;
    std::unique_ptr<Child> server_;
};

} // namespace bench
