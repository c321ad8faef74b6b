/*
 * Loads the driver module and korvan at run time, through LoadLibraryEx and GetProcAddress on
 * Windows or dlopen and dlsym elsewhere, behind the same three helpers. The constructor checks
 * that the file exists, opens korvan from the driver's folder before the driver, resolves VpiMain,
 * hands korvan's sink setter to routeKorvan and asks GetVpiInfo for the identification that fills
 * info_. Each later VpiMain goes through call, which times it, collects its messages and notes
 * EndVpi. Neither module is ever unloaded.
 */
#include "driver.h"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "errors.h"

namespace draxo::host {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr const char* kDriverFile = "DRAXO.dll";
constexpr const char* kKorvanFile = "KORVAN.dll";
constexpr const char* kSystem = "Windows";

// Must run right after the failing call, before any other call can overwrite GetLastError.
std::string lastSystemError() {
    const DWORD code = GetLastError();
    char buf[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   buf, sizeof buf, nullptr);
    std::string s(buf);
    // FormatMessage ends its text with a line break; this strips it and any trailing spaces so the
    // code can follow on the same line.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    return s + " (error " + std::to_string(code) + ")";
}

void* openModule(const fs::path& p, std::string& why) {
    // The altered search path lets DRAXO.dll find KORVAN.dll in its own
    // folder rather than the program's.
    HMODULE h = LoadLibraryExA(p.string().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (h == nullptr) {
        why = lastSystemError();
    }
    return reinterpret_cast<void*>(h);
}

void* symbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void* loadedKorvan() {
    return reinterpret_cast<void*>(GetModuleHandleA(kKorvanFile));
}
#else
constexpr const char* kDriverFile = "libdraxo.so";
constexpr const char* kKorvanFile = "libkorvan.so";
constexpr const char* kSystem = "Linux";

void* openModule(const fs::path& p, std::string& why) {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here with a dlerror
    // text instead of at the first call.
    void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = dlerror();
        why = e != nullptr ? e : "unknown error";
    }
    return h;
}

void* symbol(void* module, const char* name) {
    return dlsym(module, name);
}

void* loadedKorvan() {
    return nullptr;
}
#endif

// The error_code overload returns false on an error such as a denied permission instead of
// throwing, so such a path is reported as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

} // namespace

const char* Driver::fileName() {
    return kDriverFile;
}

const char* Driver::korvanFileName() {
    return kKorvanFile;
}

fs::path Driver::besideProgram() {
    return programDir() / kDriverFile;
}

