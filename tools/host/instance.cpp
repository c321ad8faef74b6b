/*
 * Wraps one driver instance. It owns the 8-byte-aligned block passed to the driver on each call,
 * builds each command's call block, and follows the port's state from results. Lifecycle commands
 * update port_ and, when they fail, take the cause from the last message. parse gives a gate its
 * gtid and keeps the parsed address, which read and write then pass back to the driver. Commands
 * other than call go through run, which returns a refusal without calling the driver once it has
 * ended.
 */
#include "instance.h"

#include <cstdio>
#include <cstring>

#include "draxo/value_slot.h"
#include "errors.h"
#include "work_dir.h"

namespace draxo::host {

namespace {

// The largest block a driver may sensibly ask for.
constexpr std::uint32_t kLargestBlock = 1u << 20;

// An exact, case-sensitive comparison: only these two names mark a line without communications.
bool noCommunication(const char* name) {
    return std::strcmp(name, "NULLDEV") == 0 || std::strcmp(name, "NUL") == 0;
}

// The field need not be null-terminated; strnlen stops at kPortNameSize.
std::string nameOf(const char (&field)[kPortNameSize]) {
    return std::string(field, strnlen(field, kPortNameSize));
}

// A lifecycle command that failed: its last message says why.
void explainLifecycle(Outcome& o) {
    // Only a failed code with at least one message sets the cause to Other. A failure without
    // messages keeps cause None and no detail.
    if (o.code == 0 || o.messages.empty()) {
        return;
    }
    o.cause = Cause::Other;
    o.detail = withoutPrefix(o.messages.back().text);
}

} // namespace

Instance::Instance(Driver& driver, std::uint32_t number, unsigned char blockFill)
    : driver_(driver), number_(number) {
    const std::uint32_t size = driver_.instanceSize();
    if (size == 0 || size > kLargestBlock) {
        throw LoadError("the driver asks for an instance block of " + std::to_string(size) +
                        " bytes, which makes no sense (was it ended?)");
    }
    // Rounds the size up to whole 64-bit words, so 13 bytes get 2 words (16 bytes). The fill
    // covers the padding too.
    block_.resize((size + 7) / 8);
    std::memset(block_.data(), blockFill, block_.size() * sizeof block_[0]);
}

Instance::~Instance() {
    // Only an Open port is closed. A NoCommunication or Closed line, or an ended driver, gets no
    // call.
    if (port_ == PortState::Open && !driver_.ended()) {
        closeCom();
    }
}

// Code 1 stamped with the current time, with no messages and no call to the driver.
Outcome Instance::refusedEnded() const {
    Outcome o;
    o.code = 1;
    o.cause = Cause::DriverEnded;
    o.detail = "the driver was ended (EndVpi) and carries out nothing more";
    o.when = std::chrono::system_clock::now();
    return o;
}

// Copies code, messages, time and duration; cause and detail are left for the caller to set.
Outcome Instance::run(Command command, void* params) {
    if (driver_.ended()) {
        return refusedEnded();
    }
    CallResult r = call(command, params);
    Outcome o;
    o.code = r.code;
    o.messages = std::move(r.messages);
    o.when = r.when;
    o.ms = r.ms;
    return o;
}

// The block points into block_, so the driver's state survives from call to call. This entry skips
// the check for an ended driver.
CallResult Instance::call(std::int32_t command, void* params) {
    VpiCallBlock block{};
    block.instance = reinterpret_cast<InstanceBlock*>(block_.data());
    block.command = command;
    block.instanceNumber = number_;
    block.params = params;
    return driver_.call(block, &listener_);
}

Outcome Instance::coldStart(const ColdStartParams& params, const std::string& initText) {
    // A ColdStart forgets an open port without closing it, and the port
    // would stay held until the process ends.
    if (port_ == PortState::Open) {
        closeCom();
    }
    char fileName[32];
    // Instance 3 gives "DRAXO03.INT"; numbers above 99 get more digits, and 32 bytes hold any
    // 32-bit number.
    std::snprintf(fileName, sizeof fileName, "DRAXO%02u.INT", static_cast<unsigned>(number_));
    ColdStartParams p = params;
    // The driver is handed the copy p, whose openPort and portName are read once it returns.
    Outcome o = withInitFile(fileName, initText, [&] { return run(kColdStart, &p); });
    if (o.cause == Cause::DriverEnded) {
        return o;
    }
    // Any failure, or success without openPort, leaves the port Closed.
    if (o.code == 0 && p.openPort != 0) {
        portName_ = nameOf(p.portName);
        port_ = noCommunication(portName_.c_str()) ? PortState::NoCommunication : PortState::Open;
    } else {
        port_ = PortState::Closed;
    }
    explainLifecycle(o);
    return o;
}

Outcome Instance::lifecycle(Command command, std::optional<PortState> onSuccess) {
    Outcome o = run(command, nullptr);
    // With no onSuccess (WarmStart) the port state stays as it was.
    if (o.code == 0 && o.cause != Cause::DriverEnded && onSuccess) {
        port_ = *onSuccess;
    }
    explainLifecycle(o);
    return o;
}

Outcome Instance::warmStart() {
    return lifecycle(kWarmStart, std::nullopt);
}

Outcome Instance::closeCom() {
    return lifecycle(kCloseCom, PortState::Closed);
}

Outcome Instance::reOpenCom() {
    return lifecycle(kReOpenCom, noCommunication(portName_.c_str()) ? PortState::NoCommunication
                                                                    : PortState::Open);
}

Outcome Instance::changeVpiParams(const ChangeParams& params) {
    ChangeParams p = params;
    const std::string name = nameOf(p.portName);
    const bool renamed = name != portName_;
    Outcome o = run(kChangeVpiParams, &p);
    if (o.cause == Cause::DriverEnded) {
        return o;
    }
    // The new name is kept even when the command failed. A failure under the same name leaves the
    // port state unchanged.
    portName_ = name;
    if (o.code == 0) {
        port_ = noCommunication(name.c_str()) ? PortState::NoCommunication : PortState::Open;
    } else if (renamed) {
        port_ = PortState::Closed; // the old port was closed for the new one
    }
    explainLifecycle(o);
    return o;
}

Outcome Instance::endVpi() {
    return lifecycle(kEndVpi, PortState::Closed);
}

Outcome Instance::parse(Gate& gate) {
    // A gtid of 0 means none yet: each gate gets one from this instance's counter, which starts at
    // 1, on its first parse.
    if (gate.gtid_ == 0) {
        gate.gtid_ = nextGtid_++;
    }
    GateAddressRequest r{};
    r.addressText = gate.address_.text.c_str();
    r.gateType = gate.gateType();
    Outcome o = run(kSingleAddressParser, &r);
    if (o.cause == Cause::DriverEnded) {
        return o;
    }
    // The parsed record is stored even on failure; parsed_ decides whether transfer will send it.
    gate.parsedAddress_ = r.parsed;
    gate.parsed_ = o.code == 0;
    const Diagnosis d = diagnoseParse(o.messages, o.code);
    o.cause = d.cause;
    o.detail = d.detail;
    return o;
}

Outcome Instance::transfer(Command command, Gate& gate, unsigned char* slot) {
    // An unparsed gate is refused with code 1 and BadAddress, without calling the driver.
    if (!gate.parsed_) {
        Outcome o;
        o.code = 1;
        o.cause = Cause::BadAddress;
        o.detail = "the gate was not accepted by the driver's parser";
        o.when = std::chrono::system_clock::now();
        return o;
    }
    GateIoRequest q{};
    q.gateText = gate.label_.c_str();
    q.parsed = gate.parsedAddress_;
    q.gtid = gate.gtid_;
    q.value = slot;
    Outcome o = run(command, &q);
    if (o.cause == Cause::DriverEnded) {
        return o;
    }
    // The diagnosis is given whether the port is open, so the same messages can be explained
    // differently on a closed line.
    const Diagnosis d = diagnose(o.messages, o.code, portOpen());
    o.cause = d.cause;
    o.detail = d.detail;
    return o;
}

Outcome Instance::read(Gate& gate) {
    return transfer(kSingleRead, gate, gate.slot_);
}

// The gate's own value is updated only when slot is the gate's own slot.
Outcome Instance::readInto(Gate& gate, unsigned char* slot) {
    return transfer(kSingleRead, gate, slot);
}

Outcome Instance::write(Gate& gate, const WriteValue& value) {
    // The driver never writes a write's slot; a copy keeps the gate's last
    // value read as it was.
    alignas(4) unsigned char slot[kValueSlotSize];
    std::memcpy(slot, value.slot, sizeof slot);
    return transfer(kSingleWrite, gate, slot);
}

} // namespace draxo::host
