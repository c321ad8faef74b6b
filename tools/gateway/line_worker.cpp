/*
 * Runs one line as the line engine's sink: run() calls step(), which calls engine_.step(), and the
 * engine calls back into gateRead, writeDone, portOpened, portDown and nextWrite on this thread.
 * Writes arrive from other threads through queueWrite into writesQueued_ under mutex_, and
 * nextWrite moves them one at a time into writing_ until writeDone answers them. Readings pass
 * through publishGate, which drops repeats, and line and station status through publishStatus,
 * both into the TopicStore. After stop(), shutdown answers the writes left and publishes the final
 * "stopped" status.
 */
#include "line_worker.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace draxo::serve {

namespace {

// Rounds to the nearest millisecond: 2.5 s gives 2500 ms, and 0.0015 s gives llround(1.5) = 2 ms.
Millis seconds(double s) {
    return Millis{static_cast<long long>(std::llround(s * 1000.0))};
}

// Default stream formatting, so 30.0 prints as "30" and 0.5 as "0.5".
std::string secondsText(double s) {
    std::ostringstream o;
    o << s;
    return o.str();
}

// Turns a steady-clock instant into wall time by adding its offset from steadyNow to wallNow: an
// instant 4 s after steadyNow becomes wallNow + 4 s, and a past instant comes out earlier than
// wallNow.
WallTime wallAt(WallTime wallNow, SteadyTime steadyNow, SteadyTime at) {
    return wallNow +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(at - steadyNow);
}

// JSON null when the time was never set.
nlohmann::json optionalTime(const std::optional<WallTime>& t) {
    return t ? nlohmann::json(isoUtc(*t)) : nlohmann::json(nullptr);
}

} // namespace

// Every result counts as a read, PortTrouble included. A good read resets the failure run; a
// failed read is counted under its cause, or under "failed" when the cause is empty.
void LineWorker::Counts::add(const IoResult& r, WallTime when) {
    ++reads;
    if (r.outcome == Outcome::Good) {
        ++byCause["good"];
        lastGood = when;
        consecutiveFailures = 0;
    } else {
        ++byCause[r.cause.empty() ? "failed" : r.cause];
        ++consecutiveFailures;
    }
}

// Gates are pushed in configuration order, so the engine's gate index is also the index into
// line_.gates and gates_.
host::EngineConfig LineWorker::engineConfig(const LineConfig& line) {
    host::EngineConfig c;
    c.portName = line.port;
    c.stations = line.stations;
    for (const GateConfig& g : line.gates) {
        c.gates.push_back({g.station, seconds(g.intervalS), false});
    }
    c.skipAfter = line.skipAfter;
    c.retry = seconds(line.retryAfterS);
    c.maxReopen = kMaxReopen;
    return c;
}

// Every configured station gets a Counts entry at once, so status lists each station even before
// its first read. The first periodic status is due one interval after construction, and its rate
// covers the time since then.
LineWorker::LineWorker(const LineConfig& line, const Topics& topics, double statusIntervalS,
                       LineDriver& driver, TopicStore& store, Clock& clock, Log log)
    : line_(line), topics_(topics), statusEvery_(seconds(statusIntervalS)), store_(store),
      clock_(clock), log_(std::move(log)), engine_(engineConfig(line), driver, *this, clock),
      gates_(line.gates.size()) {
    for (unsigned s : line.stations) {
        stationCounts_[s];
    }
    const SteadyTime now = clock_.now();
    nextStatus_ = now + statusEvery_;
    lastStatus_ = now;
}

// Whether to queue is decided under the lock, but a refusal is answered outside it, on the
// caller's thread. With 32 writes waiting, a 33rd is answered "busy: 32 writes wait on this line".
void LineWorker::queueWrite(WriteRequest request) {
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
        if (!stopping && writesQueued_.size() < kMaxQueuedWrites) {
            writesQueued_.push_back(std::move(request));
            cv_.notify_all();
            return;
        }
    }
    ++refused_;
    answer(request, "refused",
           stopping ? "the gateway is stopping"
                    : "busy: " + std::to_string(kMaxQueuedWrites) + " writes wait on this line",
           std::nullopt);
}

