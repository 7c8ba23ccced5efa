#include "SyslogWriter.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#undef NDEBUG
#include <cassert>

const char SYSLOG_WRITER_PATH[] = "/dev/log";

namespace {

SyslogWriter systemWriter = {-1, SYSLOG_WRITER_PATH, nullptr, LOG_USER, 0, nullptr};

// What strftime's "%h" gives in the C locale, the one the C library's syslog() uses.
constexpr const char* MONTH[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "<PRI>Mmm dd hh:mm:ss IDENT: " into record; returns its length.
size_t formatHeader(const SyslogWriter* me, char* record, size_t size, int priority, const struct tm* now)
{
    if ((priority & LOG_FACMASK) == 0) {
        priority |= me->facility;
    }
    char stamp[SYSLOG_WRITER_TIME_SIZE];
    SyslogWriter_formatTime(stamp, sizeof(stamp), now);
    // Before an identity is given, the program's name, as syslog() does.
    const char* ident = me->ident != nullptr ? me->ident : program_invocation_short_name;
    const int n = snprintf(record, size, "<%d>%s %s: ", priority, stamp, ident);
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

size_t clampLength(int formatted, size_t offset, size_t size)
{
    if (formatted < 0) {
        return offset;
    }
    const size_t end = offset + static_cast<size_t>(formatted);
    return end < size ? end : size - 1;
}

void closeSocket(SyslogWriter* me)
{
    if (me->fd >= 0) {
        close(me->fd);
        me->fd = -1;
    }
}

bool connectSocket(SyslogWriter* me)
{
    me->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (me->fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, me->path, sizeof(address.sun_path) - 1);
    if (connect(me->fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        closeSocket(me);
        return false;
    }
    return true;
}

// The reader went away (nobody bound at the path, or the socket we were connected to is
// closed); a new reader may be there now.
bool readerGone(int error)
{
    return error == ECONNREFUSED || error == ENOTCONN || error == ENOENT || error == ECONNRESET
        || error == EPIPE || error == EDESTADDRREQ;
}

// One datagram without waiting: a full queue is a lost line, not a wait. A reader that went away
// is looked for once more at once, as syslog() does.
bool transmit(SyslogWriter* me, const char* record, size_t length)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (me->fd < 0 && !connectSocket(me)) {
            return false;
        }
        if (send(me->fd, record, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            return true;
        }
        if (!readerGone(errno)) {
            return false;
        }
        closeSocket(me);
    }
    return false;
}

}  // namespace

void SyslogWriter_init(SyslogWriter* me, const char* path)
{
    assert(me != NULL);
    assert(path != NULL);
    *me = SyslogWriter{-1, path, nullptr, LOG_USER, 0, nullptr};
}

void SyslogWriter_open(SyslogWriter* me, const char* ident, int facility, SyslogWriterNoticeFn notice)
{
    assert(me != NULL);
    me->ident = ident;
    me->facility = facility;
    me->notice = notice;
}

void SyslogWriter_close(SyslogWriter* me)
{
    assert(me != NULL);
    closeSocket(me);
}

bool SyslogWriter_send(SyslogWriter* me, int priority, const char* format, ...)
{
    assert(me != NULL);
    assert(format != NULL);
    // localtime_r reads the zone once per process, not for every line as localtime does.
    const time_t seconds = time(nullptr);
    struct tm now {};
    localtime_r(&seconds, &now);
    char record[SYSLOG_WRITER_RECORD_SIZE];

    if (me->dropped != 0 && me->notice != nullptr) {
        const size_t header = formatHeader(me, record, sizeof(record), LOG_WARNING | me->facility, &now);
        const int n = me->notice(record + header, sizeof(record) - header, me->dropped);
        if (!transmit(me, record, clampLength(n, header, sizeof(record)))) {
            ++me->dropped;
            return false;
        }
        me->dropped = 0;
    }

    const size_t header = formatHeader(me, record, sizeof(record), priority, &now);
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(record + header, sizeof(record) - header, format, args);
    va_end(args);
    if (!transmit(me, record, clampLength(n, header, sizeof(record)))) {
        ++me->dropped;
        return false;
    }
    me->dropped = 0;
    return true;
}

size_t SyslogWriter_formatTime(char* buffer, size_t size, const struct tm* local)
{
    assert(buffer != NULL);
    assert(local != NULL);
    const int n = snprintf(buffer, size, "%s %2d %02d:%02d:%02d", MONTH[local->tm_mon % 12], local->tm_mday,
                           local->tm_hour, local->tm_min, local->tm_sec);
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

SyslogWriter* SyslogWriter_system()
{
    return &systemWriter;
}
