#include "writability.h"

#include "draxo/identifier_table.h"

namespace draxo::host {

namespace {

// The identifiers whose values a controller reports but does not take:
// measured and derived values, states and the program's progress. Every
// other identifier of the driver's table takes a write. Correct it here
// when a controller's manual says otherwise.
struct ReadOnlyEntry {
    const char* identifier;
    const char* what;
};

constexpr ReadOnlyEntry kReadOnly[] = {
    {"M1", "measured value"},
    {"ON", "control output"},
    {"RT", "repeats done of the running pattern"},
    {"M2", "heater current"},
    {"AA", "alarm 1 state"},
    {"AB", "alarm 2 state"},
    {"B1", "input burnout"},
    {"B2", "heater break"},
    {"HO", "hold state"},
    {"EN", "program end reached"},
    {"WT", "wait state"},
    {"T1", "time signal output 1"},
    {"T2", "time signal output 2"},
    {"T3", "time signal output 3"},
    {"T4", "time signal output 4"},
    {"SN", "segment in execution"},
    {"S2", "set value in effect"},
    {"PP", "pattern in execution"},
    {"AP", "PID group in use"},
    {"PQ", "heat-side output"},
    {"AQ", "cool-side output"},
    {"ET", "elapsed time of the running program"},
    {"ER", "error code"},
};

const ReadOnlyEntry* findReadOnly(std::string_view identifier) {
    for (const auto& entry : kReadOnly) {
        if (identifier == entry.identifier) {
            return &entry;
        }
    }
    return nullptr;
}

bool known(std::string_view identifier) {
    if (identifier.size() != 2 || identifier == "@@") {
        return false;
    }
    for (std::uint32_t i = 0; i < kIdentifierCount; ++i) {
        if (identifier == kIdentifiers[i].text) {
            return true;
        }
    }
    return false;
}

} // namespace

bool identifierWritable(std::string_view identifier) {
    return known(identifier) && findReadOnly(identifier) == nullptr;
}

bool identifierWritable(std::uint32_t index) {
    return index < kIdentifierCount && kIdentifiers[index].prefix != Prefix::Refused &&
           identifierWritable(std::string_view(kIdentifiers[index].text));
}

std::string_view readOnlyReason(std::string_view identifier) {
    const ReadOnlyEntry* entry = findReadOnly(identifier);
    return entry == nullptr ? std::string_view() : std::string_view(entry->what);
}

} // namespace draxo::host
