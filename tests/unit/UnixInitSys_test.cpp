#include "sys/UnixInitSys-private.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "mono-ms.hpp"
#include "capture-log.hpp"
#include "child-process.hpp"
#include "null-call.hpp"
#include "dbus-fixture.hpp"
#include "exception/exception-posix.hpp"
#include "logging/ILog.hpp"

namespace {

constexpr const char* APP_NAME = "vorn-test";
constexpr int PUMP_TIMEOUT_MS = 10000;   // far above anything a loaded machine or emulator needs

// ---------------------------------------------------------------------------------------------
// Signals as the callback saw them.

struct ReceivedSignal {
    std::string tag;              // which callback saw it
    bool hasDestination = false;
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    bool hasItem = false;
    std::string item;
    std::string signature;
};

struct Receiver {
    std::string tag;
    std::vector<ReceivedSignal> got;
};

std::string text(const char* s)
{
    return s != nullptr ? s : "";
}

void recordSignal(void* userData, const char* destination, const char* path, const char* interface,
                  const char* member, const char* item, const char* signature)
{
    Receiver* receiver = static_cast<Receiver*>(userData);
    ReceivedSignal signal;
    signal.tag = receiver->tag;
    signal.hasDestination = destination != nullptr;
    signal.destination = text(destination);
    signal.path = text(path);
    signal.interface = text(interface);
    signal.member = text(member);
    signal.hasItem = item != nullptr;
    signal.item = text(item);
    signal.signature = text(signature);
    receiver->got.push_back(signal);
}

// A second callback function, to tell which one ran after a replacement.
void recordSignalElsewhere(void* userData, const char* destination, const char* path,
                           const char* interface, const char* member, const char* item,
                           const char* signature)
{
    recordSignal(userData, destination, path, interface, member, item, signature);
    static_cast<Receiver*>(userData)->got.back().tag += "/elsewhere";
}

// ---------------------------------------------------------------------------------------------
// A UnixInitSys on a private system bus. The manager stand-in is added by the derived fixture.

class UnixInitSysBusTest : public testing::Test {
protected:
    ~UnixInitSysBusTest() override
    {
        // Bus side first, in the order the event loop uses, while daemon and stand-in are up.
        for (void* slot : slots_) {
            IUnixInitSys_unregisterDBusSignalMatch(itf, slot);
        }
        if (busUp_) {
            deinitBus();
        }
        UnixInitSys_destroy(initSys);
    }

    // Runs one step of the object; an exception fails the test instead of aborting the run.
    static bool noThrow(const std::function<void()>& step)
    {
        Try {
            step();
            return true;
        } Catch (e) {
            ADD_FAILURE() << "unexpected exception id=" << e.id << " in " << e.function << ": "
                          << e.msg;
        }
        return false;
    }

    bool initBus()
    {
        busUp_ = noThrow([this] { IUnixInitSys_initDBus(itf); });
        return busUp_;
    }

    void deinitBus()
    {
        IUnixInitSys_deinitDBus(itf);
        busUp_ = false;
        // Bus and loop references are all dropped: the thread's default loop is gone, and the
        // next initialisation starts from a fresh one.
        EXPECT_EQ(0, sd_event_default(nullptr)) << "the thread's default sd-event loop survived";
    }

    void* registerMatch(const char* member)
    {
        void* slot = nullptr;
        noThrow([&] {
            slot = IUnixInitSys_registerDBusSignalMatch(itf, MANAGER_SERVICE, MANAGER_OBJECT_PATH,
                                                        MANAGER_INTERFACE, member);
        });
        if (slot != nullptr) {
            slots_.push_back(slot);
        }
        return slot;
    }

    void unregisterMatch(void* slot)
    {
        IUnixInitSys_unregisterDBusSignalMatch(itf, slot);
        slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
    }

    // The calling order of the event loop: bus, callback, matches, listener.
    bool listen(DBusSignalCallbackFn callback, void* userData,
                const std::vector<const char*>& members = {"StartupFinished", "UnitNew"})
    {
        if (!initBus()) {
            return false;
        }
        if (callback != nullptr) {
            IUnixInitSys_registerDBusSignalCallback(itf, callback, userData);
        }
        for (const char* member : members) {
            if (registerMatch(member) == nullptr) {
                return false;
            }
        }
        if (!noThrow([this] { IUnixInitSys_activateDBusListener(itf); })) {
            return false;
        }
        return waitForMatches(members);
    }

    // Matches are added without waiting: the bus routes signals to them once it has answered.
    bool waitForMatches(const std::vector<const char*>& members)
    {
        return pumpUntil([&] {
            return std::all_of(members.begin(), members.end(), [&](const char* member) {
                return log.contains(7, std::string("dbus signal match for signal=") + member + " in place");
            });
        });
    }

    // Does what the event loop does: wait for the event descriptor, then let the object process
    // its bus work; until done() holds or the time is up. An exception ends the pumping: it is
    // stored in *thrown when given, else it fails the test.
    bool pumpUntil(const std::function<bool()>& done, ExceptionInfo* thrown = nullptr)
    {
        const int fd = IUnixInitSys_getEventFileDescriptor(itf);
        const long long deadline = monoMs() + PUMP_TIMEOUT_MS;
        while (!done()) {
            const long long left = deadline - monoMs();
            if (left <= 0) {
                return false;
            }
            pollfd pfd{fd, POLLIN, 0};
            const int n = poll(&pfd, 1, static_cast<int>(left));
            if (n <= 0) {
                continue;
            }
            if (thrown == nullptr) {
                if (!noThrow([this] { IUnixInitSys_processDBusEvents(itf); })) {
                    return false;
                }
                continue;
            }
            Try {
                IUnixInitSys_processDBusEvents(itf);
            } Catch (e) {
                *thrown = e;
                return true;
            }
        }
        return true;
    }

