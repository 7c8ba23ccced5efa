/*
 * Models a watchdog device and a broker's three text attributes in memory, answering each access
 * with 0 or a negative errno and logging what happened. A write to ping-request goes through
 * brokerAnswer, which puts the answer into ping-response at once or queues it for the timer
 * thread. That same thread declares a reset when an armed watchdog gets no keep-alive within its
 * timeout, so queued answers and starvation need start() to have run. Control text changes modes,
 * delays, presence and injected faults while the model runs. One mutex, mu_, guards the shared
 * state; the private helpers that do not lock expect their caller to hold it.
 */
#include "devsim-model.hpp"

#include <linux/watchdog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace devsim {

// The numbers the daemon uses; a header that disagreed would make the simulator answer ENOTTY.
static_assert(WDIOC_GETTIMEOUT == 0x80045707, "WDIOC_GETTIMEOUT");
// Of the three requests only this one carries data both ways, which is why wdIoctl hands the
// effective timeout back in the buffer it read from.
static_assert(WDIOC_SETTIMEOUT == 0xC0045706, "WDIOC_SETTIMEOUT");
static_assert(WDIOC_GETBOOTSTATUS == 0x80045702, "WDIOC_GETBOOTSTATUS");

// Builds the whole line in a stack buffer before writing, so an event normally reaches the
// descriptor in one piece. There is no lock here: Sim calls this with mu_ held, and that keeps the
// lines of its threads in order.
void EventLog::line(const char *fmt, ...)
{
    // A negative descriptor switches logging off.
    if (fd_ < 0) {
        return;
    }
    char buf[1024];
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The fraction is microseconds, padded to six digits: 5 s and 1234567 ns become "5.001234 ".
    int n = snprintf(buf, sizeof buf, "%lld.%06ld ", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
    va_list ap;
    va_start(ap, fmt);
    // The return value is the length the full text would have had, not what was stored, so n can
    // run past the buffer until it is clamped below.
    int body = vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
    va_end(ap);
    if (body < 0) {
        body = 0;
    }
    n += body;
    // A cut text has its terminator at index 1022. Clamping n to 1022 lets the newline replace it,
    // so even a 2000-byte message ends as a proper line of 1023 bytes.
    if (n > static_cast<int>(sizeof buf) - 2) {
        n = sizeof buf - 2;
    }
    buf[n++] = '\n';
    // A short write continues at the first byte not yet taken, and an interrupted one is repeated.
    for (int off = 0; off < n;) {
        ssize_t w = write(fd_, buf + off, n - off);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;  // a broken log must not take the device down
        }
        off += w;
    }
}

