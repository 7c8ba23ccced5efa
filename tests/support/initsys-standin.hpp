#pragma once
/*
 * An init-system binding built from test slots, for code that listens to the service manager
 * through the loop. It records what it is asked, hands out match slots it can account for, and
 * exposes a real pipe as the bus's event descriptor: posting signals makes the pipe readable, and
 * the loop's processing delivers them to the callback the loop registered, as the bus would.
 * A state query and a query of the queued jobs are answered in the processing round after they
 * were asked (or, while answers are held, once they are released), as the manager's replies
 * would come in; a failed query is never answered, as the binding drops it after logging.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "exception/exception-posix.hpp"
#include "sys/IUnixInitSys.hpp"

struct BusSignal {
    const char* destination;
    const char* path;
    const char* itf;
    const char* member;
    const char* item;        // null: the signal has no text argument (StartupFinished)
    const char* signature;   // null: "" on delivery
};

// The arguments the manager sends with its signals.
inline const char* managerSignature(const char* member)
{
    const std::string name = member;
    if (name == "StartupFinished") {
        return "tttttt";
    }
    if (name == "JobNew" || name == "JobRemoved") {
        return name == "JobNew" ? "uos" : "uoss";
    }
    if (name == "UnitNew" || name == "UnitRemoved") {
        return "so";
    }
    return "";
}

// Broadcast by the manager: no destination, the manager's arguments.
inline BusSignal managerSignal(const char* member, const char* item)
{
    return {nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", member, item,
            managerSignature(member)};
}

class InitSysStandin {
public:
    InitSysStandin()
    {
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            ADD_FAILURE() << "pipe2: " << strerror(errno);
        }
        itf_ = IUnixInitSys_ctor(this, logMessage, initDBus, deinitDBus, getEventFd, registerCallback,
                                 activate, process, registerMatch, unregisterMatch, getOperatingState,
                                 requestOperatingState, requestQueuedJobs, registerCatchUpCallback);
    }
    ~InitSysStandin()
    {
        IUnixInitSys_destroy(itf_);
        for (int fd : pipe_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    InitSysStandin(const InitSysStandin&) = delete;
    InitSysStandin& operator=(const InitSysStandin&) = delete;

    IUnixInitSys* itf() const { return itf_; }
    int eventFd() const { return pipe_[0]; }

    // Queues signals and makes the descriptor readable.
    void post(const std::vector<BusSignal>& signals)
    {
        queued_.insert(queued_.end(), signals.begin(), signals.end());
        wake();
    }

    // Lets held answers go out in the next processing round.
    void releaseStateAnswer()
    {
        holdStateAnswer = false;
        wake();
    }

    // As the binding does after a gap (a lost connection back, the manager back, a retry): calls
    // the catch-up callback from a processing round.
    void postCatchUp()
    {
        catchUpPending_ = true;
        wake();
    }

    std::vector<std::string> calls;        // operations in the order they were called
    std::vector<std::string> faults;       // slots released twice or never handed out
    int initCount = 0;
    int deinitCount = 0;
    DBusSignalCallbackFn callback = nullptr;
    void* callbackCtx = nullptr;
    std::function<void()> afterProcess;    // run once the queued signals were delivered

    // What the manager answers when asked for the system state.
    std::string operatingState = "running";
    int stateQueries = 0;            // blocking and asynchronous queries
    bool stateAnswerPending = false;
    bool holdStateAnswer = false;    // the manager is busy: the answer waits
    ManagerCatchUpCallbackFn catchUpCallback = nullptr;
    void* catchUpCallbackCtx = nullptr;

    // What the manager has queued when asked for its jobs, by unit name.
    std::vector<std::string> queuedJobs;
    int jobQueries = 0;
    bool jobsAnswerPending = false;

    // Failures to inject.
    bool initThrows = false;
    int eventFdOverride = -2;              // -2: the pipe
    bool matchThrows = false;
    bool processThrows = false;
    bool stateQueryThrows = false;         // the blocking query throws, an asynchronous one is dropped

    size_t liveSlots() const { return live_.size(); }

private:
    static InitSysStandin* self(void* implRef) { return static_cast<InitSysStandin*>(implRef); }

    static void logMessage(void*, uint32_t, int, const char*, const char*) {}

    static void initDBus(void* implRef)
    {
        InitSysStandin* me = self(implRef);
        me->calls.push_back("initDBus");
        me->initCount++;
        if (me->initThrows) {
            Throw(EXC_OPEN, "Failed to open sd bus: %s", strerror(ENOENT));
        }
    }

    static void deinitDBus(void* implRef)
    {
        InitSysStandin* me = self(implRef);
        me->calls.push_back("deinitDBus");
        me->deinitCount++;
        me->callback = nullptr;
        me->callbackCtx = nullptr;
    }

    static int getEventFd(void* implRef)
    {
        InitSysStandin* me = self(implRef);
        me->calls.push_back("getEventFd");
        return me->eventFdOverride != -2 ? me->eventFdOverride : me->pipe_[0];
    }

    static void registerCallback(void* implRef, DBusSignalCallbackFn callback, void* userData)
    {
        InitSysStandin* me = self(implRef);
        me->calls.push_back("registerDBusSignalCallback");
        me->callback = callback;
        me->callbackCtx = userData;
    }

    static void activate(void* implRef) { self(implRef)->calls.push_back("activateDBusListener"); }

    static void process(void* implRef)
    {
        InitSysStandin* me = self(implRef);
        me->calls.push_back("processDBusEvents");
        char drain[16];
        while (read(me->pipe_[0], drain, sizeof(drain)) > 0) {
        }
        // Taken off the queue first: a failed round, or a callback that throws, consumes what
        // was pending, as on the bus.
        std::vector<BusSignal> signals;
        signals.swap(me->queued_);
        if (me->processThrows) {
            Throw(EXC_DBUS_PROCESSING, "sd event dispatch failed: %s", strerror(EIO));
        }
        for (const BusSignal& s : signals) {
            if (me->callback == nullptr) {
                ADD_FAILURE() << "signal processed without a callback";
                break;
            }
            me->callback(me->callbackCtx, s.destination, s.path, s.itf, s.member, s.item,
                         s.signature != nullptr ? s.signature : "");
        }
        if (me->catchUpPending_) {
            me->catchUpPending_ = false;
            if (me->catchUpCallback != nullptr) {
                me->catchUpCallback(me->catchUpCallbackCtx);
            }
        }
        if (me->stateAnswerPending && !me->holdStateAnswer) {
            me->stateAnswerPending = false;
            if (!me->stateQueryThrows && me->stateCallback_ != nullptr) {
                me->stateCallback_(me->stateCallbackCtx_, me->operatingState.c_str());
            }
        }
        if (me->jobsAnswerPending && !me->holdStateAnswer) {
            me->jobsAnswerPending = false;
            // A copy: a callback may change what is queued.
            const std::vector<std::string> jobs = me->queuedJobs;
            for (const std::string& unit : jobs) {
                if (me->jobCallback_ != nullptr) {
                    me->jobCallback_(me->jobCallbackCtx_, unit.c_str(), "start");
                }
            }
        }
        if (me->afterProcess) {
            me->afterProcess();
        }
    }

    static void* registerMatch(void* implRef, const char* sender, const char* path, const char* interface,
                               const char* member)
    {
        InitSysStandin* me = self(implRef);
        me->calls.push_back(std::string("registerDBusSignalMatch ") + sender + " " + path + " " + interface +
                            " " + member);
        if (me->matchThrows) {
            Throw(EXC_ADD, "Registering dbus signal=%s match: %s", member, strerror(EINVAL));
        }
        // Distinct addresses that are never dereferenced.
        void* slot = &me->slotStore_[me->nextSlot_++ % sizeof(me->slotStore_)];
        me->live_[slot] = member;
        return slot;
    }

    static void unregisterMatch(void* implRef, void* slot)
    {
        InitSysStandin* me = self(implRef);
        auto it = me->live_.find(slot);
        if (it == me->live_.end()) {
            me->faults.push_back("released a slot that is not live");
            me->calls.push_back("unregisterDBusSignalMatch ?");
            return;
        }
        me->calls.push_back("unregisterDBusSignalMatch " + it->second);
        me->live_.erase(it);
    }

    static const char* getOperatingState(void* implRef)
    {
        InitSysStandin* me = self(implRef);
        me->stateQueries++;
        if (me->stateQueryThrows) {
            Throw(EXC_READ, "Failed querying the system state: %s", strerror(ETIMEDOUT));
        }
        return me->operatingState.c_str();
    }

    static void requestOperatingState(void* implRef, OperatingStateCallbackFn callback, void* userData)
    {
        InitSysStandin* me = self(implRef);
        me->calls.push_back("requestOperatingState");
        me->stateQueries++;
        me->stateCallback_ = callback;
        me->stateCallbackCtx_ = userData;
        me->stateAnswerPending = true;
        me->wake();
    }

    static void requestQueuedJobs(void* implRef, QueuedJobCallbackFn callback, void* userData)
    {
        InitSysStandin* me = self(implRef);
        me->calls.push_back("requestQueuedJobs");
        me->jobQueries++;
        me->jobCallback_ = callback;
        me->jobCallbackCtx_ = userData;
        me->jobsAnswerPending = true;
        me->wake();
    }

    static void registerCatchUpCallback(void* implRef, ManagerCatchUpCallbackFn callback, void* userData)
    {
        InitSysStandin* me = self(implRef);
        me->calls.push_back("registerManagerCatchUpCallback");
        me->catchUpCallback = callback;
        me->catchUpCallbackCtx = userData;
    }

    void wake()
    {
        ASSERT_EQ(1, write(pipe_[1], "x", 1)) << strerror(errno);
    }

    IUnixInitSys* itf_ = nullptr;
    OperatingStateCallbackFn stateCallback_ = nullptr;
    void* stateCallbackCtx_ = nullptr;
    QueuedJobCallbackFn jobCallback_ = nullptr;
    void* jobCallbackCtx_ = nullptr;
    bool catchUpPending_ = false;
    int pipe_[2] = {-1, -1};
    std::vector<BusSignal> queued_;
    char slotStore_[64] = {};
    size_t nextSlot_ = 0;
    std::map<void*, std::string> live_;
};
