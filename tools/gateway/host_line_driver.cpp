/*
 * Supplies line drivers that all share one host::Driver. DriverLines hands out a factory that
 * gives each line its own numbered host::Instance, and a value check that encodes a text for a
 * gate's address. HostLine opens its port by cold-starting its instance with the line's serial
 * settings and an init file built from its stations, then parses each gate and selector gate
 * against that instance. Before every read or write of a gate, it writes that gate's selectors in
 * order. end() uses one more instance number to end the driver after the lines have closed.
 */
#include "host_line_driver.h"

#include <atomic>
#include <cstdio>

#include "driver.h"
#include "errors.h"
#include "init_file.h"
#include "instance.h"
#include "line_engine/line_port.h"
#include "line_settings.h"
#include "port_diagnosis.h"
#include "port_name.h"
#include "system_view.h"
#include "values.h"

namespace draxo::serve {

struct DriverLines::Impl {
    explicit Impl(const std::filesystem::path& path) : driver(path) {}
    host::Driver driver;
    // Instance numbers start at 1 and stay distinct even when the factory is called concurrently.
    std::atomic<std::uint32_t> nextInstance{1};
};

namespace {

const char* problemText(host::PortProblem p) {
    // Any value not listed, PortProblem::None included, gives the generic text.
    switch (p) {
    case host::PortProblem::NoSuchDevice:
        return "no such device";
    case host::PortProblem::PermissionDenied:
        return "permission denied";
    case host::PortProblem::Busy:
        return "held by another program";
    case host::PortProblem::NotSerial:
        return "not a serial device";
    default:
        return "the port does not open";
    }
}

class HostLine : public LineDriver {
  public:
    HostLine(host::Driver& driver, const LineConfig& line, std::uint32_t number)
        : line_(line), instance_(driver, number), system_(host::realSystem()) {
        for (const auto& g : line.gates) {
            // The driver prints the label in its messages: line and gate.
            gates_.emplace_back(host::parseGateAddress(g.address), line.name + "/" + g.name);
            std::vector<Selector> selectors;
            for (const auto& s : g.select) {
                // The selector's segment gate on the gate's station: "0125".
                char station[4];
                std::snprintf(station, sizeof station, "%02u", g.station);
                host::Gate gate(host::parseGateAddress(
                    station + host::segmentCodeOf(1u << static_cast<unsigned>(s.index))));
                // The selector's value is encoded once, here. An InputError from a bad address or
                // value is not caught, so it leaves the constructor.
                host::WriteValue value = host::encodeWriteValue(gate.address(), s.value);
                selectors.push_back({std::move(gate), value});
            }
            selectors_.push_back(std::move(selectors));
        }
    }

    bool open(std::string& why) override {
        host::LineSettings settings;
        settings.baud = line_.baud;
        settings.dataBits = line_.dataBits;
        settings.parity = line_.parity;
        settings.stopBits = line_.stopBits;
        settings.timeoutMs = line_.timeoutMs;
        try {
            // Resolved again at every open: a by-id link may name another
            // device node after the adapter was plugged in again.
            settings.port =
                host::resolvePortName(line_.port, host::kThisPlatform, *system_).driverName;
            host::Outcome o =
                instance_.coldStart(host::coldStartParams(settings),
                                    host::makeInitFile(line_.stations, line_.ifgMs).text);
            // The detail comes from the diagnosis message when a problem was found, otherwise from
            // the outcome's detail, otherwise from its code. If the diagnosis finds no problem,
            // the first line reads "the port does not open".
            if (!o.ok() || !instance_.portOpen()) {
                host::PortDiagnosis d =
                    host::diagnosePort(settings.port, host::kThisPlatform, *system_);
                // The first line is what the topics say; the rest, with
                // the host's devices and processes, is for the log only.
                const std::string detail =
                    d.problem != host::PortProblem::None && !d.message.empty() ? d.message
                    : !o.detail.empty()                                        ? o.detail
                                        : "ColdStart answered " + std::to_string(o.code);
                why = std::string(problemText(d.problem)) + "\n" + detail;
                return false;
            }
        } catch (const host::InputError& e) {
            // resolvePortName's InputError lands here, and so would any other InputError from the
            // settings or the init file.
            why = std::string("no usable port name\n") + e.what();
            return false;
        }
        // Parsed anew after every start: the driver checks a gate against
        // the stations of the instance's init file.
        for (auto& g : gates_) {
            instance_.parse(g);
        }
        for (auto& selectors : selectors_) {
            for (auto& s : selectors) {
                instance_.parse(s.gate);
            }
        }
        return true;
    }

