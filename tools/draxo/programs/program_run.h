// Backup, restore and diff on the line engine: every item read once, in
// order; a station that leaves its requests unanswered given up with the
// items it has left, as draxo poll and the gateway skip it; for a restore,
// a value that differs written and read back right after its read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "instance.h"
#include "line_engine/line_engine.h"
#include "program_file.h"

namespace draxo::tool {

struct ItemResult {
    bool tried = false;   // a read went out
    host::Outcome read;   // its outcome
    float value = 0;      // the value read, when it succeeded
    std::string notTried; // why it was not read: the station was given up, the port is down
    bool written = false; // a write went out (restore)
    host::WriteAnswer write;
};

struct ProgramRunHooks {
    // After an item's read: the value to write, for a restore.
    std::function<std::optional<float>(std::size_t item, const ItemResult&)> decide;
    // Each item's result, in the order of the items.
    std::function<void(std::size_t item, const ItemResult&)> done;
    // Asked between two requests: true stops the run.
    std::function<bool()> stop;
};

// Runs `items` on the instance's open port.
void runProgramItems(host::Instance& instance, const std::string& portName,
                     const std::vector<host::ProgramItem>& items, const ProgramRunHooks& hooks);

// Why the items of a station that stopped answering are not tried.
std::string notTriedText(unsigned station);

} // namespace draxo::tool
