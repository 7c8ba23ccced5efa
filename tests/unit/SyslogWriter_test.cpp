#include "logging/SyslogWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "owned-pipe.hpp"
#include "syslog-capture.hpp"
#include "syslog-record.hpp"
#include "temp-dir.hpp"

namespace {


int notice(char* buffer, size_t size, uint32_t dropped)
{
    return snprintf(buffer, size, " [WARN] app system: %u log lines dropped", dropped);
}

// A datagram socket of the test's own at path, never read unless the test does.
class Receiver {
public:
    explicit Receiver(const std::string& path) : path_(path)
    {
        sock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (bind(sock_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "bind " << path << ": " << strerror(errno);
        }
    }
    ~Receiver() { unlink(path_.c_str()); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Everything queued, oldest first.
    std::vector<std::string> drain() const
    {
        std::vector<std::string> records;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(sock_.get(), buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0) {
            records.emplace_back(buffer, static_cast<size_t>(n));
        }
        return records;
    }

private:
    std::string path_;
    OwnedFd sock_;
};

// The text after "<PRI>Mmm dd hh:mm:ss ", with the priority in front.
std::string withoutTime(const std::string& record)
{
    const SyslogRecord parsed = parseSyslogRecord(record);
    if (!parsed.ok) {
        return "unexpected record: " + record;
    }
    return "<" + parsed.priority + ">" + parsed.text;
}

class SyslogWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.path() + "/log";
        SyslogWriter_init(&writer, path.c_str());
        SyslogWriter_open(&writer, "ZOVERO", LOG_LOCAL0, notice);
        // A send that waited would hang here: the alarm ends the test program instead.
        alarm(60);
    }
    void TearDown() override
    {
        alarm(0);
        SyslogWriter_close(&writer);
    }

    TempDir dir{"vorn-syslog-writer"};
    std::string path;
    SyslogWriter writer{};
};

// What the machine's logger reads must not change: the C library's syslog() and the writer, side
// by side into the same /dev/log, give the same bytes but for the time, which has the same form.
TEST(SyslogWriterWire, SameRecordsAsTheCLibrary)
{
    const struct {
        int priority;
        const char* text;
    } cases[] = {
        {LOG_ERR | LOG_LOCAL0, " [ERROR] vorn-mgr watchdogMgr: broker answered 17"},
        {LOG_DEBUG, " [DEBUG] vorn-mgr system: no facility: the opened one is added"},
        {LOG_EMERG | LOG_LOCAL0, ""},
        {LOG_WARNING | LOG_DAEMON, " [WARN] vorn-mgr system: 100% sure, tabs\tand\nnew lines"},
        {LOG_NOTICE | LOG_LOCAL0, nullptr},   // a long line: 1500 characters
    };
    const std::string longText(1500, 'z');
    const SyslogCapture capture = captureSyslog([&] {
        openlog("ZOVERO", 0, LOG_LOCAL0);
        SyslogWriter writer;
        SyslogWriter_init(&writer, "/dev/log");
        SyslogWriter_open(&writer, "ZOVERO", LOG_LOCAL0, notice);
        for (const auto& c : cases) {
            const char* text = c.text != nullptr ? c.text : longText.c_str();
            syslog(c.priority, "%s", text);
            if (!SyslogWriter_send(&writer, c.priority, "%s", text)) {
                return 1;
            }
        }
        closelog();
        SyslogWriter_close(&writer);
        return 0;
    });
    SKIP_OR_FAIL_IF_UNAVAILABLE(capture);
    ASSERT_TRUE(capture.child.exitedWith(0)) << capture.child.err;
    ASSERT_EQ(capture.datagrams.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string& theirs = capture.datagrams[2 * i];
        const std::string& ours = capture.datagrams[2 * i + 1];
        SCOPED_TRACE(theirs);
        EXPECT_TRUE(parseSyslogRecord(ours).ok) << ours;
        EXPECT_EQ(withoutTime(ours), withoutTime(theirs));
        EXPECT_EQ(ours.size(), theirs.size());
    }
}

// Every month and day as strftime writes them in the C locale (the day padded with a blank).
TEST(SyslogWriterTime, SameFormAsStrftime)
{
    for (int month = 0; month < 12; ++month) {
        for (int day = 1; day <= 31; ++day) {
            struct tm local {};
            local.tm_mon = month;
            local.tm_mday = day;
            local.tm_hour = (day * 7) % 24;
            local.tm_min = (day * 13) % 60;
            local.tm_sec = (month * 5 + day) % 61;   // a leap second too
            char expected[64];
            strftime(expected, sizeof(expected), "%h %e %T", &local);
            char got[SYSLOG_WRITER_TIME_SIZE];
            EXPECT_EQ(SyslogWriter_formatTime(got, sizeof(got), &local), 15u);
            EXPECT_STREQ(got, expected);
        }
    }
}

// The time is the local time of the send, as strftime writes it.
TEST_F(SyslogWriterTest, TimeIsLocalTimeInTheCLibrarysForm)
{
    Receiver receiver(path);
    time_t before = time(nullptr);
    ASSERT_TRUE(SyslogWriter_send(&writer, LOG_INFO, "text"));
    const time_t after = time(nullptr);
    const std::vector<std::string> records = receiver.drain();
    ASSERT_EQ(records.size(), 1u);
    const SyslogRecord m = parseSyslogRecord(records[0]);
    ASSERT_TRUE(m.ok) << records[0];
    std::vector<std::string> candidates;
    for (; before <= after; ++before) {
        struct tm local {};
        localtime_r(&before, &local);
        char text[64];
        strftime(text, sizeof(text), "%h %e %T", &local);
        candidates.emplace_back(text);
    }
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), m.time), candidates.end()) << m.time;
    EXPECT_EQ(m.priority, std::to_string(LOG_INFO | LOG_LOCAL0));
}

