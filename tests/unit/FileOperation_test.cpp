/*
 * Checks the file operations on real files in a temporary directory, and separately the interface
 * that forwards to them. A fixture creates one object per test, takes its interface and destroys
 * the object afterwards, while the test looks at the results through streams and system calls of
 * its own. One name and one stream are open per object at a time, so the stream tests follow the
 * order open, use, close, whereas the operations on paths need no open file. Errors arrive as
 * exceptions, which catchThrow turns into an id and a message, with id 0 for no exception. Failed
 * assertions end the process, so those calls run in a child. The last part fills the interface
 * with recording functions to see that each forwarder reaches its own slot.
 */
#include "file/FileOperation.hpp"
#include "file/IFileOperation.hpp"
#include "file/OwnedFd.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture-log.hpp"
#include "child-process.hpp"
#include "assert-report.hpp"
#include "null-call.hpp"
#include "temp-dir.hpp"
#include "throw-outcome.hpp"
#include "exception/exception-posix.hpp"

namespace {

namespace fs = std::filesystem;

// Copies the text at once, because strerror may reuse its buffer on the next call. Expected
// messages are built with this, so they follow whatever wording the C library has for the error.
std::string errnoText(int error)
{
    return strerror(error);
}

// Counts the entries of /proc/self/fd. The listing needs a descriptor of its own, which is counted
// too, so the number is only good for comparing with another result of this function.
size_t openDescriptorCount()
{
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Every test works on real files in a directory of its own, removed also when the test fails.
class FileOperationTest : public ::testing::Test {
protected:
    // When the directory is missing the assertion ends SetUp early and the test body is skipped,
    // but TearDown still runs. It then destroys a null object, which is allowed.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.created());
        fileOp_ = FileOperation_create(log_.itf());
        itf_ = FileOperation_getItfRef(fileOp_);
    }

    // Destroying closes a file the test left open, and that close may throw; catching it turns the
    // exception into an ordinary test failure with its message. The log line is only fetched when
    // the list is not empty, because the streamed part is evaluated on failure alone.
    void TearDown() override
    {
        const ThrowOutcome destroyed = catchThrow([this] { FileOperation_destroy(fileOp_); });
        EXPECT_EQ(destroyed.id, 0) << destroyed.msg;
        // The file operations report through exceptions only.
        EXPECT_TRUE(log_.lines().empty()) << log_.lines().front().text;
    }

    std::string path(const std::string& name) const { return dir_.file(name); }

    // The temporary stream is closed at the end of its statement, so the content is in the file
    // before the path is returned. An existing file is truncated and rewritten in place, not
    // replaced: a descriptor already open on it sees the new content. The tests of files kept open
    // depend on this.
    std::string put(const std::string& name, const std::string& content) const
    {
        const std::string file = path(name);
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // Reads through a stream of its own, so it sees what has reached the file but not what still
    // waits in the stdio buffer of the tested object. A file that cannot be opened also gives an
    // empty string; where the difference matters, a test must check existence separately.
    static std::string content(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The object is created with this log's interface, so the log has to outlive it. TearDown
    // destroys the object while the members still exist, which keeps that order.
    CaptureLog log_;
    TempDir dir_{"fileop"};
    FileOperation* fileOp_ = nullptr;
    // Taken from fileOp_ and not destroyed separately in the tests.
    IFileOperation* itf_ = nullptr;
};

// Object and interface point at each other. A new object has neither a stream nor a name, the
// state that the later tests expect again after each close.
TEST_F(FileOperationTest, InterfaceRefersBackToTheObject)
{
    ASSERT_NE(itf_, nullptr);
    EXPECT_EQ(itf_->implRef, fileOp_);
    EXPECT_EQ(fileOp_->itfRef, itf_);
    EXPECT_EQ(fileOp_->log, log_.itf());
    EXPECT_EQ(fileOp_->stream, nullptr);
    EXPECT_EQ(fileOp_->fileName, nullptr);
}

// The object stores the caller's pointer and not a copy of the name. The string must therefore
// stay alive and unchanged until the file is closed.
TEST_F(FileOperationTest, OpenKeepsTheCallersNameUntilClose)
{
    const std::string file = put("state", "");
    EXPECT_FALSE(IFileOperation_isFileOpen(itf_));
    EXPECT_EQ(IFileOperation_getFileName(itf_), nullptr);

    IFileOperation_open(itf_, file.c_str(), "w");
    EXPECT_TRUE(IFileOperation_isFileOpen(itf_));
    EXPECT_EQ(IFileOperation_getFileName(itf_), file.c_str());   // the very pointer
    // The result counts blocks and not bytes: two bytes written in one call give 1, just as a
    // single byte does.
    EXPECT_EQ(IFileOperation_writeToFile(itf_, "up", 2), 1u);
    IFileOperation_close(itf_);
    EXPECT_FALSE(IFileOperation_isFileOpen(itf_));
    EXPECT_EQ(IFileOperation_getFileName(itf_), nullptr);
    EXPECT_EQ(content(file), "up");

    // Closing with no file open does nothing and throws nothing.
    const ThrowOutcome again = catchThrow([this] { IFileOperation_close(itf_); });
    EXPECT_EQ(again.id, 0) << again.msg;

    // Open, write, close over and over, as the state marking does for every event.
    IFileOperation_open(itf_, file.c_str(), "w");
    // Mode "w" empties the file at each open, so "reboot" stands alone and is not appended to
    // "up".
    IFileOperation_writeToFile(itf_, "reboot", 6);
    IFileOperation_close(itf_);
    EXPECT_EQ(content(file), "reboot");
}

// An object has room for one file. The second open must fail before it touches the stored stream
// or name; otherwise the first file could no longer be closed or reported correctly.
TEST_F(FileOperationTest, SecondOpenIsRefusedAndTheFirstFileStaysUsable)
{
    const std::string first = put("first", "");
    const std::string second = put("second", "");
    IFileOperation_open(itf_, first.c_str(), "w");

    const ThrowOutcome refused = catchThrow([&] { IFileOperation_open(itf_, second.c_str(), "r"); });
    EXPECT_EQ(refused.id, 5);
    EXPECT_EQ(refused.msg, "A file (" + first + ") is already openened");
    EXPECT_EQ(IFileOperation_getFileName(itf_), first.c_str());

    // The refusal alone does not show that the first stream survived. Writing through it and
    // finding the text in the first file does.
    IFileOperation_writeToFile(itf_, "still", 5);
    IFileOperation_close(itf_);
    EXPECT_EQ(content(first), "still");
}

// The parent directory does not exist, so the open fails with ENOENT. The name must not be stored
// in that case: a later open would be refused as if a file were open.
TEST_F(FileOperationTest, FailedOpenReportsTheNameAndErrnoAndStoresNothing)
{
    const std::string missing = path("no-dir/file");
    const ThrowOutcome failed = catchThrow([&] { IFileOperation_open(itf_, missing.c_str(), "r"); });
    EXPECT_EQ(failed.id, 5);
    EXPECT_EQ(failed.msg, "Couldn't open file " + missing + ": " + errnoText(ENOENT));
    EXPECT_FALSE(IFileOperation_isFileOpen(itf_));
    EXPECT_EQ(IFileOperation_getFileName(itf_), nullptr);
}

// Each operation that works on the stream must notice that none is open and throw id 9 with a
// message of its own, the reading ones included. Read errors on an open file have id 10 instead.
TEST_F(FileOperationTest, OperationsOnTheOpenFileNeedOne)
{
    struct Case {
        const char* what;
        void (*call)(IFileOperation* itf);
        const char* msg;
    };
    // Static because the rows below are lambdas without captures, stored as plain function
    // pointers. They can reach a static buffer but not a local one, and they get the interface as
    // an argument for the same reason.
    static char buffer[16];
    const Case cases[] = {
        {"writeToFile", [](IFileOperation* itf) { (void)IFileOperation_writeToFile(itf, "x", 1); },
         "There is no opened file to write to"},
        {"writeUpdateToFile",
         [](IFileOperation* itf) { (void)IFileOperation_writeUpdateToFile(itf, 0, "x", 1); },
         "There is no opened file to write an update to"},
        {"readFromFile",
         [](IFileOperation* itf) { (void)IFileOperation_readFromFile(itf, buffer, 4, 0); },
         "There is no opened file to read from"},
        {"readLineFromFile",
         [](IFileOperation* itf) {
             IFileOperation_readLineFromFile(itf, 1, buffer, sizeof(buffer));
         },
         "There is no opened file to read a line from"},
        {"getFiledescriptor",
         [](IFileOperation* itf) { (void)IFileOperation_getFiledescriptor(itf); },
         "There is no opened file to get a file descriptor of"},
    };
    for (const Case& c : cases) {
        // Names the row in the failure output, since all rows share the same checks.
        SCOPED_TRACE(c.what);
        const ThrowOutcome outcome = catchThrow([&] { c.call(itf_); });
        EXPECT_EQ(outcome.id, 9);
        EXPECT_EQ(outcome.msg, c.msg);
    }
}

// Three independent views must agree: the stream's own descriptor number, the file behind it and
// its access mode.
TEST_F(FileOperationTest, DescriptorIsTheOneOfTheOpenStream)
{
    const std::string file = put("device", "abc");
    IFileOperation_open(itf_, file.c_str(), "r+");
    const int fd = IFileOperation_getFiledescriptor(itf_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, fileno(fileOp_->stream));
    struct stat byFd {};
    struct stat byName {};
    ASSERT_EQ(fstat(fd, &byFd), 0);
    ASSERT_EQ(stat(file.c_str(), &byName), 0);
    // An inode number is unique only within one file system, so the device is compared as well.
    EXPECT_EQ(byFd.st_ino, byName.st_ino);
    EXPECT_EQ(byFd.st_dev, byName.st_dev);
    // Mode "r+" has to give a descriptor for reading and writing. The mask removes the other
    // status flags that F_GETFL returns.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    IFileOperation_close(itf_);
}

// The descriptor is kept beside the stream. After a close, another file takes the old number;
// the object opened again on a file of its own reads, updates and reports that file's descriptor,
// buffered or not, never the number it had before.
TEST_F(FileOperationTest, ReopenedObjectWorksOnTheNewFilesDescriptor)
{
    for (const bool unbuffered : {false, true}) {
        SCOPED_TRACE(unbuffered ? "unbuffered" : "buffered");
        // The choice is made while no file is open and applies to the opens that follow in this
        // round.
        FileOperation_setUnbuffered(fileOp_, unbuffered);
        const std::string first = put("first", "1111");
        const std::string second = put("second", "2222");
        const std::string squatted = put("squatted", "3333");
        IFileOperation_open(itf_, first.c_str(), "r+");
        const int oldFd = IFileOperation_getFiledescriptor(itf_);
        IFileOperation_close(itf_);
        // Takes the number that has just become free, since open returns the lowest one available.
        // An object still using its old descriptor would now read "3333" and damage this file. The
        // wrapper closes the descriptor at the end of the round, so the second round starts from
        // the same situation.
        const OwnedFd squatter(open(squatted.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(squatter.get(), oldFd) << "the lowest free number goes to the next open";
        IFileOperation_open(itf_, second.c_str(), "r+");
        EXPECT_EQ(IFileOperation_getFiledescriptor(itf_), fileno(fileOp_->stream));
        EXPECT_NE(IFileOperation_getFiledescriptor(itf_), oldFd);
        // The read stores bytes without a terminator. Zeroing the buffer and asking for one byte
        // less than its size keeps it a valid string.
        char buffer[8] = {};
        IFileOperation_readFromFile(itf_, buffer, sizeof(buffer) - 1, 0);
        EXPECT_EQ(std::string(buffer), "2222");
        // One byte at offset 1 of "2222" gives "2x", because an update also cuts off what
        // followed.
        IFileOperation_writeUpdateToFile(itf_, 1, "x", 1);
        IFileOperation_close(itf_);
        EXPECT_EQ(content(second), "2x");
        EXPECT_EQ(content(squatted), "3333");
        EXPECT_EQ(content(first), "1111");
    }
}

TEST_F(FileOperationTest, WriteAlwaysAppends)
{
    const std::string file = put("ping", "hello");
    // Mode "r+" keeps the content and does not append by itself, so going to the end is the work
    // of the write operation. If the writes went to the position after the two bytes read, the
    // file would end up as "heXYZ" and not "helloXYZ".
    IFileOperation_open(itf_, file.c_str(), "r+");
    // Reading first leaves the stream position at the start; the write still goes to the end.
    char buffer[4] = {};
    IFileOperation_readFromFile(itf_, buffer, 2, 0);
    EXPECT_EQ(IFileOperation_writeToFile(itf_, "XY", 2), 1u);
    EXPECT_EQ(IFileOperation_writeToFile(itf_, "Z", 1), 1u);
    IFileOperation_close(itf_);
    EXPECT_EQ(content(file), "helloXYZ");
}

// Writing nothing counts as a failed write, not as a success without effect. A caller with
// possibly empty data has to check the length first.
TEST_F(FileOperationTest, ZeroLengthWriteFailsAndLeavesTheFileOpen)
{
    const std::string file = put("empty-write", "");
    IFileOperation_open(itf_, file.c_str(), "w");
    const ThrowOutcome outcome = catchThrow([this] { IFileOperation_writeToFile(itf_, "", 0); });
    EXPECT_EQ(outcome.id, 9);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The system text behind the colon is left open, because an empty write does not itself
    // produce a system error.
    EXPECT_EQ(outcome.msg.rfind("Could not write data to " + file + ": ", 0), 0u) << outcome.msg;
    EXPECT_TRUE(IFileOperation_isFileOpen(itf_));
    IFileOperation_close(itf_);
}

// An update is a positioned write followed by a truncation: the file ends where the block ends,
// even when it was longer before. Success is reported as 0, not as a byte count.
TEST_F(FileOperationTest, UpdateOverwritesAtTheOffsetAndCutsBehindIt)
{
    struct Case {
        std::string before;
        uint32_t offset;
        std::string block;
        std::string after;
    };
    // With offset 2 and "XY", ten digits shrink to "01XY" and the digits 4 to 9 are lost. Offset 7
    // with six bytes makes the file grow to 13. Offset 8 lies beyond the four bytes of "abcd", so
    // four zero bytes fill the gap and the length is 4 + 4 + 3 = 11; that length is given
    // explicitly because a string literal would otherwise end at the first zero.
    const Case cases[] = {
        {"0123456789", 0, "abc", "abc"},
        {"0123456789", 2, "XY", "01XY"},
        {"0123456789", 7, "abcdef", "0123456abcdef"},
        {"abcd", 8, "xyz", std::string("abcd\0\0\0\0xyz", 11)},
        {"", 0, "up", "up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " on '" + c.before + "'");
        const std::string file = put("update", c.before);
        // Mode "r+" matters here: "w" would empty the file first and hide whether the update keeps
        // the part before its offset.
        IFileOperation_open(itf_, file.c_str(), "r+");
        EXPECT_EQ(IFileOperation_writeUpdateToFile(itf_, c.offset, c.block.data(), c.block.size()),
                  0);
        IFileOperation_close(itf_);
        EXPECT_EQ(content(file), c.after);
    }
}

// A short read is a success and returns 0, so the caller does not learn how many bytes came. It
// has to prepare the buffer itself if it needs to find the end.
TEST_F(FileOperationTest, ReadFillsWhatTheFileHasAndLeavesTheRest)
{
    const std::string file = put("response", "12345");
    IFileOperation_open(itf_, file.c_str(), "r");
    char buffer[32];
    // The filler shows which bytes the read touched. Of the 32 bytes the first five are replaced,
    // and the other 27 must still be '#', so no terminator is added either.
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(IFileOperation_readFromFile(itf_, buffer, 31, 0), 0);
    EXPECT_EQ(std::string(buffer, 5), "12345");
    EXPECT_EQ(std::string(buffer + 5, sizeof(buffer) - 5), std::string(27, '#'));

    // From offset 3 of "12345" only "45" is left, and the zeros put here beforehand end the
    // string.
    memset(buffer, 0, sizeof(buffer));
    EXPECT_EQ(IFileOperation_readFromFile(itf_, buffer, 31, 3), 0);
    EXPECT_STREQ(buffer, "45");
    IFileOperation_close(itf_);
}

// The boundary is whether at least one requested byte exists, not whether the whole length could
// be read.
TEST_F(FileOperationTest, ReadAtOrAfterTheEndFails)
{
    struct Case {
        std::string content;
        uint32_t offset;
        size_t length;
        bool fails;
    };
    // In a file of five bytes, offset 4 still finds one byte and works, while offset 5 is already
    // the end and fails. A length of 0 asks for nothing and so succeeds even at offset 9 or in an
    // empty file.
    const Case cases[] = {
        {"", 0, 31, true},
        {"12345", 5, 31, true},
        {"12345", 9, 1, true},
        {"12345", 4, 31, false},
        {"", 0, 0, false},
        {"12345", 9, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length) +
                     " on '" + c.content + "'");
        const std::string file = put("short", c.content);
        IFileOperation_open(itf_, file.c_str(), "r");
        char buffer[32] = {};
        // The return value is checked inside the lambda because there is none when the read
        // throws.
        const ThrowOutcome outcome =
            catchThrow([&] { EXPECT_EQ(IFileOperation_readFromFile(itf_, buffer, c.length, c.offset), 0); });
        if (c.fails) {
            // Nothing to read is no system error: the message says so instead of "Success".
            EXPECT_EQ(outcome.id, 10);
            EXPECT_EQ(outcome.msg, "empty response from " + file);
        } else {
            EXPECT_EQ(outcome.id, 0) << outcome.msg;
        }
        // A failed read does not close the file; that stays the caller's task.
        EXPECT_TRUE(IFileOperation_isFileOpen(itf_));
        IFileOperation_close(itf_);
    }
}

// The broker's attributes live on sysfs. A kept-open attribute is read with a positioned read
// at offset 0 each time: sysfs must hand over the whole value again, not what follows the end of
// the previous read. A regular file is no attribute (its writes are trimmed).
TEST_F(FileOperationTest, UnbufferedSysfsAttributeIsReadWholeEachTime)
{
    const char* attribute = "/sys/devices/system/cpu/online";
    // The value differs between machines, so it is read here through an independent stream first.
    // Where that fails, the test has nothing to compare with and is skipped.
    std::ifstream reference(attribute);
    std::string expected;
    if (!std::getline(reference, expected)) {
        GTEST_SKIP() << attribute << " is not readable here";
    }
    FileOperation_setUnbuffered(fileOp_, true);
    IFileOperation_open(itf_, put("regular", "x").c_str(), "r");
    EXPECT_FALSE(fileOp_->kernelAttribute);
    IFileOperation_close(itf_);

    IFileOperation_open(itf_, attribute, "r");
    EXPECT_TRUE(fileOp_->kernelAttribute);
    // The first round would pass even if the read position moved on. The later rounds find the
    // value only if each read starts from offset 0 again.
    for (int round = 0; round < 3; ++round) {
        char buffer[64] = {};
        EXPECT_EQ(IFileOperation_readFromFile(itf_, buffer, sizeof(buffer) - 1, 0), 0);
        // getline removed the newline that belongs to the attribute's value, so it is added back.
        EXPECT_EQ(std::string(buffer), expected + "\n") << "round " << round;
    }
    IFileOperation_close(itf_);
    // The mark belongs to the open file, not to the object, and has to be gone after the close.
    EXPECT_FALSE(fileOp_->kernelAttribute);
}

// A file kept open while another writer replaces its content, as the broker does with its
// attributes: each read at offset 0 must see the current content, whatever its length (a
// buffered stream answers a second read from what it read the first time).
TEST_F(FileOperationTest, UnbufferedFileKeptOpenReadsTheCurrentContentEachTime)
{
    const std::string file = put("attribute", "");
    FileOperation_setUnbuffered(fileOp_, true);
    // The buffer takes 31 characters plus the terminator. The sizes lie far below that, one below,
    // exactly on it and above it.
    for (const size_t size : {1, 30, 31, 60}) {
        SCOPED_TRACE(size);
        const std::string first(size, '1');
        const std::string second(size, '2');
        put("attribute", first);
        // Only the first round opens the file. All later contents are read through that same open
        // file, which is the situation under test.
        if (!IFileOperation_isFileOpen(itf_)) {
            IFileOperation_open(itf_, file.c_str(), "r");
        }
        // All contents of a round have the same length, so a stale answer cannot be told by its
        // size, only by its digits. Returning to the first content also catches a read that lags
        // one step behind.
        for (const std::string& expected : {first, second, first}) {
            put("attribute", expected);
            char buffer[32] = {};
            EXPECT_EQ(IFileOperation_readFromFile(itf_, buffer, sizeof(buffer) - 1, 0), 0);
            // Content longer than the buffer is cut: of 60 characters the first 31 are expected.
            EXPECT_EQ(std::string(buffer), expected.substr(0, sizeof(buffer) - 1));
        }
    }
    IFileOperation_close(itf_);
    // The choice holds for later opens of the object.
    put("attribute", std::string(40, '3'));
    // Opened again without another call of setUnbuffered. The first read gives a stdio buffer the
    // chance to fill with the digits '3'; the second must still see the 31 digits '4'.
    IFileOperation_open(itf_, file.c_str(), "r");
    char buffer[32] = {};
    IFileOperation_readFromFile(itf_, buffer, sizeof(buffer) - 1, 0);
    put("attribute", std::string(40, '4'));
    IFileOperation_readFromFile(itf_, buffer, sizeof(buffer) - 1, 0);
    EXPECT_EQ(std::string(buffer), std::string(31, '4'));
    IFileOperation_close(itf_);
}

// Through stdio and through the one positioned call of an unbuffered object alike, a failed
// read or update carries the system's error out with the file's name.
TEST_F(FileOperationTest, ReadAndUpdateErrorsAreReported)
{
    for (const bool unbuffered : {false, true}) {
        SCOPED_TRACE(unbuffered ? "unbuffered" : "buffered");
        FileOperation_setUnbuffered(fileOp_, unbuffered);
        const std::string file = put("write-only", "abc");
        // A stream opened with "w" cannot be read, and the system refuses with EBADF. The file is
        // also empty now, so the expected message shows that a real error is kept apart from
        // "empty response".
        IFileOperation_open(itf_, file.c_str(), "w");
        char buffer[8] = {};
        const ThrowOutcome read = catchThrow([&] { IFileOperation_readFromFile(itf_, buffer, 4, 0); });
        EXPECT_EQ(read.id, 10);
        EXPECT_EQ(read.msg, "Could not read from " + file + ": " + errnoText(EBADF));
        IFileOperation_close(itf_);

        // The reverse case: a stream opened with "r" refuses the update. It carries id 9 for
        // writing, while the failed read above carries id 10.
        IFileOperation_open(itf_, file.c_str(), "r");
        const ThrowOutcome update =
            catchThrow([&] { (void)IFileOperation_writeUpdateToFile(itf_, 0, "x", 1); });
        EXPECT_EQ(update.id, 9);
        EXPECT_EQ(update.msg, "Could not write data to " + file + ": " + errnoText(EBADF));
        IFileOperation_close(itf_);
    }
}

// A failed write sets the stream's sticky error indicator; a later read that works must not
// report it.
TEST_F(FileOperationTest, FailedWriteDoesNotSpoilALaterRead)
{
    const std::string file = put("read-only", "42");
    // Read-only mode makes the write fail with EBADF while the file itself remains readable.
    IFileOperation_open(itf_, file.c_str(), "r");
    const ThrowOutcome write = catchThrow([this] { IFileOperation_writeToFile(itf_, "x", 1); });
    EXPECT_EQ(write.id, 9);
    EXPECT_EQ(write.msg, "Could not write data to " + file + ": " + errnoText(EBADF));

    char buffer[8] = {};
    const ThrowOutcome read = catchThrow([&] { IFileOperation_readFromFile(itf_, buffer, 7, 0); });
    EXPECT_EQ(read.id, 0) << read.msg;
    EXPECT_STREQ(buffer, "42");
    IFileOperation_close(itf_);
}

// Writes to /dev/full fail with ENOSPC once they leave the stdio buffer, so the write itself
// succeeds and the close has to report the error.
TEST_F(FileOperationTest, FailedCloseDropsTheStreamAndReportsErrno)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "needs /dev/full to make a flush fail";
    }
    IFileOperation_open(itf_, "/dev/full", "w");
    IFileOperation_writeToFile(itf_, "w", 1);   // buffered; the flush at close fails
    const ThrowOutcome outcome = catchThrow([this] { IFileOperation_close(itf_); });
    EXPECT_EQ(outcome.id, 6);
    EXPECT_EQ(outcome.msg, "Couldn't close file /dev/full: " + errnoText(ENOSPC));
    // After a failed close the stream may not be used or closed again, so the object forgets
    // stream and name although it throws. TearDown then finds nothing left to close.
    EXPECT_FALSE(IFileOperation_isFileOpen(itf_));
    EXPECT_EQ(IFileOperation_getFileName(itf_), nullptr);
}

TEST_F(FileOperationTest, DestroyClosesTheOpenFile)
{
    const std::string file = put("pending", "");
    // Counted before the second object exists, so that the comparison at the end shows its
    // descriptor is really released.
    const size_t descriptors = openDescriptorCount();
    // The log may be null. This object is separate from the fixture's because the test destroys it
    // itself.
    FileOperation* other = FileOperation_create(nullptr);
    IFileOperation* otherItf = FileOperation_getItfRef(other);
    IFileOperation_open(otherItf, file.c_str(), "w");
    IFileOperation_writeToFile(otherItf, "powerdown", 9);
    EXPECT_EQ(content(file), "");   // still in the stdio buffer
    FileOperation_destroy(other);
    EXPECT_EQ(content(file), "powerdown");
    EXPECT_EQ(openDescriptorCount(), descriptors);

    // Destroying null is allowed and does nothing; TearDown relies on it after a failed SetUp.
    FileOperation_destroy(nullptr);
}

// The close failure is still reported, but the object is not leaked (the sanitizer build
// checks the leak).
TEST_F(FileOperationTest, DestroyFreesTheObjectWhenItsCloseFails)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "needs /dev/full to make a flush fail";
    }
    FileOperation* other = FileOperation_create(nullptr);
    IFileOperation* otherItf = FileOperation_getItfRef(other);
    IFileOperation_open(otherItf, "/dev/full", "w");
    IFileOperation_writeToFile(otherItf, "V", 1);
    // The object is gone after this call even though the call throws, so it must not be used or
    // destroyed again.
    const ThrowOutcome outcome = catchThrow([other] { FileOperation_destroy(other); });
    EXPECT_EQ(outcome.id, 6);
    EXPECT_EQ(outcome.msg, "Couldn't close file /dev/full: " + errnoText(ENOSPC));
}

// Both questions are answered about the target of a symbolic link. A link to a directory is a
// directory, and a link to nothing does not exist, although the link itself is there.
TEST_F(FileOperationTest, ExistenceAndDirectoryTests)
{
    const std::string file = put("regular", "x");
    const std::string subdir = path("subdir");
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    const std::string linkToDir = path("link-to-dir");
    ASSERT_EQ(symlink(subdir.c_str(), linkToDir.c_str()), 0);
    const std::string dangling = path("dangling");
    ASSERT_EQ(symlink(path("nowhere").c_str(), dangling.c_str()), 0);

    struct Case {
        std::string path;
        bool exists;
        bool isDir;
    };
    const Case cases[] = {
        {file, true, false},
        {subdir, true, true},
        {linkToDir, true, true},
        {path("missing"), false, false},
        {dangling, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IFileOperation_isExist(itf_, c.path.c_str()), c.exists);
        bool isDir = false;
        // The two calls treat a missing path differently: isExist answers false, while isDirectory
        // cannot answer and throws id 10.
        const ThrowOutcome outcome =
            catchThrow([&] { isDir = IFileOperation_isDirectory(itf_, c.path.c_str()); });
        if (c.exists) {
            EXPECT_EQ(outcome.id, 0) << outcome.msg;
            EXPECT_EQ(isDir, c.isDir);
        } else {
            EXPECT_EQ(outcome.id, 10);
            EXPECT_EQ(outcome.msg,
                      "isDirectory - cannot stat '" + c.path + "': " + errnoText(ENOENT));
        }
    }
}

// Lines are counted from 1, keep their newline and are read into a buffer that is zeroed up to its
// full length. A last line without a newline does not count as a line: reaching the end of the
// file there is an error.
TEST_F(FileOperationTest, ReadLineTakesTheNthLine)
{
    struct Case {
        std::string content;
        size_t bufferLength;
        uint32_t line;
        std::string expected;       // whole buffer afterwards, when nothing is thrown
        const char* msg;            // expected id-10 message, or null
    };
    // With four bytes of buffer a chunk holds three characters and the terminator. "123456789\n"
    // is read as "123", "456", "789" and "\n", so only the newline remains, while "12345678\n"
    // ends with the chunk "78\n". With two bytes of buffer each chunk is a single character. The
    // lengths given to the strings keep their zero bytes, because the whole buffer is compared.
    const Case cases[] = {
        {"a\nb\n", 16, 1, std::string("a\n") + std::string(14, '\0'), nullptr},
        {"a\nb\n", 16, 2, std::string("b\n") + std::string(14, '\0'), nullptr},
        {"a\nb\n", 16, 3, "", "End of file reached before reading line nbr=3"},
        {"abc", 16, 1, "", "End of file reached before reading line nbr=1"},
        {"a\nlast", 16, 2, "", "End of file reached before reading line nbr=2"},
        // Longer than the buffer: read in chunks of three, only the newline is left.
        {"123456789\n", 4, 1, std::string("\n\0\0\0", 4), nullptr},
        {"12345678\n", 4, 1, std::string("78\n\0", 4), nullptr},
        {"123456789\nxy\n", 4, 2, std::string("xy\n\0", 4), nullptr},
        {"123456789\nxy\n", 2, 2, std::string("\n\0", 2), nullptr},
        // Line 0 reads nothing: the buffer keeps what the caller put there.
        {"a\n", 4, 0, "####", nullptr},
        {"", 4, 0, "####", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line) + " buffer " + std::to_string(c.bufferLength) +
                     " of '" + c.content + "'");
        const std::string file = put("lines", c.content);
        IFileOperation_open(itf_, file.c_str(), "r");
        std::string buffer(c.bufferLength, '#');
        const ThrowOutcome outcome = catchThrow(
            [&] { IFileOperation_readLineFromFile(itf_, c.line, buffer.data(), buffer.size()); });
        if (c.msg == nullptr) {
            EXPECT_EQ(outcome.id, 0) << outcome.msg;
            EXPECT_EQ(buffer, c.expected);
        } else {
            EXPECT_EQ(outcome.id, 10);
            EXPECT_EQ(outcome.msg, c.msg);
        }
        EXPECT_TRUE(IFileOperation_isFileOpen(itf_));
        IFileOperation_close(itf_);
    }
}

