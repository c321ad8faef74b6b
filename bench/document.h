// docs/benchmark.md from the figures of one run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_runs.h"
#include "report.h"
#include "wine_runs.h"

namespace bench {

struct Run {
    std::string date;
    std::string machine;    // CPUs, model, kernel
    std::string load;       // load average before and after
    std::string scheduling; // how the benchmark's processes were scheduled
    double seconds = 0;     // of one run
    int windows = 0;        // a run's windows
    std::vector<Row> rows;
    std::map<unsigned, TracedRead> traced; // per baud rate
    double linuxPauseMs = 0;               // comm::Sleep(1) of the POSIX layer
    double linuxNormalPauseMs = 0;         // the same at normal priority; 0: not measured
    RoundTrip ptyRoundTrip;                // a character through a pty and back, after quiet
    std::string wine;                      // wine's version; empty: no figures under wine
    std::string wineNote;                  // why there are none
    std::optional<WinePauses> winePauses;
    std::map<unsigned, double> wineServerCpuUs;            // per read, per baud rate
    std::vector<std::pair<std::string, double>> wineCalls; // µs per serial call under wine
    unsigned wineCallsBaud = 0;
};

std::string document(const Run& run);

} // namespace bench
