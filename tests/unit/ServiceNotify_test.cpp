// The notification protocol against a real datagram socket in NOTIFY_SOCKET: what each
// operation sends, that nothing is sent when the variable was not set at creation, and that an
// unreachable socket is reported once and never stops the caller.
#include "sys/ServiceNotify.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "capture-log.hpp"
#include "log-levels.hpp"
#include "notify-socket.hpp"
#include "temp-dir.hpp"
#include "throw-outcome.hpp"

namespace {

using NotifyPtr = std::unique_ptr<ServiceNotify, void (*)(ServiceNotify*)>;

NotifyPtr createNotify(ILog* log)
{
    return NotifyPtr(ServiceNotify_create(log), ServiceNotify_destroy);
}

TEST(ServiceNotify, SendsReadyStatusAndStoppingAsSingleDatagrams)
{
    TempDir dir("notify");
    const std::string abstractName = "@vorn-notify-test-" + std::to_string(getpid());
    for (const std::string& address : {dir.file("notify"), abstractName}) {
        SCOPED_TRACE(address);
        CaptureLog log;
        const NotifySocket receiver(address);
        const NotifyPtr notify = createNotify(log.itf());
        EXPECT_TRUE(ServiceNotify_isEnabled(notify.get()));

        ServiceNotify_status(notify.get(), "watchdog %u s, fed %u s ago, broker %s", 8u, 3u, "OK");
        ServiceNotify_ready(notify.get());
        // A line end would make the rest a separate assignment.
        ServiceNotify_status(notify.get(), "first\nsecond\r%s", "third");
        ServiceNotify_status(notify.get(), "%s", std::string(400, 'x').c_str());
        ServiceNotify_stopping(notify.get());

        EXPECT_EQ(receiver.receive(), "STATUS=watchdog 8 s, fed 3 s ago, broker OK");
        EXPECT_EQ(receiver.receive(), "READY=1");
        EXPECT_EQ(receiver.receive(), "STATUS=first second third");
        EXPECT_EQ(receiver.receive(), "STATUS=" + std::string(SERVICE_NOTIFY_MESSAGE_SIZE - 1 - 7, 'x'));
        EXPECT_EQ(receiver.receive(), "STOPPING=1");
        EXPECT_TRUE(log.lines().empty());
    }
}

// A receiver that reads nothing (a stuck service manager) fills its queue after a few
// datagrams; from then on a send that waited would stop the loop that feeds the watchdog. Each
// send returns at once, the first queued datagrams are intact, and the drop is said once.
TEST(ServiceNotify, FullReceiverQueueDropsDatagramsWithoutWaiting)
{
    TempDir dir("notify");
    CaptureLog log;
    const NotifySocket receiver(dir.file("notify"));
    const NotifyPtr notify = createNotify(log.itf());
    // How many datagrams a queue takes depends on the machine (net.unix.max_dgram_qlen is 10
    // by default and 512 under systemd) and on the socket buffers: send until one is dropped.
    constexpr int MAX_SENDS = 100000;
    int sends = 0;
    while (sends < MAX_SENDS && linesAt(log, WARNING).empty()) {
        ServiceNotify_status(notify.get(), "round %d", sends++);
    }
    ASSERT_LT(sends, MAX_SENDS) << "the receiver's queue never filled";
    for (int i = 0; i < 100; ++i) {
        ServiceNotify_status(notify.get(), "round %d", sends++);
    }
    ServiceNotify_stopping(notify.get());
    EXPECT_EQ(receiver.receive(), "STATUS=round 0");
    EXPECT_EQ(receiver.receive(), "STATUS=round 1");
    EXPECT_EQ((std::vector<std::string>{"Notification to the service manager dropped: its queue is full"}),
              linesAt(log, WARNING));
}

// A status is given every round; the manager hears it only when its text changed, or when the
// last one did not go out (a full queue): that one comes again with the next round.
TEST(ServiceNotify, StatusGoesOutWhenItChangedOrWasNotSent)
{
    TempDir dir("notify");
    CaptureLog log;
    const NotifySocket receiver(dir.file("notify"));
    const NotifyPtr notify = createNotify(log.itf());
    for (const char* text : {"fed", "fed", "fed", "keep-alive failing", "keep-alive failing", "fed"}) {
        ServiceNotify_status(notify.get(), "%s", text);
    }
    ServiceNotify_ready(notify.get());
    ServiceNotify_status(notify.get(), "fed");
    receiver.sendMarker("marker");
    for (const char* expected : {"STATUS=fed", "STATUS=keep-alive failing", "STATUS=fed", "READY=1", "marker"}) {
        EXPECT_EQ(receiver.receive(), expected);
    }

    // Fill the queue with other texts until one is dropped.
    int sends = 0;
    while (sends < 100000 && linesAt(log, WARNING).empty()) {
        ServiceNotify_status(notify.get(), "round %d", sends++);
    }
    ASSERT_FALSE(linesAt(log, WARNING).empty());
    const std::string dropped = "STATUS=round " + std::to_string(sends - 1);
    while (receiver.receive(0) != "<none>") {
    }
    ServiceNotify_status(notify.get(), "round %d", sends - 1);
    EXPECT_EQ(receiver.receive(), dropped);
}

TEST(ServiceNotify, NothingIsSentWithoutNotifySocketAtCreation)
{
    TempDir dir("notify");
    const struct {
        const char* name;
        const char* value;      // null: unset
    } cases[] = {
        {"unset", nullptr},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        NotifyPtr notify(nullptr, ServiceNotify_destroy);
        {
            // The daemon is told once, at start, whether it runs as a notify service.
            const char* saved = getenv("NOTIFY_SOCKET");
            const std::string savedValue = saved != nullptr ? saved : "";
            if (c.value == nullptr) {
                unsetenv("NOTIFY_SOCKET");
            } else {
                setenv("NOTIFY_SOCKET", c.value, 1);
            }
            notify = createNotify(log.itf());
            if (saved != nullptr) {
                setenv("NOTIFY_SOCKET", savedValue.c_str(), 1);
            } else {
                unsetenv("NOTIFY_SOCKET");
            }
        }
        EXPECT_FALSE(ServiceNotify_isEnabled(notify.get()));
        const NotifySocket receiver(dir.file(std::string("late-") + c.name));
        ServiceNotify_ready(notify.get());
        ServiceNotify_status(notify.get(), "watchdog %u s", 8u);
        ServiceNotify_stopping(notify.get());
        receiver.sendMarker("marker");
        EXPECT_EQ(receiver.receive(), "marker");
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(ServiceNotify, UnreachableSocketIsReportedOnceAndNeverThrows)
{
    TempDir dir("notify");
    CaptureLog log;
    std::string missing;
    NotifyPtr notify(nullptr, ServiceNotify_destroy);
    {
        // The socket goes away after creation: systemd restarted, or a stale variable.
        const NotifySocket gone(dir.file("gone"));
        missing = dir.file("gone");
        notify = createNotify(log.itf());
    }
    setenv("NOTIFY_SOCKET", missing.c_str(), 1);
    const ThrowOutcome outcome = catchThrow([&notify] {
        ServiceNotify_ready(notify.get());
        for (unsigned round = 0; round < 5; ++round) {
            ServiceNotify_status(notify.get(), "round %u", round);
        }
        ServiceNotify_stopping(notify.get());
    });
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(outcome.thrown) << outcome.msg;
    EXPECT_EQ(linesAt(log, WARNING),
              std::vector<std::string>{"Could not notify the service manager: No such file or directory"});
}

TEST(ServiceNotify, DestroyIgnoresNull)
{
    ServiceNotify_destroy(nullptr);
}

}  // namespace
