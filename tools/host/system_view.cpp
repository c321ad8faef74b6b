/*
 * Answers device questions for port diagnosis, with one SystemView implementation per platform
 * chosen at compile time and returned by realSystem. The POSIX one opens the device to learn the
 * open error, a competing flock and whether it is a terminal. It reads ownership and group
 * membership with stat and the user databases, and looks for holders first in /proc/locks, then in
 * every process's open descriptors. The Windows one opens ports with CreateFileA and lists them
 * from the registry; it reports no groups or holders.
 */
#include "system_view.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace draxo::host {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)

class WindowsSystem : public SystemView {
  public:
    // Windows paths are not resolved; the name is returned as given.
    std::optional<std::string> canonical(const std::string& path) const override { return path; }

    int openError(const std::string& path) const override {
        // Share mode 0 asks for exclusive access, so a port already open elsewhere fails here.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return 0;
        }
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        // A serial port open in another program answers "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EBUSY;
        default:
            return EIO;
        }
    }

    // A busy Windows port shows through openError instead.
    bool heldByOther(const std::string&) const override { return false; }

    bool isSerial(const std::string& path) const override {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // An unopenable port is not called non-serial, so the diagnosis falls back on the open
            // error.
            return true; // it cannot be asked
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // GetCommState succeeds only on a communications device.
        const bool serial = GetCommState(h, &dcb) != 0;
        CloseHandle(h);
        return serial;
    }

    std::optional<DeviceGroup> group(const std::string&) const override { return std::nullopt; }
    std::vector<Holder> holders(const std::string&) const override { return {}; }

    std::vector<SerialDevice> serialDevices() const override {
        std::vector<SerialDevice> out;
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                          &key) != ERROR_SUCCESS) {
            return out;
        }
        for (DWORD i = 0;; ++i) {
            char name[256];
            BYTE data[256];
            // Declared inside the loop, the sizes are fresh each pass though RegEnumValueA
            // overwrites them. One data byte is held back for the terminator written below.
            DWORD nameSize = sizeof name, dataSize = sizeof data - 1, type = 0;
            if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) !=
                ERROR_SUCCESS) {
                break;
            }
            if (type == REG_SZ) {
                data[dataSize] = 0;
                // Each REG_SZ value's data is the port name, such as COM3; no resolved path is
                // known here.
                out.push_back({reinterpret_cast<char*>(data), {}});
            }
        }
        RegCloseKey(key);
        std::sort(out.begin(), out.end(),
                  [](const SerialDevice& a, const SerialDevice& b) { return a.path < b.path; });
        return out;
    }
};

#else

class PosixSystem : public SystemView {
  public:
    std::optional<std::string> canonical(const std::string& path) const override {
        std::error_code ec;
        const fs::path p = fs::canonical(path, ec);
        if (ec) {
            return std::nullopt;
        }
        return p.string();
    }

    int openError(const std::string& path) const override {
        // O_NONBLOCK keeps the open from waiting on a serial line's carrier, and O_NOCTTY keeps
        // the device from becoming our controlling terminal.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        ::close(fd);
        return 0;
    }

    bool heldByOther(const std::string& path) const override {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // An open refused with EBUSY counts as held; any other failure does not.
            return errno == EBUSY;
        }
        // A non-blocking exclusive flock that would block means another process holds such a lock.
        // A lock taken on success goes with the close.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }

