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
void IUnixInitSys_destroy(IUnixInitSys* me);

void IUnixInitSys_logMessage(IUnixInitSys* me, uint32_t level, int facility, const char* identifier,
                             const char* message);
void IUnixInitSys_initDBus(IUnixInitSys* me);
void IUnixInitSys_deinitDBus(IUnixInitSys* me);
int IUnixInitSys_getEventFileDescriptor(IUnixInitSys* me);
void IUnixInitSys_registerDBusSignalCallback(IUnixInitSys* me, DBusSignalCallbackFn callback,
                                             void* userData);
void IUnixInitSys_activateDBusListener(IUnixInitSys* me);
void IUnixInitSys_processDBusEvents(IUnixInitSys* me);
[[nodiscard]] void* IUnixInitSys_registerDBusSignalMatch(IUnixInitSys* me, const char* sender,
                                                         const char* path, const char* interface,
                                                         const char* member);
void IUnixInitSys_unregisterDBusSignalMatch(IUnixInitSys* me, void* slot);
// Blocks until the manager answers: not for use inside the running loop.
const char* IUnixInitSys_getOperatingState(IUnixInitSys* me);
// Asks the manager for its SystemState without waiting: the callback runs from
// processDBusEvents when the answer is in. A failed or timed-out query is thrown from there
// (id 10); a query cut off by a lost connection is dropped, and the reconnect callback tells
// when to ask again. A new request replaces one still in flight.
void IUnixInitSys_requestOperatingState(IUnixInitSys* me, OperatingStateCallbackFn callback,
                                        void* userData);
// One callback per object, run from processDBusEvents after a lost connection was opened again.
void IUnixInitSys_registerDBusReconnectCallback(IUnixInitSys* me, DBusReconnectCallbackFn callback,
                                                void* userData);
