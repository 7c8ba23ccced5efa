// SPDX-License-Identifier: MIT
/*
 * The benchmark's floor of the daemon's design: the same round as vorn-mgr's, without anything
 * else around it.
 *   floor-design INTERVAL_MS TIMEOUT_S
 * One epoll loop. The check and the 100 ms answer wait are deadlines on CLOCK_MONOTONIC; the
 * loop sleeps in epoll_wait until the nearest one, its timeout rounded up to whole milliseconds so
 * that it never wakes early. Checks keep an absolute schedule: each is due one interval after
 * the previous one was due. The verdict travels as a 40-byte record through a pipe that a
 * nested epoll instance watches, and the outer loop watches that instance: when it turns
 * readable, a zero-timeout epoll_wait on it, the record's read, then the keep-alive.
 * Per round: three waits, the ping's pwrite, the answer's pread, the record's write, the nested
 * wait, the record's read, the keep-alive: nine system calls. SIGTERM (a signalfd in the outer
 * loop): the magic close "V".
 */
#define _GNU_SOURCE /* pipe2 */
#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#define ANSWER_WAIT_NS (100 * 1000 * 1000LL)

struct Record {
    uint32_t id;
    char payload[36];
};
_Static_assert(sizeof(struct Record) == 40, "the syncer's record is 40 bytes");

enum { SOURCE_NESTED = 1, SOURCE_SIGNAL = 2, SOURCE_PIPE = 3 };

static int64_t nowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int addWatch(int epfd, int fd, uint64_t source)
{
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = source};
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

static void die(const char* what)
{
    perror(what);
    exit(1);
}

int main(int argc, char** argv)
{
    const int64_t intervalNs = (argc > 1 ? atoll(argv[1]) : 1000) * 1000000LL;
    int timeout = argc > 2 ? atoi(argv[2]) : 8;

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    if (sigprocmask(SIG_BLOCK, &term, NULL) != 0) die("sigprocmask");
    const int sigFd = signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
    const int outer = epoll_create1(EPOLL_CLOEXEC);
    const int nested = epoll_create1(EPOLL_CLOEXEC);
    int syncPipe[2];
    if (sigFd < 0 || outer < 0 || nested < 0 || pipe2(syncPipe, O_CLOEXEC | O_NONBLOCK) != 0) die("set-up");
    if (addWatch(nested, syncPipe[0], SOURCE_PIPE) != 0 || addWatch(outer, nested, SOURCE_NESTED) != 0 ||
        addWatch(outer, sigFd, SOURCE_SIGNAL) != 0) {
        die("epoll_ctl");
    }

    const int wd = open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
    const int req = open("/sys/kernel/broker/ping-request", O_WRONLY | O_CLOEXEC);
    const int resp = open("/sys/kernel/broker/ping-response", O_RDONLY | O_CLOEXEC);
    if (wd < 0 || req < 0 || resp < 0) die("open");
    if (ioctl(wd, WDIOC_SETTIMEOUT, &timeout) != 0) die("WDIOC_SETTIMEOUT");

    int64_t checkDue = nowNs() + intervalNs;
    int64_t answerDue = -1; /* none while no ping waits */
    char ping[16];
    int pingLen = 0;
    for (;;) {
        const int64_t due = answerDue >= 0 && answerDue < checkDue ? answerDue : checkDue;
        const int64_t left = due - nowNs();
        const int waitMs = left <= 0 ? 0 : (int)((left + 999999) / 1000000);
        struct epoll_event ev;
        const int n = epoll_wait(outer, &ev, 1, waitMs);
        if (n < 0 && errno != EINTR) die("epoll_wait");
        if (n == 1 && ev.data.u64 == SOURCE_SIGNAL) break;
        if (n == 1 && ev.data.u64 == SOURCE_NESTED) {
            struct epoll_event inner;
            if (epoll_wait(nested, &inner, 1, 0) == 1) {
                struct Record record;
                if (read(syncPipe[0], &record, sizeof record) == (ssize_t)sizeof record && record.id == 1 &&
                    strcmp(record.payload, "OK") == 0 && write(wd, "w", 1) != 1) {
                    perror("keep-alive");
                }
            }
        }
        const int64_t now = nowNs();
        if (answerDue >= 0 && now >= answerDue) {
            answerDue = -1;
            char got[16];
            ssize_t len = pread(resp, got, sizeof got - 1, 0);
            if (len > 0 && got[len - 1] == '\n') len--;
            struct Record record = {.id = 1};
            strcpy(record.payload, len == pingLen && memcmp(got, ping, (size_t)len) == 0 ? "OK" : "NOK");
            if (write(syncPipe[1], &record, sizeof record) != (ssize_t)sizeof record) die("sync pipe");
        }
        if (now >= checkDue) {
            pingLen = snprintf(ping, sizeof ping, "%u", (unsigned)time(NULL));
            if (pwrite(req, ping, (size_t)pingLen, 0) == pingLen) answerDue = checkDue + ANSWER_WAIT_NS;
            checkDue += intervalNs;
        }
    }
    if (write(wd, "V", 1) != 1) perror("magic close");
    close(wd);
    return 0;
}
