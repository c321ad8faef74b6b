// One gate write: value conversion, the request with its BCC, the attempts.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "addressing/segment.h"
#include "transaction_fixture.h"
#include "transactions/write.h"

namespace draxo::test {
namespace {

using WriteTest = TransactionTest;

// The control characters as one-byte strings, so that expected frames can be built by
// concatenation and compared byte for byte with what the fake line recorded.
const std::string kEotS(1, kEot);
const std::string kStxS(1, kStx);
const std::string kEtxS(1, kEtx);
const std::string kAckS(1, kAck);

// Exactly one of text and refusal is set per case; cls is the class expected with the refusal and
// 0 when the value is accepted.
struct ValueCase {
    std::uint32_t code;
    float value;
    const char* text;    // sent, when accepted
    const char* refusal; // message, when refused
    std::int32_t cls;
};

// FormatWriteValue is called directly, so only its return value, the buffer and the log are
// checked. In the table, codes 2 and 31 give a signed six-character number, truncated toward zero
// (150.7 gives 000150, -15.7 gives -00015, -0.9 gives 000000). Codes 4, 32, 39, 40 and 63 read the
// value as the digits hhmmss, so 945 gives 00.09.45.
TEST(WriteValue, ConversionAndRanges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const char* analogRange = "DRAXO> DoWrite() analog value out of range";
    const char* timeRange = "DRAXO> DoWrite() time value out of range";
    const char* minSec = "DRAXO> DoWrite() Invalid minutes or seconds in time value";
    // The time range is checked on the value before truncation, so 995959.5 is refused while
    // 5959.9 truncates to 5959 and passes. Minutes or seconds of 60 or more (960, 6000) get their
    // own message, and -0.5 passes as 00.00.00 while -1.0 is refused.
    const ValueCase cases[] = {
        {2, 150.7f, "000150", nullptr, 0},
        {2, -15.7f, "-00015", nullptr, 0},
        {2, 999999.0f, "999999", nullptr, 0},
        {2, 999999.1f, nullptr, analogRange, 8}, // 999999.125 as a float
        {2, 1000000.0f, nullptr, analogRange, 8},
        {2, -99999.0f, "-99999", nullptr, 0},
        {2, -99999.5f, nullptr, analogRange, 8},
        {2, -0.9f, "000000", nullptr, 0},
        {2, nan, nullptr, analogRange, 8},
        {2, inf, nullptr, analogRange, 8},
        {2, -inf, nullptr, analogRange, 8},
        {4, 945.0f, "00.09.45", nullptr, 0},
        {4, 995959.0f, "99.59.59", nullptr, 0},
        {4, 995959.5f, nullptr, timeRange, 32},
        {4, 995960.0f, nullptr, timeRange, 32},
        {4, 960.0f, nullptr, minSec, 32},
        {4, 6000.0f, nullptr, minSec, 32},
        {4, 5959.9f, "00.59.59", nullptr, 0},
        {4, -0.5f, "00.00.00", nullptr, 0},
        {4, -1.0f, nullptr, timeRange, 32},
        {4, nan, nullptr, timeRange, 32},
        {4, inf, nullptr, timeRange, 32},
        {32, 123456.0f, "12.34.56", nullptr, 0},
        {39, 10000.0f, "01.00.00", nullptr, 0},
        {40, 5.0f, "00.00.05", nullptr, 0},
        {63, 235959.0f, "23.59.59", nullptr, 0},
        {31, 945.0f, "000945", nullptr, 0}, // LE is not a time
    };
    for (const ValueCase& c : cases) {
        // A fresh capture per case, so each case sees only its own messages.
        LogCapture log;
        // The buffer starts non-empty, so an accepted case proves that the text was written. Its
        // content is not checked on refusal.
        char out[16] = "untouched";
        const std::int32_t result = FormatWriteValue(c.code, c.value, out, sizeof out);
        if (c.refusal == nullptr) {
            EXPECT_EQ(result, 0) << c.code << " " << c.value;
            EXPECT_STREQ(out, c.text) << c.code << " " << c.value;
            EXPECT_TRUE(log.messages().empty());
        } else {
            EXPECT_EQ(result, 1) << c.code << " " << c.value;
            // A refusal returns 1 and logs exactly one message. In the table the class is 8 for
            // number codes and 32 for time codes.
            EXPECT_EQ(log.messages(), (std::vector<Message>{{c.cls, c.refusal}}))
                << c.code << " " << c.value;
        }
    }
}

// Some gates send selector fields ahead of their own text. The two fixed BCC bytes tie the driver
// to constants independent of Bcc; the computed ones only show that the driver and Bcc agree.
TEST_F(WriteTest, RequestsCarryTheirBcc) {
    struct Case {
        const char* gate;
        float value;
        const char* text; // between STX and ETX
        int bcc;          // -1: computed here
    };
    const Case cases[] = {
        {"01S1", 150.7f, "S1000150", 0x65},          {"01TR", 945.0f, "TR00.09.45", 0x0D},
        {"01RR", 7.0f, "PN00RR000007", -1},          {"01TM", 3000.0f, "PN00SN00TM00.30.00", -1},
        {"01TF", 3000.0f, "PN00TN00TF00.30.00", -1}, {"01P1", -12.0f, "PO00P1-00012", -1},
        {"01A3", 1.0f, "AN00A3000001", -1},          {"01CL", 1.0f, "CL000001", -1},
    };
    for (const Case& c : cases) {
        GateIoRequest q = gate(c.gate);
        // The slot is where write takes its value from.
        setSlotFloat(c.value);
        unsigned char before[4];
        std::memcpy(before, slot_, 4);
        // answer also clears requests_, so each case sees only its own request, answered with one
        // ACK.
        answer({kAckS});
        log_.clear();
        EXPECT_EQ(write(q), 0) << c.gate;
        const std::string block = std::string(c.text) + kEtxS;
        const char bcc = static_cast<char>(c.bcc >= 0 ? c.bcc : Bcc(block.data(), block.size()));
        const std::string request = kEotS + "01" + kStxS + block + bcc;
        ASSERT_EQ(requests_.size(), 1u) << c.gate;
        EXPECT_EQ(requests_[0], request) << c.gate;
        // The driver builds the frame in txBuffer as a NUL-terminated string.
        EXPECT_EQ(std::string(block_.txBuffer, request.size() + 1), request + '\0') << c.gate;
        EXPECT_EQ(std::memcmp(before, slot_, 4), 0) << c.gate; // a write never writes the slot
        EXPECT_TRUE(log_.messages().empty()) << c.gate;
    }
    // eotsSent counts only writes that are a lone EOT; the EOT that opens each request is part of
    // the request write.
    EXPECT_EQ(eotsSent(), 0); // no EOT after a write
}

// The write to 0230 returns 0 with no reply scripted. Station 1's pn is then set directly, so PN03
// in the request shows the selectors are read from the station when the request is built, and SN
// staying 00 shows the 16 written for station 2 did not reach it.
TEST_F(WriteTest, SelectorsAreReadWhenTheRequestIsBuilt) {
    GateIoRequest sn = gate("0230");
    SetSlotU16(slot_, 16);
    ASSERT_EQ(write(sn), 0);
    block_.stations[1].pn = 3;
    GateIoRequest tm = gate("01TM");
    setSlotFloat(100.0f);
    answer({kAckS});
    ASSERT_EQ(write(tm), 0);
    // Station 2's selector does not reach station 1.
    EXPECT_EQ(requests_[0].substr(4, 8), "PN03SN00");
}

// A write makes at most four attempts, each failure logged with its retry number and gate. A
// failed write ends with a SingleWrite summary carrying its result. In the table, a write with any
// failed send returns 2, even when later attempts are only unanswered.
TEST_F(WriteTest, AttemptsAndResults) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        std::vector<int> failedSends;
        std::int32_t result;
        std::vector<std::string> messages; // before the summary
        std::size_t requests;
    };
    const auto at = [](const std::string& text, int n) {
        return text + ", retry " + std::to_string(n) + " '01S1'";
    };
    const std::string ack = "DRAXO> DoWrite() error receiving ACK";
    const std::string sent = "DRAXO> DoWrite() error sending write request";
    // In "babble" only the first of the 5000 bytes is judged. The other 4999 are drained and
    // reported once as late, and since answer gives one reply, attempts 2 to 4 meet silence.
    // Illegal bytes are printed in lowercase hex.
    const Case cases[] = {
        {"ack at once", {kAckS}, {}, 0, {}, 1},
        {"silence", {}, {}, 1, {at(ack, 1), at(ack, 2), at(ack, 3), at(ack, 4)}, 4},
        {"failed send then silence",
         {},
         {1},
         2,
         {at(sent, 1), at(ack, 2), at(ack, 3), at(ack, 4)},
         3},
        {"nak then ack", {"\x15", kAckS}, {}, 0, {at("DRAXO> DoWrite() received NAK", 1)}, 2},
        {"junk four times",
         {"A", "\x02", "\x04", "\xFF"},
         {},
         1,
         {at("DRAXO> DoWrite() received illegal response 0x41", 1),
          at("DRAXO> DoWrite() received illegal response 0x02", 2),
          at("DRAXO> DoWrite() received illegal response 0x04", 3),
          at("DRAXO> DoWrite() received illegal response 0xff", 4)},
         4},
        {"babble",
         {std::string(5000, 'x')},
         {},
         1,
         {at("DRAXO> DoWrite() received illegal response 0x78", 1),
          "DRAXO> DoWrite() discarded 4999 characters that came late '01S1'", at(ack, 2),
          at(ack, 3), at(ack, 4)},
         4},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh fake line with COM1 reopened, so scheduled replies and
        // failed calls from the previous case cannot leak in.
        fake::reset();
        fake::addPort("COM1");
        ASSERT_EQ(run(kReOpenCom), 0);
        GateIoRequest q = gate("01S1");
        setSlotFloat(150.0f);
        answer(c.replies);
        for (int attempt : c.failedSends) {
            // The attempt-th WriteFile from now is made to fail. Such a send never reaches the
            // onWrite handler, which is why "failed send then silence" records three requests.
            fake::failCall("WriteFile", fake::count("WriteFile") + attempt);
        }
        log_.clear();
        const std::int64_t start = fake::now();
        EXPECT_EQ(write(q), c.result) << c.name;
        std::vector<std::string> expected = c.messages;
        if (c.result != 0) {
            expected.push_back("DRAXO> SingleWrite() , ret val is " + std::to_string(c.result));
        }
        EXPECT_EQ(log_.texts(), expected) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(log_.messages().back().cls, 8) << c.name;
        }
        EXPECT_EQ(requests_.size(), c.requests) << c.name;
        // The loose bound only shows that no attempt waits without limit; the following tests pin
        // exact timings.
        EXPECT_LT(fake::now() - start, 4 * 100 + 4 * 60) << c.name; // bounded waits only
    }
}

