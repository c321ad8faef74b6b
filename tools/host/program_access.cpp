/*
 * Keeps one Instance's selector state per station, plus a cache of parsed gates. read and write
 * first call select, which writes only the selector segment gates whose wanted value differs from
 * what this object last set. Then they reach the identifier's cached Gate through gate.
 */
#include "program_access.h"

#include <cstdio>

namespace draxo::host {

// Every selector starts at -1, so the first item of each station writes all the selectors it
// needs.
ProgramAccess::ProgramAccess(Instance& instance) : instance_(instance) {
    for (auto& station : selected_) {
        station.fill(-1);
    }
}

Gate& ProgramAccess::gate(const GateAddress& address) {
    auto it = gates_.find(address.text);
    if (it == gates_.end()) {
        // std::map keeps references valid on insertion, so Gate references already handed out
        // survive later lookups.
        it = gates_.emplace(address.text, Gate(address)).first;
        // A refusal shows in the read or write, with its cause.
        instance_.parse(it->second);
    }
    return it->second;
}

Outcome ProgramAccess::select(const ProgramItem& item) {
    const unsigned station = item.gate.station;
    for (unsigned bit = kSelectPn; bit <= kSelectAn; bit <<= 1) {
        if ((item.gate.needs & bit) == 0) {
            continue;
        }
        const std::size_t i = selectorIndex(bit);
        const auto wanted = static_cast<int>(item.selection[i]);
        if (selected_[station][i] == wanted) {
            continue;
        }
        // Station 1 and the PN bit give "01" followed by PN's segment code.
        char text[8];
        std::snprintf(text, sizeof text, "%02u%s", station, segmentCodeOf(bit).c_str());
        const GateAddress segment = parseGateAddress(text);
        Outcome o = instance_.write(gate(segment), encodeWriteValue(segment, wanted));
        if (!o.ok()) {
            // After a refusal the instance's selector value is unknown, so the next item writes it
            // again.
            selected_[station][i] = -1;
            return o;
        }
        selected_[station][i] = wanted;
    }
    return {};
}

Outcome ProgramAccess::read(const ProgramItem& item, float& value) {
    Outcome o = select(item);
    if (!o.ok()) {
        return o;
    }
    Gate& g = gate(item.gate);
    o = instance_.read(g);
    if (o.ok()) {
        value = static_cast<float>(g.value());
    }
    return o;
}

Outcome ProgramAccess::write(const ProgramItem& item, const WriteValue& value) {
    Outcome o = select(item);
    if (!o.ok()) {
        return o;
    }
    return instance_.write(gate(item.gate), value);
}

} // namespace draxo::host
