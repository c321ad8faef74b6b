// The wire trace: records of the comm layer's tap, and the decoder that
// turns whatever bytes a line delivers into trace lines. No byte is lost
// or shown twice: every write is one line holding exactly its bytes, and
// the reply lines of a port hold exactly the bytes read from it, in
// order. What the lines say is printable text, whatever came from the
// line, so that junk on a line never reaches a terminal as control codes.
//
// Input layout:
//   byte 0   bit 0: 0 the rest is tap record lines as the comm layer writes
//            them ("T1 <s>.<ns> <handle> open|close|r|w|dropped [payload]");
//            1 the rest is records as bytes: kind (modulo 5: open, read,
//            write, close, dropped), handle (modulo kHandles), length, the
//            bytes; for dropped the length byte is the count of records
//            the tap could not hand over, and no bytes follow
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "wire_trace.h"

namespace {

using namespace draxo;
using host::TapRecord;
using host::TraceLine;

constexpr std::uint32_t kHandles = 3;

std::string Hex(std::string_view bytes) {
    std::string out;
    char buf[4];
    for (char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
        out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

bool Printable(std::string_view s) {
    for (char c : s) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

std::string PortName(std::uint32_t handle) {
    return "p" + std::to_string(handle);
}

// Feeds records and checks what comes out against what went in.
class Checker {
  public:
    void feed(const TapRecord& r) {
        // The comm layer opens a port before anything else about it.
        if (r.kind != TapRecord::Open && open_.count(r.handle) == 0) {
            TapRecord open;
            open.kind = TapRecord::Open;
            open.handle = r.handle;
            feed(open);
        }
        if (r.kind == TapRecord::Open) {
            open_.insert(r.handle);
        } else if (r.kind == TapRecord::Close) {
            open_.erase(r.handle);
        }
        TapRecord record = r;
        if (record.kind == TapRecord::Open) {
            // The port names say which handle a line belongs to.
            record.bytes = "/dev/" + PortName(record.handle);
        }
        if (record.kind == TapRecord::Read) {
            read_[PortName(record.handle)] += record.bytes;
        }
        const std::vector<TraceLine> lines = decoder_.feed(record);
        std::size_t writes = 0, notes = 0;
        for (const TraceLine& l : lines) {
            take(l);
            if (l.direction == '>') {
                ++writes;
                FUZZ_CHECK(record.kind == TapRecord::Write);
                FUZZ_CHECK(l.hex == Hex(record.bytes));
            } else if (l.direction == '!') {
                // The note that records were dropped: a line of its own,
                // holding no byte of the line.
                ++notes;
                FUZZ_CHECK(record.kind == TapRecord::Dropped);
                FUZZ_CHECK(l.hex.empty());
                FUZZ_CHECK(l.decoded.find(std::to_string(record.dropped)) != std::string::npos);
            }
        }
        FUZZ_CHECK(writes == (record.kind == TapRecord::Write ? 1u : 0u));
        FUZZ_CHECK(notes == (record.kind == TapRecord::Dropped ? 1u : 0u));
    }

    void finish() {
        for (const TraceLine& l : decoder_.flush()) {
            take(l);
        }
        for (const auto& [port, bytes] : read_) {
            FUZZ_CHECK(shown_[port] == Hex(bytes));
        }
        for (const auto& [port, hex] : shown_) {
            FUZZ_CHECK(read_.count(port) == 1);
        }
    }

  private:
    void take(const TraceLine& l) {
        FUZZ_CHECK(l.direction == '<' || l.direction == '>' || l.direction == '!');
        FUZZ_CHECK(Printable(l.decoded));
        FUZZ_CHECK(Printable(host::formatTraceLine(l, false)));
        if (l.direction == '<' && !l.hex.empty()) {
            std::string& shown = shown_[l.port];
            shown += (shown.empty() ? "" : " ") + l.hex;
        }
    }

    host::TraceDecoder decoder_;
    std::set<std::uint32_t> open_;
    std::map<std::string, std::string> read_;  // by port: every byte read
    std::map<std::string, std::string> shown_; // by port: the reply lines' bytes
};

void FuzzRecordLines(std::string_view text, Checker& checker) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const auto r = host::parseTapRecord(line);
        if (!r) {
            continue;
        }
        FUZZ_CHECK(r->kind == TapRecord::Open || r->kind == TapRecord::Read ||
                   r->kind == TapRecord::Write || r->kind == TapRecord::Close ||
                   r->kind == TapRecord::Dropped);
        if (r->kind == TapRecord::Dropped) {
            const std::string again = "T1 0.000000000 " + std::to_string(r->handle) + " dropped " +
                                      std::to_string(r->dropped);
            const auto back = host::parseTapRecord(again);
            FUZZ_CHECK(back && back->kind == TapRecord::Dropped && back->handle == r->handle &&
                       back->dropped == r->dropped);
        }
        if (r->kind == TapRecord::Read || r->kind == TapRecord::Write) {
            // The record as the comm layer writes it reads back the same.
            std::string again = "T1 0.000000000 " + std::to_string(r->handle) +
                                (r->kind == TapRecord::Read ? " r " : " w ");
            for (char c : r->bytes) {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
                again += buf;
            }
            const auto back = host::parseTapRecord(again);
            FUZZ_CHECK(back && back->kind == r->kind && back->handle == r->handle &&
                       back->bytes == r->bytes);
        }
        checker.feed(*r);
    }
}

void FuzzRecords(const std::uint8_t* data, std::size_t size, Checker& checker) {
    std::chrono::system_clock::time_point when{};
    std::size_t i = 0;
    while (i + 3 <= size) {
        TapRecord r;
        r.kind = static_cast<TapRecord::Kind>(data[i] % 5);
        r.handle = data[i + 1] % kHandles;
        const std::size_t length = std::min<std::size_t>(data[i + 2], size - i - 3);
        if (r.kind == TapRecord::Dropped) {
            r.dropped = data[i + 2];
            i += 3;
        } else {
            r.bytes.assign(reinterpret_cast<const char*>(data) + i + 3, length);
            i += 3 + length;
        }
        when += std::chrono::milliseconds(3);
        r.when = when;
        checker.feed(r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    Checker checker;
    if ((data[0] & 1) == 0) {
        FuzzRecordLines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                        checker);
    } else {
        FuzzRecords(data + 1, size - 1, checker);
    }
    checker.finish();
    return 0;
}
