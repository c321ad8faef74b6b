// What a command line asks for, checked whole before the port opens: the
// gates and their names, the values to write, the segment gates that
// select for the items after them, and the stations the line declares.
// Every mistake here is the user's and ends the command with status 2.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gate.h"
#include "init_file.h"
#include "options.h"
#include "values.h"

namespace draxo::tool {

// "01M1" or "oven=01M1".
struct GateEntry {
    std::string name;
    host::GateAddress address;
    // What the request addresses, with the selectors the command sets in
    // front: "01:PN02SN03TM", "01:S1"; empty for a segment gate.
    std::string request;
};

// "01:PN02SN03TM" for a gate under selector values (PN, SN, TN, PO, AN);
// empty for a segment gate.
std::string fullAddress(const host::GateAddress& address, const unsigned (&selection)[5]);

// "01S1=150" or "oven=01S1=150": the value is after the last '='.
struct WriteEntry {
    GateEntry gate;
    std::string text; // the value as typed
    host::WriteValue value;
};

GateEntry parseGateEntry(std::string_view text);
WriteEntry parseWriteEntry(std::string_view text, bool truncate);

struct ReadPlan {
    std::vector<WriteEntry> selects; // --select, in order
    std::vector<GateEntry> gates;
    std::vector<std::string> notes; // for the user, before anything happens
};

struct WritePlan {
    std::vector<WriteEntry> selects;
    std::vector<WriteEntry> items;
    std::vector<std::string> notes;
};

// A segment gate lives in the driver instance, and an instance lasts one
// command: a --select must select for a gate of the command, and a
// segment gate is read only when the command sets it.
ReadPlan planRead(const std::vector<std::string>& selects, const std::vector<std::string>& gates,
                  bool truncate);
// A write applies its segment-gate items, in order, to the items that
// follow them; one that no later item uses is refused, and so is a
// selector set twice, a grouped identifier whose selectors the command
// does not all set, and an identifier the controller takes no write for.
WritePlan planWrite(const std::vector<std::string>& selects, const std::vector<std::string>& items,
                    bool truncate);

// The stations of the addresses, ascending.
std::vector<unsigned> stationsOf(const std::vector<host::GateAddress>& addresses);

// The init file the line gets: the user's --init file (checked), the
// --stations list, or else the stations the gates name; with --ifg. Every
// gate's station must be declared.
host::InitFile lineInit(const CommonOptions& options,
                        const std::vector<host::GateAddress>& addresses);

} // namespace draxo::tool
