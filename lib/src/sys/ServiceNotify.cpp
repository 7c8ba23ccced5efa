#include "ServiceNotify.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <syslog.h>
#include <systemd/sd-daemon.h>

#include "../exception/exception-posix.hpp"

namespace {

constexpr char STATUS_PREFIX[] = "STATUS=";

void send(ServiceNotify* me, const char* message)
{
    // unset_environment 0: the variable stays for every later message of this process.
    const int result = sd_notify(0, message);
    if (result < 0 && !me->failureLogged) {
        me->failureLogged = true;
        ILog_msg(me->log, LOG_WARNING, "Could not notify the service manager: %s", strerror(-result));
    }
}

}  // namespace

ServiceNotify* ServiceNotify_create(ILog* log)
{
    auto* me = new (std::nothrow) ServiceNotify{};
    if (me == nullptr) {
        Throw(EXC_CREATE, "Could not create service notification instance");
    }
    me->log = log;
    const char* socketPath = getenv("NOTIFY_SOCKET");
    me->enabled = socketPath != nullptr && socketPath[0] != '\0';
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
        send(me, "READY=1");
    }
}

void ServiceNotify_stopping(ServiceNotify* me)
{
    kx_assert(me != NULL);
    if (me->enabled) {
        send(me, "STOPPING=1");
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
    send(me, me->message);
}

void ServiceNotify_destroy(ServiceNotify* me)
{
    delete me;
}