// Every refusal returns 1, logs its reason and then the summary, and sends nothing, as the zero
// write count after all cases shows. The codes 30 and 68 are refused as illegal gate addresses.
TEST_F(WriteTest, RefusalsComeBeforeTheLine) {
    struct Case {
        const char* gate;
        std::uint32_t code; // 0: as parsed
        float value;
        std::vector<Message> messages;
    };
    const Message summary{8, "DRAXO> SingleWrite() , ret val is 1"};
    const Case cases[] = {
        {"01S1", 0, 2e6f, {{8, "DRAXO> DoWrite() analog value out of range"}, summary}},
        {"01TR",
         0,
         960.0f,
         {{32, "DRAXO> DoWrite() Invalid minutes or seconds in time value"}, summary}},
        {"01S1",
         30,
         1.0f,
         {{8, "DRAXO> Write() illegal P200 gate address 30, gtid 77 '01S1'"}, summary}},
        // the value is refused before the index
        {"01S1", 30, 2e6f, {{8, "DRAXO> DoWrite() analog value out of range"}, summary}},
        {"01S1",
         68,
         1.0f,
         {{8, "DRAXO> Write() illegal P200 gate address 68, gtid 77 '01S1'"}, summary}},
    };
    for (const Case& c : cases) {
        GateIoRequest q = gate(c.gate);
        if (c.code != 0) {
            // Overriding the parsed code reaches the address check without a gate string that
            // would parse to that code.
            q.parsed.code = c.code;
        }
        setSlotFloat(c.value);
        log_.clear();
        EXPECT_EQ(write(q), 1) << c.gate << " " << c.code;
        EXPECT_EQ(log_.messages(), c.messages) << c.gate << " " << c.code;
    }
    EXPECT_EQ(fake::writes().size(), 0u);
}