void LineWorker::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
}

void LineWorker::log(const std::string& text) const {
    if (log_) {
        log_("line " + line_.name + ": " + text);
    }
}

LineWorker::Counts& LineWorker::countsOf(unsigned station) {
    return stationCounts_[station];
}

// A due periodic status goes out before the engine works. The result is the earlier of the
// engine's next due time and the next status, so run() never sleeps past either.
SteadyTime LineWorker::step() {
    if (clock_.now() >= nextStatus_) {
        publishStatus(true);
    }
    return std::min(engine_.step(), nextStatus_);
}

// Called by the engine on the line's thread. The request is kept in writing_ so that writeDone can
// answer the client with its id, correlation and response topic.
std::optional<host::EngineWrite> LineWorker::nextWrite() {
    std::lock_guard lock(mutex_);
    if (writesQueued_.empty()) {
        return std::nullopt;
    }
    writing_ = std::move(writesQueued_.front());
    writesQueued_.pop_front();
    return host::EngineWrite{writing_->gate, writing_->value, 0};
}

// Without a write in progress there is nobody to answer. A read-back that differs is answered
// "failed" naming both values, and is counted with the failures in writes_.
void LineWorker::writeDone(const host::EngineWrite&, const host::WriteAnswer& a) {
    if (!writing_) {
        return;
    }
    const WriteRequest w = std::move(*writing_);
    writing_.reset();
    const GateConfig& g = line_.gates[w.gate];
    switch (a.kind) {
    case host::WriteAnswer::Kind::Verified:
        answer(w, "verified", {}, a.readBack);
        writes_["verified"]++;
        break;
    case host::WriteAnswer::Kind::Differs:
        answer(w, "failed",
               "the controller holds " + valueText(*a.readBack, g.timeValued) + ", not " +
                   valueText(w.value, g.timeValued),
               a.readBack);
        writes_["failed"]++;
        break;
    case host::WriteAnswer::Kind::Failed:
        answer(w, "failed", a.cause, std::nullopt);
        writes_["failed"]++;
        break;
    }
}

// Both the line's totals and the station's counts take every result before any early return.
// PortTrouble publishes nothing here because portDown marks every gate.
void LineWorker::gateRead(std::size_t index, const IoResult& r, bool probe,
                          host::StationHealth::Change change) {
    const GateConfig& g = line_.gates[index];
    const WallTime wall = clock_.wall();
    counts_.add(r, wall);
    countsOf(g.station).add(r, wall);
    if (r.outcome == Outcome::PortTrouble) {
        return; // the port's loss says it for every gate
    }
    const host::StationHealth& health = engine_.health(g.station);
    // On a skip, every gate of the station is published bad with "station skipped: " and the
    // cause. The return stops this gate from being published again with the bare cause.
    if (change == host::StationHealth::Change::Skipped) {
        const std::string cause = "station skipped: " + r.cause;
        if (observer_ != nullptr) {
            observer_->stationState(g.station, false); // Sparkplug B hook
        }
        log("station " + std::to_string(g.station) + " skipped after " +
            std::to_string(health.consecutiveFailures()) +
            " requests without answer; tried every " + secondsText(line_.retryAfterS) + " s");
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            if (line_.gates[i].station == g.station) {
                publishGate(i, std::nullopt, cause);
            }
        }
        publishStatus(false);
        return;
    }
    if (change == host::StationHealth::Change::Back) {
        log("station " + std::to_string(g.station) + " answers again");
        if (observer_ != nullptr) {
            observer_->stationState(g.station, true); // Sparkplug B hook
        }
        publishStatus(false);
    }
    // A probe that fails while the station stays skipped is not published, so its gates keep the
    // "station skipped" cause.
    if (probe && r.outcome != Outcome::Good && health.skipped()) {
        return; // still skipped: its gates already say so
    }
    publishGate(index, r.outcome == Outcome::Good ? std::optional<float>(r.value) : std::nullopt,
                r.cause);
}

