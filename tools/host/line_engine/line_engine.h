// One line of stations run by a program: its gates read on their
// intervals, writes done between two reads and read back, stations that
// stop answering skipped and tried again, a lost port reopened with
// back-off. draxo poll, the gateway and the program commands all run their
// lines on it, so a dead station and a lost port mean the same everywhere.
// It runs on the clock it is given and does one piece of work per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "line_port.h"
#include "station_health.h"

namespace draxo::host {

struct EngineGate {
    unsigned station = 0;
    Millis interval{0}; // between two reads of the gate; 0: as often as the line allows
    bool once = false;  // read once, then never again
};

struct EngineConfig {
    std::string portName; // as the user gave it, for the causes
    std::vector<unsigned> stations;
    std::vector<EngineGate> gates;
    unsigned skipAfter = 3; // unanswered requests in a row before a station is skipped
    Millis retry{10000};    // between tries of a skipped station
    Millis firstReopen{1000};
    Millis maxReopen{30000};
};

// A write between two reads. `token` is the caller's, to find its request.
struct EngineWrite {
    std::size_t gate = 0;
    float value = 0;
    std::uint64_t token = 0;
};

struct WriteAnswer {
    enum class Kind {
        Verified, // the read-back holds the value (`cause`: the write's answer was lost)
        Failed,   // not written, or the read-back failed: `cause` says
        Differs,  // written, but the controller holds `readBack`
    };
    Kind kind = Kind::Failed;
    std::string cause;
    std::optional<float> readBack;
    // Failed after the write was taken: why reading it back failed.
    std::string readBackCause;
};

// Why a gate whose time had come was not read.
struct NotRead {
    enum class Kind { StationSkipped, PortDown };
    Kind kind = Kind::PortDown;
    unsigned station = 0;
    std::string cause; // why the station was skipped, or why the port is down
};

// What the engine tells the program that runs it. Every call comes from
// the engine's step, on the thread that runs it.
class LineSink {
  public:
    virtual ~LineSink() = default;
    // The next write to do, if one waits; asked before every read.
    virtual std::optional<EngineWrite> nextWrite() { return std::nullopt; }
    // A read of the gate (also a write's read-back): its result, whether it
    // was the try of a skipped station, and what it changed for the station.
    virtual void gateRead(std::size_t gate, const IoResult& result, bool probe,
                          StationHealth::Change change) = 0;
    // The gate's time came while its station was skipped or the port down.
    virtual void gateNotRead(std::size_t /*gate*/, const NotRead& /*why*/) {}
    virtual void writeDone(const EngineWrite& write, const WriteAnswer& answer) = 0;
    // The port opened (again).
    virtual void portOpened() {}
    // The port could not be opened ("cannot open port NAME: why"), or was
    // lost (`lost`; the failed call's cause): `cause` is one line, `detail` the
    // whole reason of a failed open (the host's devices and processes
    // too); `changed` is false when an attempt failed as the one before.
    virtual void portDown(const std::string& /*cause*/, const std::string& /*detail*/,
                          bool /*lost*/, bool /*changed*/) {}
    // No station answers: the port is closed and opened again.
    virtual void portSilent() {}
};

class LineEngine {
  public:
    LineEngine(EngineConfig config, LinePort& port, LineSink& sink, Clock& clock);

    // Does the one piece of work that is due (an attempt to open the port,
    // a write with its read-back, a read) and answers when there is work
    // again; now or earlier when it did something.
    SteadyTime step();
    // Closes the port, if it is open.
    void close();

    bool portOpen() const { return open_; }
    const std::string& downCause() const { return downCause_; }
    std::optional<WallTime> downSince() const { return downSince_; }
    SteadyTime reopenAt() const { return reopenAt_; }
    const StationHealth& health(unsigned station) const;
    // Every gate marked `once` has been read or given up.
    bool onceDone() const;
    const EngineConfig& config() const { return config_; }

  private:
    struct GateState {
        SteadyTime due{};
        bool done = false; // a `once` gate that was read or given up
    };
    struct Station {
        unsigned address;
        StationHealth health;
    };

    Station& stationOf(std::size_t gate) { return stations_[stationIndex_[gate]]; }
    bool anySkipped() const;
    bool allSkipped() const;
    void markDone(std::size_t gate);
    void setDue(std::size_t gate, SteadyTime due);
    std::optional<std::size_t> nextGate(SteadyTime now, bool& probe, SteadyTime& wakeAt);
    bool reportSkipped(SteadyTime now);
    void readGate(std::size_t index, bool probe);
    void doWrite(const EngineWrite& w);
    StationHealth::Change account(Station& st, const IoResult& r);
    void afterRead(std::size_t index, SteadyTime now);
    void tryOpen(bool afterSilence);
    void portLost(const std::string& cause);
    void reportPortDown();

    EngineConfig config_;
    LinePort& port_;
    LineSink& sink_;
    Clock& clock_;
    std::vector<GateState> gates_;
    std::vector<Station> stations_;
    // Kept as gates are done, so that a step does not search for them: a
    // backup's line holds thousands of gates.
    std::vector<std::size_t> stationIndex_; // by gate: its station in stations_
    std::vector<std::size_t> pending_;      // by station: its gates not done
    std::size_t onceLeft_ = 0;              // `once` gates not done
    // The gates not done, the one due first (of those, the first given) in front.
    std::set<std::pair<SteadyTime, std::size_t>> queue_;
    bool open_ = false;
    std::string downCause_;
    std::optional<WallTime> downSince_;
    Backoff backoff_;
    SteadyTime reopenAt_{};
    // Reopening a port nobody answers on: not more often than this allows.
    Backoff silence_;
    SteadyTime silentReopenAt_{};
    std::map<unsigned, std::string> skipCause_; // by station: the failure that made it skipped
};

} // namespace draxo::host
