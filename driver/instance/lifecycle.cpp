/*
 * Instance lifecycle commands, all working on the host's InstanceBlock, where handle 0 means no
 * open port. ColdStart resets the block, reads the init file and, when asked, opens the port and
 * records its settings in b->port; ReOpenCom and ChangeVpiParams later reopen from those recorded
 * settings, so they rely on a ColdStart or ChangeVpiParams having recorded a name first. EndVpi
 * sets the process-wide ended flag that the entry point checks on every call.
 */
#include "instance/lifecycle.h"

#include <cstring>

#include "host/log.h"
#include "instance/ended_flag.h"
#include "instance/init_file.h"
#include "serial/port.h"

namespace draxo {

// memchr looks at exactly kPortNameSize bytes, so a field without a NUL fails here instead of
// being read past its end by strcmp or strlen.
bool PortNameFits(const char* field) {
    return std::memchr(field, '\0', kPortNameSize) != nullptr;
}

bool IsNullDevice(const char* name) {
    return std::strcmp(name, "NULLDEV") == 0 || std::strcmp(name, "NUL") == 0;
}

void ApplyReplyTimeout(const char* command, comm::Handle handle, std::int32_t replyTimeout) {
    // Only 1..kMaxReplyTimeout is applied; for example 50 asks for 500 ms, while 0 or a negative
    // value leaves the open's time-out.
    if (replyTimeout <= 0 || replyTimeout > kMaxReplyTimeout) {
        err(kLogError,
            "DRAXO> %s() reply time-out %d (10 ms units) not applied, allowed 1..%d; the port "
            "keeps %u ms",
            command, static_cast<int>(replyTimeout), static_cast<int>(kMaxReplyTimeout),
            static_cast<unsigned>(kOpenReadTimeoutMs));
        return;
    }
    // A fresh open holds 1000 ms, so a previous value of 0 means failure.
    if (SetReadTimeout(handle, replyTimeout) == 0) {
        err(kLogError,
            "DRAXO> %s() reply time-out %d (10 ms units) could not be set; the port "
            "keeps %u ms",
            command, static_cast<int>(replyTimeout), static_cast<unsigned>(kOpenReadTimeoutMs));
    }
}

namespace {

// ColdStart answers 1 for a port it cannot open (or a name that does not
// fit), where the other commands answer 2: hosts have always had it so.
constexpr Result kColdStartOpenFailed = kRefused;

} // namespace

// Callers take 0 as failure, matching the block's "0 = no port" for handle.
comm::Handle OpenCom(const PortSettings& settings) {
    comm::Handle h = 0;
    if (ConfigurePort(settings.portName, settings.line, settings.lineFlags, &h) == kPortOk) {
        err(kLogInfo, "DRAXO> OpenCom() exited OK, file handle %u", static_cast<unsigned>(h));
        return h;
    }
    err(kLogError, "DRAXO> OpenCom() exited with error");
    return 0;
}

Result ColdStart(VpiCallBlock* call) {
    InstanceBlock* b = call->instance;
    const auto* p = static_cast<const ColdStartParams*>(call->params);
    err(kLogError, "DRAXO> version compiled on %s at time %s", __DATE__, __TIME__);

    b->replyTimeout = p->replyTimeout;
    b->handle = 0;
    b->ifg = 0;
    // Only the type byte is cleared, so stations the init file does not declare count as absent;
    // their selector bytes keep whatever the block held.
    for (StationEntry& s : b->stations) {
        s.type = kStationNone;
    }

    PortSettings settings{};
    std::memcpy(settings.portName, p->portName, kPortNameSize);
    settings.line = p->line;
    settings.lineFlags = kDefaultLineFlags;

    // The init file is read whether or not a port is opened; a missing file is only logged and
    // ColdStart goes on.
    ReadInitFile(call);

    if (p->openPort != 0) {
        // A name that does not fit its field is refused whole: a cut name
        // could open another port.
        if (!PortNameFits(p->portName)) {
            err(kLogError, "DRAXO> ColdStart() port name does not fit in %u bytes",
                static_cast<unsigned>(kPortNameSize));
            // Returns before b->port is written, so the recorded settings stay as they were and
            // handle stays 0.
            return kColdStartOpenFailed;
        }
        // A null device gets no handle, yet its settings are still recorded below, so ReOpenCom
        // also sees the null name.
        if (IsNullDevice(settings.portName)) {
            err(kLogError, "DRAXO> ColdStart() NULLDEV => no communication");
        } else {
            const comm::Handle h = OpenCom(settings);
            if (h == 0) {
                err(kLogError, "DRAXO> ColdStart() unable to open %s port", settings.portName);
                return kColdStartOpenFailed;
            }
            err(kLogError, "DRAXO> ColdStart() port %s opened, file handle %u", settings.portName,
                static_cast<unsigned>(h));
            b->handle = h;
            // The handle is stored first; a time-out that cannot be applied is logged but does not
            // fail ColdStart.
            ApplyReplyTimeout("ColdStart", h, b->replyTimeout);
        }
        b->port = settings;
    }

    err(kLogError, "DRAXO> ColdStart() exited, 0");
    return kOk;
}

Result WarmStart(VpiCallBlock* call) {
    InstanceBlock* b = call->instance;
    // Without an open port, WarmStart only logs and answers kOk.
    if (b->handle != 0) {
        FlushInput(b->handle);
    }
    err(kLogError, "DRAXO> WarmStart() exited, 0");
    return kOk;
}

Result CloseCom(VpiCallBlock* call) {
    InstanceBlock* b = call->instance;
    if (b->handle != 0) {
        // On a failed close the handle is kept, so a later CloseCom tries it again.
        if (ClosePort(b->handle) != kPortOk) {
            err(kLogInfo, "DRAXO> CloseCom() exited 2");
            return kNoAnswer;
        }
        b->handle = 0;
    }
    err(kLogInfo, "DRAXO> CloseCom() exited 0");
    return kOk;
}

Result ReOpenCom(VpiCallBlock* call) {
    InstanceBlock* b = call->instance;
    // The recorded name may be whatever the host's memory held, if no
    // ColdStart ever recorded settings.
    if (!PortNameFits(b->port.portName)) {
        err(kLogError, "DRAXO> ReOpenCom() no valid port name recorded");
        return kNoAnswer;
    }
    if (IsNullDevice(b->port.portName)) {
        err(kLogInfo, "DRAXO> ReOpenCom() NULLDEV => no communications");
    } else {
        // Every open uses kDefaultLineFlags, whatever the recorded settings held.
        b->port.lineFlags = kDefaultLineFlags;
        const comm::Handle h = OpenCom(b->port);
        if (h == 0) {
            err(kLogError, "DRAXO> ReOpenCom() exited 2");
            return kNoAnswer;
        }
        b->handle = h;
        ApplyReplyTimeout("ReOpenCom", h, b->replyTimeout);
    }
    err(kLogInfo, "DRAXO> ReOpenCom() exited 0");
    return kOk;
}

Result ChangeVpiParams(VpiCallBlock* call) {
    InstanceBlock* b = call->instance;
    const auto* p = static_cast<const ChangeParams*>(call->params);
    // Checked before anything is changed, so a refused call leaves the block as it was.
    if (!PortNameFits(p->portName)) {
        err(kLogError, "DRAXO> ChangeVpiParams() port name does not fit in %u bytes",
            static_cast<unsigned>(kPortNameSize));
        return kNoAnswer;
    }

    // 0 and -1 keep the current reply time-out; for example 200 sets 2 s.
    if (p->replyTimeout != 0 && p->replyTimeout != -1) {
        b->replyTimeout = p->replyTimeout;
    }
    // The recorded name is compared only when it fits its field; a different name with an open
    // port closes that port first, ignoring CloseCom's answer.
    const bool sameName =
        PortNameFits(b->port.portName) && std::strcmp(p->portName, b->port.portName) == 0;
    if (!sameName && b->handle != 0) {
        CloseCom(call);
    }
    std::memcpy(b->port.portName, p->portName, kPortNameSize);
    // A baud of 0 keeps the recorded line parameters and changes only the name.
    if (p->line.baud != 0) {
        b->port.line = p->line;
    }
    // The new name is recorded, but nothing is opened and kOk is answered.
    if (IsNullDevice(p->portName)) {
        err(kLogInfo, "DRAXO> ChangeVpiParams() NULLDEV => no communications");
        return kOk;
    }
    b->port.lineFlags = kDefaultLineFlags;
    const comm::Handle h = OpenCom(b->port);
    if (h == 0) {
        err(kLogInfo, "DRAXO> ChangeVpiParams() exited 2");
        return kNoAnswer;
    }
    b->handle = h;
    ApplyReplyTimeout("ChangeVpiParams", h, b->replyTimeout);
    return kOk;
}

Result EndVpi(VpiCallBlock* call) {
    // The flag is set before the close, so the driver counts as ended even when the close fails;
    // from then on VpiMain answers 0 for every instance.
    vpiEnded = 1;
    const Result result = CloseCom(call);
    err(kLogInfo, "DRAXO> EndVpi() exited, %d", static_cast<int>(result));
    return result;
}

} // namespace draxo
