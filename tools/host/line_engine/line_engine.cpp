#include "line_engine.h"

#include <algorithm>
#include <cmath>

namespace draxo::host {

namespace {

// The values a write sends and the driver reads back are whole numbers or
// hhmmss times; a difference below this is the float's rounding only.
bool sameValue(float a, float b) {
    return std::fabs(a - b) <= 1e-3f * std::max(1.0f, std::fabs(a));
}

// The first line of a reason, without trailing blanks.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    return line;
}

} // namespace

LineEngine::LineEngine(EngineConfig config, LinePort& port, LineSink& sink, Clock& clock)
    : config_(std::move(config)), port_(port), sink_(sink), clock_(clock),
      gates_(config_.gates.size()), backoff_(config_.firstReopen, config_.maxReopen),
      silence_(config_.firstReopen, config_.maxReopen) {
    std::vector<unsigned> stations = config_.stations;
    for (const EngineGate& g : config_.gates) {
        stations.push_back(g.station);
    }
    std::sort(stations.begin(), stations.end());
    stations.erase(std::unique(stations.begin(), stations.end()), stations.end());
    for (unsigned s : stations) {
        stations_.push_back(Station{s, StationHealth(config_.skipAfter, config_.retry)});
    }
    pending_.assign(stations_.size(), 0);
    for (const EngineGate& g : config_.gates) {
        const auto at = std::lower_bound(stations.begin(), stations.end(), g.station);
        stationIndex_.push_back(static_cast<std::size_t>(at - stations.begin()));
        ++pending_[stationIndex_.back()];
        onceLeft_ += g.once ? 1 : 0;
    }
    // The first step opens the port.
    const SteadyTime now = clock_.now();
    reopenAt_ = now;
    silentReopenAt_ = now;
    for (std::size_t i = 0; i < gates_.size(); ++i) {
        gates_[i].due = now;
        queue_.emplace(now, i);
    }
}

const StationHealth& LineEngine::health(unsigned station) const {
    for (const Station& s : stations_) {
        if (s.address == station) {
            return s.health;
        }
    }
    static const StationHealth unknown(1, Millis{0});
    return unknown;
}

bool LineEngine::onceDone() const {
    return onceLeft_ == 0;
}

void LineEngine::markDone(std::size_t gate) {
    if (gates_[gate].done) {
        return;
    }
    queue_.erase({gates_[gate].due, gate});
    gates_[gate].done = true;
    --pending_[stationIndex_[gate]];
    onceLeft_ -= config_.gates[gate].once ? 1 : 0;
}

void LineEngine::setDue(std::size_t gate, SteadyTime due) {
    GateState& g = gates_[gate];
    if (!g.done) {
        queue_.erase({g.due, gate});
        queue_.emplace(due, gate);
    }
    g.due = due;
}

bool LineEngine::anySkipped() const {
    return std::any_of(stations_.begin(), stations_.end(),
                       [](const Station& st) { return st.health.skipped(); });
}

// Every station that still has gates to read is skipped.
bool LineEngine::allSkipped() const {
    bool any = false;
    for (std::size_t s = 0; s < stations_.size(); ++s) {
        if (pending_[s] == 0) {
            continue;
        }
        if (!stations_[s].health.skipped()) {
            return false;
        }
        any = true;
    }
    return any;
}

SteadyTime LineEngine::step() {
    SteadyTime now = clock_.now();
    if (!open_) {
        if (now >= reopenAt_) {
            tryOpen(false);
            return clock_.now();
        }
        // Writes cannot wait for a port that may stay away for long.
        while (auto w = sink_.nextWrite()) {
            sink_.writeDone(*w, {WriteAnswer::Kind::Failed, "line down: " + downCause_, {}, {}});
        }
        return reopenAt_;
    }
    if (auto w = sink_.nextWrite()) {
        doWrite(*w);
        return clock_.now();
    }
    SteadyTime wakeAt = now + std::chrono::hours(1);
    // Rows of skipped stations' gates go with the read they fall beside.
    const bool reported = reportSkipped(now);
    if (allSkipped()) {
        if (now >= silentReopenAt_) {
            // Nobody answers: the port itself may be at fault (an adapter
            // that hangs, a cable pulled and put back).
            sink_.portSilent();
            port_.close();
            open_ = false;
            tryOpen(true);
            return clock_.now();
        }
        wakeAt = std::min(wakeAt, silentReopenAt_);
    }
    bool probe = false;
    if (auto gate = nextGate(now, probe, wakeAt)) {
        readGate(*gate, probe);
        return clock_.now();
    }
    return reported ? clock_.now() : wakeAt;
}

