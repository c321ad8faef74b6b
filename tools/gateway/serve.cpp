/*
 * Runs the gateway command. It loads the configuration and, unless only a check is asked for,
 * loads the driver, starts the Gateway and blocks until SIGINT or SIGTERM. It then stops the
 * gateway and ends the driver lines, in that order. Messages go to standard error through say(),
 * and broker state changes also go to the service manager's status line through notifyStatus. A
 * configuration error, a driver that fails to load, or a gateway that fails to start returns 2; a
 * check or a stop by signal returns 0.
 */
#include "serve.h"

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "config.h"
#include "gateway.h"
#include "host_line_driver.h"

namespace draxo::serve {

namespace {

void say(const std::string& text) {
    // The gateway and its threads all log through say(); the static mutex keeps their lines from
    // interleaving on standard error.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << "draxo serve: " << text << std::endl;
}

// The service manager's status line (systemctl status), when it runs the
// gateway with a notify socket; nothing otherwise.
void notifyStatus(const std::string& text) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    // Only a path starting with '/' or with '@' (an abstract socket) is taken; anything else sends
    // nothing.
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) {
        return;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::size_t n = std::strlen(path);
    // A path that does not fit sun_path is dropped, not cut short.
    if (n >= sizeof a.sun_path) {
        return;
    }
    std::memcpy(a.sun_path, path, n);
    if (a.sun_path[0] == '@') {
        // The address length passed to sendto is offsetof(sun_path) + n, with no terminator
        // counted; for an abstract name, that length marks where the name ends.
        a.sun_path[0] = '\0'; // an abstract socket
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // The notify protocol separates its assignments by newlines, so logLine keeps the status on
    // one line.
    const std::string message = "STATUS=" + logLine(text);
    ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
    ::close(fd);
}

// One line of totals and broker settings, then one indented line for each serial line, and the
// Sparkplug edge node only when it is configured.
std::string summary(const Config& c) {
    std::ostringstream s;
    std::size_t gates = 0;
    for (const auto& l : c.lines) {
        gates += l.gates.size();
    }
    s << c.lines.size() << (c.lines.size() == 1 ? " line, " : " lines, ") << gates
      << (gates == 1 ? " gate" : " gates") << "; broker " << c.broker.host << ":" << c.broker.port
      << " as " << c.broker.clientId << (c.broker.tls ? " over TLS" : "") << ", MQTT "
      << (c.broker.mqtt5 ? "5" : "3.1.1") << ", QoS " << c.broker.qos << "; topics under "
      << c.prefix << "/";
    for (const auto& l : c.lines) {
        s << "\n  line " << l.name << ": port " << l.port << ", " << l.baud << " baud, stations";
        for (unsigned st : l.stations) {
            s << ' ' << st;
        }
        s << ", " << l.gates.size() << (l.gates.size() == 1 ? " gate" : " gates");
    }
    if (c.sparkplug) { // Sparkplug B hook
        s << "\n  Sparkplug B edge node spBv1.0/" << c.sparkplug->groupId << "/"
          << c.sparkplug->edgeNodeId
          << (c.sparkplug->json ? ", beside the JSON topics" : ", JSON topics off")
          << (c.sparkplug->primaryHostId.empty() ? ""
                                                 : ", primary host " + c.sparkplug->primaryHostId)
          << "; bdSeq in " << c.sparkplug->stateFile;
    }
    return s.str();
}

} // namespace

int runServe(const ServeOptions& options) {
    LoadResult loaded = loadConfig(options.configFile);
    if (!loaded.ok()) {
        for (const auto& e : loaded.errors) {
            std::cerr << e.text() << '\n';
        }
        std::cerr << "draxo serve: " << loaded.errors.size()
                  << (loaded.errors.size() == 1 ? " error" : " errors") << " in "
                  << options.configFile << "; nothing started\n";
        // Each error is printed first, then a count; the driver is not loaded and nothing is
        // started.
        return 2;
    }
    const Config& config = loaded.config;
    // A check stops after the configuration, without loading the driver, and exits 0 with the
    // summary on standard output.
    if (options.check) {
        std::cout << options.configFile << ": good. " << summary(config) << '\n';
        return 0;
    }

    // The stop signals are taken by this thread alone, in sigwait below;
    // every thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocking happens before any thread starts, so no other thread can take SIGINT or SIGTERM and
    // end the process before the stop sequence runs.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a closed socket or pipe returns an error instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<DriverLines> lines;
    try {
        // A driver that fails to load ends the run with 2 before the gateway is built.
        lines = std::make_unique<DriverLines>(options.driver);
    } catch (const std::exception& e) { // LoadError: what is missing, by name
        std::cerr << "draxo serve: " << e.what() << '\n';
        return 2;
    }

    say("starting: " + summary(config));
    int stopSignal = 0;
    {
        // The gateway lives in this block, so its destructor runs before lines->end(), and the
        // factory it got from the lines is never used after the lines end.
        Gateway gateway(config, lines->factory(), DriverLines::valueCheck(), say);
        gateway.onBrokerState([](const MqttLink::State& s) {
            // Each broker state change becomes the service status, for example "broker
            // unreachable: <reason>".
            notifyStatus("broker " + s.state + (s.reason.empty() ? "" : ": " + s.reason));
        });
        std::string why;
        if (!gateway.start(why)) {
            say("cannot start: " + why);
            // The driver lines are ended on this path too, before returning 2.
            lines->end();
            return 2;
        }
        // Waits here until one of the two blocked signals is pending; stopSignal then tells which
        // one it was.
        sigwait(&stopSignals, &stopSignal);
        say(std::string(stopSignal == SIGINT ? "SIGINT" : "SIGTERM") +
            ": finishing the requests in progress");
        gateway.stop();
    }
    lines->end();
    say("stopped");
    return 0;
}

} // namespace draxo::serve
