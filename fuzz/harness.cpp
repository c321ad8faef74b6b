/*
 * Gives the fuzz targets a quiet, isolated process and short ways into the driver. Setup runs
 * once: it silences the log sink and moves the process into a fresh scratch directory, so
 * WriteFile's relative names land there. StartInstance then resets the fake line, writes the init
 * file and cold-starts an instance through Run, which wraps each command in a call block for
 * VpiMain. ParseGate copies the parser's output out of its request after the call.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "entry/vpi_main.h"
#include "fake_line.h"
#include "korvan.h"

namespace draxo::fuzzing {

namespace {

// Empty until Setup succeeds; RemoveScratchDir reads it at exit.
std::filesystem::path scratchDir;

void DropMessage(std::int32_t, const char*, void*) {}

// Memory-backed when the machine has it: every input writes a file there,
// and on a disk that costs more than the driver's whole work.
std::filesystem::path ScratchParent() {
    std::error_code ec;
    // A set TMPDIR always wins. /dev/shm is taken only when TMPDIR is unset and /dev/shm is a
    // writable directory. Filesystem errors land in ec instead of throwing.
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec) &&
        ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
}

void RemoveScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(scratchDir, ec);
}

} // namespace

void Setup() {
    // After the first call, every later call returns at once, so calling it per input is cheap.
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    korvan_set_sink(&DropMessage, nullptr);
    std::string pattern = (ScratchParent() / "draxo-fuzz-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside pattern's own buffer. Aborting on failure matters because
    // every later file write uses a relative name.
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr || ::chdir(made) != 0) {
        std::perror("draxo fuzz: scratch directory");
        std::abort();
    }
    scratchDir = made;
    // Registered only after scratchDir holds the made path, so the handler removes that directory.
    std::atexit(&RemoveScratchDir);
}

void WriteFile(const char* name, std::string_view bytes) {
    std::FILE* f = std::fopen(name, "wb");
    FUZZ_CHECK(f != nullptr);
    // Empty input still leaves an empty file behind.
    if (!bytes.empty()) {
        FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    }
    FUZZ_CHECK(std::fclose(f) == 0);
}

std::int32_t Run(InstanceBlock& block, std::int32_t command, void* params,
                 std::uint32_t instanceNumber) {
    VpiCallBlock call{};
    call.instance = &block;
    call.command = command;
    call.instanceNumber = instanceNumber;
    call.params = params;
    return VpiMain(&call);
}

std::int32_t StartInstance(InstanceBlock& block, std::string_view initFile,
                           std::int32_t replyTimeout) {
    fake::reset();
    fake::addPort("COM1");
    WriteFile("DRAXO.INT", initFile);
    // ColdStart must set every field it later reads, since the block starts as garbage.
    std::memset(&block, kGarbage, sizeof block);
    ColdStartParams p{};
    std::strcpy(p.portName, "COM1");
    p.openPort = 1;
    p.replyTimeout = replyTimeout;
    p.line = LineParams{9600, 8, 0, 0};
    return Run(block, kColdStart, &p);
}

std::int32_t ParseGate(InstanceBlock& block, const char* text, std::uint32_t gateType,
                       ParsedAddress* parsed) {
    GateAddressRequest r{};
    r.addressText = text;
    r.gateType = gateType;
    const std::int32_t result = Run(block, kSingleAddressParser, &r);
    *parsed = r.parsed;
    return result;
}

} // namespace draxo::fuzzing
