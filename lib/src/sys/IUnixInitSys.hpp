#pragma once
/*
 * Operations on the init system: log lines to syslog or the journal, the system bus with its
 * signal matches and event descriptor, and the manager's operating state.
 */
#include <cstdint>

// Texts belong to the message and are valid only during the call. destination and item may be
// null (broadcast signals have no destination; item is the first argument when it is a text).
using DBusSignalCallbackFn = void (*)(void* userData, const char* destination, const char* path,
                                      const char* interface, const char* member, const char* item);

using IUnixInitSysLogMessageFn = void (*)(void* implRef, uint32_t level, int facility,
                                          const char* identifier, const char* message);
using IUnixInitSysVoidFn = void (*)(void* implRef);
using IUnixInitSysGetEventFdFn = int (*)(void* implRef);
using IUnixInitSysRegisterCallbackFn = void (*)(void* implRef, DBusSignalCallbackFn callback,
                                                void* userData);
using IUnixInitSysRegisterMatchFn = void* (*)(void* implRef, const char* sender, const char* path,
                                              const char* interface, const char* member);
using IUnixInitSysUnregisterMatchFn = void (*)(void* implRef, void* slot);
using IUnixInitSysGetOperatingStateFn = const char* (*)(void* implRef);

// The answer to an asynchronous state query: the manager's SystemState, owned by the binding
// and valid only during the call.
using OperatingStateCallbackFn = void (*)(void* userData, const char* state);
// Told each time a lost bus connection is back, with the matches and the subscription sent again.
using DBusReconnectCallbackFn = void (*)(void* userData);
using IUnixInitSysRequestOperatingStateFn = void (*)(void* implRef, OperatingStateCallbackFn callback,
                                                     void* userData);
using IUnixInitSysRegisterReconnectCallbackFn = void (*)(void* implRef, DBusReconnectCallbackFn callback,
                                                         void* userData);

struct IUnixInitSys {
    void* implRef;                                              // borrowed: the implementation
    IUnixInitSysLogMessageFn logMessage;
    IUnixInitSysVoidFn initDBus;
    IUnixInitSysVoidFn deinitDBus;
    IUnixInitSysGetEventFdFn getEventFd;
    IUnixInitSysRegisterCallbackFn registerDBusSignalCallback;
    IUnixInitSysVoidFn activateDBusListener;
    IUnixInitSysVoidFn processDBusEvents;
    IUnixInitSysRegisterMatchFn registerDBusSignalMatch;
    IUnixInitSysUnregisterMatchFn unregisterDBusSignalMatch;
    IUnixInitSysGetOperatingStateFn getOperatingState;
    IUnixInitSysRequestOperatingStateFn requestOperatingState;
    IUnixInitSysRegisterReconnectCallbackFn registerDBusReconnectCallback;
};

// An interface record over implRef (borrowed) and the given slots, all asserted; the caller owns it.
[[nodiscard]] IUnixInitSys* IUnixInitSys_ctor(void* implRef, IUnixInitSysLogMessageFn logMessage,
                                              IUnixInitSysVoidFn initDBus,
                                              IUnixInitSysVoidFn deinitDBus,
                                              IUnixInitSysGetEventFdFn getEventFd,
                                              IUnixInitSysRegisterCallbackFn registerDBusSignalCallback,
                                              IUnixInitSysVoidFn activateDBusListener,
                                              IUnixInitSysVoidFn processDBusEvents,
                                              IUnixInitSysRegisterMatchFn registerDBusSignalMatch,
                                              IUnixInitSysUnregisterMatchFn unregisterDBusSignalMatch,
                                              IUnixInitSysGetOperatingStateFn getOperatingState,
                                              IUnixInitSysRequestOperatingStateFn requestOperatingState,
                                              IUnixInitSysRegisterReconnectCallbackFn registerDBusReconnectCallback);
// Frees the record only; null is ignored.
void IUnixInitSys_destroy(IUnixInitSys* me);

// One line to syslog or the journal. Throws EXC_WRITE when the journal refuses it.
void IUnixInitSys_logMessage(IUnixInitSys* me, uint32_t level, int facility, const char* identifier,
                             const char* message);
// Opens the system bus and its event source. Throws EXC_OPEN, EXC_CREATE, EXC_ADD (watching the
// connection).
void IUnixInitSys_initDBus(IUnixInitSys* me);
// Closes the bus and drops its matches and calls in flight.
void IUnixInitSys_deinitDBus(IUnixInitSys* me);
// The descriptor to watch for bus work (owned by the binding); -1 without a bus.
int IUnixInitSys_getEventFileDescriptor(IUnixInitSys* me);
// The one function every matched signal is handed to, with userData (borrowed).
void IUnixInitSys_registerDBusSignalCallback(IUnixInitSys* me, DBusSignalCallbackFn callback,
                                             void* userData);
// Lets bus traffic reach the loop and subscribes to the manager. Throws EXC_DBUS_PROCESSING.
void IUnixInitSys_activateDBusListener(IUnixInitSys* me);
// Runs pending bus work and the callbacks it causes; raises what they threw. Throws
// EXC_DBUS_PROCESSING (wait, prepare, dispatch).
void IUnixInitSys_processDBusEvents(IUnixInitSys* me);
// Asks the bus for a signal; returns the match's slot, owned by the binding until unregistered.
// The texts are borrowed. Throws EXC_ADD, EXC_CREATE.
[[nodiscard]] void* IUnixInitSys_registerDBusSignalMatch(IUnixInitSys* me, const char* sender,
                                                         const char* path, const char* interface,
                                                         const char* member);
// Gives the slot back; null is ignored.
void IUnixInitSys_unregisterDBusSignalMatch(IUnixInitSys* me, void* slot);
// Blocks until the manager answers: not for use inside the running loop.
const char* IUnixInitSys_getOperatingState(IUnixInitSys* me);
// Asks the manager for its SystemState without waiting: the callback runs from
// processDBusEvents when the answer is in. A failed or timed-out query is thrown from there
// (EXC_READ); a query cut off by a lost connection is dropped, and the reconnect callback tells
// when to ask again. A new request replaces one still in flight.
void IUnixInitSys_requestOperatingState(IUnixInitSys* me, OperatingStateCallbackFn callback,
                                        void* userData);
// One callback per object, run from processDBusEvents after a lost connection was opened again.
void IUnixInitSys_registerDBusReconnectCallback(IUnixInitSys* me, DBusReconnectCallbackFn callback,
                                                void* userData);
