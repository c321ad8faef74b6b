/*
 * Turns one text command into one reply line against the simulator's Model, and serves those
 * commands over a non-blocking UNIX stream socket. handleCommand splits the line into words and
 * answers dump and stats directly. It hands CSV paths to dumpCsv or loadCsv. For get and set it
 * checks the address and then the request text through parsePollText before it reads or writes the
 * model. ControlServer owns the listening socket and its clients: the caller polls the descriptors
 * from fds() and calls service() when any is ready. service() accepts every waiting connection,
 * reads what each client has sent and answers each complete line through the handler passed in.
 */
#include "control.h"

#include "program_csv.h"
#include "protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rexsim {

namespace {
// A client whose unfinished input grows past this many bytes without a newline is disconnected.
constexpr size_t kMaxLine = 4096;

// One or two decimal digits, so 0 to 99; whether a station answers there is checked by the caller.
bool parseAddr(const std::string& s, int& addr) {
    if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    addr = std::stoi(s);
    return true;
}

// Written beside the target and renamed, so that a failure leaves no half
// file under the name asked for.
std::string dumpCsv(const Model& model, const std::string& path) {
    // The pid in the temporary name keeps two simulators dumping to the same path from sharing one
    // temporary file.
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) {
        return "ERR cannot write " + tmp + ": " + std::strerror(errno);
    }
    std::size_t rows = writeProgramCsv(model, out);
    out.close();
    // close flushes, so a failed flush also shows in !out; the message uses errno from whichever
    // step failed.
    if (!out || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string e = std::strerror(errno);
        std::remove(tmp.c_str());
        return "ERR cannot write " + path + ": " + e;
    }
    return "OK " + std::to_string(rows);
}

std::string loadCsv(Model& model, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return "ERR cannot read " + path + ": " + std::strerror(errno);
    }
    ProgramLoad r = loadProgramCsv(model, in);
    return r.ok ? "OK " + std::to_string(r.rows) : "ERR " + r.error;
}
} // namespace

// Lists only present stations. Under "values" goes each Plain-group identifier, read as a poll
// would get it. Under "selected" goes each entry of the station's written(), keyed by refText.
nlohmann::json dumpModel(const Model& model) {
    nlohmann::json stations = nlohmann::json::object();
    for (int a = 0; a < kStations; ++a) {
        if (!model.present(a)) {
            continue;
        }
        nlohmann::json values = nlohmann::json::object();
        for (int i = 0; i < kIdentifierCount; ++i) {
            if (kIdentifiers[i].group == Group::Plain) {
                values[kIdentifiers[i].id] = model.readText(a, ValueRef{i, -1, -1});
            }
        }
        nlohmann::json grouped = nlohmann::json::object();
        for (const auto& [ref, v] : model.station(a).written()) {
            grouped[refText(ref)] = formatValue(kIdentifiers[ref.id], v);
        }
        stations[std::to_string(a)] = {{"values", values}, {"selected", grouped}};
    }
    return {{"stations", stations}};
}

std::string handleCommand(Model& model, const std::function<nlohmann::json()>& stats,
                          const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) {
        w.push_back(s);
    }
    if (w.empty()) {
        return "ERR empty command";
    }
    // Each keyword needs its exact word count; "dump all", for example, falls through to the usage
    // reply.
    if (w[0] == "dump" && w.size() == 1) {
        return dumpModel(model).dump();
    }
    if (w[0] == "stats" && w.size() == 1) {
        return stats ? stats().dump() : "{}";
    }
    if ((w[0] == "dump-csv" || w[0] == "load-csv") && w.size() >= 2) {
        // The path is the rest of the line, blanks and all.
        std::string path = line.substr(line.find(w[0]) + w[0].size());
        path.erase(0, path.find_first_not_of(" \t"));
        path.erase(path.find_last_not_of(" \t") + 1);
        return w[0] == "dump-csv" ? dumpCsv(model, path) : loadCsv(model, path);
    }
    bool get = w[0] == "get" && w.size() == 3;
    bool set = w[0] == "set" && w.size() == 4;
    if (!get && !set) {
        return "ERR usage: get ADDR TEXT | set ADDR TEXT VALUE | dump | stats | dump-csv PATH | "
               "load-csv PATH";
    }
    int addr = 0;
    // A malformed address and an absent station get the same reply.
    if (!parseAddr(w[1], addr) || !model.present(addr)) {
        return "ERR no station " + w[1];
    }
    // The text is parsed like a poll's request, so get and set accept what a host would send.
    ParsedText p = parsePollText(w[2]);
    if (p.status == ParseStatus::Malformed) {
        return "ERR malformed request text " + w[2];
    }
    if (p.status == ParseStatus::Unknown) {
        return "ERR unknown identifier " + w[2];
    }
    if (get) {
        return model.readText(addr, p.ref);
    }
    WriteStatus s = model.write(addr, p.ref, w[3], true);
    return s == WriteStatus::Ok ? "OK" : std::string("ERR ") + writeStatusName(s);
}

