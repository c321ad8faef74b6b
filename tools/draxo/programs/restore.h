// draxo restore and draxo diff: the controllers against a program file,
// value by value. restore writes the values that differ and reads each
// back; --dry-run and diff only read.
#pragma once

#include <string>
#include <string_view>

#include "options.h"
#include "program_file.h"

namespace draxo::tool {

// Every ok row checked as the driver writes it (whole numbers -99999 to
// 999999, times hh:mm:ss up to 99:59:59); throws InputError naming every
// row that cannot be restored.
void checkWritable(const host::ProgramFile& file, std::string_view name);

// 0 every value holds what the file says (unchanged, or written and
// verified); 1 some failed. --dry-run: 0 every value could be read.
int cmdRestore(const CommonOptions& options, const std::string& file, bool dryRun);
// 0 equal; 1 different, or some values could not be read.
int cmdDiff(const CommonOptions& options, const std::string& file);

} // namespace draxo::tool