// A reader that does not read: every send returns at once, what its queue cannot take is
// dropped and counted, and once it reads again the next line comes after the count.
TEST_F(SyslogWriterTest, ReaderThatDoesNotReadCostsLinesNotTime)
{
    Receiver receiver(path);
    constexpr unsigned LINES = 5000;   // more than any datagram queue or socket buffer holds
    unsigned sent = 0;
    for (unsigned i = 0; i < LINES; ++i) {
        sent += SyslogWriter_send(&writer, LOG_NOTICE | LOG_LOCAL0, "line %u", i) ? 1 : 0;
    }
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, LINES);
    EXPECT_EQ(writer.dropped, LINES - sent);

    std::vector<std::string> queued = receiver.drain();
    ASSERT_EQ(queued.size(), sent);
    for (unsigned i = 0; i < sent; ++i) {
        EXPECT_EQ(withoutTime(queued[i]), "<133>ZOVERO: line " + std::to_string(i));
    }

    ASSERT_TRUE(SyslogWriter_send(&writer, LOG_ERR | LOG_LOCAL0, "after"));
    EXPECT_EQ(writer.dropped, 0u);
    const std::vector<std::string> after = receiver.drain();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(withoutTime(after[0]),
              "<132>ZOVERO:  [WARN] app system: " + std::to_string(LINES - sent) + " log lines dropped");
    EXPECT_EQ(withoutTime(after[1]), "<131>ZOVERO: after");
    // Counted once: the next line comes alone.
    ASSERT_TRUE(SyslogWriter_send(&writer, LOG_ERR | LOG_LOCAL0, "alone"));
    EXPECT_EQ(receiver.drain().size(), 1u);
}

// The reader goes away (journald stopped) and a new one binds the same path (journald started
// again): the writer connects to the new one, with or without lines lost in between.
TEST_F(SyslogWriterTest, ReaderThatComesBackGetsTheLinesAgain)
{
    const struct {
        const char* name;
        bool lineWhileAway;
        std::vector<std::string> expected;
    } cases[] = {
        {"replaced between two lines", false, {"<134>ZOVERO: second"}},
        {"away for a line", true,
         {"<132>ZOVERO:  [WARN] app system: 1 log lines dropped", "<134>ZOVERO: second"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Receiver first(path);
            ASSERT_TRUE(SyslogWriter_send(&writer, LOG_INFO, "first"));
            EXPECT_EQ(first.drain().size(), 1u);
        }
        if (c.lineWhileAway) {
            EXPECT_FALSE(SyslogWriter_send(&writer, LOG_INFO, "lost"));
            EXPECT_EQ(writer.dropped, 1u);
        }
        Receiver second(path);
        ASSERT_TRUE(SyslogWriter_send(&writer, LOG_INFO, "second"));
        std::vector<std::string> got;
        for (const std::string& record : second.drain()) {
            got.push_back(withoutTime(record));
        }
        EXPECT_EQ(got, c.expected);
        SyslogWriter_close(&writer);
    }
}

}  // namespace
