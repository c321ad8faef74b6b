#include "line_worker.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace draxo::serve {

namespace {

Millis seconds(double s) {
    return Millis{static_cast<long long>(std::llround(s * 1000.0))};
}

// The values a write sends and the driver reads back are whole numbers or
// hhmmss times; a difference below this is the float's rounding only.
bool sameValue(float a, float b) {
    return std::fabs(a - b) <= 1e-3f * std::max(1.0f, std::fabs(a));
}

std::string secondsText(double s) {
    std::ostringstream o;
    o << s;
    return o.str();
}

WallTime wallAt(WallTime wallNow, SteadyTime steadyNow, SteadyTime at) {
    return wallNow +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(at - steadyNow);
}

nlohmann::json optionalTime(const std::optional<WallTime>& t) {
    return t ? nlohmann::json(isoUtc(*t)) : nlohmann::json(nullptr);
}

} // namespace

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

LineWorker::LineWorker(const LineConfig& line, const Topics& topics, double statusIntervalS,
                       LineDriver& driver, TopicStore& store, Clock& clock, Log log)
    : line_(line), topics_(topics), statusEvery_(seconds(statusIntervalS)), driver_(driver),
      store_(store), clock_(clock), log_(std::move(log)), gates_(line.gates.size()) {
    const Millis retry = seconds(line.retryAfterS);
    for (unsigned s : line.stations) {
        stations_.push_back(Station{s, StationHealth(line.skipAfter, retry), {}});
    }
    // The first attempt to open the port says how the line starts.
    const SteadyTime now = clock_.now();
    reopenAt_ = now;
    nextStatus_ = now + statusEvery_;
    lastStatus_ = now;
}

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

LineWorker::Station& LineWorker::stationOf(const GateConfig& g) {
    for (auto& s : stations_) {
        if (s.address == g.station) {
            return s;
        }
    }
    // The configuration check puts every gate's station in the list.
    return stations_.front();
}

SteadyTime LineWorker::step() {
    SteadyTime now = clock_.now();
    if (now >= nextStatus_) {
        publishStatus(true);
    }
    if (!open_) {
        if (now >= reopenAt_) {
            tryOpen();
            return clock_.now();
        }
        // Writes cannot wait for a port that may stay away for long.
        std::deque<WriteRequest> failed;
        {
            std::lock_guard lock(mutex_);
            failed.swap(writesQueued_);
        }
        for (const auto& w : failed) {
            answer(w, "failed", "line down: " + downCause_, std::nullopt);
            writes_["failed"]++;
        }
        return std::min(reopenAt_, nextStatus_);
    }

    std::optional<WriteRequest> write;
    {
        std::lock_guard lock(mutex_);
        if (!writesQueued_.empty()) {
            write = std::move(writesQueued_.front());
            writesQueued_.pop_front();
        }
    }
    if (write) {
        doWrite(*write);
        return clock_.now();
    }

    bool probe = false;
    SteadyTime wakeAt = nextStatus_;
    auto gate = nextGate(now, probe, wakeAt);
    if (gate) {
        readGate(*gate, probe);
        return clock_.now();
    }
    return wakeAt;
}

