// A supervision round must not touch the heap. This program counts every allocation of the
// process (vorn_alloc_hooks stands in for the allocator), so it holds only this test: the other
// tests of the watchdog manager run on the C library's own allocator (WatchdogMgr_test.cpp).
#include "watchdog/WatchdogMgr.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "alloc-count.hpp"
#include "notify-socket.hpp"
#include "temp-dir.hpp"
#include "throw-outcome.hpp"
#include "watchdog-rig.hpp"
#include "sys/ServiceNotify.hpp"
#include "system-state/SysStateMarking.hpp"
#include "vorn-mgr.hpp"

namespace {

// Lines are formatted like the real outputs do, on the stack, and dropped.
void formatOnStack(void*, uint32_t, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

void formatOnStack(void*, uint32_t, const char* format, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
}

// A supervision round (check tick, request write, response read, verdict through the pipe,
// feed, the round's status line) must not touch the heap: the broker files stay open between
// rounds, so even the file operations allocate nothing once the first round has opened them.
TEST(WatchdogMgrAllocations, SupervisionRoundsDoNotAllocate)
{
    static int owner = 0;
    const std::unique_ptr<ILog, void (*)(ILog*)> log(ILog_ctor(&owner, false, 7, formatOnStack), ILog_destroy);
    // The status line of every round goes out to a real notification socket.
    TempDir dir("wdmgr-notify");
    const NotifySocket receiver(dir.file("notify"));
    const std::unique_ptr<ServiceNotify, void (*)(ServiceNotify*)> notify(ServiceNotify_create(log.get()),
                                                                        ServiceNotify_destroy);
    WatchdogRig rig(log.get(), true);
    rig.create(150);
    // The manager's own round observer, over a manager record that holds just what a round reads:
    // the watchdog manager, the notification and the marking with "up" written.
    const std::unique_ptr<SysStateMarking, void (*)(SysStateMarking*)> marking(SysStateMarking_create(log.get()),
                                                                             SysStateMarking_destroy);
    marking->markedState = "up";
    VornMgr manager{};
    manager.watchdogMgr = rig.mgr;
    manager.serviceNotify = notify.get();
    manager.sysStateMarking = marking.get();
    WatchdogMgr_setRoundObserver(rig.mgr, VornMgr_onSupervisionRound, &manager);
    constexpr size_t WARM_UP = 2;
    constexpr size_t LAST = 5;
    // Counted from the end of the warm-up rounds (which open the files) to the last verdict.
    rig.onVerdict = [&rig] {
        if (rig.verdicts.size() == WARM_UP) {
            alloc_count::start();
        } else if (rig.verdicts.size() == LAST) {
            alloc_count::stop();
            rig.startGuard(1);
        }
    };
    rig.startGuard(10000);
    WatchdogMgr_start(rig.mgr);
    const ThrowOutcome outcome = rig.run();
    alloc_count::stop();
    ASSERT_FALSE(outcome.thrown) << outcome.msg;
    ASSERT_EQ(rig.verdicts.size(), LAST);
    const long rounds = static_cast<long>(LAST - WARM_UP);
    RecordProperty("allocationsPerRoundInFileOperations", std::to_string(alloc_count::inside() / rounds));
    printf("per round: %ld allocation(s) inside the file operations, %ld elsewhere\n", alloc_count::inside() / rounds,
           alloc_count::outside() / rounds);
    EXPECT_EQ(alloc_count::outside(), 0);
    EXPECT_EQ(alloc_count::inside(), 0);
    // The counter itself must see an allocation, or the zeros above mean nothing.
    alloc_count::start();
    void* volatile probe = malloc(64);
    free(probe);
    alloc_count::stop();
    EXPECT_EQ(alloc_count::outside(), 1) << "the counter saw nothing: is it hooked up?";
    const std::string device = rig.destroyAndReadDevice(true);
    EXPECT_EQ(static_cast<size_t>(std::count(device.begin(), device.end(), 'w')), LAST);
    // A status every round, sent when it changed: the first before any feed, then how the
    // rounds end, the same each time.
    receiver.sendMarker("marker");
    EXPECT_EQ(receiver.receive(), "STATUS=watchdog 8 s, armed 0 s ago, not fed yet, broker not checked yet; "
                                  "state marked: up");
    EXPECT_EQ(receiver.receive(), "STATUS=watchdog 8 s, fed 0 s ago, broker OK; state marked: up");
    EXPECT_EQ(receiver.receive(), "marker");
}

}  // namespace