namespace {

// Read in both directions: BrokerMode_parse goes from name to mode, BrokerMode_name from mode to
// name.
struct ModeName {
    BrokerMode mode;
    const char *name;
};
constexpr ModeName MODE_NAMES[] = {
    {BrokerMode::Echo, "echo"},       {BrokerMode::EchoLf, "echo-lf"}, {BrokerMode::EchoCrlf, "echo-crlf"},
    {BrokerMode::PlusOne, "plus-one"}, {BrokerMode::Empty, "empty"},    {BrokerMode::Garbage, "garbage"},
    {BrokerMode::Ignore, "ignore"},
};
// Raise the count together with the table. A mode without an entry could not be selected by name
// and would show as "?".
static_assert(sizeof MODE_NAMES / sizeof MODE_NAMES[0] == 7, "one name per broker mode");

// Indexed by the numeric value of Attr, so the order here must follow that enum.
constexpr const char *ATTR_NAMES[] = {"ping-request", "ping-response", "system-state-target"};

// One hour in milliseconds, the upper limit for the times in the delay, late-once and
// state-target-fail commands.
constexpr unsigned MAX_DELAY_MS = 3600000;
// Longest answer the width command makes, and how much of it a reader of the response takes in.
constexpr unsigned MAX_WIDTH = 4096;
constexpr std::size_t MAX_LINE_BYTES = 31;

// The errors a fault command may make an access fail with.
struct ErrnoName {
    // Kept positive; the access that fails returns it negated.
    int error;
    const char *name;
};
// Serves both the parsing of fault commands and the log, so a new entry becomes usable in both.
constexpr ErrnoName ERRNO_NAMES[] = {
    {EIO, "EIO"},       {EAGAIN, "EAGAIN"}, {ENODEV, "ENODEV"}, {EINVAL, "EINVAL"},
    {ENXIO, "ENXIO"},   {EBUSY, "EBUSY"},   {ETIMEDOUT, "ETIMEDOUT"},
};
// The fault commands, in the order of Sim's Failing.
constexpr const char *FAIL_WORDS[] = {"response-fail", "request-fail", "keepalive-fail"};
constexpr unsigned MAX_FAILURES = 1000000;

// Gives "?" for a number outside the table; parseCommand takes the errors of its fault commands
// from that same table.
const char *errnoName(int error)
{
    for (const auto &e : ERRNO_NAMES) {
        if (e.error == error) {
            return e.name;
        }
    }
    return "?";
}

// Carriage returns are cut only at the end, so a control line ending in CR LF parses like one
// ending in LF. The result points into the caller's text and lives no longer than that.
std::string_view trimSpaces(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

// The match is exact, including case; an unknown name leaves mode as it was.
bool BrokerMode_parse(std::string_view text, BrokerMode &mode)
{
    for (const auto &m : MODE_NAMES) {
        if (text == m.name) {
            mode = m.mode;
            return true;
        }
    }
    return false;
}

const char *BrokerMode_name(BrokerMode mode)
{
    for (const auto &m : MODE_NAMES) {
        if (m.mode == mode) {
            return m.name;
        }
    }
    return "?";
}

// Does no range check: attr must be one of the three enumerators.
const char *Attr_name(Attr attr)
{
    return ATTR_NAMES[static_cast<int>(attr)];
}

// Makes bytes printable on one log line. maxBytes counts input bytes, not output characters: 20
// bytes with a limit of 16 show the first 16, and the "..." stands after the closing quote so that
// it cannot be taken for data.
std::string quoteBytes(std::string_view bytes, std::size_t maxBytes)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < maxBytes; ++i) {
        // Unsigned, so that a byte such as 0x80 stays 128. A negative char would be widened to an
        // int and print as eight hex digits, too many for the hex buffer.
        unsigned char c = bytes[i];
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    if (bytes.size() > maxBytes) {
        out += "...";
    }
    return out;
}

// Undoes the escapes quoteBytes makes. After a false return bytes holds whatever was decoded
// before the bad escape, so the caller must drop it.
bool unescapeBytes(std::string_view text, std::string &bytes)
{
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        // A lone backslash at the end escapes nothing and is refused.
        if (++i == text.size()) {
            return false;
        }
        switch (text[i]) {
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case '\\': bytes += '\\'; break;
        case '"': bytes += '"'; break;
        case 'x': {
            // i stands on the x, and both digits after it must exist: "\x41" has size 4 and i is
            // 1, so 3 is still inside; "\x4" has size 3 and is refused.
            if (i + 2 >= text.size()) {
                return false;
            }
            unsigned long long v;
            // The prefix makes parseUnsigned read the two characters as hexadecimal and refuse
            // anything else.
            if (!parseUnsigned("0x" + std::string(text.substr(i + 1, 2)), 0xff, v)) {
                return false;
            }
            bytes += static_cast<char>(v);
            // Skips the two digits; the loop's own increment then moves on to the next character.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Takes decimal or 0x-prefixed hexadecimal and nothing around it: no sign, no blanks. A leading
// zero does not mean octal, so "010" is ten. value is written only on success.
bool parseUnsigned(std::string_view text, unsigned long long max, unsigned long long &value)
{
    int base = 10;
    // A bare "0x" is too short for the prefix, stays decimal and fails on the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Twenty digits are enough for the largest 64-bit value in decimal. Leading zeros count
    // towards the limit.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    unsigned long long v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        // Tests before multiplying, so v cannot overflow. With max 255 and v at 25, digit 5 passes
        // because 250 / 10 is 25, while digit 6 fails because 249 / 10 is 24. max must be at least
        // as large as a single digit, or the subtraction wraps round.
        if (v > (max - d) / base) {
            return false;
        }
        v = v * base + d;
    }
    value = v;
    return true;
}

// Reads text like "5,10-20" into the inclusive pairs 5-5 and 10-20. The result is collected in a
// local list, so ranges keeps its old content when any item is bad.
bool parseAcceptList(std::string_view text, std::vector<std::pair<unsigned, unsigned>> &ranges)
{
    std::vector<std::pair<unsigned, unsigned>> out;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        // Without a comma the length is npos, and substr takes the whole rest.
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        std::size_t dash = item.find('-');
        unsigned long long lo, hi;
        if (!parseUnsigned(item.substr(0, dash), 0xffffffffULL, lo)) {
            return false;
        }
        // A single number is a range from itself to itself.
        hi = lo;
        if (dash != std::string_view::npos && !parseUnsigned(item.substr(dash + 1), 0xffffffffULL, hi)) {
            return false;
        }
        if (hi < lo) {
            return false;
        }
        out.emplace_back(static_cast<unsigned>(lo), static_cast<unsigned>(hi));
        // After "5," the remaining text is empty and the loop would end as if all were well.
        // Leading and doubled commas give an empty item, which parseUnsigned refuses.
        if (comma != std::string_view::npos && text.empty()) {
            return false;  // trailing comma
        }
    }
    // An empty text is an error rather than a list that accepts nothing.
    if (out.empty()) {
        return false;
    }
    ranges = std::move(out);
    return true;
}

// Takes the start values of what ioctls and control commands may change later; the timer thread
// begins only with start().
Sim::Sim(const Config &config, EventLog &log)
    : config_(config), log_(log), wdTimeoutS_(config.wdTimeoutS), wdPresent_(config.wdPresent), brokerMode_(config.brokerMode),
      brokerDelayMs_(config.brokerDelayMs), stateTargetPresent_(config.stateTargetPresent),
      brokerPresent_(config.brokerPresent)
{
}

// The thread works on this object's members, so it has to be joined before they go. After an
// explicit stop() this does nothing more, as the thread is no longer joinable.
Sim::~Sim()
{
    stop();
}

// Call it once per run: assigning over a std::thread that is still joinable terminates the
// process.
void Sim::start()
{
    timer_ = std::thread([this] { timerLoop(); });
}

void Sim::stop()
{
    {
        // The flag is set under the mutex so that the timer thread cannot miss it between testing
        // stopping_ and going to sleep.
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    // Notify and join happen outside the lock, because the thread has to take mu_ again before it
    // can leave its wait and end.
    wake_.notify_one();
    if (timer_.joinable()) {
        timer_.join();
    }
}

unsigned Sim::effectiveTimeoutS() const
{
    // What the driver reports is what the hardware runs with.
    return config_.wdReadbackS ? *config_.wdReadbackS : wdTimeoutS_;
}

// Both ends of a range count. The signed 64-bit parameter keeps a requested -1 negative, so it
// matches no range; an empty list accepts nothing.
bool Sim::accepted(long long seconds) const
{
    for (const auto &r : config_.wdAccepted) {
        if (seconds >= r.first && seconds <= r.second) {
            return true;
        }
    }
    return false;
}

// Opening arms the watchdog and starts the countdown at once, before any keep-alive. This is the
// only place that arms it.
int Sim::wdOpen(const char *mode)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (wdOpen_) {
        // The kernel lets one process hold the device at a time.
        log_.line("open watchdog %s busy", mode);
        return -EBUSY;
    }
    wdOpen_ = true;
    wdArmed_ = true;
    wdExpectClose_ = false;
    wdLastPing_ = Clock::now();
    log_.line("open watchdog %s", mode);
    log_.line("arm timeout=%u", effectiveTimeoutS());
    // The timer thread may be asleep without a deadline and has to learn of the new one.
    wake_.notify_one();
    return 0;
}

// The last write decides the outcome: with a V in it the release disarms, otherwise it counts as a
// reset straight away. After a starvation reset the watchdog is already disarmed, so the release
// does not count a second one.
void Sim::wdRelease()
{
    std::lock_guard<std::mutex> lk(mu_);
    log_.line("release watchdog");
    if (wdArmed_) {
        if (wdExpectClose_) {
            log_.line("magic-close");
        } else {
            // A driver without the magic character keeps counting: the machine goes down.
            ++wdResets_;
            log_.line("reset cause=release");
        }
        wdArmed_ = false;
    }
    wdOpen_ = false;
    wdExpectClose_ = false;
    wake_.notify_one();
}

// Uses up one injected failure. Returns false and leaves error alone when none is left. Expects
// mu_ to be held.
bool Sim::takeFault(Failing which, int &error)
{
    Fault &fault = faults_[which];
    if (fault.count == 0) {
        return false;
    }
    --fault.count;
    error = fault.error;
    return true;
}

// Returns 0 for success, not the number of bytes taken.
int Sim::wdWrite(const char *data, std::size_t size)
{
    std::lock_guard<std::mutex> lk(mu_);
    int error = 0;
    if (takeFault(KeepaliveWrite, error)) {
        // The driver did not take it: no keep-alive, nothing else changes.
        log_.line("keepalive bytes=%zu data=%s result=%s", size, quoteBytes(std::string_view(data, size), 16).c_str(),
                  errnoName(error));
        return -error;
    }
    // Like the kernel: each write decides afresh whether the next release may disarm.
    wdExpectClose_ = memchr(data, 'V', size) != nullptr;
    // Counts every write the driver took, including those that arrive after a reset and are logged
    // as ignored.
    ++wdKeepalives_;
    const std::string shown = quoteBytes(std::string_view(data, size), 16);
    // A write cannot revive a watchdog that has already reset; it has to be opened again.
    if (wdArmed_) {
        wdLastPing_ = Clock::now();
        log_.line("keepalive bytes=%zu data=%s%s", size, shown.c_str(), wdExpectClose_ ? " expect-close" : "");
        wake_.notify_one();
    } else {
        log_.line("keepalive bytes=%zu data=%s%s ignored", size, shown.c_str(),
                  wdExpectClose_ ? " expect-close" : "");
    }
    return 0;
}

// data must point to an int, or to a watchdog_info for GETSUPPORT. Values go through memcpy
// because nothing is known about the type or alignment behind the pointer.
int Sim::wdIoctl(unsigned cmd, void *data)
{
    std::lock_guard<std::mutex> lk(mu_);
    int value;
    switch (cmd) {
    case WDIOC_GETTIMEOUT:
        if (config_.wdGetTimeoutUnsupported) {
            log_.line("ioctl GETTIMEOUT result=ENOTTY");
            return -ENOTTY;
        }
        value = static_cast<int>(effectiveTimeoutS());
        memcpy(data, &value, sizeof value);
        log_.line("ioctl GETTIMEOUT value=%d", value);
        return 0;
    case WDIOC_SETTIMEOUT:
        memcpy(&value, data, sizeof value);
        // A driver whose hardware has one fixed timeout.
        if (config_.wdSetTimeoutUnsupported) {
            log_.line("ioctl SETTIMEOUT value=%d result=EOPNOTSUPP", value);
            return -EOPNOTSUPP;
        }
        // A refused value changes neither the timeout nor the running countdown.
        if (!accepted(value)) {
            log_.line("ioctl SETTIMEOUT value=%d result=EINVAL", value);
            return -EINVAL;
        }
        wdTimeoutS_ = static_cast<unsigned>(value);
        // The core drops a pretimeout that the new timeout leaves no room for.
        if (wdPretimeoutS_ >= effectiveTimeoutS()) {
            // The comparison uses the effective timeout: a pretimeout of 10 is dropped when the
            // timeout becomes 8.
            wdPretimeoutS_ = 0;
        }
        if (wdArmed_) {
            wdLastPing_ = Clock::now();  // the kernel pings after a new timeout
            wake_.notify_one();
        }
        {
            // With a configured read-back this differs from the requested value, and the caller
            // sees what is really in effect.
            const int readBack = static_cast<int>(effectiveTimeoutS());
            memcpy(data, &readBack, sizeof readBack);
            log_.line("ioctl SETTIMEOUT value=%d result=ok readback=%d", value, readBack);
        }
        return 0;
    case WDIOC_GETBOOTSTATUS:
        // Drivers without the boot-status ioctl answer like any unknown request.
        if (config_.wdBootStatusUnsupported) {
            log_.line("ioctl GETBOOTSTATUS result=ENOTTY");
            return -ENOTTY;
        }
        value = static_cast<int>(config_.wdBootStatus);
        memcpy(data, &value, sizeof value);
        log_.line("ioctl GETBOOTSTATUS value=%d", value);
        return 0;
    // Unlike a write, this neither uses up a keepalive fault nor touches wdExpectClose_, so a V
    // written before it still lets the release disarm.
    case WDIOC_KEEPALIVE:
        if (wdArmed_) {
            wdLastPing_ = Clock::now();
            wake_.notify_one();
        }
        ++wdKeepalives_;
        log_.line("ioctl KEEPALIVE%s", wdArmed_ ? "" : " ignored");
        return 0;
    case WDIOC_SETPRETIMEOUT:
        memcpy(&value, data, sizeof value);
        // A driver (or a kernel) without pretimeout.
        if (config_.wdPretimeoutUnsupported) {
            log_.line("ioctl SETPRETIMEOUT value=%d result=EOPNOTSUPP", value);
            return -EOPNOTSUPP;
        }
        // The core refuses a pretimeout not below the timeout (0 switches it off).
        if (value < 0 || (value != 0 && static_cast<unsigned>(value) >= effectiveTimeoutS())) {
            // With a timeout of 8, 7 is taken and 8 refused. Negative values are sorted out first,
            // since the cast would turn them into huge ones.
            log_.line("ioctl SETPRETIMEOUT value=%d result=EINVAL", value);
            return -EINVAL;
        }
        // Kept for GETPRETIMEOUT and status(); timerLoop does not act on it.
        wdPretimeoutS_ = static_cast<unsigned>(value);
        log_.line("ioctl SETPRETIMEOUT value=%d result=ok", value);
        return 0;
    case WDIOC_GETPRETIMEOUT:
        value = static_cast<int>(wdPretimeoutS_);
        memcpy(data, &value, sizeof value);
        log_.line("ioctl GETPRETIMEOUT value=%d", value);
        return 0;
    case WDIOC_GETSUPPORT: {
        watchdog_info info{};
        info.options = WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING;
        snprintf(reinterpret_cast<char *>(info.identity), sizeof info.identity, "devsim watchdog");
        memcpy(data, &info, sizeof info);
        log_.line("ioctl GETSUPPORT");
        return 0;
    }
    default:
        log_.line("ioctl cmd=0x%08x result=ENOTTY", cmd);
        return -ENOTTY;
    }
}

// Only reports the flag. wdOpen does not test it, and a watchdog that is already open keeps
// counting while the flag says absent.
bool Sim::wdPresent()
{
    std::lock_guard<std::mutex> lk(mu_);
    return wdPresent_;
}

// The two ping files come and go together with the broker; the state target has a switch of its
// own.
bool Sim::attrPresent(Attr attr)
{
    std::lock_guard<std::mutex> lk(mu_);
    return attr == Attr::StateTarget ? stateTargetPresent_ : brokerPresent_;
}

// A descriptor opened at instance 3 stays dead after the broker was unloaded and loaded again,
// because unloading moved the number to 4. The state target is exempt. Expects mu_ to be held.
bool Sim::stale(Attr attr, std::uint32_t instance) const
{
    return attr != Attr::StateTarget && (!brokerPresent_ || instance != brokerInstance_);
}

// Hands out the broker's current instance number, which the caller passes back with each read and
// write so that stale() can judge the descriptor.
int Sim::attrOpen(Attr attr, const char *mode, std::uint32_t &instance)
{
    std::lock_guard<std::mutex> lk(mu_);
    // The file was looked up before the open arrived; it may have vanished in between.
    if (attr == Attr::StateTarget ? !stateTargetPresent_ : !brokerPresent_) {
        return -ENOENT;
    }
    instance = brokerInstance_;
    // Of the injected state-target errors only EACCES shows at open; attrWrite handles ENOSPC and
    // EIO. A mode text starting with r is let through.
    if (attr == Attr::StateTarget && mode[0] != 'r' && stateTargetFails(EACCES)) {
        log_.line("open %s %s result=EACCES", Attr_name(attr), mode);
        return -EACCES;
    }
    log_.line("open %s %s", Attr_name(attr), mode);
    return 0;
}

// Holds for the one error set last and only until its time is over; a duration of 0 ms is over at
// once.
bool Sim::stateTargetFails(int error) const
{
    return stateTargetErrno_ == error && Clock::now() < stateTargetFailUntil_;
}

// Returns a copy, with no log line, no fault and no instance check.
std::string Sim::attrContent(Attr attr)
{
    std::lock_guard<std::mutex> lk(mu_);
    return attrs_[static_cast<int>(attr)];
}

// With logIt false the read leaves no trace: it is not logged and does not use up an injected
// response failure. On an error content is left as it was.
int Sim::attrRead(Attr attr, std::uint32_t instance, bool logIt, std::string &content)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (stale(attr, instance)) {
        if (logIt) {
            log_.line("read %s result=ENODEV", Attr_name(attr));
        }
        return -ENODEV;
    }
    int error = 0;
    if (attr == Attr::PingResponse && logIt && takeFault(ResponseRead, error)) {
        log_.line("read %s result=%s", Attr_name(attr), errnoName(error));
        return -error;
    }
    content = attrs_[static_cast<int>(attr)];
    if (logIt) {
        log_.line("read %s %s", Attr_name(attr), quoteBytes(content).c_str());
    }
    return 0;
}

int Sim::attrWrite(Attr attr, std::uint32_t instance, std::string_view bytes)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (stale(attr, instance)) {
        log_.line("write %s %s result=ENODEV", Attr_name(attr), quoteBytes(bytes).c_str());
        return -ENODEV;
    }
    if (attr == Attr::StateTarget) {
        // stateTargetErrno_ holds a single error, so at most one of the two can match.
        for (const auto &[error, name] : {std::pair{ENOSPC, "ENOSPC"}, std::pair{EIO, "EIO"}}) {
            if (stateTargetFails(error)) {
                log_.line("write %s %s result=%s", Attr_name(attr), quoteBytes(bytes).c_str(), name);
                return -error;
            }
        }
    }
    int error = 0;
    if (attr == Attr::PingRequest && takeFault(RequestWrite, error)) {
        // Not stored, so not answered.
        log_.line("write %s %s result=%s", Attr_name(attr), quoteBytes(bytes).c_str(), errnoName(error));
        return -error;
    }
    // A sysfs store sees the whole buffer of one write, whatever the file offset.
    attrs_[static_cast<int>(attr)] = std::string(bytes);
    log_.line("write %s %s", Attr_name(attr), quoteBytes(bytes).c_str());
    if (attr == Attr::PingRequest) {
        // Runs under the same lock, so with a delay of 0 the response is in place before the write
        // returns.
        brokerAnswer(bytes);
    }
    return 0;
}