    bool isSerial(const std::string& path) const override {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return true; // it cannot be asked
        }
        termios t{};
        // tcgetattr succeeds only on a terminal device.
        const bool serial = ::tcgetattr(fd, &t) == 0;
        ::close(fd);
        return serial;
    }

    std::optional<DeviceGroup> group(const std::string& path) const override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return std::nullopt;
        }
        DeviceGroup g;
        const struct group* gr = ::getgrgid(st.st_gid);
        g.group = gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
        char mode[11] = "-rwxrwxrwx";
        // Builds the ls-style mode: a 0660 character device gives "crw-rw----".
        mode[0] = S_ISCHR(st.st_mode) ? 'c' : (S_ISBLK(st.st_mode) ? 'b' : '-');
        for (int i = 0; i < 9; ++i) {
            if ((st.st_mode & (0400 >> i)) == 0) {
                mode[i + 1] = '-';
            }
        }
        g.mode = mode;
        const struct passwd* ow = ::getpwuid(st.st_uid);
        g.owner = ow != nullptr ? ow->pw_name : std::to_string(st.st_uid);
        const struct passwd* pw = ::getpwuid(::geteuid());
        g.user = pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
        // member follows the user databases: the group is the user's primary group or lists the
        // user.
        if (pw != nullptr && pw->pw_gid == st.st_gid) {
            g.member = true;
        }
        if (gr != nullptr && pw != nullptr) {
            for (char** m = gr->gr_mem; *m != nullptr; ++m) {
                if (g.user == *m) {
                    g.member = true;
                }
            }
        }
        gid_t groups[256];
        const int n = ::getgroups(256, groups);
        // inSession looks at this process instead: its effective group and supplementary groups.
        // So member can be true while inSession is false. If getgroups fails, n is negative and
        // only the effective group counts.
        g.inSession = ::getegid() == st.st_gid;
        for (int i = 0; i < n; ++i) {
            g.inSession = g.inSession || groups[i] == st.st_gid;
        }
        return g;
    }

    std::vector<Holder> holders(const std::string& path) const override {
        // Locks are checked first; the descriptor scan runs only when no lock holder is found.
        std::vector<Holder> out = lockHolders(path);
        if (!out.empty()) {
            return out;
        }
        const auto target = canonical(path);
        if (!target) {
            return out;
        }
        std::error_code ec;
        for (const auto& proc : fs::directory_iterator("/proc", ec)) {
            const std::string name = proc.path().filename().string();
            // Only numeric /proc entries are processes, and our own process is skipped.
            if (name.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(name) == ::getpid()) {
                continue;
            }
            std::error_code fdEc;
            // Descriptor lists that cannot be read yield no entries through the error code, and
            // the scan goes on.
            for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
                std::error_code linkEc;
                // Each descriptor link is compared with the canonical device path; a process is
                // listed once, at its first match.
                if (fs::read_symlink(fd.path(), linkEc).string() == *target) {
                    out.push_back({std::stoi(name), commandOf(std::stoi(name))});
                    break;
                }
            }
        }
        return out;
    }

  private:
    static std::string commandOf(int pid) {
        std::string command;
        // Reads the first word of the command name; empty when the file cannot be read.
        std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> command;
        return command;
    }

    // The processes holding a lock on the device (as our comm layer
    // does), from /proc/locks: "1: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> ...".
    static std::vector<Holder> lockHolders(const std::string& path) {
        std::vector<Holder> out;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return out;
        }
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            char kind[16] = {}, mode[16] = {}, access[16] = {};
            int pid = 0;
            unsigned major = 0, minor = 0;
            unsigned long inode = 0;
            // The leading lock number is skipped; device numbers are read as hex and the inode as
            // decimal. A lock counts only when device and inode both match the stat of the path
            // and the pid is not ours.
            if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access,
                            &pid, &major, &minor, &inode) == 7 &&
                inode == st.st_ino && major == major_of(st.st_dev) &&
                minor == minor_of(st.st_dev) && pid != ::getpid()) {
                out.push_back({pid, commandOf(pid)});
            }
        }
        return out;
    }
    static unsigned major_of(dev_t d) { return static_cast<unsigned>(major(d)); }
    static unsigned minor_of(dev_t d) { return static_cast<unsigned>(minor(d)); }

  public:
    std::vector<SerialDevice> serialDevices() const override {
        std::vector<SerialDevice> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/dev/serial/by-id", ec)) {
            std::error_code linkEc;
            // by-id links come first, each with the device it resolves to, or an empty path when
            // resolution fails.
            out.push_back({e.path().string(), fs::canonical(e.path(), linkEc).string()});
        }
        std::vector<SerialDevice> plain;
        for (const auto& e : fs::directory_iterator("/dev", ec)) {
            const std::string n = e.path().filename().string();
            bool serial = n.rfind("ttyUSB", 0) == 0 || n.rfind("ttyACM", 0) == 0 ||
                          n.rfind("ttyAMA", 0) == 0 || n.rfind("rfcomm", 0) == 0;
            if (n.rfind("ttyS", 0) == 0) {
                // Most ttyS are placeholders; the kernel names the UART of
                // a real one.
                std::ifstream type("/sys/class/tty/" + n + "/type");
                int t = 0;
                // An unreadable or zero type marks a placeholder.
                serial = (type >> t) && t != 0;
            }
            if (serial) {
                plain.push_back({e.path().string(), {}});
            }
        }
        // Only the plain devices are sorted; by-id links stay ahead of them in directory order.
        std::sort(plain.begin(), plain.end(),
                  [](const SerialDevice& a, const SerialDevice& b) { return a.path < b.path; });
        out.insert(out.end(), plain.begin(), plain.end());
        return out;
    }
};

#endif

} // namespace

// The caller owns the returned view.
std::unique_ptr<SystemView> realSystem() {
#if defined(_WIN32)
    return std::make_unique<WindowsSystem>();
#else
    return std::make_unique<PosixSystem>();
#endif
}

} // namespace draxo::host
