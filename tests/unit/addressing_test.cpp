// The identifier vocabulary, the gate address parser and segment gates.
#include <cstring>
#include <string>
#include <vector>

#include "addressing/identifiers.h"
#include "addressing/segment.h"
#include "driver_fixture.h"

namespace draxo::test {
namespace {

// Each case gives the identifier index and the segment-code index that a text must yield, with -1
// where nothing matches.
TEST(Identifiers, LookupsFindTheFirstMatchingEntry) {
    struct Case {
        const char* text;
        int identifier;
        int segment;
    };
    // 'M1X' still gives 1, so only the first two characters are compared. 'm1' gives -1, so the
    // lookup does not fold case; '01m1' parses below because the parser upper-cases the text
    // first. '25' and '49' give segment indexes 0 and 4, and '26' gives none.
    const Case cases[] = {
        {"M1", 1, -1},  {"SN", 20, -1}, {"PO", 33, -1}, {"AN", 34, -1}, {"@@", 0, -1},
        {"CL", 67, -1}, {"25", -1, 0},  {"49", -1, 4},  {"M", -1, -1},  {"", -1, -1},
        {"M1X", 1, -1}, {"m1", -1, -1}, {"26", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindIdentifier(c.text), c.identifier) << c.text;
        EXPECT_EQ(FindSegmentCode(c.text), c.segment) << c.text;
    }
}

// Checks the first and last index of each prefix group and the refused index on either side. Index
// 68, past the last entry, gives an empty text and Refused.
TEST(Identifiers, PrefixGroupsAndTheirBounds) {
    struct Case {
        std::uint32_t index;
        const char* text;
        Prefix prefix;
    };
    // Indices 25, 30, 35, 41 and 49 hold '@@' and are refused. They are the same numbers as the
    // segment codes that SegmentTest writes.
    const Case cases[] = {
        {0, "@@", Prefix::None},     {1, "M1", Prefix::None},  {24, "SK", Prefix::None},
        {25, "@@", Prefix::Refused}, {26, "RR", Prefix::Pn},   {29, "PE", Prefix::Pn},
        {30, "@@", Prefix::Refused}, {31, "LE", Prefix::PnSn}, {34, "AN", Prefix::PnSn},
        {35, "@@", Prefix::Refused}, {36, "RE", Prefix::PnTn}, {40, "TF", Prefix::PnTn},
        {41, "@@", Prefix::Refused}, {42, "P1", Prefix::Po},   {48, "OL", Prefix::Po},
        {49, "@@", Prefix::Refused}, {50, "A1", Prefix::An},   {52, "A3", Prefix::An},
        {53, "S2", Prefix::None},    {67, "CL", Prefix::None}, {68, "", Prefix::Refused},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrefixFor(c.index), c.prefix) << c.index;
        EXPECT_STREQ(IdentifierText(c.index), c.text) << c.index;
    }
}

TEST(Identifiers, TimeValuedSetIsExactlyFive) {
    std::vector<std::uint32_t> timeValued;
    // The scan to 79 runs past the last index, 67, so indexes beyond the table must also report
    // false.
    for (std::uint32_t i = 0; i < 80; ++i) {
        if (IsTimeValued(i)) {
            timeValued.push_back(i);
        }
    }
    EXPECT_EQ(timeValued, (std::vector<std::uint32_t>{4, 32, 39, 40, 63}));
}

TEST(Identifiers, SelectorsPrintWithTwoDigits) {
    // Going by the expected texts, this station's selectors are PN 3, SN 16, TN 0, PO 9 and AN 10,
    // each printed with two digits. The return value is the length written, 0 for Prefix::None.
    const StationEntry s{1, 3, 16, 0, 9, 10};
    char out[16];
    const struct {
        Prefix prefix;
        const char* text;
    } cases[] = {{Prefix::None, ""},         {Prefix::Pn, "PN03"}, {Prefix::PnSn, "PN03SN16"},
                 {Prefix::PnTn, "PN03TN00"}, {Prefix::Po, "PO09"}, {Prefix::An, "AN10"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FormatSelectors(out, sizeof out, c.prefix, s), std::strlen(c.text));
        EXPECT_STREQ(out, c.text);
    }
}

// Only stations 0, 1, 7 and 15 are declared (type 1). So '02m1' is refused as not defined in the
// .INT file, while '16M1' is refused as an illegal address.
class ParserTest : public DriverTest {
  protected:
    ParserTest() {
        for (StationEntry& s : block_.stations) {
            s.type = 0;
        }
        for (int n : {0, 1, 7, 15}) {
            block_.stations[n] = StationEntry{1, 0, 0, 0, 0, 0};
        }
    }
};

// The expected return, the single class-8 message or none, and the five fields the parsed record
// must hold afterwards.
struct ParseCase {
    const char* text;
    std::uint32_t gateType;
    std::int32_t result;
    const char* message; // null: nothing logged
    // parsed afterwards; the record starts with controller 9, kind 9, code 99,
    // reserved 5, width 9.
    std::uint32_t controller, kind, code;
    std::int32_t reserved;
    std::uint32_t width;
};

TEST_F(ParserTest, AddressTexts) {
    // For example, '0125' with gate type 0 parses as kind 2, code 25, width 16, and '01M1ABCD' as
    // kind 1, code 1, width 32, because characters after the identifier are ignored. Texts of four
    // to eight characters pass the length test. Leading blanks or a plus sign in the controller
    // digits are accepted, but a minus sign is not, and messages quote the text upper-cased.
    const ParseCase cases[] = {
        // accepted
        {"01m1", 3, 0, nullptr, 1, 1, 1, -1, 32},
        {"07M1", 3, 0, nullptr, 7, 1, 1, -1, 32},
        {"0125", 0, 0, nullptr, 1, 2, 25, -1, 16},
        {"0149", 2, 0, nullptr, 1, 2, 49, -1, 16},
        {"01M1ABCD", 3, 0, nullptr, 1, 1, 1, -1, 32},
        {" 1M1", 3, 0, nullptr, 1, 1, 1, -1, 32},
        {"+1M1", 3, 0, nullptr, 1, 1, 1, -1, 32},
        {"01 25", 1, 0, nullptr, 1, 2, 25, -1, 16},
        {"01SN", 3, 0, nullptr, 1, 1, 20, -1, 32},
        {"01@@", 3, 0, nullptr, 1, 1, 0, -1, 32},
        {"15cl", 3, 0, nullptr, 15, 1, 67, -1, 32},
        // gate type refused: the whole parse result stays
        {"0125", 3, 1, "DRAXO> SingleParse() Gate type should be analog 16-bit", 1, 2, 25, -1, 16},
        {"01TM", 1, 1, "DRAXO> SingleParse() Gate type should be FLOAT", 1, 1, 32, -1, 32},
        // length: nothing changes
        {"1M1", 3, 1, "DRAXO> Parse() wrong length address string '1M1'", 9, 9, 99, 5, 9},
        {"01M1ABCDE", 3, 1, "DRAXO> Parse() wrong length address string '01M1ABCDE'", 9, 9, 99, 5,
         9},
        {"", 3, 1, "DRAXO> Parse() wrong length address string ''", 9, 9, 99, 5, 9},
        // controller address: reset done, controller and code old
        {"16M1", 3, 1, "DRAXO> Parse() illegal contr. add., gate '16M1'", 9, 0, 99, -1, 0},
        {"-1M1", 3, 1, "DRAXO> Parse() illegal contr. add., gate '-1M1'", 9, 0, 99, -1, 0},
        {"XXM1", 3, 1, "DRAXO> Parse() illegal contr. add., gate 'XXM1'", 9, 0, 99, -1, 0},
        {"02m1", 3, 1, "DRAXO> Parse() contr. add. 2 not defined in .INT file, gate '02M1'", 9, 0,
         99, -1, 0},
        // identifier: controller new, kind and width 0
        {"1M1X", 3, 1, "DRAXO> Parse() illegal parameter identifier for P200, gate '1M1X'", 1, 0,
         99, -1, 0},
        {"01M 1", 3, 1, "DRAXO> Parse() illegal parameter identifier for P200, gate '01M 1'", 1, 0,
         99, -1, 0},
        {"0126", 0, 1, "DRAXO> Parse() illegal parameter identifier for P200, gate '0126'", 1, 0,
         99, -1, 0},
        {"01  ", 3, 1, "DRAXO> Parse() illegal parameter identifier, gate '01  '", 1, 0, 99, -1, 0},
    };
    for (const ParseCase& c : cases) {
        log_.clear();
        GateAddressRequest r{};
        r.addressText = c.text;
        r.gateType = c.gateType;
        // The sentinel record shows which fields a refusal writes. A length error leaves all five;
        // a controller error writes kind 0, reserved -1 and width 0 but keeps controller 9 and
        // code 99; an identifier error writes the controller as well.
        r.parsed = ParsedAddress{9, 9, 99, 5, 9};
        // A refused gate type keeps what the parse filled in: '01TM' with type 1 still holds kind
        // 1, code 32, width 32.
        EXPECT_EQ(run(kSingleAddressParser, &r), c.result) << c.text;
        if (c.message == nullptr) {
            EXPECT_TRUE(log_.messages().empty()) << c.text;
        } else {
            EXPECT_EQ(log_.messages(), (std::vector<Message>{{8, c.message}})) << c.text;
        }
        EXPECT_EQ(r.parsed.controller, c.controller) << c.text;
        EXPECT_EQ(r.parsed.kind, c.kind) << c.text;
        EXPECT_EQ(r.parsed.code, c.code) << c.text;
        EXPECT_EQ(r.parsed.reserved12, c.reserved) << c.text;
        EXPECT_EQ(r.parsed.widthBits, c.width) << c.text;
    }
}

// Nine characters tell a text too long; no more of it is read, NUL or
// not, and the message shows them.
TEST_F(ParserTest, NoMoreOfATextIsReadThanItsLengthTestNeeds) {
    struct Case {
        std::string text; // ends where readable memory ends
        std::int32_t result;
        const char* message;
    };
    // 5000 'a's are refused once nine of them have been read, and the message shows those nine
    // upper-cased. The last case puts its NUL right before the guard page and parses.
    const Case cases[] = {
        {std::string(5000, 'a'), 1, "DRAXO> Parse() wrong length address string 'AAAAAAAAA'"},
        {"01m1abcde", 1, "DRAXO> Parse() wrong length address string '01M1ABCDE'"},
        {std::string("01m1\0", 5), 0, nullptr},
    };
    for (const Case& c : cases) {
        // The text's last byte is the last readable one, so reading even one byte more than the
        // length test needs faults.
        const GuardedBytes guarded(c.text);
        GateAddressRequest r{};
        r.addressText = guarded.data();
        r.gateType = 3;
        log_.clear();
        EXPECT_EQ(run(kSingleAddressParser, &r), c.result) << c.text.substr(0, 10);
        if (c.message != nullptr) {
            EXPECT_EQ(log_.texts(), (std::vector<std::string>{c.message}));
        } else {
            EXPECT_TRUE(log_.messages().empty());
            EXPECT_EQ(r.parsed.code, 1u);
        }
    }
}

TEST_F(ParserTest, ParsingNeedsNoPort) {
    // Handle 0 leaves the instance with no port. Parsing must still succeed and make no call on
    // the fake line.
    block_.handle = 0;
    GateAddressRequest r{};
    r.addressText = "01M1";
    r.gateType = 3;
    EXPECT_EQ(run(kSingleAddressParser, &r), 0);
    EXPECT_EQ(fake::calls().size(), 0u);
}

class SegmentTest : public DriverTest {
  protected:
    // Only station 2 is declared, so controller 2 takes segment gates and controller 3 does not.
    SegmentTest() {
        for (StationEntry& s : block_.stations) {
            s.type = 0;
        }
        block_.stations[2] = StationEntry{1, 0, 0, 0, 0, 0};
        block_.handle = 0; // segment gates need no port
    }
    // A segment gate is kind 2, 16 bits wide with reserved -1, the shape the parser gives texts
    // such as '0125'. Its value points at the slot.
    GateIoRequest segment(std::uint32_t controller, std::uint32_t code) {
        GateIoRequest q{};
        q.gateText = "segment";
        q.parsed = ParsedAddress{controller, 2, code, -1, 16};
        q.value = slot_;
        return q;
    }
    void setSlot(std::uint16_t v) { SetSlotU16(slot_, v); }
};

TEST_F(SegmentTest, WriteThenReadEachSelector) {
    const std::uint32_t codes[] = {25, 30, 35, 41, 49};
    std::uint16_t value = 12;
    // Values 12 to 16 go to the codes in order. The checks after the loop show code 25 landing in
    // the station's pn and code 49 in its an.
    for (std::uint32_t code : codes) {
        GateIoRequest q = segment(2, code);
        setSlot(value);
        EXPECT_EQ(write(q), 0) << code;
        // Refilling the slot shows that the read writes only the bytes SlotU16 reads, so bytes 0
        // and 1 keep the fill.
        std::memset(slot_, kGarbage, sizeof slot_);
        EXPECT_EQ(read(q), 0) << code;
        EXPECT_EQ(SlotU16(slot_), value) << code;
        EXPECT_EQ(slot_[0], kGarbage);
        EXPECT_EQ(slot_[1], kGarbage);
        ++value;
    }
    EXPECT_EQ(block_.stations[2].pn, 12);
    EXPECT_EQ(block_.stations[2].an, 16);
    EXPECT_TRUE(log_.messages().empty());
    EXPECT_EQ(fake::calls().size(), 0u);
}

TEST_F(SegmentTest, RefusalsAndTheirOrder) {
    struct Case {
        std::uint32_t controller;
        std::uint32_t code;
        std::uint16_t value;
        std::vector<Message> messages;
    };
    const Message tooBig{8, "DRAXO> Write() error, P200 segment gate > 16"};
    const Message summary{8, "DRAXO> SingleWrite() , ret val is 1"};
    // Values above 16 are refused with the size message before the code is looked at. So code 31
    // with 17 reports the size message, while code 31 with 3 gives only the summary.
    const Case cases[] = {
        {2, 30, 17, {tooBig, summary}},
        {2, 30, 65535, {tooBig, summary}},
        {2, 31, 17, {tooBig, summary}}, // the value is tested before the code
        {2, 31, 3, {summary}},
        {3, 30, 3, {summary}}, // station not declared: not a segment gate here
        {99,
         30,
         3,
         {{32, "DRAXO> DoWrite() illegal controller address 99, gtid 0 'segment'"}, summary}},
    };
    for (const Case& c : cases) {
        // Setting sn to 5 before each attempt shows whether a refused write changed the station.
        block_.stations[2].sn = 5;
        log_.clear();
        GateIoRequest q = segment(c.controller, c.code);
        setSlot(c.value);
        EXPECT_EQ(write(q), 1) << c.code << " " << c.value;
        EXPECT_EQ(block_.stations[2].sn, 5);
        EXPECT_EQ(log_.messages(), c.messages) << c.code << " " << c.value;
    }
    // Zero is accepted and stored; with 16 passing above, the values allowed run from 0 to 16.
    GateIoRequest zero = segment(2, 30);
    setSlot(0);
    EXPECT_EQ(write(zero), 0);
    EXPECT_EQ(block_.stations[2].sn, 0);
}

TEST_F(SegmentTest, ReadOfANonSegmentCodeLeavesTheSlotAlone) {
    std::memset(slot_, kGarbage, sizeof slot_);
    // Code 26 is not a segment code, so the read fails with only the summary message and the slot
    // keeps its fill.
    GateIoRequest q = segment(2, 26);
    EXPECT_EQ(read(q), 1);
    for (unsigned char b : slot_) {
        EXPECT_EQ(b, kGarbage);
    }
    EXPECT_EQ(log_.texts(), (std::vector<std::string>{"DRAXO> SingleRead() , ret val is 1"}));
}

} // namespace
} // namespace draxo::test
