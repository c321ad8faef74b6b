/*
 * Starts, drives and tears down what a gateway test runs against: a mosquitto broker, the rexsim
 * simulator on a pty, a relay thread between two ptys, the `draxo serve` process and a
 * libmosquitto client that records messages. Broker, Sim and Gateway each own a TempDir for their
 * configuration, logs and traces. Each child runs through Process, which writes its standard error
 * to a file in that folder, so a failure message can quote it with slurp. Broker and Sim wait
 * until their child is reachable before the constructor returns, and they throw through fail when
 * it is not. Probe's callbacks run on libmosquitto's own thread and share the message list and
 * flags with the waiting test thread under one mutex and condition variable.
 */
#include "gateway_rig.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "sim_process.h"

namespace gwtest {

namespace {

// Every setup failure ends as a std::runtime_error carrying this text, so a test sees it as an
// exception.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Checks the four directories in this order and returns the first executable found; when none has
// it, returns the bare name unchanged.
std::string where(const char* program) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        fs::path p = fs::path(dir) / program;
        if (::access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return program;
}

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back before the
// socket is closed. The port is free only at that moment and may be taken before mosquitto binds
// it, which is why the Broker constructor retries with a new port.
unsigned freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        fail("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool accepts(unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Raw mode turns off line editing, echo and byte translation, so relayed bytes pass unchanged. A
// descriptor that is not a terminal fails tcgetattr and is left as it is.
void makeRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
}

// mosquitto_lib_init must run before any client is created. The initializer of a function-local
// static runs exactly once, even when Probes are built from several threads.
void libraryInit() {
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

} // namespace

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so it needs a writable
    // buffer, here the string's own data.
    std::string tmpl = (fs::temp_directory_path() / "draxo-gw-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when the folder is already gone
    // or cannot be removed.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// Every fixture's child gets no standard input, standard output on a pipe only when pipeStdout is
// set, and standard error into stderrFile.
draxo::host::ChildOptions processOptions(const std::vector<std::string>& argv,
                                         const fs::path& stderrFile, bool pipeStdout) {
    draxo::host::ChildOptions o;
    o.argv = argv;
    o.in = draxo::host::Stream::null();
    o.out = pipeStdout ? draxo::host::Stream::pipe() : draxo::host::Stream::null();
    o.err = draxo::host::Stream::file(stderrFile, true);
    // A test that dies takes what it started with it.
    o.endWithUs = true;
    o.stopGrace = 5s;
    return o;
}

} // namespace

Process::Process(const std::vector<std::string>& argv, const fs::path& stderrFile, bool pipeStdout)
    : child_(processOptions(argv, stderrFile, pipeStdout)) {}

// Any result other than LineEnd::line gives an empty string, so a timeout and the end of output
// look the same to the caller.
std::string Process::readLine(std::chrono::milliseconds timeout) {
    std::string line;
    if (child_.readLine(line, timeout) != draxo::host::LineEnd::line) {
        return {};
    }
    return line;
}

// A timeout kills the child and sets killed_. From then on, every later wait returns -1 at once
// without waiting again.
int Process::wait(std::chrono::milliseconds timeout) {
    if (killed_) {
        return -1;
    }
    if (auto status = child_.wait(timeout)) {
        return status->shellCode();
    }
    child_.kill();
    killed_ = true;
    return -1;
}

// Counts the entries under /proc/<pid>/fd, one per open descriptor. When the folder cannot be
// read, the loop stops at the error, giving 0 or the count so far instead of throwing.
int Process::openDescriptors() const {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// Builds "/tmp/g" plus five base-36 digits, lowest digit first, from pid*64 plus a per-process
// counter, eleven characters in all. For example, pid 1000 and counter 0 give n = 64000, whose
// digits are 28, 13, 13, 1 and 0, which yields "/tmp/gsdd10". Five digits hold 36^5 values, so
// larger n are cut to their low digits.
std::string shortLink() {
    static std::atomic<unsigned> next{0};
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned n = static_cast<unsigned>(::getpid()) * 64 + next++;
    std::string s = "/tmp/g";
    for (int i = 0; i < 5; ++i) {
        s += digits[n % 36];
        n /= 36;
    }
    return s;
}

// A negative result from processCpuSeconds reads as zero.
double Process::cpuSeconds() const {
    return std::max(0.0, draxo::host::processCpuSeconds(pid()));
}

// The folder that draxo and rexsim are started from, fixed at compile time by
// GATEWAY_TEST_BIN_DIR.
fs::path binDir() {
    return GATEWAY_TEST_BIN_DIR;
}

// A line counts only when it holds both "> EOT" and " STX "; a line with EOT but no STX is not
// counted.
int writesInTrace(const std::string& trace) {
    int n = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.find("> EOT") != std::string::npos && line.find(" STX ") != std::string::npos) {
            ++n;
        }
    }
    return n;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The folder, certificates and password file are prepared before any start, because start() writes
// a configuration that names them. With startNow false, only a port is chosen, and a later start()
// uses it.
Broker::Broker(Options options) : options_(std::move(options)) {
    // mosquitto started as root reads its files as the user mosquitto.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    if (options_.tls) {
        makeCertificates();
    }
    if (!options_.users.empty()) {
        fs::path file = dir_ / "passwords";
        // mosquitto_passwd -b adds to an existing file, so the file is created empty first and
        // each user is added by a run of its own.
        std::ofstream(file).close();
        for (const auto& [user, password] : options_.users) {
            Process p({where("mosquitto_passwd"), "-b", file.string(), user, password},
                      dir_ / "mosquitto.log");
            if (p.wait(10s) != 0) {
                fail("mosquitto_passwd failed: " + slurp(dir_ / "mosquitto.log"));
            }
        }
        // Opened to group and others for the same reason as the folder: the broker may read it as
        // another user.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    }
    if (!options_.startNow) {
        port_ = freePort();
        return;
    }
    // A failed attempt drops its Process, so the next attempt starts a fresh mosquitto on a newly
    // chosen port; five failures end in fail.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        try {
            start();
            return;
        } catch (const std::exception&) {
            proc_.reset();
        }
    }
    fail("mosquitto did not start; see " + (dir_ / "mosquitto.log").string());
}

