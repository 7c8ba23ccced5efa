/*
 * Checks the system logger and its registry of named loggers, then the exact lines it sends to
 * standard output and to the syslog socket. Registry tests run in the test process on a fixture
 * that creates the logger before each test and destroys it after, while the output tests create it
 * inside a child body, where standard output or /dev/log can be replaced. Settings travel in a
 * SysLogCmdLineConfig built by a helper, and the logger must exist before they are applied. Two
 * tests flood a sink that nobody reads, then drain it and compare the reported number of dropped
 * lines with what arrived.
 */
#include "logging/SysLogger.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child-process.hpp"
#include "throw-outcome.hpp"
#include "exception/exception-posix.hpp"
#include "syslog-capture.hpp"
#include "syslog-record.hpp"

namespace {

constexpr const char* APP = "vorn-test";

// The pairs fill cfg.loggers from slot 0 in the given order, and duplicate names are kept, so a
// test can check which of two entries wins. The caller must not pass more pairs than there are
// slots.
SysLogCmdLineConfig config(uint8_t syslogEnabled, uint8_t stdoutEnabled, uint32_t maxLogLevel,
                           std::vector<std::pair<const char*, uint32_t>> loggers = {})
{
    // Value-initialisation matters: slots beyond the last pair keep an empty name and level 0, and
    // every name buffer starts out filled with zeros.
    SysLogCmdLineConfig cfg{};
    cfg.syslogEnabled = syslogEnabled;
    cfg.stdoutEnabled = stdoutEnabled;
    cfg.maxLogLevel = maxLogLevel;
    size_t i = 0;
    for (const auto& [name, level] : loggers) {
        // Copying at most size - 1 bytes leaves the last zero byte in place, so a name that is too
        // long is cut but still terminated.
        strncpy(cfg.loggers[i].name, name, sizeof(cfg.loggers[i].name) - 1);
        cfg.loggers[i].logLevel = level;
        ++i;
    }
    return cfg;
}

class SysLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { sys = SysLogger_create(APP, 6); }
    void TearDown() override
    {
        // The hooks are reset before the logger goes, also when a test stopped early at a failed
        // assertion; otherwise the next test would still call them.
        SysLogger_setupTestFunctions(nullptr, nullptr);
        SysLogger_destroy(sys);
    }
    // Silent outputs, so that tests that only look at the registry write nowhere.
    void quiet(uint32_t level = 5, std::vector<std::pair<const char*, uint32_t>> loggers = {})
    {
        // The level argument holds only while no "system" pair follows: quiet(3, ...) with
        // "system" at 4 and then 7 ends at level 7.
        const SysLogCmdLineConfig cfg = config(0, 0, level, std::move(loggers));
        SysLogger_addCommandLineLoggers(&cfg);
    }

    SysLogger* sys = nullptr;
};

TEST_F(SysLoggerTest, SecondCreateReturnsTheFirstUnchanged)
{
    // Neither argument of the second call takes effect: the name stays APP and the level stays 6,
    // not 2.
    EXPECT_EQ(SysLogger_create("other", 2), sys);
    EXPECT_STREQ(sys->appName, APP);
    EXPECT_EQ(SysLogger_getMaxLogLevel(sys), 6u);
    EXPECT_EQ(ILog_getMaxLogLevel(nullptr), 6u);   // its interface is the default one
}

TEST_F(SysLoggerTest, FirstCreationOfANameWins)
{
    quiet(5, {{"evtloop", 2}});
    // The configuration has already created "evtloop" at level 2, so asking with create set
    // returns that logger instead of making one at the system level 5.
    ILog* first = SysLogger_getLoggerInstance("evtloop", 1);
    ILog* again = SysLogger_getLoggerInstance("evtloop", 1);
    EXPECT_EQ(first, again);
    EXPECT_EQ(ILog_getMaxLogLevel(first), 2u);
    EXPECT_EQ(SysLogger_getLoggerInstance("evtloop", 0), first);
    // A new name inherits the system logger's current level.
    EXPECT_EQ(ILog_getMaxLogLevel(SysLogger_getLoggerInstance("initSys", 1)), 5u);
}

