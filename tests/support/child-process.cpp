/*
 * Forks a child to run a test body with its standard output and error sent into two pipes, and
 * drains both in the parent until end of file or a deadline. The child is reaped only after that,
 * so that one which fills a pipe is not left blocked while the parent waits for it to end.
 * waitWithDeadline works apart from this: it watches a child the caller forked and captures no
 * output.
 */
#include "child-process.hpp"
#include "mono-ms.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void closeIfOpen(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

bool ChildResult::exitedWith(int code) const
{
    // The -1 default is ruled out first, since the wait macros would decode it as if it were a
    // real status.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildResult::killedBy(int signal) const
{
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

ChildResult runInChild(const std::function<int()>& body, int timeoutMs)
{
    ChildResult result;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        closeIfOpen(outPipe[0]);
        closeIfOpen(outPipe[1]);
        return result;
    }
    // Text still buffered here would be copied by fork and written a second time by the child's
    // own flush.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // Stays 127 when body throws, so an escaped exception still ends in an ordinary exit code.
        int code = 127;
        try {
            code = body();
        } catch (...) {
            fprintf(stderr, "child: unexpected C++ exception\n");
        }
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    // While the parent held a write end, read would never report end of file.
    closeIfOpen(outPipe[1]);
    closeIfOpen(errPipe[1]);
    if (pid < 0) {
        closeIfOpen(outPipe[0]);
        closeIfOpen(errPipe[0]);
        return result;
    }

    const long long deadline = monoMs() + timeoutMs;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const long long left = deadline - monoMs();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        const int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can still be waited for.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid) {
        result.status = status;
    }
    return result;
}

int waitWithDeadline(pid_t pid, int timeoutMs)
{
    for (int waitedMs = 0; waitedMs < timeoutMs; ++waitedMs) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}
