// The serial calls the driver makes, with the semantics of the Windows
// calls of the same names. This is the driver's one seam to the operating
// system; three implementations exist: win32/ (the system's own API),
// posix/ (termios) and fake/ (a scripted line on a virtual clock).
//
// What the driver relies on, and all that posix/ and fake/ carry out (their
// shared rules stand in subset.h; win32/ hands every call to the system):
//   - CreateFileA with read and write access, no sharing, OPEN_EXISTING and
//     no flag but FILE_ATTRIBUTE_NORMAL. A port is held exclusively until
//     CloseHandle; a second open of it fails.
//   - SetCommState with DTR_CONTROL_ENABLE and RTS_CONTROL_ENABLE (the
//     lineFlags 0x0303 of every open), binary mode, no flow control of any
//     kind, no replacement of bad or NUL characters, no abort on errors.
//     GetCommState gives a state for the driver to change and hand back.
//   - SetCommTimeouts with ReadIntervalTimeout 0, ReadTotalTimeoutMultiplier
//     0, a ReadTotalTimeoutConstant above 0, and a write time-out (the two
//     write fields not both 0). Until they are set, ReadFile and WriteFile
//     fail.
//   - ClearCommError for the two queue counts: the driver reads no error
//     bits, and posix/ and fake/ report none.
//   - EscapeCommFunction with SETRTS and CLRRTS.
//   - SetupComm (the sizes are advice), Sleep, GetTickCount.
// posix/ and fake/ refuse other arguments: the call fails (false, or
// kInvalidHandle from CreateFileA) and changes nothing.
//
// Read contract (ReadFile): a read of N bytes waits up to
//   ReadTotalTimeoutConstant ms for all N bytes, then returns true with
//   whatever arrived (0..N bytes; fewer than N means the time-out passed).
//   false means the device failed or the call was refused; *read is then 0,
//   and whatever that call had taken from the line is lost with it.
// Write contract (WriteFile): a write of N bytes waits up to
//   WriteTotalTimeoutMultiplier x N + WriteTotalTimeoutConstant ms for the
//   port to take all N bytes, then returns true with what it took; *written
//   less than N is a short write, also after the write time-out passed.
//   false means the device failed or the call was refused; *written is
//   then not to be used.
// Clock (GetTickCount): milliseconds since an arbitrary start, 32 bits,
//   wrapping after about 49.7 days; elapsed time is the unsigned difference
//   of two readings.
#pragma once

#include <cstdint>
#include <cstdio>

namespace draxo::comm {

using Handle = std::uint32_t;
inline constexpr Handle kInvalidHandle = 0xFFFFFFFFu;

// CreateFileA arguments the driver uses.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

// DCB encodings.
inline constexpr std::uint8_t kDtrControlDisable = 0;
inline constexpr std::uint8_t kDtrControlEnable = 1;
inline constexpr std::uint8_t kDtrControlHandshake = 2;
inline constexpr std::uint8_t kRtsControlDisable = 0;
inline constexpr std::uint8_t kRtsControlEnable = 1;
inline constexpr std::uint8_t kRtsControlHandshake = 2;
inline constexpr std::uint8_t kRtsControlToggle = 3;
inline constexpr std::uint8_t kNoParity = 0, kOddParity = 1, kEvenParity = 2, kMarkParity = 3,
                              kSpaceParity = 4;
inline constexpr std::uint8_t kOneStopBit = 0, kOne5StopBits = 1, kTwoStopBits = 2;

// EscapeCommFunction codes.
inline constexpr std::uint32_t kSetRts = 3;
inline constexpr std::uint32_t kClrRts = 4;

// The fields of the Windows DCB, one plain member each (the bit fields of
// the Windows record are widened here; win32/ converts).
struct Dcb {
    std::uint32_t DCBlength;
    std::uint32_t BaudRate;
    std::uint8_t fBinary;
    std::uint8_t fParity;
    std::uint8_t fOutxCtsFlow;
    std::uint8_t fOutxDsrFlow;
    std::uint8_t fDtrControl;
    std::uint8_t fDsrSensitivity;
    std::uint8_t fTXContinueOnXoff;
    std::uint8_t fOutX;
    std::uint8_t fInX;
    std::uint8_t fErrorChar;
    std::uint8_t fNull;
    std::uint8_t fRtsControl;
    std::uint8_t fAbortOnError;
    std::uint16_t wReserved;
    std::uint16_t XonLim;
    std::uint16_t XoffLim;
    std::uint8_t ByteSize;
    std::uint8_t Parity;
    std::uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    std::uint16_t wReserved1;
};

struct CommTimeouts {
    std::uint32_t ReadIntervalTimeout;
    std::uint32_t ReadTotalTimeoutMultiplier;
    std::uint32_t ReadTotalTimeoutConstant;
    std::uint32_t WriteTotalTimeoutMultiplier;
    std::uint32_t WriteTotalTimeoutConstant;
};

struct ComStat {
    std::uint32_t cbInQue;
    std::uint32_t cbOutQue;
};

// Returns kInvalidHandle when the open failed.
Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t shareMode,
                   std::uint32_t creation, std::uint32_t flags);
bool CloseHandle(Handle h);
bool GetCommState(Handle h, Dcb* dcb);
bool SetCommState(Handle h, const Dcb* dcb);
bool GetCommTimeouts(Handle h, CommTimeouts* t);
bool SetCommTimeouts(Handle h, const CommTimeouts* t);
bool SetupComm(Handle h, std::uint32_t inQueue, std::uint32_t outQueue);
// Clears the device's error state; reports the errors and the queue counts.
bool ClearCommError(Handle h, std::uint32_t* errors, ComStat* stat);
bool EscapeCommFunction(Handle h, std::uint32_t function);
bool ReadFile(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read);
bool WriteFile(Handle h, const void* buffer, std::uint32_t count, std::uint32_t* written);
void Sleep(std::uint32_t ms);
std::uint32_t GetTickCount();

// Not system calls: the pauses of one call into the driver. What the layer
// makes for them (on Windows a high-resolution timer, made at the first
// pause) lives in this record, which the call holds and hands to every
// pause, and is closed by EndPauses before the call returns: nothing
// outlives the call. Pause with a null record is Sleep.
struct Pauses {
    std::uintptr_t timer; // 0: none made yet
    bool unavailable;     // the system offers none: pauses use Sleep
};
void Pause(Pauses* pauses, std::uint32_t ms);
void EndPauses(Pauses* pauses);

// Not a system call either: opens a file for reading as text without
// waiting for anything. Null when it does not open, with *notAFile set
// when the name exists but is no regular file (a directory, a FIFO, a
// device), which is never read.
std::FILE* OpenRegularFile(const char* name, bool* notAFile);

} // namespace draxo::comm