    // The bus daemon handles the messages of one connection in order: once it has answered a call
    // sent after the others, it has passed every one of them on to its destination.
    bool busPassedOnWhatWasSent()
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(initSys->dbus->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetId", &error, &reply, "");
        if (r < 0) {
            ADD_FAILURE() << "GetId: " << (error.message != nullptr ? error.message : strerror(-r));
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return r >= 0;
    }

    PrivateSystemBus bus;
    ScopedSystemBusAddress busEnv{bus.address()};
    CaptureLog log;
    UnixInitSys* initSys = UnixInitSys_create(log.itf(), APP_NAME, 1);
    IUnixInitSys* itf = UnixInitSys_getItfRef(initSys);

private:
    std::vector<void*> slots_;
    bool busUp_ = false;
};

class UnixInitSysManagerTest : public UnixInitSysBusTest {
protected:
    ManagerStandIn manager{bus.address()};
};

// ---------------------------------------------------------------------------------------------
// Bus set-up and tear-down

TEST_F(UnixInitSysBusTest, EventDescriptorExistsOnlyWhileTheBusIsInitialised)
{
    EXPECT_EQ(-1, IUnixInitSys_getEventFileDescriptor(itf));

    ASSERT_TRUE(initBus());
    EXPECT_GE(IUnixInitSys_getEventFileDescriptor(itf), 0);

    deinitBus();
    EXPECT_EQ(-1, IUnixInitSys_getEventFileDescriptor(itf));
    // Initialised again, as after a fork of the daemon: a fresh connection and descriptor.
    ASSERT_TRUE(initBus());
    EXPECT_GE(IUnixInitSys_getEventFileDescriptor(itf), 0);

    const std::vector<std::string> expected = {
        "init operating state monitor...",
        "bus openend for operating state monitoring",
        "attached event on bus for operating state monitoring",
        "system bus link: down -> up",
        "system bus link: up -> down",
        "de-initialized operating state monitor",
        "init operating state monitor...",
        "bus openend for operating state monitoring",
        "attached event on bus for operating state monitoring",
        "system bus link: down -> up",
    };
    EXPECT_EQ(expected, linesAt(log, 7));
}

// At boot the bus may come after the daemon, and a restarted bus is away for a while: neither
// may hold up or end the daemon. The descriptor is there at once; the bus is opened in the
// background, and once it is there the matches, the subscription and the catch-up follow.
TEST_F(UnixInitSysBusTest, AbsentBusIsAnErrorLineAndIsConnectedOnceItIsThere)
{
    bus.kill();
    Receiver receiver{"cb", {}};
    int catchUps = 0;
    // The first attempt is due a second after the set-up, the next a second after that one ran.
    const long long settingUp = monoMs();
    ASSERT_TRUE(initBus());
    EXPECT_GE(IUnixInitSys_getEventFileDescriptor(itf), 0);
    EXPECT_TRUE(log.containsPrefix(5, "Failed to open sd bus: "));
    EXPECT_TRUE(log.containsSuffix(5, ": the system bus is not there yet, connecting when it appears, every 1000 ms"));
    IUnixInitSys_registerDBusSignalCallback(itf, recordSignal, &receiver);
    ASSERT_NE(nullptr, registerMatch("StartupFinished"));
    IUnixInitSys_registerManagerCatchUpCallback(itf, [](void* n) { ++*static_cast<int*>(n); }, &catchUps);
    ASSERT_TRUE(noThrow([this] { IUnixInitSys_activateDBusListener(itf); }));

    // Still away at the first attempts: looked for every second (no back-off before the first
    // connection), quietly.
    ASSERT_TRUE(pumpUntil([&] {
        return std::count_if(log.lines().begin(), log.lines().end(), [](const CapturedLine& l) {
                   return l.level == 7 && l.text.rfind("Connecting to the system bus failed: ", 0) == 0 &&
                          l.text.size() > 25 && l.text.compare(l.text.size() - 25, 25, ", next attempt in 1000 ms") == 0;
               }) >= 2;
    }));
    EXPECT_GE(monoMs(), settingUp + 2000) << "looked for before its time";
    EXPECT_TRUE(linesAt(log, 4).empty() && linesAt(log, 3).empty()) << "a bus not there yet is no failure";
    EXPECT_EQ(0, catchUps);

    bus.restart();
    ManagerStandIn manager(bus.address());
    ASSERT_TRUE(pumpUntil([&] {
        return log.contains(6, "Connected to the system bus") && catchUps >= 1 &&
               log.contains(7, "subscribed to the manager's signals") &&
               log.contains(7, "dbus signal match for signal=StartupFinished in place");
    }));
    manager.emitStartupFinished();
    ASSERT_TRUE(pumpUntil([&] { return !receiver.got.empty(); }));
    EXPECT_EQ("StartupFinished", receiver.got[0].member);
}

TEST_F(UnixInitSysBusTest, InvalidSignalNameThrowsId7)
{
    ASSERT_TRUE(initBus());
    bool thrown = false;
    Try {
        (void)IUnixInitSys_registerDBusSignalMatch(itf, MANAGER_SERVICE, MANAGER_OBJECT_PATH,
                                                   MANAGER_INTERFACE, "Unit-New");
    } Catch (e) {
        thrown = true;
        EXPECT_EQ(7, e.id);
        EXPECT_EQ(std::string("Registering dbus signal=Unit-New match: ") + strerror(EINVAL),
                  e.msg);
    }
    EXPECT_TRUE(thrown);
}

// ---------------------------------------------------------------------------------------------
// Operating state

TEST_F(UnixInitSysManagerTest, OperatingStateIsTheManagersSystemState)
{
    ASSERT_TRUE(initBus());
    const char* state = nullptr;
    ASSERT_TRUE(noThrow([&] { state = IUnixInitSys_getOperatingState(itf); }));
    EXPECT_STREQ("running", state);

    manager.setSystemState("degraded");
    ASSERT_TRUE(noThrow([&] { state = IUnixInitSys_getOperatingState(itf); }));
    EXPECT_STREQ("degraded", state);
    EXPECT_TRUE(log.contains(7, "getting operating state from dbus..."));
}

TEST_F(UnixInitSysManagerTest, LongOperatingStateIsCutTo63CharactersInOneBuffer)
{
    std::string longState;
    for (int i = 0; i < 100; ++i) {
        longState += static_cast<char>('a' + i % 26);
    }
    manager.setSystemState(longState);
    ASSERT_TRUE(initBus());

    const char* first = nullptr;
    ASSERT_TRUE(noThrow([&] { first = IUnixInitSys_getOperatingState(itf); }));
    EXPECT_EQ(longState.substr(0, 63), first);

    // The next query overwrites the same buffer, also with a shorter text.
    manager.setSystemState("maintenance");
    const char* second = nullptr;
    ASSERT_TRUE(noThrow([&] { second = IUnixInitSys_getOperatingState(itf); }));
    EXPECT_EQ(first, second);
    EXPECT_STREQ("maintenance", second);
}

// No manager on the bus: the daemon answers with an error record, which must be released (the
// sanitizer build reports it otherwise) and the query fails with id 10.
TEST_F(UnixInitSysBusTest, StateQueryWithoutManagerThrowsId10)
{
    ASSERT_TRUE(initBus());
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool thrown = false;
        Try {
            (void)IUnixInitSys_getOperatingState(itf);
        } Catch (e) {
            thrown = true;
            EXPECT_EQ(10, e.id);
            EXPECT_EQ(0, strncmp(e.msg, "Failed querying the system state: ", 34)) << e.msg;
            EXPECT_GT(strlen(e.msg), 34u) << "no errno text: " << e.msg;
        }
        EXPECT_TRUE(thrown) << "attempt " << attempt;
    }
}

// ---------------------------------------------------------------------------------------------
// Signals

TEST_F(UnixInitSysManagerTest, SignalsReachTheCallbackWithTheirParts)
{
    struct Case {
        ManagerSignal signal;
        const char* member;
        const char* item;      // null: the callback must get a null item
        const char* signature;
        const char* logLine;
    };
    const Case cases[] = {
        {ManagerSignal::startupFinished(), "StartupFinished", nullptr, "tttttt", nullptr},
        {ManagerSignal::unitNew("reboot.target"), "UnitNew", "reboot.target", "so",
         "Calling dbus event callback for signal/item=UnitNew/reboot.target"},
        {ManagerSignal::unitNew("poweroff.target"), "UnitNew", "poweroff.target", "so", nullptr},
        // Id and job path come first: the item is the first argument of type string.
        {ManagerSignal::jobNew("reboot.target"), "JobNew", "reboot.target", "uos",
         "Calling dbus event callback for signal/item=JobNew/reboot.target"},
    };
    Receiver receiver{"cb", {}};
    ASSERT_TRUE(listen(recordSignal, &receiver, {"StartupFinished", "UnitNew", "JobNew"}));

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + text(c.item));
        receiver.got.clear();
        manager.emit({c.signal});
        ASSERT_TRUE(pumpUntil([&] { return !receiver.got.empty(); }));
        ASSERT_EQ(1u, receiver.got.size());
        const ReceivedSignal& got = receiver.got[0];
        EXPECT_FALSE(got.hasDestination) << "broadcast signal with destination " << got.destination;
        EXPECT_EQ(MANAGER_OBJECT_PATH, got.path);
        EXPECT_EQ(MANAGER_INTERFACE, got.interface);
        EXPECT_EQ(c.member, got.member);
        EXPECT_EQ(c.item != nullptr, got.hasItem);
        EXPECT_EQ(text(c.item), got.item);
        EXPECT_EQ(c.signature, got.signature);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.contains(7, c.logLine));
        }
    }
}

// Several signals read from the socket at once leave work queued in sd-bus after the first
// dispatch; all of them must come through, in order, without the loop getting out of step.
TEST_F(UnixInitSysManagerTest, SignalsSentBackToBackAllArriveInOrder)
{
    Receiver receiver{"cb", {}};
    ASSERT_TRUE(listen(recordSignal, &receiver));

    std::vector<ManagerSignal> burst = {ManagerSignal::startupFinished()};
    std::vector<std::string> expectedItems = {""};
    for (int i = 0; i < 7; ++i) {
        const std::string unit = "unit" + std::to_string(i) + ".service";
        burst.push_back(ManagerSignal::unitNew(unit));
        expectedItems.push_back(unit);
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        receiver.got.clear();
        manager.emit(burst);
        ASSERT_TRUE(pumpUntil([&] { return receiver.got.size() >= burst.size(); }))
            << "got " << receiver.got.size() << " of " << burst.size();
        std::vector<std::string> items;
        for (const ReceivedSignal& signal : receiver.got) {
            items.push_back(signal.item);
        }
        EXPECT_EQ(expectedItems, items);
    }
}