    void close() override {
        if (instance_.portOpen()) {
            instance_.closeCom();
        }
    }

    IoResult read(std::size_t i) override {
        // A failed selector write ends the request before the gate itself is touched.
        if (auto refused = setSelectors(i)) {
            return *refused;
        }
        host::Outcome o = instance_.read(gates_[i]);
        // The value read is taken from the gate object after the driver's read.
        return host::ioResultOf(o, gates_[i].value());
    }

    IoResult write(std::size_t i, float value) override {
        if (auto refused = setSelectors(i)) {
            return *refused;
        }
        host::WriteValue v;
        try {
            // The float is widened to double for encoding. An InputError means the gate request is
            // not sent, although the selectors have already been written.
            v = host::encodeWriteValue(gates_[i].address(), static_cast<double>(value));
        } catch (const host::InputError& e) {
            return {Outcome::NotSent, 0, e.what()};
        }
        return host::ioResultOf(instance_.write(gates_[i], v), 0);
    }

  private:
    struct Selector {
        host::Gate gate;
        host::WriteValue value;
    };

    // The gate's selectors, in the driver, right before its request.
    std::optional<IoResult> setSelectors(std::size_t i) {
        // The first selector that fails stops the loop, with its address put before the cause. A
        // gate without selectors gets nullopt.
        for (auto& s : selectors_[i]) {
            host::Outcome o = instance_.write(s.gate, s.value);
            if (!o.ok()) {
                IoResult r = host::ioResultOf(o, 0);
                r.cause = "selector " + s.gate.address().text + ": " + r.cause;
                return r;
            }
        }
        return std::nullopt;
    }

    LineConfig line_;
    host::Instance instance_;
    std::unique_ptr<host::SystemView> system_;
    std::vector<host::Gate> gates_;
    std::vector<std::vector<Selector>> selectors_;
};

} // namespace

DriverLines::DriverLines(const std::filesystem::path& driver)
    : impl_(std::make_unique<Impl>(driver)) {}

DriverLines::~DriverLines() = default;

DriverFactory DriverLines::factory() {
    return [this](const LineConfig& line) -> std::unique_ptr<LineDriver> {
        // Each call takes the next instance number. The lambda keeps this, so DriverLines must
        // outlive the factory and every HostLine it makes, since they hold its driver by
        // reference.
        return std::make_unique<HostLine>(impl_->driver, line, impl_->nextInstance++);
    };
}

void DriverLines::end() {
    // EndVpi ends the driver for every instance; an instance of its own
    // does it, after the lines' instances have closed their ports.
    host::Instance last(impl_->driver, impl_->nextInstance++);
    last.endVpi();
}

ValueCheck DriverLines::valueCheck() {
    return [](const GateConfig& g, std::string_view text) -> CheckedValue {
        try {
            // The address is parsed anew on each call. The encoded value's sent field becomes the
            // float the driver is to get, and an InputError becomes the refusal text.
            host::WriteValue v = host::encodeWriteValue(host::parseGateAddress(g.address), text);
            return {static_cast<float>(v.sent), {}};
        } catch (const host::InputError& e) {
            return {std::nullopt, e.what()};
        }
    };
}

} // namespace draxo::serve
