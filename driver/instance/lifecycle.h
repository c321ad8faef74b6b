// The commands that start an instance, flush, close, reopen and reconfigure
// its port, and end the driver.
#pragma once

#include <cstdint>

#include "comm/comm.h"
#include "draxo/records.h"
#include "draxo/result.h"
#include "instance/instance_block.h"

namespace draxo {

// Whether a 12-byte port-name field holds a NUL-terminated name of at most
// 11 characters.
bool PortNameFits(const char* field);
// "NULLDEV" or "NUL": a line without communications.
bool IsNullDevice(const char* name);

// Gives a freshly opened port the instance's reply time-out (10 ms units).
// One the driver cannot apply (0 or below, or above 60 s) or that the port
// refuses is reported as the command's, and the port keeps the 1000 ms of
// the open.
void ApplyReplyTimeout(const char* command, comm::Handle handle, std::int32_t replyTimeout);

// Opens a port from its settings; the handle, or 0 on failure.
comm::Handle OpenCom(const PortSettings& settings);

// ColdStart answers kRefused for a port it cannot open; CloseCom, ReOpenCom
// and ChangeVpiParams answer kNoAnswer for a port that fails them.
Result ColdStart(VpiCallBlock* call);
Result WarmStart(VpiCallBlock* call);
Result CloseCom(VpiCallBlock* call);
Result ReOpenCom(VpiCallBlock* call);
Result ChangeVpiParams(VpiCallBlock* call);
// Sets the ended flag for the whole process, then closes this instance's
// port; answers what CloseCom answered.
Result EndVpi(VpiCallBlock* call);

} // namespace draxo
