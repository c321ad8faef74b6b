// One driver instance: one serial line with its stations. It owns the
// instance block the driver asks for, calls commands by name only, and
// knows from the commands' results whether its port is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cause.h"
#include "driver.h"
#include "gate.h"
#include "values.h"

namespace draxo::host {

// The result of one command, with its cause when it failed.
struct Outcome {
    std::int32_t code = 0;
    Cause cause = Cause::None;
    std::string detail; // the message that decided the cause
    std::vector<Message> messages;
    std::chrono::system_clock::time_point when;
    double ms = 0;

    bool ok() const { return code == 0; }
};

enum class PortState {
    Closed,          // no port: nothing can be sent
    Open,            // a port is open
    NoCommunication, // "NULLDEV" / "NUL": a line without communications
};

class Instance {
  public:
    // `number` is the host's instance number (it names the init file).
    // `blockFill` is what the block holds before the first command: a host
    // need not clear the memory it hands the driver, and tests fill it with
    // a pattern to show that the driver sets every field it relies on.
    explicit Instance(Driver& driver, std::uint32_t number = 1, unsigned char blockFill = 0);
    // Closes the port if it is open (CloseCom); never ends the driver.
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // ColdStart with `initText` as this instance's init file, written for
    // this call only into a private folder.
    Outcome coldStart(const ColdStartParams& params, const std::string& initText);
    Outcome warmStart();
    Outcome closeCom();
    Outcome reOpenCom();
    Outcome changeVpiParams(const ChangeParams& params);
    // EndVpi: closes this instance's port and ends the driver for every
    // instance of the process.
    Outcome endVpi();

    // SingleAddressParser, with the gate type its address text implies.
    Outcome parse(Gate& gate);
    // SingleRead; on success the gate's value() holds the value read.
    Outcome read(Gate& gate);
    // SingleWrite of a value encoded for this gate.
    Outcome write(Gate& gate, const WriteValue& value);

    // Low-level entries, for tests of the driver rather than for hosts.
    // SingleRead into a value slot of the caller's, which only the driver
    // writes: a test fills it first to see that a failed read leaves it
    // alone, or passes a null slot.
    Outcome readInto(Gate& gate, unsigned char* slot);
    // Any command with a record of the caller's (tests of the dispatch).
    CallResult call(std::int32_t command, void* params);
    // The instance block as the driver left it, for tests of its binary
    // layout; a host learns the port's state from portState().
    const unsigned char* blockBytes() const {
        return reinterpret_cast<const unsigned char*>(block_.data());
    }

    PortState portState() const { return port_; }
    bool portOpen() const { return port_ == PortState::Open; }
    std::uint32_t number() const { return number_; }
    Driver& driver() { return driver_; }

    // Sees every message of this instance's calls as it arrives.
    void setListener(MessageListener listener) { listener_ = std::move(listener); }

  private:
    Outcome run(Command command, void* params);
    // A command without a record; the port is in `onSuccess` afterwards
    // when it succeeded.
    Outcome lifecycle(Command command, std::optional<PortState> onSuccess);
    // SingleRead or SingleWrite of a gate through `slot`.
    Outcome transfer(Command command, Gate& gate, unsigned char* slot);
    Outcome refusedEnded() const;

    Driver& driver_;
    std::uint32_t number_;
    std::vector<std::uint64_t> block_; // 8-byte aligned storage of the block
    PortState port_ = PortState::Closed;
    std::string portName_; // the name the port was last opened under
    std::uint32_t nextGtid_ = 1;
    MessageListener listener_;
};

} // namespace draxo::host
