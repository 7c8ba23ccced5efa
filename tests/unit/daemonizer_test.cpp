// The daemonizer on real files and real forks: the PID file's exact bytes and mode, its errors,
// and a daemon that really is one (own session, standard outputs detached but usable).
#include "process/daemonizer.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child-process.hpp"
#include "file-text.hpp"
#include "temp-dir.hpp"
#include "throw-outcome.hpp"
#include "exception/exception-posix.hpp"

namespace {

namespace fs = std::filesystem;

class DaemonizerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.created()); }
    std::string path(const char* name) const { return dir_.file(name); }

    TempDir dir_{"daemonizer-test"};
};

// The file must hold exactly the id and one newline, whatever was there before.
struct PidFileCase {
    const char* name;
    const char* before;     // null: no file yet
    int pid;                // -1: the caller's own
};

const PidFileCase PID_FILE_CASES[] = {
    {"new file", nullptr, 4242},
    {"stale longer id is truncated", "123456789012345\nrest of an older file\n", 77},
    {"minus one writes the caller's id", "1\n", -1},
};

TEST_F(DaemonizerTest, WritePidFileHoldsExactlyTheIdAndANewline)
{
    for (const PidFileCase& testCase : PID_FILE_CASES) {
        SCOPED_TRACE(testCase.name);
        const std::string file = path("vorn.pid");
        fs::remove(file);
        if (testCase.before != nullptr) {
            std::ofstream(file) << testCase.before;
        }
        EXPECT_EQ(Daemonizer_writePidFile(file.c_str(), testCase.pid), 0);
        const int expected = testCase.pid == -1 ? static_cast<int>(getpid()) : testCase.pid;
        EXPECT_EQ(readFile(file), std::to_string(expected) + "\n");
    }
}

TEST_F(DaemonizerTest, NewPidFileGetsMode0664LessTheUmask)
{
    const std::string file = path("mode.pid");
    const mode_t previous = umask(0002);
    const int result = Daemonizer_writePidFile(file.c_str(), 1);
    umask(previous);
    ASSERT_EQ(result, 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664U);
}

TEST_F(DaemonizerTest, PidFileErrorsAreThrownWithTheirIds)
{
    const std::string missingDir = path("no-such-dir/vorn.pid");
    const std::string missingFile = path("never-written.pid");
    struct Case {
        const char* name;
        std::function<void()> call;
        int32_t id;
        std::string msg;
    };
    const Case cases[] = {
        {"empty path", [] { Daemonizer_writePidFile("", 1); }, 1, "Empty string for PID file not allowed"},
        {"missing directory", [&] { Daemonizer_writePidFile(missingDir.c_str(), 1); }, 3,
         "Error creating PID file " + missingDir + ": " + strerror(ENOENT)},
        {"removing a missing file", [&] { Daemonizer_removePidFile(missingFile.c_str()); }, 8,
         "Cannot remove PID file " + missingFile + ": " + strerror(ENOENT)},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const ThrowOutcome outcome = catchThrow(testCase.call);
        EXPECT_EQ(outcome.id, testCase.id);
        EXPECT_EQ(outcome.msg, testCase.msg);
    }
}

// The check before arming: what the parent could not write later is refused now, with the path
// and the errno text; what it made itself is told, so that a failed start can remove it again.
TEST_F(DaemonizerTest, PidFileCheckCreatesWhatIsMissingAndRefusesWhatCannotBeWritten)
{
    const std::string fresh = path("fresh.pid");
    EXPECT_TRUE(Daemonizer_checkPidFile(fresh.c_str()));
    EXPECT_EQ(readFile(fresh), "");
    const std::string stale = path("stale.pid");
    writeFile(stale, "999\n");
    EXPECT_FALSE(Daemonizer_checkPidFile(stale.c_str()));
    EXPECT_EQ(readFile(stale), "999\n");
    // A FIFO is not opened: that would wait for a reader.
    const std::string fifo = path("fifo.pid");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(Daemonizer_checkPidFile(fifo.c_str()));

    const std::string missingDir = path("no-such-dir/vorn.pid");
    const std::string directory = path("a-directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string pidFile;
        int err;
    };
    const Case cases[] = {
        {"missing directory", missingDir, ENOENT},
        {"directory as the path", directory, EISDIR},
        {"empty path", "", ENOENT},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string shown = testCase.pidFile.empty() ? "\"\"" : testCase.pidFile;
        const ThrowOutcome outcome = catchThrow([&] { Daemonizer_checkPidFile(testCase.pidFile.c_str()); });
        EXPECT_EQ(outcome.id, EXC_START_REFUSED);
        EXPECT_EQ(outcome.msg, "Cannot write the PID file " + shown + ": " + strerror(testCase.err));
    }
    EXPECT_FALSE(fs::exists(missingDir));
}

