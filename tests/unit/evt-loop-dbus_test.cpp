#include "event/evt-loop.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include "mono-ms.hpp"
#include "capture-log.hpp"
#include "dbus-fixture.hpp"
#include "event/evt-loop-internal.hpp"
#include "exception/exception-posix.hpp"
#include "initsys-standin.hpp"
#include "sys/UnixInitSys.hpp"

namespace {

// Far above what a loaded machine or an emulator needs; only a hang reaches it.
constexpr uint32_t GUARD_TIMEOUT_MS = 10000;

const char SVC[] = "org.freedesktop.systemd1";
const char PATH[] = "/org/freedesktop/systemd1";
const char ITF[] = "org.freedesktop.systemd1.Manager";
const char SIG_UP[] = "StartupFinished";
const char SIG_UNIT[] = "UnitNew";
const char ITEM_UP[] = "up";
const char ITEM_POWEROFF[] = "poweroff.target";
const char ITEM_REBOOT[] = "reboot.target";

size_t countLine(const CaptureLog& log, unsigned level, const std::string& text)
{
    size_t n = 0;
    for (const auto& line : log.lines()) {
        n += (line.level == level && line.text == text) ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Which registration was called back, in order.

struct Calls {
    std::vector<std::string> tags;
    EvtLoop* loop = nullptr;
    size_t quitAfter = 0;      // quit the loop once this many calls were seen; 0: never
};

struct Registration {
    Calls* calls;
    std::string tag;
    std::function<void()> also;  // run after recording, e.g. to throw or unregister
};

void onSignal(void* userData)
{
    auto* reg = static_cast<Registration*>(userData);
    reg->calls->tags.push_back(reg->tag);
    if (reg->calls->quitAfter != 0 && reg->calls->tags.size() >= reg->calls->quitAfter) {
        EvtLoop_quit(reg->calls->loop);
    }
    if (reg->also) {
        reg->also();
    }
}

struct LoopDeleter {
    void operator()(EvtLoop* loop) const { EvtLoop_destroy(loop); }
};
struct TimerDeleter {
    void operator()(EvtTimer* timer) const { EvtLoop_destroyTimer(timer); }
};

void onGuardElapsed(void* userData)
{
    auto* loop = static_cast<EvtLoop*>(userData);
    ADD_FAILURE() << "the loop was not woken within " << GUARD_TIMEOUT_MS << " ms";
    EvtLoop_quit(loop);
}

// Runs the loop with a guard timer against hangs; the timer is gone again also when the run
// throws.
int runGuarded(EvtLoop* loop)
{
    std::unique_ptr<EvtTimer, TimerDeleter> guard(
        EvtLoop_createAndRegisterTimer(loop, onGuardElapsed, GUARD_TIMEOUT_MS, false, loop));
    EvtLoop_startTimer(guard.get());
    return EvtLoop_run(loop);
}

// ---------------------------------------------------------------------------------------------
// The loop over the test binding.

class EvtLoopDBusTest : public testing::Test {
protected:
    EvtLoopDBusTest()
    {
        calls.loop = loop.get();
        // Each delivery is one round of the loop.
        fake.afterProcess = [this] { EvtLoop_quit(loop.get()); };
    }

    void TearDown() override
    {
        loop.reset();
        // Whatever the test did, destroy gave every bus-level match back once and closed the bus
        // as often as it was opened.
        EXPECT_EQ(0u, fake.liveSlots()) << "bus-level matches left behind";
        EXPECT_EQ(std::vector<std::string>{}, fake.faults);
        EXPECT_EQ(fake.initCount, fake.deinitCount);
    }

    Registration* add(const char* tag)
    {
        regs_.push_back(std::make_unique<Registration>(Registration{&calls, tag, {}}));
        return regs_.back().get();
    }

    void reg(const char* signal, const char* item, Registration* r, const char* service = SVC)
    {
        EvtLoop_registerDBusSignal(loop.get(), fake.itf(), service, PATH, ITF, signal, item,
                                   r != nullptr ? onSignal : nullptr, r);
    }

    void unreg(const char* signal, const char* item, const char* service = SVC)
    {
        EvtLoop_unregisterDBusSignal(loop.get(), fake.itf(), service, PATH, ITF, signal, item);
    }

    // One round of the loop that delivers the signals; returns the tags called in it.
    std::vector<std::string> deliver(const std::vector<BusSignal>& signals)
    {
        calls.tags.clear();
        fake.post(signals);
        EXPECT_EQ(0, runGuarded(loop.get()));
        return calls.tags;
    }

    // Runs step; an exception fails the test instead of ending the run.
    static void noThrow(const std::function<void()>& step)
    {
        Try {
            step();
        } Catch (e) {
            ADD_FAILURE() << "unexpected exception id=" << e.id << " in " << e.function << ": " << e.msg;
        }
    }

    InitSysStandin fake;   // outlives the loop: destroy still calls into it
    CaptureLog log;
    std::unique_ptr<EvtLoop, LoopDeleter> loop{EvtLoop_create(log.itf(), false)};
    Calls calls;

private:
    std::vector<std::unique_ptr<Registration>> regs_;
};

// ---------------------------------------------------------------------------------------------
// Set-up of the bus side and bus-level matches

TEST_F(EvtLoopDBusTest, FirstRegistrationSetsUpTheBusOnceAndSharesMatchesBySignal)
{
    noThrow([this] {
        reg(SIG_UP, ITEM_UP, add("up"));
        reg(SIG_UNIT, ITEM_POWEROFF, add("poweroff"));
        reg(SIG_UNIT, ITEM_REBOOT, add("reboot"));
    });

    const std::string manager = std::string(SVC) + " " + PATH + " " + ITF + " ";
    const std::vector<std::string> expected = {
        "initDBus",
        "getEventFd",
        "registerDBusSignalCallback",
        "registerDBusSignalMatch " + manager + SIG_UP,
        "registerDBusSignalMatch " + manager + SIG_UNIT,
    };
    EXPECT_EQ(expected, fake.calls);
    EXPECT_EQ(2u, fake.liveSlots());
    EXPECT_EQ(loop.get(), fake.callbackCtx);
    EXPECT_EQ(fake.eventFd(), loop->dbusFd);
    EXPECT_EQ(fake.itf(), loop->initSysItfRef);
    EXPECT_EQ(3, loop->dbusCount);

    const std::string added = "added dbus event fd (" + std::to_string(fake.eventFd()) + ") to event loop";
    EXPECT_EQ(1u, countLine(log, 7, added));
    EXPECT_TRUE(log.contains(7, "event loop dbus signal/item=StartupFinished/up successfully created and added"));
    EXPECT_TRUE(log.contains(7, "event loop dbus signal/item=UnitNew/reboot.target successfully created and added"));

    // Filed in registration order under keys counted from DBUS_FD_BASE_NBR. Intended: a D-Bus
    // registration has no descriptor, so the key only files the entry; routing walks the table in
    // this order with the match rule and never looks a key up. What matters here is the order.
    std::vector<int> keys;
    for (EvtEntry* e = loop->dbusTable; e != nullptr; e = static_cast<EvtEntry*>(e->hh.next)) {
        keys.push_back(e->fd);
        EXPECT_EQ(EVT_TYPE_DBUS, e->evtRef->type);
    }
    EXPECT_EQ((std::vector<int>{90001, 90002, 90003}), keys);
}

// A slot lives from the first registration that needs it to the removal of the last one holding it.
TEST_F(EvtLoopDBusTest, SharedMatchIsReleasedWithItsLastRegistration)
{
    noThrow([this] {
        reg(SIG_UNIT, ITEM_POWEROFF, add("poweroff"));
        reg(SIG_UNIT, ITEM_REBOOT, add("reboot"));
    });
    ASSERT_EQ(1u, fake.liveSlots());
    const std::string released = "bus slot for signal=UnitNew successfully unreferenced";

    unreg(SIG_UNIT, ITEM_POWEROFF);
    EXPECT_EQ(1u, fake.liveSlots());
    EXPECT_EQ(0u, countLine(log, 7, released));
    EXPECT_EQ(1, loop->dbusCount);
    EXPECT_EQ((std::vector<std::string>{"reboot"}), deliver({managerSignal(SIG_UNIT, ITEM_REBOOT)}));

    unreg(SIG_UNIT, ITEM_REBOOT);
    EXPECT_EQ(0u, fake.liveSlots());
    EXPECT_EQ(1u, countLine(log, 7, released));
    EXPECT_EQ(0, loop->dbusCount);
    EXPECT_EQ("unregisterDBusSignalMatch UnitNew", fake.calls.back());

    // The bus side stays up without registrations.
    EXPECT_EQ(fake.eventFd(), loop->dbusFd);
    EXPECT_EQ(0, fake.deinitCount);
    EXPECT_EQ(std::vector<std::string>{}, deliver({managerSignal(SIG_UNIT, ITEM_REBOOT)}));
    EXPECT_TRUE(log.contains(7, "dbus signal callback called without a registration: name=UnitNew, item=reboot.target"));

    // A new registration after that asks the bus again.
    noThrow([this] { reg(SIG_UNIT, ITEM_REBOOT, add("reboot again")); });
    EXPECT_EQ(1u, fake.liveSlots());
    EXPECT_EQ(1, fake.initCount);
}

// Names where one is a prefix of the other are different bus-level matches: each gets a slot of
// its own, released exactly once, whichever way round they come and go.
TEST_F(EvtLoopDBusTest, PrefixRelatedSignalNamesHoldSlotsOfTheirOwn)
{
    struct Case {
        const char* first;
        const char* second;
        bool removeFirstFirst;
    };
    const Case cases[] = {
        {"UnitNew", "Unit", true},
        {"UnitNew", "Unit", false},
        {"Unit", "UnitNew", true},
        {"Unit", "UnitNew", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second +
                     (c.removeFirstFirst ? ", first removed first" : ", second removed first"));
        noThrow([&] {
            reg(c.first, "a.target", add("first"));
            reg(c.second, "b.target", add("second"));
        });
        EXPECT_EQ(2u, fake.liveSlots());
        const char* order[2][2] = {{c.first, "a.target"}, {c.second, "b.target"}};
        const int firstOut = c.removeFirstFirst ? 0 : 1;
        unreg(order[firstOut][0], order[firstOut][1]);
        EXPECT_EQ(1u, fake.liveSlots());
        unreg(order[1 - firstOut][0], order[1 - firstOut][1]);
        EXPECT_EQ(0u, fake.liveSlots());
        EXPECT_EQ(0, loop->dbusCount);
    }
}

TEST_F(EvtLoopDBusTest, DestroyReleasesEverySlotOnceThenClosesTheBus)
{
    noThrow([this] {
        reg(SIG_UNIT, ITEM_POWEROFF, add("poweroff"));
        reg(SIG_UP, ITEM_UP, add("up"));
        reg(SIG_UNIT, ITEM_REBOOT, add("reboot"));
        reg(SIG_UNIT, ITEM_REBOOT, add("reboot from elsewhere"), "org.example.Other");
    });
    ASSERT_EQ(3u, fake.liveSlots());
    fake.calls.clear();

    loop.reset();

    // The first UnitNew match stays until its second holder goes.
    const std::vector<std::string> expected = {
        "unregisterDBusSignalMatch StartupFinished",
        "unregisterDBusSignalMatch UnitNew",
        "unregisterDBusSignalMatch UnitNew",
        "deinitDBus",
    };
    EXPECT_EQ(expected, fake.calls);
    EXPECT_EQ(2u, countLine(log, 7, "bus slot for signal=UnitNew successfully unreferenced"));
    EXPECT_EQ(1u, countLine(log, 7, "bus slot for signal=StartupFinished successfully unreferenced"));
}

TEST_F(EvtLoopDBusTest, LoopWithoutRegistrationsNeverTouchesTheBus)
{
    unreg(SIG_UNIT, ITEM_REBOOT);
    EXPECT_TRUE(log.contains(7, "event loop dbus signal/item UnitNew/reboot.target was not found"));
    loop.reset();
    EXPECT_EQ(std::vector<std::string>{}, fake.calls);
}

// ---------------------------------------------------------------------------------------------
// Routing of received signals

struct RouteCase {
    const char* name;
    BusSignal signal;
    const char* calledTag;   // null: nobody
};

void PrintTo(const RouteCase& c, std::ostream* os)
{
    *os << c.name;
}

// The state marking's three registrations, in its order.
class EvtLoopDBusMarkingTest : public EvtLoopDBusTest {
protected:
    void SetUp() override
    {
        noThrow([this] {
            reg(SIG_UP, ITEM_UP, add("up"));
            reg(SIG_UNIT, ITEM_POWEROFF, add("poweroff"));
            reg(SIG_UNIT, ITEM_REBOOT, add("reboot"));
        });
    }
};

class EvtLoopDBusRouteTest : public EvtLoopDBusMarkingTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(EvtLoopDBusRouteTest, ReceivedSignalGoesToTheOldestMatchingRegistration)
{
    const RouteCase& c = GetParam();
    const std::vector<std::string> tags = deliver({c.signal});

    if (c.calledTag == nullptr) {
        EXPECT_EQ(std::vector<std::string>{}, tags);
        EXPECT_TRUE(log.contains(7, std::string("dbus signal callback called without a registration: name=") +
                                        c.signal.member + ", item=" +
                                        (c.signal.item != nullptr ? c.signal.item : "(none)")));
    } else {
        EXPECT_EQ(std::vector<std::string>{c.calledTag}, tags);
    }
}

const RouteCase ROUTE_CASES[] = {
    {"RebootTarget", managerSignal(SIG_UNIT, ITEM_REBOOT), "reboot"},
    {"PoweroffTarget", managerSignal(SIG_UNIT, ITEM_POWEROFF), "poweroff"},
    {"ItemPrefixReboot", managerSignal(SIG_UNIT, "reboot"), "reboot"},
    // An empty item names no unit: it must not reach the oldest registration (power-off).
    {"EmptyItemReachesNoUnit", managerSignal(SIG_UNIT, ""), nullptr},
    // Intended: an absent item is not compared, which is what lets StartupFinished (no string
    // argument) reach its registration. The manager's unit signals always carry their unit.
    {"NoItemLeavesItOut", managerSignal(SIG_UNIT, nullptr), "poweroff"},
    {"StartupFinishedWithoutItem", managerSignal(SIG_UP, nullptr), "up"},
    {"ItemLongerThanRegistered", managerSignal(SIG_UNIT, "reboot.target.wants"), nullptr},
    {"UnregisteredUnit", managerSignal(SIG_UNIT, "halt.target"), nullptr},
    {"OtherMember", managerSignal("UnitRemoved", ITEM_REBOOT), nullptr},
    {"OtherInterface", {nullptr, PATH, "org.freedesktop.DBus.Properties", SIG_UNIT, ITEM_REBOOT, "so"}, nullptr},
    {"OtherPath", {nullptr, "/org/freedesktop/systemd1/unit/reboot_2etarget", ITF, SIG_UNIT, ITEM_REBOOT, "so"}, nullptr},
    {"DestinationIsComparedWhenGiven", {SVC, PATH, ITF, SIG_UNIT, ITEM_REBOOT, "so"}, "reboot"},
    {"ForeignDestination", {":1.42", PATH, ITF, SIG_UNIT, ITEM_REBOOT, "so"}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Manager, EvtLoopDBusRouteTest, testing::ValuesIn(ROUTE_CASES),
                         [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// A registration that names its arguments gets only signals that carry exactly those: a signal
// that would reach it with others is dropped with a warning, and goes to no other registration.
TEST_F(EvtLoopDBusTest, SignalWithOtherArgumentsThanRegisteredIsDroppedWithAWarning)
{
    noThrow([this] {
        EvtLoop_registerDBusSignal(loop.get(), fake.itf(), SVC, PATH, ITF, SIG_UP, ITEM_UP, onSignal, add("up"),
                                   "tttttt");
        EvtLoop_registerDBusSignal(loop.get(), fake.itf(), SVC, PATH, ITF, "JobNew", ITEM_POWEROFF, onSignal,
                                   add("poweroff"), "uos");
        EvtLoop_registerDBusSignal(loop.get(), fake.itf(), SVC, PATH, ITF, "JobNew", ITEM_REBOOT, onSignal,
                                   add("reboot"), "uos");
    });
    const struct {
        BusSignal signal;
        const char* calledTag;   // null: dropped
        const char* warning;
    } cases[] = {
        {managerSignal(SIG_UP, nullptr), "up", nullptr},
        {managerSignal("JobNew", ITEM_REBOOT), "reboot", nullptr},
        {{nullptr, PATH, ITF, SIG_UP, nullptr, "ttt"}, nullptr,
         "Ignoring dbus signal StartupFinished with arguments 'ttt' instead of 'tttttt'"},
        {{nullptr, PATH, ITF, SIG_UP, "up", "s"}, nullptr,
         "Ignoring dbus signal StartupFinished with arguments 's' instead of 'tttttt'"},
        // No text argument: no item to compare, the oldest JobNew registration (power-off) would
        // take it.
        {{nullptr, PATH, ITF, "JobNew", nullptr, "uo"}, nullptr,
         "Ignoring dbus signal JobNew with arguments 'uo' instead of 'uos'"},
        {{nullptr, PATH, ITF, "JobNew", ITEM_REBOOT, "s"}, nullptr,
         "Ignoring dbus signal JobNew with arguments 's' instead of 'uos'"},
        {{nullptr, PATH, ITF, "JobNew", ITEM_REBOOT, nullptr}, nullptr,
         "Ignoring dbus signal JobNew with arguments '' instead of 'uos'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signal.member) + " " + (c.signal.signature ? c.signal.signature : "-"));
        log.clear();
        const std::vector<std::string> tags = deliver({c.signal});
        EXPECT_EQ(c.calledTag != nullptr ? std::vector<std::string>{c.calledTag} : std::vector<std::string>{}, tags);
        if (c.warning != nullptr) {
            EXPECT_EQ(std::vector<std::string>{c.warning}, linesAt(log, 4));
        } else {
            EXPECT_TRUE(linesAt(log, 4).empty());
        }
    }
}

TEST_F(EvtLoopDBusMarkingTest, RoutingIsNarratedWithTheReceivedAndTheRegisteredTexts)
{
    deliver({managerSignal(SIG_UNIT, "reboot"), managerSignal(SIG_UP, nullptr)});
    EXPECT_EQ((std::vector<std::string>{"reboot", "up"}), calls.tags);
    const std::vector<std::string> expected = {
        "dbus signal match callback: svc=(none), path=/org/freedesktop/systemd1, "
        "itf=org.freedesktop.systemd1.Manager, signal=UnitNew, item=reboot",
        "calling dbus signal callback for signal/item=UnitNew/reboot.target",
        "dbus signal match callback: svc=(none), path=/org/freedesktop/systemd1, "
        "itf=org.freedesktop.systemd1.Manager, signal=StartupFinished, item=(none)",
        "calling dbus signal callback for signal/item=StartupFinished/up",
    };
    std::vector<std::string> routing;
    for (const std::string& line : linesAt(log, 7)) {
        if (line.rfind("dbus signal match", 0) == 0 || line.rfind("calling dbus", 0) == 0) {
            routing.push_back(line);
        }
    }
    EXPECT_EQ(expected, routing);
}

TEST_F(EvtLoopDBusTest, OnlyTheOlderOfTwoMatchingRegistrationsIsCalled)
{
    noThrow([this] {
        reg(SIG_UNIT, ITEM_REBOOT, add("older"));
        reg(SIG_UNIT, ITEM_REBOOT, add("younger"));
    });
    EXPECT_EQ((std::vector<std::string>{"older"}), deliver({managerSignal(SIG_UNIT, ITEM_REBOOT)}));

    unreg(SIG_UNIT, ITEM_REBOOT);
    EXPECT_EQ((std::vector<std::string>{"younger"}), deliver({managerSignal(SIG_UNIT, ITEM_REBOOT)}));
}

// A matching registration without a callback still takes the signal: younger ones do not see it.
TEST_F(EvtLoopDBusTest, RegistrationWithoutCallbackConsumesItsSignal)
{
    noThrow([this] {
        reg(SIG_UNIT, ITEM_REBOOT, nullptr);
        reg(SIG_UNIT, ITEM_REBOOT, add("younger"));
    });
    EXPECT_EQ(std::vector<std::string>{}, deliver({managerSignal(SIG_UNIT, ITEM_REBOOT)}));
    EXPECT_TRUE(log.contains(7, "no callback function for dbus signal/item=UnitNew/reboot.target"));
}

// ---------------------------------------------------------------------------------------------
// Failures

int throwLine = 0;

void throwRelayStuck()
{
    throwLine = __LINE__ + 1;
    Throw(42, "Relay %d stuck: %s", 3, strerror(EBUSY));
}

// Raised inside the bus binding's processing, it leaves EvtLoop_run unchanged; the loop serves
// the next signal when it is run again.
TEST_F(EvtLoopDBusTest, ExceptionsDuringProcessingLandInTheCallersFrame)
{
    Registration* failing = add("failing");
    failing->also = throwRelayStuck;
    noThrow([&] {
        reg(SIG_UNIT, ITEM_REBOOT, failing);
        reg(SIG_UP, ITEM_UP, add("up"));
    });

    struct Case {
        const char* name;
        bool processThrows;
        int32_t id;
        std::string msg;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"signal callback", false, 42, std::string("Relay 3 stuck: ") + strerror(EBUSY), {"failing"}},
        {"bus processing", true, 35, std::string("sd event dispatch failed: ") + strerror(EIO), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.tags.clear();
        fake.processThrows = c.processThrows;
        // The signal behind the failing one is not served in the failed round.
        fake.post({managerSignal(SIG_UNIT, ITEM_REBOOT), managerSignal(SIG_UP, nullptr)});
        bool returned = false;
        bool caught = false;
        Try {
            runGuarded(loop.get());
            returned = true;
        } Catch (e) {
            caught = true;
            EXPECT_EQ(c.id, e.id);
            EXPECT_EQ(c.msg, e.msg);
            if (!c.processThrows) {
                EXPECT_EQ(throwLine, e.line);
                EXPECT_STREQ("throwRelayStuck", e.function);
                EXPECT_STREQ(__FILE__, e.file);
            }
        }
        EXPECT_FALSE(returned);
        EXPECT_TRUE(caught);
        EXPECT_EQ(c.tags, calls.tags);
        EXPECT_FALSE(loop->hasPendingException);
        fake.processThrows = false;
    }

    EXPECT_EQ((std::vector<std::string>{"up"}), deliver({managerSignal(SIG_UP, nullptr)}));
}

// A set-up that fails halfway leaves the loop as if there had been no registration: the bus is
// closed again, and the next registration starts from the beginning.
TEST_F(EvtLoopDBusTest, FailedSetUpLeavesNothingBehind)
{
    // A descriptor number beyond what libevent's table of descriptors can grow to: it refuses
    // to add it (whatever its backend).
    constexpr int unwatchableFd = INT_MAX / 2 + 1;

    struct Case {
        const char* name;
        bool initThrows;
        int eventFd;    // -2: the fake's pipe
        int32_t id;
        const char* msg;
        std::vector<std::string> calls;
    };
    const std::string openFailed = std::string("Failed to open sd bus: ") + strerror(ENOENT);
    const Case cases[] = {
        {"bus does not open", true, -2, 5, openFailed.c_str(), {"initDBus", "deinitDBus"}},
        {"no event descriptor", false, -1, 3, "Creating dbus event with libevent",
         {"initDBus", "getEventFd", "deinitDBus"}},
        {"descriptor libevent cannot watch", false, unwatchableFd, 7, "Adding created dbus event to event loop",
         {"initDBus", "getEventFd", "deinitDBus"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.calls.clear();
        fake.initThrows = c.initThrows;
        fake.eventFdOverride = c.eventFd;
        bool caught = false;
        Try {
            reg(SIG_UNIT, ITEM_REBOOT, add("reboot"));
        } Catch (e) {
            caught = true;
            EXPECT_EQ(c.id, e.id);
            EXPECT_STREQ(c.msg, e.msg);
        }
        EXPECT_TRUE(caught);
        EXPECT_EQ(c.calls, fake.calls);
        EXPECT_EQ(-1, loop->dbusFd);
        EXPECT_EQ(nullptr, loop->initSysItfRef);
        EXPECT_EQ(nullptr, loop->dbusEvt);
        EXPECT_EQ(nullptr, loop->dbusTable);
        EXPECT_EQ(0, loop->dbusCount);
    }
    for (const std::string& line : linesAt(log, 7)) {
        EXPECT_NE(0u, line.rfind("added dbus event fd", 0)) << line;
    }

    fake.initThrows = false;
    fake.eventFdOverride = -2;
    noThrow([this] { reg(SIG_UNIT, ITEM_REBOOT, add("reboot")); });
    EXPECT_EQ(fake.eventFd(), loop->dbusFd);
    EXPECT_EQ((std::vector<std::string>{"reboot"}), deliver({managerSignal(SIG_UNIT, ITEM_REBOOT)}));
}

TEST_F(EvtLoopDBusTest, FailedMatchRegistrationKeepsTheBusAndNoRecord)
{
    fake.matchThrows = true;
    bool caught = false;
    Try {
        reg(SIG_UNIT, ITEM_REBOOT, add("reboot"));
    } Catch (e) {
        caught = true;
        EXPECT_EQ(7, e.id);
        EXPECT_EQ(std::string("Registering dbus signal=UnitNew match: ") + strerror(EINVAL), e.msg);
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(nullptr, loop->dbusTable);
    EXPECT_EQ(0, loop->dbusCount);
    EXPECT_EQ(fake.eventFd(), loop->dbusFd);

    fake.matchThrows = false;
    noThrow([this] { reg(SIG_UNIT, ITEM_REBOOT, add("reboot")); });
    ASSERT_NE(nullptr, loop->dbusTable);
    EXPECT_EQ(90001, loop->dbusTable->fd);
    EXPECT_EQ(1, fake.initCount);
    EXPECT_EQ((std::vector<std::string>{"reboot"}), deliver({managerSignal(SIG_UNIT, ITEM_REBOOT)}));
}

// ---------------------------------------------------------------------------------------------
// End to end: the real binding on a private system bus, the manager's stand-in sending.

struct InitSysDeleter {
    void operator()(UnixInitSys* me) const { UnixInitSys_destroy(me); }
};

class EvtLoopDBusBusTest : public testing::Test {
protected:
    EvtLoopDBusBusTest() { calls.loop = loop.get(); }

    void TearDown() override
    {
        loop.reset();
        // Destroy closed the bus: no reference to the thread's default sd-event loop is left.
        EXPECT_EQ(0, sd_event_default(nullptr)) << "the bus was not closed by the loop";
    }

    // The state marking's registrations, then the listener, as it does after daemonizing.
    void listen()
    {
        Try {
            EvtLoop_registerDBusSignal(loop.get(), itf, MANAGER_SERVICE, MANAGER_OBJECT_PATH, MANAGER_INTERFACE,
                                       SIG_UP, ITEM_UP, onSignal, &up);
            EvtLoop_registerDBusSignal(loop.get(), itf, MANAGER_SERVICE, MANAGER_OBJECT_PATH, MANAGER_INTERFACE,
                                       SIG_UNIT, ITEM_POWEROFF, onSignal, &poweroff);
            EvtLoop_registerDBusSignal(loop.get(), itf, MANAGER_SERVICE, MANAGER_OBJECT_PATH, MANAGER_INTERFACE,
                                       SIG_UNIT, ITEM_REBOOT, onSignal, &reboot);
            IUnixInitSys_activateDBusListener(itf);
        } Catch (e) {
            FAIL() << "bus set-up failed: id=" << e.id << " " << e.msg;
        }
        waitForMatches();
    }

    // The binding adds its matches without waiting: the bus routes signals to them once it has
    // answered, which the loop processes.
    void waitForMatches()
    {
        struct Wait {
            const CaptureLog* log;
            EvtLoop* loop;
        } wait{&initSysLog, loop.get()};
        std::unique_ptr<EvtTimer, TimerDeleter> poll(EvtLoop_createAndRegisterTimer(
            loop.get(),
            [](void* userData) {
                auto* w = static_cast<Wait*>(userData);
                if (w->log->contains(7, "dbus signal match for signal=StartupFinished in place") &&
                    w->log->contains(7, "dbus signal match for signal=UnitNew in place")) {
                    EvtLoop_quit(w->loop);
                }
            },
            5, true, &wait));
        EvtLoop_startTimer(poll.get());
        Try {
            EXPECT_EQ(0, runGuarded(loop.get()));
        } Catch (e) {
            ADD_FAILURE() << "unexpected exception id=" << e.id << " in " << e.function << ": " << e.msg;
        }
        EXPECT_TRUE(initSysLog.contains(7, "dbus signal match for signal=UnitNew in place"));
    }

    // Runs the loop until `count` callbacks were seen in total; an exception fails the test.
    void runUntil(size_t count)
    {
        calls.quitAfter = count;
        const long long start = monoMs();
        Try {
            EXPECT_EQ(0, runGuarded(loop.get()));
        } Catch (e) {
            ADD_FAILURE() << "unexpected exception id=" << e.id << " in " << e.function << ": " << e.msg;
        }
        EXPECT_LT(monoMs() - start, static_cast<long long>(GUARD_TIMEOUT_MS));
    }

    PrivateSystemBus bus;
    ScopedSystemBusAddress busEnv{bus.address()};
    ManagerStandIn manager{bus.address()};
    CaptureLog initSysLog;
    CaptureLog log;
    std::unique_ptr<UnixInitSys, InitSysDeleter> initSys{UnixInitSys_create(initSysLog.itf(), "vorn-test", 1)};
    IUnixInitSys* itf = UnixInitSys_getItfRef(initSys.get());
    std::unique_ptr<EvtLoop, LoopDeleter> loop{EvtLoop_create(log.itf(), false)};
    Calls calls;
    Registration up{&calls, "up", {}};
    Registration poweroff{&calls, "poweroff", {}};
    Registration reboot{&calls, "reboot", {}};
};

TEST_F(EvtLoopDBusBusTest, ManagerSignalsReachTheirRegistrationsInsideRun)
{
    listen();
    ASSERT_GE(loop->dbusFd, 0);

    manager.emitUnitNew(ITEM_REBOOT);
    runUntil(1);
    EXPECT_EQ((std::vector<std::string>{"reboot"}), calls.tags);
    EXPECT_TRUE(log.contains(7, "dbus signal match callback: svc=(none), path=/org/freedesktop/systemd1, "
                                "itf=org.freedesktop.systemd1.Manager, signal=UnitNew, item=reboot.target"));

    manager.emitStartupFinished();
    runUntil(2);
    EXPECT_EQ((std::vector<std::string>{"reboot", "up"}), calls.tags);

    // Back to back: both are served, in the order they were sent.
    manager.emit({ManagerSignal::unitNew(ITEM_POWEROFF), ManagerSignal::startupFinished()});
    runUntil(4);
    EXPECT_EQ((std::vector<std::string>{"reboot", "up", "poweroff", "up"}), calls.tags);
    // One bus-level match per signal name.
    EXPECT_EQ(2u, countLine(initSysLog, 7, "register dbus signal match for signal=UnitNew") +
                      countLine(initSysLog, 7, "register dbus signal match for signal=StartupFinished"));
}

TEST_F(EvtLoopDBusBusTest, ThrowingCallbackLandsInTheCallersFrameAndTheLoopListensOn)
{
    reboot.also = throwRelayStuck;
    listen();

    manager.emitUnitNew(ITEM_REBOOT);
    bool returned = false;
    bool caught = false;
    Try {
        runGuarded(loop.get());
        returned = true;
    } Catch (e) {
        caught = true;
        EXPECT_EQ(42, e.id);
        EXPECT_EQ(std::string("Relay 3 stuck: ") + strerror(EBUSY), e.msg);
        EXPECT_EQ(throwLine, e.line);
        EXPECT_STREQ("throwRelayStuck", e.function);
        EXPECT_STREQ(__FILE__, e.file);
    }
    EXPECT_FALSE(returned);
    EXPECT_TRUE(caught);
    EXPECT_EQ((std::vector<std::string>{"reboot"}), calls.tags);

    manager.emitStartupFinished();
    runUntil(2);
    EXPECT_EQ((std::vector<std::string>{"reboot", "up"}), calls.tags);
}

}  // namespace
