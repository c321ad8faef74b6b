/*
 * Opens and configures a serial port through the comm layer, then changes its time-outs, drains
 * its input and moves raw bytes on the handle. ConfigurePort runs first: it sets the read constant
 * to kOpenReadTimeoutMs and a write time-out built from CharTimeMs. SetReadTimeout later replaces
 * the read constant in 10 ms units, and ReplyTimeoutMs and FlushInput read it back from the port.
 * The line flags choose the DTR and RTS modes. Every function answers a PortResult code.
 */
#include "serial/port.h"

#include <cstring>

namespace draxo {

// The masks are tested in order, so any bit of 0x0101 takes precedence: flags 0x8100 give enable,
// not handshake.
std::uint8_t DtrControlFor(std::uint16_t lineFlags) {
    if (lineFlags & 0x0101) {
        return comm::kDtrControlEnable;
    }
    if (lineFlags & 0x8000) {
        return comm::kDtrControlHandshake;
    }
    return comm::kDtrControlDisable;
}

// Tested in order 0x0202, 0x1000, 0x2000: flags 0x3000 give handshake, not toggle.
std::uint8_t RtsControlFor(std::uint16_t lineFlags) {
    if (lineFlags & 0x0202) {
        return comm::kRtsControlEnable;
    }
    if (lineFlags & 0x1000) {
        return comm::kRtsControlHandshake;
    }
    if (lineFlags & 0x2000) {
        return comm::kRtsControlToggle;
    }
    return comm::kRtsControlDisable;
}

std::uint32_t CharTimeMs(const LineParams& line) {
    if (line.baud == 0) {
        return 0;
    }
    // In half bits, so that one and a half stop bits count exactly.
    const std::uint32_t dataBits = line.dataBits & 0xFF;
    const std::uint32_t parityBits = (line.parity & 0xFF) != 0 ? 1 : 0;
    const std::uint32_t stopCode = line.stopBits & 0xFF;
    // Stop codes 0, 1 and anything else count as 2, 3 and 4 half bits.
    const std::uint32_t stopHalfBits = stopCode == 0 ? 2 : stopCode == 1 ? 3 : 4;
    // Example: 8 data bits, no parity, stop code 0 give 2*(1+8+0)+2 = 20 half bits; at 9600 baud,
    // (20000+19199)/19200 = 2 ms. Rounding up gives any nonzero baud rate at least 1 ms.
    const std::uint32_t halfBits = 2 * (1 + dataBits + parityBits) + stopHalfBits;
    const std::uint32_t perTwoSeconds = 2 * static_cast<std::uint32_t>(line.baud);
    return (halfBits * 1000 + perTwoSeconds - 1) / perTwoSeconds;
}

std::int32_t ConfigurePort(const char* name, const LineParams& line, std::uint16_t lineFlags,
                           comm::Handle* outHandle) {
    // The handle is stored before it is checked, so on an open failure the caller holds
    // kInvalidHandle.
    const comm::Handle h = comm::CreateFileA(name, comm::kGenericRead | comm::kGenericWrite, 0,
                                             comm::kOpenExisting, comm::kFileAttributeNormal);
    *outHandle = h;
    if (h == comm::kInvalidHandle) {
        return kPortOpenFailed;
    }
    // The NUL device opens without line settings or time-outs and is answered as a working port.
    if (std::strcmp(name, "NUL") == 0) {
        return kPortOk;
    }

    comm::Dcb dcb{};
    dcb.DCBlength = 28;
    // Each failure after a successful open closes the handle before it answers.
    if (!comm::GetCommState(h, &dcb)) {
        comm::CloseHandle(h);
        return kPortStateUnread;
    }

    comm::CommTimeouts timeouts{};
    // With interval and multiplier at 0, a read waits only up to the constant for the whole count,
    // and may return fewer bytes.
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = kOpenReadTimeoutMs;
    // A write may take the wire time of its bytes and a second more: a port
    // that stops taking output (a wedged adapter, a stalled network serial
    // server) then fails the write instead of holding the caller for ever.
    timeouts.WriteTotalTimeoutMultiplier = CharTimeMs(line);
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutConstantMs;
    if (!comm::SetCommTimeouts(h, &timeouts)) {
        comm::CloseHandle(h);
        return kPortOpenFailed;
    }

    dcb.BaudRate = line.baud;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DtrControlFor(lineFlags);
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RtsControlFor(lineFlags);
    dcb.fAbortOnError = 0;
    dcb.ByteSize = static_cast<std::uint8_t>(line.dataBits & 0xFF);
    dcb.Parity = static_cast<std::uint8_t>(line.parity & 0xFF);
    dcb.StopBits = static_cast<std::uint8_t>(line.stopBits & 0xFF);
    dcb.ErrorChar = static_cast<char>(0xFC);
    if (!comm::SetCommState(h, &dcb)) {
        comm::CloseHandle(h);
        return kPortStateRefused;
    }

    // The answer of SetupComm is not checked, so queue sizing cannot fail the open.
    comm::SetupComm(h, 1200, 1200);
    return kPortOk;
}

std::int32_t ClosePort(comm::Handle handle) {
    return comm::CloseHandle(handle) ? kPortOk : kPortIoFailed;
}

// t is in 10 ms units. Example: t=50 sets 500 ms. After an open the previous constant of 1000 ms
// answers 100.
std::int32_t SetReadTimeout(comm::Handle handle, std::int32_t t) {
    // A constant of 0 would mean no read time-out at all, a negative one a
    // wait of weeks, and one above a minute per character is a mistake:
    // such values never reach the port.
    if (t <= 0 || t > kMaxReplyTimeout) {
        return 0;
    }
    comm::CommTimeouts timeouts{};
    if (!comm::GetCommTimeouts(handle, &timeouts)) {
        return 0;
    }
    const std::uint32_t previous = timeouts.ReadTotalTimeoutConstant;
    const std::uint32_t wanted = static_cast<std::uint32_t>(t) * 10u;
    // The time-outs are written only when the value changes. The previous value is still answered
    // when nothing is written.
    if (previous != wanted) {
        timeouts.ReadTotalTimeoutConstant = wanted;
        if (!comm::SetCommTimeouts(handle, &timeouts)) {
            return 0;
        }
    }
    return static_cast<std::int32_t>(previous / 10u);
}

std::int32_t FlushInput(comm::Handle handle) {
    std::uint32_t errors = 0;
    comm::ComStat stat{};
    bool failed = !comm::ClearCommError(handle, &errors, &stat);
    // A failed status query still drains. The result then follows the last read alone.
    if (failed || stat.cbInQue > 0) {
        // A 50 ms read constant lets a short read show that the queue is empty without a long
        // wait.
        const std::int32_t old = SetReadTimeout(handle, 5);
        unsigned char scratch[512];
        for (int reads = 0; reads < kFlushReadLimit; ++reads) {
            std::uint32_t got = 0;
            const bool ok = comm::ReadFile(handle, scratch, sizeof scratch, &got);
            failed = !ok;
            if (!ok || got != sizeof scratch) {
                break;
            }
        }
        // 0 means the time-out was never changed, so there is nothing to restore.
        if (old != 0) {
            SetReadTimeout(handle, old);
        }
    }
    return failed ? kPortOpenFailed : kPortOk;
}

std::int32_t WriteBytes(comm::Handle handle, const void* buffer, std::uint32_t count,
                        std::uint32_t* outWritten) {
    std::uint32_t written = 0;
    if (!comm::WriteFile(handle, buffer, count, &written)) {
        return kPortIoFailed;
    }
    // *outWritten is left untouched when WriteFile fails.
    if (outWritten != nullptr) {
        *outWritten = written;
    }
    return written == count ? kPortOk : kPortShortWrite;
}

std::int32_t ReadBytes(comm::Handle handle, void* buffer, std::uint32_t count,
                       std::uint32_t* outRead) {
    if (outRead != nullptr) {
        *outRead = 0;
    }
    // Each read asks for at most 16 bits' worth of bytes, so larger counts are refused before any
    // read.
    if (count > 0xFFFF) {
        return kPortIoFailed;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint32_t total = 0;
    while (total < count) {
        const std::uint16_t missing = static_cast<std::uint16_t>(count - total);
        std::uint32_t got = 0;
        if (!comm::ReadFile(handle, bytes + total, missing, &got)) {
            return kPortIoFailed;
        }
        // A read that brings nothing has hit the read time-out. *outRead then still holds the
        // bytes gathered so far.
        if (got == 0) {
            return kPortIoFailed;
        }
        total += got;
        if (outRead != nullptr) {
            *outRead = total;
        }
    }
    return kPortOk;
}

std::uint32_t ReplyTimeoutMs(comm::Handle handle) {
    comm::CommTimeouts timeouts{};
    // A constant of 0 would mean reads without a time-out, so the open's default is answered
    // instead.
    if (!comm::GetCommTimeouts(handle, &timeouts) || timeouts.ReadTotalTimeoutConstant == 0) {
        return kOpenReadTimeoutMs;
    }
    return timeouts.ReadTotalTimeoutConstant;
}

std::uint32_t WriteTimeoutMs(comm::Handle handle, std::uint32_t count) {
    comm::CommTimeouts timeouts{};
    if (!comm::GetCommTimeouts(handle, &timeouts)) {
        return kWriteTimeoutConstantMs;
    }
    // Computed in 64 bits so the product cannot wrap. Example: multiplier 2 with 21 bytes and
    // constant 1000 gives 1042 ms.
    const std::uint64_t ms =
        static_cast<std::uint64_t>(timeouts.WriteTotalTimeoutMultiplier) * count +
        timeouts.WriteTotalTimeoutConstant;
    if (ms == 0) {
        return kWriteTimeoutConstantMs;
    }
    // Elapsed times are compared as unsigned differences of the 32-bit tick
    // count, which hold up to about 24 days.
    return ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<std::uint32_t>(ms);
}

// Always answers kPortOk, so callers never need to check the result.
std::int32_t Delay(std::uint32_t ms, comm::Pauses* pauses) {
    comm::Pause(pauses, ms);
    return kPortOk;
}

} // namespace draxo
