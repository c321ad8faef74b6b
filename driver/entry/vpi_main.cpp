#include "entry/vpi_main.h"

#include <array>
#include <cstddef>

#include "addressing/parser.h"
#include "host/log.h"
#include "instance/lifecycle.h"
#include "transactions/read.h"
#include "transactions/write.h"

namespace draxo {

namespace {

using Handler = Result (*)(VpiCallBlock* call);

// The block commands are not offered: refused at once, without a message.
Result BlockCommand(VpiCallBlock*) {
    return kRefused;
}

// What a command reads through the call block; a missing record is
// refused rather than followed.
enum Needs : unsigned { kNothing = 0, kInstance = 1, kParams = 2, kBoth = kInstance | kParams };

struct CommandRow {
    Command command;
    Handler handler;
    Needs needs;
};

// One row per command; every other code from 1 to kLastCommand is an
// empty slot.
constexpr CommandRow kCommandRows[] = {
    {kColdStart, ColdStart, kBoth},
    {kWarmStart, WarmStart, kInstance},
    {kSingleAddressParser, SingleAddressParser, kBoth},
    {kBlockAddressParser, BlockCommand, kNothing},
    {kSingleRead, SingleRead, kBoth},
    {kBlockRead, BlockCommand, kNothing},
    {kSingleWrite, SingleWrite, kBoth},
    {kBlockWrite, BlockCommand, kNothing},
    {kEndVpi, EndVpi, kInstance},
    {kCloseCom, CloseCom, kInstance},
    {kReOpenCom, ReOpenCom, kInstance},
    {kGetVpiInfo, GetVpiInfo, kParams},
    {kChangeVpiParams, ChangeVpiParams, kBoth},
};

struct Slot {
    Handler handler; // null: an empty slot
    Needs needs;
};
using CommandTable = std::array<Slot, static_cast<std::size_t>(kLastCommand)>;

constexpr std::size_t SlotOf(std::int32_t command) {
    return static_cast<std::size_t>(command - kFirstCommand);
}

constexpr bool InTable(std::int32_t command) {
    return command >= kFirstCommand && command <= kLastCommand;
}

// The rows spread over the slots, indexed by command code minus one.
constexpr CommandTable Expand() {
    CommandTable table{};
    for (const CommandRow& row : kCommandRows) {
        table[SlotOf(row.command)] = Slot{row.handler, row.needs};
    }
    return table;
}

// The checks below compare command codes only: a function's address is
// no constant that every build (UBSan's among them) can compare.
using Codes = std::array<bool, static_cast<std::size_t>(kLastCommand)>;

// Every row names a slot of the table, and no two rows the same one.
constexpr bool RowsFit() {
    Codes seen{};
    for (const CommandRow& row : kCommandRows) {
        if (!InTable(row.command) || seen[SlotOf(row.command)]) {
            return false;
        }
        seen[SlotOf(row.command)] = true;
    }
    return true;
}
static_assert(RowsFit(), "a command row outside the table, or two rows for one slot");

constexpr CommandTable kCommands = Expand();

// What the host records header tells hosts holds: the empty slots are the
// codes no row names, and the block commands have rows.
constexpr bool HostsAreToldTheTruth() {
    Codes filled{};
    for (const CommandRow& row : kCommandRows) {
        filled[SlotOf(row.command)] = true;
    }
    std::size_t empty = 0;
    for (const bool f : filled) {
        empty += f ? 0 : 1;
    }
    for (const std::int32_t command : kEmptyCommandSlots) {
        if (!InTable(command) || filled[SlotOf(command)]) {
            return false;
        }
    }
    for (const std::int32_t command : kBlockCommands) {
        if (!InTable(command) || !filled[SlotOf(command)]) {
            return false;
        }
    }
    return empty == std::size(kEmptyCommandSlots);
}
static_assert(HostsAreToldTheTruth(),
              "kEmptyCommandSlots or kBlockCommands disagree with the rows");

// 2 for a call the table cannot take, as hosts have always had it.
constexpr Result kNotDispatched = kNoAnswer;

} // namespace
} // namespace draxo

extern "C" std::int32_t VpiMain(draxo::VpiCallBlock* call) {
    using namespace draxo;
    if (vpiEnded == 1) {
        return kOk;
    }
    if (call == nullptr || !InTable(call->command)) {
        err(kLogError, "DRAXO> Exited VpiMain() #1");
        return kNotDispatched;
    }
    const std::int32_t command = call->command;
    const Slot& slot = kCommands[SlotOf(command)];
    if (slot.handler == nullptr) {
        err(kLogError, "DRAXO> Exited VpiMain() #2");
        return kNotDispatched;
    }
    if (((slot.needs & kInstance) != 0 && call->instance == nullptr) ||
        ((slot.needs & kParams) != 0 && call->params == nullptr)) {
        err(kLogError, "DRAXO> Exited VpiMain() #3, command %d without its record",
            static_cast<int>(command));
        return kNotDispatched;
    }
    return slot.handler(call);
}