TEST_F(SysLoggerTest, LookupFailures)
{
    quiet();
    // A usable name that is not registered gives id 17, an empty or null one gives id 1, and the
    // wording of the latter depends on the create flag. "system" fails too: the system logger is
    // not found by name in the registry and is reached through SysLogger_getLoggerItf or a null
    // ILog.
    const struct {
        const char* name;
        uint8_t create;
        int32_t id;
        const char* msg;
    } cases[] = {
        {"never-added", 0, 17, "Logger with name 'never-added' was not found"},
        {"", 0, 1, "Logger name invalid"},
        {nullptr, 0, 1, "Logger name invalid"},
        {"", 1, 1, "Logger cannot be added, name invalid"},
        {nullptr, 1, 1, "Logger cannot be added, name invalid"},
        {"system", 0, 17, "Logger with name 'system' was not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        const ThrowOutcome thrown = catchThrow([&] { (void)SysLogger_getLoggerInstance(c.name, c.create); });
        EXPECT_EQ(thrown.id, c.id);
        EXPECT_EQ(thrown.msg, c.msg);
    }
}

TEST_F(SysLoggerTest, RegistryHolds64AndRefusesThe65thCleanly)
{
    quiet();
    std::vector<ILog*> itfs;
    for (int i = 0; i < SYSLOGGER_REGISTRY_SIZE; ++i) {
        // The name lives in a temporary that is gone after this statement, and the lookups below
        // build a fresh string, so they must match by content and not by pointer.
        itfs.push_back(SysLogger_getLoggerInstance(("logger" + std::to_string(i)).c_str(), 1));
    }
    const ThrowOutcome full = catchThrow([] { (void)SysLogger_getLoggerInstance("one-too-many", 1); });
    EXPECT_EQ(full.id, 22);
    EXPECT_EQ(full.msg, "Logger 'one-too-many' cannot be added, all 64 logger slots are in use");
    // The table is intact: every earlier logger is still found, the refused one is not.
    for (int i = 0; i < SYSLOGGER_REGISTRY_SIZE; ++i) {
        EXPECT_EQ(SysLogger_getLoggerInstance(("logger" + std::to_string(i)).c_str(), 0), itfs[i]);
    }
    // Id 17 rather than 22 shows that the refused add left no entry behind under its name.
    EXPECT_EQ(catchThrow([] { (void)SysLogger_getLoggerInstance("one-too-many", 0); }).id, 17);
    // An existing name is still handed out when the table is full.
    EXPECT_EQ(SysLogger_getLoggerInstance("logger63", 1), itfs[63]);
}

TEST_F(SysLoggerTest, CommandLineConfiguration)
{
    SysLogger_addCommandLineLoggers(nullptr);   // ignored
    ILog* before = SysLogger_getLoggerInstance("before", 1);   // level 6, syslog on
    // Worked through: the system level starts at 3, becomes 4 and then 7; "evtloop" is created at
    // 2; the "before" entry changes nothing because that logger already exists at 6.
    quiet(3, {{"system", 4}, {"evtloop", 2}, {"system", 7}, {"before", 1}});
    EXPECT_EQ(SysLogger_getMaxLogLevel(sys), 7u);   // the later "system" entry wins
    EXPECT_EQ(ILog_getMaxLogLevel(SysLogger_getLoggerItf(sys)), 7u);
    EXPECT_EQ(ILog_getMaxLogLevel(SysLogger_getLoggerInstance("evtloop", 0)), 2u);
    EXPECT_EQ(ILog_getMaxLogLevel(before), 6u);     // existed before: keeps its level
    // A new logger takes the final system level 7, not the 3 from maxLogLevel.
    EXPECT_EQ(ILog_getMaxLogLevel(SysLogger_getLoggerInstance("later", 1)), 7u);
}

// A plain TEST without the fixture, because the case needs a process state in which no system
// logger exists.
TEST(SysLoggerNoSystem, CommandLineLoggersNeedTheSystemLogger)
{
    const SysLogCmdLineConfig cfg = config(1, 0, 5);
    const ThrowOutcome thrown = catchThrow([&] { SysLogger_addCommandLineLoggers(&cfg); });
    EXPECT_EQ(thrown.id, 15);
    EXPECT_EQ(thrown.msg, "Cannot add command line loggers before the system logger is created");
}

TEST_F(SysLoggerTest, TestFunctionsSeeEveryInstanceCreation)
{
    // The hooks are plain functions without a context argument, so they record into function-level
    // statics. These outlive the test body, hence the clearing before use.
    static std::vector<std::string> added;
    static std::vector<std::string> got;
    added.clear();
    got.clear();
    struct Hooks {
        static ILog* add(const char* name, int32_t, uint32_t level, uint8_t, uint8_t)
        {
            // Recording the level with the name lets "module.4" prove that the inherited system
            // level reaches the hook, beside the configured "fromConfig.3".
            added.push_back(std::string(name) + "." + std::to_string(level));
            return nullptr;
        }
        static ILog* get(const char* name, uint8_t create)
        {
            got.push_back(std::string(name) + (create ? "+" : "-"));
            return nullptr;
        }
    };
    SysLogger_setupTestFunctions(nullptr, Hooks::add);
    quiet(4, {{"fromConfig", 3}});
    (void)SysLogger_getLoggerInstance("module", 1);
    EXPECT_EQ(added, (std::vector<std::string>{"fromConfig.3", "module.4"}));

    // Each call sets both hooks, so this installs the lookup hook and removes the creation hook.
    // The lookup hook then replaces the whole request: the unknown name "x" gives its null result
    // instead of an exception.
    SysLogger_setupTestFunctions(Hooks::get, nullptr);
    EXPECT_EQ(SysLogger_getLoggerInstance("x", 0), nullptr);
    EXPECT_EQ(got, (std::vector<std::string>{"x-"}));

    SysLogger_setupTestFunctions(nullptr, nullptr);
    // While hooked, "module" was only recorded and never really created, so this call has to
    // create it. The unchanged size of added shows the hook was not involved.
    EXPECT_NE(SysLogger_getLoggerInstance("module", 1), nullptr);   // the real ones again
    EXPECT_EQ(added.size(), 2u);
}

// Standard output is the thing under test: each case runs in a child.
TEST(SysLoggerOutput, StandardOutputLinesAndFilter)
{
    const ChildResult child = runInChild([] {
        SysLogger* sys = SysLogger_create(APP, 6);
        const SysLogCmdLineConfig cfg = config(0, 1, 6, {{"quiet", 0}});
        SysLogger_addCommandLineLoggers(&cfg);
        ILog* marking = SysLogger_getLoggerInstance("systemState", 1);
        ILog* quietLog = SysLogger_getLoggerInstance("quiet", 1);
        // A line passes when its level is not above the logger's maximum: 6 passes at maximum 6
        // and 7 does not; below, 0 passes at maximum 0 and 1 does not.
        ILog_msg(marking, 6, "state %s written", "up");
        ILog_msg(marking, 7, "dropped: above the level");
        ILog_msg(quietLog, 0, "only emergencies");
        ILog_msg(quietLog, 1, "dropped");
        ILog_msg(nullptr, 3, "through the default");
        // The 600 characters come out as 511: the limit applies to the formatted message, without
        // the prefix and the newline.
        ILog_msg(marking, 4, "%s", std::string(600, 'y').c_str());
        SysLogger_destroy(sys);
        return 0;
    });
    ASSERT_TRUE(child.exitedWith(0)) << child.err;
    const std::string expected = std::string("[INFO]\tvorn-test\tsystemState: state up written\n") +
                                 "[EMCY]\tvorn-test\tquiet: only emergencies\n" +
                                 "[ERROR]\tvorn-test\tsystem: through the default\n" +
                                 "[WARN]\tvorn-test\tsystemState: " + std::string(511, 'y') + "\n";
    EXPECT_EQ(child.out, expected);
}

TEST(SysLoggerOutput, SilencedConfigurationWritesNothing)
{
    const ChildResult child = runInChild([] {
        SysLogger* sys = SysLogger_create(APP, 6);
        // Level 7 lets every severity through, so the silence can only come from both outputs
        // being off.
        const SysLogCmdLineConfig cfg = config(0, 0, 7);
        SysLogger_addCommandLineLoggers(&cfg);
        ILog_msg(nullptr, 0, "nowhere");
        ILog_msg(SysLogger_getLoggerInstance("later", 1), 0, "nowhere either");
        SysLogger_destroy(sys);
        return 0;
    });
    EXPECT_TRUE(child.exitedWith(0)) << child.err;
    EXPECT_EQ(child.out, "");
}

// Standard output a pipe nobody reads: no line waits, the pipe's shared end stays blocking for
// the other holders, and once it is read again the count comes first, in the line format.
TEST(SysLoggerOutput, StandardOutputPipeNobodyReadsDropsAndCounts)
{
    const ChildResult child = runInChild([] {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) != 0 || dup2(fds[1], STDOUT_FILENO) != STDOUT_FILENO) {
            return 2;
        }
        close(fds[1]);
        // The two ends of a pipe have separate status flags, so this leaves the write end
        // blocking. It makes the read loops below stop with an error once the pipe is empty.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        alarm(60);   // a write that waited would hang here
        SysLogger* sys = SysLogger_create(APP, 6);
        const SysLogCmdLineConfig cfg = config(0, 1, 6);
        SysLogger_addCommandLineLoggers(&cfg);
        constexpr unsigned LINES = 2000;   // 100 kB: more than a pipe holds
        for (unsigned i = 0; i < LINES; ++i) {
            ILog_msg(nullptr, 4, "Caught signal 1 - Hangup (%u)", i);
        }
        // Read after the flood, to show that the logger did not leave O_NONBLOCK set on the
        // description that other holders share.
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        std::string data;
        char buffer[65536];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
            data.append(buffer, static_cast<size_t>(n));
        }
        // Each line ends in one newline, so this counts the accepted lines. The later check of the
        // last byte shows that none was cut in the middle.
        const size_t taken = static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
        ILog_msg(nullptr, 5, "after");
        std::string after;
        while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
            after.append(buffer, static_cast<size_t>(n));
        }
        // The results go to standard error because descriptor 1 is now the pipe: one line of
        // figures, then the raw text read after the drain.
        fprintf(stderr, "blocking=%d taken=%zu whole=%d\n%s", (flags & O_NONBLOCK) == 0, taken,
                !data.empty() && data.back() == '\n', after.c_str());
        SysLogger_destroy(sys);
        close(fds[0]);
        return 0;
    });
    ASSERT_TRUE(child.exitedWith(0)) << child.err;
    unsigned blocking = 0;
    unsigned whole = 0;
    size_t taken = 0;
    ASSERT_EQ(sscanf(child.err.c_str(), "blocking=%u taken=%zu whole=%u", &blocking, &taken, &whole), 3)
        << child.err;
    EXPECT_EQ(blocking, 1u);
    EXPECT_EQ(whole, 1u);
    // Both bounds are needed: with nothing accepted or nothing dropped, the comparison of the
    // count below would prove little.
    ASSERT_GT(taken, 0u);
    ASSERT_LT(taken, 2000u);
    // Everything after the figures must be the notice and then the new line. If 1100 lines were
    // taken, the notice has to say 900.
    EXPECT_EQ(child.err.substr(child.err.find('\n') + 1),
              "[WARN]\tvorn-test\tsystem: " + std::to_string(2000 - taken) +
                  " log lines dropped: standard output was not reading\n"
                  "[NOTE]\tvorn-test\tsystem: after\n");
}

