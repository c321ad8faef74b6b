/*
 * Segment gates keep five selector bytes per station inside the instance block, named by the
 * segment codes 25, 30, 35, 41 and 49. SegmentRead and SegmentWrite take the controller and code
 * from the parsed gate address, bound the controller by kStationCount, then reach the byte through
 * SelectorFor, refusing any other code. FormatSelectors prints the same bytes as the text that
 * goes in front of an identifier.
 */
#include "addressing/segment.h"

#include <cstdio>
#include <cstring>

#include "host/log.h"

namespace draxo {

// Each code maps onto one StationEntry field; for example code 30 on stations[3] yields
// &stations[3].sn.
std::uint8_t* SelectorFor(StationEntry& station, std::uint32_t code) {
    switch (code) {
    case 25:
        return &station.pn;
    case 30:
        return &station.sn;
    case 35:
        return &station.tn;
    case 41:
        return &station.po;
    case 49:
        return &station.an;
    default:
        return nullptr;
    }
}

Result SegmentRead(VpiCallBlock* call) {
    auto* q = static_cast<GateIoRequest*>(call->params);
    if (q->parsed.controller >= kStationCount) {
        return kRefused;
    }
    const std::uint8_t* selector =
        SelectorFor(call->instance->stations[q->parsed.controller], q->parsed.code);
    if (selector == nullptr) {
        return kRefused;
    }
    SetSlotU16(q->value, *selector);
    return kOk;
}

Result SegmentWrite(VpiCallBlock* call) {
    auto* q = static_cast<GateIoRequest*>(call->params);
    const std::uint16_t value = SlotU16(q->value);
    // The value is checked before the controller, so 17 is logged and refused even for a bad
    // controller; 0..16 always fits the byte written below.
    if (value > 16) {
        err(kLogInfo, "DRAXO> Write() error, P200 segment gate > 16");
        return kRefused;
    }
    if (q->parsed.controller >= kStationCount) {
        return kRefused;
    }
    std::uint8_t* selector =
        SelectorFor(call->instance->stations[q->parsed.controller], q->parsed.code);
    if (selector == nullptr) {
        return kRefused;
    }
    *selector = static_cast<std::uint8_t>(value);
    return kOk;
}

std::size_t FormatSelectors(char* out, std::size_t size, Prefix prefix,
                            const StationEntry& station) {
    int n = 0;
    switch (prefix) {
    case Prefix::Pn:
        n = std::snprintf(out, size, "PN%02u", unsigned{station.pn});
        break;
    case Prefix::PnSn:
        n = std::snprintf(out, size, "PN%02uSN%02u", unsigned{station.pn}, unsigned{station.sn});
        break;
    case Prefix::PnTn:
        n = std::snprintf(out, size, "PN%02uTN%02u", unsigned{station.pn}, unsigned{station.tn});
        break;
    case Prefix::Po:
        n = std::snprintf(out, size, "PO%02u", unsigned{station.po});
        break;
    case Prefix::An:
        n = std::snprintf(out, size, "AN%02u", unsigned{station.an});
        break;
    case Prefix::None:
    case Prefix::Refused:
        if (size > 0) {
            out[0] = '\0';
        }
        break;
    }
    // Fields are two digits wide: pn 3 and sn 7 give "PN03SN07" and 8, a value above 99 prints
    // three digits, and None or Refused give an empty string and 0.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

} // namespace draxo
