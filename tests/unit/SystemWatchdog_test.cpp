// The watchdog object without a watchdog device: in mock mode on a regular file, through a
// recording file-operation interface, and with the real ioctl operations on a regular file,
// where the kernel answers ENOTTY. The device itself is exercised by the system tests.
#include "watchdog/SystemWatchdog.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/watchdog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture-log.hpp"
#include "log-levels.hpp"
#include "null-call.hpp"
#include "file-text.hpp"
#include "temp-dir.hpp"
#include "throw-outcome.hpp"
#include "exception/exception-posix.hpp"
#include "file/FileOperation.hpp"
#include "watchdog-refusal.hpp"

namespace fs = std::filesystem;

namespace {

// A file-operation implementation that records what reaches it and fakes the state the watchdog
// object asks about: whether the path exists, whether a file is open, its descriptor.
struct FakeFile {
    // One entry per call, in order, as the operation's name with its arguments where they matter.
    // Tests compare the whole vector, so an additional, absent or reordered call fails them. The
    // is-open query is answered without an entry.
    std::vector<std::string> calls;
    bool exists = true;
    // Follows the open and close callbacks. A test may also preset it to stand for a device that
    // was opened before init.
    bool open = false;
    // An arbitrary number that tests look for in fdWd, not a descriptor of this process. It has to
    // differ from -1, which marks a record without a device.
    int fd = 42;
    int openErrno = 0;      // non-zero: open fails like fopen with this errno
};

// The cast holds because createFakeItf hands its FakeFile to the constructor as the implementation
// reference, and each callback gets that same pointer back as its first argument.
FakeFile* fake(void* implRef)
{
    return static_cast<FakeFile*>(implRef);
}

// Builds the interface from lambdas that capture nothing: their state is reached through the first
// argument, so file must outlive the interface. The callbacks are matched to operations by
// position, so their order here must stay that of the constructor's parameters. The caller owns
// the result; the fixture frees its own in TearDown.
IFileOperation* createFakeItf(FakeFile* file)
{
    return IFileOperation_ctor(
        file, [](void* i) { return fake(i)->open; },
        [](void* i, const char* name, const char* mode) {
            // Recorded before the failure check below, so a refused open still shows in calls.
            fake(i)->calls.push_back(std::string("open ") + name + " " + mode);
            if (fake(i)->openErrno != 0) {
                // Set as a failing fopen leaves it, so that a caller can tell a busy device from
                // other causes. The text thrown next is built from the same value.
                errno = fake(i)->openErrno;
                Throw(EXC_OPEN, "Couldn't open file %s: %s", name, strerror(errno));
            }
            // Not reached when the open fails, because Throw leaves the function. The file then
            // still counts as closed, and a later destroy has nothing to close.
            fake(i)->open = true;
        },
        [](void* i) {
            fake(i)->calls.push_back("close");
            fake(i)->open = false;
        },
        [](void* i) -> const char* {
            fake(i)->calls.push_back("getFileName");
            return nullptr;
        },
        [](void* i, const void* data, size_t length) -> size_t {
            // The data is bytes with a length, not a terminated string, so the entry is built from
            // both: the keep-alive shows as "write w", the magic close as "write V".
            fake(i)->calls.push_back("write " + std::string(static_cast<const char*>(data), length));
            // The count for the one-byte writes the watchdog makes; SystemWatchdog_feed is
            // expected to return 1.
            return 1;
        },
        [](void* i, uint32_t, const void*, size_t) {
            // This and the other operations the watchdog has no need of just leave an entry and a
            // neutral answer, so an unexpected use shows up in the comparison of calls.
            fake(i)->calls.push_back("writeUpdate");
            return 0;
        },
        [](void* i, void*, size_t, uint32_t) {
            fake(i)->calls.push_back("read");
            return 0;
        },
        [](void* i, uint32_t, char*, size_t) { fake(i)->calls.push_back("readLine"); },
        [](void* i, const char*, const char*) { fake(i)->calls.push_back("move"); },
        [](void* i, const char*, const char*) { fake(i)->calls.push_back("copy"); },
        [](void* i, const char*) { fake(i)->calls.push_back("delete"); },
        [](void* i, const char*, mode_t) { fake(i)->calls.push_back("mkdir"); },
        [](void* i, const char* name) {
            fake(i)->calls.push_back(std::string("isExist ") + name);
            return fake(i)->exists;
        },
        [](void* i, const char*) {
            fake(i)->calls.push_back("isDirectory");
            return false;
        },
        [](void* i) {
            fake(i)->calls.push_back("getFiledescriptor");
            return fake(i)->fd;
        });
}

// Device operations for a test slot: a driver that reports `reported` values in turn and
// records every timeout it is asked to program.
// A reported value of READ_FAILS: that read fails like an unsupported ioctl (ENOTTY).
constexpr uint32_t READ_FAILS = UINT32_MAX;
// Scripted in place of real hardware: programming a timeout does not change what is reported next.
// A test writes both the first answer and the read-back into reported.
struct FakeDriver {
    std::vector<uint32_t> reported;
    // Index of the next answer. It goes on counting past the end of reported.
    size_t reads = 0;
    std::vector<uint32_t> programmed;
    int setErrno = 0;       // non-zero: programming fails with it, as the real operation reports it
};
// Global because the slot functions receive just the SystemWatchdog and have no place for a
// context pointer. SetUp resets it, and tests that loop over cases reset it again for each one.
FakeDriver driver;

// Answers the entries of reported in turn and repeats the last one when they run out: {3, 8} gives
// 3, 8, 8. A test that installs this function must fill reported first, since with an empty list
// the index wraps around and at() throws.
uint32_t fakeGetTimeout(SystemWatchdog*)
{
    const size_t index = driver.reads < driver.reported.size() ? driver.reads : driver.reported.size() - 1;
    // Counted before the failure below, so a READ_FAILS entry is used up like any other: {30,
    // READ_FAILS} answers the first read and fails the second.
    ++driver.reads;
    if (driver.reported.at(index) == READ_FAILS) {
        Throw(EXC_READ, "Failed reading watchdog interval: %s", strerror(ENOTTY));
    }
    return driver.reported.at(index);
}

void fakeSetTimeout(SystemWatchdog*, uint32_t timeoutS)
{
    // Noted before the refusal, so programmed holds attempts, whether or not the driver took them.
    driver.programmed.push_back(timeoutS);
    if (driver.setErrno != 0) {
        Throw(EXC_READ, "Failed writing watchdog timeout=%us: %s", timeoutS, strerror(driver.setErrno));
    }
}

// Gives each test an empty regular file as device path, a real and a fake file interface for it,
// and mock globals set to zero. The log and the directory are members, so they outlive the record
// and the interfaces that TearDown destroys.
class SystemWatchdogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a directory.
        ASSERT_TRUE(dir_.created());
        devicePath_ = dir_.file("watchdog");
        // Creates the file empty. Init checks that the path exists, and tests that read the file
        // back expect just the bytes written by the watchdog.
        std::ofstream(devicePath_).close();
        fileOp_ = FileOperation_create(log_.itf());
        fakeItf_ = createFakeItf(&fake_);
        // The mock globals are process-wide, so a value left by an earlier test would decide
        // whether init finds the wanted timeout already set. With 0 here, an init in mock mode
        // that asks for 8 s has to program it.
        SysWdMockWdTimeoutS = 0;
        SysWdMockWdStatus = 0;
        driver = FakeDriver{};
    }

    void TearDown() override
    {
        // The record goes first because its destroy closes the file through one of the interfaces
        // freed below. wd_ is not cleared by tests that destroy the record themselves, so destroy
        // also has to bear a second call on the same static record.
        if (wd_ != nullptr) {
            SystemWatchdog_destroy(wd_);
        }
        FileOperation_destroy(fileOp_);
        IFileOperation_destroy(fakeItf_);
    }

    // Both containers carry the same path, so expected messages can be built from devicePath_
    // whichever is used. This one works on the real file, the other records into fake_.
    FileContainer deviceContainer() { return FileContainer{devicePath_.c_str(), FileOperation_getItfRef(fileOp_)}; }
    FileContainer fakeContainer() { return FileContainer{devicePath_.c_str(), fakeItf_}; }

    // Keeps the record in wd_, so TearDown destroys it even when a failed ASSERT ends the test
    // early. As long as a record is live, create returns that one and ignores the new arguments;
    // loops over cases therefore destroy it at the end of each round.
    SystemWatchdog* create(FileContainer container, uint32_t timeoutMs, uint8_t mock, ILog* log = nullptr)
    {
        wd_ = SystemWatchdog_create(log != nullptr ? log : log_.itf(), container, timeoutMs, mock);
        return wd_;
    }

    CaptureLog log_;
    TempDir dir_{"syswd"};
    std::string devicePath_;
    FileOperation* fileOp_ = nullptr;
    FakeFile fake_;
    IFileOperation* fakeItf_ = nullptr;
    SystemWatchdog* wd_ = nullptr;
};

