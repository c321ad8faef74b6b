/*
 * Sets up the fixture that drives one driver instance per test. Each DriverTest resets the fake
 * line, clears vpiEnded and fills the instance block and value slot with kGarbage, while its
 * members move the current directory into a fresh temporary folder and collect log messages. Every
 * driver call goes through run, which wraps a command and its parameter record in a VpiCallBlock
 * for VpiMain. coldStart writes DRAXO.INT and adds the port before sending ColdStart, and gate
 * parses a text before building the request that carries its parsed address.
 */
#include "driver_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>

#include "entry/vpi_main.h"
#include "korvan.h"
#include "serial/link.h"

namespace draxo::test {

std::ostream& operator<<(std::ostream& os, const Message& m) {
    return os << "[" << m.cls << "] " << m.text;
}

std::string Frame(const std::string& text, int bcc) {
    std::string f = std::string(1, kStx) + text + kEtx;
    // The BCC covers every byte after STX up to and including ETX. The default bcc of -1 keeps the
    // computed byte, and any other value replaces it.
    const std::uint8_t b = Bcc(f.data() + 1, f.size() - 1);
    f += static_cast<char>(bcc < 0 ? b : bcc);
    return f;
}

GuardedBytes::GuardedBytes(const std::string& bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The bytes need whole pages, plus one page for the guard. For example, 5000 bytes on
    // 4096-byte pages take two pages plus the guard, 12288 bytes in all, and start 5000 bytes
    // before the guard.
    const std::size_t pages = (bytes.size() + page - 1) / page + 1;
    size_ = pages * page;
    map_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) {
        std::abort();
    }
    char* guard = static_cast<char*>(map_) + size_ - page;
    if (::mprotect(guard, page, PROT_NONE) != 0) {
        std::abort();
    }
    // Empty input leaves data_ at the start of the guard page, so any read of it faults.
    char* start = guard - bytes.size();
    std::memcpy(start, bytes.data(), bytes.size());
    data_ = start;
}

GuardedBytes::~GuardedBytes() {
    ::munmap(map_, size_);
}

LogCapture::LogCapture() {
    // From here until the destructor clears the sink with null, each driver log call lands in
    // messages_ through Sink.
    korvan_set_sink(&LogCapture::Sink, this);
}
LogCapture::~LogCapture() {
    korvan_set_sink(nullptr, nullptr);
}

void LogCapture::Sink(std::int32_t cls, const char* text, void* context) {
    static_cast<LogCapture*>(context)->messages_.push_back(Message{cls, text});
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const Message& m : messages_) {
        out.push_back(m.text);
    }
    return out;
}

bool LogCapture::contains(const std::string& text) const {
    for (const Message& m : messages_) {
        if (m.text == text) {
            return true;
        }
    }
    return false;
}

TempDir::TempDir() : old_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "draxo-unit-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the folder, so the pattern has to be a
    // writable buffer.
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) {
        std::abort();
    }
    dir_ = made;
    std::filesystem::current_path(dir_);
}

TempDir::~TempDir() {
    // The old directory is restored before the removal, so the process is not left inside a
    // deleted folder. Removal errors are ignored.
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << content;
}

DriverTest::DriverTest() {
    fake::reset();
    vpiEnded = 0;
    // The fill byte lets tests spot the block fields and slot bytes that the driver did not write.
    std::memset(&block_, kGarbage, sizeof block_);
    std::memset(slot_, kGarbage, sizeof slot_);
}

DriverTest::~DriverTest() {
    vpiEnded = 0;
}

std::int32_t DriverTest::run(std::int32_t command, void* params, std::uint32_t number) {
    VpiCallBlock call{};
    call.instance = &block_;
    call.command = command;
    call.instanceNumber = number;
    call.params = params;
    return VpiMain(&call);
}

std::int32_t DriverTest::coldStart(const std::string& initFile, const std::string& port,
                                   std::uint32_t openPort, std::int32_t replyTimeout) {
    dir_.write("DRAXO.INT", initFile);
    fake::addPort(port);
    ColdStartParams p{};
    // p is value-initialised, so copying at most one byte less than the field always leaves a
    // terminating NUL.
    std::strncpy(p.portName, port.c_str(), sizeof p.portName - 1);
    p.openPort = openPort;
    p.replyTimeout = replyTimeout;
    p.line = LineParams{9600, 8, 0, 0};
    return run(kColdStart, &p);
}

GateAddressRequest DriverTest::parse(const std::string& text, std::uint32_t gateType) {
    // The deque keeps earlier texts in place when one is added, so addressText stays valid after
    // this call returns.
    texts_.push_back(text);
    GateAddressRequest r{};
    r.addressText = texts_.back().c_str();
    r.gateType = gateType;
    run(kSingleAddressParser, &r);
    return r;
}

GateIoRequest DriverTest::gate(const std::string& text) {
    GateAddressRequest r = parse(text, 3);
    // The parser refuses a 16-bit address with gate type 3, so the text is parsed again with gate
    // type 0.
    if (r.parsed.widthBits == 16) {
        r = parse(text, 0);
    }
    EXPECT_NE(r.parsed.kind, 0u) << "gate " << text << " did not parse";
    texts_.push_back(text);
    GateIoRequest q{};
    q.gateText = texts_.back().c_str();
    q.parsed = r.parsed;
    q.gtid = 77;
    q.value = slot_;
    return q;
}

std::int32_t DriverTest::read(GateIoRequest& q) {
    return run(kSingleRead, &q);
}
std::int32_t DriverTest::write(GateIoRequest& q) {
    return run(kSingleWrite, &q);
}

float DriverTest::slotFloat() const {
    float v;
    std::memcpy(&v, slot_, sizeof v);
    return v;
}

void DriverTest::setSlotFloat(float v) {
    std::memcpy(slot_, &v, sizeof v);
}

} // namespace draxo::test
