/*
 * Turns a byte-level trace of serial traffic into lines people can read. parseTapRecord reads one
 * "T1" text record (open, close, dropped, or hex bytes read or written on a handle). TraceDecoder
 * keeps state for each handle: each write becomes one '>' line. Bytes read afterwards are gathered
 * into one '<' line, which is emitted once the reply looks complete or the next event on that
 * handle ends it. On POSIX systems WireTap makes a pipe and puts its write end in an environment
 * variable for the comm layer; a detached thread then parses the pipe's lines into the decoder
 * under a mutex. drain writes a mark line and waits for the reader to reach it. On Windows start
 * throws.
 */
#include "wire_trace.h"

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "errors.h"
#include "messages.h"

#if !defined(_WIN32)
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "draxo/posix_port.h"
#endif

namespace draxo::host {

namespace {

constexpr char kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05, kAck = 0x06, kNak = 0x15;

const char* controlName(char c) {
    switch (c) {
    case kStx:
        return "STX";
    case kEtx:
        return "ETX";
    case kEot:
        return "EOT";
    case kEnq:
        return "ENQ";
    case kAck:
        return "ACK";
    case kNak:
        return "NAK";
    default:
        return nullptr;
    }
}

// Space counts as not printable here, so describeBytes shows it as <20>; allPrintable lets it
// through separately.
bool printable(char c) {
    return c > ' ' && c < 0x7F;
}

std::string hex2(unsigned char c) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", c);
    return buf;
}

std::string hexOf(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += hex2(static_cast<unsigned char>(c));
    }
    return out;
}

// The block check is the XOR of every byte covered. For text "AB" plus ETX: 0x41 ^ 0x42 ^ 0x03 =
// 0x00.
unsigned char bccOf(std::string_view covered) {
    unsigned char b = 0;
    for (char c : covered) {
        b ^= static_cast<unsigned char>(c);
    }
    return b;
}

bool allPrintable(std::string_view s) {
    for (char c : s) {
        if (!printable(c) && c != ' ') {
            return false;
        }
    }
    return true;
}

// STX text ETX BCC, the text split after its echo.
std::string describeFrame(std::string_view frame, std::size_t echo) {
    // Callers pass at least STX, ETX and BCC, so the text is everything between STX and the last
    // two bytes.
    const std::string_view text = frame.substr(1, frame.size() - 3);
    if (!allPrintable(text)) {
        return describeBytes(frame);
    }
    std::string out = "STX ";
    // The first echo bytes repeat the request and the rest is the answer, shown with a space
    // between them. When echo is 0 or covers all the text, nothing is split.
    out += text.substr(0, std::min(echo, text.size()));
    if (echo > 0 && echo < text.size()) {
        out += ' ';
        out += text.substr(echo);
    }
    // The check covers the text and ETX but not STX; it is compared with the last byte.
    const unsigned char want = bccOf(frame.substr(1, frame.size() - 2));
    const unsigned char got = static_cast<unsigned char>(frame.back());
    out += " ETX bcc=" + hex2(got) + (got == want ? " ok" : " bad (want " + hex2(want) + ")");
    return out;
}

// A request as the driver sends it: "EOT 01 M1 ENQ", "EOT 01 STX S1000150
// ETX bcc=65 ok"; `echo` becomes the length a reply's echo will have.
std::string describeRequest(std::string_view b, std::size_t& echo) {
    // For "EOT 01 M1 ENQ", echo is 2, the length of "M1". For a STX frame, b.size() - 6 is the
    // full length of the frame's text.
    echo = 0;
    if (b.size() >= 4 && b[0] == kEot && std::isdigit(static_cast<unsigned char>(b[1])) &&
        std::isdigit(static_cast<unsigned char>(b[2]))) {
        const std::string address(b.substr(1, 2));
        if (b.back() == kEnq && allPrintable(b.substr(3, b.size() - 4))) {
            echo = b.size() - 4;
            return "EOT " + address + " " + std::string(b.substr(3, b.size() - 4)) + " ENQ";
        }
        if (b.size() >= 6 && b[3] == kStx && b[b.size() - 2] == kEtx) {
            return "EOT " + address + " " + describeFrame(b.substr(3), b.size() - 6);
        }
    }
    // Anything that is not an EOT, a two-digit address and then an ENQ or a full frame is shown
    // byte by byte.
    return describeBytes(b);
}

