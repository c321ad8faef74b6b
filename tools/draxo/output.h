// Results for people (an aligned table) and for programs (csv, jsonl).
// Every format carries the cause of a failed gate, and a row for every
// gate that was not read (port down, station skipped), so that a log has
// no silent holes.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "instance.h"
#include "plan.h"

namespace draxo::tool {

enum class Format { Table, Csv, Jsonl };

Format parseFormat(const std::string& name);

// One read or write of one gate, or a gate that was not read.
struct Sample {
    enum class Status { Ok, Failed, NotRead };
    std::string op; // "read" or "write"
    std::string gate;
    std::string address; // what the request addressed: "01:PN02SN03TM"; empty for a segment gate
    std::string name;
    bool segment = false;
    std::optional<double> value; // as read, or as sent
    std::string number;          // the value as text
    std::string hms;             // time-valued gates: hh:mm:ss
    Status status = Status::Ok;
    int result = 0; // the driver's result; none when not read
    std::string cause;
    std::string detail; // the driver's message that decided the cause
    std::chrono::system_clock::time_point when;
    double ms = 0;
};

Sample readSample(const GateEntry& entry, const host::Gate& gate, const host::Outcome& outcome);
Sample writeSample(const WriteEntry& entry, const host::Outcome& outcome);
Sample notRead(const GateEntry& entry, const std::string& cause);

std::string statusText(const Sample& s);
// VALUE column: "25.5", "530 (00:05:30)", "3 (selector)"; "-" when none.
std::string valueCell(const Sample& s);
using host::clockText;

std::string csvHeader();
std::string csvLine(const Sample& s);
std::string jsonLine(const Sample& s);

// Writes samples in one of the formats. A table is aligned over the rows
// given to flush(); csv and jsonl rows go out at once.
class SampleWriter {
  public:
    SampleWriter(std::ostream& os, Format format) : os_(os), format_(format) {}
    void add(const Sample& s);
    void flush();
    // A table row with fixed widths, for a stream of samples (poll to a pipe).
    void stream(const Sample& s);
    Format format() const { return format_; }

  private:
    std::ostream& os_;
    Format format_;
    bool headerDone_ = false;
    std::vector<Sample> pending_;
};

// Rows of cells in aligned columns, two blanks apart, without trailing
// blanks.
void printAligned(std::ostream& os, const std::vector<std::vector<std::string>>& rows);

// Display width of UTF-8 text, and text padded or cut to a width.
std::size_t displayWidth(const std::string& s);
std::string pad(const std::string& text, std::size_t width);
std::string cut(const std::string& text, std::size_t width);

} // namespace draxo::tool
