// The init file: which controller addresses carry a P200 controller, and
// the pause before every request. Read once per ColdStart from the current
// directory as DRAXOnn.INT, DRAXOn.INT or DRAXO.INT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "draxo/records.h"

namespace draxo {

// Base name, ten digits of any 32-bit number, ".INT" and the NUL.
inline constexpr std::size_t kInitNameSize = 24;
inline constexpr std::size_t kInitLineSize = 256;
// Lines of an init file that are read (each up to kInitLineSize - 1
// characters): a file of sixteen stations needs seventeen.
inline constexpr std::uint32_t kInitFileMaxLines = 1u << 17;
// The longest pause before every request an IFG line may set, in ms.
inline constexpr std::uint32_t kMaxIfgMs = 60000;

// Tries the three names in order; leaves the last one tried in nameBuffer
// (kInitNameSize bytes). A name that is no regular file (a directory, a
// FIFO, a device) is reported and passed over like a missing one, without
// waiting for a writer or reading a byte of it.
std::FILE* OpenInitFile(const char* baseName, char* nameBuffer, std::uint32_t number);

// Declares the stations and sets ifg of the call's instance from its file.
void ReadInitFile(VpiCallBlock* call);

// Line grammar, for the reader and its tests. Each answers whether the line
// has that form; numbers with a sign or beyond 32 bits do not.
bool ParseIfgLine(const char* line, std::uint32_t* ms);
bool ParseStationLine(const char* line, std::uint32_t* station);

} // namespace draxo