struct EventUnref {
    void operator()(sd_event* event) const { sd_event_unref(event); }
};
struct EventSourceUnref {
    void operator()(sd_event_source* source) const { sd_event_source_unref(source); }
};
using EventRef = std::unique_ptr<sd_event, EventUnref>;
using EventSourceRef = std::unique_ptr<sd_event_source, EventSourceUnref>;

int deferRuns = 0;
int onDefer(sd_event_source*, void*)
{
    ++deferRuns;
    return 0;
}

// The bus shares the thread's default sd-event loop with whatever else uses it. A source that
// becomes pending beside the bus (here a one-shot defer source) has no descriptor: sd-event then
// stays in its pending state, where it refuses a wait (EBUSY), and its descriptor does not wake
// anyone for that work. Pending work must be dispatched, at activation as between two passes.
TEST_F(UnixInitSysManagerTest, WorkPendingBesideTheBusIsDispatchedNotStalled)
{
    const struct {
        const char* name;
        bool pendingAtActivation;
    } cases[] = {{"pending when the listener is armed", true},
                 {"pending between two passes", false}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Receiver receiver{"cb", {}};
        ASSERT_TRUE(initBus());
        IUnixInitSys_registerDBusSignalCallback(itf, recordSignal, &receiver);
        void* slot = registerMatch("UnitNew");
        ASSERT_NE(nullptr, slot);

        sd_event* rawEvent = nullptr;
        ASSERT_GE(sd_event_default(&rawEvent), 0);
        EventRef event(rawEvent);
        EventSourceRef defer;
        deferRuns = 0;
        auto addDefer = [&] {
            sd_event_source* source = nullptr;
            ASSERT_GE(sd_event_add_defer(event.get(), &source, onDefer, nullptr), 0);
            defer.reset(source);
            ASSERT_GE(sd_event_source_set_enabled(source, SD_EVENT_ONESHOT), 0);
        };
        if (c.pendingAtActivation) {
            addDefer();
        }
        EXPECT_TRUE(noThrow([this] { IUnixInitSys_activateDBusListener(itf); }));
        if (!c.pendingAtActivation) {
            addDefer();
        }
        ASSERT_TRUE(waitForMatches({"UnitNew"}));
        manager.emitUnitNew("reboot.target");
        EXPECT_TRUE(pumpUntil([&] { return !receiver.got.empty() && deferRuns > 0; }));
        EXPECT_EQ(1, deferRuns);
        // And the loop is in step for the next signal.
        manager.emitUnitNew("poweroff.target");
        EXPECT_TRUE(pumpUntil([&] { return receiver.got.size() >= 2; }));
        ASSERT_EQ(2u, receiver.got.size());
        EXPECT_EQ("reboot.target", receiver.got[0].item);
        EXPECT_EQ("poweroff.target", receiver.got[1].item);

        defer.reset();
        event.reset();
        unregisterMatch(slot);
        deinitBus();
    }
}

TEST_F(UnixInitSysManagerTest, SecondCallbackReplacesTheFirstForExistingMatches)
{
    Receiver first{"first", {}};
    Receiver second{"second", {}};
    ASSERT_TRUE(listen(recordSignal, &first));
    IUnixInitSys_registerDBusSignalCallback(itf, recordSignalElsewhere, &second);

    manager.emit({ManagerSignal::unitNew("reboot.target"), ManagerSignal::startupFinished()});
    ASSERT_TRUE(pumpUntil([&] { return second.got.size() >= 2; }));
    EXPECT_TRUE(first.got.empty());
    EXPECT_EQ("second/elsewhere", second.got[0].tag);
    EXPECT_EQ("UnitNew", second.got[0].member);
    EXPECT_EQ("StartupFinished", second.got[1].member);
}

TEST_F(UnixInitSysManagerTest, SignalWithoutCallbackIsLoggedAtInfoAndDropped)
{
    ASSERT_TRUE(listen(nullptr, nullptr));
    manager.emitUnitNew("reboot.target");
    EXPECT_TRUE(pumpUntil([&] {
        return log.contains(6, "dbus signal callback without callback: name=UnitNew, "
                               "item=reboot.target");
    }));
}

// The slot of a removed match no longer delivers; signals from one sender keep their order, so
// once the later StartupFinished is in, the UnitNew before it would have been too.
TEST_F(UnixInitSysManagerTest, UnregisteredMatchNoLongerDelivers)
{
    Receiver receiver{"cb", {}};
    ASSERT_TRUE(initBus());
    IUnixInitSys_registerDBusSignalCallback(itf, recordSignal, &receiver);
    void* unitNew = registerMatch("UnitNew");
    ASSERT_NE(nullptr, registerMatch("StartupFinished"));
    ASSERT_NE(nullptr, unitNew);
    ASSERT_TRUE(noThrow([this] { IUnixInitSys_activateDBusListener(itf); }));

    char slotText[32];
    snprintf(slotText, sizeof(slotText), "%p", unitNew);
    EXPECT_TRUE(log.contains(7, std::string("successfully registered dbus signal match, ref=") +
                                    slotText));
    unregisterMatch(unitNew);
    EXPECT_TRUE(log.contains(7, std::string("unregister dbus signal match with ref=") + slotText));
    ASSERT_TRUE(waitForMatches({"StartupFinished"}));

    manager.emit({ManagerSignal::unitNew("reboot.target"), ManagerSignal::startupFinished()});
    ASSERT_TRUE(pumpUntil([&] { return !receiver.got.empty(); }));
    ASSERT_EQ(1u, receiver.got.size());
    EXPECT_EQ("StartupFinished", receiver.got[0].member);
}

// The state marking queries the state from inside its signal callback: a synchronous call
// nested in the dispatch.
struct StateQuery {
    IUnixInitSys* itf;
    std::string state;
    int calls;
};

void queryStateFromCallback(void* userData, const char*, const char*, const char*, const char*,
                            const char*, const char*)
{
    StateQuery* query = static_cast<StateQuery*>(userData);
    ++query->calls;
    query->state = IUnixInitSys_getOperatingState(query->itf);
}

// ---------------------------------------------------------------------------------------------
// Subscription, asynchronous state query, lost bus

TEST_F(UnixInitSysManagerTest, ActivationSubscribesToTheManager)
{
    ASSERT_TRUE(listen(recordSignal, nullptr));
    EXPECT_TRUE(pumpUntil([&] { return log.contains(7, "subscribed to the manager's signals"); }));
    EXPECT_FALSE(log.containsPrefix(3, "Subscribing"));
}

// A second Subscribe of the same client is refused by the manager with AlreadySubscribed (a
// re-executed manager keeps its subscribers): the client is subscribed, which is all it asked.
TEST_F(UnixInitSysManagerTest, AlreadySubscribedCountsAsSubscribed)
{
    manager.refuseSubscribe(1, "org.freedesktop.systemd1.AlreadySubscribed");
    ASSERT_TRUE(listen(recordSignal, nullptr));
    ASSERT_TRUE(pumpUntil([&] { return log.contains(7, "subscribed to the manager's signals"); }));
    EXPECT_EQ(1u, manager.subscribeCalls());
    EXPECT_TRUE(linesAt(log, 3).empty()) << linesAt(log, 3).front();
    EXPECT_NE(UnixInitSysLink::RETRY_DUE, initSys->dbus->link) << "nothing to ask again";
}

