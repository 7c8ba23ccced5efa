// The instance lock on real files and a real fork: who holds it, what a refused start says, and
// that a daemon keeps the lock its parent took.
#include "process/instance-lock.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file-text.hpp"
#include "temp-dir.hpp"
#include "throw-outcome.hpp"
#include "exception/exception-posix.hpp"

namespace {

// Gives each test a lock path in a fresh temporary directory whose "run" subdirectory does not
// exist yet.
class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.created()); }

    // Must stay declared before the two paths: members are initialised in this order and lockDir_
    // is built from dir_.
    TempDir dir_{"instance-lock-test"};
    // The directory is made by the lock.
    const std::string lockDir_ = dir_.file("run");
    const std::string lockPath_ = lockDir_ + "/vorn-mgr.lock";
};

// The owner is what the lock file says, not who really holds the lock: below, 4242 is named while
// this process holds it.
std::string refusal(const std::string& path, pid_t owner)
{
    return "Another instance is running (PID " + std::to_string(owner) + ", lock " + path + "): not started";
}

TEST_F(InstanceLockTest, FirstTakesItAndIsNamedTheSecondIsRefusedUntilItGoes)
{
    InstanceLock* first = InstanceLock_create(lockPath_.c_str());
    struct stat dirStatus {};
    ASSERT_EQ(stat(lockDir_.c_str(), &dirStatus), 0);
    EXPECT_TRUE(S_ISDIR(dirStatus.st_mode));
    EXPECT_EQ(readFile(lockPath_), std::to_string(getpid()) + "\n");
    EXPECT_EQ(InstanceLock_readOwner(lockPath_.c_str()), getpid());

    // flock belongs to the open file description: a second one conflicts in the same process too.
    const ThrowOutcome second = catchThrow([&] { (void)InstanceLock_create(lockPath_.c_str()); });
    EXPECT_EQ(second.id, EXC_START_REFUSED);
    EXPECT_EQ(second.msg, refusal(lockPath_, getpid()));
    EXPECT_EQ(readFile(lockPath_), std::to_string(getpid()) + "\n");

    InstanceLock_writeOwner(first, 4242);
    EXPECT_EQ(readFile(lockPath_), "4242\n");
    EXPECT_EQ(catchThrow([&] { (void)InstanceLock_create(lockPath_.c_str()); }).msg, refusal(lockPath_, 4242));

    InstanceLock_destroy(first);
    // No frame surrounds this call, so a refusal would abort the test program; getting past it
    // shows that the lock was released.
    InstanceLock* again = InstanceLock_create(lockPath_.c_str());
    EXPECT_EQ(readFile(lockPath_), std::to_string(getpid()) + "\n");
    InstanceLock_destroy(again);
    InstanceLock_destroy(nullptr);
}

// A forked child shares the parent's open file description, and flock lasts until its last
// descriptor is closed. An explicit unlock in the parent would free it for both, so destroying the
// parent's copy must only close it.
TEST_F(InstanceLockTest, ForkedChildKeepsTheLockAfterTheParentClosedItsCopy)
{
    InstanceLock* lock = InstanceLock_create(lockPath_.c_str());
    int toChild[2] = {-1, -1};
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With its own write end open the child would never see the end of the pipe.
        close(toChild[1]);
        char byte = 0;
        // Holds the inherited descriptor until the parent has checked.
        while (read(toChild[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // Ends the child without returning into the test framework or running exit handlers copied
        // from the parent.
        _exit(0);
    }
    close(toChild[0]);
    InstanceLock_destroy(lock);
    const ThrowOutcome held = catchThrow([&] { (void)InstanceLock_create(lockPath_.c_str()); });
    EXPECT_EQ(held.id, EXC_START_REFUSED);
    // Ends the child's read. Waiting for its exit then makes sure the last descriptor is closed
    // before the lock is taken again.
    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    InstanceLock* after = InstanceLock_create(lockPath_.c_str());
    InstanceLock_destroy(after);
}

TEST_F(InstanceLockTest, LockThatCannotBeTakenNamesTheErrnoText)
{
    // A file where the directory should be.
    writeFile(lockDir_, "");
    const ThrowOutcome outcome = catchThrow([&] { (void)InstanceLock_create(lockPath_.c_str()); });
    EXPECT_EQ(outcome.id, EXC_START_REFUSED);
    // ENOTDIR is what opening a path through a regular file gives.
    EXPECT_EQ(outcome.msg, "Cannot take the instance lock " + lockPath_ + ": " + strerror(ENOTDIR));
}

TEST_F(InstanceLockTest, UnreadableOwnerIsMinusOne)
{
    // Asking for the owner must not create anything: the mkdir below succeeds only if the
    // directory is still missing.
    EXPECT_EQ(InstanceLock_readOwner(lockPath_.c_str()), -1);
    ASSERT_EQ(mkdir(lockDir_.c_str(), 0755), 0);
    // In turn: empty, no number, a line without its newline, a negative PID, and a number beyond
    // the 2147483647 that a 32-bit pid_t holds.
    for (const char* text : {"", "abc\n", "12", "-5\n", "99999999999\n"}) {
        SCOPED_TRACE(text);
        writeFile(lockPath_, text);
        EXPECT_EQ(InstanceLock_readOwner(lockPath_.c_str()), -1);
    }
}

}  // namespace