Driver::Driver(const fs::path& path) : path_(path.empty() ? besideProgram() : path) {
    // Appended only to the errors where giving another path could help.
    const std::string hint = " (give --driver PATH)";
    if (!present(path_)) {
        throw LoadError("cannot load the driver: " + path_.string() + " does not exist" + hint);
    }
    // korvan first, from the driver's own folder, so that the driver binds
    // to this very copy and its messages reach our sink.
    const fs::path korvanPath = path_.parent_path() / kKorvanFile;
    const bool korvanBeside = present(korvanPath);
    std::string why;
    // Without korvan in the folder the driver is still tried, because it may find one elsewhere;
    // its failure is then blamed on the missing korvan.
    if (korvanBeside) {
        korvan_ = openModule(korvanPath, why);
        if (korvan_ == nullptr) {
            throw LoadError("cannot load " + korvanPath.string() +
                            ", which the driver needs: " + why);
        }
    }
    // Reuses `why`; korvan's load either succeeded or already threw, so only the driver's error
    // text is left in it.
    module_ = openModule(path_, why);
    if (module_ == nullptr) {
        if (!korvanBeside) {
            throw LoadError("cannot load the driver " + path_.string() + ": it needs " +
                            kKorvanFile + ", which is not in its folder " +
                            path_.parent_path().string() + " (" + why + ")");
        }
        throw LoadError("cannot load the driver " + path_.string() + ": " + why + hint);
    }
    vpiMain_ = reinterpret_cast<std::int32_t (*)(VpiCallBlock*)>(symbol(module_, "VpiMain"));
    if (vpiMain_ == nullptr) {
        throw LoadError(path_.string() + " exports no VpiMain: it is no DRAXO driver" + hint);
    }
    // Without korvan beside it, the driver found one elsewhere.
    void* setSink = nullptr;
    // The setter is sought in the korvan loaded above, then in a korvan the process already holds
    // (only on Windows, by module name), and last in the driver module itself.
    if (korvan_ != nullptr) {
        setSink = symbol(korvan_, "korvan_set_sink");
    } else if (void* k = loadedKorvan(); k != nullptr) {
        setSink = symbol(k, "korvan_set_sink");
    } else {
        setSink = symbol(module_, "korvan_set_sink");
    }
    routeKorvan(reinterpret_cast<SetSinkFunction>(setSink));

    // Value-initialised, so every field other than command and params is zero.
    VpiCallBlock block{};
    block.command = kGetVpiInfo;
    block.params = &info_.raw;
    info_.result = call(block).code;
    if (info_.result != 0) {
        throw LoadError(path_.string() + " refused GetVpiInfo (result " +
                        std::to_string(info_.result) + ")");
    }
    if (info_.raw.name != nullptr) {
        info_.vendor = info_.raw.name;
        // The name block holds two NUL-terminated strings one after the other; the product starts
        // one past the vendor's terminator, e.g. "AB\0CD\0" gives vendor "AB" and product at
        // offset 3, "CD".
        info_.product = info_.raw.name + info_.vendor.size() + 1;
    }
    if (info_.raw.banner != nullptr) {
        info_.banner = bannerText(info_.raw.banner);
    }
    // Pointer size in bits: 8-byte pointers give "64-bit Linux build (libdraxo.so)".
    info_.build = std::to_string(sizeof(void*) * 8) + "-bit " + kSystem + " build (" +
                  path_.filename().string() + ")";
}

Driver::~Driver() {
    // The modules stay loaded: the driver runs no code of its own on
    // unload, and a port that a failed close left open keeps its owner.
}

CallResult Driver::call(VpiCallBlock& block, const MessageListener* listener) {
    CallResult r;
    // `when` uses the wall clock for display; the duration uses the steady clock, which clock
    // adjustments cannot skew.
    r.when = std::chrono::system_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    {
        // Messages are captured only while this scope lives; the measured time includes setting
        // the capture up and tearing it down.
        CallCapture capture(r.messages, listener);
        r.code = vpiMain_(&block);
    }
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Set whatever code EndVpi returned; ended() then reports true for good.
    if (block.command == kEndVpi) {
        ended_.store(true);
    }
    return r;
}

fs::path programDir() {
#if defined(_WIN32)
    char buf[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    // A return of the full buffer size means the path was truncated, so the current directory is
    // used instead.
    if (n == 0 || n >= sizeof buf) {
        return fs::current_path();
    }
    return fs::path(std::string(buf, n)).parent_path();
#else
    std::error_code ec;
    // On Linux the link points at the running executable; when it cannot be read the current
    // directory stands in.
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : p.parent_path();
#endif
}

std::string bannerText(const char* cp437) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(cp437); *p != 0; ++p) {
        switch (*p) {
        case 0x08: // a backspace in front of the box: nothing to draw
            break;
        case 0xC9:
            out += "\u2554";
            break;
        case 0xBB:
            out += "\u2557";
            break;
        case 0xC8:
            out += "\u255A";
            break;
        case 0xBC:
            out += "\u255D";
            break;
        case 0xCD:
            out += "\u2550";
            break;
        case 0xBA:
            out += "\u2551";
            break;
        default:
            // Other bytes at or above 0x80 have no mapping here and become '?', so the output is
            // always valid UTF-8.
            out += *p < 0x80 ? static_cast<char>(*p) : '?';
        }
    }
    return out;
}

} // namespace draxo::host