// Without subscribers the manager sends nothing: a refused subscription is an error line and is
// sent again, 1 s later, then 2 s later, until it is taken; listening goes on meanwhile.
TEST_F(UnixInitSysManagerTest, RefusedSubscriptionIsRetriedWithGrowingDelayUntilTaken)
{
    manager.refuseSubscribe(2);
    Receiver receiver{"cb", {}};
    int catchUps = 0;
    IUnixInitSys_registerManagerCatchUpCallback(itf, [](void* n) { ++*static_cast<int*>(n); }, &catchUps);
    // Both refusals come in after this reading: the retries are due 1 s and then 2 s after them.
    const long long activated = monoMs();
    ASSERT_TRUE(listen(recordSignal, &receiver));
    ASSERT_TRUE(pumpUntil([&] { return log.contains(7, "subscribed to the manager's signals"); }));
    const long long taken = monoMs();

    const std::vector<std::string> errors = linesAt(log, 3);
    ASSERT_EQ(2u, errors.size());
    const std::string refused = "Subscribing to the manager's signals failed: Subscription refused by the stand-in "
                                "(org.freedesktop.DBus.Error.AccessDenied); asking again in ";
    EXPECT_EQ(refused + "1000 ms", errors[0]);
    EXPECT_EQ(refused + "2000 ms", errors[1]);
    EXPECT_GE(taken, activated + 3000) << "retried before its time";
    EXPECT_EQ(3u, manager.subscribeCalls());
    // Each retry also tells the user to ask again what it may have missed.
    EXPECT_EQ(2, catchUps);
    manager.emitStartupFinished();
    ASSERT_TRUE(pumpUntil([&] { return !receiver.got.empty(); }));
}

struct StateAnswer {
    int count = 0;
    std::string state;
};

void recordState(void* userData, const char* state)
{
    auto* answer = static_cast<StateAnswer*>(userData);
    answer->count++;
    answer->state = state;
}

TEST_F(UnixInitSysManagerTest, StateQueryIsAnsweredThroughTheCallback)
{
    Receiver receiver{"cb", {}};
    ASSERT_TRUE(listen(recordSignal, &receiver));
    for (const char* state : {"starting", "degraded", "running"}) {
        SCOPED_TRACE(state);
        manager.setSystemState(state);
        StateAnswer answer;
        ASSERT_TRUE(noThrow([&] { IUnixInitSys_requestOperatingState(itf, recordState, &answer); }));
        EXPECT_EQ(0, answer.count) << "answered before the loop processed the bus";
        ASSERT_TRUE(pumpUntil([&] { return answer.count > 0; }));
        EXPECT_EQ(state, answer.state);
    }

    // A second question replaces the first one in flight: one answer.
    StateAnswer answer;
    ASSERT_TRUE(noThrow([&] {
        IUnixInitSys_requestOperatingState(itf, recordState, &answer);
        IUnixInitSys_requestOperatingState(itf, recordState, &answer);
    }));
    ASSERT_TRUE(pumpUntil([&] { return answer.count > 0; }));
    // Whatever the manager sent before this signal has been processed once it is in.
    manager.emitStartupFinished();
    ASSERT_TRUE(pumpUntil([&] { return !receiver.got.empty(); }));
    EXPECT_EQ(1, answer.count);
}

struct JobList {
    std::vector<std::string> units;
    std::vector<std::string> types;
    int answers = 0;
};

void recordJob(void* userData, const char* unit, const char* type)
{
    static_cast<JobList*>(userData)->units.push_back(unit);
    static_cast<JobList*>(userData)->types.push_back(type);
}

TEST_F(UnixInitSysManagerTest, QueuedJobsAreHandedOverOneByOne)
{
    Receiver receiver{"cb", {}};
    ASSERT_TRUE(listen(recordSignal, &receiver, {"StartupFinished"}));
    JobList none;
    ASSERT_TRUE(noThrow([&] { IUnixInitSys_requestQueuedJobs(itf, recordJob, &none); }));
    ASSERT_TRUE(pumpUntil([&] { return log.contains(7, "the manager has 0 job(s) queued"); }));
    EXPECT_TRUE(none.units.empty());

    manager.queueJob("reboot.target");
    manager.queueJob("systemd-reboot.service");
    JobList jobs;
    ASSERT_TRUE(noThrow([&] { IUnixInitSys_requestQueuedJobs(itf, recordJob, &jobs); }));
    ASSERT_TRUE(pumpUntil([&] { return log.contains(7, "the manager has 2 job(s) queued"); }));
    EXPECT_EQ((std::vector<std::string>{"reboot.target", "systemd-reboot.service"}), jobs.units);
    EXPECT_EQ((std::vector<std::string>{"start", "start"}), jobs.types);
    EXPECT_TRUE(log.contains(7, "queued job 1: start reboot.target (waiting)"));
}

// Nobody owns the manager's name: the question is an error line, never an exception, and it is
// asked again when the manager comes, together with the subscription.
TEST_F(UnixInitSysBusTest, QuestionsWithoutManagerAreErrorLinesAndAskedAgainWhenItComes)
{
    StateAnswer answer;
    JobList jobs;
    struct CatchUp {
        IUnixInitSys* itf;
        StateAnswer* answer;
        JobList* jobs;
        int count;
    } catchUp{itf, &answer, &jobs, 0};
    IUnixInitSys_registerManagerCatchUpCallback(
        itf,
        [](void* data) {
            auto* c = static_cast<CatchUp*>(data);
            c->count++;
            IUnixInitSys_requestOperatingState(c->itf, recordState, c->answer);
            IUnixInitSys_requestQueuedJobs(c->itf, recordJob, c->jobs);
        },
        &catchUp);
    ASSERT_TRUE(listen(recordSignal, nullptr));
    ASSERT_TRUE(noThrow([&] {
        IUnixInitSys_requestOperatingState(itf, recordState, &answer);
        IUnixInitSys_requestQueuedJobs(itf, recordJob, &jobs);
    }));
    const std::string away = " (org.freedesktop.DBus.Error.ServiceUnknown); asking again when the manager is back "
                             "on the bus";
    ASSERT_TRUE(pumpUntil([&] {
        return log.containsSuffix(3, away) && linesAt(log, 3).size() == 3;
    }));
    EXPECT_TRUE(log.containsPrefix(3, "Subscribing to the manager's signals failed: "));
    EXPECT_TRUE(log.containsPrefix(3, "Failed querying the system state: "));
    EXPECT_TRUE(log.containsPrefix(3, "Failed querying the manager's queued jobs: "));
    EXPECT_EQ(0, answer.count);
    EXPECT_EQ(0, catchUp.count) << "no retry on a timer for a manager that is away";

    ManagerStandIn manager(bus.address(), "degraded");
    ASSERT_TRUE(pumpUntil([&] {
        return answer.count > 0 && log.contains(7, "the manager has 0 job(s) queued") &&
               log.contains(7, "subscribed to the manager's signals");
    }));
    EXPECT_TRUE(log.containsPrefix(6, "The manager is on the system bus (:"));
    EXPECT_EQ(1, catchUp.count);
    EXPECT_EQ("degraded", answer.state);
}

