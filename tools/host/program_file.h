// Controller programs as a file: one CSV row per value of an identifier
// under its selectors.
//
//   # comment lines start with '#'
//   station,identifier,selectors,value,time,result,cause
//   1,TM,PN01SN02,100,00:01:00,ok,
//   1,LE,PN01SN03,,,failed,no answer
//   2,S1,,150,,ok,
//
// `selectors` is the selector text the value is read under (empty for a
// plain identifier); `value` the number as the driver holds it, in the
// shortest text that reads back as the same float (times as the number
// hhmmss), empty when the value could not be read; `time` the same time
// as hh:mm:ss for time-valued identifiers; `result` ok or failed, with the
// cause of the failure. draxo's backup writes these files and its restore
// and diff read them; rexsim's dump-csv and load-csv use the same rows.
#pragma once

#include <array>
#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "gate.h"
#include "text_time.h"

namespace draxo::host {

inline constexpr const char* kProgramHeader =
    "station,identifier,selectors,value,time,result,cause";

// The values a selector takes: the driver's segment gates hold 0..16.
inline constexpr unsigned kSelectorMax = 16;
inline constexpr std::size_t kSelectorCount = 5;
// Selector values by position: PN, SN, TN, PO, AN (the bits of Selector,
// lowest first).
using Selection = std::array<unsigned, kSelectorCount>;
// The position of one Selector bit in a Selection.
std::size_t selectorIndex(unsigned selector);

// One value of a controller's program: an identifier at its station,
// addressed with the selectors it needs.
struct ProgramItem {
    GateAddress gate;      // "01TM"
    Selection selection{}; // the values of the selectors it needs; others 0
};

// "PN01SN02"; empty for a plain identifier.
std::string selectorText(const ProgramItem& item);
// "PN01SN02TM": what goes out after the station address.
std::string requestText(const ProgramItem& item);
// An identifier of a station under a selector text, checked: a parameter
// of the driver's table (no segment gate, no placeholder), and exactly the
// selectors it needs, in the driver's order, each 00..16. Throws
// InputError.
ProgramItem programItem(unsigned station, std::string_view identifier, std::string_view selectors);

// One row of a program file.
struct ProgramRow {
    ProgramItem item;
    bool ok = false;
    float value = 0;      // ok rows: the value as the driver holds it
    std::string text;     // ok rows read from a file: the value as the file writes it
    std::string cause;    // failed rows: why; ok rows: a note ("read-only: ...")
    std::size_t line = 0; // the row's line in the file it was read from
};

// The row as a line of the file, without the line end.
std::string formatRow(const ProgramRow& row);

struct ProgramFile {
    std::vector<std::string> head; // comment lines before the header, without "# "
    std::vector<ProgramRow> rows;
    std::vector<std::string> tail; // comment lines after the last row, without "# "
};

// Reads a program file and checks every row (a UTF-8 byte-order mark, as
// spreadsheets save one, is passed over): seven fields, a station
// 0..15, an identifier with its selectors, a result ok or failed, and for
// an ok row a number (a time agreeing with its hh:mm:ss); no value twice.
// Throws InputError naming every bad line as "NAME:LINE: why".
ProgramFile readProgramFile(std::istream& in, std::string_view name);

// Refuses a list of problems at once: "NAME:LINE: why" lines, at most
// 20 of them shown.
[[noreturn]] void refuseLines(std::string_view what, const std::vector<std::string>& problems);

} // namespace draxo::host
