#pragma once
/*
 * A private system bus and a stand-in for the init system's manager on it.
 *
 *     PrivateSystemBus bus;                              // own dbus-daemon, own socket
 *     ScopedSystemBusAddress env(bus.address());          // sd_bus_open_system() now finds it
 *     ManagerStandIn manager(bus.address());              // owns the manager's name and object
 *     manager.setSystemState("degraded");
 *     manager.emitUnitNew("reboot.target");                // returns once the signal left
 *
 * Both run in processes of their own and are stopped and reaped by their destructors; the bus
 * also removes its temporary directory. A failure to start throws std::runtime_error, which a
 * test reports as a failure. The bus daemon is the host's own binary; the stand-in is a fork of
 * the test process, so both work when the test itself runs under an emulator.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

extern const char MANAGER_SERVICE[];      // "org.freedesktop.systemd1"
extern const char MANAGER_OBJECT_PATH[];  // "/org/freedesktop/systemd1"
extern const char MANAGER_INTERFACE[];    // "org.freedesktop.systemd1.Manager"

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    // The daemon goes away at once, as when it crashes; its directory and address stay.
    void kill();
    // A new daemon at the same socket (after kill): clients find it at the same address.
    void restart();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // The address of the daemon's socket (unix:path=...), the same after a restart.
    const std::string& address() const { return address_; }
    const std::string& socketPath() const { return socketPath_; }
    // The temporary directory, removed with the bus; a test may put its own files there.
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

private:
    void start();
    void stop();

    std::string dir_;
    std::string socketPath_;
    std::string address_;
    pid_t pid_ = -1;
};

// Points DBUS_SYSTEM_BUS_ADDRESS at the given address for the life of the object, then restores
// the earlier value, or its absence.
class ScopedSystemBusAddress {
public:
    explicit ScopedSystemBusAddress(const std::string& address);
    ~ScopedSystemBusAddress();
    ScopedSystemBusAddress(const ScopedSystemBusAddress&) = delete;
    ScopedSystemBusAddress& operator=(const ScopedSystemBusAddress&) = delete;

private:
    bool hadValue_ = false;
    std::string previous_;
};

// One signal of the manager, for ManagerStandIn::emit.
struct ManagerSignal {
    enum class Kind : uint32_t { StartupFinished, UnitNew, JobNew };
    Kind kind = Kind::StartupFinished;
    std::string unitName;   // UnitNew and JobNew
    std::string unitPath;   // UnitNew only; empty: the manager's object path for unitName

    static ManagerSignal startupFinished();
    static ManagerSignal unitNew(const std::string& name, const std::string& path = "");
    // A job queued for the unit (id, job path, unit name), as for systemctl start.
    static ManagerSignal jobNew(const std::string& name);
};

// StartupFinished carries these six durations (firmware, loader, kernel, initrd, userspace,
// total; microseconds).
inline constexpr uint64_t STAND_IN_STARTUP_USEC[6] = {1000, 2000, 3000, 4000, 5000, 15000};

// Most jobs the stand-in keeps queued.
inline constexpr size_t STAND_IN_MAX_JOBS = 16;

// Longest SystemState text the stand-in carries.
inline constexpr size_t STAND_IN_STATE_MAX = 511;
// Most signals in one emit() call.
inline constexpr size_t STAND_IN_MAX_SIGNALS = 16;

struct ManagerStandInCommand;

class ManagerStandIn {
public:
    // Connects to the bus at busAddress, serves SystemState (initially initialState),
    // Subscribe/Unsubscribe (answered as the manager does: a second Subscribe of a client is
    // refused with AlreadySubscribed; not enforced: signals go out to every match) and ListJobs,
    // and owns the manager's service name before the constructor returns.
    explicit ManagerStandIn(const std::string& busAddress,
                            const std::string& initialState = "running");
    ~ManagerStandIn();
    ManagerStandIn(const ManagerStandIn&) = delete;
    ManagerStandIn& operator=(const ManagerStandIn&) = delete;

    // Each returns once the stand-in has carried the request out and flushed its bus
    // connection: a signal is then on its way through the daemon.
    void setSystemState(const std::string& state);
    void emitStartupFinished();
    void emitUnitNew(const std::string& unitName, const std::string& unitPath = "");
    void emitJobNew(const std::string& unitName);
    // Sends all signals and flushes once, so that they reach receivers back to back.
    void emit(const std::vector<ManagerSignal>& signals);
    // Queues a job for the unit, as systemctl start does: ListJobs reports it from now on, and
    // JobNew goes out.
    void queueJob(const std::string& unitName);
    // The next `count` Subscribe calls are refused with the error errorName.
    void refuseSubscribe(uint32_t count, const std::string& errorName = "org.freedesktop.DBus.Error.AccessDenied");
    // Subscribe calls answered so far, refused ones included.
    uint32_t subscribeCalls();

    pid_t pid() const { return pid_; }

    // The manager's object path of a unit: "/org/freedesktop/systemd1/unit/" + the name with
    // every character outside [A-Za-z0-9] escaped as _xx.
    static std::string unitObjectPath(const std::string& unitName);

private:
    // The stand-in's non-negative answer; a negative one is thrown.
    int request(const ManagerStandInCommand& command);
    void stop();

    int commandFd_ = -1;
    pid_t pid_ = -1;
};
