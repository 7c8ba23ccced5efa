#pragma once
/*
 * Tells the service manager how the daemon is doing, over the datagram socket systemd names in
 * NOTIFY_SOCKET (sd_notify): "READY=1" when the service is up, "STOPPING=1" when it ends in
 * order, and a one-line "STATUS=" that `systemctl status` shows. Without NOTIFY_SOCKET, when the
 * daemon was not started by systemd as a notify service, nothing is sent at all.
 *
 * The datagram is written here, not through libsystemd: a daemon that only feeds the watchdog
 * maps none of that library. The socket is opened once, at creation; the status is formatted
 * into the record's own buffer and sent with one sendto, so a status may be given on every
 * supervision round without touching the heap; it goes out only when its text changed. A failed send is logged once and otherwise
 * ignored: the supervision does not depend on it. Sending never blocks: a receiver that reads
 * nothing would otherwise stop the loop that feeds the watchdog once its queue is full; a
 * datagram that does not fit is dropped.
 */
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>

#include "../logging/ILog.hpp"

constexpr size_t SERVICE_NOTIFY_MESSAGE_SIZE = 256;

struct ServiceNotify {
    ILog* log;                                  // borrowed
    bool enabled;                               // NOTIFY_SOCKET was set at creation
    bool failureLogged;                         // a failed send is logged only once
    bool dropLogged;                            // a datagram dropped for a full queue is logged only once
    int fd;                                     // owned datagram socket; -1 when disabled or not opened
    int openError;                              // errno of a failed socket(2), reported at the first send
    sockaddr_un address;                        // NOTIFY_SOCKET: a path, or "@name" in the abstract namespace
    socklen_t addressLength;                    // 0: the variable names no address this code can reach
    char message[SERVICE_NOTIFY_MESSAGE_SIZE];  // the last status datagram, "STATUS=..."
    char sent[SERVICE_NOTIFY_MESSAGE_SIZE];     // the last one that went out; empty: none, or it failed
};

// Looks at NOTIFY_SOCKET once; borrows log, the caller owns the result. Throws EXC_CREATE.
[[nodiscard]] ServiceNotify* ServiceNotify_create(ILog* log);
// Whether NOTIFY_SOCKET was set at creation: without it every send below does nothing.
bool ServiceNotify_isEnabled(const ServiceNotify* me);
// "READY=1" and "STOPPING=1"; a failed send is logged once, never thrown, never waited for.
void ServiceNotify_ready(ServiceNotify* me);
void ServiceNotify_stopping(ServiceNotify* me);
// One line; a longer text is cut to the buffer, line ends are replaced by blanks. Not sent when
// it is the text that went out last.
void ServiceNotify_status(ServiceNotify* me, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Frees the record; null is ignored.
void ServiceNotify_destroy(ServiceNotify* me);
