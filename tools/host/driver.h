// The driver, loaded at run time (dlopen / LoadLibrary) with korvan's
// message sink routed to the library, and called through VpiMain only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "draxo/records.h"
#include "messages.h"

namespace draxo::host {

// One VpiMain call: its result and the messages it produced.
struct CallResult {
    std::int32_t code = 0;
    std::vector<Message> messages;
    std::chrono::system_clock::time_point when;
    double ms = 0;
};

struct DriverInfo {
    std::int32_t result = 0;
    VpiInfo raw{};
    std::string vendor;  // first string of the name block
    std::string product; // second string
    std::string banner;  // the driver's banner, as UTF-8
    std::string build;   // which build this process loaded, e.g. "64-bit Linux build"
};

class Driver {
  public:
    // Loads the driver at `path`, or the one beside the running program
    // when `path` is empty, with the korvan of its folder, and asks it for
    // its identification. Throws LoadError naming what is missing.
    explicit Driver(const std::filesystem::path& path = {});
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const DriverInfo& info() const { return info_; }
    // The instance block size the driver asks for.
    std::uint32_t instanceSize() const { return info_.raw.instanceSize; }

    // One VpiMain call, with its messages; `listener` also sees each
    // message as it arrives.
    CallResult call(VpiCallBlock& block, const MessageListener* listener = nullptr);

    // EndVpi ends the driver for every instance of the process: from then
    // on it carries out nothing and answers 0.
    bool ended() const { return ended_.load(); }

    static const char* fileName();       // DRAXO.dll, libdraxo.so
    static const char* korvanFileName(); // KORVAN.dll, libkorvan.so
    static std::filesystem::path besideProgram();

  private:
    std::filesystem::path path_;
    void* module_ = nullptr;
    void* korvan_ = nullptr;
    std::int32_t (*vpiMain_)(VpiCallBlock*) = nullptr;
    DriverInfo info_;
    std::atomic<bool> ended_{false};
};

// The folder of the running program.
std::filesystem::path programDir();

// The driver's banner (code page 437 box characters) as UTF-8.
std::string bannerText(const char* cp437);

} // namespace draxo::host