void Broker::makeCertificates() {
    std::ofstream(dir_ / "san.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir_.path().string() + "/";
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
         d + "ca.pem", "-days", "2", "-subj", "/CN=draxo test CA"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key", "-out",
         d + "server.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
         "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "san.cnf"},
    };
    // args is a copy, so the openssl path can go in front without changing steps.
    for (auto args : steps) {
        args.insert(args.begin(), where("openssl"));
        Process p(args, dir_ / "openssl.log");
        if (p.wait(30s) != 0) {
            fail("openssl: " + slurp(dir_ / "openssl.log"));
        }
    }
    // The key is made readable beyond the owner so that mosquitto, reading as another user, can
    // load it.
    fs::permissions(dir_ / "server.key", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
}

Broker::~Broker() {
    stop();
}

// The configuration is rewritten from options_ and the kept port_ on each start, so a restart
// after stop() listens on the same port. With persistence off, a restarted broker begins with no
// retained messages.
void Broker::start() {
    {
        // The inner scope closes, and so flushes, the file before mosquitto is started to read it.
        std::ofstream conf(dir_ / "mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "persistence false\n";
        if (options_.tls) {
            conf << "cafile " << (dir_ / "ca.pem").string() << "\ncertfile "
                 << (dir_ / "server.pem").string() << "\nkeyfile " << (dir_ / "server.key").string()
                 << "\n";
        }
        if (!options_.acl.empty()) {
            std::ofstream(dir_ / "acl") << options_.acl;
            fs::permissions(dir_ / "acl", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
            // "Denied PUBLISH" lines tell a test what the ACL stopped.
            conf << "acl_file " << (dir_ / "acl").string() << "\nlog_type all\n";
        }
        if (options_.users.empty()) {
            conf << "allow_anonymous true\n";
        } else {
            conf << "allow_anonymous false\npassword_file " << (dir_ / "passwords").string()
                 << "\n";
        }
    }
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{where("mosquitto"), "-c", (dir_ / "mosquitto.conf").string()},
        dir_ / "mosquitto.log");
    // Polls every 10 ms for up to 10 seconds, and fails at once if mosquitto has already exited,
    // quoting its log.
    auto until = Clock::now() + 10s;
    while (!accepts(port_)) {
        if (!proc_->running() || Clock::now() > until) {
            fail("mosquitto on port " + std::to_string(port_) +
                 " did not start: " + slurp(dir_ / "mosquitto.log"));
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Does nothing when no broker runs, so the destructor may follow an explicit stop(). A broker
// still running after 5 s is killed by wait.
void Broker::stop() {
    if (proc_) {
        proc_->signal(SIGTERM);
        proc_->wait(5s);
        proc_.reset();
    }
}

// Once the constructor returns, rexsim is running and has printed its pty.
Sim::Sim(std::string link, std::vector<std::string> args)
    : link_(std::move(link)), args_(std::move(args)) {
    start();
}

// The link is removed in every case, including after kill() has left proc_ empty.
Sim::~Sim() {
    if (proc_) {
        proc_->signal(SIGTERM);
        proc_->wait(5s);
    }
    ::unlink(link_.c_str());
}

// The fixed arguments come first and the test's args after them. Standard error is written to
// trace.txt, the file trace() reads; standard output goes to a pipe for readPtyPath.
void Sim::start() {
    std::vector<std::string> argv = {(binDir() / "rexsim").string(),
                                     "--link",
                                     link_,
                                     "--control",
                                     (dir_ / "ctl").string(),
                                     "--journal",
                                     (dir_ / "journal.jsonl").string(),
                                     "--trace",
                                     "--exit-after",
                                     "900"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    proc_ = std::make_unique<Process>(argv, dir_ / "trace.txt", true);
    try {
        // Waits up to 10 s for the pty line. The path is not kept; the failure message carries the
        // trace so far.
        draxo::host::readPtyPath(proc_->child(), 10s);
    } catch (const std::exception& e) {
        fail(std::string("rexsim printed no pty (") + e.what() + "): " + trace());
    }
}

// proc_ must hold a running simulator. SIGKILL cannot be caught, so rexsim ends without any
// cleanup of its own; start() may later bring up a new one with the same link and folder.
void Sim::kill() {
    proc_->signal(SIGKILL);
    proc_->wait(5s);
    proc_.reset();
}

// Opens one connection per command and sends the command with a newline. It reads the reply one
// byte at a time up to the first newline, which is dropped. A timeout or a closed peer ends the
// reply early with what came so far.
std::string Sim::control(const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A simulator that does not answer fails the test, it does not hang it.
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = (dir_ / "ctl").string();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fail("control socket: " + std::string(std::strerror(errno)));
    }
    std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        fail("control write");
    }
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        reply += c;
    }
    ::close(fd);
    return reply;
}

// Reads the journal as JSON Lines, one value per nonempty line. A line that is not valid JSON
// makes parse throw.
std::vector<nlohmann::json> Sim::journal() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(dir_ / "journal.jsonl"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

// Bytes flow from the gateway to the slave side, which link_ points at, then through the master to
// this relay's thread, and on to the simulator's pty at simLink; replies flow back the same way.
Relay::Relay(std::string link, const std::string& simLink) : link_(std::move(link)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        fail("posix_openpt");
    }
    std::string slave = ::ptsname(master_);
    // Held open, so that the pty outlives the gateway's closing it.
    slave_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    makeRaw(slave_);
    // Non-blocking, so send can retry on EAGAIN instead of blocking the relay thread.
    sim_ = ::open(simLink.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0 || sim_ < 0) {
        fail("relay: cannot open the ptys");
    }
    makeRaw(sim_);
    ::unlink(link_.c_str());
    if (::symlink(slave.c_str(), link_.c_str()) != 0) {
        fail("relay: symlink " + link_);
    }
    // The thread starts last, after every descriptor it uses is open.
    thread_ = std::thread([this] { run(); });
}

// run checks stop_ at least every 50 ms, so join returns soon after. The descriptors are closed
// only once the thread has ended.
Relay::~Relay() {
    stop_ = true;
    thread_.join();
    ::unlink(link_.c_str());
    ::close(sim_);
    ::close(slave_);
    ::close(master_);
}

// Takes effect at the next request's address; a request already being passed or dropped is not
// changed midway.
void Relay::silence(unsigned station, bool silent) {
    std::lock_guard lock(mutex_);
    if (silent) {
        silent_.insert(station);
    } else {
        silent_.erase(station);
    }
}

// A request starts with EOT and two digits of address; everything up to
// the next EOT belongs to it. Requests to a silent station are dropped.
void Relay::run() {
    // pending and dropping carry across reads, so an EOT and its two digits split over two reads
    // are still joined.
    std::string pending; // an EOT and what followed it, not decided yet
    bool dropping = false;
    // Retries on EAGAIN and EINTR until every byte is written; on any other error, the rest is
    // dropped.
    auto send = [](int fd, const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
        }
    };
    while (!stop_) {
        pollfd p[2] = {{master_, POLLIN, 0}, {sim_, POLLIN, 0}};
        // The 50 ms timeout keeps stop_ checked; errors and timeouts alike just go round again.
        if (::poll(p, 2, 50) <= 0) {
            continue;
        }
        char buf[512];
        // Bytes from the simulator pass unfiltered; only the gateway's requests are examined.
        if (p[1].revents & POLLIN) {
            ssize_t n = ::read(sim_, buf, sizeof buf);
            if (n > 0) {
                send(master_, std::string(buf, static_cast<std::size_t>(n)));
            }
        }
        if (p[0].revents & POLLIN) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            std::string out;
            for (ssize_t i = 0; i < n; ++i) {
                char b = buf[i];
                // An EOT flushes any earlier EOT that never got two more bytes, starts a new
                // pending request and ends any dropping.
                if (b == 0x04) {
                    out += pending; // a lone EOT, the end of an exchange
                    pending = std::string(1, b);
                    dropping = false;
                    continue;
                }
                if (!pending.empty()) {
                    pending += b;
                    // Decided at the third byte. For example, EOT '0' '7' with station 7 silent
                    // sets dropping, which discards these three bytes and everything up to the
                    // next EOT. EOT 'A' 'B' is not digits, gets 99 and is never dropped.
                    if (pending.size() == 3) {
                        bool digits = std::isdigit(static_cast<unsigned char>(pending[1])) &&
                                      std::isdigit(static_cast<unsigned char>(pending[2]));
                        unsigned station =
                            digits
                                ? static_cast<unsigned>((pending[1] - '0') * 10 + pending[2] - '0')
                                : 99;
                        {
                            std::lock_guard lock(mutex_);
                            dropping = digits && silent_.count(station) > 0;
                        }
                        if (!dropping) {
                            out += pending;
                        }
                        pending.clear();
                    }
                    continue;
                }
                if (!dropping) {
                    out += b;
                }
            }
            if (n < 0 && errno == EIO) {
                std::this_thread::sleep_for(10ms); // nobody has the slave open
            }
            // Bytes still pending at the end of this read are held back until later bytes decide
            // them; an empty out writes nothing.
            send(sim_, out);
        }
    }
}

// The configuration is written and closed before draxo starts. The gateway's standard error goes
// to serve.err, which log() returns.
Gateway::Gateway(const std::string& config) {
    {
        std::ofstream f(dir_ / "plant.toml");
        f << config;
    }
    proc_ = std::make_unique<Process>(std::vector<std::string>{(binDir() / "draxo").string(),
                                                               "serve", "--config",
                                                               (dir_ / "plant.toml").string()},
                                      dir_ / "serve.err");
}

// Signals only a gateway still running, so one that a test already stopped or saw exit is left
// alone.
Gateway::~Gateway() {
    if (proc_->running()) {
        stop();
    }
}

// Sends sig (15 is SIGTERM) and returns wait's result; after 20 s the gateway is killed and -1
// returned.
int Gateway::stop(int sig) {
    proc_->signal(sig);
    return proc_->wait(20s);
}

// The connection is made asynchronously, so the constructor returns before the broker is reached;
// waitConnected tells when every filter is subscribed. this is passed as user data, and each
// static callback casts it back. An empty clientId lets the library choose one.
Probe::Probe(unsigned port, std::vector<std::string> filters, bool mqtt5, std::string clientId,
             std::pair<std::string, std::string> login, std::string caFile)
    : filters_(std::move(filters)), mqtt5_(mqtt5) {
    libraryInit();
    mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, this);
    if (!caFile.empty()) {
        mosquitto_tls_set(mosq_, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (!login.first.empty()) {
        mosquitto_username_pw_set(mosq_, login.first.c_str(), login.second.c_str());
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &Probe::onConnect);
    mosquitto_subscribe_callback_set(mosq_, &Probe::onSubscribe);
    if (mqtt5) {
        mosquitto_message_v5_callback_set(mosq_, &Probe::onMessage5);
    } else {
        mosquitto_message_callback_set(mosq_, &Probe::onMessage);
    }
    // Reconnects after 1 to 2 s, without exponential backoff, from loop_start's thread, so a
    // broker restart is followed by a new connection and onConnect subscribes again.
    mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", static_cast<int>(port), 10);
    mosquitto_loop_start(mosq_);
}

// The client disconnects before the network thread is stopped, and is destroyed only after that
// thread, whose callbacks use this, has ended.
Probe::~Probe() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

// Runs on each connect and reconnect. A refused connection (rc nonzero) does nothing. subscribed_
// is reset so readiness counts only this connection's subscriptions, each at QoS 1.
void Probe::onConnect(mosquitto* m, void* self, int rc) {
    auto* p = static_cast<Probe*>(self);
    if (rc != 0) {
        return;
    }
    {
        std::lock_guard lock(p->mutex_);
        p->subscribed_ = 0;
    }
    for (const auto& f : p->filters_) {
        mosquitto_subscribe(m, nullptr, f.c_str(), 1);
    }
}

// Ready once every subscription is in place: messages published from then
// on reach it.
void Probe::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    // With no filters, no subscription is acknowledged, so connected_ stays false and
    // waitConnected waits out its timeout.
    auto* p = static_cast<Probe*>(self);
    std::lock_guard lock(p->mutex_);
    if (++p->subscribed_ == p->filters_.size()) {
        p->connected_ = true;
        p->cv_.notify_all();
    }
}

void Probe::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    static_cast<Probe*>(self)->record(m, nullptr);
}