// Seconds of the latest time stamp a record may carry: the last second a
// count of nanoseconds holds (the year 2262), which a stamp is read into.
constexpr long long kLatestStamp =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count() - 1;

// Returns -1 for any character that is not a hex digit, so the caller can refuse the record.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// Printable runs are joined without spaces, and each control byte stands apart. EOT '0' '1' 'M'
// '1' ENQ gives "EOT 01M1 ENQ". Other bytes show as <hh>.
std::string describeBytes(std::string_view bytes) {
    std::string out;
    bool inText = false;
    for (char c : bytes) {
        if (printable(c)) {
            if (!inText && !out.empty()) {
                out += ' ';
            }
            out += c;
            inText = true;
            continue;
        }
        if (!out.empty()) {
            out += ' ';
        }
        const char* name = controlName(c);
        out += name != nullptr ? std::string(name)
                               : std::string("<") + hex2(static_cast<unsigned char>(c)) + ">";
        inText = false;
    }
    return out;
}

std::optional<TapRecord> parseTapRecord(std::string_view line) {
    // T1 <seconds>.<nanoseconds> <handle> <kind>[ <payload>]
    if (line.substr(0, 3) != "T1 ") {
        return std::nullopt;
    }
    line.remove_prefix(3);
    // Takes text up to the next space and consumes it. Once the line runs out, every later word is
    // empty.
    auto word = [&line]() {
        const auto sp = line.find(' ');
        std::string_view w = line.substr(0, sp);
        line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
        return w;
    };
    const std::string_view stamp = word(), handle = word(), kind = word();
    const auto dot = stamp.find('.');
    if (dot == std::string_view::npos || handle.empty()) {
        return std::nullopt;
    }
    TapRecord r;
    try {
        // stoll throws on a field that is not a number, and the catch below turns that into
        // nullopt.
        const long long seconds = std::stoll(std::string(stamp.substr(0, dot)));
        const long long nanos = std::stoll(std::string(stamp.substr(dot + 1)));
        // A time the clock can hold: a stamp beyond it is no record of ours.
        if (seconds < 0 || seconds > kLatestStamp || nanos < 0 || nanos > 999999999) {
            return std::nullopt;
        }
        r.when = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
        r.handle = static_cast<std::uint32_t>(std::stoul(std::string(handle)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (kind == "open") {
        r.kind = TapRecord::Open;
        // An open record's payload is the device path, taken as the rest of the line.
        r.bytes = std::string(line);
        return r;
    }
    if (kind == "close") {
        r.kind = TapRecord::Close;
        return r;
    }
    if (kind == "dropped") {
        r.kind = TapRecord::Dropped;
        try {
            r.dropped = static_cast<std::uint32_t>(std::stoul(std::string(line)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return r;
    }
    if (kind != "r" && kind != "w") {
        return std::nullopt;
    }
    r.kind = kind == "r" ? TapRecord::Read : TapRecord::Write;
    // Read and write payloads are hex pairs, so an odd length is refused. An empty payload is a
    // read that returned nothing.
    if (line.size() % 2 != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < line.size(); i += 2) {
        const int high = hexDigit(line[i]), low = hexDigit(line[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        r.bytes += static_cast<char>(high * 16 + low);
    }
    return r;
}

// Gives lines like "14:05:33.123 ttyUSB0 > EOT 01 M1 ENQ  [04 30 31 4d 31 05]"; the port name
// appears only when asked for.
std::string formatTraceLine(const TraceLine& line, bool withPort) {
    std::string out = clockText(line.when);
    if (withPort) {
        out += " " + line.port;
    }
    out += std::string(" ") + line.direction + " " + line.decoded;
    if (!line.hex.empty()) {
        out += "  [" + line.hex + "]";
    }
    return out;
}

// Emits what was gathered for a port as one '<' line, stamped with the time of the first byte.
// When the bytes end in STX ... ETX plus exactly one BCC byte, the frame is decoded with the
// port's echo, and any bytes before STX are described on their own. Otherwise all bytes are
// described raw. pending is always cleared.
void TraceDecoder::finishReply(Port& port, std::vector<TraceLine>& out) {
    if (port.pending.empty()) {
        return;
    }
    const std::string_view p = port.pending;
    std::string decoded;
    const auto stx = p.find(kStx);
    const auto etx = stx == std::string_view::npos ? stx : p.find(kEtx, stx);
    if (etx != std::string_view::npos && etx + 2 == p.size()) {
        if (stx > 0) {
            decoded = describeBytes(p.substr(0, stx)) + " ";
        }
        decoded += describeFrame(p.substr(stx), port.echo);
    } else {
        decoded = describeBytes(p);
    }
    out.push_back({port.pendingSince, port.name, '<', decoded, hexOf(p)});
    port.pending.clear();
}

std::vector<TraceLine> TraceDecoder::feed(const TapRecord& r) {
    std::vector<TraceLine> out;
    // operator[] creates an empty Port for a handle seen for the first time, so records without an
    // earlier open show an empty port name.
    Port& port = ports_[r.handle];
    switch (r.kind) {
    case TapRecord::Open:
        // A handle opened again without a close: what it read before is
        // still shown, under its old name.
        finishReply(port, out);
        port = Port{};
        // A name under /dev/ is shown without that prefix, e.g. ttyUSB0.
        port.name = r.bytes.rfind("/dev/", 0) == 0 ? r.bytes.substr(5) : r.bytes;
        break;
    case TapRecord::Write: {
        // A write first ends any pending reply, so replies never merge with the next request.
        finishReply(port, out);
        std::size_t echo = 0;
        std::string decoded = describeRequest(r.bytes, echo);
        // A one-byte write with no echo, such as a lone EOT, keeps the echo of the request before
        // it.
        if (echo > 0 || r.bytes.size() > 1) {
            port.echo = echo; // a lone EOT after a reply keeps the request's echo
        }
        out.push_back({r.when, port.name, '>', decoded, hexOf(r.bytes)});
        break;
    }
    case TapRecord::Read:
        // An empty read is a time-out. It closes a partial reply, or stands as its own line.
        if (r.bytes.empty()) {
            if (!port.pending.empty()) {
                finishReply(port, out);
                // back() exists here because finishReply has just pushed the pending reply.
                out.back().decoded += " (then nothing more)";
            } else {
                out.push_back({r.when, port.name, '<', "(nothing within the time-out)", {}});
            }
            break;
        }
        if (port.pending.empty()) {
            port.pendingSince = r.when;
        }
        port.pending += r.bytes;
        // A single ACK or NAK is a complete reply.
        if (port.pending.size() == 1 && (port.pending[0] == kAck || port.pending[0] == kNak)) {
            finishReply(port, out);
        } else if (const auto stx = port.pending.find(kStx); stx != std::string::npos) {
            const auto etx = port.pending.find(kEtx, stx);
            // etx + 2 <= size means the BCC byte after ETX has arrived.
            if (etx != std::string::npos && etx + 2 <= port.pending.size()) {
                finishReply(port, out);
            }
        }
        break;
    case TapRecord::Close:
        finishReply(port, out);
        // Closing forgets the handle, so a reused handle number starts fresh.
        ports_.erase(r.handle);
        break;
    case TapRecord::Dropped:
        finishReply(port, out);
        out.push_back({r.when,
                       port.name,
                       '!',
                       "(" + std::to_string(r.dropped) +
                           " records of the trace were dropped: its reader fell behind; the "
                           "trace may miss some from here on)",
                       {}});
        break;
    }
    return out;
}

std::vector<TraceLine> TraceDecoder::flush() {
    std::vector<TraceLine> out;
    for (auto& [handle, port] : ports_) {
        // Ends every pending reply but keeps the ports, with their names and echo lengths.
        finishReply(port, out);
    }
    return out;
}

#if defined(_WIN32)

bool WireTap::available() {
    return false;
}

void WireTap::start(std::function<void(const TraceLine&)>) {
    throw InputError("--trace is not available in the Windows build: the Windows comm layer "
                     "has no wire tap (use the Linux build with rexsim, or a serial monitor)");
}

void WireTap::drain() {}

#else

namespace {

// mutex guards sink, decoder, running and both mark counters; seen wakes drain when marksSeen
// advances.
struct TapState {
    std::mutex mutex;
    std::condition_variable seen;
    std::function<void(const TraceLine&)> sink;
    TraceDecoder decoder;
    int readFd = -1;
    int writeFd = -1;
    unsigned long marksSent = 0;
    unsigned long marksSeen = 0;
    bool running = false;
};

TapState& state() {
    // Never destroyed: the comm layer may still hold copies of the pipe
    // while the process ends.
    static TapState* s = new TapState;
    return *s;
}

// Called with the mutex held, so a sink that calls start or drain would block on that same mutex.
void emit(TapState& s, const std::vector<TraceLine>& lines) {
    for (const TraceLine& l : lines) {
        if (s.sink) {
            s.sink(l);
        }
    }
}

// A mark line flushes the decoder first, so the replies gathered up to the mark are emitted before
// drain returns.
void handleLine(TapState& s, std::string_view line) {
    if (line.substr(0, 2) == "M ") {
        std::lock_guard lock(s.mutex);
        emit(s, s.decoder.flush());
        ++s.marksSeen;
        s.seen.notify_all();
        return;
    }
    if (auto r = parseTapRecord(line)) {
        std::lock_guard lock(s.mutex);
        emit(s, s.decoder.feed(*r));
    }
}

// Reads until end of file or an error other than EINTR. A line split across reads stays in buffer
// until its newline arrives.
void readLoop(TapState& s) {
    std::string buffer;
    char chunk[8192];
    while (true) {
        const ssize_t n = ::read(s.readFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while ((nl = buffer.find('\n', start)) != std::string::npos) {
            handleLine(s, std::string_view(buffer).substr(start, nl - start));
            start = nl + 1;
        }
        buffer.erase(0, start);
    }
}

} // namespace

bool WireTap::available() {
    return true;
}

// A second call only replaces the sink; the pipe and the reader thread stay as they are.
void WireTap::start(std::function<void(const TraceLine&)> sink) {
    TapState& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = std::move(sink);
    if (s.running) {
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw InputError(std::string("--trace: cannot make a pipe: ") + std::strerror(errno));
    }
    // The comm layer never waits for the reader: what does not fit is
    // dropped, so the pipe is made as large as the system allows.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    s.readFd = fds[0];
    s.writeFd = fds[1];
    ::setenv(comm::posix::kWireTapVariable, std::to_string(fds[1]).c_str(), 1);
    s.running = true;
    // The thread is detached and uses the state that is never destroyed, so it may outlive any
    // caller.
    std::thread([&s] { readLoop(s); }).detach();
}

void WireTap::drain() {
    TapState& s = state();
    unsigned long mark;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running) {
            return;
        }
        // Marks are numbered in the order they are written, and the reader counts them in the same
        // order, so marksSeen >= mark means this mark has been passed.
        mark = ++s.marksSent;
    }
    const std::string text = "M " + std::to_string(mark) + "\n";
    // Behind every record written so far; bounded, as everything here.
    for (int i = 0; i < 200; ++i) {
        if (::write(s.writeFd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            break;
        }
        ::usleep(5000);
    }
    std::unique_lock lock(s.mutex);
    // Waits at most two seconds and returns whether or not the mark was seen.
    s.seen.wait_for(lock, std::chrono::seconds(2), [&] { return s.marksSeen >= mark; });
}

#endif

} // namespace draxo::host
