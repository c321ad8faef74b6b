/*
 * Wraps draxo::host::ChildProcess for the benchmark's children and reads the machine's CPU
 * counters. A Spawn becomes ChildOptions with standard input from a null stream and each output
 * going to its file, or to a null stream when the path is empty. wait bounds the wait and kills
 * the child when the time runs out. machineCpu reads the aggregate line of /proc/stat once per
 * call, so a caller takes one reading before a run and one after and hands both to busyShare or
 * stealShare.
 */
#include "process.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace bench {

namespace fs = std::filesystem;

namespace {

namespace host = draxo::host;

host::Stream outputTo(const fs::path& path) {
    return path.empty() ? host::Stream::null() : host::Stream::file(path);
}

host::ChildOptions optionsOf(const Spawn& spawn) {
    host::ChildOptions o;
    o.argv = spawn.argv;
    o.env = spawn.env;
    o.cwd = spawn.cwd;
    o.in = host::Stream::null();
    o.out = outputTo(spawn.out);
    o.err = outputTo(spawn.err);
    o.stopGrace = std::chrono::milliseconds(0); // killed at once
    return o;
}

} // namespace

Child::Child(const Spawn& spawn) : child_(optionsOf(spawn)) {}

Child::~Child() = default;

int Child::wait(double limit) {
    // The limit in seconds is rounded up to whole milliseconds, so 0.0004 s waits 1 ms rather than
    // 0.
    auto status = child_.wait(
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(limit)));
    // An empty status means the time ran out: the child is killed and reported as -1, the same as
    // a death by signal.
    if (!status) {
        child_.kill();
        return -1;
    }
    return status->exited() ? status->code : -1;
}

std::string shellOutput(const std::string& command) {
    std::string out;
    // When popen fails, out stays empty and the trimming below leaves it empty.
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        ::pclose(p);
    }
    // Every trailing newline and space is stripped, not just one: "a b \n\n" becomes "a b".
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

MachineCpu machineCpu() {
    // "cpu  user nice system idle iowait irq softirq steal ...": idle and
    // iowait are idle time.
    std::ifstream in("/proc/stat");
    std::string name;
    in >> name;
    MachineCpu m;
    unsigned long long v = 0;
    // Only the first eight numbers after the name are read, from user through steal; the loop also
    // stops early when the line has fewer.
    for (int i = 0; i < 8 && in >> v; ++i) {
        m.total += v;
        if (i == 3 || i == 4) {
            m.idle += v;
        } else if (i == 7) {
            m.steal += v;
        }
    }
    return m;
}

double busyShare(const MachineCpu& from, const MachineCpu& to) {
    const auto total = to.total - from.total;
    // Two readings with no ticks between them give 0 instead of a division by zero.
    if (total == 0) {
        return 0;
    }
    return 1.0 - static_cast<double>(to.idle - from.idle) / static_cast<double>(total);
}

double stealShare(const MachineCpu& from, const MachineCpu& to) {
    const auto total = to.total - from.total;
    return total == 0 ? 0 : static_cast<double>(to.steal - from.steal) / static_cast<double>(total);
}

} // namespace bench
