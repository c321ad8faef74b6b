// The controller's vocabulary: lookups in the identifier table and the
// segment codes of identifier_table.h.
#pragma once

#include <cstdint>

#include "draxo/identifier_table.h"

namespace draxo {

// The first index whose entry has the same first two characters as
// `text`, or -1. A text of fewer than two characters matches nothing.
int FindIdentifier(const char* text);
// The same search over the segment codes "25", "30", "35", "41", "49";
// answers the position in that table, or -1.
int FindSegmentCode(const char* text);

} // namespace draxo
