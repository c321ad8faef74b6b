// What draxo says beforehand about how long its work on the line takes,
// counted by the host library (line_time.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "line_settings.h"
#include "plan.h"

namespace draxo::tool {

// "9600 baud 8N1".
std::string lineText(const host::LineSettings& line);

// "at best 3 min 09 s at 9600 baud 8N1 (wire time, the driver's pauses,
// ifg 0 ms, controllers answering at once: ...)": says which controller
// interval time the figure assumes.
std::string bestText(double ms, const host::LineSettings& line, unsigned ifgMs,
                     std::optional<unsigned> intervalTimeMs = std::nullopt);

// Before polling: what one round of the gates takes at best, and a
// warning when --interval is shorter (0 means no pause, and no warning).
std::vector<std::string> pollRoundNotes(const std::vector<GateEntry>& gates,
                                        const host::LineSettings& line, unsigned ifgMs,
                                        unsigned intervalMs,
                                        std::optional<unsigned> intervalTimeMs = std::nullopt);

} // namespace draxo::tool
