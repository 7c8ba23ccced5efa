#include "logging/StdoutWriter.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "owned-pipe.hpp"
#include "temp-dir.hpp"

namespace {

int notice(char* buffer, size_t size, uint32_t dropped)
{
    return snprintf(buffer, size, "[WARN]\tapp\tsystem: %u log lines dropped\n", dropped);
}

// Everything the reading end holds now.
std::string drain(int fd)
{
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

std::vector<std::string> splitLines(const std::string& data)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(data.substr(start, end - start));
    }
    if (start != data.size()) {
        lines.push_back("unfinished: " + data.substr(start));
    }
    return lines;
}

// The reader of a pipe or a stream socket, and the end the writer is given. The reading end is
// non-blocking for the test's drain; the writing end keeps its flags, which others share.
struct Channel {
    OwnedFd reader;
    OwnedFd writer;
};

void makePipe(Channel& channel)
{
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0) << strerror(errno);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    channel.reader.reset(fds[0]);
    channel.writer.reset(fds[1]);
}

void makeStreamSocket(Channel& channel)
{
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << strerror(errno);
    const int small = 4096;   // fills after a few lines
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    channel.reader.reset(fds[0]);
    channel.writer.reset(fds[1]);
}

class StdoutWriterTest : public ::testing::Test {
protected:
    // A write that waited would hang here: the alarm ends the test program instead.
    void SetUp() override { alarm(60); }
    void TearDown() override
    {
        alarm(0);
        StdoutWriter_reset(&out);
    }
    StdoutWriter out{};
};

// A pipe or a stream socket nobody reads (the journal's stream while journald hangs, a pipe to a
// stopped program): no write waits, the descriptor shared with others keeps its blocking flags,
// lines arrive whole or not at all, what did not go is counted, and once the reader reads again
// the count comes before the next line.
TEST_F(StdoutWriterTest, ReaderThatDoesNotReadCostsLinesNotTime)
{
    const struct {
        const char* name;
        void (*make)(Channel&);
        StdoutKind kind;
        size_t padding;   // line length, so that the reader's buffer fills
        unsigned lines;
    } cases[] = {
        {"pipe", makePipe, StdoutKind::PIPE, 100, 2000},
        {"stream socket", makeStreamSocket, StdoutKind::SOCKET, 1500, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel channel;
        c.make(channel);
        const int sharedFlags = fcntl(channel.writer.get(), F_GETFL);
        ASSERT_EQ(sharedFlags & O_NONBLOCK, 0);
        StdoutWriter_init(&out, channel.writer.get(), notice);
        const std::string padding(c.padding, '.');
        unsigned dropped = 0;
        for (unsigned i = 0; i < c.lines; ++i) {
            const int result = StdoutWriter_write(&out, "line %u %s\n", i, padding.c_str());
            ASSERT_TRUE(result == 0 || result == EAGAIN) << strerror(result);
            dropped += result == EAGAIN ? 1 : 0;
        }
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(fcntl(channel.writer.get(), F_GETFL), sharedFlags);
        ASSERT_GT(dropped, 0u);
        EXPECT_EQ(out.dropped, dropped);

        // Whole lines, in order: the first ones, up to where the reader's buffer was full.
        std::string data = drain(channel.reader.get());
        ASSERT_EQ(StdoutWriter_write(&out, "after\n"), 0);
        data += drain(channel.reader.get());
        const std::vector<std::string> lines = splitLines(data);
        const size_t taken = c.lines - dropped;
        ASSERT_EQ(lines.size(), taken + 2);
        for (size_t i = 0; i < taken; ++i) {
            ASSERT_EQ(lines[i], "line " + std::to_string(i) + " " + padding);
        }
        EXPECT_EQ(lines[taken], "[WARN]\tapp\tsystem: " + std::to_string(dropped) + " log lines dropped");
        EXPECT_EQ(lines[taken + 1], "after");
        EXPECT_EQ(out.dropped, 0u);
        StdoutWriter_reset(&out);
    }
}

// A terminal, a file or /dev/null is written to as ever, through the descriptor itself.
TEST_F(StdoutWriterTest, FileIsWrittenThroughItsOwnDescriptor)
{
    TempDir dir("vorn-stdout-writer");
    const std::string path = dir.path() + "/out";
    OwnedFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0) << strerror(errno);
    StdoutWriter_init(&out, file.get(), notice);
    ASSERT_EQ(StdoutWriter_write(&out, "[%s]\t%s\n", "INFO", "one"), 0);
    ASSERT_EQ(StdoutWriter_write(&out, "%s\n", std::string(3000, 'x').c_str()), 0);   // cut, line end kept
    EXPECT_EQ(out.kind, StdoutKind::PLAIN);
    EXPECT_EQ(out.fd, file.get());
    OwnedFd reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[4096];
    const ssize_t n = read(reader.get(), buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0),
              "[INFO]\tone\n" + std::string(STDOUT_WRITER_LINE_SIZE - 2, 'x') + "\n");
}

// The daemon's standard output is replaced after the fork: once reset, the writer looks at the
// descriptor again and leaves the pipe it had opened for itself.
TEST_F(StdoutWriterTest, ResetLooksAtTheDescriptorAgain)
{
    Channel before;
    Channel after;
    makePipe(before);
    makePipe(after);
    OwnedFd target(dup(before.writer.get()));
    StdoutWriter_init(&out, target.get(), notice);
    ASSERT_EQ(StdoutWriter_write(&out, "first\n"), 0);
    EXPECT_EQ(out.kind, StdoutKind::PIPE);
    ASSERT_EQ(dup2(after.writer.get(), target.get()), target.get());
    StdoutWriter_reset(&out);
    ASSERT_EQ(StdoutWriter_write(&out, "second\n"), 0);
    EXPECT_EQ(drain(before.reader.get()), "first\n");
    EXPECT_EQ(drain(after.reader.get()), "second\n");
}

// A reader that is gone is a failure the caller reports, not a line counted as dropped.
TEST_F(StdoutWriterTest, ReaderGoneIsAFailureNotADrop)
{
    Channel channel;
    makePipe(channel);
    StdoutWriter_init(&out, channel.writer.get(), notice);
    ASSERT_EQ(StdoutWriter_write(&out, "read\n"), 0);
    channel.reader.reset();
    // As in the daemon, which ignores SIGPIPE: the write fails with EPIPE.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    const int result = StdoutWriter_write(&out, "nobody\n");
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(result, EPIPE);
    EXPECT_EQ(out.dropped, 0u);
}

}  // namespace
