#include "ServiceNotify.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <syslog.h>
#include <unistd.h>

#include "../exception/exception-posix.hpp"

namespace {

constexpr char STATUS_PREFIX[] = "STATUS=";

// The forms systemd hands out: an absolute path, or '@' for the abstract namespace. Others (a
// vsock address) are not reachable from here and give a length of 0.
socklen_t setAddress(sockaddr_un& address, const char* socketPath)
{
    const size_t length = strlen(socketPath);
    if ((socketPath[0] != '/' && socketPath[0] != '@') || length < 2 || length >= sizeof(address.sun_path)) {
        return 0;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath, length);
    if (socketPath[0] == '@') {
        address.sun_path[0] = '\0';
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    }
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
}

void reportOnce(ServiceNotify* me, int error)
{
    if (!me->failureLogged) {
        me->failureLogged = true;
        ILog_msg(me->log, LOG_WARNING, "Could not notify the service manager: %s", strerror(error));
    }
}

// Whether the datagram went out.
bool send(ServiceNotify* me, const char* message)
{
    if (me->addressLength == 0) {
        reportOnce(me, EAFNOSUPPORT);
        return false;
    }
    if (me->fd < 0) {
        reportOnce(me, me->openError);
        return false;
    }
    // MSG_NOSIGNAL: a manager gone away must not end the daemon with SIGPIPE. MSG_DONTWAIT: a
    // receiver whose queue is full must not hold up the loop that feeds the watchdog.
    if (sendto(me->fd, message, strlen(message), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&me->address), me->addressLength) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!me->dropLogged) {
                me->dropLogged = true;
                ILog_msg(me->log, LOG_WARNING, "Notification to the service manager dropped: its queue is full");
            }
            return false;
        }
        reportOnce(me, errno);
        return false;
    }
    return true;
}

}  // namespace

ServiceNotify* ServiceNotify_create(ILog* log)
{
    auto* me = new (std::nothrow) ServiceNotify{};
    if (me == nullptr) {
        Throw(EXC_CREATE, "Could not create service notification instance");
    }
    me->log = log;
    me->fd = -1;
    const char* socketPath = getenv("NOTIFY_SOCKET");
    me->enabled = socketPath != nullptr && socketPath[0] != '\0';
    if (me->enabled) {
        me->addressLength = setAddress(me->address, socketPath);
        if (me->addressLength != 0) {
            me->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            me->openError = me->fd < 0 ? errno : 0;
        }
    }
    return me;
}

bool ServiceNotify_isEnabled(const ServiceNotify* me)
{
    kx_assert(me != NULL);
    return me->enabled;
}

void ServiceNotify_ready(ServiceNotify* me)
{
    kx_assert(me != NULL);
    if (me->enabled) {
        (void)send(me, "READY=1");
    }
}

void ServiceNotify_stopping(ServiceNotify* me)
{
    kx_assert(me != NULL);
    if (me->enabled) {
        (void)send(me, "STOPPING=1");
    }
}

void ServiceNotify_status(ServiceNotify* me, const char* format, ...)
{
    kx_assert(me != NULL);
    if (!me->enabled) {
        return;
    }
    constexpr size_t prefixLength = sizeof(STATUS_PREFIX) - 1;
    memcpy(me->message, STATUS_PREFIX, prefixLength);
    va_list args;
    va_start(args, format);
    vsnprintf(me->message + prefixLength, sizeof(me->message) - prefixLength, format, args);
    va_end(args);
    // A line end would start another assignment in the datagram.
    for (char* c = me->message + prefixLength; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') {
            *c = ' ';
        }
    }
    // The same text again tells the manager nothing and wakes it up for it: a status goes out
    // when it changed, or when the last one could not be sent.
    if (strcmp(me->message, me->sent) == 0) {
        return;
    }
    if (send(me, me->message)) {
        memcpy(me->sent, me->message, sizeof(me->sent));
    } else {
        me->sent[0] = '\0';
    }
}

void ServiceNotify_destroy(ServiceNotify* me)
{
    if (me == nullptr) {
        return;
    }
    if (me->fd >= 0) {
        close(me->fd);
    }
    delete me;
}
