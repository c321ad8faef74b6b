// draxo scan --detect: finds the line settings at which the controllers
// answer, by trying one after another with a harmless read (M1, the
// measured value) at each address.
#pragma once

#include <vector>

#include "commands.h"
#include "line_settings.h"

namespace draxo::tool {

// The settings a line may have, most common first: the factory frame 8N1
// at every baud rate the driver's line record carries, then 7E1, 8N2 and
// 8E1, then the rest. Baud rates go outward from the factory 9600: 19200,
// 4800, 38400, 2400, 57600, 1200. A setting given on the command line
// (`fixed`) is kept; the others are swept. Port and time-out come from
// `base`.
std::vector<host::LineSettings> detectOrder(const host::LineSettings& base,
                                            const DetectFixed& fixed);

// 0 stations answered (at the settings reported); 1 none did.
int cmdDetect(const CommonOptions& options, const ScanOptions& scan);

} // namespace draxo::tool
