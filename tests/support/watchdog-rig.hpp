#pragma once
/*
 * The watchdog manager inside one real loop: real files in a temporary directory stand in for the
 * broker's attributes and, in mock mode, for the watchdog device; a test timer plays the broker,
 * and a dispatcher like the manager's carries the verdicts from the syncer to the watchdog
 * manager. Feeds are counted in the mock device file once it is closed.
 *
 * The test's own work (the broker, the bookkeeping) is marked with alloc_count::Pause and, on
 * request, every file operation with alloc_count::Inside: a program that counts allocations tells
 * the manager's own from the rest; any other program counts nothing.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "alloc-count.hpp"
#include "file-text.hpp"
#include "guard-timer.hpp"
#include "mono-ms.hpp"
#include "temp-dir.hpp"
#include "throw-outcome.hpp"
#include "EvtLoopSyncer.hpp"
#include "event/evt-loop.hpp"
#include "exception/exception-posix.hpp"
#include "file/FileOperation.hpp"
#include "watchdog/SystemWatchdog.hpp"
#include "watchdog/WatchdogMgr.hpp"

// Hands every operation on to a real file-operation object and marks the time spent inside,
// so that allocations there can be told from the rest of a round. On request the next reads and
// writes fail, as a driver's do: a read or an update (the ping files) throws like the real one,
// an appending write (the mock device's keep-alive) returns 0 with errno set, like write(2).
struct Forwarder {
    IFileOperation* real;
    int failErrno = 0;
    unsigned failures = 0;      // how many of the next reads and writes fail with failErrno
};

inline bool failNow(void* implRef)
{
    auto* forwarder = static_cast<Forwarder*>(implRef);
    if (forwarder->failures == 0) {
        return false;
    }
    --forwarder->failures;
    errno = forwarder->failErrno;
    return true;
}

inline IFileOperation* real(void* implRef)
{
    return static_cast<Forwarder*>(implRef)->real;
}

inline IFileOperation* createForwardingItf(Forwarder* forwarder)
{
    return IFileOperation_ctor(
        forwarder,
        [](void* i) {
            alloc_count::Inside in;
            return IFileOperation_isFileOpen(real(i));
        },
        [](void* i, const char* name, const char* mode) {
            alloc_count::Inside in;
            IFileOperation_open(real(i), name, mode);
        },
        [](void* i) {
            alloc_count::Inside in;
            IFileOperation_close(real(i));
        },
        [](void* i) {
            alloc_count::Inside in;
            return IFileOperation_getFileName(real(i));
        },
        [](void* i, const void* data, size_t length) -> size_t {
            alloc_count::Inside in;
            if (failNow(i)) {
                return 0;
            }
            return IFileOperation_writeToFile(real(i), data, length);
        },
        [](void* i, uint32_t offset, const void* data, size_t length) {
            alloc_count::Inside in;
            if (failNow(i)) {
                Throw(EXC_WRITE, "Could not write data to %s: %s", IFileOperation_getFileName(real(i)),
                      strerror(errno));
            }
            return IFileOperation_writeUpdateToFile(real(i), offset, data, length);
        },
        [](void* i, void* buffer, size_t length, uint32_t offset) {
            alloc_count::Inside in;
            if (failNow(i)) {
                Throw(EXC_READ, "Could not read from %s: %s", IFileOperation_getFileName(real(i)), strerror(errno));
            }
            return IFileOperation_readFromFile(real(i), buffer, length, offset);
        },
        [](void* i, uint32_t line, char* buffer, size_t length) {
            alloc_count::Inside in;
            IFileOperation_readLineFromFile(real(i), line, buffer, length);
        },
        [](void* i, const char* from, const char* to) {
            alloc_count::Inside in;
            IFileOperation_move(real(i), from, to);
        },
        [](void* i, const char* from, const char* to) {
            alloc_count::Inside in;
            IFileOperation_copy(real(i), from, to);
        },
        [](void* i, const char* path) {
            alloc_count::Inside in;
            IFileOperation_delete(real(i), path);
        },
        [](void* i, const char* path, mode_t mode) {
            alloc_count::Inside in;
            IFileOperation_createDirectory(real(i), path, mode);
        },
        [](void* i, const char* name) {
            alloc_count::Inside in;
            return IFileOperation_isExist(real(i), name);
        },
        [](void* i, const char* path) {
            alloc_count::Inside in;
            return IFileOperation_isDirectory(real(i), path);
        },
        [](void* i) {
            alloc_count::Inside in;
            return IFileOperation_getFiledescriptor(real(i));
        });
}

// What the broker answers to the request text.
using BrokerFn = std::function<std::string(const std::string& request)>;

inline std::string echo(const std::string& request)
{
    return request;
}

// Directory, files, loop, syncer with a dispatcher like the manager's, the broker timer and the
// watchdog manager over a mock device. Everything is released by the destructor.
class WatchdogRig {
public:
    explicit WatchdogRig(ILog* log, bool forwarding = false) : log_(log)
    {
        if (!tempDir_.created()) {
            return;
        }
        dir = tempDir_.path();
        requestPath = (dir / "ping-request").string();
        responsePath = (dir / "ping-response").string();
        watchdogPath = (dir / "watchdog").string();
        writeFile(watchdogPath, "");
        // The broker's attributes are there before the device is armed, as the driver's are.
        writeFile(requestPath, "");
        writeFile(responsePath, "");
        for (size_t i = 0; i < 3; ++i) {
            fileOps[i] = FileOperation_create(log);
            forwarders[i].real = FileOperation_getItfRef(fileOps[i]);
            itfs[i] = forwarding ? createForwardingItf(&forwarders[i]) : forwarders[i].real;
        }
        forwarding_ = forwarding;
        loop = EvtLoop_create(log, false);
        syncer = EvtLoopSyncer_create(log, loop, onSyncEvent, this);
        brokerTimer = EvtLoop_createAndRegisterTimer(loop, onBroker, 20, true, this);
        EvtLoop_startTimer(brokerTimer);
        SysWdMockWdTimeoutS = 0;
    }

    ~WatchdogRig()
    {
        WatchdogMgr_destroy(mgr);
        // Ignored when the manager took it over and released it.
        SystemWatchdog_destroy(mockWatchdog);
        EvtLoop_destroyTimer(brokerTimer);
        EvtLoop_destroyTimer(guard);
        EvtLoopSyncer_destroy(syncer);
        EvtLoop_destroy(loop);
        for (size_t i = 0; i < 3; ++i) {
            FileOperation_destroy(fileOps[i]);
            if (forwarding_) {
                IFileOperation_destroy(itfs[i]);
            }
        }
    }

    WatchdogRig(const WatchdogRig&) = delete;
    WatchdogRig& operator=(const WatchdogRig&) = delete;

    FileContainer request() { return FileContainer{requestPath.c_str(), itfs[0]}; }
    FileContainer response() { return FileContainer{responsePath.c_str(), itfs[1]}; }
    FileContainer watchdog() { return FileContainer{watchdogPath.c_str(), itfs[2]}; }

    // The application creates the watchdog object with the real device operations; here the
    // singleton is created first in mock mode, and the manager takes it over.
    void create(uint32_t intervalMs, bool mockDevice = true, uint32_t timeoutMs = 8000)
    {
        if (mockDevice) {
            mockWatchdog = SystemWatchdog_create(log_, watchdog(), timeoutMs, 1);
        }
        mgr = WatchdogMgr_create(log_, log_, loop, syncer, request(), response(), watchdog(), timeoutMs, intervalMs);
    }

    void startGuard(uint32_t ms)
    {
        guard = restartGuardTimer(loop, guard, ms);
    }

    ThrowOutcome run()
    {
        return catchThrow([this] { (void)EvtLoop_run(loop); });
    }

    // Destroys the manager and returns what reached the mock device.
    std::string destroyAndReadDevice(bool orderly)
    {
        if (mgr != nullptr && orderly) {
            WatchdogMgr_setOrderlyStop(mgr, true);
        }
        WatchdogMgr_destroy(mgr);
        mgr = nullptr;
        return readFile(watchdogPath);
    }

    ILog* log_;
    TempDir tempDir_{"wdmgr"};              // removed after everything below is closed
    std::filesystem::path dir;
    std::string requestPath;
    std::string responsePath;
    std::string watchdogPath;
    FileOperation* fileOps[3] = {};
    Forwarder forwarders[3] = {};
    IFileOperation* itfs[3] = {};
    EvtLoop* loop = nullptr;
    EvtLoopSyncer* syncer = nullptr;
    EvtTimer* brokerTimer = nullptr;
    EvtTimer* guard = nullptr;
    WatchdogMgr* mgr = nullptr;
    SystemWatchdog* mockWatchdog = nullptr;

    BrokerFn broker = echo;
    std::vector<long long> pingUs;      // when the broker saw each request
    std::vector<std::string> verdicts;
    std::vector<long long> verdictUs;   // when each verdict reached the dispatcher
    std::function<void()> onPing;
    std::function<void()> onVerdict;

private:
    // The broker takes each request away when it answers it, so every new request is a new ping.
    static void onBroker(void* userData)
    {
        alloc_count::Pause pause;
        auto* rig = static_cast<WatchdogRig*>(userData);
        const std::string request = readFile(rig->requestPath);
        if (request.empty()) {
            return;
        }
        rig->pingUs.push_back(monoUs());
        writeFile(rig->requestPath, "");
        writeFile(rig->responsePath, rig->broker(request));
        if (rig->onPing) {
            rig->onPing();
        }
    }

    static void onSyncEvent(const void* pData, uint32_t size, void* userData)
    {
        auto* rig = static_cast<WatchdogRig*>(userData);
        SyncEvent event;
        memcpy(&event, pData, sizeof(event));
        if (event.id == SYNC_EVENT_ID_BROKER_PING_STATUS) {
            WatchdogMgr_analyzePingStatus(reinterpret_cast<const char*>(event.payload), size, rig->mgr);
        }
        alloc_count::Pause pause;
        rig->verdicts.push_back(reinterpret_cast<const char*>(event.payload));
        rig->verdictUs.push_back(monoUs());
        if (rig->onVerdict) {
            rig->onVerdict();
        }
    }

    bool forwarding_ = false;
};