// The syslog datagrams as the machine's logger would receive them at /dev/log.
TEST(SysLoggerSyslog, WireTextPriorityAndIdentity)
{
    const SyslogCapture capture = captureSyslog([] {
        SysLogger* sys = SysLogger_create("vorn-mgr", 6);
        const SysLogCmdLineConfig cfg = config(1, 1, 7);
        SysLogger_addCommandLineLoggers(&cfg);
        ILog_msg(SysLogger_getLoggerInstance("watchdogMgr", 1), 3, "broker answered %u", 17u);
        ILog_msg(nullptr, 7, "debug line");
        ILog_msg(nullptr, 0, "emergency");
        SysLogger_destroy(sys);
        return 0;
    });
    SKIP_OR_FAIL_IF_UNAVAILABLE(capture);
    ASSERT_TRUE(capture.child.exitedWith(0)) << capture.child.err;
    ASSERT_EQ(capture.datagrams.size(), 3u);
    // A syslog priority is facility * 8 + severity. With facility 16 (local0) the base is 128, so
    // levels 3, 7 and 0 give 131, 135 and 128.
    const struct {
        const char* priority;
        const char* text;
    } expected[] = {
        {"<131>", "ZOVERO:  [ERROR] vorn-mgr watchdogMgr: broker answered 17"},
        {"<135>", "ZOVERO:  [DEBUG] vorn-mgr system: debug line"},
        {"<128>", "ZOVERO:  [EMCY] vorn-mgr system: emergency"},
    };
    for (size_t i = 0; i < 3; ++i) {
        const std::string& datagram = capture.datagrams[i];
        SCOPED_TRACE(datagram);
        EXPECT_EQ(datagram.rfind(expected[i].priority, 0), 0u);
        // "<PRI>Mmm dd hh:mm:ss IDENT: text": the identity and text end the datagram.
        const std::string tail = expected[i].text;
        // Without this check a shorter datagram would make the unsigned subtraction below wrap,
        // and substr would throw.
        ASSERT_GE(datagram.size(), tail.size());
        EXPECT_EQ(datagram.substr(datagram.size() - tail.size()), tail);
    }
    // Syslog comes first, standard output second, with the same text.
    EXPECT_EQ(capture.child.out,
              "[ERROR]\tvorn-mgr\twatchdogMgr: broker answered 17\n"
              "[DEBUG]\tvorn-mgr\tsystem: debug line\n"
              "[EMCY]\tvorn-mgr\tsystem: emergency\n");
}