// The manager re-executes (daemon-reexec) or restarts: it leaves the bus and a new process takes
// its name; a question in flight is answered by the bus with NoReply. The subscription is sent
// to the new owner, and the catch-up asks again.
TEST_F(UnixInitSysBusTest, ManagerThatLeavesAndComesBackIsSubscribedToAgain)
{
    auto manager = std::make_unique<ManagerStandIn>(bus.address());
    int catchUps = 0;
    IUnixInitSys_registerManagerCatchUpCallback(itf, [](void* n) { ++*static_cast<int*>(n); }, &catchUps);
    ASSERT_TRUE(listen(recordSignal, nullptr));
    ASSERT_TRUE(pumpUntil([&] { return log.contains(7, "subscribed to the manager's signals") &&
                                       log.contains(7, "dbus signal match for signal=NameOwnerChanged in place"); }));
    // Held still, so that the question is still unanswered when the manager goes; and passed on
    // to it before, or the bus would refuse it as addressed to nobody.
    ASSERT_EQ(0, kill(manager->pid(), SIGSTOP));
    StateAnswer answer;
    ASSERT_TRUE(noThrow([&] { IUnixInitSys_requestOperatingState(itf, recordState, &answer); }));
    ASSERT_TRUE(busPassedOnWhatWasSent());
    ASSERT_EQ(0, kill(manager->pid(), SIGKILL));
    manager.reset();

    ASSERT_TRUE(pumpUntil([&] {
        return log.contains(4, "The manager left the system bus; waiting for it to come back") &&
               log.containsPrefix(3, "Failed querying the system state: ");
    }));
    EXPECT_TRUE(log.containsSuffix(3, "(org.freedesktop.DBus.Error.NoReply); asking again in 1000 ms"))
        << (linesAt(log, 3).empty() ? "" : linesAt(log, 3).back());
    EXPECT_EQ(0, answer.count);

    for (int comeback = 1; comeback <= 2; ++comeback) {
        SCOPED_TRACE("comeback " + std::to_string(comeback));
        log.clear();
        const int before = catchUps;
        manager = std::make_unique<ManagerStandIn>(bus.address());
        ASSERT_TRUE(pumpUntil([&] {
            return log.containsPrefix(6, "The manager is on the system bus (:") &&
                   log.contains(7, "subscribed to the manager's signals") && catchUps > before;
        }));
        manager.reset();
        ASSERT_TRUE(pumpUntil([&] { return log.contains(4, "The manager left the system bus; waiting for it to come back"); }));
    }
}

// Another peer on the bus, with a connection of its own: what it sends carries its own unique
// name as sender, stamped by the bus.
class BusPeer {
public:
    BusPeer()
    {
        const int r = sd_bus_open_system(&bus_);
        if (r < 0) {
            ADD_FAILURE() << "peer connection: " << strerror(-r);
        }
    }
    ~BusPeer() { sd_bus_flush_close_unref(bus_); }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    sd_bus* bus() const { return bus_; }

    // A signal with the given parts; to `destination` only, or broadcast when it is null.
    void send(const char* destination, const char* path, const char* interface, const char* member,
              const std::function<int(sd_bus_message*)>& append)
    {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus_, &m, path, interface, member);
        if (r >= 0 && destination != nullptr) {
            r = sd_bus_message_set_destination(m, destination);
        }
        if (r >= 0) {
            r = append(m);
        }
        if (r >= 0) {
            r = sd_bus_send(bus_, m, nullptr);
        }
        sd_bus_message_unref(m);
        if (r < 0) {
            ADD_FAILURE() << "sending " << member << ": " << strerror(-r);
        }
    }

    // Once the bus has answered this, it has passed on everything the peer sent before.
    void sync()
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "GetId", &error, &reply, "");
        if (r < 0) {
            ADD_FAILURE() << "GetId: " << (error.message != nullptr ? error.message : strerror(-r));
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }

    std::string uniqueName() const
    {
        const char* name = nullptr;
        return sd_bus_get_unique_name(bus_, &name) >= 0 ? name : "";
    }

private:
    sd_bus* bus_ = nullptr;
};

int appendStartupTimes(sd_bus_message* m)
{
    return sd_bus_message_append(m, "tttttt", uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, uint64_t{5},
                                 uint64_t{15});
}

size_t countPrefix(const CaptureLog& log, unsigned level, const std::string& prefix)
{
    const std::vector<std::string> lines = linesAt(log, level);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(prefix, 0) == 0;
    }));
}

// Any peer may send a signal with the manager's path, interface and member. Broadcast, the bus
// filters it by the match's sender; sent straight to our unique name it passes every match rule,
// and only the sender the bus stamped on it tells it apart. Forged NameOwnerChanged must neither
// set off a new subscription nor make the manager's own signals look forged.
TEST_F(UnixInitSysManagerTest, SignalsFromAnotherSenderThanTheManagerOrTheBusAreDropped)
{
    Receiver receiver{"cb", {}};
    int catchUps = 0;
    IUnixInitSys_registerManagerCatchUpCallback(itf, [](void* n) { ++*static_cast<int*>(n); }, &catchUps);
    ASSERT_TRUE(listen(recordSignal, &receiver, {"StartupFinished", "JobNew"}));
    ASSERT_TRUE(pumpUntil([&] {
        return log.contains(7, "subscribed to the manager's signals") &&
               log.contains(7, "dbus signal match for signal=NameOwnerChanged in place") &&
               log.containsPrefix(7, "the manager's name is owned by :");
    }));
    const uint32_t subscribed = manager.subscribeCalls();
    const char* ours = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(initSys->dbus->bus, &ours), 0);
    const std::string self = ours;

    BusPeer forger;
    const std::string forgerName = forger.uniqueName();
    for (const char* destination : {self.c_str(), static_cast<const char*>(nullptr)}) {
        forger.send(destination, MANAGER_OBJECT_PATH, MANAGER_INTERFACE, "StartupFinished", appendStartupTimes);
        forger.send(destination, MANAGER_OBJECT_PATH, MANAGER_INTERFACE, "JobNew", [](sd_bus_message* m) {
            return sd_bus_message_append(m, "uos", 7U, "/org/freedesktop/systemd1/job/7", "reboot.target");
        });
        // The manager back under another name, and the manager gone.
        for (const char* newOwner : {":1.999", ""}) {
            forger.send(destination, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                        [newOwner](sd_bus_message* m) {
                            return sd_bus_message_append(m, "sss", MANAGER_SERVICE, ":1.998", newOwner);
                        });
        }
    }
    forger.sync();
    // Sent after the forgeries reached our queue: once it is in, they have all been handled.
    manager.emitStartupFinished();
    ASSERT_TRUE(pumpUntil([&] { return !receiver.got.empty(); }));

    ASSERT_EQ(1u, receiver.got.size()) << receiver.got.back().member << " from a forger reached the callback";
    EXPECT_FALSE(receiver.got[0].hasDestination) << "the manager's own broadcast";
    // Sent straight to us, all four got through the bus and were dropped here; broadcast, the
    // two manager's signals never reached us (the NameOwnerChanged match names the bus as sender).
    const std::string dropped = "Dropped dbus signal=";
    EXPECT_EQ(2u, countPrefix(log, 7, dropped + "NameOwnerChanged from " + forgerName + ": only org.freedesktop.DBus"));
    EXPECT_EQ(1u, countPrefix(log, 7, dropped + "StartupFinished from " + forgerName + ": only " + MANAGER_SERVICE +
                                          " (:"));
    EXPECT_EQ(1u, countPrefix(log, 7, dropped + "JobNew from " + forgerName + ": only " + MANAGER_SERVICE + " (:"));
    EXPECT_EQ(4u, initSys->dbus->droppedSignals);
    EXPECT_FALSE(log.containsPrefix(6, "The manager is on the system bus ("));
    EXPECT_FALSE(log.contains(4, "The manager left the system bus; waiting for it to come back"));
    EXPECT_EQ(0, catchUps);
    EXPECT_EQ(subscribed, manager.subscribeCalls());
}

