// Device model of the simulator: the watchdog character device, the broker's three sysfs text
// attributes and the event log. No FUSE in here; the file-system glue in devsim.cpp calls these
// operations from libfuse's loop thread while the model's own timer thread fires watchdog
// expiries and late broker answers, so every public operation takes the model's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace devsim {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock of the log's timestamps

// One line per event, "<seconds>.<microseconds> <event> ...", written with a single write(2) so
// a reader polling the file never sees half a line.
class EventLog {
public:
    explicit EventLog(int fd) : fd_(fd) {}  // fd borrowed; -1 drops every line
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    int fd_;
};

// How the broker answers a ping request.
enum class BrokerMode { Echo, EchoLf, EchoCrlf, PlusOne, Empty, Garbage, Ignore };

bool BrokerMode_parse(std::string_view text, BrokerMode &mode);
const char *BrokerMode_name(BrokerMode mode);

// Printable form of bytes for the log: quoted, with \n \r \t \\ \" and \xHH escapes; longer
// input is cut at maxBytes and marked with "...".
std::string quoteBytes(std::string_view bytes, std::size_t maxBytes = 64);
// Reverse of the escapes above (without the quotes); false on a malformed escape.
bool unescapeBytes(std::string_view text, std::string &bytes);

bool parseUnsigned(std::string_view text, unsigned long long max, unsigned long long &value);

struct Config {
    unsigned wdTimeoutS = 60;                                        // before any SETTIMEOUT
    std::vector<std::pair<unsigned, unsigned>> wdAccepted{{1, 65535}};  // inclusive ranges
    std::optional<unsigned> wdReadbackS;                             // reported whatever was set
    unsigned wdBootStatus = 0;
    bool wdBootStatusUnsupported = false;                            // GETBOOTSTATUS: ENOTTY
    bool wdSetTimeoutUnsupported = false;                            // SETTIMEOUT: EOPNOTSUPP
    bool wdGetTimeoutUnsupported = false;                            // GETTIMEOUT: ENOTTY
    BrokerMode brokerMode = BrokerMode::Echo;
    unsigned brokerDelayMs = 0;
    bool stateTargetPresent = true;
    bool brokerPresent = true;                                       // ping-request, ping-response
    bool wdPresent = true;                                           // the watchdog node
    bool wdPretimeoutUnsupported = false;                            // SETPRETIMEOUT: EOPNOTSUPP
};

// "1-60", "1,2,8,10", "0,5-10"; false on anything else.
bool parseAcceptList(std::string_view text, std::vector<std::pair<unsigned, unsigned>> &ranges);

enum class Attr { PingRequest, PingResponse, StateTarget };
const char *Attr_name(Attr attr);

class Sim {
public:
    Sim(const Config &config, EventLog &log);
    ~Sim();
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    // The timer thread; start it with the termination signals blocked so that they reach the
    // FUSE loop's thread.
    void start();
    void stop();

    // Watchdog device. Results are 0 or a negative errno, as FUSE wants them.
    int wdOpen(const char *mode);
    void wdRelease();
    // 0, or a negative errno for a write made to fail ("keepalive-fail"): no keep-alive then.
    int wdWrite(const char *data, std::size_t size);
    int wdIoctl(unsigned cmd, void *data);
    // The watchdog node comes and goes with its driver; an open descriptor stays usable.
    bool wdPresent();

    // The ping files come and go with the broker. A descriptor belongs to the broker instance it
    // was opened on: once that instance vanished, its reads and writes fail with ENODEV, also after
    // the broker came back, like I/O on a sysfs attribute of a removed kobject.
    bool attrPresent(Attr attr);
    // 0 and the instance to hand back on each read and write, or -ENOENT when the file is absent.
    int attrOpen(Attr attr, const char *mode, std::uint32_t &instance);
    std::string attrContent(Attr attr);
    int attrRead(Attr attr, std::uint32_t instance, bool logIt, std::string &content);
    int attrWrite(Attr attr, std::uint32_t instance, std::string_view bytes);
    void logRelease(const char *name);

    // Control file: one command per line; all lines are checked before any is applied.
    int control(std::string_view text);
    std::string status();

    void logReady(const char *mountpoint);
    void logStop();

private:
    struct Command {
        enum Kind { Mode, Delay, Width, StateTarget, Broker, Response, StateTargetFail, Fail, LateOnce, Watchdog } kind;
        BrokerMode mode;
        unsigned value;
        int error = 0;      // Fail and StateTargetFail: the errno
        int failing;        // Fail: which of the faults below
        bool present;
        std::string bytes;
    };
    static bool parseCommand(std::string_view line, Command &cmd);

    bool stale(Attr attr, std::uint32_t instance) const;
    void setBrokerPresent(bool present);
    unsigned effectiveTimeoutS() const;
    bool accepted(long long seconds) const;
    void brokerAnswer(std::string_view request);
    void applyAnswer(const std::string &answer);
    void timerLoop();

    const Config config_;
    EventLog &log_;

    std::mutex mu_;
    std::condition_variable wake_;
    std::thread timer_;
    bool stopping_ = false;

    // watchdog
    bool wdOpen_ = false;
    bool wdArmed_ = false;
    bool wdExpectClose_ = false;
    unsigned wdTimeoutS_;
    unsigned wdPretimeoutS_ = 0;
    bool wdPresent_;
    Clock::time_point wdLastPing_{};
    unsigned long wdKeepalives_ = 0;
    unsigned long wdResets_ = 0;

    // broker
    BrokerMode brokerMode_;
    unsigned brokerDelayMs_;
    unsigned brokerWidth_ = 0;      // answers that begin with a digit are made this long; 0: as they are
    bool stateTargetPresent_;
    // "state-target-fail": stores into system-state-target fail with this errno until then
    // (EACCES refuses the open, ENOSPC and EIO the write).
    int stateTargetErrno_ = 0;
    Clock::time_point stateTargetFailUntil_{};
    bool stateTargetFails(int error) const;
    bool brokerPresent_;
    std::uint32_t brokerInstance_ = 0;  // counts the broker's disappearances
    std::string attrs_[3];
    std::multimap<Clock::time_point, std::string> pendingAnswers_;

    // Faults made by the control file: the next `count` accesses of a kind fail with `error`.
    struct Fault {
        int error = 0;
        unsigned count = 0;
    };
    enum Failing { ResponseRead, RequestWrite, KeepaliveWrite, FAILING_COUNT };
    Fault faults_[FAILING_COUNT];
    bool takeFault(Failing which, int &error);
    std::optional<unsigned> lateOnceMs_;  // the next answer comes this late instead of after the delay
};

}  // namespace devsim