// Gates of skipped stations whose time has come are told unread: a gate
// read once is given up, one on an interval has its row whenever a station
// is still read (without one, nothing would pace the rows).
bool LineEngine::reportSkipped(SteadyTime now) {
    if (!anySkipped()) {
        return false;
    }
    bool anyPolled = false;
    for (std::size_t s = 0; s < stations_.size() && !anyPolled; ++s) {
        anyPolled = pending_[s] > 0 && !stations_[s].health.skipped();
    }
    // The gates whose time has come, told in the order they were given.
    std::vector<std::size_t> due;
    for (auto it = queue_.begin(); it != queue_.end() && it->first <= now; ++it) {
        const std::size_t i = it->second;
        if (stationOf(i).health.skipped() && (config_.gates[i].once || anyPolled)) {
            due.push_back(i);
        }
    }
    std::sort(due.begin(), due.end());
    for (std::size_t i : due) {
        const unsigned address = stationOf(i).address;
        afterRead(i, now);
        sink_.gateNotRead(i, {NotRead::Kind::StationSkipped, address, skipCause_[address]});
    }
    return !due.empty();
}

// The gate whose read is due first among the stations being polled, or a
// gate of a skipped station whose try is due. Otherwise sets `wakeAt` to
// the earliest time something falls due.
std::optional<std::size_t> LineEngine::nextGate(SteadyTime now, bool& probe, SteadyTime& wakeAt) {
    std::optional<std::size_t> best;
    for (const auto& [due, i] : queue_) {
        if (!stationOf(i).health.skipped()) {
            best = i;
            break;
        }
    }
    if (best && gates_[*best].due <= now) {
        return best;
    }
    if (best) {
        wakeAt = std::min(wakeAt, gates_[*best].due);
    }
    if (!anySkipped()) {
        return std::nullopt;
    }
    const bool anyPolled = best.has_value();
    for (const Station& st : stations_) {
        if (!st.health.skipped()) {
            continue;
        }
        // The station's gate that waited longest is the one tried.
        std::optional<std::size_t> pick;
        for (const auto& [due, i] : queue_) {
            if (config_.gates[i].station != st.address) {
                continue;
            }
            if (anyPolled && !config_.gates[i].once) {
                wakeAt = std::min(wakeAt, due); // its row
            }
            if (!pick) {
                pick = i;
            }
        }
        if (!pick) {
            continue;
        }
        if (st.health.tryDue(now)) {
            probe = true;
            return pick;
        }
        wakeAt = std::min(wakeAt, st.health.retryAt());
    }
    return std::nullopt;
}

// Keeps the gate on its grid, so that its rate holds when a read came late;
// after a stall of more than one interval the grid starts again from now
// rather than catch up in a burst.
void LineEngine::afterRead(std::size_t index, SteadyTime now) {
    if (config_.gates[index].once) {
        markDone(index);
        return;
    }
    const Millis interval = config_.gates[index].interval;
    SteadyTime due = gates_[index].due + interval;
    if (due < now - interval) {
        due = now;
    }
    setDue(index, due);
}

StationHealth::Change LineEngine::account(Station& st, const IoResult& r) {
    if (r.outcome == IoOutcome::NoAnswer) {
        const StationHealth::Change c = st.health.unanswered(clock_.now());
        if (c == StationHealth::Change::Skipped) {
            skipCause_[st.address] = r.cause;
        }
        return c;
    }
    if (r.outcome == IoOutcome::NotSent || r.outcome == IoOutcome::PortTrouble) {
        return StationHealth::Change::None;
    }
    silence_.succeeded();
    silentReopenAt_ = clock_.now();
    const StationHealth::Change c = st.health.answered();
    if (c == StationHealth::Change::Back) {
        // Its other gates are read at once rather than on their old grid.
        const SteadyTime now = clock_.now();
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            if (config_.gates[i].station == st.address) {
                setDue(i, now);
            }
        }
    }
    return c;
}

void LineEngine::readGate(std::size_t index, bool probe) {
    const IoResult r = port_.read(index);
    afterRead(index, clock_.now());
    if (r.outcome == IoOutcome::PortTrouble) {
        sink_.gateRead(index, r, probe, StationHealth::Change::None);
        portLost(r.cause);
        return;
    }
    const StationHealth::Change change = account(stationOf(index), r);
    sink_.gateRead(index, r, probe, change);
}

