/*
 * Gives tests a private D-Bus daemon in a temporary directory, and a forked process that answers
 * on that bus as the systemd manager. The bus must be up before a ManagerStandIn is built with its
 * address; ScopedSystemBusAddress points the environment at an address for code that looks up the
 * system bus there. Calls on ManagerStandIn become fixed-size commands over a socket pair; the
 * forked process carries each out on its own bus connection and answers with a result, which
 * request turns into a return value or an exception.
 */
#include "dbus-fixture.hpp"
#include "mono-ms.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

const char MANAGER_SERVICE[] = "org.freedesktop.systemd1";
const char MANAGER_OBJECT_PATH[] = "/org/freedesktop/systemd1";
const char MANAGER_INTERFACE[] = "org.freedesktop.systemd1.Manager";

namespace {

constexpr const char* DBUS_DAEMON = "/usr/bin/dbus-daemon";
constexpr int START_TIMEOUT_MS = 15000;      // generous: the test may run under an emulator
constexpr int REQUEST_TIMEOUT_MS = 15000;
constexpr int STOP_TIMEOUT_MS = 5000;

// Everything allowed: the tests own the whole bus.
const char BUS_CONFIG[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <listen>unix:path=%s</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow receive_sender=\"*\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// err is a positive errno value. Callers that clean up first save errno beforehand, because the
// cleanup may overwrite it.
[[noreturn]] void fail(const std::string& what, int err)
{
    throw std::runtime_error(what + ": " + strerror(err));
}

void closeFd(int& fd)
{
    // Setting the descriptor to -1 makes a second call do nothing, so error paths and stop need
    // not track what is still open.
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int removeEntry(const char* path, const struct stat*, int, FTW*)
{
    // The result is ignored and 0 returned so that nftw goes on to the other entries when one
    // cannot be removed.
    remove(path);
    return 0;
}

void removeTree(const std::string& dir)
{
    if (!dir.empty()) {
        // FTW_DEPTH visits a directory's contents before the directory itself, which must be empty
        // to be removed; FTW_PHYS keeps the walk from following symbolic links out of the tree.
        nftw(dir.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    }
}

// Waits up to timeoutMs for the child to end, then kills it; always reaps it.
void reap(pid_t pid, int timeoutMs)
{
    const long long deadline = monoMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is no child left to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) {
            return;
        }
        // Tested after waitpid, so even a timeout of 0 makes one attempt to reap before the kill.
        if (monoMs() >= deadline) {
            break;
        }
        const timespec step{0, 5 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Waits until fd is readable or the deadline passed; false on timeout.
bool waitReadable(int fd, long long deadline)
{
    for (;;) {
        // Worked out anew each round, so an interrupted poll does not stretch the deadline.
        const long long left = deadline - monoMs();
        if (left <= 0) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int n = poll(&pfd, 1, static_cast<int>(left));
        // A hang-up or error event counts as readable too; the caller's next read or recv then
        // reports it.
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Called in a freshly forked child: it must not outlive the test process that forked it.
void dieWithParent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended between fork and prctl, before the death signal was armed. A
    // changed parent id reveals that case.
    if (getppid() != parent) {
        _exit(127);
    }
}

// Gives the child exactly one descriptor besides the standard ones, as CHILD_FD: descriptors of
// the test (bus connections, other helpers' sockets) must not stay open in it, or their peers
// would not see them close.
constexpr int CHILD_FD = 3;

void keepOnlyChildFd(int fd)
{
    // dup2 onto the same number changes nothing and would leave close-on-exec set, so here the
    // flag is cleared directly. A real dup2 gives a copy without the flag.
    if (fd == CHILD_FD) {
        fcntl(fd, F_SETFD, 0);
    } else {
        dup2(fd, CHILD_FD);
    }
    // Closes descriptor 4 and everything above it in one call.
    if (syscall(SYS_close_range, CHILD_FD + 1, ~0U, 0) == 0) {
        return;
    }
    // Kernels or emulators without close_range.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    // The numbers are collected first and closed after the walk, because closing them during it
    // would change the directory being read. The walk's own descriptor is left to closedir.
    std::vector<int> open;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        // The entries "." and ".." become 0 here and are dropped by the comparison with CHILD_FD.
        const int n = atoi(entry->d_name);
        if (n > CHILD_FD && n != own) {
            open.push_back(n);
        }
    }
    closedir(dir);
    for (const int n : open) {
        close(n);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PrivateSystemBus

PrivateSystemBus::PrivateSystemBus()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dirTemplate[] = "/tmp/vorn-bus-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        fail("mkdtemp for the private bus", errno);
    }
    dir_ = dirTemplate;
    socketPath_ = dir_ + "/system_bus_socket";
    const std::string configPath = dir_ + "/bus.conf";

    FILE* config = fopen(configPath.c_str(), "w");
    if (config == nullptr) {
        // removeTree may change errno, so it is saved for the message. The directory has to be
        // removed here because a constructor that throws gets no destructor call.
        const int err = errno;
        removeTree(dir_);
        fail("writing " + configPath, err);
    }
    fprintf(config, BUS_CONFIG, socketPath_.c_str());
    fclose(config);
    start();
}

// Leaves dir_ and its configuration in place, so that start can bring up a new daemon on the same
// socket path. stop is the one that also removes the directory.
void PrivateSystemBus::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(pid_, STOP_TIMEOUT_MS);
        pid_ = -1;
    }
}

void PrivateSystemBus::restart()
{
    kill();
    start();
}

// Starts dbus-daemon on the configuration in dir_; the address is the same each time.
void PrivateSystemBus::start()
{
    const std::string configPath = dir_ + "/bus.conf";

    // The daemon's own complaints (it cannot raise its descriptor limit in a container, for
    // one) go to a file, quoted when it fails to start.
    const std::string logPath = dir_ + "/dbus-daemon.log";
    // O_TRUNC drops the output of an earlier daemon, so a failed restart quotes only its own run.
    int daemonLog = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int addressPipe[2] = {-1, -1};
    if (daemonLog < 0 || pipe2(addressPipe, O_CLOEXEC) != 0) {
        const int err = errno;
        closeFd(daemonLog);
        removeTree(dir_);
        fail("log file or pipe for dbus-daemon", err);
    }
    // Everything the child needs is built before the fork: between fork and exec only
    // async-signal-safe calls.
    const std::string configArg = "--config-file=" + configPath;
    // Makes the daemon print its address on descriptor 3, where keepOnlyChildFd puts the write end
    // of the pipe.
    const std::string addressArg = "--print-address=" + std::to_string(CHILD_FD);
    const char* argv[] = {DBUS_DAEMON, "--nofork", "--nopidfile", configArg.c_str(),
                          addressArg.c_str(), nullptr};
    const pid_t parent = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        dieWithParent(parent);
        // The signal mask survives exec, so signals blocked in the test would stay blocked in the
        // daemon without this reset.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
        }
        // The log has to be copied onto descriptors 1 and 2 before keepOnlyChildFd, which replaces
        // descriptor 3 and closes those above it.
        dup2(daemonLog, STDOUT_FILENO);
        dup2(daemonLog, STDERR_FILENO);
        keepOnlyChildFd(addressPipe[1]);
        execv(DBUS_DAEMON, const_cast<char* const*>(argv));
        // Reached only when execv fails. The pipe closes with the process, and the parent sees end
        // of file without an address.
        _exit(127);
    }
    const int forkErr = errno;
    // With the parent's write end closed, a daemon that dies early shows up as end of file rather
    // than as a wait for the whole deadline.
    closeFd(addressPipe[1]);
    closeFd(daemonLog);
    if (pid_ < 0) {
        closeFd(addressPipe[0]);
        removeTree(dir_);
        fail("fork for dbus-daemon", forkErr);
    }

    // The daemon prints its address once its socket listens.
    const long long deadline = monoMs() + START_TIMEOUT_MS;
    std::string printed;
    // The line may arrive in pieces, so reading goes on until the newline. A timeout, end of file
    // or read error leaves the loop without one, which the check below reports.
    while (printed.find('\n') == std::string::npos) {
        if (!waitReadable(addressPipe[0], deadline)) {
            break;
        }
        char buf[256];
        const ssize_t got = read(addressPipe[0], buf, sizeof(buf));
        if (got > 0) {
            printed.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    closeFd(addressPipe[0]);
    const size_t end = printed.find('\n');
    if (end == std::string::npos || end == 0) {
        std::string said;
        // The log must be read before stop, which removes the directory it lies in. At most its
        // first 2048 bytes are quoted.
        if (FILE* log = fopen(logPath.c_str(), "r")) {
            char buf[2048];
            said.assign(buf, fread(buf, 1, sizeof(buf), log));
            fclose(log);
        }
        stop();
        throw std::runtime_error("dbus-daemon (" + std::string(DBUS_DAEMON) +
                                 ") printed no address; its output: " + said);
    }
    // Without the daemon's guid: a client checks the guid it was given against the daemon it
    // reaches, and a restarted daemon has a new one.
    address_ = "unix:path=" + socketPath_;
}

PrivateSystemBus::~PrivateSystemBus()
{
    stop();
}

// Can run twice: when start fails during restart it calls stop, and the destructor calls it again
// later. By then pid_ is -1 and dir_ is empty, so nothing is left to do.
void PrivateSystemBus::stop()
{
    kill();
    removeTree(dir_);
    dir_.clear();
}

// ---------------------------------------------------------------------------------------------
// ScopedSystemBusAddress

namespace {
constexpr const char* SYSTEM_BUS_ADDRESS_VAR = "DBUS_SYSTEM_BUS_ADDRESS";
}

ScopedSystemBusAddress::ScopedSystemBusAddress(const std::string& address)
{
    const char* previous = getenv(SYSTEM_BUS_ADDRESS_VAR);
    // Tells an unset variable from one set to an empty string, so the destructor can restore
    // either state.
    hadValue_ = previous != nullptr;
    if (hadValue_) {
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        previous_ = previous;
    }
    setenv(SYSTEM_BUS_ADDRESS_VAR, address.c_str(), 1);
}

ScopedSystemBusAddress::~ScopedSystemBusAddress()
{
    if (hadValue_) {
        setenv(SYSTEM_BUS_ADDRESS_VAR, previous_.c_str(), 1);
    } else {
        unsetenv(SYSTEM_BUS_ADDRESS_VAR);
    }
}

// ---------------------------------------------------------------------------------------------
// ManagerStandIn

ManagerSignal ManagerSignal::startupFinished()
{
    return ManagerSignal{};
}

ManagerSignal ManagerSignal::jobNew(const std::string& name)
{
    ManagerSignal signal;
    signal.kind = Kind::JobNew;
    signal.unitName = name;
    return signal;
}

// path may be empty; emit then derives the object path from the unit name.
ManagerSignal ManagerSignal::unitNew(const std::string& name, const std::string& path)
{
    ManagerSignal signal;
    signal.kind = Kind::UnitNew;
    signal.unitName = name;
    signal.unitPath = path;
    return signal;
}

// One request from the test to the stand-in, one datagram on a SOCK_SEQPACKET pair.
struct ManagerStandInCommand {
    enum class Op : uint32_t { SetState, Emit, QueueJob, RefuseSubscribe, CountSubscribes };
    // Fixed arrays instead of std::string, because the command crosses to another process as plain
    // bytes and a pointer would mean nothing there.
    struct Signal {
        ManagerSignal::Kind kind;
        char name[256];
        char path[512];
    };
    Op op;
    // The number of signals for Emit and of calls to refuse for RefuseSubscribe; the other
    // operations do not read it.
    uint32_t count;
    char state[STAND_IN_STATE_MAX + 1];
    // QueueJob passes its unit name in the name of the first entry, and RefuseSubscribe its error
    // name.
    Signal signals[STAND_IN_MAX_SIGNALS];
};

namespace {

// The stand-in's answer: 0 or a negative errno, with the failing step.
struct StandInReply {
    // CountSubscribes returns its count here, so a positive value is a result and only a negative
    // one means failure.
    int32_t result;
    char what[120];
};

StandInReply reply(int result, const char* what)
{
    StandInReply r{};
    r.result = result;
    snprintf(r.what, sizeof(r.what), "%s", what);
    return r;
}

struct StandInJob {
    uint32_t id;
    char unit[256];
};

constexpr size_t STAND_IN_MAX_SUBSCRIBERS = 16;

// Used only in the forked process, by the bus callbacks and by carryOut. Both run in turn on the
// one thread of runStandIn's loop, so no lock is needed.
struct StandInState {
    char systemState[STAND_IN_STATE_MAX + 1];
    // The last id given out. It is incremented before use, so the first job gets 1, and emitted
    // and queued jobs draw from the same sequence.
    uint32_t nextJobId;
    StandInJob jobs[STAND_IN_MAX_JOBS];
    uint32_t jobCount;
    uint32_t subscribeRefusals;     // the next Subscribe calls to refuse
    char refusal[256];              // with this error name
    uint32_t subscribeCalls;
    char subscribers[STAND_IN_MAX_SUBSCRIBERS][64];
    uint32_t subscriberCount;
};

int answerEmpty(sd_bus_message* call, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(call, nullptr);
}

// As the manager does: one subscription per client, a second one refused.
int answerSubscribe(sd_bus_message* call, void* userData, sd_bus_error* error)
{
    auto* state = static_cast<StandInState*>(userData);
    // Counted before any refusal, so refused attempts are part of the total.
    state->subscribeCalls++;
    // A refused call leaves the sender unrecorded. With refusals set to 2, a new client is refused
    // twice and its third attempt succeeds.
    if (state->subscribeRefusals > 0) {
        state->subscribeRefusals--;
        // sd_bus_error_set returns a negative errno, which makes sd-bus send the filled-in error
        // as the reply.
        return sd_bus_error_set(error, state->refusal, "Subscription refused by the stand-in");
    }
    const char* sender = sd_bus_message_get_sender(call);
    if (sender == nullptr) {
        sender = "";
    }
    for (uint32_t i = 0; i < state->subscriberCount; ++i) {
        if (strcmp(state->subscribers[i], sender) == 0) {
            return sd_bus_error_set(error, "org.freedesktop.systemd1.AlreadySubscribed",
                                    "Client is already subscribed.");
        }
    }
    // Once 16 senders are recorded, further ones are still accepted but not remembered.
    if (state->subscriberCount < STAND_IN_MAX_SUBSCRIBERS) {
        snprintf(state->subscribers[state->subscriberCount++], sizeof(state->subscribers[0]), "%s", sender);
    }
    return sd_bus_reply_method_return(call, nullptr);
}

// id, unit, type, state, job path, unit path: as the manager lists them.
int answerListJobs(sd_bus_message* call, void* userData, sd_bus_error*)
{
    auto* state = static_cast<StandInState*>(userData);
    sd_bus_message* reply = nullptr;
    // r carries the first failure through the steps below: each runs only while r is not negative,
    // and the unref at the end is reached on every path.
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(usssoo)");
    }
    for (uint32_t i = 0; r >= 0 && i < state->jobCount; ++i) {
        char jobPath[64];
        snprintf(jobPath, sizeof(jobPath), "%s/job/%u", MANAGER_OBJECT_PATH, state->jobs[i].id);
        const std::string unitPath = ManagerStandIn::unitObjectPath(state->jobs[i].unit);
        r = sd_bus_message_append(reply, "(usssoo)", state->jobs[i].id, state->jobs[i].unit, "start", "waiting",
                                  jobPath, unitPath.c_str());
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) {
        // With a null bus, the message goes out on the connection it was created for.
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int getSystemState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                   void* userData, sd_bus_error*)
{
    return sd_bus_message_append(reply, "s", static_cast<StandInState*>(userData)->systemState);
}

// Each callback gets as userData the StandInState passed when this table is registered. The
// EMITS_CHANGE flag makes PropertiesChanged carry the new SystemState value and not just its name.
const sd_bus_vtable MANAGER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("SystemState", "s", getSystemState, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("StartupFinished", "tttttt", 0),
    SD_BUS_SIGNAL("UnitNew", "so", 0),
    SD_BUS_SIGNAL("JobNew", "uos", 0),
    SD_BUS_METHOD("Subscribe", "", "", answerSubscribe, 0),
    SD_BUS_METHOD("Unsubscribe", "", "", answerEmpty, 0),
    SD_BUS_METHOD("ListJobs", "", "a(usssoo)", answerListJobs, 0),
    SD_BUS_VTABLE_END,
};

// Runs in the forked process between rounds of bus processing. A failing step returns at once
// under its own name; SetState, Emit, QueueJob and RefuseSubscribe otherwise meet at the flush, so
// signals are written out before the test gets its answer.
StandInReply carryOut(sd_bus* bus, StandInState& state, const ManagerStandInCommand& command)
{
    int r = 0;
    switch (command.op) {
    case ManagerStandInCommand::Op::SetState:
        // The buffer has to change before the signal is emitted, because sd-bus calls
        // getSystemState for the value it sends.
        snprintf(state.systemState, sizeof(state.systemState), "%s", command.state);
        r = sd_bus_emit_properties_changed(bus, MANAGER_OBJECT_PATH, MANAGER_INTERFACE,
                                           "SystemState", nullptr);
        if (r < 0) {
            return reply(r, "PropertiesChanged");
        }
        break;
    case ManagerStandInCommand::Op::Emit:
        // The second bound keeps i inside the array whatever count the command holds.
        for (uint32_t i = 0; i < command.count && i < STAND_IN_MAX_SIGNALS; ++i) {
            const ManagerStandInCommand::Signal& signal = command.signals[i];
            if (signal.kind == ManagerSignal::Kind::UnitNew) {
                r = sd_bus_emit_signal(bus, MANAGER_OBJECT_PATH, MANAGER_INTERFACE, "UnitNew",
                                       "so", signal.name, signal.path);
            } else if (signal.kind == ManagerSignal::Kind::JobNew) {
                // Takes an id but adds nothing to jobs, so ListJobs does not report a job that was
                // only emitted.
                const uint32_t id = ++state.nextJobId;
                char jobPath[64];
                snprintf(jobPath, sizeof(jobPath), "%s/job/%u", MANAGER_OBJECT_PATH, id);
                r = sd_bus_emit_signal(bus, MANAGER_OBJECT_PATH, MANAGER_INTERFACE, "JobNew",
                                       "uos", id, jobPath, signal.name);
            } else {
                const uint64_t* t = STAND_IN_STARTUP_USEC;
                r = sd_bus_emit_signal(bus, MANAGER_OBJECT_PATH, MANAGER_INTERFACE,
                                       "StartupFinished", "tttttt", t[0], t[1], t[2], t[3], t[4],
                                       t[5]);
            }
            if (r < 0) {
                return reply(r, "emitting a signal");
            }
        }
        break;
    case ManagerStandInCommand::Op::QueueJob: {
        // Checked before anything changes, so a refused job uses up no id.
        if (state.jobCount >= STAND_IN_MAX_JOBS) {
            return reply(-ENOSPC, "queueing a job");
        }
        StandInJob& job = state.jobs[state.jobCount++];
        // If one emitted JobNew has already taken id 1, the first queued job gets id 2 and the
        // path /org/freedesktop/systemd1/job/2.
        job.id = ++state.nextJobId;
        snprintf(job.unit, sizeof(job.unit), "%s", command.signals[0].name);
        char jobPath[64];
        snprintf(jobPath, sizeof(jobPath), "%s/job/%u", MANAGER_OBJECT_PATH, job.id);
        r = sd_bus_emit_signal(bus, MANAGER_OBJECT_PATH, MANAGER_INTERFACE, "JobNew", "uos", job.id, jobPath,
                               job.unit);
        if (r < 0) {
            return reply(r, "emitting JobNew");
        }
        break;
    }
    case ManagerStandInCommand::Op::RefuseSubscribe:
        // Replaces the refusals still pending instead of adding to them, so a count of 0 lifts
        // them.
        state.subscribeRefusals = command.count;
        snprintf(state.refusal, sizeof(state.refusal), "%s", command.signals[0].name);
        break;
    case ManagerStandInCommand::Op::CountSubscribes:
        return reply(static_cast<int>(state.subscribeCalls), "counted");
    default:
        return reply(-EINVAL, "unknown command");
    }
    r = sd_bus_flush(bus);
    // A positive flush result becomes 0, because request hands any non-negative result to its
    // caller.
    return reply(r < 0 ? r : 0, "flushing the bus");
}

// The stand-in's main: never returns into the test framework.
[[noreturn]] void runStandIn(int commandFd, const char* busAddress, const char* initialState)
{
    // Static storage starts out zeroed and lasts as long as the process, as the registered
    // callbacks need: they keep using its address.
    static StandInState state{};
    snprintf(state.systemState, sizeof(state.systemState), "%s", initialState);

    // Connected explicitly to the given address: the stand-in must not depend on the test's
    // environment, and owns no default bus of the forked process.
    sd_bus* bus = nullptr;
    StandInReply ready = reply(0, "ready");
    int r = 0;
    // Each step runs only if those before it succeeded, so ready names the first one that failed.
    // The service name is requested last, so that a client which sees the name also finds the
    // object behind it.
    if ((r = sd_bus_new(&bus)) < 0) {
        ready = reply(r, "sd_bus_new");
    } else if ((r = sd_bus_set_address(bus, busAddress)) < 0) {
        ready = reply(r, "sd_bus_set_address");
    } else if ((r = sd_bus_set_bus_client(bus, 1)) < 0 || (r = sd_bus_start(bus)) < 0) {
        ready = reply(r, "connecting to the private bus");
    } else if ((r = sd_bus_add_object_vtable(bus, nullptr, MANAGER_OBJECT_PATH, MANAGER_INTERFACE,
                                             MANAGER_VTABLE, &state)) < 0) {
        ready = reply(r, "sd_bus_add_object_vtable");
    } else if ((r = sd_bus_request_name(bus, MANAGER_SERVICE, 0)) < 0) {
        ready = reply(r, "requesting the manager's name");
    }
    (void)send(commandFd, &ready, sizeof(ready), MSG_NOSIGNAL);
    if (ready.result < 0) {
        _exit(1);
    }

    static ManagerStandInCommand command;
    for (;;) {
        // Everything pending is handled before sleeping, since sd-bus may hold messages it has
        // already read from the socket, and poll would not wake for those.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            _exit(2);   // the bus went away
        }
        const int busEvents = sd_bus_get_events(bus);
        if (busEvents < 0) {
            _exit(2);
        }
        pollfd fds[2] = {{commandFd, POLLIN, 0},
                         {sd_bus_get_fd(bus), static_cast<short>(busEvents), 0}};
        uint64_t untilUsec = 0;
        int timeoutMs = -1;
        // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds. Adding 999 rounds up to
        // whole milliseconds: with 1500 left, 2499 / 1000 gives 2, so poll does not wake before
        // the time is reached.
        if (sd_bus_get_timeout(bus, &untilUsec) > 0 && untilUsec != UINT64_MAX) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
            timeoutMs = untilUsec <= now ? 0 : static_cast<int>((untilUsec - now + 999) / 1000);
        }
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
            _exit(3);
        }
        // Bus events and timeouts need nothing here; sd_bus_process at the top of the loop deals
        // with them.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t got = recv(commandFd, &command, sizeof(command), 0);
        if (got <= 0) {
            _exit(0);   // the test closed its end: time to go
        }
        // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole request. A
        // different size cannot be completed by reading more and is answered as an error.
        StandInReply answer = static_cast<size_t>(got) == sizeof(command)
                                  ? carryOut(bus, state, command)
                                  : reply(-EBADMSG, "short command");
        if (send(commandFd, &answer, sizeof(answer), MSG_NOSIGNAL) < 0) {
            _exit(0);
        }
    }
}

}  // namespace

