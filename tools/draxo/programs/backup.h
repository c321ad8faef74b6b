// draxo backup: every value of the controllers' programs into a file, and
// --resume to complete a file that a backup left partial.
#pragma once

#include <array>
#include <set>
#include <string>

#include "options.h"
#include "program_file.h"

namespace draxo::tool {

struct BackupOptions {
    std::string output;                                   // -o; empty: standard output
    bool force = false;                                   // replace an existing -o file
    std::string resume;                                   // --resume FILE
    std::array<std::string, host::kSelectorCount> ranges; // --pn ... --an
    std::string ids;                                      // --ids
    std::string plain;                                    // --plain
    // The line options given on the command line ("--port", "--baud",
    // ...): with --resume the others come from the file.
    std::set<std::string> given;
};

// 0 every value was read; 1 some could not be, or the backup was
// interrupted (the file says which, and says it is partial).
int cmdBackup(const CommonOptions& options, const BackupOptions& backup);

} // namespace draxo::tool