void Probe::onMessage5(mosquitto*, void* self, const mosquitto_message* m,
                       const mosquitto_property* props) {
    static_cast<Probe*>(self)->record(m, props);
}

// Copies everything out, because the message and properties belong to the library for the callback
// only. A null payload gives an empty string. The correlation data is allocated by the read call,
// so it is freed here.
void Probe::record(const mosquitto_message* m, const mosquitto_property* props) {
    Received r;
    r.topic = m->topic;
    r.payload.assign(static_cast<const char*>(m->payload),
                     m->payload != nullptr ? static_cast<std::size_t>(m->payloadlen) : 0);
    r.retained = m->retain;
    r.at = Clock::now();
    void* data = nullptr;
    std::uint16_t len = 0;
    if (props != nullptr &&
        mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        r.correlation.assign(static_cast<const char*>(data), len);
        r.hasCorrelation = true;
        std::free(data);
    }
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(r));
    cv_.notify_all();
}

// Properties are added only with MQTT 5; with 3.1.1, props stays null. Messages go at QoS 1, and
// props is freed after the call.
void Probe::publish(const std::string& topic, const std::string& payload, bool retain,
                    const std::string& correlation, const std::string& responseTopic) {
    mosquitto_property* props = nullptr;
    if (mqtt5_ && !correlation.empty()) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<std::uint16_t>(correlation.size()));
    }
    if (mqtt5_ && !responseTopic.empty()) {
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    }
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, retain, props);
    mosquitto_property_free_all(&props);
}

