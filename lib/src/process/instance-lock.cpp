/*
 * Takes an exclusive flock on a file and keeps its descriptor in a record for as long as the lock
 * is wanted. Creation makes the parent directory, opens the file, tries the lock without waiting
 * and only then writes the caller's id. A refused attempt reads that id back through a descriptor
 * of its own to name the holder. A failure on the way is thrown, and the deleter closes what was
 * opened.
 */
#include "instance-lock.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../exception/exception-posix.hpp"
#include "../exception/new-record.hpp"

namespace {

constexpr mode_t LOCK_DIR_MODE = 0755;
constexpr mode_t LOCK_FILE_MODE = 0644;
constexpr size_t PID_TEXT_SIZE = 32;

struct LockDeleter {
    void operator()(InstanceLock* me) const { InstanceLock_destroy(me); }
};

// Makes one level only: "/run/app/x.lock" creates "/run/app", while "x.lock" and "/x.lock" need
// nothing.
void makeParentDirectory(const char* path)
{
    char dir[PATH_MAX];
    // snprintf returns the length it wanted, so a result of PATH_MAX or more means the path was
    // cut.
    if (snprintf(dir, sizeof(dir), "%s", path) >= static_cast<int>(sizeof(dir))) {
        Throw(EXC_START_REFUSED, "Cannot take the instance lock %s: %s", path, strerror(ENAMETOOLONG));
    }
    char* slash = strrchr(dir, '/');
    if (slash == nullptr || slash == dir) {
        return;
    }
    *slash = '\0';
    if (mkdir(dir, LOCK_DIR_MODE) != 0 && errno != EEXIST) {
        Throw(EXC_START_REFUSED, "Cannot take the instance lock %s: creating %s: %s", path, dir, strerror(errno));
    }
}

}  // namespace

InstanceLock* InstanceLock_create(const char* path)
{
    kx_assert(path != NULL);
    std::unique_ptr<InstanceLock, LockDeleter> me(NEW_RECORD(InstanceLock, "Could not create the instance lock"));
    // Set before the first step that can throw, since the deleter closes any descriptor that is
    // not negative.
    me->fd = -1;
    me->path = path;
    makeParentDirectory(path);
    // No O_TRUNC: the file may belong to a running holder, whose id must survive until the lock is
    // ours.
    me->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, LOCK_FILE_MODE);
    if (me->fd < 0) {
        Throw(EXC_START_REFUSED, "Cannot take the instance lock %s: %s", path, strerror(errno));
    }
    while (flock(me->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            // The holder may not have written its id yet; the message then goes without one.
            const pid_t owner = InstanceLock_readOwner(path);
            if (owner > 0) {
                Throw(EXC_START_REFUSED, "Another instance is running (PID %d, lock %s): not started",
                      static_cast<int>(owner), path);
            }
            Throw(EXC_START_REFUSED, "Another instance is running (lock %s): not started", path);
        }
        Throw(EXC_START_REFUSED, "Cannot take the instance lock %s: %s", path, strerror(errno));
    }
    InstanceLock_writeOwner(me.get(), getpid());
    return me.release();
}

void InstanceLock_writeOwner(InstanceLock* me, pid_t pid)
{
    kx_assert(me != NULL);
    char text[PID_TEXT_SIZE];
    const int length = snprintf(text, sizeof(text), "%d\n", static_cast<int>(pid));
    // One write at offset 0 after the truncation: a reader sees no id or the whole one.
    if (ftruncate(me->fd, 0) != 0 || pwrite(me->fd, text, static_cast<size_t>(length), 0) != length) {
        Throw(EXC_WRITE, "Cannot write the owner into the instance lock %s: %s", me->path, strerror(errno));
    }
}

pid_t InstanceLock_readOwner(const char* path)
{
    kx_assert(path != NULL);
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    char text[PID_TEXT_SIZE] = {};
    const ssize_t length = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (length <= 0) {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    // The newline proves the id complete: "4711\n" gives 4711, "4711" alone gives -1.
    if (errno != 0 || end == text || *end != '\n' || value <= 0 || value > INT_MAX) {
        return -1;
    }
    return static_cast<pid_t>(value);
}

void InstanceLock_destroy(InstanceLock* me)
{
    if (me == nullptr) {
        return;
    }
    if (me->fd >= 0) {
        close(me->fd);
    }
    delete me;
}
