// The controllers' programs as rows of the backup file that draxo writes:
//
//   station,identifier,selectors,value,time,result,cause
//   1,TM,PN01SN02,100,00:01:00,ok,
//
// `selectors` is the selector text the value is read under, empty for a
// plain identifier; `value` the number as the driver holds it after a read
// (a float in its shortest text; times as the number hhmmss); `time` the
// same time as hh:mm:ss, empty for other identifiers; `result` ok or
// failed, with its `cause` when failed. Lines starting with '#' are
// comments.
#pragma once

#include "model.h"

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

namespace rexsim {

inline constexpr const char* kProgramCsvHeader =
    "station,identifier,selectors,value,time,result,cause";

// Every station's grouped identifiers over all selector values 0..16 and
// its writable plain identifiers, with result ok. Returns the row count.
std::size_t writeProgramCsv(const Model& model, std::ostream& out);

struct ProgramLoad {
    bool ok = false;
    std::size_t rows = 0; // stored
    std::string error;    // "line N: why" when not ok
};

// Checks every row first and stores nothing if one is bad; then stores the
// rows like `set` does, in the order of the file. Rows whose result is not
// ok are left out.
ProgramLoad loadProgramCsv(Model& model, std::istream& in);

} // namespace rexsim
