// The entry point: dispatch, the ended flag and the driver's identification.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "entry/vpi_main.h"

namespace draxo::test {
namespace {

using EntryTest = DriverTest;

// One row of the dispatch table: the command code sent, the result VpiMain must answer, and the
// one class-32 message expected, if any.
struct DispatchCase {
    std::int32_t command;
    std::int32_t result;
    const char* message; // null: nothing logged
};

// Codes outside the command range, down to the most negative 32-bit value, exit with 2 and message
// #1. Unused slots inside the range exit with 2 and message #2. The block commands answer 1 and
// log nothing.
TEST_F(EntryTest, DispatchAnswersBadCodesEmptySlotsAndBlockCommands) {
    const DispatchCase cases[] = {
        {kFirstCommand - 1, 2, "DRAXO> Exited VpiMain() #1"},
        {kLastCommand + 1, 2, "DRAXO> Exited VpiMain() #1"},
        {std::numeric_limits<std::int32_t>::min(), 2, "DRAXO> Exited VpiMain() #1"},
        {kEmptyCommandSlots[0], 2, "DRAXO> Exited VpiMain() #2"},
        {kEmptyCommandSlots[1], 2, "DRAXO> Exited VpiMain() #2"},
        {kEmptyCommandSlots[2], 2, "DRAXO> Exited VpiMain() #2"},
        {kBlockAddressParser, 1, nullptr},
        {kBlockRead, 1, nullptr},
        {kBlockWrite, 1, nullptr},
    };
    for (const DispatchCase& c : cases) {
        // Cleared for each case, so that each case's one message is checked on its own.
        log_.clear();
        EXPECT_EQ(run(c.command), c.result) << "command " << c.command;
        if (c.message == nullptr) {
            EXPECT_TRUE(log_.messages().empty()) << "command " << c.command;
        } else {
            ASSERT_EQ(log_.messages().size(), 1u) << "command " << c.command;
            EXPECT_EQ(log_.messages()[0], (Message{32, c.message}));
        }
    }
    // No case gets as far as the port layer, so the fake records no call at all.
    EXPECT_EQ(fake::calls().size(), 0u);
}

// Identification works without an instance block. Every field of the info record gets a fixed
// value, and one message at class 8 is logged.
TEST_F(EntryTest, GetVpiInfoFillsEveryWordAndPointsAtTheNameBlockAndBanner) {
    VpiInfo info;
    // Garbage first, so that any field the call leaves unwritten shows up as a mismatch below.
    std::memset(&info, kGarbage, sizeof info);
    VpiCallBlock call{};
    call.instance = nullptr; // identification needs no instance block
    call.command = kGetVpiInfo;
    call.params = &info;
    ASSERT_EQ(VpiMain(&call), 0);

    EXPECT_EQ(info.word0, 70u);
    EXPECT_EQ(info.instanceSize, kInstanceSize);
    EXPECT_EQ(info.word4, 4u);
    EXPECT_EQ(info.defaultLine.baud, 9600);
    EXPECT_EQ(info.defaultLine.dataBits, 8);
    EXPECT_EQ(info.defaultLine.stopBits, 0);
    EXPECT_EQ(info.defaultLine.parity, 0);
    EXPECT_EQ(info.word7, 0u);

    // The 64-byte name field holds two NUL-ended strings of 18 and 43 characters, then one more
    // zero byte: 19 + 44 + 1 = 64.
    const std::string name(info.name, 64);
    EXPECT_EQ(name, std::string(
                        "R.K.C., REX-series\0REX-P200 series controllers and compatibles\0\0", 64));

    std::string rule(71, '\xCD');
    // The rows are built the same way: top row 1 + 1 + 71 + 1 + 1 = 75 bytes, middle row 1 + 71 +
    // 1 + 1 = 74, bottom row 1 + 71 + 1 = 73. That is 222 in all, and the middle text is exactly
    // as wide as the 71-byte rule.
    const std::string banner = std::string("\x08") + "\xC9" + rule + "\xBB\n" + "\xBA" +
                               " DRAXO:  R K C ,  R E X - series  controllers          (32-bit "
                               "driver) " +
                               "\xBA\n" + "\xC8" + rule + "\xBC";
    ASSERT_EQ(banner.size(), 222u);
    // Comparing 223 bytes also checks the NUL that ends the banner.
    EXPECT_EQ(std::string(info.banner, 223), banner + '\0');

    ASSERT_EQ(log_.messages().size(), 1u);
    EXPECT_EQ(log_.messages()[0], (Message{8, "DRAXO> GetVpiInfo() exited"}));
}

// A command is refused with 2 and a #3 message naming its code when a record it reads is null.
// Nothing reaches the port.
TEST_F(EntryTest, CommandsWithoutTheirRecordsAreRefused) {
    struct Case {
        std::int32_t command;
        bool instance;
        bool params;
    };
    // Each command with one record it reads missing.
    const Case cases[] = {{kColdStart, true, false},      {kColdStart, false, true},
                          {kWarmStart, false, false},     {kSingleAddressParser, true, false},
                          {kSingleRead, true, false},     {kSingleWrite, false, true},
                          {kEndVpi, false, false},        {kCloseCom, false, false},
                          {kReOpenCom, false, false},     {kGetVpiInfo, true, false},
                          {kChangeVpiParams, true, false}};
    // One zeroed record serves every case that passes params. Each call is refused before that
    // record is used.
    ColdStartParams params{};
    for (const Case& c : cases) {
        log_.clear();
        VpiCallBlock call{};
        call.instance = c.instance ? &block_ : nullptr;
        call.command = c.command;
        call.params = c.params ? &params : nullptr;
        EXPECT_EQ(VpiMain(&call), 2) << c.command;
        EXPECT_EQ(
            log_.messages(),
            (std::vector<Message>{{32, "DRAXO> Exited VpiMain() #3, command " +
                                           std::to_string(c.command) + " without its record"}}))
            << c.command;
    }
    EXPECT_EQ(fake::calls().size(), 0u);
}

// Once EndVpi has run, VpiMain answers 0 to every code, out-of-range ones included, and writes,
// logs and calls nothing.
TEST_F(EntryTest, AfterEndVpiEveryCommandReturnsZeroWithoutEffect) {
    ASSERT_EQ(coldStart(), 0);
    ASSERT_NE(block_.handle, 0u);
    ASSERT_EQ(run(kEndVpi), 0); // EndVpi closes this instance's port
    EXPECT_EQ(block_.handle, 0u);
    log_.clear();
    const std::size_t callsBefore = fake::calls().size();
    // Snapshot compared byte for byte after the loop.
    const InstanceBlock before = block_;

    VpiInfo info;
    std::memset(&info, kGarbage, sizeof info);
    const VpiInfo untouched = info;
    // From one below the first command to one above the last, so out-of-range codes get the same
    // treatment.
    for (std::int32_t command = kFirstCommand - 1; command <= kLastCommand + 1; ++command) {
        // Only GetVpiInfo is given its record, so its silence cannot come from the missing-record
        // refusal.
        EXPECT_EQ(run(command, command == kGetVpiInfo ? &info : nullptr), 0)
            << "command " << command;
    }
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
    EXPECT_EQ(std::memcmp(&block_, &before, sizeof block_), 0);
    EXPECT_TRUE(log_.messages().empty());
    EXPECT_EQ(fake::calls().size(), callsBefore);
}

} // namespace
} // namespace draxo::test