void LineEngine::doWrite(const EngineWrite& w) {
    Station& st = stationOf(w.gate);
    const IoResult r = port_.write(w.gate, w.value);
    if (r.outcome == IoOutcome::PortTrouble) {
        sink_.writeDone(w, {WriteAnswer::Kind::Failed, r.cause, {}, {}});
        portLost(r.cause);
        return;
    }
    account(st, r);
    // A write the controller refused, or that never went out, has nothing
    // to read back. One whose answer was lost or garbled may have been
    // taken: the read-back says.
    const bool answerLost = r.outcome == IoOutcome::NoAnswer || r.outcome == IoOutcome::BadAnswer;
    if (r.outcome != IoOutcome::Good && !answerLost) {
        sink_.writeDone(w, {WriteAnswer::Kind::Failed, r.cause, {}, {}});
        return;
    }
    // A write whose answer was lost stays failed with that cause; one that
    // was taken says that its read-back failed.
    auto backFailed = [&](const IoResult& back) -> WriteAnswer {
        if (answerLost) {
            return {WriteAnswer::Kind::Failed, r.cause, {}, {}};
        }
        return {WriteAnswer::Kind::Failed,
                "written, but the read-back failed: " + back.cause,
                {},
                back.cause};
    };
    // What counts is what the controller holds now.
    const IoResult back = port_.read(w.gate);
    if (back.outcome == IoOutcome::PortTrouble) {
        sink_.gateRead(w.gate, back, false, StationHealth::Change::None);
        sink_.writeDone(w, backFailed(back));
        portLost(back.cause);
        return;
    }
    const StationHealth::Change change = account(st, back);
    sink_.gateRead(w.gate, back, false, change);
    if (back.outcome != IoOutcome::Good) {
        sink_.writeDone(w, backFailed(back));
        return;
    }
    // The read-back was the gate's read: the next one follows its interval.
    if (!config_.gates[w.gate].once) {
        setDue(w.gate, clock_.now() + config_.gates[w.gate].interval);
    }
    if (!sameValue(back.value, w.value)) {
        sink_.writeDone(w, {answerLost ? WriteAnswer::Kind::Failed : WriteAnswer::Kind::Differs,
                            answerLost ? r.cause : std::string(),
                            back.value,
                            {}});
    } else {
        sink_.writeDone(
            w, {WriteAnswer::Kind::Verified,
                answerLost ? "the answer to the write was lost (" + r.cause + "); read back right"
                           : std::string(),
                back.value,
                {}});
    }
}

void LineEngine::tryOpen(bool afterSilence) {
    std::string why;
    const bool ok = port_.open(why);
    const SteadyTime now = clock_.now();
    if (ok) {
        open_ = true;
        downSince_.reset();
        downCause_.clear();
        backoff_.succeeded();
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            setDue(i, now);
        }
        if (afterSilence) {
            // Every skipped station is tried once on the reopened port; if
            // none answers, the next reopen waits longer.
            for (Station& st : stations_) {
                st.health.tryAt(now);
            }
            silentReopenAt_ = now + silence_.failed();
        } else {
            // A controller may have come back while the port was away.
            for (Station& st : stations_) {
                st.health = StationHealth(config_.skipAfter, config_.retry);
            }
        }
        sink_.portOpened();
        return;
    }
    const bool first = !downSince_.has_value();
    if (first) {
        downSince_ = clock_.wall();
    }
    const std::string cause = "cannot open port " + config_.portName + ": " + firstLine(why);
    const bool changed = first || cause != downCause_;
    downCause_ = cause;
    reopenAt_ = now + backoff_.failed();
    sink_.portDown(cause, why, false, changed);
    reportPortDown();
}

void LineEngine::portLost(const std::string& cause) {
    port_.close();
    open_ = false;
    downSince_ = clock_.wall();
    downCause_ = cause;
    reopenAt_ = clock_.now() + backoff_.failed();
    sink_.portDown(cause, {}, true, true);
    reportPortDown();
}

// Gates cannot be read while the port is down: each is told once per
// attempt to open it, and a gate read once is given up.
void LineEngine::reportPortDown() {
    for (std::size_t i = 0; i < gates_.size(); ++i) {
        if (gates_[i].done) {
            continue;
        }
        if (config_.gates[i].once) {
            markDone(i);
        }
        sink_.gateNotRead(i, {NotRead::Kind::PortDown, config_.gates[i].station, downCause_});
    }
}

void LineEngine::close() {
    if (open_) {
        port_.close();
        open_ = false;
    }
}

} // namespace draxo::host
