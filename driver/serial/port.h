// Port access over the comm layer: open and configure, close, change the
// reply time-out, drain pending input, move raw bytes. Nothing here logs;
// every function answers a result code and leaves reporting to its caller.
#pragma once

#include <cstdint>

#include "comm/comm.h"
#include "draxo/records.h"

namespace draxo {

enum PortResult : std::int32_t {
    kPortOk = 0,
    kPortOpenFailed = 1,   // ConfigurePort: open or time-outs; FlushInput: status or read
    kPortShortWrite = 2,   // WriteBytes: fewer bytes written than asked
    kPortStateUnread = 4,  // ConfigurePort: GetCommState failed
    kPortStateRefused = 5, // ConfigurePort: SetCommState failed
    kPortIoFailed = 7,     // a read, write or close failed, or a read timed out
};

// The longest reply time-out a port takes, in 10 ms units: 60 s for one
// character is already far beyond any controller; longer ones are taken
// for mistakes.
inline constexpr std::int32_t kMaxReplyTimeout = 6000;
// The shortest read constant the driver ever sets, in ms: one 10 ms unit.
inline constexpr std::uint32_t kShortestReplyTimeoutMs = 10;
// The read constant an open sets, in ms, until a reply time-out is applied.
inline constexpr std::uint32_t kOpenReadTimeoutMs = 1000;
// What a write may take beyond the wire time of its bytes, in ms.
inline constexpr std::uint32_t kWriteTimeoutConstantMs = 1000;
// FlushInput gives up after this many full 512-byte reads, so that a line
// that keeps talking cannot hold it.
inline constexpr int kFlushReadLimit = 64;

std::uint8_t DtrControlFor(std::uint16_t lineFlags);
std::uint8_t RtsControlFor(std::uint16_t lineFlags);
// The wire time of one character at these settings (start bit, data bits,
// parity bit, stop bits), rounded up to whole ms; 0 for a baud rate of 0.
std::uint32_t CharTimeMs(const LineParams& line);

std::int32_t ConfigurePort(const char* name, const LineParams& line, std::uint16_t lineFlags,
                           comm::Handle* outHandle);
std::int32_t ClosePort(comm::Handle handle);
// Answers the previous time-out in 10 ms units, or 0 when the time-outs
// could not be read or written, or when t is refused (t <= 0 or t too big).
std::int32_t SetReadTimeout(comm::Handle handle, std::int32_t t);
std::int32_t FlushInput(comm::Handle handle);
std::int32_t WriteBytes(comm::Handle handle, const void* buffer, std::uint32_t count,
                        std::uint32_t* outWritten);
std::int32_t ReadBytes(comm::Handle handle, void* buffer, std::uint32_t count,
                       std::uint32_t* outRead);
// The port's reply time-out (its read constant) in ms, as reads wait now;
// kOpenReadTimeoutMs when it cannot be read or is 0.
std::uint32_t ReplyTimeoutMs(comm::Handle handle);
// The write time-out of `count` bytes on this port in ms (multiplier x
// count + constant); kWriteTimeoutConstantMs when the port's write
// time-outs cannot be read or are not set.
std::uint32_t WriteTimeoutMs(comm::Handle handle, std::uint32_t count);
// Pauses `ms` milliseconds, as one of `pauses` when given; answers kPortOk.
std::int32_t Delay(std::uint32_t ms, comm::Pauses* pauses = nullptr);

} // namespace draxo
