// SPDX-License-Identifier: MIT
/*
 * The benchmark's memory floor of the life-cycle marking (-m): a bare sd-bus client that does
 * what the marking needs from the bus and nothing else. It connects to the system bus, adds two
 * matches on the manager's signals (JobNew and JobRemoved, sender org.freedesktop.systemd1),
 * calls Subscribe so that the manager sends them, then waits and dispatches until SIGTERM.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>

static const char MANAGER_NAME[] = "org.freedesktop.systemd1";
static const char MANAGER_PATH[] = "/org/freedesktop/systemd1";
static const char MANAGER_IFACE[] = "org.freedesktop.systemd1.Manager";

static int onJob(sd_bus_message* m, void* userData, sd_bus_error* error)
{
    (void)m;
    (void)userData;
    (void)error;
    return 0;
}

static int fail(const char* what, int r)
{
    fprintf(stderr, "floor-bus: %s: %s\n", what, strerror(-r));
    return 1;
}

int main(void)
{
    sd_bus* bus = NULL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return fail("sd_bus_open_system", r);
    static const char* const members[] = {"JobNew", "JobRemoved"};
    for (size_t i = 0; i < sizeof members / sizeof members[0]; i++) {
        r = sd_bus_match_signal(bus, NULL, MANAGER_NAME, MANAGER_PATH, MANAGER_IFACE, members[i], onJob, NULL);
        if (r < 0) return fail("sd_bus_match_signal", r);
    }
    r = sd_bus_call_method(bus, MANAGER_NAME, MANAGER_PATH, MANAGER_IFACE, "Subscribe", &error, NULL, "");
    if (r < 0) {
        fprintf(stderr, "floor-bus: Subscribe: %s\n", error.message ? error.message : strerror(-r));
        sd_bus_error_free(&error);
        return 1;
    }
    for (;;) {
        r = sd_bus_process(bus, NULL);
        if (r < 0) return fail("sd_bus_process", r);
        if (r == 0 && (r = sd_bus_wait(bus, UINT64_MAX)) < 0) return fail("sd_bus_wait", r);
    }
}
