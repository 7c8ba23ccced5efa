#pragma once
/*
 * Operations on the init system: log lines to syslog or the journal, the system bus with its
 * signal matches and event descriptor, and the manager's operating state.
 */
#include <cstdint>

// Texts belong to the message and are valid only during the call. destination and item may be
// null (broadcast signals have no destination; item is the first text argument, or "true"/"false"
// for a first argument that is a boolean);
// signature is the D-Bus signature of the signal's arguments ("" for none).
using DBusSignalCallbackFn = void (*)(void* userData, const char* destination, const char* path,
                                      const char* interface, const char* member, const char* item,
                                      const char* signature);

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
// One job the manager has queued, by the name of its unit and its type ("start", "stop", ...);
// both valid only during the call.
using QueuedJobCallbackFn = void (*)(void* userData, const char* unit, const char* type);
// Told each time the manager may have said something this client did not hear: a lost bus
// connection is back, the manager has a new owner on the bus (re-executed, restarted), or a
// failed subscription or query is due again. The matches and the subscription have been sent
// again; what the user asks from here sees everything the manager did before.
using ManagerCatchUpCallbackFn = void (*)(void* userData);
using IUnixInitSysRequestOperatingStateFn = void (*)(void* implRef, OperatingStateCallbackFn callback,
                                                     void* userData);
using IUnixInitSysRequestQueuedJobsFn = void (*)(void* implRef, QueuedJobCallbackFn callback, void* userData);
using IUnixInitSysRegisterCatchUpCallbackFn = void (*)(void* implRef, ManagerCatchUpCallbackFn callback,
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
    IUnixInitSysRequestQueuedJobsFn requestQueuedJobs;
    IUnixInitSysRegisterCatchUpCallbackFn registerManagerCatchUpCallback;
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
                                              IUnixInitSysRequestQueuedJobsFn requestQueuedJobs,
                                              IUnixInitSysRegisterCatchUpCallbackFn registerManagerCatchUpCallback);
// Frees the record only; null is ignored.
void IUnixInitSys_destroy(IUnixInitSys* me);

// One line to syslog or the journal. Throws EXC_WRITE when the journal refuses it.
void IUnixInitSys_logMessage(IUnixInitSys* me, uint32_t level, int facility, const char* identifier,
                             const char* message);
// Sets up the bus's event source and opens the system bus. A bus that is not there yet is
// logged and opened in the background, on the schedule of a lost one: the event descriptor is
// valid either way. Throws EXC_MISSING (libsystemd), EXC_CREATE (the event source).
void IUnixInitSys_initDBus(IUnixInitSys* me);
// Closes the bus and drops its matches and calls in flight.
void IUnixInitSys_deinitDBus(IUnixInitSys* me);
// The descriptor to watch for bus work (owned by the binding); -1 without a bus.
int IUnixInitSys_getEventFileDescriptor(IUnixInitSys* me);
// The one function every matched signal is handed to, with userData (borrowed).
void IUnixInitSys_registerDBusSignalCallback(IUnixInitSys* me, DBusSignalCallbackFn callback,
                                             void* userData);
// Lets bus traffic reach the loop and subscribes to the manager (a refused subscription is logged
// and sent again later). Throws EXC_DBUS_PROCESSING.
void IUnixInitSys_activateDBusListener(IUnixInitSys* me);
// Runs pending bus work and the callbacks it causes; raises what they threw. Throws
// EXC_DBUS_PROCESSING (wait, prepare, dispatch).
void IUnixInitSys_processDBusEvents(IUnixInitSys* me);
// Asks the bus for a signal; returns the match's slot, owned by the binding until unregistered.
// The texts are borrowed. A match the bus refuses, or one asked for while the bus is away, is
// asked for again later. Throws EXC_CREATE.
[[nodiscard]] void* IUnixInitSys_registerDBusSignalMatch(IUnixInitSys* me, const char* sender,
                                                         const char* path, const char* interface,
                                                         const char* member);
// Gives the slot back; null is ignored.
void IUnixInitSys_unregisterDBusSignalMatch(IUnixInitSys* me, void* slot);
// Blocks until the manager answers: not for use inside the running loop.
const char* IUnixInitSys_getOperatingState(IUnixInitSys* me);
// Asks the manager for its SystemState without waiting: the callback runs from
// processDBusEvents when the answer is in. A failed, timed-out or unanswered query, or an answer
// that is not a text, is logged and never reaches the callback; the catch-up callback tells when
// to ask again. A new request replaces one still in flight.
void IUnixInitSys_requestOperatingState(IUnixInitSys* me, OperatingStateCallbackFn callback,
                                        void* userData);
// Asks the manager for the jobs it has queued without waiting: the callback runs once per job
// from processDBusEvents. Failures are handled as those of the state query. A new request
// replaces one still in flight.
void IUnixInitSys_requestQueuedJobs(IUnixInitSys* me, QueuedJobCallbackFn callback, void* userData);
// One callback per object, run from processDBusEvents (see ManagerCatchUpCallbackFn).
void IUnixInitSys_registerManagerCatchUpCallback(IUnixInitSys* me, ManagerCatchUpCallbackFn callback,
                                                 void* userData);