// The gate whose read is due first among the stations being polled, or a
// gate of a skipped station whose try is due. Otherwise sets `wakeAt` to
// the earliest time something falls due.
std::optional<std::size_t> LineWorker::nextGate(SteadyTime now, bool& probe, SteadyTime& wakeAt) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < gates_.size(); ++i) {
        const Station& st = stationOf(line_.gates[i]);
        if (st.health.skipped()) {
            continue;
        }
        if (!best || gates_[i].due < gates_[*best].due) {
            best = i;
        }
    }
    if (best && gates_[*best].due <= now) {
        return best;
    }
    if (best) {
        wakeAt = std::min(wakeAt, gates_[*best].due);
    }
    for (const Station& st : stations_) {
        if (!st.health.skipped()) {
            continue;
        }
        // The station's gate that waited longest is the one tried.
        std::optional<std::size_t> pick;
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            if (line_.gates[i].station == st.address &&
                (!pick || gates_[i].due < gates_[*pick].due)) {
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

void LineWorker::scheduleAfterRead(GateState& s, const GateConfig& g, SteadyTime now) {
    // Keep the gate on its grid, so that its rate holds when a read came
    // late; after a stall of more than one interval start the grid again
    // from now rather than catch up in a burst.
    const Millis interval = seconds(g.intervalS);
    s.due += interval;
    if (s.due < now - interval) {
        s.due = now;
    }
}

void LineWorker::readGate(std::size_t index, bool probe) {
    const GateConfig& g = line_.gates[index];
    IoResult r = driver_.read(index);
    const SteadyTime now = clock_.now();
    const WallTime wall = clock_.wall();
    GateState& s = gates_[index];
    scheduleAfterRead(s, g, now);
    Station& st = stationOf(g);
    counts_.add(r, wall);
    st.counts.add(r, wall);

    if (r.outcome == Outcome::PortTrouble) {
        portLost(r.cause);
        return;
    }
    StationHealth::Change change = StationHealth::Change::None;
    if (r.outcome == Outcome::NoAnswer) {
        change = st.health.unanswered(now);
    } else if (r.outcome != Outcome::NotSent) {
        change = st.health.answered();
    }
    if (change == StationHealth::Change::Skipped) {
        const std::string cause = "station skipped: " + r.cause;
        if (observer_ != nullptr) {
            observer_->stationState(st.address, false); // Sparkplug B hook
        }
        log("station " + std::to_string(st.address) + " skipped after " +
            std::to_string(st.health.consecutiveFailures()) +
            " requests without answer; tried every " + secondsText(line_.retryAfterS) + " s");
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            if (line_.gates[i].station == st.address) {
                publishGate(i, std::nullopt, cause);
            }
        }
        publishStatus(false);
        return;
    }
    if (change == StationHealth::Change::Back) {
        log("station " + std::to_string(st.address) + " answers again");
        if (observer_ != nullptr) {
            observer_->stationState(st.address, true); // Sparkplug B hook
        }
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            if (line_.gates[i].station == st.address && i != index) {
                gates_[i].due = now;
            }
        }
        publishStatus(false);
    }
    if (probe && r.outcome != Outcome::Good && st.health.skipped()) {
        return; // still skipped: its gates already say so
    }
    publishGate(index, r.outcome == Outcome::Good ? std::optional<float>(r.value) : std::nullopt,
                r.cause);
}

void LineWorker::doWrite(const WriteRequest& w) {
    const GateConfig& g = line_.gates[w.gate];
    Station& st = stationOf(g);
    IoResult r = driver_.write(w.gate, w.value);
    if (r.outcome == Outcome::PortTrouble) {
        answer(w, "failed", r.cause, std::nullopt);
        writes_["failed"]++;
        portLost(r.cause);
        return;
    }
    if (r.outcome == Outcome::NoAnswer) {
        st.health.unanswered(clock_.now());
    } else if (r.outcome != Outcome::NotSent) {
        st.health.answered();
    }
    if (r.outcome != Outcome::Good) {
        answer(w, "failed", r.cause, std::nullopt);
        writes_["failed"]++;
        return;
    }
    // What counts is what the controller holds now.
    IoResult back = driver_.read(w.gate);
    const WallTime wall = clock_.wall();
    counts_.add(back, wall);
    st.counts.add(back, wall);
    if (back.outcome == Outcome::PortTrouble) {
        answer(w, "failed", "written, but the read-back failed: " + back.cause, std::nullopt);
        writes_["failed"]++;
        portLost(back.cause);
        return;
    }
    if (back.outcome != Outcome::Good) {
        answer(w, "failed", "written, but the read-back failed: " + back.cause, std::nullopt);
        writes_["failed"]++;
        publishGate(w.gate, std::nullopt, back.cause);
        return;
    }
    publishGate(w.gate, back.value, {});
    // The read-back was the gate's read: the next one follows its interval.
    gates_[w.gate].due = clock_.now() + seconds(g.intervalS);
    if (sameValue(back.value, w.value)) {
        answer(w, "verified", {}, back.value);
        writes_["verified"]++;
    } else {
        answer(w, "failed",
               "the controller holds " + valueText(back.value, g.timeValued) + ", not " +
                   valueText(w.value, g.timeValued),
               back.value);
        writes_["failed"]++;
    }
}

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

