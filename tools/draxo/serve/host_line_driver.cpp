/*
 * Adapts a loaded driver library to the server's LineDriver interface. DriverLines loads the
 * library once, checks its info call, and hands out a factory that makes one ToolLine per
 * configured line. Each ToolLine owns a driver Instance registered in the shared Impl list. open
 * cold-starts the instance under a shared mutex, then parses each gate and its selector gates.
 * read and write first write that gate's selectors, then call the driver and map its outcome to an
 * IoResult. valueCheck encodes a text value for a gate as a write would, without a line.
 */
#include "host_line_driver.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "addressing/identifiers.h"
#include "driver_host.h"
#include "gates.h"

namespace draxo::serve {

// State shared by every line: the library and its info, a counter that gives each Instance a
// distinct number starting at 1, and the list of live instances, guarded by its own mutex.
struct DriverLines::Impl {
    tool::DriverLog log;
    std::unique_ptr<tool::DriverLibrary> library;
    tool::DriverInfo info;
    std::mutex startMutex;
    std::atomic<unsigned> nextInstance{1};
    std::mutex instancesMutex;
    std::vector<tool::Instance*> instances;
};

namespace {

std::string initText(const LineConfig& line) {
    std::vector<unsigned> stations(line.stations.begin(), line.stations.end());
    std::optional<unsigned> ifg;
    if (line.ifgMs) {
        ifg = *line.ifgMs;
    }
    return tool::initFileText(stations, ifg);
}

class ToolLine : public LineDriver {
  public:
    ToolLine(DriverLines::Impl& impl, const LineConfig& line)
        : impl_(impl), line_(line),
          instance_(*impl.library, impl.log, impl.info.raw.instanceSize, impl.nextInstance++) {
        std::lock_guard lock(impl_.instancesMutex);
        impl_.instances.push_back(&instance_);
    }

    ~ToolLine() override {
        std::lock_guard lock(impl_.instancesMutex);
        std::erase(impl_.instances, &instance_);
    }

    bool open(std::string& why) override {
        tool::LineOptions o;
        o.port = line_.port;
        o.baud = line_.baud;
        o.dataBits = line_.dataBits;
        o.parity = line_.parity;
        o.stopBits = line_.stopBits;
        o.timeoutMs = line_.timeoutMs;
        ColdStartParams params = tool::coldStartParams(o);
        tool::CallOutcome out;
        {
            // ColdStart calls are serialised across all lines through startMutex.
            std::lock_guard lock(impl_.startMutex);
            out = instance_.coldStart(params, initText(line_));
        }
        // A zero result without a handle also counts as a failure.
        if (out.result != 0 || instance_.handle() == 0) {
            why = out.detail.empty() ? "ColdStart answered " + std::to_string(out.result)
                                     : out.detail;
            return false;
        }
        // Cleared so that a reopen rebuilds the gates instead of appending; gates_ and selectors_
        // stay index-aligned with line_.gates.
        gates_.clear();
        selectors_.clear();
        for (const auto& g : line_.gates) {
            tool::Gate gate;
            gate.entry.address = g.address;
            gate.entry.name = line_.name + "/" + g.name;
            instance_.parse(gate);
            gates_.push_back(gate);
            std::vector<tool::Gate> sel;
            for (const auto& s : g.select) {
                tool::Gate sg;
                char text[8];
                // The selector address is the station followed by the selector code, two digits
                // each; the selector's value goes into the slot as 16 bits.
                std::snprintf(text, sizeof text, "%02u%02u", g.station, kSelectorCodes[s.index]);
                sg.entry.address = text;
                instance_.parse(sg);
                tool::putSlotU16(sg.slot, static_cast<std::uint16_t>(s.value));
                sel.push_back(sg);
            }
            selectors_.push_back(sel);
        }
        return true;
    }

    void close() override { instance_.closeCom(); }

    IoResult read(std::size_t i) override {
        setSelectors(i);
        return outcome(instance_.read(gates_[i]), gates_[i]);
    }

    IoResult write(std::size_t i, float value) override {
        setSelectors(i);
        unsigned char slot[4];
        tool::putSlotFloat(slot, value);
        return outcome(instance_.write(gates_[i], slot), gates_[i]);
    }

  private:
    // Each selector gate is written with its stored slot before the gate itself, for every read
    // and write of gate i.
    void setSelectors(std::size_t i) {
        for (auto& s : selectors_[i]) {
            unsigned char slot[4];
            std::memcpy(slot, s.slot, sizeof slot);
            instance_.write(s, slot);
        }
    }

    // The order of tests matters. Port trouble, found in the detail text, wins first; then result
    // 2 means no answer, then NAK means a refusal. For example, result 2 with "sending" in the
    // detail is PortTrouble.
    static IoResult outcome(const tool::CallOutcome& out, const tool::Gate& g) {
        IoResult r;
        if (out.result == 0) {
            r.value = tool::slotFloat(g.slot);
            return r;
        }
        r.cause = out.detail.empty() ? "failed" : out.detail;
        if (out.detail.find("sending") != std::string::npos ||
            out.detail.find("no port") != std::string::npos) {
            r.outcome = Outcome::PortTrouble;
        } else if (out.result == 2) {
            r.outcome = Outcome::NoAnswer;
            r.cause = "no answer";
        } else if (out.detail.find("NAK") != std::string::npos) {
            r.outcome = Outcome::Refused;
        } else {
            r.outcome = Outcome::BadAnswer;
        }
        return r;
    }

    DriverLines::Impl& impl_;
    LineConfig line_;
    tool::Instance instance_;
    std::vector<tool::Gate> gates_;
    std::vector<std::vector<tool::Gate>> selectors_;
};

} // namespace

DriverLines::DriverLines(const std::filesystem::path& driver) : impl_(std::make_unique<Impl>()) {
    try {
        impl_->library = std::make_unique<tool::DriverLibrary>(driver, impl_->log);
    } catch (const tool::UsageError& e) {
        throw std::runtime_error(e.message);
    }
    impl_->info = tool::getDriverInfo(*impl_->library);
    if (impl_->info.result != 0) {
        throw std::runtime_error("the driver refused GetVpiInfo");
    }
}

DriverLines::~DriverLines() = default;

DriverFactory DriverLines::factory() {
    // The factory captures this, so the DriverLines must outlive the factory and every ToolLine it
    // makes.
    return [this](const LineConfig& line) -> std::unique_ptr<LineDriver> {
        return std::make_unique<ToolLine>(*impl_, line);
    };
}

void DriverLines::end() {
    // EndVpi ends the driver for every instance; any instance will do.
    tool::Instance last(*impl_->library, impl_->log, impl_->info.raw.instanceSize,
                        impl_->nextInstance++);
    last.endVpi();
}

ValueCheck DriverLines::valueCheck() {
    return [](const GateConfig& g, std::string_view text) -> CheckedValue {
        ParsedAddress p{g.station, kKindParameter,
                        static_cast<std::uint32_t>(FindIdentifier(g.identifier.c_str())), -1, 32};
        try {
            tool::SlotValue v = tool::encodeWriteValue(p, text);
            // A note from encoding counts as a refusal: no value, with the note as the reason.
            if (!v.note.empty()) {
                return {std::nullopt, v.note};
            }
            return {tool::slotFloat(v.bytes), {}};
        } catch (const tool::UsageError& e) {
            return {std::nullopt, e.message};
        }
    };
}

} // namespace draxo::serve