// Expects mu_ to be held. Repeating the present state does nothing, so a second "broker present"
// does not empty the files.
void Sim::setBrokerPresent(bool present)
{
    if (present == brokerPresent_) {
        return;
    }
    brokerPresent_ = present;
    if (!present) {
        // The module went away with its state: descriptors opened on it stay dead, answers it still
        // owed are never given, and a broker that loads again starts with empty files.
        ++brokerInstance_;
        pendingAnswers_.clear();
        attrs_[static_cast<int>(Attr::PingRequest)].clear();
        attrs_[static_cast<int>(Attr::PingResponse)].clear();
    }
}

void Sim::logRelease(const char *name)
{
    std::lock_guard<std::mutex> lk(mu_);
    log_.line("release %s", name);
}

// Builds the answer for the current mode, widens it if asked, then applies or queues it. The mode
// counts at the moment of the request: a later change does not alter a queued answer.
void Sim::brokerAnswer(std::string_view request)
{
    // The driver parses its input like kstrtouint: one trailing line end is tolerated.
    while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) {
        request.remove_suffix(1);
    }
    std::string answer;
    switch (brokerMode_) {
    case BrokerMode::Echo: answer = std::string(request); break;
    case BrokerMode::EchoLf: answer = std::string(request) + "\n"; break;
    case BrokerMode::EchoCrlf: answer = std::string(request) + "\r\n"; break;
    case BrokerMode::PlusOne: {
        // Text that is not a 32-bit number counts as 0 and is answered with 1. The sum is made in
        // 64 bits, so 4294967295 gives 4294967296 and does not wrap.
        unsigned long long v = 0;
        if (!parseUnsigned(request, 0xffffffffULL, v)) {
            v = 0;
        }
        answer = std::to_string(v + 1);
        break;
    }
    case BrokerMode::Empty: answer = "\n"; break;
    case BrokerMode::Garbage: answer = std::string(request) + "abc"; break;
    case BrokerMode::Ignore:
        log_.line("no-answer mode=ignore");
        return;
    }
    // Only answers starting with a digit are widened. With width 40, "1700000000" and its line end
    // are 11 bytes: 20 zeros in front bring them to 31, then 9 dots follow. With width 20 there
    // would be 9 zeros and no dots.
    if (brokerWidth_ > answer.size() && !answer.empty() && answer[0] >= '0' && answer[0] <= '9') {
        // Zeros in front of the number until it and its line end fill what a reader of 31 bytes
        // takes in, then filler up to the width.
        const std::size_t line = std::min<std::size_t>(brokerWidth_, MAX_LINE_BYTES);
        if (line > answer.size()) {
            answer.insert(0, line - answer.size(), '0');
        }
        answer.append(brokerWidth_ - answer.size(), '.');
    }
    // late-once replaces the normal delay for a single answer, even when its value is 0. Ignore
    // mode has returned by now, so an unanswered request does not use it up.
    const unsigned delayMs = lateOnceMs_.value_or(brokerDelayMs_);
    lateOnceMs_.reset();
    if (delayMs == 0) {
        applyAnswer(answer);
        return;
    }
    // The due time is the key. An answer delayed by 5000 ms can thus be overtaken by the next one
    // with 100 ms, and then overwrites it when its own time comes.
    pendingAnswers_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(answer));
    wake_.notify_one();
}