// A copy taken under the lock, so the caller can read it while the callback thread keeps
// appending.
std::vector<Received> Probe::all() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<Received> Probe::on(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& m : messages_) {
        if (m.topic == topic) {
            out.push_back(m);
        }
    }
    return out;
}

// Scanning starts at the first message, so one recorded before the call also matches. seen resumes
// where the last scan stopped, so each message is tested once. nullopt comes only after the
// deadline, and only when no unscanned message remains.
std::optional<Received> Probe::waitFor(const std::string& topic,
                                       const std::function<bool(const Received&)>& pred,
                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    auto until = Clock::now() + timeout;
    for (;;) {
        for (; seen < messages_.size(); ++seen) {
            if (messages_[seen].topic == topic && pred(messages_[seen])) {
                return messages_[seen];
            }
        }
        if (cv_.wait_until(lock, until) == std::cv_status::timeout && seen == messages_.size()) {
            return std::nullopt;
        }
    }
}

bool Probe::waitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate form covers spurious wake-ups and a connection made before the call.
    return cv_.wait_for(lock, timeout, [&] { return connected_; });
}

// Drops recorded messages only; connected_ is kept.
void Probe::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

// json() parses without throwing, so a payload that is not JSON is not an object and yields false.
// A missing "value" reads as null and fails is_number. Numbers match within 1e-6.
bool goodValue(const Received& r, double v) {
    auto j = r.json();
    return j.is_object() && j.value("quality", "") == "good" && j["value"].is_number() &&
           std::abs(j["value"].get<double>() - v) < 1e-6;
}

} // namespace gwtest