// Returns only once the forked process owns the manager's name, so code under test can call it
// straight away. When that does not happen in time, the process is ended and the constructor
// throws.
ManagerStandIn::ManagerStandIn(const std::string& busAddress, const std::string& initialState)
{
    // Checked here because snprintf in the forked process would silently cut a longer text.
    if (initialState.size() > STAND_IN_STATE_MAX) {
        throw std::runtime_error("initial SystemState too long for the stand-in");
    }
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        fail("socketpair for the manager stand-in", errno);
    }
    const pid_t parent = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        dieWithParent(parent);
        keepOnlyChildFd(pair[1]);
        // Does not return, which keeps the child out of the parent's code below.
        runStandIn(CHILD_FD, busAddress.c_str(), initialState.c_str());
    }
    const int forkErr = errno;
    // While the parent held the child's end, recv would not report that the child had ended.
    close(pair[1]);
    commandFd_ = pair[0];
    if (pid_ < 0) {
        closeFd(commandFd_);
        fail("fork for the manager stand-in", forkErr);
    }

    StandInReply ready{};
    // Preset to the timeout error, which stands if nothing arrives before the deadline.
    ready.result = -ETIMEDOUT;
    snprintf(ready.what, sizeof(ready.what), "waiting for the stand-in to own %s", MANAGER_SERVICE);
    if (waitReadable(commandFd_, monoMs() + START_TIMEOUT_MS)) {
        if (recv(commandFd_, &ready, sizeof(ready), 0) != static_cast<ssize_t>(sizeof(ready))) {
            ready = reply(-EPIPE, "the stand-in ended before it was ready");
        }
    }
    if (ready.result < 0) {
        // The destructor does not run for a constructor that throws, so the process has to be
        // ended here.
        stop();
        throw std::runtime_error(std::string("manager stand-in: ") + ready.what + ": " +
                                 strerror(-ready.result));
    }
}

