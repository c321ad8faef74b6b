/*
 * Gives a ColdStart a private temporary folder holding the init file and makes that folder the
 * process's current folder for as long as an InitFolder lives. The constructor takes the
 * process-wide turn lock, runs the one-time sweep of leftover folders, creates a uniquely named
 * folder, writes the file and changes into it. The destructor changes back, removes the folder and
 * releases the lock. The lock stays held from constructor to destructor, so the object has to be
 * destroyed on the thread that made it, and every throwing path releases the lock before the
 * exception leaves.
 */
#include "work_dir.h"

#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

#include "errors.h"

namespace draxo::host {

namespace fs = std::filesystem;

namespace {

// Folder names are this prefix, then the creating process's id, a dash and a random number; the
// sweep reads the id back from the name.
constexpr std::string_view kPrefix = "draxo-init-";

// Recursive, so a thread that already holds its turn can build a nested InitFolder without
// deadlocking itself.
std::recursive_mutex gTurn;

unsigned long currentPid() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// A process that exists but cannot be inspected counts as alive, so its folder is kept: access
// denied on Windows, EPERM from kill.
bool processAlive(unsigned long pid) {
#if defined(_WIN32)
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) {
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
#else
    // Signal 0 sends nothing; kill only checks that the pid exists.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

} // namespace

void removeStaleInitFolders() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        return;
    }
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) {
            continue;
        }
        // draxo-init-<pid>-<random>
        const std::string rest = name.substr(kPrefix.size());
        const auto dash = rest.find('-');
        // Only a name with a nonempty all-digit part before its first dash qualifies. For
        // draxo-init-1234-99, rest is "1234-99", the dash and the first non-digit are both at 4,
        // and pid 1234 is read. draxo-init--1 and draxo-init-x-1 are skipped.
        if (dash == std::string::npos || dash == 0 ||
            rest.find_first_not_of("0123456789") != dash) {
            continue;
        }
        const unsigned long pid = std::stoul(rest.substr(0, dash));
        // This process's own folders are never swept, even when they are left over.
        if (pid != currentPid() && !processAlive(pid)) {
            std::error_code rmEc;
            // A removal that fails is ignored; the folder stays for a later sweep.
            fs::remove_all(entry.path(), rmEc);
        }
    }
}

InitFolder::InitFolder(const std::string& fileName, const std::string& initText) {
    gTurn.lock();
    static std::once_flag cleaned;
    // Run under the lock, so the sweep happens once per process, before the first folder is made.
    std::call_once(cleaned, removeStaleInitFolders);
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    std::random_device rd;
    // create_directory returns false without an error when the name already exists, so a clash
    // simply tries another random name. A real error, here or from temp_directory_path, ends the
    // loop at once.
    for (int attempt = 0; attempt < 100 && dir_.empty() && !ec; ++attempt) {
        const fs::path candidate = base / (std::string(kPrefix) + std::to_string(currentPid()) +
                                           "-" + std::to_string(rd()));
        if (fs::create_directory(candidate, ec)) {
            dir_ = candidate;
        }
    }
    // A throwing constructor gets no destructor call, so the lock is released here by hand.
    if (dir_.empty()) {
        gTurn.unlock();
        throw InputError("cannot make a folder for the init file under " + base.string());
    }
    {
        std::ofstream f(dir_ / fileName, std::ios::binary);
        f << initText;
        if (!f) {
            fs::remove_all(dir_, ec);
            gTurn.unlock();
            throw InputError("cannot write the init file in " + dir_.string());
        }
    }
    // If this fails, previous_ stays empty and the destructor does not try to change back.
    previous_ = fs::current_path(ec);
    fs::current_path(dir_, ec);
    if (ec) {
        fs::remove_all(dir_, ec);
        gTurn.unlock();
        throw InputError("cannot change into " + dir_.string() + " for the init file");
    }
}

InitFolder::~InitFolder() {
    std::error_code ec;
    if (!previous_.empty()) {
        fs::current_path(previous_, ec);
    }
    fs::remove_all(dir_, ec);
    gTurn.unlock();
}

} // namespace draxo::host