// With handle 0, a write to 01S1 returns 1 with only the summary. The NaN is not refused and
// txBuffer keeps its garbage, so neither conversion nor building takes place. Gate 0141 still
// stores 9 in station 1's po and sends nothing.
TEST_F(WriteTest, WithoutAPortNothingIsBuiltOrChecked) {
    GateIoRequest q = gate("01S1");
    GateIoRequest seg = gate("0141");
    block_.handle = 0;
    std::memset(block_.txBuffer, kGarbage, sizeof block_.txBuffer);
    setSlotFloat(std::numeric_limits<float>::quiet_NaN());
    log_.clear();
    EXPECT_EQ(write(q), 1);
    EXPECT_EQ(log_.texts(), (std::vector<std::string>{"DRAXO> SingleWrite() , ret val is 1"}));
    EXPECT_EQ(static_cast<unsigned char>(block_.txBuffer[0]), kGarbage);

    SetSlotU16(slot_, 9);
    EXPECT_EQ(write(seg), 0);
    EXPECT_EQ(block_.stations[1].po, 9);
    EXPECT_EQ(fake::writes().size(), 0u);
}

// An ACK names no request: one that comes after its write gave up on it
// would confirm the next write whose own request went unanswered. Station 2
// is declared but never answers here, so its write must fail; each late ACK
// of station 1 would otherwise land in its first attempt.
TEST_F(WriteTest, ALateAckDoesNotConfirmTheNextWrite) {
    setSlotFloat(150.0f);
    GateIoRequest s1At1 = gate("01S1");
    GateIoRequest s1At2 = gate("02S1");
    // This first write, left unanswered, only captures station 1's exact request bytes to key the
    // script below.
    answer({});
    ASSERT_EQ(write(s1At1), 1);
    const std::string request = requests_.front();
    const std::string ack = "DRAXO> DoWrite() error receiving ACK";
    const std::string discarded = "DRAXO> DoWrite() discarded 1 characters that came late '01S1'";
    // In the first case three silent attempts take 303 ms, and the fourth's ACK comes 150 ms after
    // its request, followed by 100 ms more. In the third case the first ACK arrives during the
    // retry's wait and confirms it, and the retry's own ACK is discarded as late.
    struct Case {
        const char* name;
        std::vector<Answer> station1;
        std::int32_t result;
        std::vector<std::string> messages;
        std::int64_t elapsed;
    };
    // An attempt: the request (1 ms to drain) and the wait for the ACK.
    const Case cases[] = {
        {"four silent attempts, the last one acknowledged late",
         {{""}, {""}, {""}, {kAckS, 150}},
         1,
         {ack + ", retry 1 '01S1'", ack + ", retry 2 '01S1'", ack + ", retry 3 '01S1'",
          ack + ", retry 4 '01S1'", discarded, "DRAXO> SingleWrite() , ret val is 1"},
         303 + 150 + 100},
        {"the first attempt acknowledged late, the retry in time",
         {{kAckS, 150}, {kAckS, 2}},
         0,
         {ack + ", retry 1 '01S1'", discarded},
         350},
        {"both late: the retry takes the first one's ACK",
         {{kAckS, 150}, {kAckS, 150}},
         0,
         {ack + ", retry 1 '01S1'", discarded},
         101 + 150 + 100},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::addPort("COM1");
        ASSERT_EQ(run(kReOpenCom), 0);
        // answerBy keys replies by request bytes, so station 2's different request always meets
        // silence.
        answerBy({{request, c.station1}});
        log_.clear();
        const std::int64_t start = fake::now();
        EXPECT_EQ(write(s1At1), c.result) << c.name;
        EXPECT_EQ(fake::now() - start, c.elapsed) << c.name;
        EXPECT_EQ(log_.texts(), c.messages) << c.name;

        log_.clear();
        // Station 2 must fail with four retry messages plus the summary, so no late ACK from
        // station 1 confirmed it or was reported in its log.
        EXPECT_EQ(write(s1At2), 1) << c.name;
        EXPECT_EQ(log_.texts().size(), 5u) << c.name; // four silent attempts, nothing late
    }
}

