// This draxo has no Sparkplug B: the configuration check refuses the
// [sparkplug] section, so nothing asks for an edge node.
#include "edge_node.h"

namespace draxo::serve {

std::unique_ptr<EdgeNode> makeEdgeNode(const Config&, ValueCheck, QueueWrite, Log) {
    return nullptr;
}

} // namespace draxo::serve