// logind's PrepareForSleep tells a sleep's end by its boolean: handed over as the item "true" or
// "false". Only the unique owner of logind's name may send it, followed from the first match that
// names it: nobody while the name has no owner, a new owner once it changes hands.
TEST_F(UnixInitSysManagerTest, LogindSignalsPassOnlyFromTheOwnerOfItsNameWithTheBooleanAsItem)
{
    constexpr const char* LOGIND = "org.freedesktop.login1";
    constexpr const char* LOGIND_PATH = "/org/freedesktop/login1";
    constexpr const char* LOGIND_ITF = "org.freedesktop.login1.Manager";
    Receiver receiver{"cb", {}};
    ASSERT_TRUE(listen(recordSignal, &receiver, {"StartupFinished"}));
    ASSERT_TRUE(noThrow([&] {
        (void)IUnixInitSys_registerDBusSignalMatch(itf, LOGIND, LOGIND_PATH, LOGIND_ITF, "PrepareForSleep");
    }));
    ASSERT_TRUE(pumpUntil([&] {
        return log.contains(7, "dbus signal match for signal=PrepareForSleep in place") &&
               log.contains(7, "logind's name has no owner on the bus");
    }));
    const char* ours = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(initSys->dbus->bus, &ours), 0);
    const std::string self = ours;
    const auto sleepSignal = [](bool starting) {
        return [starting](sd_bus_message* m) { return sd_bus_message_append(m, "b", starting ? 1 : 0); };
    };

    BusPeer forger;
    std::vector<std::unique_ptr<BusPeer>> logind;
    for (int owner = 0; owner < 2; ++owner) {
        // Sent straight to us before and after logind's name has an owner: dropped for the sender.
        forger.send(self.c_str(), LOGIND_PATH, LOGIND_ITF, "PrepareForSleep", sleepSignal(false));
        forger.sync();
        logind.push_back(std::make_unique<BusPeer>());
        ASSERT_GE(sd_bus_request_name(logind.back()->bus(), LOGIND, 0), 0);
        const std::string owned = "logind's name is owned by " + logind.back()->uniqueName();
        ASSERT_TRUE(pumpUntil([&] { return log.contains(7, owned); })) << owned;
        forger.send(self.c_str(), LOGIND_PATH, LOGIND_ITF, "PrepareForSleep", sleepSignal(false));
        forger.sync();
        logind.back()->send(nullptr, LOGIND_PATH, LOGIND_ITF, "PrepareForSleep", sleepSignal(true));
        logind.back()->send(nullptr, LOGIND_PATH, LOGIND_ITF, "PrepareForSleep", sleepSignal(false));
        ASSERT_TRUE(pumpUntil([&] { return receiver.got.size() == 2u * (owner + 1); }));
        // The first owner leaves the bus: its name is free until the next takes it.
        if (owner == 0) {
            ASSERT_GE(sd_bus_release_name(logind.back()->bus(), LOGIND), 0);
            ASSERT_TRUE(pumpUntil([&] { return log.contains(7, "logind's name is owned by nobody"); }));
        }
    }
    ASSERT_EQ(4u, receiver.got.size());
    for (size_t i = 0; i < receiver.got.size(); ++i) {
        const ReceivedSignal& got = receiver.got[i];
        EXPECT_EQ("PrepareForSleep", got.member);
        EXPECT_EQ("b", got.signature);
        EXPECT_TRUE(got.hasItem);
        EXPECT_EQ(i % 2 == 0 ? "true" : "false", got.item);
    }
    EXPECT_EQ(4u, countPrefix(log, 7, "Dropped dbus signal=PrepareForSleep from " + forger.uniqueName() + ": only " +
                                          LOGIND));
}

// However often the manager's name changes hands, one catch-up is in flight at a time: the
// triggers that come meanwhile are folded into one more, sent when the last answer is in.
TEST_F(UnixInitSysBusTest, CatchUpsAskedForWhileOneIsInFlightAreFoldedIntoOneMore)
{
    struct CatchUp {
        IUnixInitSys* itf;
        int count;
    } catchUp{itf, 0};
    // As the marking does: the manager's queued jobs at each catch-up.
    IUnixInitSys_registerManagerCatchUpCallback(
        itf,
        [](void* data) {
            auto* c = static_cast<CatchUp*>(data);
            ++c->count;
            IUnixInitSys_requestQueuedJobs(c->itf, [](void*, const char*, const char*) {}, nullptr);
        },
        &catchUp);
    ASSERT_TRUE(listen(recordSignal, nullptr));
    ASSERT_TRUE(pumpUntil([&] {
        return log.contains(7, "dbus signal match for signal=NameOwnerChanged in place") &&
               log.containsSuffix(3, "asking again when the manager is back on the bus");
    }));
    const std::string subscribing = "subscribing to the manager's signals";
    ASSERT_EQ(1u, countPrefix(log, 7, subscribing));

    // A peer that takes the manager's name and never answers: what is sent to it stays in flight.
    constexpr int TAKES = 20;
    auto silent = std::make_unique<BusPeer>();
    for (int take = 0; take < TAKES; ++take) {
        ASSERT_GE(sd_bus_request_name(silent->bus(), MANAGER_SERVICE, 0), 0);
        ASSERT_GE(sd_bus_release_name(silent->bus(), MANAGER_SERVICE), 0);
    }
    ASSERT_TRUE(pumpUntil([&] {
        return countPrefix(log, 6, "The manager is on the system bus (:") == TAKES &&
               countPrefix(log, 4, "The manager left the system bus") == TAKES;
    }));
    EXPECT_EQ(1, catchUp.count);
    EXPECT_EQ(2u, countPrefix(log, 7, subscribing));
    EXPECT_EQ(1u, countPrefix(log, 7, "catch-up with the manager waits for the one in flight"));

    // The peer goes: the bus answers what was in flight with errors, and the one owed goes out.
    silent.reset();
    ASSERT_TRUE(pumpUntil([&] { return catchUp.count >= 2; }));
    EXPECT_EQ(2, catchUp.count);
    EXPECT_EQ(3u, countPrefix(log, 7, subscribing));
}

TEST_F(UnixInitSysManagerTest, LostBusIsAnErrorLineAndAttemptsComeWithGrowingDelay)
{
    Receiver receiver{"cb", {}};
    ASSERT_TRUE(listen(recordSignal, &receiver));
    ASSERT_TRUE(pumpUntil([&] { return log.contains(7, "subscribed to the manager's signals"); }));
    // The manager is held still, so the question below is certainly unanswered when the bus
    // goes: else its answer may already wait in our socket before the loss is seen.
    ASSERT_EQ(0, kill(manager.pid(), SIGSTOP));
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{manager.pid()};
    StateAnswer answer;
    ASSERT_TRUE(noThrow([&] { IUnixInitSys_requestOperatingState(itf, recordState, &answer); }));

    // The loss is seen only after this reading, and the first attempt is due a second after that.
    ASSERT_EQ(0, kill(bus.pid(), SIGKILL));
    const long long lost = monoMs();
    ASSERT_TRUE(pumpUntil([&] {
        return log.contains(3, "Lost the connection to the system bus, reconnecting in 1000 ms");
    }));
    // The bus stays away: the first attempt, a second later, fails and doubles the delay.
    ASSERT_TRUE(pumpUntil([&] { return log.containsSuffix(4, ", next attempt in 2000 ms"); }));
    EXPECT_GE(monoMs(), lost + 1000) << "attempted before its time";
    EXPECT_TRUE(log.containsPrefix(4, "Reconnecting to the system bus failed: "));
    EXPECT_GE(IUnixInitSys_getEventFileDescriptor(itf), 0) << "the loop's descriptor stays";
    // The query cut off by the loss is no failure; nobody is called for it.
    EXPECT_EQ(0, answer.count);
    EXPECT_TRUE(receiver.got.empty());
}

// The accuracy each of the binding's timers is armed with, seen through the entry-point table.
std::vector<uint64_t> timerAccuracies;

int recordingAddTimeRelative(sd_event* event, sd_event_source** source, clockid_t clock, uint64_t usec,
                             uint64_t accuracy, sd_event_time_handler_t callback, void* userData)
{
    timerAccuracies.push_back(accuracy);
    return sd_event_add_time_relative(event, source, clock, usec, accuracy, callback, userData);
}

