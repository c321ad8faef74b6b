// The comm layer's tap records, decoded as rexsim's trace prints them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire_trace.h"

namespace draxo::host {
namespace {

// Each byte becomes two lowercase hex digits, high half first, so 0x04 followed by 'M' gives
// "044d", the payload form of tap records.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One record line as the comm layer writes it.
std::string record(int ms, unsigned handle, const std::string& kind, const std::string& payload) {
    // The fraction is nanoseconds: ms 3 gives 3000000 + 100000000 = 103000000, so the stamp reads
    // 1700000000.103000000, nine digits for any ms below 900. A close record carries no payload.
    return "T1 1700000000." + std::to_string(ms * 1000000 + 100000000) + " " +
           std::to_string(handle) + " " + kind + (kind == "close" ? "" : " " + payload);
}

// Runs the records through one TraceDecoder in order, then flushes it so that lines it still holds
// at the end are returned too; withPort asks formatTraceLine for the port name.
std::vector<std::string> decode(const std::vector<std::string>& records, bool withPort = false) {
    TraceDecoder decoder;
    std::vector<std::string> out;
    auto add = [&](const std::vector<TraceLine>& lines) {
        for (const TraceLine& l : lines) {
            // Without the clock: "dir decoded [hex]".
            std::string s = formatTraceLine(l, withPort);
            // Drops everything up to the first space, so the expectations do not depend on how the
            // clock is printed.
            out.push_back(s.substr(s.find(' ') + 1));
        }
    };
    for (const std::string& r : records) {
        // Every record built here must parse; a failure is reported and that record skipped.
        const auto rec = parseTapRecord(r);
        EXPECT_TRUE(rec.has_value()) << r;
        if (rec) {
            add(decoder.feed(*rec));
        }
    }
    add(decoder.flush());
    return out;
}

// A reply read one byte per record, as the driver reads.
std::vector<std::string> byteByByte(int ms, unsigned handle, const std::string& bytes) {
    std::vector<std::string> out;
    // All bytes share one time stamp; only the split into records differs.
    for (char c : bytes) {
        out.push_back(record(ms, handle, "r", hex(std::string(1, c))));
    }
    return out;
}

// Wraps text in STX and ETX and appends the XOR of the text and the ETX, the check byte the
// decoder reports as bcc; frame("M10025.0") shows as bcc=66.
std::string frame(const std::string& text) {
    unsigned char bcc = 0;
    for (char c : text + "\x03") {
        bcc ^= static_cast<unsigned char>(c);
    }
    return "\x02" + text + "\x03" + std::string(1, static_cast<char>(bcc));
}

// The reply arrives one byte per record but decodes as one line with its check byte found good,
// while open and close add no line of their own.
TEST(WireTrace, ARead) {
    std::vector<std::string> r = {record(0, 5, "open", "/dev/pts/3"), record(1, 5, "w",
                                                                             hex("\x04"
                                                                                 "01M1\x05"))};
    for (const std::string& b : byteByByte(3, 5, frame("M10025.0"))) {
        r.push_back(b);
    }
    r.push_back(record(4, 5, "w", hex("\x04")));
    r.push_back(record(9, 5, "close", ""));
    EXPECT_EQ(decode(r), (std::vector<std::string>{
                             "> EOT 01 M1 ENQ  [04 30 31 4d 31 05]",
                             "< STX M1 0025.0 ETX bcc=66 ok  [02 4d 31 30 30 32 35 2e 30 03 66]",
                             "> EOT  [04]"}));
}

// The tap says once that it dropped records its reader had no room for.
TEST(WireTrace, DroppedRecordsAreSaid) {
    // The count in a dropped record is said once as a line starting with "!"; a count that is not
    // a number makes the record unreadable.
    const std::vector<std::string> r = {record(0, 5, "open", "/dev/pts/3"),
                                        record(1, 5, "dropped", "37"),
                                        record(2, 5, "w", hex("\x04"))};
    EXPECT_EQ(decode(r), (std::vector<std::string>{
                             "! (37 records of the trace were dropped: its reader fell behind; "
                             "the trace may miss some from here on)",
                             "> EOT  [04]"}));
    EXPECT_FALSE(parseTapRecord("T1 1700000000.1 5 dropped many").has_value());
}

TEST(WireTrace, WritesAnswersAndTrouble) {
    // Walks through the line's troubles in turn: writes with a good and a bad check byte, ACK and
    // NAK answers, and an empty read shown as nothing within the time-out. Then come stray bytes
    // with a half frame cut off by an empty read, and a full frame whose check byte is wrong.
    std::vector<std::string> r = {
        record(0, 7, "open", "/dev/ttyUSB0"),
        record(1, 7, "w",
               hex("\x04"
                   "01\x02S1000150\x03"
                   "e")),
        record(2, 7, "r", hex("\x06")),
        record(3, 7, "w",
               hex("\x04"
                   "01\x02S1000150\x03"
                   "x")),
        record(4, 7, "r", hex("\x15")),
        record(5, 7, "w",
               hex("\x04"
                   "02PN03SN07TM\x05")),
        record(6, 7, "r", ""),
        record(7, 7, "w",
               hex("\x04"
                   "02M1\x05")),
    };
    // Two stray bytes, then only the first five bytes of the frame: STX, M, 1, - and 0.
    for (const std::string& b : byteByByte(8, 7, "xy" + frame("M1-025.0").substr(0, 5))) {
        r.push_back(b);
    }
    r.push_back(record(9, 7, "r", ""));
    r.push_back(record(10, 7, "w",
                       hex("\x04"
                           "02M1\x05")));
    std::string bad = frame("M10025.0");
    // Overwrites the check byte, so the decoder reports 00 against the 66 it computes.
    bad.back() = 0x00;
    for (const std::string& b : byteByByte(11, 7, bad)) {
        r.push_back(b);
    }
    EXPECT_EQ(decode(r, true),
              (std::vector<std::string>{
                  "ttyUSB0 > EOT 01 STX S1000150 ETX bcc=65 ok  [04 30 31 02 53 31 30 30 30 31 "
                  "35 30 03 65]",
                  "ttyUSB0 < ACK  [06]",
                  "ttyUSB0 > EOT 01 STX S1000150 ETX bcc=78 bad (want 65)  [04 30 31 02 53 31 "
                  "30 30 30 31 35 30 03 78]",
                  "ttyUSB0 < NAK  [15]",
                  "ttyUSB0 > EOT 02 PN03SN07TM ENQ  [04 30 32 50 4e 30 33 53 4e 30 37 54 4d 05]",
                  "ttyUSB0 < (nothing within the time-out)",
                  "ttyUSB0 > EOT 02 M1 ENQ  [04 30 32 4d 31 05]",
                  "ttyUSB0 < xy STX M1-0 (then nothing more)  [78 79 02 4d 31 2d 30]",
                  "ttyUSB0 > EOT 02 M1 ENQ  [04 30 32 4d 31 05]",
                  "ttyUSB0 < STX M1 0025.0 ETX bcc=00 bad (want 66)  [02 4d 31 30 30 32 35 2e 30 "
                  "03 00]",
              }));
}

// Reads of two handles interleave; each handle keeps its own partial frame, and the frame
// completed first, on handle 6, is printed first.
TEST(WireTrace, SeveralPortsKeepApart) {
    std::vector<std::string> r = {
        record(0, 5, "open", "/dev/pts/3"),
        record(0, 6, "open", "/dev/pts/4"),
        record(1, 5, "w",
               hex("\x04"
                   "01M1\x05")),
        record(1, 6, "w",
               hex("\x04"
                   "02S1\x05")),
        record(2, 5, "r",
               hex("\x02"
                   "M1")),
        record(2, 6, "r",
               hex("\x02"
                   "S1")),
        record(3, 6, "r",
               hex("0080.0\x03"
                   "w")),
        record(3, 5, "r",
               hex("0025.0\x03"
                   "f")),
    };
    EXPECT_EQ(decode(r, true),
              (std::vector<std::string>{
                  "pts/3 > EOT 01 M1 ENQ  [04 30 31 4d 31 05]",
                  "pts/4 > EOT 02 S1 ENQ  [04 30 32 53 31 05]",
                  "pts/4 < STX S1 0080.0 ETX bcc=77 ok  [02 53 31 30 30 38 30 2e 30 03 77]",
                  "pts/3 < STX M1 0025.0 ETX bcc=66 ok  [02 4d 31 30 30 32 35 2e 30 03 66]",
              }));
}

// When handle 5 is opened again on another device, what it had read so far comes out under the old
// port's name before the new device's answer.
TEST(WireTrace, AHandleOpenedAgainKeepsWhatItRead) {
    const std::vector<std::string> r = {
        record(0, 5, "open", "/dev/pts/3"),
        record(1, 5, "r", hex("\x02M1")),
        record(2, 5, "open", "/dev/pts/4"),
        record(3, 5, "r", hex("\x06")),
    };
    EXPECT_EQ(decode(r, true), (std::vector<std::string>{
                                   "pts/3 < STX M1  [02 4d 31]",
                                   "pts/4 < ACK  [06]",
                               }));
}

TEST(WireTrace, RecordsThatAreNot) {
    // Each must be refused: empty or short records, a non-numeric or out-of-range time, an odd,
    // signed, spaced or non-hex payload, an unknown kind or version, and a ten-digit fraction.
    for (const char* bad :
         {"", "T1", "T1 x 5 r 04", "T1 1.0 5 r 0", "T1 1.0 5 r zz", "T1 1.0 5 q 04",
          "T2 1.0 5 r 04", "T1 1.0 5 r -1", "T1 1.0 5 r  4", "T1 1.0 5 r 0x",
          // time stamps beyond any clock, which no time point can hold
          "T1 9223372036854775807.0 5 r 04", "T1 17000000000.0 5 r 04", "T1 -1.0 5 r 04",
          "T1 1.1000000000 5 r 04"}) {
        EXPECT_FALSE(parseTapRecord(bad).has_value()) << bad;
    }
    // Cast to milliseconds, the nine-digit fraction .123456789 gives 1700000000123, and the
    // payload 0415 gives the two bytes 04 and 15.
    const auto r = parseTapRecord("T1 1700000000.123456789 9 r 0415");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->handle, 9u);
    EXPECT_EQ(r->bytes, std::string("\x04\x15"));
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(r->when.time_since_epoch()).count(),
        1700000000123);
}

} // namespace
} // namespace draxo::host
