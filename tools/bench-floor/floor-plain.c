// SPDX-License-Identifier: MIT
/*
 * The benchmark's floor of the work: what a round has to do, in as few lines as it takes.
 *   floor-plain INTERVAL_MS TIMEOUT_S
 * Each round on an absolute schedule: the time as "%u" into the broker's ping-request, 100 ms,
 * its ping-response read back, and on a match one keep-alive. SIGTERM: the magic close "V".
 */
#include <fcntl.h>
#include <linux/watchdog.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping;
static void onTerm(int sig) { (void)sig; stopping = 1; }

int main(int argc, char** argv)
{
    long long intervalNs = (argc > 1 ? atoll(argv[1]) : 1000) * 1000000LL; /* long is 32-bit on armhf */
    int timeout = argc > 2 ? atoi(argv[2]) : 8;
    struct sigaction sa = {.sa_handler = onTerm};
    sigaction(SIGTERM, &sa, NULL);
    int wd = open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
    int req = open("/sys/kernel/broker/ping-request", O_WRONLY | O_CLOEXEC);
    int resp = open("/sys/kernel/broker/ping-response", O_RDONLY | O_CLOEXEC);
    if (wd < 0 || req < 0 || resp < 0 || ioctl(wd, WDIOC_SETTIMEOUT, &timeout) < 0) {
        perror("floor-plain");
        return 1;
    }
    struct timespec due, answer = {0, 100 * 1000 * 1000};
    clock_gettime(CLOCK_MONOTONIC, &due);
    while (!stopping) {
        long long ns = due.tv_nsec + intervalNs;
        due.tv_sec += (time_t)(ns / 1000000000LL);
        due.tv_nsec = (long)(ns % 1000000000LL);
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) != 0) continue;
        char ping[16], got[16] = "";
        int n = snprintf(ping, sizeof ping, "%u", (unsigned)time(NULL));
        if (pwrite(req, ping, (size_t)n, 0) != n || nanosleep(&answer, NULL) != 0) continue;
        ssize_t len = pread(resp, got, sizeof got - 1, 0);
        if (len > 0 && got[len - 1] == '\n') got[--len] = '\0';
        if (len == n && memcmp(got, ping, (size_t)n) == 0 && write(wd, "w", 1) != 1) perror("keep-alive");
    }
    if (write(wd, "V", 1) != 1) perror("magic close");
    close(wd);
    return 0;
}