ManagerStandIn::~ManagerStandIn()
{
    stop();
}

void ManagerStandIn::stop()
{
    // Closing the command socket is the request to end; a stand-in that does not is killed.
    closeFd(commandFd_);
    // The process gets up to 5 seconds to notice the closed socket. Setting pid_ to -1 keeps a
    // later stop from waiting for, or killing, a process that has since been given the same id.
    if (pid_ > 0) {
        reap(pid_, STOP_TIMEOUT_MS);
        pid_ = -1;
    }
}

int ManagerStandIn::request(const ManagerStandInCommand& command)
{
    if (send(commandFd_, &command, sizeof(command), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof(command))) {
        fail("sending a request to the manager stand-in", errno);
    }
    StandInReply answer{};
    if (!waitReadable(commandFd_, monoMs() + REQUEST_TIMEOUT_MS)) {
        throw std::runtime_error("manager stand-in did not answer in time");
    }
    if (recv(commandFd_, &answer, sizeof(answer), 0) != static_cast<ssize_t>(sizeof(answer))) {
        throw std::runtime_error("manager stand-in ended while answering");
    }
    if (answer.result < 0) {
        throw std::runtime_error(std::string("manager stand-in: ") + answer.what + ": " +
                                 strerror(-answer.result));
    }
    return answer.result;
}

