/*
 * Turns gate read and write outcomes into Sample records and prints them as an aligned table, CSV
 * or JSON Lines. readSample, writeSample and notRead fill shared fields through base, then add the
 * outcome or a not-read cause. SampleWriter::add holds table samples until flush, and streams CSV
 * and JSONL samples at once. flush prints the held rows through printAligned, which sizes each
 * column to its widest cell. Widths count UTF-8 characters, not bytes.
 */
#include "output.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "text_time.h"

namespace draxo::tool {

// The flag value is lowercased first, so "CSV" or "Table" also match. Any other name throws
// InputError quoting the lowercased text.
Format parseFormat(const std::string& given) {
    std::string name;
    for (char c : given) {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (name == "table") {
        return Format::Table;
    }
    if (name == "csv") {
        return Format::Csv;
    }
    if (name == "jsonl") {
        return Format::Jsonl;
    }
    throw host::InputError("--format " + name + ": use table, csv or jsonl");
}

using host::csvField;

namespace {

// Keeps the raw double and both text forms from valueText. The number text is what CSV prints and
// what jsonLine parses back with stod.
void putValue(Sample& s, const host::GateAddress& a, double v) {
    s.value = v;
    const host::ValueText t = host::valueText(a, v);
    s.number = t.number;
    s.hms = t.hms;
}

// Status is Failed whenever the outcome is not ok, and the code is kept either way so the failed
// text can show it.
void putOutcome(Sample& s, const host::Outcome& o) {
    s.result = o.code;
    s.status = o.ok() ? Sample::Status::Ok : Sample::Status::Failed;
    s.cause = std::string(host::causeText(o.cause));
    s.detail = o.detail;
    s.when = o.when;
    s.ms = o.ms;
}

Sample base(const GateEntry& e, const char* op) {
    Sample s;
    s.op = op;
    s.gate = e.address.text;
    s.address = e.request;
    // With no request text and an address that needs no parts, the address is built from five zero
    // parts so the column is not left blank.
    if (s.address.empty() && e.address.needs == 0) {
        const unsigned none[5] = {};
        s.address = fullAddress(e.address, none);
    }
    s.name = e.name;
    s.segment = e.address.kind == host::GateKind::Segment;
    return s;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    return host::utcStamp(t);
}

// Rounds to whole milliseconds, e.g. 12.6 gives "13".
std::string msText(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", ms);
    return buf;
}

std::vector<std::string> tableCells(const Sample& s) {
    return {s.gate,
            s.address.empty() ? "-" : s.address,
            s.name.empty() ? "-" : s.name,
            valueCell(s),
            statusText(s),
            s.cause,
            clockText(s.when),
            msText(s.ms)};
}

// Same column order as tableCells; flush puts it as the first row.
const std::vector<std::string> kTableHeader = {"GATE",   "ADDRESS", "NAME", "VALUE",
                                               "RESULT", "CAUSE",   "TIME", "MS"};

} // namespace

Sample readSample(const GateEntry& entry, const host::Gate& gate, const host::Outcome& outcome) {
    Sample s = base(entry, "read");
    putOutcome(s, outcome);
    // The gate's value is taken only on success, so a failed read leaves value empty and its cell
    // shows "-".
    if (outcome.ok()) {
        putValue(s, entry.address, gate.value());
    }
    return s;
}

Sample writeSample(const WriteEntry& entry, const host::Outcome& outcome) {
    Sample s = base(entry.gate, "write");
    putOutcome(s, outcome);
    // A write records the value sent even when the outcome failed.
    putValue(s, entry.gate.address, entry.value.sent);
    return s;
}

// There is no outcome, so result and ms keep their defaults and the time is stamped now.
Sample notRead(const GateEntry& entry, const std::string& cause) {
    Sample s = base(entry, "read");
    s.status = Sample::Status::NotRead;
    s.cause = cause;
    s.when = std::chrono::system_clock::now();
    return s;
}

std::string statusText(const Sample& s) {
    switch (s.status) {
    case Sample::Status::Ok:
        return "ok";
    case Sample::Status::Failed:
        return "failed " + std::to_string(s.result);
    case Sample::Status::NotRead:
        return "not read";
    }
    return "?";
}

std::string valueCell(const Sample& s) {
    if (!s.value) {
        return "-";
    }
    // Segment gates tag their number as a selector; other gates append the hms form in parentheses
    // when there is one.
    if (s.segment) {
        return s.number + " (selector)";
    }
    return s.hms.empty() ? s.number : s.number + " (" + s.hms + ")";
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two-byte "é" counts as
// one.
std::size_t displayWidth(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::string pad(const std::string& text, std::size_t width) {
    const std::size_t w = displayWidth(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}

// Keeps width-1 characters and adds "~", giving exactly width columns: "abcdefgh" at width 5 stops
// at the fifth lead byte and gives "abcd~".
std::string cut(const std::string& text, std::size_t width) {
    if (displayWidth(text) <= width) {
        return text;
    }
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            if (n + 1 == width) {
                break;
            }
            ++n;
        }
        out += text[i];
    }
    return out + "~";
}

std::string csvHeader() {
    return "op,gate,name,value,hms,result,status,cause,time,ms,detail,address";
}

std::string csvLine(const Sample& s) {
    // Not-read rows have no outcome, so result and ms stay empty. Gate, name, cause and detail are
    // quoted through csvField, while number, hms and address are written as they are.
    const bool read = s.status != Sample::Status::NotRead;
    return s.op + "," + csvField(s.gate) + "," + csvField(s.name) + "," + s.number + "," + s.hms +
           "," + (read ? std::to_string(s.result) : "") + "," + statusText(s) + "," +
           csvField(s.cause) + "," + isoTime(s.when) + "," + (read ? msText(s.ms) : "") + "," +
           csvField(s.detail) + "," + s.address;
}

std::string jsonLine(const Sample& s) {
    // ordered_json keeps the keys in insertion order.
    nlohmann::ordered_json j;
    j["op"] = s.op;
    j["gate"] = s.gate;
    j["address"] =
        s.address.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.address);
    j["name"] = s.name;
    if (!s.value) {
        j["value"] = nullptr;
    } else if (s.segment) {
        // Segment values print as integers. Other values are parsed back from the number text, so
        // the JSON value matches the displayed rounding.
        j["value"] = static_cast<long>(*s.value);
    } else {
        j["value"] = std::stod(s.number);
    }
    if (!s.hms.empty()) {
        j["hms"] = s.hms;
    }
    const bool read = s.status != Sample::Status::NotRead;
    j["result"] = read ? nlohmann::ordered_json(s.result) : nlohmann::ordered_json(nullptr);
    j["status"] = statusText(s);
    if (!s.cause.empty()) {
        j["cause"] = s.cause;
    }
    j["time"] = isoTime(s.when);
    if (read) {
        // Rounds half up to whole milliseconds.
        j["ms"] = static_cast<long>(s.ms + 0.5);
    }
    if (!s.detail.empty()) {
        j["detail"] = s.detail;
    }
    // The replace handler swaps invalid UTF-8 for replacement characters instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SampleWriter::add(const Sample& s) {
    // Table rows are held until flush so each column can be sized to its widest cell.
    if (format_ == Format::Table) {
        pending_.push_back(s);
        return;
    }
    stream(s);
}

void SampleWriter::flush() {
    // With a streaming format or nothing held, only the stream is flushed.
    if (format_ != Format::Table || pending_.empty()) {
        os_.flush();
        return;
    }
    std::vector<std::vector<std::string>> rows{kTableHeader};
    for (const Sample& s : pending_) {
        rows.push_back(tableCells(s));
    }
    printAligned(os_, rows);
    pending_.clear();
    os_.flush();
}

void printAligned(std::ostream& os, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& r : rows) {
        // widths grows to the longest row, so rows may differ in length.
        widths.resize(std::max(widths.size(), r.size()), 0);
        for (std::size_t i = 0; i < r.size(); ++i) {
            widths[i] = std::max(widths[i], displayWidth(r[i]));
        }
    }
    for (const auto& r : rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
            // Each cell but the last is padded to its column width plus two spaces. The last stays
            // unpadded, and trailing spaces are trimmed below.
            line += i + 1 < r.size() ? pad(r[i], widths[i] + 2) : r[i];
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        os << line << '\n';
    }
}

void SampleWriter::stream(const Sample& s) {
    switch (format_) {
    case Format::Csv:
        // The CSV header goes out once per writer, before the first line.
        if (!headerDone_) {
            os_ << csvHeader() << '\n';
            headerDone_ = true;
        }
        os_ << csvLine(s) << '\n';
        break;
    case Format::Jsonl:
        os_ << jsonLine(s) << '\n';
        break;
    case Format::Table: {
        static const std::size_t widths[] = {6, 14, 10, 18, 10, 26, 13, 5};
        const auto cells = tableCells(s);
        std::string line;
        if (!headerDone_) {
            for (std::size_t i = 0; i < cells.size(); ++i) {
                line += pad(kTableHeader[i], widths[i]) + " ";
            }
            os_ << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
            headerDone_ = true;
            line.clear();
        }
        for (std::size_t i = 0; i < cells.size(); ++i) {
            line += pad(cut(cells[i], widths[i]), widths[i]) + " ";
        }
        os_ << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
        break;
    }
    }
    // Flushing after each sample makes lines appear as the readings arrive.
    os_.flush();
}

} // namespace draxo::tool
