/*
 * Runs the poll command. A LineEngine reads each gate again and again over the command's instance,
 * and every outcome becomes a Sample that is counted in GateStats and is either streamed through
 * the SampleWriter or shown in a live view redrawn in place. PollPort adapts the instance to the
 * engine's port interface, and a local Sink turns the engine's callbacks into rows and log notes.
 * The loop steps the engine, redraws and sleeps until the next piece of work, until Ctrl-C, the
 * time limit or the round count stops it. Per-gate summaries and the exit status follow.
 */
#include "poller.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "line.h"
#include "line_engine/line_engine.h"
#include "platform_util.h"

namespace draxo::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Time since t, in the largest unit needed: 8.4 s gives "8.4s", 125 s gives "2m05s", 7380 s gives
// "2h03m"; "-" when there is no time.
std::string ageText(std::optional<std::chrono::system_clock::time_point> t) {
    if (!t) {
        return "-";
    }
    const double s = std::chrono::duration<double>(std::chrono::system_clock::now() - *t).count();
    char buf[32];
    if (s < 60) {
        std::snprintf(buf, sizeof buf, "%.1fs", s);
    } else if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%.0fm%02.0fs", std::floor(s / 60), std::fmod(s, 60));
    } else {
        std::snprintf(buf, sizeof buf, "%.0fh%02.0fm", std::floor(s / 3600),
                      std::floor(std::fmod(s, 3600) / 60));
    }
    return buf;
}

std::string msOpt(std::optional<double> v) {
    if (!v) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", *v);
    return buf;
}

std::string two(unsigned n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u", n);
    return buf;
}

// The live view: the table redrawn in place below what was printed
// before it, and a pane with the latest distinct log lines.
class LiveView {
  public:
    // Hides the cursor while the view exists; the destructor shows it again.
    LiveView(std::ostream& out, int verbose) : out_(out), verbose_(verbose) { out_ << "\x1b[?25l"; }
    ~LiveView() { out_ << "\x1b[?25h" << std::flush; }

    // A message that comes again (the same refusal every round) moves to
    // the bottom with a count instead of pushing out the others.
    void log(const std::string& key, std::chrono::system_clock::time_point when) {
        std::lock_guard lock(mutex_);
        unsigned long count = 1;
        // An existing line with the same key is removed and added again at the end with its count
        // plus one; the pane keeps at most 50 lines and drops the oldest.
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (it->key == key) {
                count = it->count + 1;
                lines_.erase(it);
                break;
            }
        }
        lines_.push_back({key, clockText(when).substr(0, 8), count});
        if (lines_.size() > 50) {
            lines_.pop_front();
        }
    }
    void driverMessage(const host::Message& m) {
        // Class 8 messages are shown only when the verbosity is 1 or more.
        if (m.messageClass == 8 && verbose_ < 1) {
            return;
        }
        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex_);
            // The lock is released before log takes it again: std::mutex is not recursive, so
            // calling log inside this block would deadlock. Only a message for which fold returns
            // text is logged.
            text = folder_.fold(m);
        }
        if (text) {
            log("[" + std::to_string(m.messageClass) + "] " + *text, m.when);
        }
    }

    void draw(LiveFrame frame) {
        {
            std::lock_guard lock(mutex_);
            for (const PaneLine& l : lines_) {
                frame.log.push_back(l.when + " " + l.key +
                                    (l.count > 1 ? "  (x" + std::to_string(l.count) + ")" : ""));
            }
        }
        frame.logTitle = std::string("-- log") + (verbose_ < 1 ? " (class 8 with -v)" : "") + " --";
        const TerminalSize size = terminalSize();
        std::string move;
        // size_ starts at 0 x 0, so the first draw counts as a change; with nothing drawn yet, it
        // prints below the earlier output instead of clearing the screen.
        if (size != size_) {
            // Lines drawn for another size may have wrapped: start afresh.
            move = drawn_ > 0 ? "\x1b[H\x1b[2J" : "";
            size_ = size;
        } else if (drawn_ > 0) {
            // Moves the cursor up over the lines of the last frame and back to the first column,
            // so the new frame overwrites the old one.
            move = "\x1b[" + std::to_string(drawn_) + "A\r";
        }
        const std::vector<std::string> lines = renderLive(frame, size.columns, size.rows);
        std::string text = move;
        for (const std::string& l : lines) {
            // Each line erases whatever the old line had to its right, and the final erase removes
            // old lines below when the frame got shorter.
            text += l + "\x1b[K\n";
        }
        text += "\x1b[J";
        drawn_ = lines.size();
        out_ << text << std::flush;
    }

  private:
    struct PaneLine {
        std::string key;
        std::string when;
        unsigned long count;
    };
    std::ostream& out_;
    int verbose_;
    std::mutex mutex_;
    std::deque<PaneLine> lines_;
    MessageFolder folder_;
    TerminalSize size_{0, 0};
    std::size_t drawn_ = 0;
};

} // namespace