void ManagerStandIn::setSystemState(const std::string& state)
{
    if (state.size() > STAND_IN_STATE_MAX) {
        throw std::runtime_error("SystemState too long for the stand-in");
    }
    // make_unique zeroes the whole struct, so fields the operation does not use are sent as zeros.
    auto command = std::make_unique<ManagerStandInCommand>();
    command->op = ManagerStandInCommand::Op::SetState;
    snprintf(command->state, sizeof(command->state), "%s", state.c_str());
    request(*command);
}

void ManagerStandIn::emitStartupFinished()
{
    emit({ManagerSignal::startupFinished()});
}

void ManagerStandIn::emitUnitNew(const std::string& unitName, const std::string& unitPath)
{
    emit({ManagerSignal::unitNew(unitName, unitPath)});
}

void ManagerStandIn::emitJobNew(const std::string& unitName)
{
    emit({ManagerSignal::jobNew(unitName)});
}

void ManagerStandIn::emit(const std::vector<ManagerSignal>& signals)
{
    if (signals.size() > STAND_IN_MAX_SIGNALS) {
        throw std::runtime_error("too many signals for one emit");
    }
    auto command = std::make_unique<ManagerStandInCommand>();
    command->op = ManagerStandInCommand::Op::Emit;
    command->count = static_cast<uint32_t>(signals.size());
    for (size_t i = 0; i < signals.size(); ++i) {
        ManagerStandInCommand::Signal& out = command->signals[i];
        out.kind = signals[i].kind;
        if (out.kind == ManagerSignal::Kind::JobNew) {
            // The terminator needs a byte too: an array of 256 holds names of up to 255
            // characters.
            if (signals[i].unitName.size() >= sizeof(out.name)) {
                throw std::runtime_error("unit name too long for the stand-in");
            }
            snprintf(out.name, sizeof(out.name), "%s", signals[i].unitName.c_str());
        } else if (out.kind == ManagerSignal::Kind::UnitNew) {
            const std::string path = signals[i].unitPath.empty()
                                         ? unitObjectPath(signals[i].unitName)
                                         : signals[i].unitPath;
            if (signals[i].unitName.size() >= sizeof(out.name) || path.size() >= sizeof(out.path)) {
                throw std::runtime_error("unit name or path too long for the stand-in");
            }
            snprintf(out.name, sizeof(out.name), "%s", signals[i].unitName.c_str());
            snprintf(out.path, sizeof(out.path), "%s", path.c_str());
        }
    }
    request(*command);
}

