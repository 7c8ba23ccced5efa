#pragma once
/*
 * The init-system interface over libsystemd: syslog or journal lines, the system bus attached
 * to the thread's default sd-event loop, signal matches and the manager's SystemState.
 * Every libsystemd call goes through the entry-point table filled at creation.
 */
#include <cstdint>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "../exception/exception-posix.hpp"
#include "../logging/ILog.hpp"
#include "IUnixInitSys.hpp"

// The eight level names, indexed by syslog level 0 ... 7.
extern const char* const SYSLOG_LEVEL_NAME[8];

constexpr int UNIX_INIT_SYS_STATE_SIZE = 64;

struct DBusState {
    sd_bus* bus;                    // owned; null until initDBus
    sd_bus_error busError;
    sd_event* event;                // owned reference to the thread's default loop
    DBusSignalCallbackFn signalCallback;
    void* signalCallbackData;       // borrowed, handed back to signalCallback
};

struct UnixInitSysEntryPoints {
    int (*sd_journal_send)(const char* format, ...);
    int (*sd_event_default)(sd_event** event);
    int (*sd_event_get_fd)(sd_event* event);
    int (*sd_event_prepare)(sd_event* event);
    int (*sd_event_dispatch)(sd_event* event);
    int (*sd_event_wait)(sd_event* event, uint64_t usec);
    sd_event* (*sd_event_unref)(sd_event* event);
    int (*sd_bus_open_system)(sd_bus** bus);
    // Closes the connection and drops the object's reference: a close alone would leave the
    // connection object allocated (filled with sd_bus_close_unref).
    sd_bus* (*sd_bus_close)(sd_bus* bus);
    int (*sd_bus_attach_event)(sd_bus* bus, sd_event* event, int priority);
    int (*sd_bus_match_signal)(sd_bus* bus, sd_bus_slot** slot, const char* sender,
                               const char* path, const char* interface, const char* member,
                               sd_bus_message_handler_t callback, void* userdata);
    const char* (*sd_bus_message_get_destination)(sd_bus_message* m);
    const char* (*sd_bus_message_get_path)(sd_bus_message* m);
    const char* (*sd_bus_message_get_interface)(sd_bus_message* m);
    const char* (*sd_bus_message_get_member)(sd_bus_message* m);
    int (*sd_bus_message_read_basic)(sd_bus_message* m, char type, void* p);
    sd_bus_slot* (*sd_bus_slot_unref)(sd_bus_slot* slot);
    int (*sd_bus_get_property_string)(sd_bus* bus, const char* destination, const char* path,
                                      const char* interface, const char* member,
                                      sd_bus_error* ret_error, char** ret);
};
static_assert(sizeof(UnixInitSysEntryPoints) == 18 * sizeof(void*), "18 libsystemd entry points");

struct UnixInitSys {
    ILog* log;                      // borrowed
    IUnixInitSys* itfRef;           // owned; its implRef is this object
    DBusState* dbus;                // owned
    int32_t eventFd;                // -1 while the bus is not initialised
    char operatingState[UNIX_INIT_SYS_STATE_SIZE];
    const char* appName;            // borrowed; the caller keeps it alive
    uint8_t useSyslog;
    UnixInitSysEntryPoints sd;
    // The last sd_event_prepare (or sd_event_wait) found work pending: the loop is then in its
    // pending state, where sd_event_wait would fail with EBUSY, so the next pass dispatches at once.
    bool dispatchPending;
    // An exception thrown by the signal callback inside sd-bus's dispatch, kept until the
    // dispatch has returned to processDBusEvents, which raises it again unchanged.
    bool exceptionPending;
    ExceptionInfo pendingException;
};

[[nodiscard]] UnixInitSys* UnixInitSys_create(ILog* log, const char* appName, uint8_t useSyslog);
IUnixInitSys* UnixInitSys_getItfRef(UnixInitSys* me);
void UnixInitSys_destroy(UnixInitSys* me);
