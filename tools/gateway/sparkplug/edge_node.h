// The gateway as a Sparkplug B edge node on a broker connection of its
// own: NBIRTH with bdSeq and the lines' status, NDEATH as the will and at a
// clean stop, one device per station (DBIRTH / DDATA / DDEATH), seq over
// every message of the node, DCMD writes through the same checks as /set,
// NCMD rebirth, and an optional primary host whose STATE gates the births.
#pragma once

#include <functional>
#include <memory>

#include "gateway.h"
#include "line_observer.h"

namespace draxo::serve {

using QueueWrite = std::function<void(std::size_t line, WriteRequest request)>;

// Null when this draxo was built without Sparkplug B.
std::unique_ptr<EdgeNode> makeEdgeNode(const Config& config, ValueCheck check, QueueWrite queue,
                                       Log log);

// The bdSeq kept in `file` for the next session (0 when the file is
// missing or unreadable); saving writes a new file and renames it over.
unsigned loadBdSeq(const std::string& file);
bool saveBdSeq(const std::string& file, unsigned next, std::string& why);

// The "id" of the writes that come by DCMD, in their answers.
inline constexpr char kDcmdWriteId[] = "spBv1.0 DCMD";

} // namespace draxo::serve