void Sim::applyAnswer(const std::string &answer)
{
    attrs_[static_cast<int>(Attr::PingResponse)] = answer;
    log_.line("answer %s", quoteBytes(answer).c_str());
}

// Fills cmd and changes nothing in the model, so control() can check a whole text first. The word
// ends at the first space and must start the line: a leading blank makes it empty, which no
// command matches.
bool Sim::parseCommand(std::string_view line, Command &cmd)
{
    std::size_t space = line.find(' ');
    std::string_view word = line.substr(0, space);
    std::string_view raw = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    std::string_view arg = trimSpaces(raw);
    unsigned long long v;
    if (word == "mode") {
        cmd.kind = Command::Mode;
        return BrokerMode_parse(arg, cmd.mode);
    }
    if (word == "delay") {
        cmd.kind = Command::Delay;
        if (!parseUnsigned(arg, MAX_DELAY_MS, v)) {
            return false;
        }
        cmd.value = static_cast<unsigned>(v);
        return true;
    }
    if (word == "width") {
        cmd.kind = Command::Width;
        if (!parseUnsigned(arg, MAX_WIDTH, v)) {
            return false;
        }
        cmd.value = static_cast<unsigned>(v);
        return true;
    }
    if (word == "state-target") {
        cmd.kind = Command::StateTarget;
        cmd.present = arg == "present";
        return arg == "present" || arg == "absent";
    }
    if (word == "state-target-fail") {
        // ERRNO MS: stores fail with ERRNO (ENOSPC, EACCES, EIO) for the next MS milliseconds.
        cmd.kind = Command::StateTargetFail;
        const std::size_t gap = arg.find(' ');
        const std::string_view name = arg.substr(0, gap);
        const std::string_view ms = gap == std::string_view::npos ? std::string_view{} : trimSpaces(arg.substr(gap));
        // Only the errors that attrOpen and attrWrite test for are accepted.
        for (const auto &[known, error] : {std::pair{"ENOSPC", ENOSPC}, std::pair{"EACCES", EACCES}, std::pair{"EIO", EIO}}) {
            if (name == known) {
                cmd.error = error;
            }
        }
        // Zero means the name matched nothing; this relies on the caller passing a zeroed Command.
        if (cmd.error == 0) {
            return false;
        }
        if (!parseUnsigned(ms, MAX_DELAY_MS, v)) {
            return false;
        }
        cmd.value = static_cast<unsigned>(v);
        return true;
    }
    if (word == "watchdog") {
        cmd.kind = Command::Watchdog;
        cmd.present = arg == "present";
        return arg == "present" || arg == "absent";
    }
    if (word == "broker") {
        cmd.kind = Command::Broker;
        cmd.present = arg == "present";
        return arg == "present" || arg == "absent";
    }
    for (int which = 0; which < static_cast<int>(std::size(FAIL_WORDS)); ++which) {
        if (word != FAIL_WORDS[which]) {
            continue;
        }
        static_assert(std::size(FAIL_WORDS) == FAILING_COUNT, "one command per fault");
        // "<word> ERRNO N": the next N accesses fail with ERRNO.
        cmd.kind = Command::Fail;
        // The position in FAIL_WORDS is used directly as the index into faults_.
        cmd.failing = which;
        const std::size_t blank = arg.find(' ');
        const std::string_view name = arg.substr(0, blank);
        const std::string_view count =
            blank == std::string_view::npos ? std::string_view{} : trimSpaces(arg.substr(blank + 1));
        for (const auto &e : ERRNO_NAMES) {
            if (name == e.name) {
                cmd.error = e.error;
            }
        }
        // "request-fail EIO 3" makes the next three stores fail. A count of 0 is valid and clears
        // the fault, since takeFault reads it as none left.
        if (cmd.error == 0 || !parseUnsigned(count, MAX_FAILURES, v)) {
            return false;
        }
        cmd.value = static_cast<unsigned>(v);
        return true;
    }
    if (word == "late-once") {
        cmd.kind = Command::LateOnce;
        if (!parseUnsigned(arg, MAX_DELAY_MS, v)) {
            return false;
        }
        cmd.value = static_cast<unsigned>(v);
        return true;
    }
    if (word == "response") {
        // Everything after the first space, escapes decoded: leading blanks may matter here.
        while (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        cmd.kind = Command::Response;
        // control() splits its text at newlines, so a line end inside the response has to be
        // written as the escape \n. Without an argument the response becomes empty.
        return unescapeBytes(raw, cmd.bytes);
    }
    return false;
}

// Works in two passes: all lines are parsed first, then applied under one lock. An error in the
// third line therefore leaves the first two without effect, and other calls see either none or all
// of the changes.
int Sim::control(std::string_view text)
{
    std::vector<std::pair<std::string, Command>> cmds;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Blank lines are skipped, so a final newline does no harm.
        if (trimSpaces(line).empty()) {
            continue;
        }
        Command cmd{};
        if (!parseCommand(line, cmd)) {
            std::lock_guard<std::mutex> lk(mu_);
            log_.line("control-error %s", quoteBytes(line).c_str());
            return -EINVAL;
        }
        cmds.emplace_back(std::string(line), std::move(cmd));
    }
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto &[line, cmd] : cmds) {
        switch (cmd.kind) {
        case Command::Mode: brokerMode_ = cmd.mode; break;
        // Counts for requests from now on; answers already queued keep their due time.
        case Command::Delay: brokerDelayMs_ = cmd.value; break;
        case Command::Width: brokerWidth_ = cmd.value; break;
        case Command::StateTarget: stateTargetPresent_ = cmd.present; break;
        case Command::Broker: setBrokerPresent(cmd.present); break;
        case Command::Watchdog: wdPresent_ = cmd.present; break;
        // Sets the file directly, without an "answer" log line. An answer still in the queue will
        // replace it when due.
        case Command::Response: attrs_[static_cast<int>(Attr::PingResponse)] = cmd.bytes; break;
        case Command::StateTargetFail:
            stateTargetErrno_ = cmd.error;
            stateTargetFailUntil_ = Clock::now() + std::chrono::milliseconds(cmd.value);
            break;
        // Replaces what was left of an earlier fault of the same kind; counts do not add up.
        case Command::Fail: faults_[cmd.failing] = Fault{cmd.error, cmd.value}; break;
        case Command::LateOnce: lateOnceMs_ = cmd.value; break;
        }
        log_.line("control %s", quoteBytes(line).c_str());
    }
    return 0;
}