void LineWorker::tryOpen() {
    std::string why;
    const bool ok = driver_.open(why);
    const SteadyTime now = clock_.now();
    if (ok) {
        open_ = true;
        downSince_.reset();
        downCause_.clear();
        backoff_.succeeded();
        for (auto& s : gates_) {
            s.due = now;
        }
        // A controller may have come back while the port was away.
        for (auto& st : stations_) {
            st.health = StationHealth(line_.skipAfter, seconds(line_.retryAfterS));
        }
        log("port " + line_.port + " open");
        if (observer_ != nullptr) {
            observer_->portState(true, {}); // Sparkplug B hook
        }
        publishStatus(false);
        return;
    }
    const bool first = !downSince_.has_value();
    if (first) {
        downSince_ = clock_.wall();
    }
    const std::string cause = "cannot open port " + line_.port + ": " + oneLine(why);
    reopenAt_ = now + backoff_.failed();
    if (first || cause != downCause_) {
        log("cannot open port " + line_.port + ": " + logLine(why) +
            "; trying again with back-off up to " + std::to_string(kMaxReopen.count() / 1000) +
            " s");
        downCause_ = cause;
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            publishGate(i, std::nullopt, "line down: " + downCause_);
        }
        if (observer_ != nullptr) {
            observer_->portState(false, cause); // Sparkplug B hook
        }
    }
    publishStatus(false);
}

void LineWorker::portLost(const std::string& cause) {
    log("port " + line_.port + " lost (" + cause + "); closed, reopening with back-off");
    driver_.close();
    open_ = false;
    downSince_ = clock_.wall();
    downCause_ = cause;
    if (observer_ != nullptr) {
        observer_->portState(false, cause); // Sparkplug B hook
    }
    for (std::size_t i = 0; i < gates_.size(); ++i) {
        publishGate(i, std::nullopt, "line down: " + cause);
    }
    reopenAt_ = clock_.now() + backoff_.failed();
    publishStatus(false);
}

// Line and station status: on every change, and every status interval
// (`periodic`) with the reads per second since the last one.
void LineWorker::publishStatus(bool periodic) {
    const SteadyTime now = clock_.now();
    const WallTime wall = clock_.wall();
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
    l["open"] = open_;
    l["state"] = open_ ? "up" : "down";
    l["cause"] = open_ ? nlohmann::json(nullptr) : nlohmann::json(downCause_);
    l["down_since"] = optionalTime(downSince_);
    l["reopen_at"] =
        open_ ? nlohmann::json(nullptr) : nlohmann::json(isoUtc(wallAt(wall, now, reopenAt_)));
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
    if (const std::uint64_t refused = refused_; refused > 0) {
        w["refused"] = refused;
    }
    l["writes"] = w;
    store_.set(topics_.lineStatus(line_.name),
               l.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    for (Station& st : stations_) {
        nlohmann::ordered_json s;
        s["ts"] = isoUtc(wall);
        s["station"] = st.address;
        s["state"] = st.health.skipped() ? "skipped" : "polled";
        s["skipped_until"] = st.health.skipped()
                                 ? nlohmann::json(isoUtc(wallAt(wall, now, st.health.retryAt())))
                                 : nlohmann::json(nullptr);
        s["last_good"] = optionalTime(st.counts.lastGood);
        s["consecutive_failures"] = st.health.consecutiveFailures();
        s["reads_per_second"] = rate(st.counts);
        s["reads"] = st.counts.reads;
        s["counts"] = counts(st.counts);
        store_.set(topics_.stationStatus(line_.name, st.address),
                   s.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (periodic) {
        lastStatus_ = now;
        nextStatus_ = now + statusEvery_;
    }
}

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
    if (open_) {
        driver_.close();
        open_ = false;
    }
    nlohmann::ordered_json l;
    l["ts"] = isoUtc(clock_.wall());
    l["port"] = line_.port;
    l["open"] = false;
    l["state"] = "stopped";
    store_.set(topics_.lineStatus(line_.name),
               l.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace draxo::serve