// An attempt that ends on anything but ACK is heard out before the next
// attempt, and the call listens before it returns, so that an ACK still on
// its way (here 20 ms after the request) cannot confirm the next write.
// Station 2 never answers: its write must fail.
TEST_F(WriteTest, ACharacterThatIsNotTheAckIsHeardOut) {
    setSlotFloat(150.0f);
    GateIoRequest s1At1 = gate("01S1");
    GateIoRequest s1At2 = gate("02S1");
    answer({});
    ASSERT_EQ(write(s1At1), 1);
    const std::string request = requests_.front();
    const std::string nak = "DRAXO> DoWrite() received NAK, retry ";
    const std::string discarded = "DRAXO> DoWrite() discarded 1 characters that came late '01S1'";
    struct Case {
        const char* name;
        std::vector<Answer> station1;
        std::int32_t result;
        std::vector<std::string> messages;
        std::int64_t elapsed;
    };
    // An attempt: the request (1 ms to drain) and the wait for the ACK. Heard
    // out, the line is quiet from 20 to 120; the call then listens for two
    // reply time-outs from the start of the last wait.
    const Case cases[] = {
        {"0x00 in front of the ACK",
         {{std::string(1, '\0'), 2, kAckS, 20}, {kAckS}},
         0,
         {"DRAXO> DoWrite() received illegal response 0x00, retry 1 '01S1'", discarded},
         322},
        {"NAK in front of the ACK",
         {{"\x15", 2, kAckS, 20}, {kAckS}},
         0,
         {nak + "1 '01S1'", discarded},
         322},
        {"EOT in front of the ACK",
         {{kEotS, 2, kAckS, 20}, {kAckS}},
         0,
         {"DRAXO> DoWrite() received illegal response 0x04, retry 1 '01S1'", discarded},
         322},
        // Behind the ACK the character reaches station 2's first attempt.
        {"0x00 behind the ACK", {{kAckS, 2, std::string(1, '\0'), 20}}, 0, {}, 2},
        // Refused on every attempt, the write lasts as long as one that
        // gets no answer: 4 x 101 + 100 ms.
        {"NAK, a refused value",
         {{"\x15"}, {"\x15"}, {"\x15"}, {"\x15"}},
         1,
         {nak + "1 '01S1'", nak + "2 '01S1'", nak + "3 '01S1'", nak + "4 '01S1'",
          "DRAXO> SingleWrite() , ret val is 1"},
         508},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::addPort("COM1");
        ASSERT_EQ(run(kReOpenCom), 0);
        answerBy({{request, c.station1}});
        log_.clear();
        const std::int64_t start = fake::now();
        EXPECT_EQ(write(s1At1), c.result) << c.name;
        EXPECT_EQ(fake::now() - start, c.elapsed) << c.name;
        EXPECT_EQ(log_.texts(), c.messages) << c.name;

        // Station 2 fails in every case, including "0x00 behind the ACK", where the stray byte
        // reaches its first attempt and is not taken as an ACK.
        EXPECT_EQ(write(s1At2), 1) << c.name;
    }
}

// The port takes no output: each request fails after its write time-out
// (14 bytes of 2 ms at 9600 baud 8N1, and 1000 ms).
TEST_F(WriteTest, APortThatTakesNothingFailsEachAttemptInItsWriteTimeout) {
    GateIoRequest q = gate("01S1");
    setSlotFloat(150.0f);
    fake::stallOutput();
    log_.clear();
    const std::int64_t start = fake::now();
    // Every send fails, so the result is 2, as when any send fails.
    EXPECT_EQ(write(q), 2);
    EXPECT_EQ(fake::now() - start, 4 * (14 * 2 + 1000 + 1));
    std::vector<std::string> expected =
        retries("DRAXO> DoWrite() error sending write request", "01S1", 4);
    expected.push_back("DRAXO> SingleWrite() , ret val is 2");
    EXPECT_EQ(log_.texts(), expected);
    // An attempt whose send failed never reads, so no reply wait adds to the time.
    EXPECT_EQ(fake::count("ReadFile"), 0);
}

} // namespace
} // namespace draxo::test
