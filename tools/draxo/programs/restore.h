// draxo restore and draxo diff: the controllers against a program file,
// value by value. restore writes the values that differ and reads each
// back; --dry-run and diff only read.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "options.h"
#include "program_file.h"

namespace draxo::tool {

// Every ok row checked as the driver writes it (whole numbers -99999 to
// 999999, times hh:mm:ss up to 99:59:59); throws InputError naming every
// row that cannot be restored.
void checkWritable(const host::ProgramFile& file, std::string_view name);

struct RestoreOptions {
    bool dryRun = false;  // read and show what would change
    bool partial = false; // take a file that is partial or has no closing line
    // The line options given on the command line ("--baud", ...): the
    // others come from the file's first line.
    std::set<std::string> given;
};

// 0 every value holds what the file says (unchanged, or written and
// verified); 1 some failed. --dry-run: 0 every value could be read.
// Rows of stations the file's first line does not name are refused, and
// so is a file that does not say it is complete, unless `partial`.
int cmdRestore(const CommonOptions& options, const std::string& file,
               const RestoreOptions& restore);
// 0 equal; 1 different, some values could not be read, or the file does
// not hold every value its backup was to read.
int cmdDiff(const CommonOptions& options, const std::string& file, const RestoreOptions& diff);

} // namespace draxo::tool
