/*
 * Passes calls on the init system through a record of function pointers, so that callers do not
 * depend on the implementation behind it. The constructor checks and stores the pointers together
 * with implRef; the forwarding functions assert the record and call the matching slot with implRef
 * in front. Arguments, results and exceptions pass through unchanged. No other state is kept and
 * no order of calls is enforced here, so both remain a matter between caller and implementation.
 */
#include "IUnixInitSys.hpp"

#include <new>

#include "../exception/exception-posix.hpp"

// The order of the arguments matters: initDBus, deinitDBus, activateDBusListener and
// processDBusEvents share one type, so the compiler accepts two of them swapped.
IUnixInitSys* IUnixInitSys_ctor(void* implRef, IUnixInitSysLogMessageFn logMessage,
                                IUnixInitSysVoidFn initDBus, IUnixInitSysVoidFn deinitDBus,
                                IUnixInitSysGetEventFdFn getEventFd,
                                IUnixInitSysRegisterCallbackFn registerDBusSignalCallback,
                                IUnixInitSysVoidFn activateDBusListener,
                                IUnixInitSysVoidFn processDBusEvents,
                                IUnixInitSysRegisterMatchFn registerDBusSignalMatch,
                                IUnixInitSysUnregisterMatchFn unregisterDBusSignalMatch,
                                IUnixInitSysGetOperatingStateFn getOperatingState,
                                IUnixInitSysRequestOperatingStateFn requestOperatingState,
                                IUnixInitSysRequestQueuedJobsFn requestQueuedJobs,
                                IUnixInitSysRegisterCatchUpCallbackFn registerManagerCatchUpCallback)
{
    // Slots are asserted once, here; the forwarding functions check only the record and call its
    // slot directly.
    kx_assert(implRef != NULL);
    kx_assert(logMessage != NULL);
    kx_assert(initDBus != NULL);
    kx_assert(deinitDBus != NULL);
    kx_assert(getEventFd != NULL);
    kx_assert(registerDBusSignalCallback != NULL);
    kx_assert(activateDBusListener != NULL);
    kx_assert(processDBusEvents != NULL);
    kx_assert(registerDBusSignalMatch != NULL);
    kx_assert(unregisterDBusSignalMatch != NULL);
    kx_assert(getOperatingState != NULL);
    kx_assert(requestOperatingState != NULL);
    kx_assert(requestQueuedJobs != NULL);
    kx_assert(registerManagerCatchUpCallback != NULL);

    // With nothrow, exhausted memory yields null and meets the assertion below instead of raising
    // std::bad_alloc.
    IUnixInitSys* me = new (std::nothrow) IUnixInitSys{};
    kx_assert(me != NULL);
    // Only the pointer is kept, so the implementation has to outlive the calls made through this
    // record.
    me->implRef = implRef;
    me->logMessage = logMessage;
    me->initDBus = initDBus;
    me->deinitDBus = deinitDBus;
    me->getEventFd = getEventFd;
    me->registerDBusSignalCallback = registerDBusSignalCallback;
    me->activateDBusListener = activateDBusListener;
    me->processDBusEvents = processDBusEvents;
    me->registerDBusSignalMatch = registerDBusSignalMatch;
    me->unregisterDBusSignalMatch = unregisterDBusSignalMatch;
    me->getOperatingState = getOperatingState;
    me->requestOperatingState = requestOperatingState;
    me->requestQueuedJobs = requestQueuedJobs;
    me->registerManagerCatchUpCallback = registerManagerCatchUpCallback;
    return me;
}

// Does not call deinitDBus or touch implRef: a caller that wants the bus closed does that first,
// while the record still exists.
void IUnixInitSys_destroy(IUnixInitSys* me)
{
    delete me;
}

// Only the record is asserted; identifier and message reach the slot as given, null included.
void IUnixInitSys_logMessage(IUnixInitSys* me, uint32_t level, int facility, const char* identifier,
                             const char* message)
{
    kx_assert(me != NULL);
    me->logMessage(me->implRef, level, facility, identifier, message);
}

void IUnixInitSys_initDBus(IUnixInitSys* me)
{
    kx_assert(me != NULL);
    me->initDBus(me->implRef);
}

void IUnixInitSys_deinitDBus(IUnixInitSys* me)
{
    kx_assert(me != NULL);
    me->deinitDBus(me->implRef);
}

int IUnixInitSys_getEventFileDescriptor(IUnixInitSys* me)
{
    kx_assert(me != NULL);
    return me->getEventFd(me->implRef);
}

// userData is handed on untouched and comes back as the callback's first argument, so it must stay
// valid as long as the callback can run.
void IUnixInitSys_registerDBusSignalCallback(IUnixInitSys* me, DBusSignalCallbackFn callback,
                                             void* userData)
{
    kx_assert(me != NULL);
    me->registerDBusSignalCallback(me->implRef, callback, userData);
}

void IUnixInitSys_activateDBusListener(IUnixInitSys* me)
{
    kx_assert(me != NULL);
    me->activateDBusListener(me->implRef);
}

void IUnixInitSys_processDBusEvents(IUnixInitSys* me)
{
    kx_assert(me != NULL);
    me->processDBusEvents(me->implRef);
}

// The result is an opaque handle; keep it, as unregisterDBusSignalMatch needs it to name the
// match.
void* IUnixInitSys_registerDBusSignalMatch(IUnixInitSys* me, const char* sender, const char* path,
                                           const char* interface, const char* member)
{
    kx_assert(me != NULL);
    return me->registerDBusSignalMatch(me->implRef, sender, path, interface, member);
}

// A null slot is not filtered here but forwarded; ignoring it is left to the implementation.
void IUnixInitSys_unregisterDBusSignalMatch(IUnixInitSys* me, void* slot)
{
    kx_assert(me != NULL);
    me->unregisterDBusSignalMatch(me->implRef, slot);
}

// The text is the implementation's own pointer, not a copy, so the caller must not free it.
const char* IUnixInitSys_getOperatingState(IUnixInitSys* me)
{
    kx_assert(me != NULL);
    return me->getOperatingState(me->implRef);
}

// Returns no result: the state arrives through callback, unlike getOperatingState, which returns
// it directly.
void IUnixInitSys_requestOperatingState(IUnixInitSys* me, OperatingStateCallbackFn callback,
                                        void* userData)
{
    kx_assert(me != NULL);
    me->requestOperatingState(me->implRef, callback, userData);
}

void IUnixInitSys_requestQueuedJobs(IUnixInitSys* me, QueuedJobCallbackFn callback, void* userData)
{
    kx_assert(me != NULL);
    me->requestQueuedJobs(me->implRef, callback, userData);
}

void IUnixInitSys_registerManagerCatchUpCallback(IUnixInitSys* me, ManagerCatchUpCallbackFn callback,
                                                 void* userData)
{
    kx_assert(me != NULL);
    me->registerManagerCatchUpCallback(me->implRef, callback, userData);
}
