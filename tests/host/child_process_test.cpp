// The child-process helper against real children (sh): how they end, their
// first line within a limit, a stop of one that ignores SIGTERM, and what
// reaches them of ours.
#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace draxo::host {
namespace {

using namespace std::chrono_literals;

// Builds "sh -c script sh args...": the fourth element becomes $0 of the script, so each extra
// argument arrives as $1, $2 and so on, which the descriptor test walks with `for fd`.
ChildOptions shell(const std::string& script, std::vector<std::string> args = {}) {
    ChildOptions o;
    o.argv = {"sh", "-c", script, "sh"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return o;
}

// A shell script with its input and output on pipes: it waits at `read x`
// until we close its input, and tells us on a line where it has come to.
ChildOptions piped(const std::string& script) {
    ChildOptions o = shell(script);
    o.in = Stream::pipe();
    o.out = Stream::pipe();
    return o;
}

// True when pid is no child of ours any more: reaped, no zombie left.
bool reaped(int pid) {
    // waitpid with WNOHANG returns 0 for a child still running and its pid for an unreaped zombie;
    // only -1 with ECHILD shows the pid is no longer a child of this process.
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ChildProcess, EndsAsTheChildEnded) {
    struct Case {
        const char* name;
        std::string script;
        // env adds entries; the last case also checks HOME, so the child must keep the inherited
        // environment rather than receive these entries alone.
        std::map<std::string, std::string> env;
        int code;
        int signal;
    };
    // `kill -KILL $$` makes the shell kill itself, so that case expects signal SIGKILL with code
    // 0, while a normal exit reports signal 0.
    const Case cases[] = {
        {"exits 0", "exit 0", {}, 0, 0},
        {"exits 3", "exit 3", {}, 3, 0},
        {"killed by a signal", "kill -KILL $$", {}, 0, SIGKILL},
        {"extra environment",
         "test \"$DRAXO_CHILD\" = yes && test -n \"$HOME\"",
         {{"DRAXO_CHILD", "yes"}},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions o = shell(c.script);
        o.env = c.env;
        ChildProcess child(o);
        // wait gives an empty optional only when its limit passes; ten seconds is just an upper
        // bound for these short scripts.
        const auto s = child.wait(10s);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->code, c.code);
        EXPECT_EQ(s->signal, c.signal);
        EXPECT_FALSE(child.running());
        // Once wait has returned a status, the pid must already be reaped, not left as a zombie.
        EXPECT_TRUE(reaped(child.pid()));
    }
}

TEST(ChildProcess, ReadsTheFirstLineWithinItsLimit) {
    struct Case {
        const char* name;
        std::string script;
        std::chrono::milliseconds limit;
        LineEnd end;
        std::string line;
    };
    // Scripts that print a line end in `read x`, so their output stays open and readLine must
    // report line, not closed. In "a line" the \r\n is dropped and only the first line is
    // returned; "in pieces" joins two writes 0.1 s apart; "ends without a newline" shows a partial
    // line is not handed back when the output closes.
    const Case cases[] = {
        {"a line", "printf '/dev/pts/7\\r\\nmore\\n'; read x", 10s, LineEnd::line, "/dev/pts/7"},
        {"in pieces", "printf '/dev/'; sleep 0.1; echo pts/8; read x", 10s, LineEnd::line,
         "/dev/pts/8"},
        {"nothing in time", "read x", 100ms, LineEnd::timedOut, ""},
        {"ends at once", "exit 1", 10s, LineEnd::closed, ""},
        {"ends without a newline", "printf half", 10s, LineEnd::closed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child(piped(c.script));
        std::string line;
        EXPECT_EQ(child.readLine(line, c.limit), c.end);
        // On timedOut and on closed the line stays empty.
        EXPECT_EQ(line, c.line);
    }
}

TEST(ChildProcess, StopsWithSigkillWhatIgnoresSigterm) {
    struct Case {
        const char* name;
        std::string script;
        int signal;
    };
    // "ready" is printed after the trap, so once readLine has it, TERM is already ignored and stop
    // must fall back to SIGKILL after its 300 ms grace.
    const Case cases[] = {
        {"ends on SIGTERM", "echo ready; read x", SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; echo ready; read x; read x", SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child(piped(c.script));
        std::string line;
        ASSERT_EQ(child.readLine(line, 10s), LineEnd::line); // the trap is set
        const ExitStatus s = child.stop(300ms);
        EXPECT_EQ(s.signal, c.signal);
        // shellCode follows the shell's 128 + signal rule: SIGTERM (15) gives 143 and SIGKILL (9)
        // gives 137.
        EXPECT_EQ(s.shellCode(), 128 + c.signal);
        EXPECT_TRUE(reaped(child.pid()));
    }
}

TEST(ChildProcess, WaitsNoLongerThanItsLimit) {
    ChildOptions o = shell("read x; exit 4");
    o.in = Stream::pipe();
    ChildProcess child(o);
    // 50 ms passes while the script is blocked in read, so wait gives no status and the child is
    // still running.
    EXPECT_FALSE(child.wait(50ms).has_value());
    EXPECT_TRUE(child.running());
    child.closeInput(); // read meets the end of its input
    // With its input closed, read fails and the script's `exit 4` becomes the code.
    const auto s = child.wait(10s);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->code, 4);
}

TEST(ChildProcess, TheDestructorStopsAndReapsIt) {
    int pid = -1;
    {
        ChildOptions o = piped("trap '' TERM; echo ready; read x; read x");
        // A short stopGrace keeps the destructor's wait after SIGTERM brief, since this child
        // ignores TERM and has to be killed.
        o.stopGrace = 100ms;
        ChildProcess child(o);
        std::string line;
        // Waiting for "ready" makes sure the trap is set before the scope ends and the destructor
        // runs.
        ASSERT_EQ(child.readLine(line, 10s), LineEnd::line);
        pid = child.pid();
    }
    EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcess, NoDescriptorOfOursReachesTheChild) {
    // One opened without close-on-exec, and the pipe of another child.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    // other's pipe descriptors are open in this process while the next child starts, so they are
    // candidates to leak into it.
    ChildProcess other(piped("read x"));

    // The script prints each descriptor number given as an argument that exists under its own
    // /proc/$$/fd, then exits 0; with nothing inherited it prints nothing.
    ChildOptions o = shell(
        "for fd; do [ -e /proc/$$/fd/$fd ] && echo \"$fd\"; done; exit 0",
        {std::to_string(plain), std::to_string(other.inputFd()), std::to_string(other.outputFd())});
    o.out = Stream::pipe();
    ChildProcess child(o);
    std::string leaked;
    // closed with an empty line is the pass; any line printed is a leaked descriptor, shown in the
    // failure.
    EXPECT_EQ(child.readLine(leaked, 10s), LineEnd::closed) << "descriptor " << leaked;
    ASSERT_TRUE(child.wait(10s).has_value());
    ::close(plain);
}

TEST(ChildProcess, DiscardedOutputNeverBlocksIt) {
    // Far more than a pipe holds after the first line.
    ChildOptions o = shell("echo first; head -c 1000000 /dev/zero; exit 5");
    o.out = Stream::pipe();
    ChildProcess child(o);
    std::string line;
    ASSERT_EQ(child.readLine(line, 10s), LineEnd::line);
    EXPECT_EQ(line, "first");
    // Without draining, the child would block writing the rest into a full pipe and never reach
    // `exit 5`, so the wait would run out.
    child.discardOutput();
    const auto s = child.wait(10s);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->code, 5);
}

TEST(ChildProcess, OutputToFilesAndTheFolderItRunsIn) {
    char tmpl[] = "/tmp/draxo-child-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    // Two runs into the same files tell truncation from appending: out.txt must end with one pwd
    // line, err.txt with two "oops" lines.
    for (int run = 0; run < 2; ++run) {
        ChildOptions o = shell("pwd; echo oops >&2");
        o.cwd = dir;
        o.out = Stream::file(dir / "out.txt");
        // The second argument true opens err.txt for appending instead of truncating it.
        o.err = Stream::file(dir / "err.txt", true);
        ChildProcess child(o);
        // wait(10s) is dereferenced directly, so it must return a status here.
        ASSERT_EQ(child.wait(10s)->code, 0);
    }
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(slurp(dir / "out.txt"), dir.string() + "\n"); // truncated
    EXPECT_EQ(slurp(dir / "err.txt"), "oops\noops\n");      // appended
    std::filesystem::remove_all(dir);
}

TEST(ChildProcess, RefusesWhatCannotStart) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::filesystem::path cwd;
        std::string says;
    };
    // Each case must throw ChildError from the constructor with the expected text: an empty argv,
    // a name not on PATH, a missing path, a file that is not executable and a missing working
    // folder.
    const Case cases[] = {
        {"nothing to start", {}, {}, "no program to start"},
        {"not on PATH", {"draxo-no-such-program"}, {}, "not found on PATH"},
        {"no such file", {"/nonexistent/draxo"}, {}, "cannot start /nonexistent/draxo"},
        {"not executable", {"/etc/passwd"}, {}, "cannot start /etc/passwd"},
        {"no such folder", {"sh", "-c", "exit 0"}, "/nonexistent", "cannot change to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions o;
        o.argv = c.argv;
        o.cwd = c.cwd;
        o.out = Stream::pipe();
        try {
            ChildProcess child(o);
            // Only reached if construction returned without throwing.
            ADD_FAILURE() << "started";
        } catch (const ChildError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // Each one that was forked was reaped.
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

} // namespace
} // namespace draxo::host
