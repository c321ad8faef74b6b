// What the gateway's tests run against: a mosquitto of their own on
// 127.0.0.1 and a free port, rexsim lines on ptys, the gateway as a
// process (`draxo serve`), an MQTT client that records what it sees, and
// a pty relay that can make one controller of a line fall silent. Every
// process a fixture starts, it stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "child_process.h"

namespace gwtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// A child process with its standard error in a file (and its standard
// output on a pipe when asked). It gets SIGTERM should the test die.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const fs::path& stderrFile,
            bool pipeStdout = false);
    ~Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return child_.pid(); }
    // The next line of its output; empty when none came in time.
    std::string readLine(std::chrono::milliseconds timeout);
    void signal(int sig) { child_.signal(sig); }
    // Waits for the end; the exit status, or -1 when it did not end in time
    // (it is killed then), or 128+signal.
    int wait(std::chrono::milliseconds timeout);
    bool running() { return child_.running(); }
    // The number of open descriptors of the process.
    int openDescriptors() const;
    // CPU seconds the process has used so far (user and system).
    double cpuSeconds() const;
    draxo::host::ChildProcess& child() { return child_; }

  private:
    draxo::host::ChildProcess child_;
    bool killed_ = false;
};

fs::path binDir();
std::string slurp(const fs::path& file);
// Write requests a simulator's trace shows ("> EOT nn STX ...").
int writesInTrace(const std::string& trace);

// mosquitto on 127.0.0.1; stop() and start() again keep its port.
class Broker {
  public:
    struct Options {
        bool startNow = true;
        // Clients must log in as one of these (user, password).
        std::vector<std::pair<std::string, std::string>> users;
        // TLS only, with a certificate for 127.0.0.1 from a CA of its own.
        bool tls = false;
        // An ACL file's text (mosquitto's acl_file).
        std::string acl;
    };
    Broker() : Broker(Options{}) {}
    explicit Broker(Options options);
    ~Broker();
    void start();
    void stop();
    unsigned port() const { return port_; }
    // The CA that signed the broker's certificate (with Options::tls).
    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    // A file of its folder: "server.pem", "server.key", "ca.key", "mosquitto.log".
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

  private:
    void makeCertificates();
    TempDir dir_;
    Options options_;
    unsigned port_ = 0;
    std::unique_ptr<Process> proc_;
};

// rexsim on a pty, reachable through a short symlink, with its control
// socket, its trace and its journal.
class Sim {
  public:
    // `link` must be short: the driver takes port names of 11 characters.
    Sim(std::string link, std::vector<std::string> args);
    ~Sim();
    void start();
    void kill();
    const std::string& link() const { return link_; }
    std::string control(const std::string& command);
    std::string trace() const { return slurp(dir_ / "trace.txt"); }
    std::vector<nlohmann::json> journal() const;

  private:
    TempDir dir_;
    std::string link_;
    std::vector<std::string> args_;
    std::unique_ptr<Process> proc_;
};

// A pty of our own between the gateway and a simulator, passing every byte
// on, except the requests to a station that was made silent.
class Relay {
  public:
    Relay(std::string link, const std::string& simLink);
    ~Relay();
    const std::string& link() const { return link_; }
    void silence(unsigned station, bool silent);

  private:
    void run();
    std::string link_;
    int master_ = -1;
    int slave_ = -1;
    int sim_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<unsigned> silent_;
    std::thread thread_;
};

// `draxo serve` with a configuration written for it.
class Gateway {
  public:
    explicit Gateway(const std::string& config);
    ~Gateway();
    Process& process() { return *proc_; }
    std::string log() const { return slurp(dir_ / "serve.err"); }
    // SIGTERM; the exit status.
    int stop(int sig = 15);

  private:
    TempDir dir_;
    std::unique_ptr<Process> proc_;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::string correlation;
    bool hasCorrelation = false;
    Clock::time_point at;
    nlohmann::json json() const { return nlohmann::json::parse(payload, nullptr, false); }
};

// An MQTT client (libmosquitto) that records every message on its
// subscriptions.
class Probe {
  public:
    Probe(unsigned port, std::vector<std::string> filters, bool mqtt5 = true,
          std::string clientId = {}, std::pair<std::string, std::string> login = {},
          std::string caFile = {});
    ~Probe();

    // Publishes; with MQTT 5 `correlation` and `responseTopic` go as
    // properties when not empty.
    void publish(const std::string& topic, const std::string& payload, bool retain = false,
                 const std::string& correlation = {}, const std::string& responseTopic = {});

    std::vector<Received> all() const;
    std::vector<Received> on(const std::string& topic) const;
    // Waits until a message on `topic` satisfies `pred`; returns it.
    std::optional<Received> waitFor(const std::string& topic,
                                    const std::function<bool(const Received&)>& pred,
                                    std::chrono::milliseconds timeout = 10s);
    bool waitConnected(std::chrono::milliseconds timeout = 10s);
    void clear();

  private:
    static void onConnect(mosquitto*, void*, int);
    static void onSubscribe(mosquitto*, void*, int, int, const int*);
    static void onMessage(mosquitto*, void*, const mosquitto_message*);
    static void onMessage5(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);
    void record(const mosquitto_message* m, const mosquitto_property* props);

    mosquitto* mosq_ = nullptr;
    std::vector<std::string> filters_;
    bool mqtt5_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> messages_;
    bool connected_ = false;
    std::size_t subscribed_ = 0;
};

// A symlink name short enough for the driver (11 characters), unique in
// this process and unlikely to meet another's.
std::string shortLink();

// A good value for a gate payload: {"quality": "good", "value": v}.
bool goodValue(const Received& r, double v);

} // namespace gwtest
