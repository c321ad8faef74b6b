// Reads and writes of program values through one instance. A grouped
// identifier goes out with its station's selectors in front, and those
// live in the instance as segment gates: each read or write first sets the
// selectors its value is addressed with (no traffic: the driver keeps
// them), then reads or writes the identifier.
#pragma once

#include <array>
#include <map>
#include <string>

#include "instance.h"
#include "program_file.h"

namespace draxo::host {

class ProgramAccess {
  public:
    explicit ProgramAccess(Instance& instance);

    // On success `value` holds the value as the driver stored it.
    Outcome read(const ProgramItem& item, float& value);
    Outcome write(const ProgramItem& item, const WriteValue& value);

  private:
    // The item's gate, parsed by the driver once.
    Gate& gate(const GateAddress& address);
    // Sets the selectors `item` needs; a failed outcome when the driver
    // refused one.
    Outcome select(const ProgramItem& item);

    Instance& instance_;
    std::map<std::string, Gate> gates_;
    // What this access set in the instance, by station; -1: not set yet.
    std::array<std::array<int, kSelectorCount>, 16> selected_;
};

} // namespace draxo::host