// The link goes through each of its states, and each change is one debug line, in the order of
// the changes: a bus that comes after the daemon, a refusal that waits for the retry, a loss and
// the reconnection, the tear-down. The timers behind them are armed with an accuracy of their
// own: 0 would be sd-event's 250 ms, and "every second" would be every 1 to 1.25 s.
TEST_F(UnixInitSysBusTest, LinkChangesAreDebugLinesInTheOrderTheyHappen)
{
    timerAccuracies.clear();
    initSys->sd.sd_event_add_time_relative = recordingAddTimeRelative;
    bus.kill();
    ASSERT_TRUE(initBus());
    EXPECT_EQ(UnixInitSysLink::AWAITED, initSys->dbus->link);
    ASSERT_TRUE(noThrow([this] { IUnixInitSys_activateDBusListener(itf); }));
    bus.restart();
    {
        ManagerStandIn manager(bus.address());
        manager.refuseSubscribe(1);
        ASSERT_TRUE(pumpUntil([&] { return log.contains(7, "subscribed to the manager's signals"); }));
        EXPECT_EQ(UnixInitSysLink::UP, initSys->dbus->link);
    }
    bus.kill();
    ASSERT_TRUE(pumpUntil([&] { return initSys->dbus->link == UnixInitSysLink::LOST; }));
    bus.restart();
    ASSERT_TRUE(pumpUntil([&] { return log.contains(6, "Reconnected to the system bus"); }));
    deinitBus();

    const std::string prefix = "system bus link: ";
    std::vector<std::string> changes;
    for (const std::string& line : linesAt(log, 7)) {
        if (line.rfind(prefix, 0) == 0) {
            changes.push_back(line.substr(prefix.size()));
        }
    }
    const std::vector<std::string> expected = {"down -> awaited", "awaited -> up", "up -> retry due",
                                               "retry due -> up", "up -> lost",    "lost -> up",
                                               "up -> down"};
    EXPECT_EQ(expected, changes);
    // The reconnection's timer and the retry's: one each, created once and armed again after.
    ASSERT_EQ(2u, timerAccuracies.size());
    for (const uint64_t accuracy : timerAccuracies) {
        EXPECT_GT(accuracy, 0u) << "sd-event's default of 250 ms";
        EXPECT_LE(accuracy, UNIX_INIT_SYS_RECONNECT_FIRST_MS * 1000u / 100u) << "more than 1% of a second late";
    }
}

TEST_F(UnixInitSysManagerTest, CallbackMayQueryTheOperatingState)
{
    StateQuery query{itf, "", 0};
    manager.setSystemState("degraded");
    ASSERT_TRUE(listen(queryStateFromCallback, &query));
    manager.emitStartupFinished();
    ASSERT_TRUE(pumpUntil([&] { return query.calls > 0; }));
    EXPECT_EQ(1, query.calls);
    EXPECT_EQ("degraded", query.state);
}

// ---------------------------------------------------------------------------------------------
// An exception thrown by the callback

struct Thrower {
    std::string throwFor;    // the item whose signal makes the callback throw
    std::vector<std::string> seen;
};
int callbackThrowLine = 0;

void throwingCallback(void* userData, const char*, const char*, const char*, const char*,
                      const char* item, const char*)
{
    Thrower* thrower = static_cast<Thrower*>(userData);
    thrower->seen.push_back(text(item));
    if (thrower->throwFor == text(item)) {
        callbackThrowLine = __LINE__ + 1;
        Throw(42, "callback refused %s (%d)", item, 7);
    }
}

TEST_F(UnixInitSysManagerTest, CallbackExceptionLeavesProcessingOnceWithItsOriginalData)
{
    Thrower thrower{"a.target", {}};
    ASSERT_TRUE(listen(throwingCallback, &thrower));
    // Both arrive together: the second one is still queued when the first one's exception
    // leaves processing.
    manager.emit({ManagerSignal::unitNew("a.target"), ManagerSignal::unitNew("b.target")});

    ExceptionInfo thrown{};
    thrown.id = -1;
    ASSERT_TRUE(pumpUntil([] { return false; }, &thrown));
    EXPECT_EQ(42, thrown.id);
    EXPECT_STREQ("callback refused a.target (7)", thrown.msg);
    EXPECT_STREQ(__FILE__, thrown.file);
    EXPECT_STREQ("throwingCallback", thrown.function);
    EXPECT_EQ(callbackThrowLine, thrown.line);
    EXPECT_EQ(std::vector<std::string>{"a.target"}, thrower.seen);

    // Raised once: the object goes on listening and delivers the queued signal and new ones
    // without raising again.
    manager.emitStartupFinished();
    EXPECT_TRUE(pumpUntil([&] { return thrower.seen.size() >= 3; }));
    EXPECT_EQ((std::vector<std::string>{"a.target", "b.target", ""}), thrower.seen);
}

// ---------------------------------------------------------------------------------------------
// Journal lines

struct JournalFake {
    std::vector<std::string> fields;
    int result = 0;
    int error = 0;
};
JournalFake journal;

// Reads the field list like the journal does: "NAME=%d" or "NAME=%s" with one argument each,
// up to a null format.
int fakeJournalSend(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    for (const char* field = format; field != nullptr; field = va_arg(args, const char*)) {
        const std::string f = field;
        const std::string name = f.substr(0, f.size() >= 2 ? f.size() - 2 : 0);
        if (f.size() >= 2 && f.compare(f.size() - 2, 2, "%d") == 0) {
            journal.fields.push_back(name + std::to_string(va_arg(args, int)));
        } else if (f.size() >= 2 && f.compare(f.size() - 2, 2, "%s") == 0) {
            journal.fields.push_back(name + va_arg(args, const char*));
        } else {
            journal.fields.push_back("unexpected field format " + f);
            break;
        }
    }
    va_end(args);
    errno = journal.error;
    return journal.result;
}

class UnixInitSysJournalTest : public testing::Test {
protected:
    UnixInitSysJournalTest() { journal = JournalFake{}; }
    ~UnixInitSysJournalTest() override { UnixInitSys_destroy(initSys); }

    CaptureLog log;
    UnixInitSys* initSys = UnixInitSys_create(log.itf(), APP_NAME, 0);
};

TEST_F(UnixInitSysJournalTest, LineIsSentAsOneRecordWithTheFieldsInOrder)
{
    initSys->sd.sd_journal_send = fakeJournalSend;
    Try {
        IUnixInitSys_logMessage(UnixInitSys_getItfRef(initSys), 3, 128, "watchdogMgr",
                                "feeding stopped");
    } Catch (e) {
        ADD_FAILURE() << e.msg;
    }
    const std::vector<std::string> expected = {
        "PRIORITY=3",       "SYSLOG_FACILITY=128",           "SYSLOG_IDENTIFIER=watchdogMgr",
        "_SYSTEMD_UNIT=vorn-test", "MESSAGE=feeding stopped",
    };
    EXPECT_EQ(expected, journal.fields);
}