// One "name value" pair per line, taken under the lock so that the values belong together.
// snprintf cuts silently, so new fields must still fit into buf.
std::string Sim::status()
{
    std::lock_guard<std::mutex> lk(mu_);
    char buf[512];
    snprintf(buf, sizeof buf,
             "mode %s\ndelay %u\nwidth %u\nstate-target %s\nbroker %s\nwd-open %d\nwd-armed %d\n"
             "wd-timeout %u\nkeepalives %lu\nresets %lu\nwatchdog %s\nwd-pretimeout %u\n",
             BrokerMode_name(brokerMode_), brokerDelayMs_, brokerWidth_, stateTargetPresent_ ? "present" : "absent",
             brokerPresent_ ? "present" : "absent",
             wdOpen_ ? 1 : 0, wdArmed_ ? 1 : 0, effectiveTimeoutS(), wdKeepalives_, wdResets_,
             wdPresent_ ? "present" : "absent", wdPretimeoutS_);
    return buf;
}

void Sim::logReady(const char *mountpoint)
{
    std::lock_guard<std::mutex> lk(mu_);
    log_.line("ready mount=%s pid=%d", mountpoint, static_cast<int>(getpid()));
}

void Sim::logStop()
{
    std::lock_guard<std::mutex> lk(mu_);
    log_.line("stop");
}