void ManagerStandIn::queueJob(const std::string& unitName)
{
    auto command = std::make_unique<ManagerStandInCommand>();
    command->op = ManagerStandInCommand::Op::QueueJob;
    if (unitName.size() >= sizeof(command->signals[0].name)) {
        throw std::runtime_error("unit name too long for the stand-in");
    }
    snprintf(command->signals[0].name, sizeof(command->signals[0].name), "%s", unitName.c_str());
    request(*command);
}

// In force once this returns, so Subscribe calls made afterwards meet the refusals.
void ManagerStandIn::refuseSubscribe(uint32_t count, const std::string& errorName)
{
    auto command = std::make_unique<ManagerStandInCommand>();
    command->op = ManagerStandInCommand::Op::RefuseSubscribe;
    command->count = count;
    if (errorName.size() >= sizeof(command->signals[0].name)) {
        throw std::runtime_error("error name too long for the stand-in");
    }
    snprintf(command->signals[0].name, sizeof(command->signals[0].name), "%s", errorName.c_str());
    request(*command);
}

uint32_t ManagerStandIn::subscribeCalls()
{
    auto command = std::make_unique<ManagerStandInCommand>();
    command->op = ManagerStandInCommand::Op::CountSubscribes;
    return static_cast<uint32_t>(request(*command));
}

std::string ManagerStandIn::unitObjectPath(const std::string& unitName)
{
    char* encoded = nullptr;
    const int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", unitName.c_str(), &encoded);
    if (r < 0) {
        fail("encoding the object path of " + unitName, -r);
    }
    // The encoded string is allocated for the caller, so it is copied and then freed.
    std::string path = encoded;
    free(encoded);
    return path;
}