TEST_F(FileOperationTest, ReadLineStartsAtTheTopEveryTime)
{
    const std::string file = put("lines", "one\ntwo\nthree\n");
    IFileOperation_open(itf_, file.c_str(), "r");
    char buffer[16];
    IFileOperation_readLineFromFile(itf_, 3, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "three\n");
    IFileOperation_readLineFromFile(itf_, 1, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "one\n");
    // After a failed read the next one rewinds anyway.
    const ThrowOutcome past = catchThrow([&] { IFileOperation_readLineFromFile(itf_, 4, buffer, 16); });
    EXPECT_EQ(past.id, 10);
    IFileOperation_readLineFromFile(itf_, 2, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "two\n");
    IFileOperation_close(itf_);
}

TEST_F(FileOperationTest, ReadLineReportsAStreamError)
{
    const std::string file = put("write-only", "a\n");
    IFileOperation_open(itf_, file.c_str(), "w");
    char buffer[8];
    const ThrowOutcome outcome =
        catchThrow([&] { IFileOperation_readLineFromFile(itf_, 2, buffer, sizeof(buffer)); });
    EXPECT_EQ(outcome.id, 10);
    EXPECT_EQ(outcome.msg,
              "Failed reading line 1 (demanded=2) from " + file + ": " + errnoText(EBADF));
    IFileOperation_close(itf_);
}

