// The bytes on the line, as the termios comm layer records them when a
// host asks (docs/comm-layer.md), decoded into the form rexsim's trace
// prints: "> EOT 01 M1 ENQ", "< STX M1 0025.0 ETX bcc=66 ok".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace draxo::host {

// One record of the comm layer.
struct TapRecord {
    enum Kind { Open, Read, Write, Close, Dropped };
    Kind kind = Read;
    std::chrono::system_clock::time_point when;
    std::uint32_t handle = 0;
    std::string bytes;         // read or written; for Open the device path
    std::uint32_t dropped = 0; // Dropped: records the tap could not hand over
};

std::optional<TapRecord> parseTapRecord(std::string_view line);

// One decoded line of the trace.
struct TraceLine {
    std::chrono::system_clock::time_point when; // of its first byte
    std::string port;                           // the device, e.g. "pts/3"
    char direction = '>';                       // '>' to the line, '<' from it
    std::string decoded;
    std::string hex;
};

// "14:05:33.123 > EOT 01 M1 ENQ  [04 30 31 4d 31 05]", with the port in
// front when asked.
std::string formatTraceLine(const TraceLine& line, bool withPort);

// Control characters by name, text as it is, other bytes as <xx>.
std::string describeBytes(std::string_view bytes);

// Turns the records of any number of ports into lines. Written bytes are
// one line each; read bytes are gathered into one reply line up to the
// end of a frame (its BCC), a lone ACK, NAK or EOT, a read that timed out
// or the next write.
class TraceDecoder {
  public:
    std::vector<TraceLine> feed(const TapRecord& record);
    // Whatever has been read and not yet shown.
    std::vector<TraceLine> flush();

  private:
    struct Port {
        std::string name;
        std::string pending; // read, not yet shown
        std::chrono::system_clock::time_point pendingSince;
        std::size_t echo = 0; // echo length of the last read request
    };
    void finishReply(Port& port, std::vector<TraceLine>& out);
    std::map<std::uint32_t, Port> ports_;
};

// The process's wire tap: a pipe whose write end the comm layer is told
// about through the environment, read by a thread of its own. Linux only.
class WireTap {
  public:
    static bool available();
    // Starts the tap; every port opened afterwards is traced, its lines
    // handed to `sink` (on the tap's thread). Call it before other threads
    // start: it sets an environment variable. Throws InputError when the
    // system has no tap to offer.
    static void start(std::function<void(const TraceLine&)> sink);
    // Returns once every record written so far has reached the sink.
    static void drain();
};

} // namespace draxo::host
