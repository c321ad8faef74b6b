// Link framing: requests go out under RTS control, replies come back as a
// single ACK or NAK or as an STX...ETX block checked by its BCC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/comm.h"
#include "draxo/result.h"

namespace draxo {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kEot = 0x04;
inline constexpr char kEnq = 0x05;
inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;

// Characters other than STX that Receive skips before it gives up on a
// reply: a line that keeps babbling must not hold the caller.
inline constexpr int kReceiveSkipLimit = 300;
// Reply time-outs a reception may last as a whole. The longest reply the
// driver asks for is STX, a 10-character echo (PN..SN..xx), an 8-character
// time value, ETX and BCC: 21 characters. Each may come just inside the
// reply time-out of its own and still be taken, with up to 11 leading
// characters (EOTs, noise) before it. Once a reception has lasted this
// long it waits for no further character, so it ends within one reply
// time-out more. Late answers are listened for no longer either.
inline constexpr std::uint32_t kReceiveBoundTimeouts = 32;

// Exclusive-or of `count` bytes.
std::uint8_t Bcc(const char* bytes, std::size_t count);

// The link operations answer kOk; kRefused when a reply came but was wrong
// or broke off; kNoAnswer when nothing came (not even a first character
// within the reply time-out) or sending failed.
//
// A transmission, its write and the wait for the output queue to drain
// together, lasts at most the port's write time-out for its bytes (and the
// last 1 ms step of the wait).
//
// `pauses`, when given, are the pauses of the call that sends (comm.h).
Result Send(const char* buffer, std::uint32_t length, comm::Handle handle,
            comm::Pauses* pauses = nullptr);
Result PutChar(comm::Handle handle, char ch, comm::Pauses* pauses = nullptr);
Result GetChar(comm::Handle handle, char* outCh);
// Closes what the comm layer made for the pauses of a call (comm.h); every
// read and write ends its pauses so before it returns.
void EndCallPauses(comm::Pauses* pauses);
// Receives one reply into `buffer`, which holds `capacity` bytes (at least
// two); nothing is written past them.
Result Receive(char* buffer, std::size_t capacity, std::int32_t* outLength, comm::Handle handle);

// The tick count (comm::GetTickCount) that transactions note the start of
// a reply wait with.
std::uint32_t TickNow();

struct Listening {
    std::uint32_t discarded; // characters read and thrown away
    bool busy;               // the line was still talking when it ended
    std::uint32_t lasted;    // ms the listening took
};

// kReceiveBoundTimeouts reply time-outs of this port, in ms.
std::uint32_t ReceiveBoundMs(comm::Handle handle);

// Reads and throws away whatever arrives, so that a late answer cannot be
// taken for the next request's: until a read has stayed quiet for a whole
// reply time-out once `quietMs` have passed since `since` (a TickNow
// reading), or two reads in a row have. A caller that wants the line quiet
// for one reply time-out from the end of a reply wait that began at
// `since` gives two reply time-outs; one that wants it quiet for one reply
// time-out from now gives since = TickNow() and one. Ends busy once it has
// lasted `boundMs` (and one reply time-out more for the last character).
Listening ListenForLateAnswers(comm::Handle handle, std::uint32_t since, std::uint32_t quietMs,
                               std::uint32_t boundMs);

} // namespace draxo