TEST_F(DaemonizerTest, RemovePidFileDeletesIt)
{
    const std::string file = path("gone.pid");
    ASSERT_EQ(Daemonizer_writePidFile(file.c_str(), 5), 0);
    EXPECT_EQ(Daemonizer_removePidFile(file.c_str()), 0);
    EXPECT_FALSE(fs::exists(file));
}

bool isDevNull(int fd)
{
    struct stat target {};
    struct stat devNull {};
    return fstat(fd, &target) == 0 && stat("/dev/null", &devNull) == 0 && S_ISCHR(target.st_mode) &&
           target.st_rdev == devNull.st_rdev;
}

// The daemon reports what it sees about itself in a file; the parent returns what it saw.
TEST_F(DaemonizerTest, DaemonRunsInItsOwnSessionWithOutputsOnDevNull)
{
    const std::string pidFile = path("daemon.pid");
    const std::string report = path("daemon.report");
    const ChildResult result = runInChild([&] {
        const pid_t parentSession = getsid(0);
        const pid_t child = Daemonizer_daemonize(pidFile.c_str());
        if (child == 0) {
            std::string seen;
            seen += getsid(0) == getpid() && getsid(0) != parentSession ? "session " : "no-session ";
            seen += isDevNull(STDOUT_FILENO) ? "stdout-null " : "stdout-kept ";
            seen += isDevNull(STDERR_FILENO) ? "stderr-null " : "stderr-kept ";
            // The streams stay usable: logging to standard output later must be harmless.
            const bool streamsOk = printf("daemon output\n") > 0 && fflush(stdout) == 0 &&
                                   fprintf(stderr, "daemon error\n") > 0 && fflush(stderr) == 0;
            seen += streamsOk ? "streams-ok" : "streams-broken";
            std::ofstream(report) << seen;
            _exit(0);
        }
        const int status = waitWithDeadline(child, 10000);
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return 2;
        }
        return readFile(pidFile) == std::to_string(child) + "\n" ? 0 : 3;
    });
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << " err: " << result.err;
    EXPECT_EQ(readFile(report), "session stdout-null stderr-null streams-ok");
    EXPECT_EQ(result.out.find("daemon output"), std::string::npos);
    EXPECT_EQ(result.err.find("daemon error"), std::string::npos);
}

// Without its PID file nobody could find or stop the daemon: the parent takes it back before
// the failure goes on.
TEST_F(DaemonizerTest, UnwritablePidFileKillsAndReapsTheChild)
{
    const std::string pidFile = path("no-such-dir/daemon.pid");
    const ChildResult result = runInChild([&] {
        ThrowOutcome outcome;
        Try {
            if (Daemonizer_daemonize(pidFile.c_str()) == 0) {
                // Ends by itself should the parent fail to take it back.
                alarm(30);
                pause();
                _exit(0);
            }
        } Catch (e) {
            outcome.id = e.id;
            outcome.msg = e.msg;
        }
        printf("%d|%s\n", outcome.id, outcome.msg.c_str());
        // No child of ours may be left, running or unreaped.
        errno = 0;
        const pid_t left = waitpid(-1, nullptr, WNOHANG);
        return left == -1 && errno == ECHILD ? 0 : 4;
    });
    EXPECT_TRUE(result.exitedWith(0)) << "status " << result.status << " err: " << result.err;
    EXPECT_EQ(result.out, "3|Error creating PID file " + pidFile + ": " + strerror(ENOENT) + "\n");
}

}  // namespace
