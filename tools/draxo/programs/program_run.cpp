/*
 * Runs a list of program items through the host line engine and reports each item's result through
 * caller hooks in the list's order. ProgramPort is the engine's port: it opens the instance's port
 * and reads or writes one item by index, recording reads in a results vector shared with the sink.
 * ProgramSink is the engine's sink: after each read it asks hooks.decide whether to write a value
 * back, queues that write, and marks the item finished when no write follows, when the item was
 * not read, or when its write is answered. runProgramItems builds one engine gate per item and
 * steps the engine until it is done or hooks.stop asks to end.
 */
#include "program_run.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "errors.h"
#include "program_access.h"
#include "programs.h"
#include "values.h"

namespace draxo::tool {

namespace {

class ProgramPort : public host::LinePort {
  public:
    ProgramPort(host::Instance& instance, const std::vector<host::ProgramItem>& items,
                std::vector<ItemResult>& results)
        : instance_(instance), access_(instance), items_(items), results_(results) {}

    bool open(std::string& why) override {
        return host::openInstancePort(instance_, started_, why);
    }
    void close() override { instance_.closeCom(); }
    host::IoResult read(std::size_t i) override {
        ItemResult& res = results_[i];
        float value = 0;
        const host::Outcome o = access_.read(items_[i], value);
        // The read before a write is the one the result keeps.
        if (!res.written) {
            res.tried = true;
            res.read = o;
            res.value = value;
        }
        return host::ioResultOf(o, static_cast<double>(value));
    }
    host::IoResult write(std::size_t i, float value) override {
        results_[i].written = true;
        try {
            const host::WriteValue v =
                host::encodeWriteValue(items_[i].gate, static_cast<double>(value));
            return host::ioResultOf(access_.write(items_[i], v), 0);
        } catch (const host::InputError& e) {
            return {host::IoOutcome::NotSent, 0, e.what()};
        }
    }

  private:
    host::Instance& instance_;
    host::ProgramAccess access_;
    const std::vector<host::ProgramItem>& items_;
    std::vector<ItemResult>& results_;
    bool started_ = false;
};

class ProgramSink : public host::LineSink {
  public:
    ProgramSink(const ProgramRunHooks& hooks, std::vector<ItemResult>& results)
        : hooks_(hooks), results_(results), finished_(results.size(), false) {}

    std::optional<host::EngineWrite> nextWrite() override {
        // Hands the queued write over once and clears it, so each decided write is sent one time.
        auto w = pending_;
        pending_.reset();
        return w;
    }
    void gateRead(std::size_t i, const host::IoResult&, bool,
                  host::StationHealth::Change) override {
        if (results_[i].written) {
            return; // the read-back: its write's answer tells
        }
        // Without a decide hook nothing is written and each read finishes its item at once.
        std::optional<float> value = hooks_.decide ? hooks_.decide(i, results_[i]) : std::nullopt;
        if (value) {
            pending_ = host::EngineWrite{i, *value, i};
        } else {
            finish(i);
        }
    }
    void gateNotRead(std::size_t i, const host::NotRead& why) override {
        results_[i].notTried = why.kind == host::NotRead::Kind::StationSkipped
                                   ? notTriedText(why.station)
                                   : "not tried: port down (" + why.cause + ")";
        finish(i);
    }
    void writeDone(const host::EngineWrite& w, const host::WriteAnswer& a) override {
        results_[w.gate].write = a;
        finish(w.gate);
    }

  private:
    // Results go out in the items' order; a station given up early has its
    // rows told when their turn comes.
    void finish(std::size_t i) {
        // Example: with three items, finish(2) then finish(0) tells only item 0; finish(1) then
        // tells 1 and 2 in turn.
        finished_[i] = true;
        while (next_ < finished_.size() && finished_[next_]) {
            if (hooks_.done) {
                hooks_.done(next_, results_[next_]);
            }
            ++next_;
        }
    }

    const ProgramRunHooks& hooks_;
    std::vector<ItemResult>& results_;
    std::vector<bool> finished_;
    std::size_t next_ = 0;
    std::optional<host::EngineWrite> pending_;
};

} // namespace

// The count in the text is the same constant runProgramItems gives the engine as skipAfter.
std::string notTriedText(unsigned station) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "not tried: station %02u answered none of its last %u requests", station,
                  kSilentReadsToGiveUp);
    return text;
}

void runProgramItems(host::Instance& instance, const std::string& portName,
                     const std::vector<host::ProgramItem>& items, const ProgramRunHooks& hooks) {
    // Shared by reference between port and sink, and outlives both.
    std::vector<ItemResult> results(items.size());
    host::EngineConfig config;
    config.portName = portName;
    for (const host::ProgramItem& item : items) {
        config.gates.push_back({item.gate.station, host::Millis{0}, true});
    }
    // Stations that leave this many requests in a row unanswered are skipped, and their items
    // reach gateNotRead.
    config.skipAfter = kSilentReadsToGiveUp;
    ProgramPort port(instance, items, results);
    ProgramSink sink(hooks, results);
    host::SystemClock clock;
    host::LineEngine engine(config, port, sink, clock);
    // The stop hook is checked between engine steps; sleeping at most 250 ms at a time keeps an
    // interrupt from waiting on a distant deadline.
    while (!engine.onceDone() && !(hooks.stop && hooks.stop())) {
        const host::SteadyTime next = engine.step();
        if (next > clock.now()) {
            std::this_thread::sleep_until(std::min(next, clock.now() + host::Millis{250}));
        }
    }
}

} // namespace draxo::tool