// Logs, tells the observer, and hands the result to the store unretained for the result topic,
// together with the client's response topic.
void LineWorker::answer(const WriteRequest& w, const char* outcome, const std::string& cause,
                        std::optional<float> readBack) {
    const GateConfig& g = line_.gates[w.gate];
    if (log_) {
        log_(writeLogText(topics_.gate(line_.name, g.name), w.requested, w.id, w.correlation,
                          w.hasCorrelation, outcome, cause));
    }
    if (observer_ != nullptr) {
        observer_->writeDone(w, outcome, cause); // Sparkplug B hook
    }
    store_.answer(
        {topics_.result(line_.name, g.name),
         resultPayload(outcome, w.requested, readBack, g.timeValued, cause, clock_.wall(), w.id),
         false, w.correlation, w.hasCorrelation},
        w.responseTopic);
}

// The observer sees every reading, even one dropped below. Example with deadband 0.5 and 10.0 last
// published: 10.4 (diff 0.4) is dropped and 10.6 goes out. With deadband 0 only an equal value is
// dropped. A value older than max_age always goes out. A bad value with an unchanged cause is
// dropped for every gate, on-change or not.
void LineWorker::publishGate(std::size_t index, std::optional<float> value,
                             const std::string& cause) {
    const GateConfig& g = line_.gates[index];
    GateState& s = gates_[index];
    const bool good = value.has_value();
    if (observer_ != nullptr) {
        observer_->gateRead(index, value, cause); // Sparkplug B hook
    }
    const SteadyTime now = clock_.now();
    // An unchanged value goes out again once it is max_age old, so that
    // its ts says it is still current.
    const bool stale = s.published && g.maxAgeS > 0 && now - s.publishedAt >= seconds(g.maxAgeS);
    if (stale) {
        // published below
    } else if (s.published && g.onChange && good == s.lastGood) {
        if (good) {
            const float diff = std::fabs(*value - s.lastValue);
            if (g.deadband > 0 ? diff <= g.deadband : diff == 0.0f) {
                return;
            }
        } else if (cause == s.lastCause) {
            return;
        }
    }
    // A gate that stays bad for the same reason is not repeated.
    if (!stale && s.published && !good && !s.lastGood && cause == s.lastCause) {
        return;
    }
    s.published = true;
    s.publishedAt = now;
    s.lastGood = good;
    if (good) {
        s.lastValue = *value;
    }
    s.lastCause = good ? std::string() : cause;
    store_.set(topics_.gate(line_.name, g.name),
               gatePayload(value, g.timeValued, cause, clock_.wall()));
}

// Clearing downCause_ keeps an old cause out of later status.
void LineWorker::portOpened() {
    downCause_.clear();
    log("port " + line_.port + " open");
    if (observer_ != nullptr) {
        observer_->portState(true, {}); // Sparkplug B hook
    }
    publishStatus(false);
}

// Gates are republished bad only when the port was lost or the open failure changed, so repeated
// identical failures only refresh the status. 30000 ms prints as 30 s.
void LineWorker::portDown(const std::string& cause, const std::string& detail, bool lost,
                          bool changed) {
    if (lost) {
        log("port " + line_.port + " lost (" + cause + "); closed, reopening with back-off");
    } else if (changed) {
        log("cannot open port " + line_.port + ": " + logLine(detail) +
            "; trying again with back-off up to " + std::to_string(kMaxReopen.count() / 1000) +
            " s");
    }
    if (lost || changed) {
        downCause_ = cause;
        if (observer_ != nullptr) {
            observer_->portState(false, cause); // Sparkplug B hook
        }
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            publishGate(i, std::nullopt, "line down: " + cause);
        }
    }
    publishStatus(false);
}

