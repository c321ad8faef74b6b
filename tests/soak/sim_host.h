// The benchmark's own host, kept only until bench/bench.cpp moves onto the
// host library (tools/host): the driver loaded with dlopen, instance blocks
// called through VpiMain. Nothing else includes it; the rexsim process is
// the tests' one (tests/support/rexsim_line.h).
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../support/rexsim_line.h"
#include "host/records.h"

namespace simhost {

using VpiMainFn = std::int32_t (*)(draxo::VpiCallBlock*);

using draxo::kCloseCom;
using draxo::kColdStart;
using draxo::kEndVpi;
using draxo::kReOpenCom;
using draxo::kSingleAddressParser;
using draxo::kSingleRead;
using draxo::kSingleWrite;

// libdraxo.so, loaded once for the whole process like a host loads it.
class Library {
  public:
    explicit Library(const char* path) {
        handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        }
        vpiMain_ = reinterpret_cast<VpiMainFn>(::dlsym(handle_, "VpiMain"));
        if (vpiMain_ == nullptr) {
            throw std::runtime_error("VpiMain not exported");
        }
    }
    ~Library() { ::dlclose(handle_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    VpiMainFn vpiMain() const { return vpiMain_; }

  private:
    void* handle_ = nullptr;
    VpiMainFn vpiMain_ = nullptr;
};

// One gate as the host keeps it: its parsed address and its value slot.
struct Gate {
    std::string text; // what the host prints in messages (the line's tag)
    draxo::GateIoRequest io{};
    alignas(4) unsigned char slot[4] = {};

    float value() const {
        float v;
        std::memcpy(&v, slot, 4);
        return v;
    }
    void setValue(float v) { std::memcpy(slot, &v, 4); }
    // Segment gates carry a 16-bit value in the upper half of the slot.
    void setSegment(std::uint16_t v) { std::memcpy(slot + 2, &v, 2); }
};

// One driver instance: its 292-byte block and the calls on it.
class Instance {
  public:
    Instance(VpiMainFn vpiMain, std::uint32_t number) : vpiMain_(vpiMain), number_(number) {}

    std::int32_t call(std::int32_t command, void* params = nullptr) {
        draxo::VpiCallBlock c{};
        c.instance = reinterpret_cast<draxo::InstanceBlock*>(block_);
        c.command = command;
        c.instanceNumber = number_;
        c.params = params;
        return vpiMain_(&c);
    }
    // replyTimeout in units of 10 ms.
    std::int32_t coldStart(const std::string& port, std::int32_t replyTimeout,
                           std::uint16_t baud = 9600) {
        draxo::ColdStartParams p{};
        std::strncpy(p.portName, port.c_str(), sizeof p.portName - 1);
        p.openPort = 1;
        p.replyTimeout = replyTimeout;
        p.line = draxo::LineParams{baud, 8, 0, 0};
        return call(kColdStart, &p);
    }
    // Parses `address` ("01S1", "0125") into `g`; `tag` is the gate text the
    // driver prints. Returns the parser's result.
    std::int32_t parse(Gate& g, const std::string& address, const std::string& tag,
                       std::uint32_t gateType) {
        draxo::GateAddressRequest r{};
        r.addressText = address.c_str();
        r.gateType = gateType;
        const std::int32_t rc = call(kSingleAddressParser, &r);
        g.text = tag;
        g.io = draxo::GateIoRequest{};
        g.io.parsed = r.parsed;
        return rc;
    }
    std::int32_t read(Gate& g) { return io(kSingleRead, g); }
    std::int32_t write(Gate& g) { return io(kSingleWrite, g); }

  private:
    std::int32_t io(std::int32_t command, Gate& g) {
        g.io.gateText = g.text.c_str();
        g.io.value = g.slot;
        return call(command, &g.io);
    }
    VpiMainFn vpiMain_;
    std::uint32_t number_;
    alignas(8) unsigned char block_[292] = {};
};

using Simulator = draxo::support::Rexsim;

// A private current directory for the init file, left and removed on exit.
class WorkDir {
  public:
    explicit WorkDir(const std::string& name) {
        old_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::filesystem::path& path() const { return dir_; }

  private:
    std::filesystem::path old_, dir_;
};

inline double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return draxo::support::secondsSince(t0);
}

} // namespace simhost
