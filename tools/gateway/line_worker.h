// One line of the gateway: its gates read on their intervals, writes
// from the broker done between two reads, stations that stop answering
// skipped, a lost port reopened with back-off, and everything published
// into the topic store. One thread per line runs it, so a line's trouble
// never slows another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "line_driver.h"
#include "line_engine/line_engine.h"
#include "payload.h"
#include "sparkplug/line_observer.h"
#include "store.h"

namespace draxo::serve {

using Clock = host::Clock;
using SystemClock = host::SystemClock;
using SteadyTime = host::SteadyTime;
using Millis = host::Millis;

class LineWorker : private host::LineSink {
  public:
    static constexpr std::size_t kMaxQueuedWrites = 32;
    static constexpr Millis kMaxReopen{30000};

    using Log = std::function<void(const std::string&)>;

    LineWorker(const LineConfig& line, const Topics& topics, double statusIntervalS,
               LineDriver& driver, TopicStore& store, Clock& clock, Log log = {});

    // From any thread. A full queue answers the write "refused" at once.
    void queueWrite(WriteRequest request);
    // From any thread: a request for this line refused before it was
    // queued, counted in the line's status.
    void countRefused() { ++refused_; }
    // From any thread: run() returns after the request in progress.
    void stop();

    // Does the one piece of work that is due (a read, a write with its
    // read-back, or an attempt to open the port) and answers when there is
    // work again.
    SteadyTime step();
    // The thread's loop: step() and wait, until stop(); then shutdown().
    void run();
    // Answers the writes still queued, closes the port and says so.
    void shutdown();

    const LineConfig& config() const { return line_; }
    // Sparkplug B hook: told every reading and change, on this line's thread.
    void setObserver(LineObserver* observer) { observer_ = observer; }
    bool portOpen() const { return engine_.portOpen(); }

  private:
    struct GateState {
        bool published = false;
        SteadyTime publishedAt{};
        bool lastGood = false;
        float lastValue = 0;
        std::string lastCause;
    };
    struct Counts {
        std::map<std::string, std::uint64_t> byCause; // "good" and the causes
        std::uint64_t reads = 0;
        std::uint64_t readsAtLastStatus = 0;
        std::optional<WallTime> lastGood;
        unsigned consecutiveFailures = 0;
        void add(const IoResult& r, WallTime when);
    };

    // What the line engine tells.
    std::optional<host::EngineWrite> nextWrite() override;
    void gateRead(std::size_t gate, const IoResult& result, bool probe,
                  host::StationHealth::Change change) override;
    void writeDone(const host::EngineWrite& write, const host::WriteAnswer& answer) override;
    void portOpened() override;
    void portDown(const std::string& cause, const std::string& detail, bool lost,
                  bool changed) override;

    static host::EngineConfig engineConfig(const LineConfig& line);
    Counts& countsOf(unsigned station);
    void answer(const WriteRequest& request, const char* outcome, const std::string& cause,
                std::optional<float> readBack);
    // A gate's value, or its failure; every-read or on-change as the gate
    // says, and a failure only when its cause changes.
    void publishGate(std::size_t index, std::optional<float> value, const std::string& cause);
    void publishStatus(bool periodic);
    void log(const std::string& text) const;

    LineConfig line_;
    Topics topics_;
    Millis statusEvery_;
    TopicStore& store_;
    Clock& clock_;
    Log log_;
    host::LineEngine engine_;

    std::vector<GateState> gates_;
    std::map<unsigned, Counts> stationCounts_;
    Counts counts_;
    std::map<std::string, std::uint64_t> writes_; // by outcome
    std::atomic<std::uint64_t> refused_{0};
    std::string downCause_;
    SteadyTime nextStatus_{};
    SteadyTime lastStatus_{};
    std::optional<WriteRequest> writing_; // the write the engine is doing

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WriteRequest> writesQueued_;
    bool stopping_ = false;
    LineObserver* observer_ = nullptr; // Sparkplug B hook
};

} // namespace draxo::serve
