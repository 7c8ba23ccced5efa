#include "daemonizer.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../exception/exception-posix.hpp"

namespace {

constexpr mode_t PID_FILE_MODE = 0664;
constexpr size_t PID_TEXT_SIZE = 64;

// The daemon keeps no terminal, but the standard-output log lines and any stray write to
// stderr still go through descriptors 1 and 2: point them at /dev/null so that those writes
// stay harmless and the FILE streams stay valid.
void detachStandardOutputs()
{
    const int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullFd < 0) {
        Throw(EXC_DAEMONIZE, "Could not open /dev/null: %s", strerror(errno));
    }
    fflush(stdout);
    fflush(stderr);
    const bool redirected = dup2(nullFd, STDOUT_FILENO) >= 0 && dup2(nullFd, STDERR_FILENO) >= 0;
    const int savedErrno = errno;
    close(nullFd);
    if (!redirected) {
        Throw(EXC_DAEMONIZE, "Could not detach standard output: %s", strerror(savedErrno));
    }
}

// The daemon waits until the parent has written the PID file (the parent closes its end of the
// pipe, or ends): a daemon that ended before, on a signal, could not remove a file written only
// afterwards, and the file would name a process that is gone.
void awaitPidFile(int readFd)
{
    char byte = 0;
    while (read(readFd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(readFd);
}

}  // namespace

pid_t Daemonizer_daemonize(const char* pidFile)
{
    kx_assert(pidFile != NULL);
    int written[2] = {-1, -1};
    if (pipe2(written, O_CLOEXEC) != 0) {
        Throw(EXC_DAEMONIZE, "Could not daemonize: %s", strerror(errno));
    }
    // Buffered output would otherwise be written twice, once by each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        const int forkErrno = errno;
        close(written[0]);
        close(written[1]);
        Throw(EXC_DAEMONIZE, "Could not daemonize: %s", strerror(forkErrno));
    }
    if (pid > 0) {
        close(written[0]);
        Try {
            Daemonizer_writePidFile(pidFile, pid);
        } Catch (e) {
            // A daemon without its PID file could be found and stopped by nobody.
            kill(pid, SIGKILL);
            close(written[1]);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            Exception_raise(e);
        }
        close(written[1]);
        return pid;
    }
    close(written[1]);
    awaitPidFile(written[0]);
    detachStandardOutputs();
    if (setsid() < 0) {
        Throw(EXC_DAEMONIZE, "Could not create new session: %s", strerror(errno));
    }
    return 0;
}

bool Daemonizer_checkPidFile(const char* pidFile)
{
    kx_assert(pidFile != NULL);
    if (pidFile[0] == '\0') {
        Throw(EXC_START_REFUSED, "Cannot write the PID file \"\": %s", strerror(ENOENT));
    }
    const int fd = open(pidFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PID_FILE_MODE);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (errno != EEXIST) {
        Throw(EXC_START_REFUSED, "Cannot write the PID file %s: %s", pidFile, strerror(errno));
    }
    // A file left by an earlier run (its daemon killed), or a directory. Not opened: a FIFO
    // would hold the start until somebody reads it.
    struct stat status {};
    if (stat(pidFile, &status) != 0 || access(pidFile, W_OK) != 0) {
        Throw(EXC_START_REFUSED, "Cannot write the PID file %s: %s", pidFile, strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        Throw(EXC_START_REFUSED, "Cannot write the PID file %s: %s", pidFile, strerror(EISDIR));
    }
    return false;
}

int Daemonizer_writePidFile(const char* pidFile, int pid)
{
    kx_assert(pidFile != NULL);
    if (pidFile[0] == '\0') {
        Throw(EXC_INVALID_ARGUMENT, "Empty string for PID file not allowed");
    }
    const int fd = open(pidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PID_FILE_MODE);
    if (pid == -1) {
        pid = static_cast<int>(getpid());
    }
    if (fd < 0) {
        Throw(EXC_CREATE, "Error creating PID file %s: %s", pidFile, strerror(errno));
    }
    char text[PID_TEXT_SIZE];
    const int length = snprintf(text, sizeof(text), "%d\n", pid);
    if (write(fd, text, static_cast<size_t>(length)) < 0) {
        const int savedErrno = errno;
        close(fd);
        Throw(EXC_WRITE, "Cannot write PID file %s: %s", pidFile, strerror(savedErrno));
    }
    return close(fd);
}

int Daemonizer_removePidFile(const char* pidFile)
{
    kx_assert(pidFile != NULL);
    if (remove(pidFile) != 0) {
        Throw(EXC_REMOVE, "Cannot remove PID file %s: %s", pidFile, strerror(errno));
    }
    return 0;
}