// The system log stops reading (journald hung): lines are dropped and counted, none waits; when
// it reads again the count comes first, from the system logger, at level 4.
TEST(SysLoggerSyslog, SystemLogThatDoesNotReadDropsAndCounts)
{
    const SyslogCapture capture = captureSyslog([] {
        // A /dev/log of this body's own, never read until the lines are in.
        unlink("/dev/log");
        // Non-blocking, so that the receive loops end when the queue is empty instead of waiting
        // for the next datagram.
        const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            return 2;
        }
        alarm(60);   // a send that waited would hang here
        SysLogger* sys = SysLogger_create("vorn-mgr", 6);
        const SysLogCmdLineConfig cfg = config(1, 0, 6);
        SysLogger_addCommandLineLoggers(&cfg);
        constexpr unsigned LINES = 5000;   // more than any datagram queue or socket buffer holds
        for (unsigned i = 0; i < LINES; ++i) {
            ILog_msg(nullptr, 4, "Caught signal 1 - Hangup (%u)", i);
        }
        char buffer[4096];
        unsigned taken = 0;
        // One recv takes one datagram, so this counts records, not bytes.
        while (recv(sock, buffer, sizeof(buffer), 0) > 0) {
            ++taken;
        }
        // Sent through another logger on purpose: the notice that precedes it must still carry the
        // name "system".
        ILog_msg(SysLogger_getLoggerInstance("watchdogMgr", 1), 3, "after");
        fprintf(stderr, "dropped=%u\n", LINES - taken);
        ssize_t n;
        // One byte of the buffer is held back for the terminator written below.
        while ((n = recv(sock, buffer, sizeof(buffer) - 1, 0)) > 0) {
            buffer[n] = '\0';
            fprintf(stderr, "%s\n", buffer);
        }
        SysLogger_destroy(sys);
        close(sock);
        return 0;
    });
    SKIP_OR_FAIL_IF_UNAVAILABLE(capture);
    ASSERT_TRUE(capture.child.exitedWith(0)) << capture.child.err;
    // The body replaced /dev/log with its own socket, so the capture must have received nothing.
    EXPECT_TRUE(capture.datagrams.empty());
    unsigned dropped = 0;
    ASSERT_EQ(sscanf(capture.child.err.c_str(), "dropped=%u", &dropped), 1) << capture.child.err;
    ASSERT_GT(dropped, 0u);
    // What the child printed: the count, then the two records it read once the log read again.
    const std::string head = "dropped=" + std::to_string(dropped) + "\n";
    ASSERT_EQ(capture.child.err.rfind(head, 0), 0u) << capture.child.err;
    std::vector<std::string> records;
    for (size_t at = head.size(); at < capture.child.err.size();) {
        const size_t end = capture.child.err.find('\n', at);
        // Without this check a missing newline would make end + 1 wrap to 0 and the loop would
        // start over for ever.
        ASSERT_NE(end, std::string::npos) << capture.child.err;
        records.push_back(capture.child.err.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(records.size(), 2u) << capture.child.err;
    const SyslogRecord notice = parseSyslogRecord(records[0]);
    const SyslogRecord after = parseSyslogRecord(records[1]);
    ASSERT_TRUE(notice.ok && after.ok) << capture.child.err;
    // 128 + 4: the notice goes out as a warning, whatever the level of the line that triggered it,
    // here 3 and so 131.
    EXPECT_EQ(notice.priority, "132");
    EXPECT_EQ(notice.text, "ZOVERO:  [WARN] vorn-mgr system: " + std::to_string(dropped) +
                               " log lines dropped: the system log was not reading");
    EXPECT_EQ(after.priority, "131");
    EXPECT_EQ(after.text, "ZOVERO:  [ERROR] vorn-mgr watchdogMgr: after");
}

}  // namespace
