/*
 * Sets the fast guest's wall clock, also past 2038-01-19, where busybox's date (32-bit time on
 * armhf) cannot go. Built static with 64-bit time by build-fast.sh, installed as
 * /bin/vorn-vm-set-clock:
 *
 *   vorn-vm-set-clock SECONDS      seconds since the epoch, UTC
 *
 * Prints the clock read back after setting it, in seconds since the epoch, and exits 0; exits 1
 * with the reason on standard error when the value is not a number or the kernel refuses it.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

_Static_assert(sizeof(time_t) == 8, "the clock must be set with 64-bit time");

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vorn-vm-set-clock SECONDS\n");
        return 1;
    }
    char *end = NULL;
    errno = 0;
    const long long seconds = strtoll(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || seconds < 0) {
        fprintf(stderr, "vorn-vm-set-clock: not a number of seconds: '%s'\n", argv[1]);
        return 1;
    }
    const struct timespec wanted = {.tv_sec = (time_t)seconds, .tv_nsec = 0};
    if (clock_settime(CLOCK_REALTIME, &wanted) != 0) {
        fprintf(stderr, "vorn-vm-set-clock: clock_settime(%lld): %s\n", seconds, strerror(errno));
        return 1;
    }
    struct timespec now = {0};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        fprintf(stderr, "vorn-vm-set-clock: clock_gettime: %s\n", strerror(errno));
        return 1;
    }
    printf("%" PRId64 "\n", (int64_t)now.tv_sec);
    return 0;
}