TEST_F(FileOperationTest, CopyReproducesTheSourceExactly)
{
    std::string big;
    // Builds at least 3 * 8192 + 17 = 24593 bytes of running numbers, so a lost, repeated or
    // misplaced block changes the content. Every seventh number is followed by a zero byte, which
    // would end the data early if the copy treated it as text.
    for (int i = 0; big.size() < 3 * 8192 + 17; ++i) {
        big += std::to_string(i) + (i % 7 == 0 ? std::string(1, '\0') : "\n");
    }
    struct Case {
        const char* name;
        std::string source;
        std::string existingDestination;    // empty: no destination beforehand
    };
    const Case cases[] = {
        {"several blocks", big, ""},
        {"empty source", "", ""},
        {"onto a longer file", "new", "old content that is longer"},
        {"empty onto a file", "", "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = put("src", c.source);
        const std::string dst = path("dst");
        // Removes the copy of the previous row, so that each row starts either without a
        // destination or with exactly the one it names.
        fs::remove(dst);
        if (!c.existingDestination.empty()) {
            put("dst", c.existingDestination);
        }
        IFileOperation_copy(itf_, src.c_str(), dst.c_str());
        ASSERT_TRUE(fs::exists(dst));
        // Without truncation the row "onto a longer file" would leave "new content that is
        // longer". The existence check above is needed for the empty source, because a missing
        // file would read as empty too.
        EXPECT_EQ(content(dst), c.source);
        EXPECT_EQ(content(src), c.source);
    }
}

TEST_F(FileOperationTest, CopyFailuresCloseWhatTheyOpened)
{
    const std::string src = put("src", "payload");
    const std::string srcDir = path("src-dir");
    ASSERT_EQ(mkdir(srcDir.c_str(), 0700), 0);
    const std::string dst = path("dst");
    // Decides whether the row that needs this device is added; the other rows run without it.
    const bool haveFull = access("/dev/full", W_OK) == 0;

    struct Case {
        std::string from;
        std::string to;
        int32_t id;
        std::string msg;
    };
    // A vector and not an array, since one more row may follow. A directory can be opened for
    // reading and fails only at the first read, which is why srcDir gives the copying id 9 and not
    // the opening id 5.
    std::vector<Case> cases = {
        {path("missing"), dst, 5,
         "cannot open source file " + path("missing") + " for copying: " + errnoText(ENOENT)},
        {src, path("no-dir/dst"), 5,
         "cannot open/create destination file " + path("no-dir/dst") + " for copying: " +
             errnoText(ENOENT)},
        // A source that cannot be read must not leave a copy that looks complete.
        {srcDir, dst, 9, "Copying file '" + srcDir + "' to '" + dst + "': " + errnoText(EISDIR)},
    };
    if (haveFull) {
        // The small block is written into the stdio buffer; only the final flush fails.
        cases.push_back({src, "/dev/full", 9,
                         "Copying file '" + src + "' to '/dev/full': " + errnoText(ENOSPC)});
    }
    // Compared after every row, so a descriptor left open is blamed on the failure path that
    // caused it. The rows fail at different stages, with no file, only the source or both files
    // open.
    const size_t descriptors = openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        const ThrowOutcome outcome =
            catchThrow([&] { IFileOperation_copy(itf_, c.from.c_str(), c.to.c_str()); });
        EXPECT_EQ(outcome.id, c.id);
        EXPECT_EQ(outcome.msg, c.msg);
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

// The three operations work on paths alone, so no file is opened through the object. Deleting
// covers files and empty directories with the same call.
TEST_F(FileOperationTest, MoveDeleteAndMkdir)
{
    const std::string src = put("src", "moved");
    const std::string dst = path("dst");
    IFileOperation_move(itf_, src.c_str(), dst.c_str());
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(content(dst), "moved");

    const std::string dir = path("made");
    IFileOperation_createDirectory(itf_, dir.c_str(), 0750);
    struct stat status {};
    ASSERT_EQ(stat(dir.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask can be read only by setting a new one, so it is put back at once. The requested
    // mode is reduced by it: with a mask of 077, for example, 0750 becomes 0700.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0750 & ~mask);

    IFileOperation_delete(itf_, dst.c_str());
    EXPECT_FALSE(fs::exists(dst));
    IFileOperation_delete(itf_, dir.c_str());
    EXPECT_FALSE(fs::exists(dir));
}

// Each kind of operation has its own id: 9 for moving, 8 for deleting and 3 for creating a
// directory. The messages name the paths involved and the system's reason.
TEST_F(FileOperationTest, PathOperationFailures)
{
    const std::string full = path("full");
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    put("full/inside", "x");
    const std::string missing = path("missing");
    const std::string dst = path("dst");

    struct Case {
        const char* what;
        // A std::function because these rows capture the local paths, which a plain function
        // pointer could not do.
        std::function<void()> call;
        int32_t id;
        std::string msg;
    };
    const Case cases[] = {
        {"move missing", [&] { IFileOperation_move(itf_, missing.c_str(), dst.c_str()); }, 9,
         "Moving/Renaming file '" + missing + "' to '" + dst + "': " + errnoText(ENOENT)},
        {"delete non-empty directory", [&] { IFileOperation_delete(itf_, full.c_str()); }, 8,
         "Deleting file path '" + full + "': " + errnoText(ENOTEMPTY)},
        {"delete missing", [&] { IFileOperation_delete(itf_, missing.c_str()); }, 8,
         "Deleting file path '" + missing + "': " + errnoText(ENOENT)},
        {"mkdir existing", [&] { IFileOperation_createDirectory(itf_, full.c_str(), 0700); }, 3,
         "Create directory '" + full + "': " + errnoText(EEXIST)},
        {"mkdir below missing",
         [&] { IFileOperation_createDirectory(itf_, (missing + "/sub").c_str(), 0700); }, 3,
         "Create directory '" + missing + "/sub': " + errnoText(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ThrowOutcome outcome = catchThrow(c.call);
        EXPECT_EQ(outcome.id, c.id);
        EXPECT_EQ(outcome.msg, c.msg);
    }
    // The refused delete must not have removed anything below the directory.
    EXPECT_TRUE(fs::exists(path("full/inside")));
}

// These calls share the object with the open file but must not use its stream or name. Copying is
// the critical one, as it opens two files of its own meanwhile.
TEST_F(FileOperationTest, PathOperationsLeaveTheOpenFileAlone)
{
    const std::string open = put("open", "");
    const std::string other = put("other", "data");
    IFileOperation_open(itf_, open.c_str(), "w");
    IFileOperation_copy(itf_, other.c_str(), path("copy").c_str());
    IFileOperation_move(itf_, path("copy").c_str(), path("moved").c_str());
    IFileOperation_createDirectory(itf_, path("dir").c_str(), 0700);
    IFileOperation_delete(itf_, path("moved").c_str());
    EXPECT_TRUE(IFileOperation_isDirectory(itf_, path("dir").c_str()));
    EXPECT_EQ(IFileOperation_getFileName(itf_), open.c_str());
    // Shows that the stream still belongs to the first file and still accepts data after all the
    // path operations.
    IFileOperation_writeToFile(itf_, "ok", 2);
    IFileOperation_close(itf_);
    EXPECT_EQ(content(open), "ok");
}

// The smallest useful buffer has two bytes. A shorter one is a programming error: it ends the
// process through an assertion instead of throwing, so the call has to run in a child.
TEST(FileOperation, LineBufferNeedsRoomForACharacterAndTheTerminator)
{
    std::string pattern = (fs::temp_directory_path() / "fileop-line-XXXXXX").string();
    // mkstemp replaces the X characters in the string itself, so from here on pattern holds the
    // real file name.
    const int fd = mkstemp(pattern.data());
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "a\n", 2), 2);
    close(fd);
    // Removes the file when the test function is left, by whichever way, once this object exists.
    struct Removal {
        std::string file;
        ~Removal() { unlink(file.c_str()); }
    } removal{pattern};

    const ChildResult result = runInChild([&pattern] {
        // Must come before the call that fails, because the report is looked for in the child's
        // standard output.
        printReportsOnStdout();
        FileOperation* fileOp = FileOperation_create(nullptr);
        IFileOperation* itf = FileOperation_getItfRef(fileOp);
        IFileOperation_open(itf, pattern.c_str(), "r");
        char buffer[1] = {'#'};
        IFileOperation_readLineFromFile(itf, 1, buffer, sizeof(buffer));
        // Reached only if the assertion did not end the process. The child would then exit with 0
        // and not with the expected 1.
        return 0;
    });
    EXPECT_TRUE(result.exitedWith(1)) << result.status << " timed out " << result.timedOut;
    EXPECT_NE(result.out.find("0|Assertion 'length >= 2': function=readFullLine"),
              std::string::npos)
        << result.out;
}

// The file operations a row calls with one null argument; the child that makes the call never
// frees them.
IFileOperation* childFileOps()
{
    return FileOperation_getItfRef(FileOperation_create(nullptr));
}

// Each row gives a test name, the call for the child and the start of the expected report, which
// stops at "line=" so that the exact line stays free. Most rows call through the interface, yet
// the report names the function behind it, since that is where the argument is checked.
const NullCall FILE_OPERATION_NULL_CALLS[] = {
    {"GetItfRef", [] { (void)FileOperation_getItfRef(nullptr); },
     "0|Assertion 'me != NULL': function=FileOperation_getItfRef, line="},
    {"Open", [] { IFileOperation_open(childFileOps(), nullptr, "r"); },
     "0|Assertion 'fileName != NULL': function=openFile, line="},
    {"IsExist", [] { (void)IFileOperation_isExist(childFileOps(), nullptr); },
     "0|Assertion 'fileName != NULL': function=isExist, line="},
    {"IsDirectory", [] { (void)IFileOperation_isDirectory(childFileOps(), nullptr); },
     "0|Assertion 'path != NULL': function=isDirectory, line="},
    {"CopyTarget", [] { IFileOperation_copy(childFileOps(), "x", nullptr); },
     "0|Assertion 'dstFileName != NULL': function=copyFile, line="},
    {"MoveSource", [] { IFileOperation_move(childFileOps(), nullptr, "y"); },
     "0|Assertion 'srcFileName != NULL': function=moveFile, line="},
    {"Delete", [] { IFileOperation_delete(childFileOps(), nullptr); },
     "0|Assertion 'filePath != NULL': function=deleteFilePath, line="},
    {"CreateDirectory", [] { IFileOperation_createDirectory(childFileOps(), nullptr, 0700); },
     "0|Assertion 'dirPath != NULL': function=createDirectory, line="},
};

class FileOperationPrecondition : public ::testing::TestWithParam<NullCall> {};

// Every row runs as a test of its own, so one failing precondition does not hide the others.
TEST_P(FileOperationPrecondition, NullArgumentIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "FileOperation.cpp");
}

INSTANTIATE_TEST_SUITE_P(Operations, FileOperationPrecondition, ::testing::ValuesIn(FILE_OPERATION_NULL_CALLS),
                         nullCallName);

// A stand-in implementation that records what reaches each slot.
struct Recorder {
    // One entry per call, in the order of the calls, made of the slot's name and the arguments it
    // received.
    std::vector<std::string> calls;
};

// The slots are lambdas without captures and know nothing but their arguments. The first of these,
// implRef, is therefore the only way back to the recorder.
Recorder* recorder(void* implRef)
{
    return static_cast<Recorder*>(implRef);
}

// The table keeps the pointer to the recorder, which must outlive each interface built from it.
// The results are chosen to be recognisable, such as 7, 8 and 42, so a forwarder that drops or
// replaces a slot's result is noticed.
IFileOperation recordingSlots(Recorder* rec)
{
    IFileOperation slots{};
    slots.implRef = rec;
    slots.isFileOpen = [](void* i) {
        recorder(i)->calls.push_back("isFileOpen");
        return true;
    };
    slots.openFile = [](void* i, const char* name, const char* mode) {
        recorder(i)->calls.push_back(std::string("openFile ") + name + " " + mode);
    };
    slots.closeFile = [](void* i) { recorder(i)->calls.push_back("closeFile"); };
    slots.getFileName = [](void* i) -> const char* {
        recorder(i)->calls.push_back("getFileName");
        return "the-name";
    };
    slots.writeToFile = [](void* i, const void* data, size_t length) -> size_t {
        recorder(i)->calls.push_back("writeToFile " +
                                     std::string(static_cast<const char*>(data), length));
        // Depends on the length, so two bytes give 102; a fixed or plain byte count from the
        // forwarder would not match.
        return length + 100;
    };
    slots.writeUpdateToFile = [](void* i, uint32_t offset, const void* data, size_t length) {
        recorder(i)->calls.push_back("writeUpdateToFile " + std::to_string(offset) + " " +
                                     std::string(static_cast<const char*>(data), length));
        return 7;
    };
    slots.readFromFile = [](void* i, void* buffer, size_t length, uint32_t offset) {
        recorder(i)->calls.push_back("readFromFile " + std::to_string(length) + " " +
                                     std::to_string(offset));
        // Writing into the buffer proves that the caller's own buffer arrived, which the recorded
        // text does not show.
        static_cast<char*>(buffer)[0] = 'r';
        return 8;
    };
    slots.readLineFromFile = [](void* i, uint32_t line, char* buffer, size_t length) {
        recorder(i)->calls.push_back("readLineFromFile " + std::to_string(line) + " " +
                                     std::to_string(length));
        buffer[0] = 'l';
    };
    slots.moveFile = [](void* i, const char* from, const char* to) {
        recorder(i)->calls.push_back(std::string("moveFile ") + from + " " + to);
    };
    slots.copyFile = [](void* i, const char* from, const char* to) {
        recorder(i)->calls.push_back(std::string("copyFile ") + from + " " + to);
    };
    slots.deleteFilePath = [](void* i, const char* name) {
        recorder(i)->calls.push_back(std::string("deleteFilePath ") + name);
    };
    slots.createDirectory = [](void* i, const char* name, mode_t mode) {
        recorder(i)->calls.push_back(std::string("createDirectory ") + name + " " +
                                     std::to_string(mode));
    };
    slots.isExist = [](void* i, const char* name) {
        recorder(i)->calls.push_back(std::string("isExist ") + name);
        // The opposite of what isDirectory returns, so the results also tell these two slots of
        // equal signature apart.
        return false;
    };
    slots.isDirectory = [](void* i, const char* name) {
        recorder(i)->calls.push_back(std::string("isDirectory ") + name);
        return true;
    };
    slots.getFiledescriptor = [](void* i) {
        recorder(i)->calls.push_back("getFiledescriptor");
        return 42;
    };
    return slots;
}

// The constructor takes the slots by position. Some have the same signature, such as moveFile and
// copyFile, so exchanging them would still compile; only the recorded names reveal it. The caller
// frees the result with IFileOperation_destroy.
IFileOperation* construct(const IFileOperation& s)
{
    return IFileOperation_ctor(s.implRef, s.isFileOpen, s.openFile, s.closeFile, s.getFileName,
                               s.writeToFile, s.writeUpdateToFile, s.readFromFile,
                               s.readLineFromFile, s.moveFile, s.copyFile, s.deleteFilePath,
                               s.createDirectory, s.isExist, s.isDirectory, s.getFiledescriptor);
}

// Calls each forwarder once with arguments that differ from the others', then compares the
// complete list. A call to the wrong slot, exchanged arguments, and a missing or additional call
// all make it fail.
TEST(IFileOperation, ForwardersReachTheirOwnSlotWithTheImplementationFirst)
{
    Recorder rec;
    IFileOperation* itf = construct(recordingSlots(&rec));
    char buffer[4] = {};
    EXPECT_TRUE(IFileOperation_isFileOpen(itf));
    IFileOperation_open(itf, "/a", "r+");
    IFileOperation_close(itf);
    EXPECT_STREQ(IFileOperation_getFileName(itf), "the-name");
    EXPECT_EQ(IFileOperation_writeToFile(itf, "up", 2), 102u);
    EXPECT_EQ(IFileOperation_writeUpdateToFile(itf, 5, "abc", 3), 7);
    EXPECT_EQ(IFileOperation_readFromFile(itf, buffer, 3, 9), 8);
    EXPECT_EQ(buffer[0], 'r');
    IFileOperation_readLineFromFile(itf, 4, buffer, 2);
    EXPECT_EQ(buffer[0], 'l');
    IFileOperation_move(itf, "/m1", "/m2");
    IFileOperation_copy(itf, "/c1", "/c2");
    IFileOperation_delete(itf, "/d");
    IFileOperation_createDirectory(itf, "/dir", 0750);
    EXPECT_FALSE(IFileOperation_isExist(itf, "/e"));
    EXPECT_TRUE(IFileOperation_isDirectory(itf, "/f"));
    EXPECT_EQ(IFileOperation_getFiledescriptor(itf), 42);
    // Destroying the interface calls none of the slots, and null is accepted. The expected list
    // therefore ends with getFiledescriptor.
    IFileOperation_destroy(itf);
    IFileOperation_destroy(nullptr);

    // The mode is recorded as a decimal number, so 0750 appears as 488; using to_string on both
    // sides keeps the two texts equal.
    const std::vector<std::string> expected = {
        "isFileOpen",
        "openFile /a r+",
        "closeFile",
        "getFileName",
        "writeToFile up",
        "writeUpdateToFile 5 abc",
        "readFromFile 3 9",
        "readLineFromFile 4 2",
        "moveFile /m1 /m2",
        "copyFile /c1 /c2",
        "deleteFilePath /d",
        "createDirectory /dir " + std::to_string(0750),
        "isExist /e",
        "isDirectory /f",
        "getFiledescriptor",
    };
    EXPECT_EQ(rec.calls, expected);
}

// The interface built from recording slots with exactly one slot missing; the child that makes
// the call never frees it.
template <auto Slot>
void constructWithout()
{
    // Static, so the pointer stored in the interface stays valid after this function returns.
    static Recorder rec;
    IFileOperation slots = recordingSlots(&rec);
    // The slot is a template argument, which makes every instantiation a plain function without
    // parameters that fits into the table below. It is cleared only after the table is filled, so
    // exactly this one is missing when the constructor checks them.
    slots.*Slot = nullptr;
    (void)construct(slots);
}

// Each slot checked on its own, all others present: the report must name the missing one.
const NullCall IFILE_OPERATION_NULL_CALLS[] = {
    {"ForwarderWithoutInterface", [] { IFileOperation_open(nullptr, "x", "r"); },
     "0|Assertion 'me != NULL': function=IFileOperation_open, line="},
    {"WithoutIsFileOpen", constructWithout<&IFileOperation::isFileOpen>,
     "0|Assertion 'me->isFileOpen != NULL': function=IFileOperation_ctor, line="},
    {"WithoutOpenFile", constructWithout<&IFileOperation::openFile>,
     "0|Assertion 'me->openFile != NULL': function=IFileOperation_ctor, line="},
    {"WithoutCloseFile", constructWithout<&IFileOperation::closeFile>,
     "0|Assertion 'me->closeFile != NULL': function=IFileOperation_ctor, line="},
    {"WithoutGetFileName", constructWithout<&IFileOperation::getFileName>,
     "0|Assertion 'me->getFileName != NULL': function=IFileOperation_ctor, line="},
    {"WithoutWriteToFile", constructWithout<&IFileOperation::writeToFile>,
     "0|Assertion 'me->writeToFile != NULL': function=IFileOperation_ctor, line="},
    {"WithoutWriteUpdateToFile", constructWithout<&IFileOperation::writeUpdateToFile>,
     "0|Assertion 'me->writeUpdateToFile != NULL': function=IFileOperation_ctor, line="},
    {"WithoutReadFromFile", constructWithout<&IFileOperation::readFromFile>,
     "0|Assertion 'me->readFromFile != NULL': function=IFileOperation_ctor, line="},
    {"WithoutReadLineFromFile", constructWithout<&IFileOperation::readLineFromFile>,
     "0|Assertion 'me->readLineFromFile != NULL': function=IFileOperation_ctor, line="},
    {"WithoutMoveFile", constructWithout<&IFileOperation::moveFile>,
     "0|Assertion 'me->moveFile != NULL': function=IFileOperation_ctor, line="},
    {"WithoutCopyFile", constructWithout<&IFileOperation::copyFile>,
     "0|Assertion 'me->copyFile != NULL': function=IFileOperation_ctor, line="},
    {"WithoutDeleteFilePath", constructWithout<&IFileOperation::deleteFilePath>,
     "0|Assertion 'me->deleteFilePath != NULL': function=IFileOperation_ctor, line="},
    {"WithoutCreateDirectory", constructWithout<&IFileOperation::createDirectory>,
     "0|Assertion 'me->createDirectory != NULL': function=IFileOperation_ctor, line="},
    {"WithoutIsExist", constructWithout<&IFileOperation::isExist>,
     "0|Assertion 'me->isExist != NULL': function=IFileOperation_ctor, line="},
    {"WithoutIsDirectory", constructWithout<&IFileOperation::isDirectory>,
     "0|Assertion 'me->isDirectory != NULL': function=IFileOperation_ctor, line="},
    {"WithoutGetFiledescriptor", constructWithout<&IFileOperation::getFiledescriptor>,
     "0|Assertion 'me->getFiledescriptor != NULL': function=IFileOperation_ctor, line="},
};

class IFileOperationPrecondition : public ::testing::TestWithParam<NullCall> {};

// The checks belong to the interface itself here: the constructor refuses each missing slot, so
// the forwarders can later call through them without testing every one.
TEST_P(IFileOperationPrecondition, NullReferenceIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "IFileOperation.cpp");
}

INSTANTIATE_TEST_SUITE_P(Interface, IFileOperationPrecondition, ::testing::ValuesIn(IFILE_OPERATION_NULL_CALLS),
                         nullCallName);

}  // namespace
