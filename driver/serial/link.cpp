#include "serial/link.h"

#include "host/log.h"
#include "serial/port.h"

namespace draxo {

std::uint8_t Bcc(const char* bytes, std::size_t count) {
    std::uint8_t bcc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        bcc ^= static_cast<std::uint8_t>(bytes[i]);
    }
    return bcc;
}

namespace {

// Raise RTS, write, wait for the output queue to drain, drop RTS.
// `operation` names the reporting operation in the messages. Writing and
// draining together are held to the write time-out of these bytes: a port
// that takes nothing, or never drains, ends the wait. The port is asked
// for its write time-outs only when the queue has not drained at the
// first look, as it mostly has.
Result Transmit(const char* buffer, std::uint32_t length, comm::Handle handle,
                const char* operation, comm::Pauses* pauses) {
    std::uint32_t limit = 0; // not asked yet
    if (!comm::EscapeCommFunction(handle, comm::kSetRts)) {
        err(kLogError, "DRAXO> %s() EscapeCommFunction() failed", operation);
    }
    const std::uint32_t start = comm::GetTickCount();
    std::uint32_t written = 0;
    const std::int32_t writeResult = WriteBytes(handle, buffer, length, &written);

    for (;;) {
        std::uint32_t errors = 0;
        comm::ComStat stat{};
        if (!comm::ClearCommError(handle, &errors, &stat)) {
            err(kLogError, "DRAXO> %s() ClearCommError() failed", operation);
            break;
        }
        comm::Pause(pauses, 1);
        if (stat.cbOutQue == 0) {
            break;
        }
        if (limit == 0) {
            limit = WriteTimeoutMs(handle, length);
        }
        if (comm::GetTickCount() - start >= limit) {
            err(kLogError, "DRAXO> %s() output queue did not drain", operation);
            break;
        }
    }

    if (!comm::EscapeCommFunction(handle, comm::kClrRts)) {
        err(kLogError, "DRAXO> %s() EscapeCommFunction() failed", operation);
    }
    return (writeResult == kPortOk && written == length) ? kOk : kNoAnswer;
}

// kReceiveBoundTimeouts reply time-outs of this port, in ms.
std::uint32_t BoundMs(comm::Handle handle) {
    const std::uint64_t ms =
        static_cast<std::uint64_t>(ReplyTimeoutMs(handle)) * kReceiveBoundTimeouts;
    return ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<std::uint32_t>(ms);
}

} // namespace

Result Send(const char* buffer, std::uint32_t length, comm::Handle handle, comm::Pauses* pauses) {
    return Transmit(buffer, length, handle, "Send", pauses);
}

Result PutChar(comm::Handle handle, char ch, comm::Pauses* pauses) {
    return Transmit(&ch, 1, handle, "PutChar", pauses);
}

void EndCallPauses(comm::Pauses* pauses) {
    comm::EndPauses(pauses);
}

Result GetChar(comm::Handle handle, char* outCh) {
    std::uint32_t got = 0;
    if (ReadBytes(handle, outCh, 1, &got) == kPortOk && got == 1) {
        return kOk;
    }
    return kNoAnswer;
}

Result Receive(char* buffer, std::size_t capacity, std::int32_t* outLength, comm::Handle handle) {
    // However slowly characters come, each inside its own reply time-out,
    // the reception as a whole waits for none once it has lasted the bound.
    // The bound is at least that many of the shortest reply time-outs; only
    // a reception that has lasted so long asks the port for its own.
    std::uint32_t bound = 0;
    const std::uint32_t start = comm::GetTickCount();
    const auto expired = [&] {
        const std::uint32_t lasted = comm::GetTickCount() - start;
        if (lasted < kReceiveBoundTimeouts * kShortestReplyTimeoutMs) {
            return false;
        }
        if (bound == 0) {
            bound = BoundMs(handle);
        }
        return lasted >= bound;
    };

    if (GetChar(handle, &buffer[0]) != kOk) {
        return kNoAnswer;
    }
    if (buffer[0] == kAck || buffer[0] == kNak) {
        *outLength = 1;
        buffer[1] = '\0';
        return kOk;
    }

    // Leading EOTs, then anything else up to the STX, are skipped; a failed
    // read ends each of the two steps.
    int skipped = 0;
    while (buffer[0] == kEot && skipped < kReceiveSkipLimit && !expired()) {
        ++skipped;
        if (GetChar(handle, &buffer[0]) != kOk) {
            break;
        }
    }
    while (buffer[0] != kStx && skipped < kReceiveSkipLimit && !expired()) {
        ++skipped;
        if (GetChar(handle, &buffer[0]) != kOk) {
            break;
        }
    }
    if (buffer[0] != kStx) {
        err(kLogError, "DRAXO> Receive() Error, illegal 1st character of reply");
        return kRefused;
    }

    // STX at 0, the text and ETX behind it, then the BCC; the BCC's place
    // must lie inside the buffer.
    std::uint8_t bcc = 0;
    std::size_t pos = 1;
    for (;;) {
        if (pos + 1 >= capacity) {
            err(kLogError, "DRAXO> Receive() reply longer than %u bytes",
                static_cast<unsigned>(capacity));
            return kRefused;
        }
        if (expired()) {
            err(kLogError, "DRAXO> Receive() reply not complete after %u ms",
                static_cast<unsigned>(bound));
            return kRefused;
        }
        if (GetChar(handle, &buffer[pos]) != kOk) {
            return kRefused;
        }
        bcc ^= static_cast<std::uint8_t>(buffer[pos]);
        if (buffer[pos] == kEtx) {
            break;
        }
        ++pos;
    }
    ++pos;
    if (expired()) {
        err(kLogError, "DRAXO> Receive() reply not complete after %u ms",
            static_cast<unsigned>(bound));
        return kRefused;
    }
    if (GetChar(handle, &buffer[pos]) != kOk) {
        return kRefused;
    }
    if (static_cast<std::uint8_t>(buffer[pos]) != bcc) {
        err(kLogError, "DRAXO> Receive() BCC error");
        return kRefused;
    }
    *outLength = static_cast<std::int32_t>(pos + 1);
    buffer[pos] = '\0';
    return kOk;
}

std::uint32_t TickNow() {
    return comm::GetTickCount();
}

std::uint32_t ReceiveBoundMs(comm::Handle handle) {
    return BoundMs(handle);
}

Listening ListenForLateAnswers(comm::Handle handle, std::uint32_t since, std::uint32_t quietMs,
                               std::uint32_t boundMs) {
    const std::uint32_t start = comm::GetTickCount();
    Listening result{0, false, 0};
    // A quiet read is quiet for a whole reply time-out from its start. The
    // second of two in a row always starts after the first one's time-out,
    // so that two will do whenever `quietMs` is at most two of them; one
    // alone will do once `quietMs` have passed. Counting them also ends the
    // listening on a port whose reads fail at once.
    int quietReads = 0;
    for (;;) {
        if (comm::GetTickCount() - start >= boundMs) {
            result.busy = true;
            break;
        }
        char ch = 0;
        if (GetChar(handle, &ch) == kOk) {
            ++result.discarded;
            quietReads = 0;
            continue;
        }
        ++quietReads;
        if (quietReads >= 2 || comm::GetTickCount() - since >= quietMs) {
            break;
        }
    }
    result.lasted = comm::GetTickCount() - start;
    return result;
}

} // namespace draxo