namespace {

// The line as the engine runs it: the command's instance, its port opened
// already by the command; reopened after a loss.
class PollPort : public host::LinePort {
  public:
    // last_ holds one Outcome per gate, at the same index as in gates.
    PollPort(host::Instance& inst, std::vector<host::Gate>& gates)
        : inst_(inst), gates_(gates), last_(gates.size()) {}

    bool open(std::string& why) override { return host::openInstancePort(inst_, started_, why); }
    void close() override { inst_.closeCom(); }
    host::IoResult read(std::size_t gate) override {
        // The raw outcome is kept so that sink.read, which gets only the IoResult, can build a
        // Sample from port.last(gate).
        last_[gate] = inst_.read(gates_[gate]);
        return host::ioResultOf(last_[gate], gates_[gate].value());
    }
    // Any write is reported as not sent.
    host::IoResult write(std::size_t, float) override {
        return {host::IoOutcome::NotSent, 0, "poll does not write"};
    }
    const host::Outcome& last(std::size_t gate) const { return last_[gate]; }

  private:
    host::Instance& inst_;
    std::vector<host::Gate>& gates_;
    std::vector<host::Outcome> last_;
    bool started_ = false;
};

} // namespace

int runPoll(Line& line, const std::vector<GateEntry>& entries, const PollOptions& options,
            SampleWriter& writer, std::ostream& out) {
    host::Instance& inst = line.instance();
    Display& display = line.display();
    // gates, stats and reports share the index of entries; the engine names gates by that index.
    std::vector<host::Gate> gates;
    for (const GateEntry& e : entries) {
        gates.push_back(line.gate(e));
    }
    std::vector<GateStats> stats(gates.size());
    std::vector<unsigned long> reports(gates.size(), 0);
    bool anyFailed = false;

    std::unique_ptr<LiveView> view;
    if (options.live) {
        view = std::make_unique<LiveView>(out, display.verbose());
        display.setLive(true);
        LiveView* v = view.get();
        // The listener holds a raw pointer to the view, so it is replaced before view.reset() at
        // the end.
        inst.setListener([v](const host::Message& m) { v->driverMessage(m); });
    }
    auto note = [&](const std::string& text) {
        if (view) {
            view->log("draxo: " + text, std::chrono::system_clock::now());
        } else {
            display.info(text);
        }
    };

    // Every gate is read at the same interval; skipAfter is at least 1, and retry is the seconds
    // rounded to whole ms, e.g. 2.5 gives 2500 ms.
    host::EngineConfig config;
    config.portName = line.port();
    for (const GateEntry& e : entries) {
        config.gates.push_back({e.address.station, std::chrono::milliseconds(options.intervalMs)});
    }
    config.skipAfter = std::max(1u, options.skipAfter);
    config.retry = std::chrono::milliseconds(std::llround(options.retryAfterS * 1000.0));
    std::vector<unsigned> stations;
    for (const GateEntry& e : entries) {
        stations.push_back(e.address.station);
    }
    std::sort(stations.begin(), stations.end());
    stations.erase(std::unique(stations.begin(), stations.end()), stations.end());

    const auto started = Clock::now();
    auto roundStart = started;
    unsigned long round = 0, roundsNotRun = 0;
    bool overrunNoted = false;
    std::ostringstream retryStream;
    retryStream << options.retryAfterS;
    const std::string retryText = retryStream.str();

    auto timeUp = [&] {
        // A seconds limit of 0 or less, or a count of 0, means no limit.
        return options.seconds > 0 &&
               std::chrono::duration<double>(Clock::now() - started).count() >= options.seconds;
    };
    auto done = [&] {
        return interrupted() || timeUp() || (options.count != 0 && round >= options.count);
    };

    PollPort port(inst, gates);
    host::SystemClock clock;
    struct Sink : host::LineSink {
        std::function<void(std::size_t, const host::IoResult&, host::StationHealth::Change)> read;
        std::function<void(std::size_t, const host::NotRead&)> notRead;
        std::function<void(const std::string&, bool, bool)> down;
        std::function<void()> opened, silent;
        void gateRead(std::size_t g, const host::IoResult& r, bool,
                      host::StationHealth::Change c) override {
            read(g, r, c);
        }
        void gateNotRead(std::size_t g, const host::NotRead& why) override { notRead(g, why); }
        void writeDone(const host::EngineWrite&, const host::WriteAnswer&) override {}
        void portOpened() override { opened(); }
        void portDown(const std::string& cause, const std::string&, bool lost,
                      bool changed) override {
            down(cause, lost, changed);
        }
        void portSilent() override { silent(); }
    } sink;
    // The sink's std::function members are assigned below, after the engine is built but before
    // its first step; a call through an empty one would throw std::bad_function_call.
    host::LineEngine engine(config, port, sink, clock);

    // A row for the gate; a round is over when every gate has had its row.
    auto record = [&](std::size_t i, const Sample& s) {
        if (options.count != 0 && reports[i] >= options.count) {
            return; // its rounds are done; the others' are not yet
        }
        ++reports[i];
        stats[i].add(s);
        if (s.status != Sample::Status::Ok) {
            anyFailed = true;
        }
        if (!view) {
            writer.stream(s);
        }
        // The round is the fewest rows any gate has had, so it advances only when every gate has
        // reported again. E.g. three gates with 2, 2 and 1 rows are in round 1; the third gate's
        // next row makes it round 2.
        const unsigned long least = *std::min_element(reports.begin(), reports.end());
        if (least > round) {
            round = least;
            const auto now = Clock::now();
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - roundStart);
            roundStart = now;
            // Reported at most once per run, and only with a nonzero interval and an open port.
            if (options.intervalMs > 0 && took.count() > options.intervalMs && !overrunNoted &&
                engine.portOpen()) {
                overrunNoted = true;
                note("a round took " + std::to_string(took.count()) +
                     " ms, longer than --interval " + std::to_string(options.intervalMs) +
                     " ms: rounds follow each other without a pause");
            }
        }
    };
    bool portDown = false;
    std::string downCause;
    sink.read = [&](std::size_t i, const host::IoResult&, host::StationHealth::Change change) {
        // The sample is built from the outcome PollPort kept for this gate, not from the IoResult
        // the engine passed.
        record(i, readSample(entries[i], gates[i], port.last(i)));
        const unsigned st = entries[i].address.station;
        if (change == host::StationHealth::Change::Skipped) {
            note("station " + two(st) + " offline: no answer; tried every " + retryText +
                 " s from now");
        } else if (change == host::StationHealth::Change::Back) {
            note("station " + two(st) + " back online");
        }
    };
    sink.notRead = [&](std::size_t i, const host::NotRead& why) {
        if (why.kind == host::NotRead::Kind::PortDown) {
            // Counted only on gate 0's row, so a round in which gate 0 was not read because the
            // port was down counts once.
            if (i == 0) {
                ++roundsNotRun;
            }
            record(i, notRead(entries[i], "port down (" + why.cause + ")"));
        } else {
            // How often it is tried is on the stations line.
            record(i, notRead(entries[i], "station " + two(why.station) + " offline"));
        }
    };
    sink.opened = [&] {
        // A reopen is noted only after the port was down; the first open adds no note.
        if (portDown) {
            note("port " + line.port() + " reopened");
        }
        portDown = false;
    };
    sink.silent = [&] { note("no station answers: closing and reopening port " + line.port()); };
    sink.down = [&](const std::string& cause, bool lost, bool changed) {
        // Noted only when the port was lost or changed is set, so repeated failed reopens do not
        // flood the log; portDown and downCause are updated either way.
        if (lost) {
            note("port " + line.port() + " lost (" + cause + "); reopening with back-off");
        } else if (changed) {
            note("port " + line.port() + " cannot be reopened (" + cause +
                 "); trying again with back-off");
        }
        portDown = true;
        downCause = cause;
    };

    auto redraw = [&] {
        if (!view) {
            return;
        }
        LiveFrame f;
        f.heading = options.title + "  " + line.port() + (portDown ? " DOWN" : " open") +
                    "  round " + std::to_string(round) + "  every " +
                    std::to_string(options.intervalMs) + " ms  Ctrl-C stops";
        for (std::size_t i = 0; i < gates.size(); ++i) {
            const GateStats& st = stats[i];
            LiveRow r;
            r.gate = entries[i].address.text;
            // A gate addressed under selectors shows the request it is read under beside its text.
            if (entries[i].address.needs != 0 && !entries[i].request.empty()) {
                r.gate += " " + entries[i].request; // the selectors it is read under
            }
            r.name = entries[i].name.empty() ? "-" : entries[i].name;
            r.value = st.lastGood ? st.lastGoodValue : "-";
            // After a failure, the last good value stays visible in parentheses, so it does not
            // read as current.
            if (st.last && st.last->status != Sample::Status::Ok && st.lastGood) {
                r.value = "(" + st.lastGoodValue + ")";
            }
            r.status = !st.last                                ? "waiting"
                       : st.last->status == Sample::Status::Ok ? "ok"
                                                               : st.last->cause;
            r.good = std::to_string(st.good);
            r.bad = std::to_string(st.badAnswer);
            r.noAnswer = std::to_string(st.noAnswer);
            r.p50 = msOpt(st.percentile(50));
            r.p99 = msOpt(st.percentile(99));
            r.age = ageText(st.lastRead);
            r.lastGood = st.lastGood ? clockText(*st.lastGood) : "-";
            f.rows.push_back(r);
        }
        f.stations = "stations:";
        for (unsigned s : stations) {
            f.stations += "  " + two(s) + " ";
            f.stations += !engine.health(s).skipped() ? "online"
                                                      : "OFFLINE (tried every " + retryText + " s)";
        }
        f.port =
            portDown ? "port: DOWN (" + downCause + "), reopening with back-off" : "port: open";
        view->draw(std::move(f));
    };

    for (std::size_t i = 0; i < gates.size(); ++i) {
        // A gate that did not parse fails the command even if every read is ok.
        if (!gates[i].parsed()) {
            anyFailed = true;
        }
    }
    for (const std::string& n : options.notes) {
        note(n);
    }
    redraw();
    while (!done()) {
        const auto next = engine.step();
        redraw();
        // Until the next piece of work, redrawing the ages; a dead port
        // costs no CPU while it waits for its next attempt.
        while (!done() && Clock::now() < next) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            // Sleeps at most 250 ms, so the ages are redrawn at least that often. The extra 1 ms
            // makes up for the truncating cast, so the loop does not spin on zero-length sleeps
            // just before next.
            sleepInterruptible(static_cast<unsigned>(std::min<long long>(left.count() + 1, 250)));
            redraw();
        }
    }
    redraw();
    // Driver messages go back to the display before the view that the old listener points to is
    // destroyed.
    inst.setListener([&display](const host::Message& m) { display.driverMessage(m); });
    view.reset();
    display.setLive(false);
    if (options.live) {
        out << "\n";
    }
    if (roundsNotRun > 0) {
        display.info(std::to_string(round) + " rounds, " + std::to_string(roundsNotRun) +
                     " of them not run (port down)");
    }
    if (!options.live) {
        for (std::size_t i = 0; i < gates.size(); ++i) {
            const GateStats& st = stats[i];
            display.info(entries[i].address.text + ": " + std::to_string(st.good) + " good, " +
                         std::to_string(st.badAnswer) + " bad answer, " +
                         std::to_string(st.noAnswer) + " no answer, " + std::to_string(st.notRead) +
                         " not read, p50 " + msOpt(st.percentile(50)) + " ms, p99 " +
                         msOpt(st.percentile(99)) + " ms");
        }
    }
    writer.flush();
    // 1 when any recorded row was not Ok or any gate did not parse, else 0.
    return anyFailed ? 1 : 0;
}

} // namespace draxo::tool