TEST_F(SystemWatchdogTest, TimeoutIsRoundedToWholeSecondsHalvesUp)
{
    // The largest value guards the rounding against 32-bit overflow: 4294967295 + 500 wraps to
    // 499, which would give 0 s instead of 4294967. 499 ms does become 0 s, a value create accepts
    // and leaves to init and the driver.
    const struct {
        uint32_t ms;
        uint32_t seconds;
    } cases[] = {
        {8000, 8}, {1499, 1}, {1500, 2}, {499, 0}, {500, 1}, {0, 0}, {4294967295u, 4294967},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        SystemWatchdog* wd = create(fakeContainer(), c.ms, 1);
        EXPECT_EQ(wd->timeoutS, c.seconds);
        EXPECT_EQ(wd->fdWd, -1);
        // Without this the next create would return the same record, and its timeout would still
        // be that of the first case, 8 s.
        SystemWatchdog_destroy(wd);
    }
    // Creation does not touch the device.
    EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(SystemWatchdogTest, InitOpensTheDeviceReadWriteAndTakesItsDescriptor)
{
    SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
    // Equal to the 8000 ms asked for, so init finds the timeout in place and has nothing to
    // program.
    SysWdMockWdTimeoutS = 8;
    SystemWatchdog_init(wd);
    // The existence check comes before the open, and the descriptor is taken from the opened file.
    // As the whole vector is compared, this also shows that init writes nothing to the device.
    const std::vector<std::string> expected = {"isExist " + devicePath_, "open " + devicePath_ + " r+",
                                               "getFiledescriptor"};
    EXPECT_EQ(fake_.calls, expected);
    EXPECT_EQ(wd->fdWd, 42);
}

TEST_F(SystemWatchdogTest, InitUsesAnAlreadyOpenDeviceWithoutReopening)
{
    fake_.open = true;
    // Differs from the fake's default of 42, so the check below proves the descriptor was asked
    // for in this run.
    fake_.fd = 17;
    SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
    SysWdMockWdTimeoutS = 8;
    SystemWatchdog_init(wd);
    const std::vector<std::string> expected = {"isExist " + devicePath_, "getFiledescriptor"};
    EXPECT_EQ(fake_.calls, expected);
    EXPECT_EQ(wd->fdWd, 17);
}

TEST_F(SystemWatchdogTest, InitProgramsTheTimeoutOnlyWhenTheDeviceReportsAnother)
{
    // Init asks for 8 s. With {3, 8} it reads 3, programs 8 and reads 8 back. With {8} the first
    // read already matches, so nothing is programmed or logged about a change. With {3, 10} the
    // read-back wins: the record keeps 10, the timeout the device really runs with.
    const struct {
        const char* name;
        std::vector<uint32_t> reported;     // what the driver answers to each read
        std::vector<uint32_t> programmed;
        uint32_t kept;
        std::vector<std::string> debugLines;
    } cases[] = {
        {"device differs", {3, 8}, {8}, 8,
         {"Changd watchdog timeout: 3s -> 8s", "PMIC watchdog timeout (read back): 8s"}},
        {"device already right", {8}, {}, 8, {}},
        {"device accepts 8 but reports 10", {3, 10}, {8}, 10,
         {"Changd watchdog timeout: 3s -> 8s", "PMIC watchdog timeout (read back): 10s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver = FakeDriver{};
        driver.reported = c.reported;
        log_.clear();
        SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
        // The slots are replaced between create, which fills them, and init, which calls them. The
        // remaining slots stay those of the mock.
        wd->getWatchdogTimeout = fakeGetTimeout;
        wd->setWatchdogTimeout = fakeSetTimeout;
        SystemWatchdog_init(wd);
        EXPECT_EQ(driver.programmed, c.programmed);
        EXPECT_EQ(wd->timeoutS, c.kept);
        std::vector<std::string> debug;
        for (const auto& line : log_.lines()) {
            // Picks out the lines on the change and the read-back; other debug lines, such as the
            // one on creation, may come and go without breaking the comparison.
            if (line.level == DEBUG && line.text.find("watchdog timeout") != std::string::npos) {
                debug.push_back(line.text);
            }
        }
        EXPECT_EQ(debug, c.debugLines);
        EXPECT_TRUE(log_.contains(INFO, "SystemWatchdog initialized with timeout=" + std::to_string(c.kept) + "s"));
        SystemWatchdog_destroy(wd);
    }
}

// A driver that will not take the timeout runs with its own, fitted to by the manager; one that
// cannot tell its timeout is disarmed and the start refused. Nothing ends armed.
TEST_F(SystemWatchdogTest, DriverThatRefusesTheTimeoutRunsWithItsOwnOrIsDisarmed)
{
    const std::string enotty = strerror(ENOTTY);
    // Two reads decide each case. {60, 4} with EINVAL: 60 is not 8, programming 8 fails, the
    // second read gives 4, and the record runs with 4. {30} repeats its one entry, so the read
    // after the refusal gives 30 again. A timeout of 0 s after the attempt counts as unknown,
    // whether the driver took the value or refused it.
    const struct {
        const char* name;
        int setErrno;
        std::vector<uint32_t> reported;
        uint32_t kept;              // 0: the start is refused
        const char* warningOrReason;
    } cases[] = {
        {"maximum below the value (EINVAL)", EINVAL, {60, 4}, 4,
         "Watchdog timeout=8s refused by the driver, running with its timeout=4s: Failed writing watchdog "
         "timeout=8s: Invalid argument"},
        {"fixed timeout (EOPNOTSUPP)", EOPNOTSUPP, {30}, 30,
         "Watchdog timeout=8s refused by the driver, running with its timeout=30s: Failed writing watchdog "
         "timeout=8s: Operation not supported"},
        {"timeout unreadable", 0, {READ_FAILS}, 0, "Failed reading watchdog interval: Inappropriate ioctl for device"},
        {"refused, then unreadable", EOPNOTSUPP, {30, READ_FAILS}, 0,
         "Failed reading watchdog interval: Inappropriate ioctl for device"},
        {"reports 0 s after programming", 0, {3, 0}, 0, "it reports a timeout of 0 s"},
        {"refused and reports 0 s", EINVAL, {0}, 0, "it reports a timeout of 0 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver = FakeDriver{};
        driver.reported = c.reported;
        driver.setErrno = c.setErrno;
        fake_.calls.clear();
        log_.clear();
        SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
        wd->getWatchdogTimeout = fakeGetTimeout;
        wd->setWatchdogTimeout = fakeSetTimeout;
        // catchThrow turns an exception into a value, so accepted and refused starts go through
        // the same loop.
        const ThrowOutcome outcome = catchThrow([wd] { SystemWatchdog_init(wd); });
        if (c.kept != 0) {
            ASSERT_FALSE(outcome.thrown) << outcome.msg;
            EXPECT_EQ(wd->timeoutS, c.kept);
            EXPECT_TRUE(log_.contains(WARNING, c.warningOrReason));
            EXPECT_TRUE(log_.contains(INFO, "SystemWatchdog initialized with timeout=" + std::to_string(c.kept) + "s"));
            EXPECT_TRUE(fake_.open);
            // A device that goes on with its own timeout must stay armed, so no magic close may
            // have been written by init.
            EXPECT_EQ(std::count(fake_.calls.begin(), fake_.calls.end(), "write V"), 0);
            // Makes the destroy below an orderly one. Otherwise it would log the critical line
            // that the end of the loop rules out for both branches.
            SystemWatchdog_setOrderlyStop(wd, true);
        } else {
            EXPECT_EQ(outcome.id, EXC_START_REFUSED);
            EXPECT_EQ(outcome.msg, "Watchdog " + devicePath_ + " refused: its timeout cannot be learnt (" +
                                       c.warningOrReason + "); disarmed with the magic close");
            // Disarmed, then closed: the magic close is the last write.
            ASSERT_GE(fake_.calls.size(), 2u);
            EXPECT_EQ(fake_.calls[fake_.calls.size() - 2], "write V");
            EXPECT_EQ(fake_.calls.back(), "close");
            // The refused start has given up its descriptor, so the destroy below has no device to
            // write to and no missing magic close to complain of.
            EXPECT_EQ(wd->fdWd, -1);
            EXPECT_FALSE(log_.contains(INFO, "SystemWatchdog initialized"));
        }
        SystemWatchdog_destroy(wd);
        EXPECT_FALSE(log_.contains(CRIT, NO_MAGIC_CLOSE_LINE));
    }
}

// Has the signature of the boot status slot. It needs no return statement because Throw does not
// come back.
uint32_t bootStatusUnsupported(SystemWatchdog*)
{
    Throw(EXC_READ, "Failed reading watchdog boot status: %s", strerror(ENOTTY));
}

// The decision rests on one bit, not on the status being non-zero: overheat alone gives no
// warning, while card reset together with overheat does, with the full value 0x21 in the text. A
// status that cannot be read must not stop the watchdog from starting.
TEST_F(SystemWatchdogTest, InitReadsTheBootStatusAndWarnsOnlyAfterAWatchdogReset)
{
    const struct {
        const char* name;
        uint32_t status;
        bool supported;
        bool watchdogReset;
    } cases[] = {
        {"clean start", 0, true, false},
        {"card reset", WDIOF_CARDRESET, true, true},
        {"card reset and overheat", WDIOF_CARDRESET | WDIOF_OVERHEAT, true, true},
        {"overheat only", WDIOF_OVERHEAT, true, false},
        {"driver without the ioctl", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The mock's boot status slot reads this global, so it has to be set before init asks for
        // it.
        SysWdMockWdStatus = c.status;
        SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
        if (!c.supported) {
            wd->getBootStatus = bootStatusUnsupported;
        }
        const ThrowOutcome outcome = catchThrow([wd] { SystemWatchdog_init(wd); });
        EXPECT_FALSE(outcome.thrown) << outcome.msg;
        EXPECT_EQ(SystemWatchdog_lastResetByWatchdog(wd), c.watchdogReset);
        char warning[96];
        snprintf(warning, sizeof(warning), "Last reset of the device was caused by the watchdog (boot status 0x%x)",
                 c.status);
        EXPECT_EQ(log_.contains(WARNING, warning), c.watchdogReset);
        // Counts lines whose level is numerically below WARNING. The warning on a card reset is
        // not counted itself, so the check holds for every case.
        size_t aboveInfo = 0;
        for (const auto& line : log_.lines()) {
            aboveInfo += line.level < WARNING ? 1 : 0;
        }
        EXPECT_EQ(aboveInfo, 0u);
        // A driver without boot status is normal enough for a debug line; the failed read's own
        // text is carried along as the reason.
        EXPECT_EQ(log_.contains(DEBUG, "Watchdog boot status not available: Failed reading watchdog boot status: "
                                       "Inappropriate ioctl for device"),
                  !c.supported);
        SystemWatchdog_destroy(wd);
    }
}

TEST_F(SystemWatchdogTest, DeviceHeldByAnotherProcessNamesTheUsualHolder)
{
    // Just EBUSY gets a text of its own, since it has a likely cause that the administrator can
    // change. The exception id is the same in all three cases, so a caller tells them apart by the
    // message.
    const struct {
        int openErrno;
        std::string msg;
    } cases[] = {
        {EBUSY, "Watchdog " + devicePath_ +
                    " is held by another process (Device or resource busy): only one may own it; usually systemd, "
                    "with RuntimeWatchdogSec= set in /etc/systemd/system.conf"},
        // Other failures keep the file layer's own message.
        {EACCES, "Couldn't open file " + devicePath_ + ": Permission denied"},
        {ENODEV, "Couldn't open file " + devicePath_ + ": No such device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.openErrno);
        fake_.openErrno = c.openErrno;
        fake_.calls.clear();
        SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
        const ThrowOutcome outcome = catchThrow([wd] { SystemWatchdog_init(wd); });
        // Fatal, because without an exception the id and message checked below mean nothing.
        ASSERT_TRUE(outcome.thrown);
        EXPECT_EQ(outcome.id, 5);
        EXPECT_EQ(outcome.msg, c.msg);
        EXPECT_EQ(wd->fdWd, -1);
        EXPECT_FALSE(SystemWatchdog_lastResetByWatchdog(wd));
        SystemWatchdog_destroy(wd);
        // Nothing was opened, so nothing is written or closed.
        const std::vector<std::string> expected = {"isExist " + devicePath_, "open " + devicePath_ + " r+"};
        EXPECT_EQ(fake_.calls, expected);
    }
}

TEST_F(SystemWatchdogTest, MockModeProgramsTheGlobalsAndAppendsToTheFile)
{
    // The mock slots work on the real file here. 5000 ms is 5 s and SetUp left the global at 0, so
    // init sees a difference and programs it, which gives the "0s -> 5s" line.
    SystemWatchdog* wd = create(deviceContainer(), 5000, 1);
    EXPECT_EQ(wd->mockEnabled, 1);
    SystemWatchdog_init(wd);
    EXPECT_EQ(SysWdMockWdTimeoutS, 5u);
    EXPECT_EQ(wd->timeoutS, 5u);
    EXPECT_TRUE(log_.contains(DEBUG, "Changd watchdog timeout: 0s -> 5s"));
    // Changed after init to show that the slot reads the global at each call and does not return a
    // value kept from the start.
    SysWdMockWdStatus = 0x20;
    EXPECT_EQ(wd->getBootStatus(wd), 0x20u);

    EXPECT_EQ(SystemWatchdog_feed(wd), 1);
    EXPECT_EQ(SystemWatchdog_feed(wd), 1);
    SystemWatchdog_setOrderlyStop(wd, true);
    SystemWatchdog_destroy(wd);
    // Read after destroy, which has closed the file: two keep-alives, then the magic close, in the
    // order of the calls.
    EXPECT_EQ(readFile(devicePath_), "wwV");
    EXPECT_FALSE(IFileOperation_isFileOpen(FileOperation_getItfRef(fileOp_)));
    // The globals belong to the test: destroy leaves them alone.
    EXPECT_EQ(SysWdMockWdTimeoutS, 5u);
}

TEST_F(SystemWatchdogTest, FeedWritesOneKeepAliveByte)
{
    SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
    SysWdMockWdTimeoutS = 8;
    SystemWatchdog_init(wd);
    // Drops the entries made by init, so the comparison covers the feed alone.
    fake_.calls.clear();
    EXPECT_EQ(SystemWatchdog_feed(wd), 1);
    EXPECT_EQ(fake_.calls, std::vector<std::string>{"write w"});
}

// Closing without the magic close leaves the device armed, which is intended for a failure, a
// hand-over and a shutdown. The critical line marks just the failure, where nobody goes on feeding
// and no reboot was announced.
TEST_F(SystemWatchdogTest, DestroyWritesTheMagicCloseOnlyWhenTheStopIsOrderly)
{
    enum class Stop { Orderly, Failure, HandedOver, GoingDown };
    const struct {
        Stop stop;
        const char* name;
        std::vector<std::string> calls;
        bool criticalLine;
        // The mock's timeout once the record is destroyed. It stays at 8 unless the shutdown's
        // timeout was programmed.
        uint32_t timeoutAfterS;
    } cases[] = {
        {Stop::Orderly, "orderly", {"write V", "close"}, false, 8},
        {Stop::Failure, "after a failure", {"close"}, true, 8},
        // The parent after daemonizing: the daemon goes on feeding the shared device.
        {Stop::HandedOver, "handed over to the daemon", {"close"}, false, 8},
        // Stopped while a reboot is under way: closed armed with the shutdown's timeout, even when
        // the stop is orderly.
        {Stop::GoingDown, "device going down", {"close"}, false, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
        // Set anew for each case, so that init has nothing to program and the value checked at the
        // end comes from the case itself.
        SysWdMockWdTimeoutS = 8;
        SystemWatchdog_init(wd);
        (void)SystemWatchdog_feed(wd);
        fake_.calls.clear();
        if (c.stop == Stop::Orderly) {
            SystemWatchdog_setOrderlyStop(wd, true);
        } else if (c.stop == Stop::HandedOver) {
            SystemWatchdog_setOrderlyStop(wd, true);   // the hand-over wins over an orderly end
            SystemWatchdog_handOver(wd);
        } else if (c.stop == Stop::GoingDown) {
            // Goes through the timeout slot, which in mock mode sets the global and leaves no
            // entry in calls. The close is then the one call expected for this case.
            SystemWatchdog_programShutdownTimeout(wd, 20);
            EXPECT_EQ(SysWdMockWdTimeoutS, 20u) << "programmed at once, not at the stop";
            SystemWatchdog_setOrderlyStop(wd, true);
        }
        SystemWatchdog_destroy(wd);
        EXPECT_EQ(fake_.calls, c.calls);
        EXPECT_EQ(log_.contains(CRIT, NO_MAGIC_CLOSE_LINE), c.criticalLine);
        EXPECT_EQ(SysWdMockWdTimeoutS, c.timeoutAfterS);
        EXPECT_EQ(log_.contains(NOTICE, "The device is going down: watchdog no longer fed, armed with timeout=20s "
                                        "(asked 20s): a shutdown that hangs ends in a reset"),
                  c.stop == Stop::GoingDown);
        EXPECT_EQ(log_.contains(NOTICE, "Watchdog closed armed with timeout=20s: the device is going down"),
                  c.stop == Stop::GoingDown);
        // The pointer may still be read after destroy because the record is static storage, not
        // freed memory.
        EXPECT_FALSE(wd->handedOver);   // the static record starts afresh
        EXPECT_EQ(wd->shutdownTimeoutS, 0u);
    }
}

// Because the record is static, a flag left set would let a later failure end with a magic close
// and thus disarm the device. The second destroy, with no new call to setOrderlyStop, must
// therefore close without writing.
TEST_F(SystemWatchdogTest, OrderlyStopDoesNotOutliveTheRecord)
{
    SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
    SysWdMockWdTimeoutS = 8;
    SystemWatchdog_init(wd);
    SystemWatchdog_setOrderlyStop(wd, true);
    SystemWatchdog_destroy(wd);

    // The next process life of the record starts from "not orderly" again.
    wd = create(fakeContainer(), 8000, 1);
    EXPECT_FALSE(wd->orderlyStop);
    SystemWatchdog_init(wd);
    fake_.calls.clear();
    SystemWatchdog_destroy(wd);
    EXPECT_EQ(fake_.calls, std::vector<std::string>{"close"});
}

TEST_F(SystemWatchdogTest, DestroyOfAnUninitialisedRecordWritesNothing)
{
    SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
    // An orderly end normally writes the magic close. Here there is no descriptor yet, so the wish
    // alone must not lead to a write.
    SystemWatchdog_setOrderlyStop(wd, true);
    SystemWatchdog_destroy(wd);
    EXPECT_TRUE(fake_.calls.empty());

    // A device someone else opened but that was never initialised here: no write through the
    // slots (they need the descriptor), but the file is still closed.
    fake_.open = true;
    wd = create(fakeContainer(), 8000, 1);
    SystemWatchdog_setOrderlyStop(wd, true);
    SystemWatchdog_destroy(wd);
    EXPECT_EQ(fake_.calls, std::vector<std::string>{"close"});
}

// The existence check fails before any open, so the exception names the path and the descriptor
// stays -1. The directory itself exists; just the node in it is absent.
TEST_F(SystemWatchdogTest, MissingDeviceThrowsId15AndOpensNothing)
{
    const std::string missing = dir_.file("no-watchdog");
    SystemWatchdog* wd = create(FileContainer{missing.c_str(), FileOperation_getItfRef(fileOp_)}, 8000, 0);
    const ThrowOutcome outcome = catchThrow([wd] { SystemWatchdog_init(wd); });
    EXPECT_TRUE(outcome.thrown);
    EXPECT_EQ(outcome.id, 15);
    EXPECT_EQ(outcome.msg, "Missing system watchdog '" + missing + "'");
    EXPECT_FALSE(IFileOperation_isFileOpen(FileOperation_getItfRef(fileOp_)));
    EXPECT_EQ(wd->fdWd, -1);
}

TEST_F(SystemWatchdogTest, SecondCreateReturnsTheFirstRecordUntilDestroyed)
{
    // Two loggers apart from the fixture's show which record speaks: the warning about the second
    // create must arrive at the first logger, and the second must stay empty.
    CaptureLog firstLog;
    CaptureLog secondLog;
    const std::string otherPath = dir_.file("other");
    SystemWatchdog* first = create(fakeContainer(), 8000, 0, firstLog.itf());
    // Differs from the first call in path, timeout, mode and logger, so the checks below would
    // notice if any of them replaced the live record's value.
    SystemWatchdog* second = create(FileContainer{otherPath.c_str(), fakeItf_}, 3000, 1, secondLog.itf());
    EXPECT_EQ(second, first);
    EXPECT_TRUE(firstLog.contains(WARNING, "Singleton of SystemWatchdog is created multiple times"));
    EXPECT_TRUE(secondLog.lines().empty());
    EXPECT_EQ(first->timeoutS, 8u);
    EXPECT_EQ(first->mockEnabled, 0);
    EXPECT_EQ(first->log, firstLog.itf());
    EXPECT_STREQ(first->sysWatchdogContainer.fileName, devicePath_.c_str());

    SystemWatchdog_destroy(first);
    // After the destroy, the very arguments ignored before take effect, and the creation is logged
    // to the new logger without a warning.
    SystemWatchdog* fresh = create(FileContainer{otherPath.c_str(), fakeItf_}, 3000, 1, secondLog.itf());
    EXPECT_EQ(fresh->timeoutS, 3u);
    EXPECT_EQ(fresh->mockEnabled, 1);
    EXPECT_EQ(fresh->fdWd, -1);
    EXPECT_STREQ(fresh->sysWatchdogContainer.fileName, otherPath.c_str());
    EXPECT_TRUE(secondLog.contains(DEBUG, "Created SystemWatchdog"));
    EXPECT_FALSE(secondLog.contains(WARNING, "Singleton of SystemWatchdog is created multiple times"));
    // Before the loggers it refers to go.
    SystemWatchdog_destroy(fresh);
}

// enableMock exchanges the four function slots and returns its argument. mockEnabled keeps telling
// how the record was created, so it cannot be used to learn which slots are in place.
TEST_F(SystemWatchdogTest, EnableMockSwapsTheSlotsButNotTheMode)
{
    SystemWatchdog* wd = create(fakeContainer(), 8000, 0);
    // A copy of the whole record, taken before the swap, keeps the real function pointers for the
    // comparisons below.
    const SystemWatchdog real = *wd;
    EXPECT_EQ(SystemWatchdog_enableMock(wd, 1), wd);
    EXPECT_NE(wd->getWatchdogTimeout, real.getWatchdogTimeout);
    EXPECT_NE(wd->setWatchdogTimeout, real.setWatchdogTimeout);
    EXPECT_NE(wd->getBootStatus, real.getBootStatus);
    EXPECT_NE(wd->writeToWatchdogDevice, real.writeToWatchdogDevice);
    EXPECT_EQ(wd->mockEnabled, 0);
    (void)SystemWatchdog_enableMock(wd, 0);
    EXPECT_EQ(wd->getWatchdogTimeout, real.getWatchdogTimeout);
    EXPECT_EQ(wd->setWatchdogTimeout, real.setWatchdogTimeout);
    EXPECT_EQ(wd->getBootStatus, real.getBootStatus);
    EXPECT_EQ(wd->writeToWatchdogDevice, real.writeToWatchdogDevice);
}

// A regular file is no watchdog: every ioctl of the real operations is refused.
TEST_F(SystemWatchdogTest, RealOperationsReportTheKernelsRefusal)
{
    const std::string enotty = watchdogIoctlRefusalText();
    {
        // A regular file is no watchdog: refused before its timeout is asked, nothing written.
        SCOPED_TRACE("a regular file");
        SystemWatchdog* wd = create(deviceContainer(), 8000, 0);
        const ThrowOutcome outcome = catchThrow([wd] { SystemWatchdog_init(wd); });
        EXPECT_EQ(outcome.id, EXC_START_REFUSED);
        EXPECT_EQ(outcome.msg, "Watchdog " + devicePath_ + " refused: it is no character device, nothing written to it");
        EXPECT_EQ(wd->fdWd, -1);
        EXPECT_FALSE(IFileOperation_isFileOpen(FileOperation_getItfRef(fileOp_)));
        SystemWatchdog_destroy(wd);
        EXPECT_EQ(readFile(devicePath_), "");
    }
    {
        SCOPED_TRACE("a driver refusing 0 s");
        // 499 ms rounds down to 0 s, which differs from the 8 s the mock reports, so init tries to
        // program 0.
        SystemWatchdog* wd = create(deviceContainer(), 499, 0);
        // Saved before enableMock overwrites the slot. Putting it back afterwards leaves a mixed
        // record: the mock answers the reads and lets init accept a regular file, while the
        // programming goes to the kernel and is refused. The watchdog then runs with the 8 s of
        // the mock.
        const SysWdSetTimeoutFn realSet = wd->setWatchdogTimeout;
        (void)SystemWatchdog_enableMock(wd, 1);
        wd->setWatchdogTimeout = realSet;
        SysWdMockWdTimeoutS = 8;
        const ThrowOutcome outcome = catchThrow([wd] { SystemWatchdog_init(wd); });
        EXPECT_FALSE(outcome.thrown) << outcome.msg;
        EXPECT_EQ(wd->timeoutS, 8u);
        EXPECT_TRUE(log_.contains(WARNING, "Watchdog timeout=0s refused by the driver, running with its timeout=8s: "
                                           "Failed writing watchdog timeout=0s: " + enotty));
        SystemWatchdog_destroy(wd);
    }
    {
        SCOPED_TRACE("reading the boot status");
        // Init runs with the mock slots, since the real ones would refuse this file at the start.
        // They are swapped back afterwards, so the call below reaches the kernel on a descriptor
        // that is really open.
        SystemWatchdog* wd = create(deviceContainer(), 8000, 0);
        (void)SystemWatchdog_enableMock(wd, 1);
        SysWdMockWdTimeoutS = 8;
        SystemWatchdog_init(wd);
        (void)SystemWatchdog_enableMock(wd, 0);
        const ThrowOutcome outcome = catchThrow([wd] { (void)wd->getBootStatus(wd); });
        EXPECT_EQ(outcome.id, 10);
        EXPECT_EQ(outcome.msg, "Failed reading watchdog boot status: " + enotty);
        SystemWatchdog_destroy(wd);
    }
}

TEST_F(SystemWatchdogTest, RealWritesGoStraightToTheDescriptor)
{
    // Created in real mode but initialised with the mock slots, because a regular file would be
    // refused otherwise. With the real slots back in place, the feed writes to the opened
    // descriptor itself.
    SystemWatchdog* wd = create(deviceContainer(), 8000, 0);
    (void)SystemWatchdog_enableMock(wd, 1);
    SysWdMockWdTimeoutS = 8;
    SystemWatchdog_init(wd);
    (void)SystemWatchdog_enableMock(wd, 0);
    EXPECT_EQ(SystemWatchdog_feed(wd), 1);
    // No stdio buffer in between: the keep-alive reaches the device with the call.
    EXPECT_EQ(readFile(devicePath_), "w");
    SystemWatchdog_setOrderlyStop(wd, true);
    SystemWatchdog_destroy(wd);
    EXPECT_EQ(readFile(devicePath_), "wV");
}

// A character device that is no watchdog gets nothing written: refused on its WDIOC_GETSUPPORT.
TEST_F(SystemWatchdogTest, CharacterDeviceThatIsNoWatchdogIsClosedUnwritten)
{
    // /dev/null passes the test for a character device that stops a regular file, so this start
    // gets as far as the question to the driver and is refused there, still before any write.
    SystemWatchdog* wd = create(FileContainer{"/dev/null", FileOperation_getItfRef(fileOp_)}, 8000, 0);
    const ThrowOutcome outcome = catchThrow([wd] { SystemWatchdog_init(wd); });
    EXPECT_EQ(outcome.id, EXC_START_REFUSED);
    EXPECT_EQ(outcome.msg, std::string("Watchdog /dev/null refused: it does not answer as a watchdog "
                                       "(WDIOC_GETSUPPORT: ") + watchdogIoctlRefusalText() + "), nothing written to it");
    EXPECT_EQ(wd->fdWd, -1);
    EXPECT_FALSE(IFileOperation_isFileOpen(FileOperation_getItfRef(fileOp_)));
}

TEST(SystemWatchdogSysfs, NameComesFromTheNodesNumbersElseItsName)
{
    // The last path ends in a slash and so leaves no name to fall back on: the function returns
    // false and gives an empty string.
    const struct {
        const char* path;
        bool found;
        const char* name;
    } cases[] = {
        // A character device: its sysfs link names it (/dev/null is "null" of class mem).
        {"/dev/null", true, "null"},
        // No node (or no character device): its name; the legacy node is watchdog0's.
        {"/nowhere/watchdog", true, "watchdog0"},
        {"/nowhere/watchdog1", true, "watchdog1"},
        {"watchdog2", true, "watchdog2"},
        {"/nowhere/", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Filled beforehand, so the case without a name proves that the buffer is emptied and not
        // just left alone.
        char name[32] = "x";
        EXPECT_EQ(SystemWatchdog_sysfsName(c.path, name, sizeof(name)), c.found);
        EXPECT_STREQ(name, c.name);
    }
}

TEST(SystemWatchdogSysfs, PanicGovernorHangsOnlyAKernelTimerWithoutRebootAfterPanic)
{
    // All three conditions must hold: the governor is "panic", the identity is that of the
    // kernel's own timer, and kernel.panic is 0 or unreadable. With 10 the kernel reboots ten
    // seconds after a panic, with -1 at once, so neither hangs. An unreadable value is taken as
    // the bad case.
    const struct {
        const char* governor;
        const char* identity;
        const char* panic;      // kernel.panic, null when it cannot be read
        bool hangs;
    } cases[] = {
        {"panic", "Software Watchdog", "0", true},
        {"panic", "Software Watchdog", nullptr, true},
        {"panic", "Software Watchdog", "-1", false},
        {"panic", "Software Watchdog", "10", false},
        {"noop", "Software Watchdog", "0", false},
        {"panic", "imx2+ watchdog", "0", false},
        {"", "", "0", false},
    };
    for (const auto& c : cases) {
        // The null value is replaced before it joins the string, as a std::string must not be
        // built from a null pointer.
        SCOPED_TRACE(std::string(c.governor) + "/" + c.identity + "/" + (c.panic != nullptr ? c.panic : "?"));
        SystemWatchdogSysfs sysfs{};
        snprintf(sysfs.governor, sizeof(sysfs.governor), "%s", c.governor);
        snprintf(sysfs.identity, sizeof(sysfs.identity), "%s", c.identity);
        EXPECT_EQ(SystemWatchdog_pretimeoutHangs(&sysfs, c.panic), c.hangs);
    }
}

namespace {

// Every pretimeout handed to the slot, refused ones included. SetUp does not touch this list, so
// each test that uses it clears it first.
std::vector<uint32_t> pretimeoutsSet;
// Non-zero makes the next settings fail with this errno. It outlives a test, so whoever sets it
// has to put it back to 0.
int pretimeoutErrno = 0;

// Stands in for the pretimeout slot. On success it stores the value in the mock's global, where
// the mock's read-back finds it; on failure it throws first, so the global keeps its old value and
// nothing appears to be set.
void fakeSetPretimeout(SystemWatchdog* wd, uint32_t pretimeoutS)
{
    pretimeoutsSet.push_back(pretimeoutS);
    if (pretimeoutErrno != 0) {
        errno = pretimeoutErrno;
        Throw(EXC_WRITE, "Failed writing watchdog pretimeout=%us: %s", pretimeoutS, strerror(pretimeoutErrno));
    }
    SysWdMockPretimeoutS = pretimeoutS;
    (void)wd;
}

}  // namespace

// The pretimeout follows the timeout at start and at every later programming of it, and what
// counts is what the device reads back; a driver without one is run without it.
TEST_F(SystemWatchdogTest, PretimeoutFollowsEveryTimeoutAndIsReadBack)
{
    const struct {
        const char* name;
        uint32_t pretimeoutMs;
        int setErrno;
        // In seconds, taken from the read-back: 3000 ms asked gives 3 when the driver accepts and
        // 0 when it refuses. A refusal costs the pretimeout but not the start.
        uint32_t kept;              // after init
        unsigned level;
        const char* line;
    } cases[] = {
        {"set and read back", 3000, 0, 3, NOTICE,
         "Watchdog pretimeout=3s (asked 3s, timeout=8s), governor unknown: the kernel is told 3s before a reset"},
        {"driver without pretimeout", 3000, EOPNOTSUPP, 0, WARNING, nullptr},
        {"kernel without the ioctl", 3000, ENOTTY, 0, WARNING, nullptr},
        {"none asked", 0, 0, 0, NOTICE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        pretimeoutsSet.clear();
        pretimeoutErrno = c.setErrno;
        // SetUp resets the timeout's global but not this one, and a value left by the case before
        // would be read back as if the driver had taken it.
        SysWdMockPretimeoutS = 0;
        SysWdMockWdTimeoutS = 0;
        SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
        wd->setPretimeout = fakeSetPretimeout;
        // Must come before init, which programs the pretimeout once the device's timeout is known.
        SystemWatchdog_setPretimeout(wd, c.pretimeoutMs);
        SystemWatchdog_init(wd);
        EXPECT_EQ(wd->pretimeoutS, c.kept);
        // The cases without a line of their own expect the driver's refusal with its errno text.
        // For the case that asks for nothing this string is built too, but not compared.
        const std::string expected =
            c.line != nullptr ? std::string(c.line)
                              : "Watchdog " + devicePath_ + " has no pretimeout, running without one: Failed writing "
                                    "watchdog pretimeout=3s: " + strerror(c.setErrno);
        if (c.pretimeoutMs != 0) {
            EXPECT_TRUE(log_.contains(c.level, expected)) << expected;
        }
        // The shutdown's timeout: set again when it is still there and fits.
        const size_t before = pretimeoutsSet.size();
        SystemWatchdog_programShutdownTimeout(wd, 20);
        // 3 s fits below the 20 s of the shutdown, so a kept pretimeout is programmed once more.
        // After a refusal kept is 0, and the driver is not asked again.
        EXPECT_EQ(pretimeoutsSet.size() - before, c.kept != 0 ? 1u : 0u);
        EXPECT_EQ(SysWdMockPretimeoutS, c.kept);
        SystemWatchdog_destroy(wd);
    }
    pretimeoutErrno = 0;
}

// A timeout programmed later that leaves no room drops the pretimeout for as long as it holds;
// the next one that leaves room gets it again (a sleep's longer timeout, then -t again).
TEST_F(SystemWatchdogTest, PretimeoutDroppedByAShortTimeoutComesBackWithALongerOne)
{
    pretimeoutsSet.clear();
    pretimeoutErrno = 0;
    SysWdMockPretimeoutS = 0;
    SysWdMockWdTimeoutS = 0;
    SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
    wd->setPretimeout = fakeSetPretimeout;
    SystemWatchdog_setPretimeout(wd, 3000);
    SystemWatchdog_init(wd);
    // Equal is already too short: 3 s is not below 3 s. The pretimeout in force becomes 0, but the
    // 3 s asked for are remembered for the next timeout.
    SystemWatchdog_programTimeout(wd, 3);
    EXPECT_EQ(wd->pretimeoutS, 0u);
    EXPECT_TRUE(log_.contains(WARNING, "Watchdog pretimeout dropped: pretimeout=3s is not below its timeout=3s"));
    SystemWatchdog_programTimeout(wd, 60);
    EXPECT_EQ(wd->timeoutS, 60u);
    EXPECT_EQ(wd->pretimeoutS, 3u);
    // One setting from init and one from the change to 60 s. Dropping the pretimeout in between
    // makes no call to the slot, or a third entry would stand here.
    EXPECT_EQ(pretimeoutsSet, (std::vector<uint32_t>{3, 3}));
}

// Not below the device's own timeout (its rounding, its limits): the start is refused and the
// device disarmed.
TEST_F(SystemWatchdogTest, PretimeoutNotBelowTheDevicesTimeoutRefusesTheStart)
{
    SysWdMockWdTimeoutS = 0;
    SystemWatchdog* wd = create(fakeContainer(), 8000, 1);
    driver = FakeDriver{};
    // The device reports 5 s before and after it is asked for 8, so the pretimeout of 5 s would
    // fit the timeout asked for but not the one the device has. The comparison must use the
    // latter.
    driver.reported = {5, 5};
    wd->getWatchdogTimeout = fakeGetTimeout;
    wd->setWatchdogTimeout = fakeSetTimeout;
    SystemWatchdog_setPretimeout(wd, 5000);
    const ThrowOutcome outcome = catchThrow([wd] { SystemWatchdog_init(wd); });
    EXPECT_EQ(outcome.id, EXC_START_REFUSED);
    EXPECT_EQ(outcome.msg, "Watchdog " + devicePath_ + " refused: pretimeout=5s is not below its timeout=5s; "
                           "disarmed with the magic close");
    EXPECT_EQ(wd->fdWd, -1);
}

// A record created over a fake device and never initialised, so its descriptor is -1; the child
// that makes the call never frees it.
SystemWatchdog* uninitialisedWatchdog()
{
    // Static, because the interface keeps a pointer to it after this function has returned.
    static FakeFile file;
    return SystemWatchdog_create(nullptr, FileContainer{"/nowhere", createFakeItf(&file)}, 8000, 1);
}

// Each entry holds a test name, the call that must end the process, and the beginning of the
// expected report. The text stops at "line=", so moving code inside SystemWatchdog.cpp does not
// break it, while renaming a checked function does.
const NullCall PRECONDITION_CALLS[] = {
    {"InitWithoutRecord", [] { SystemWatchdog_init(nullptr); },
     "0|Assertion 'me != NULL': function=SystemWatchdog_init, line="},
    {"FeedWithoutRecord", [] { (void)SystemWatchdog_feed(nullptr); },
     "0|Assertion 'me != NULL': function=SystemWatchdog_feed, line="},
    {"EnableMockWithoutRecord", [] { (void)SystemWatchdog_enableMock(nullptr, 1); },
     "0|Assertion 'me != NULL': function=SystemWatchdog_enableMock, line="},
    // Device operations on a record whose device was never opened.
    {"FeedUninitialised", [] { (void)SystemWatchdog_feed(uninitialisedWatchdog()); },
     "0|Assertion 'me->fdWd != -1': function=SystemWatchdog_feed, line="},
    {"MockTimeoutUninitialised",
     [] {
         // Calls the slot directly, without going through init or feed, so it is the mock
         // operation's own check of the descriptor that answers.
         SystemWatchdog* wd = uninitialisedWatchdog();
         (void)wd->getWatchdogTimeout(wd);
     },
     "0|Assertion 'me->fdWd != -1': function=getWatchdogTimeoutMock, line="},
    {"MockWriteUninitialised",
     [] {
         // As above: feed would stop at its own assertion and the one inside the write slot would
         // not be reached.
         SystemWatchdog* wd = uninitialisedWatchdog();
         (void)wd->writeToWatchdogDevice(wd, "w", 1);
     },
     "0|Assertion 'me->fdWd != -1': function=writeToWatchdogDeviceMock, line="},
};

class SystemWatchdogPrecondition : public ::testing::TestWithParam<NullCall> {};

TEST_P(SystemWatchdogPrecondition, BrokenPreconditionIsReportedAndEndsProcess)
{
    // The file name is the source the assertion is expected to name in its report.
    expectNullCallReported(GetParam(), "SystemWatchdog.cpp");
}

// Makes one test of each table entry, named by nullCallName, so a new precondition needs just a
// new entry above.
INSTANTIATE_TEST_SUITE_P(Operations, SystemWatchdogPrecondition, ::testing::ValuesIn(PRECONDITION_CALLS),
                         nullCallName);

}  // namespace