// The socket file is unlinked only when this server bound it.
ControlServer::~ControlServer() {
    for (auto& c : clients_) {
        ::close(c.fd);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
}

std::string ControlServer::listenAt(const std::string& path) {
    sockaddr_un sa{};
    // sun_path must hold the path and its terminating zero, hence the greater-or-equal test.
    if (path.empty() || path.size() >= sizeof sa.sun_path) {
        return "control socket path too long: " + path;
    }
    struct stat st {};
    // lstat does not follow a symlink, so a symlink at the path is refused rather than having its
    // target replaced.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return "not replacing " + path + ": exists and is not a socket";
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
        std::string e = std::strerror(errno);
        ::close(fd);
        return "control socket " + path + ": " + e;
    }
    listenFd_ = fd;
    path_ = path;
    return "";
}

std::vector<int> ControlServer::fds() const {
    std::vector<int> out;
    if (listenFd_ >= 0) {
        out.push_back(listenFd_);
    }
    for (const auto& c : clients_) {
        out.push_back(c.fd);
    }
    return out;
}

void ControlServer::service(const std::function<std::string(const std::string&)>& handler) {
    if (listenFd_ < 0) {
        return;
    }
    for (;;) {
        // Accepts until accept4 fails, normally with EAGAIN once nothing is waiting. Accepted
        // sockets are non-blocking too, so the reads below never wait.
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        clients_.push_back(Client{fd, {}});
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
        bool closeIt = false;
        char buf[1024];
        // Drains whatever is buffered. A return of 0 means the peer closed. Errors other than
        // EAGAIN, EWOULDBLOCK or EINTR also mark the client for closing, but lines already
        // received are still answered first.
        for (;;) {
            ssize_t n = ::read(it->fd, buf, sizeof buf);
            if (n > 0) {
                it->in.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                closeIt = true;
            }
            break;
        }
        size_t nl;
        bool dead = false;
        // Lines are answered in order, and a trailing carriage return is dropped, so CRLF clients
        // work.
        while (!dead && (nl = it->in.find('\n')) != std::string::npos) {
            std::string line = it->in.substr(0, nl);
            it->in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            std::string reply = handler(line) + "\n";
            // Replies are short; a client that does not read them within a
            // moment is dropped rather than stalling the line.
            size_t off = 0;
            while (off < reply.size()) {
                ssize_t w = ::send(it->fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (w > 0) {
                    off += static_cast<size_t>(w);
                    continue;
                }
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd p{it->fd, POLLOUT, 0};
                    // Waits up to 200 ms for room each time the socket is full. A timeout or a
                    // send error marks the client dead and leaves its remaining lines unanswered.
                    if (::poll(&p, 1, 200) > 0) {
                        continue;
                    }
                }
                dead = true;
                break;
            }
        }
        closeIt = closeIt || dead;
        // Checked after complete lines are taken out, so only an unfinished remainder counts.
        if (it->in.size() > kMaxLine) {
            closeIt = true; // no line end in sight
        }
        if (closeIt) {
            ::close(it->fd);
            // erase returns the next element, so no client is skipped.
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace rexsim