TEST_F(UnixInitSysJournalTest, FailedSendThrowsId9WithTheErrnoText)
{
    initSys->sd.sd_journal_send = fakeJournalSend;
    journal.result = -ENOSPC;
    journal.error = ENOSPC;
    bool thrown = false;
    Try {
        IUnixInitSys_logMessage(UnixInitSys_getItfRef(initSys), 6, 128, "system", "hello");
    } Catch (e) {
        thrown = true;
        EXPECT_EQ(9, e.id);
        EXPECT_EQ(std::string("log message to journal: ") + strerror(ENOSPC), e.msg);
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(5u, journal.fields.size());
}

// ---------------------------------------------------------------------------------------------
// Interface record and preconditions

struct Recorder {
    std::vector<std::string> calls;
};
Recorder recorder;
int implTag = 0;
int matchTag = 0;

std::string implName(void* implRef)
{
    return implRef == &implTag ? "impl" : "wrong-impl";
}

void recLogMessage(void* implRef, uint32_t level, int facility, const char* identifier,
                   const char* message)
{
    recorder.calls.push_back(implName(implRef) + " logMessage " + std::to_string(level) + " " +
                             std::to_string(facility) + " " + identifier + " " + message);
}
void recInitDBus(void* implRef) { recorder.calls.push_back(implName(implRef) + " initDBus"); }
void recDeinitDBus(void* implRef) { recorder.calls.push_back(implName(implRef) + " deinitDBus"); }
int recGetEventFd(void* implRef)
{
    recorder.calls.push_back(implName(implRef) + " getEventFd");
    return 42;
}
void recRegisterCallback(void* implRef, DBusSignalCallbackFn callback, void* userData)
{
    recorder.calls.push_back(implName(implRef) + " registerDBusSignalCallback " +
                             (callback == recordSignal ? "recordSignal" : "?") + " " +
                             (userData == &matchTag ? "data" : "?"));
}
void recActivate(void* implRef)
{
    recorder.calls.push_back(implName(implRef) + " activateDBusListener");
}
void recProcess(void* implRef) { recorder.calls.push_back(implName(implRef) + " processDBusEvents"); }
void* recRegisterMatch(void* implRef, const char* sender, const char* path, const char* interface,
                       const char* member)
{
    recorder.calls.push_back(implName(implRef) + " registerDBusSignalMatch " + sender + " " + path +
                             " " + interface + " " + member);
    return &matchTag;
}
void recUnregisterMatch(void* implRef, void* slot)
{
    recorder.calls.push_back(implName(implRef) + " unregisterDBusSignalMatch " +
                             (slot == &matchTag ? "slot" : "?"));
}
const char* recGetOperatingState(void* implRef)
{
    recorder.calls.push_back(implName(implRef) + " getOperatingState");
    return "running";
}

void recStateAnswer(void*, const char*) {}
void recRequestState(void* implRef, OperatingStateCallbackFn callback, void* userData)
{
    recorder.calls.push_back(implName(implRef) + " requestOperatingState " +
                             (callback == recStateAnswer ? "recStateAnswer" : "?") + " " +
                             (userData == &matchTag ? "data" : "?"));
}
void recJobAnswer(void*, const char*, const char*) {}
void recRequestJobs(void* implRef, QueuedJobCallbackFn callback, void* userData)
{
    recorder.calls.push_back(implName(implRef) + " requestQueuedJobs " +
                             (callback == recJobAnswer ? "recJobAnswer" : "?") + " " +
                             (userData == &matchTag ? "data" : "?"));
}
void recCatchUp(void*) {}
void recRegisterCatchUp(void* implRef, ManagerCatchUpCallbackFn callback, void* userData)
{
    recorder.calls.push_back(implName(implRef) + " registerManagerCatchUpCallback " +
                             (callback == recCatchUp ? "recCatchUp" : "?") + " " +
                             (userData == &matchTag ? "data" : "?"));
}

IUnixInitSys* recordingItf()
{
    return IUnixInitSys_ctor(&implTag, recLogMessage, recInitDBus, recDeinitDBus, recGetEventFd,
                             recRegisterCallback, recActivate, recProcess, recRegisterMatch,
                             recUnregisterMatch, recGetOperatingState, recRequestState, recRequestJobs,
                             recRegisterCatchUp);
}

TEST(IUnixInitSys, ForwardersCallTheirSlotWithTheImplementationAndArguments)
{
    recorder = Recorder{};
    IUnixInitSys* itf = recordingItf();
    IUnixInitSys_logMessage(itf, 3, 128, "id", "msg");
    IUnixInitSys_initDBus(itf);
    IUnixInitSys_deinitDBus(itf);
    EXPECT_EQ(42, IUnixInitSys_getEventFileDescriptor(itf));
    IUnixInitSys_registerDBusSignalCallback(itf, recordSignal, &matchTag);
    IUnixInitSys_activateDBusListener(itf);
    IUnixInitSys_processDBusEvents(itf);
    EXPECT_EQ(&matchTag, IUnixInitSys_registerDBusSignalMatch(itf, "svc", "/p", "itf.I", "Sig"));
    IUnixInitSys_unregisterDBusSignalMatch(itf, &matchTag);
    EXPECT_STREQ("running", IUnixInitSys_getOperatingState(itf));
    IUnixInitSys_requestOperatingState(itf, recStateAnswer, &matchTag);
    IUnixInitSys_requestQueuedJobs(itf, recJobAnswer, &matchTag);
    IUnixInitSys_registerManagerCatchUpCallback(itf, recCatchUp, &matchTag);
    IUnixInitSys_destroy(itf);
    IUnixInitSys_destroy(nullptr);

    const std::vector<std::string> expected = {
        "impl logMessage 3 128 id msg",
        "impl initDBus",
        "impl deinitDBus",
        "impl getEventFd",
        "impl registerDBusSignalCallback recordSignal data",
        "impl activateDBusListener",
        "impl processDBusEvents",
        "impl registerDBusSignalMatch svc /p itf.I Sig",
        "impl unregisterDBusSignalMatch slot",
        "impl getOperatingState",
        "impl requestOperatingState recStateAnswer data",
        "impl requestQueuedJobs recJobAnswer data",
        "impl registerManagerCatchUpCallback recCatchUp data",
    };
    EXPECT_EQ(expected, recorder.calls);
}

// The interface built from the recording slots with exactly the reference at index Missing (in
// parameter order, implRef first) null; the child that makes the call never frees it.
template <size_t Missing>
void constructWithout()
{
    const auto unless = [](size_t index, auto value) { return index == Missing ? nullptr : value; };
    (void)IUnixInitSys_ctor(unless(0, static_cast<void*>(&implTag)), unless(1, recLogMessage),
                            unless(2, recInitDBus), unless(3, recDeinitDBus), unless(4, recGetEventFd),
                            unless(5, recRegisterCallback), unless(6, recActivate), unless(7, recProcess),
                            unless(8, recRegisterMatch), unless(9, recUnregisterMatch),
                            unless(10, recGetOperatingState), unless(11, recRequestState),
                            unless(12, recRequestJobs), unless(13, recRegisterCatchUp));
}

// Each reference checked on its own, all others present: the report must name the missing one.
const NullCall IUNIX_INIT_SYS_NULL_CALLS[] = {
    {"WithoutImplRef", constructWithout<0>, "0|Assertion 'implRef != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutLogMessage", constructWithout<1>,
     "0|Assertion 'logMessage != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutInitDBus", constructWithout<2>, "0|Assertion 'initDBus != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutDeinitDBus", constructWithout<3>,
     "0|Assertion 'deinitDBus != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutGetEventFd", constructWithout<4>,
     "0|Assertion 'getEventFd != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutRegisterDBusSignalCallback", constructWithout<5>,
     "0|Assertion 'registerDBusSignalCallback != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutActivateDBusListener", constructWithout<6>,
     "0|Assertion 'activateDBusListener != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutProcessDBusEvents", constructWithout<7>,
     "0|Assertion 'processDBusEvents != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutRegisterDBusSignalMatch", constructWithout<8>,
     "0|Assertion 'registerDBusSignalMatch != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutUnregisterDBusSignalMatch", constructWithout<9>,
     "0|Assertion 'unregisterDBusSignalMatch != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutGetOperatingState", constructWithout<10>,
     "0|Assertion 'getOperatingState != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutRequestOperatingState", constructWithout<11>,
     "0|Assertion 'requestOperatingState != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutRequestQueuedJobs", constructWithout<12>,
     "0|Assertion 'requestQueuedJobs != NULL': function=IUnixInitSys_ctor, line="},
    {"WithoutRegisterManagerCatchUpCallback", constructWithout<13>,
     "0|Assertion 'registerManagerCatchUpCallback != NULL': function=IUnixInitSys_ctor, line="},
    {"ForwarderWithoutInterface", [] { (void)IUnixInitSys_getOperatingState(nullptr); },
     "0|Assertion 'me != NULL': function=IUnixInitSys_getOperatingState, line="},
};

class IUnixInitSysPrecondition : public ::testing::TestWithParam<NullCall> {};

TEST_P(IUnixInitSysPrecondition, NullReferenceIsReportedAndEndsProcess)
{
    expectNullCallReported(GetParam(), "IUnixInitSys.cpp");
}

INSTANTIATE_TEST_SUITE_P(Interface, IUnixInitSysPrecondition, ::testing::ValuesIn(IUNIX_INIT_SYS_NULL_CALLS),
                         nullCallName);

TEST(UnixInitSys, OperationsAssertWithTheStandardAssertion)
{
    const ChildResult result = runInChild([] {
        (void)UnixInitSys_getItfRef(nullptr);
        return 0;
    });
    EXPECT_TRUE(result.killedBy(SIGABRT)) << result.status;
    EXPECT_NE(std::string::npos, result.err.find("me != NULL")) << result.err;
}

}  // namespace
