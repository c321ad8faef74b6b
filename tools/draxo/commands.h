// The tool's commands; each returns the process's exit status: 0 every
// gate succeeded, 1 the line or a controller failed. The user's mistakes
// are thrown as InputError (status 2), before the port opens wherever
// that can be known.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace draxo::tool {

// Line settings given with scan --detect: kept, not swept.
struct DetectFixed {
    bool baud = false;
    bool dataBits = false;
    bool parity = false;
    bool stopBits = false;
};

struct ScanOptions {
    std::string writeInit;
    bool force = false;
    bool detect = false; // find the line settings (detect.h)
    bool all = false;    // --detect: try every setting, not only until sure
    DetectFixed fixed;
};

struct PollSettings {
    unsigned intervalMs = 1000;
    unsigned long count = 0;
    double seconds = 0;
    unsigned skipAfter = 3;
    double retryAfterS = 10;
};

int cmdInfo(const CommonOptions& options);
// The identifiers a gate may name: their group (the selectors they go out
// under), whether their values are times, and whether they can be written.
int cmdIds(const CommonOptions& options);
int cmdRead(const CommonOptions& options, const std::vector<std::string>& gates);
int cmdWrite(const CommonOptions& options, const std::vector<std::string>& items);
int cmdPoll(const CommonOptions& options, const std::vector<std::string>& gates,
            const PollSettings& poll);
int cmdScan(const CommonOptions& options, const ScanOptions& scan);
int cmdDemo(const CommonOptions& options, double seconds, const std::string& rexsim);

} // namespace draxo::tool