// Holds mu_ except while waiting. Each pass works out everything afresh from the current state, so
// an early or spurious wake-up costs one more pass and nothing else.
void Sim::timerLoop()
{
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> next;
        const unsigned timeoutS = effectiveTimeoutS();
        // A timeout of 0 s never expires: no driver would be running with it.
        if (wdArmed_ && timeoutS > 0) {
            const Clock::time_point due = wdLastPing_ + std::chrono::seconds(timeoutS);
            // A last ping at second 100 with a timeout of 8 is due at 108. Disarming here keeps
            // the same starvation from being counted again on the next pass.
            if (now >= due) {
                const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - wdLastPing_);
                ++wdResets_;
                wdArmed_ = false;
                log_.line("reset cause=starvation idle_ms=%lld timeout=%u", static_cast<long long>(idleMs.count()),
                          timeoutS);
            } else {
                next = due;
            }
        }
        // Gives all answers that are due, earliest first; if several are, the last one stays in
        // ping-response.
        while (!pendingAnswers_.empty() && pendingAnswers_.begin()->first <= now) {
            applyAnswer(pendingAnswers_.begin()->second);
            pendingAnswers_.erase(pendingAnswers_.begin());
        }
        // The thread sleeps until the earlier of the watchdog's deadline and the first queued
        // answer.
        if (!pendingAnswers_.empty() && (!next || pendingAnswers_.begin()->first < *next)) {
            next = pendingAnswers_.begin()->first;
        }
        if (next) {
            wake_.wait_until(lk, *next);
        } else {
            // With no deadline only a notify ends the sleep, so code that creates one, by arming
            // or by queueing an answer, has to notify wake_.
            wake_.wait(lk);
        }
    }
}

}  // namespace devsim
