// A backup file as restore and diff read it (and backup --resume): the
// whole file through the program file reader, then the checks restore
// makes before it writes anything, and the comment lines that record the
// backup's line and plan. Every refusal is an InputError naming the file;
// every row taken formats back to a row that reads as the same value, and
// a value restore accepts is the value it writes.
//
// Input layout: the file's bytes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "check.h"
#include "errors.h"
#include "program_file.h"
#include "programs.h"
#include "restore.h"
#include "values.h"

namespace {

using namespace draxo;
using host::InputError;

constexpr std::string_view kName = "b.csv";

host::ProgramFile Read(const std::string& text) {
    std::istringstream in(text);
    return host::readProgramFile(in, kName);
}

bool SameValue(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// What a cause reads back as: the file keeps one line per row.
std::string OneLine(std::string s) {
    for (char& c : s) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return s;
}

void CheckSameRow(const host::ProgramRow& a, const host::ProgramRow& b) {
    FUZZ_CHECK(a.item.gate.station == b.item.gate.station);
    FUZZ_CHECK(a.item.gate.text == b.item.gate.text);
    FUZZ_CHECK(a.item.selection == b.item.selection);
    FUZZ_CHECK(a.ok == b.ok);
    if (a.ok) {
        FUZZ_CHECK(SameValue(a.value, b.value));
    } else {
        FUZZ_CHECK(OneLine(a.cause) == b.cause);
    }
}

void CheckRow(const host::ProgramRow& row) {
    FUZZ_CHECK(row.item.gate.station < 16);
    FUZZ_CHECK(row.item.gate.kind == host::GateKind::Parameter);
    if (row.ok) {
        FUZZ_CHECK(std::isfinite(row.value));
        if (row.item.gate.time) {
            FUZZ_CHECK(!host::formatHms(row.value).empty());
        }
    }
    // The row on its own, as backup writes it.
    const std::string line = host::formatRow(row);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    const host::ProgramFile again = Read(std::string(host::kProgramHeader) + "\n" + line + "\n");
    FUZZ_CHECK(again.rows.size() == 1);
    CheckSameRow(row, again.rows[0]);
}

void CheckComments(const host::ProgramFile& file) {
    for (const std::string& c : file.head) {
        if (const auto h = tool::parseHeaderComment(c)) {
            FUZZ_CHECK(!h->stations.empty());
            for (unsigned s : h->stations) {
                FUZZ_CHECK(s < 16);
            }
        }
        if (c.rfind("plan:", 0) != 0) {
            continue;
        }
        try {
            const tool::BackupPlan plan = tool::parsePlanComment(c);
            const tool::BackupPlan again = tool::parsePlanComment(tool::planComment(plan));
            FUZZ_CHECK(again.ranges == plan.ranges);
            FUZZ_CHECK(again.grouped == plan.grouped && again.plain == plan.plain);
        } catch (const InputError&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    host::ProgramFile file;
    try {
        file = Read(text);
    } catch (const InputError& e) {
        FUZZ_CHECK(std::string_view(e.what()).substr(0, kName.size() + 2) == "b.csv: ");
        return 0;
    }
    for (const host::ProgramRow& row : file.rows) {
        CheckRow(row);
    }

    // The whole file written again reads as the same rows.
    std::string written;
    for (const std::string& c : file.head) {
        written += "# " + c + "\n";
    }
    written += std::string(host::kProgramHeader) + "\n";
    for (const host::ProgramRow& row : file.rows) {
        written += host::formatRow(row) + "\n";
    }
    const host::ProgramFile again = Read(written);
    FUZZ_CHECK(again.rows.size() == file.rows.size());
    for (std::size_t i = 0; i < file.rows.size(); ++i) {
        CheckSameRow(file.rows[i], again.rows[i]);
    }
    CheckComments(file);

    // What restore takes, it writes as the file says.
    try {
        tool::checkWritable(file, kName);
    } catch (const InputError&) {
        return 0;
    }
    for (const host::ProgramRow& row : file.rows) {
        if (row.ok) {
            const host::WriteValue v =
                host::encodeWriteValue(row.item.gate, static_cast<double>(row.value));
            FUZZ_CHECK(static_cast<float>(v.sent) == row.value);
        }
    }
    return 0;
}