// Line and station status: on every change, and every status interval
// (`periodic`) with the reads per second since the last one.
void LineWorker::publishStatus(bool periodic) {
    const SteadyTime now = clock_.now();
    const WallTime wall = clock_.wall();
    // Rate is reads since the last periodic status divided by elapsed seconds, rounded to two
    // decimals: 150 reads in 60 s gives 2.5. Only a periodic status moves the baseline, so
    // change-driven statuses never reset it.
    const double elapsed = std::chrono::duration<double>(now - lastStatus_).count();
    auto rate = [&](Counts& c) {
        double r = elapsed > 0 ? static_cast<double>(c.reads - c.readsAtLastStatus) / elapsed : 0;
        if (periodic) {
            c.readsAtLastStatus = c.reads;
        }
        return std::round(r * 100.0) / 100.0;
    };
    auto counts = [](const Counts& c) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [k, v] : c.byCause) {
            j[k] = v;
        }
        return j;
    };

    nlohmann::ordered_json l;
    l["ts"] = isoUtc(wall);
    l["port"] = line_.port;
    const bool open = engine_.portOpen();
    l["open"] = open;
    l["state"] = open ? "up" : "down";
    l["cause"] = open ? nlohmann::json(nullptr) : nlohmann::json(downCause_);
    l["down_since"] = optionalTime(engine_.downSince());
    l["reopen_at"] = open ? nlohmann::json(nullptr)
                          : nlohmann::json(isoUtc(wallAt(wall, now, engine_.reopenAt())));
    l["last_good"] = optionalTime(counts_.lastGood);
    l["consecutive_failures"] = counts_.consecutiveFailures;
    l["reads_per_second"] = rate(counts_);
    if (periodic && observer_ != nullptr) {
        observer_->readRate(l["reads_per_second"].get<double>()); // Sparkplug B hook
    }
    l["reads"] = counts_.reads;
    l["counts"] = counts(counts_);
    nlohmann::ordered_json w = nlohmann::ordered_json::object();
    for (const auto& [k, v] : writes_) {
        w[k] = v;
    }
    // refused_ is read once, and the key appears only after the first refusal.
    if (const std::uint64_t refused = refused_; refused > 0) {
        w["refused"] = refused;
    }
    l["writes"] = w;
    // Invalid UTF-8, for example in a cause, is replaced instead of making dump throw.
    store_.set(topics_.lineStatus(line_.name),
               l.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    // Skip state, retry time and consecutive failures come from the engine's health. Reads, counts
    // and last_good come from this worker's own counts.
    for (auto& [address, c] : stationCounts_) {
        const host::StationHealth& health = engine_.health(address);
        nlohmann::ordered_json s;
        s["ts"] = isoUtc(wall);
        s["station"] = address;
        s["state"] = health.skipped() ? "skipped" : "polled";
        s["skipped_until"] = health.skipped()
                                 ? nlohmann::json(isoUtc(wallAt(wall, now, health.retryAt())))
                                 : nlohmann::json(nullptr);
        s["last_good"] = optionalTime(c.lastGood);
        s["consecutive_failures"] = health.consecutiveFailures();
        s["reads_per_second"] = rate(c);
        s["reads"] = c.reads;
        s["counts"] = counts(c);
        store_.set(topics_.stationStatus(line_.name, address),
                   s.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (periodic) {
        lastStatus_ = now;
        nextStatus_ = now + statusEvery_;
    }
}

// step() runs without the mutex, so queueWrite never blocks on port I/O. stopping_ is checked
// after each step, so the work in progress finishes first.
void LineWorker::run() {
    for (;;) {
        SteadyTime next = step();
        std::unique_lock lock(mutex_);
        if (stopping_) {
            break;
        }
        // Real time here: the loop runs on the system's clock. A write
        // wakes it whether the port is open (the write goes next) or not
        // (it is answered failed at once, rather than at the next attempt
        // to open the port, up to 30 s later).
        cv_.wait_until(lock, next, [&] { return stopping_ || !writesQueued_.empty(); });
        if (stopping_) {
            break;
        }
    }
    shutdown();
}

// Setting stopping_ under the lock makes later queueWrite calls refuse with "the gateway is
// stopping". The "stopped" status is published last and overwrites the line's earlier status.
void LineWorker::shutdown() {
    std::deque<WriteRequest> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left.swap(writesQueued_);
    }
    for (const auto& w : left) {
        answer(w, "failed", "the gateway stopped before writing", std::nullopt);
    }
    engine_.close();
    nlohmann::ordered_json l;
    l["ts"] = isoUtc(clock_.wall());
    l["port"] = line_.port;
    l["open"] = false;
    l["state"] = "stopped";
    store_.set(topics_.lineStatus(line_.name),
               l.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace draxo::serve
