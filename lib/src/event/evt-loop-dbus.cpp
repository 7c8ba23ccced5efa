// D-Bus signal events. The bus belongs to the init-system binding: it hands out one descriptor
// (its own event loop's), which libevent watches here, and calls back one function for every
// signal that passed a bus-level match. The registrations of the loop are kept in insertion
// order and a received signal goes to the oldest one it matches, at most one per signal.
//
// A received value matches a registered one when it is a prefix of it: a received "reboot"
// reaches the registration for "reboot.target" (the manager's JobNew carries the full unit
// name); an empty received item names no unit and reaches only a registration with an empty
// item. A received value that is absent is not compared at all: StartupFinished carries no item.
// Bus-level matches, on the other hand, are exact; a slot is shared only by registrations that
// ask the bus for exactly the same signal, and released with the last of them.
//
// A registration may name the arguments it expects (the D-Bus signature): the signal it would
// get otherwise is not what its callback was written for, and is dropped with a warning.
#include "evt-loop.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <syslog.h>

#include <event2/event.h>

#include "evt-loop-internal.hpp"

namespace {

void dbusEventCallbackFn(evutil_socket_t fd, short events, void* ctx);
void dbusSignalMatchCallbackFn(void* ctx, const char* dbusSvc, const char* dbusPath,
                               const char* dbusItf, const char* dbusSignal, const char* dbusItem,
                               const char* dbusSignature);

// Broadcast signals carry no destination and StartupFinished no text item.
const char* orNone(const char* text)
{
    return text != nullptr ? text : "(none)";
}

// The given value is the prefix; an empty one matches everything.
bool isPrefixOf(const char* given, const char* registered)
{
    return strncmp(registered, given, strlen(given)) == 0;
}

// An empty item names no unit: as a prefix of every registered item it would reach whichever
// registration is oldest (a JobNew without a unit name marking "powerdown"). It matches only a
// registration made with an empty item.
bool isItemMatch(const char* given, const char* registered)
{
    if (given[0] == '\0') {
        return registered[0] == '\0';
    }
    return isPrefixOf(given, registered);
}

// What the bus itself is asked for: sender, path, interface and member, compared exactly.
bool asksForSameBusMatch(const EvtRef* a, const EvtRef* b)
{
    return strcmp(a->dbusService, b->dbusService) == 0 &&
           strcmp(a->dbusObjPath, b->dbusObjPath) == 0 &&
           strcmp(a->dbusItfName, b->dbusItfName) == 0 &&
           strcmp(a->dbusSignalName, b->dbusSignalName) == 0;
}

// Gives the loop back the state it had before the first registration: the bus closed again
// (also a half-opened one) and nothing of it referenced, so that the next registration starts
// afresh and EvtLoop_destroy has nothing of the bus left to release.
void undoDBusSetUp(EvtLoop* me)
{
    if (me->dbusEvt != nullptr) {
        event_free(me->dbusEvt);
        me->dbusEvt = nullptr;
    }
    IUnixInitSys* itf = me->initSysItfRef;
    me->initSysItfRef = nullptr;
    me->dbusFd = -1;
    IUnixInitSys_deinitDBus(itf);
}

void setUpDBus(EvtLoop* me, IUnixInitSys* initSysItfRef)
{
    me->initSysItfRef = initSysItfRef;
    Try {
        IUnixInitSys_initDBus(me->initSysItfRef);
        const int fd = IUnixInitSys_getEventFileDescriptor(me->initSysItfRef);
        // libevent accepts a negative descriptor and then simply never reports it: the loop
        // would wait for the bus forever.
        if (fd < 0) {
            Throw(EXC_CREATE, "Creating dbus event with libevent");
        }
        me->dbusFd = fd;
        me->dbusEvt = event_new(me->base, me->dbusFd, EV_READ | EV_PERSIST, dbusEventCallbackFn, me);
        if (me->dbusEvt == nullptr) {
            Throw(EXC_CREATE, "Creating dbus event with libevent");
        }
        EvtLoop_setPriority(me->dbusEvt, EVT_PRIORITY_SIGNALS_AND_BUS);
        if (event_add(me->dbusEvt, nullptr) != 0) {
            Throw(EXC_ADD, "Adding created dbus event to event loop");
        }
        IUnixInitSys_registerDBusSignalCallback(me->initSysItfRef, dbusSignalMatchCallbackFn, me);
    } Catch (e) {
        undoDBusSetUp(me);
        Exception_raise(e);
    }
    ILog_msg(me->log, LOG_DEBUG, "added dbus event fd (%d) to event loop", me->dbusFd);
}

bool isDBusSignalMatchListEntry(const EvtEntry* entryRef, const char* svc, const char* path,
                                const char* itf, const char* sig, const char* item)
{
    kx_assert(path != NULL);
    kx_assert(itf != NULL);
    kx_assert(sig != NULL);
    const EvtRef* evtRef = entryRef->evtRef;
    if (item != nullptr && !isItemMatch(item, evtRef->dbusSignalItem)) {
        return false;
    }
    // Broadcast signals have no destination: the service is then the sender of the bus match.
    if (svc != nullptr && !isPrefixOf(svc, evtRef->dbusService)) {
        return false;
    }
    return isPrefixOf(path, evtRef->dbusObjPath) && isPrefixOf(itf, evtRef->dbusItfName) &&
           isPrefixOf(sig, evtRef->dbusSignalName);
}

EvtEntry* iterateThroughListAndGetMatchedEntry(EvtEntry* table, const char* svc, const char* path,
                                               const char* itf, const char* sig, const char* item)
{
    EvtEntry* entryRef = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, table, entryRef, tmp) {
        if (isDBusSignalMatchListEntry(entryRef, svc, path, itf, sig, item)) {
            return entryRef;
        }
    }
    return nullptr;
}

void dbusEventCallbackFn(evutil_socket_t /*fd*/, short /*events*/, void* ctx)
{
    kx_assert(ctx != NULL);
    auto* me = static_cast<EvtLoop*>(ctx);
    // The signal callbacks run inside this call; whatever they throw comes back out of it.
    EvtLoop_guardCallback(me, [me] { IUnixInitSys_processDBusEvents(me->initSysItfRef); });
}

void dbusSignalMatchCallbackFn(void* ctx, const char* dbusSvc, const char* dbusPath,
                               const char* dbusItf, const char* dbusSignal, const char* dbusItem,
                               const char* dbusSignature)
{
    kx_assert(ctx != NULL);
    kx_assert(dbusSignal != NULL);
    kx_assert(dbusPath != NULL);
    kx_assert(dbusItf != NULL);
    auto* me = static_cast<EvtLoop*>(ctx);
    ILog_msg(me->log, LOG_DEBUG, "dbus signal match callback: svc=%s, path=%s, itf=%s, signal=%s, item=%s",
             orNone(dbusSvc), dbusPath, dbusItf, dbusSignal, orNone(dbusItem));

    EvtEntry* entryRef =
        iterateThroughListAndGetMatchedEntry(me->dbusTable, dbusSvc, dbusPath, dbusItf, dbusSignal, dbusItem);
    if (entryRef == nullptr) {
        ILog_msg(me->log, LOG_DEBUG, "dbus signal callback called without a registration: name=%s, item=%s",
                 dbusSignal, orNone(dbusItem));
        return;
    }
    EvtRef* evtRef = entryRef->evtRef;
    if (evtRef->dbusSignature != nullptr &&
        (dbusSignature == nullptr || strcmp(dbusSignature, evtRef->dbusSignature) != 0)) {
        ILog_msg(me->log, LOG_WARNING, "Ignoring dbus signal %s with arguments '%s' instead of '%s'", dbusSignal,
                 dbusSignature != nullptr ? dbusSignature : "", evtRef->dbusSignature);
        return;
    }
    if (evtRef->callback == nullptr) {
        ILog_msg(me->log, LOG_DEBUG, "no callback function for dbus signal/item=%s/%s", evtRef->dbusSignalName,
                 evtRef->dbusSignalItem);
        return;
    }
    ILog_msg(me->log, LOG_DEBUG, "calling dbus signal callback for signal/item=%s/%s", evtRef->dbusSignalName,
             evtRef->dbusSignalItem);
    // May unregister this very registration: nothing of it is used afterwards.
    evtRef->callback(evtRef->userData);
}

void createDBusListEntryAndAddEventToList(EvtLoop* me, EvtRef* evtRef)
{
    EvtEntry* sharedRef = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, me->dbusTable, sharedRef, tmp) {
        if (asksForSameBusMatch(sharedRef->evtRef, evtRef)) {
            break;
        }
    }
    if (sharedRef != nullptr) {
        evtRef->dbusSlot = sharedRef->evtRef->dbusSlot;
        createListEntryAndAddEventToList(&me->dbusTable, evtRef);
        return;
    }

    evtRef->dbusSlot = IUnixInitSys_registerDBusSignalMatch(evtRef->initSysItfRef, evtRef->dbusService,
                                                            evtRef->dbusObjPath, evtRef->dbusItfName,
                                                            evtRef->dbusSignalName);
    Try {
        createListEntryAndAddEventToList(&me->dbusTable, evtRef);
    } Catch (e) {
        // Nobody else holds the new match.
        IUnixInitSys_unregisterDBusSignalMatch(evtRef->initSysItfRef, evtRef->dbusSlot);
        evtRef->dbusSlot = nullptr;
        Exception_raise(e);
    }
}

// Compared like the sharing above: a registration that merely matches by prefix holds a slot
// of its own, and must neither keep this one alive nor be left holding it once released.
bool isTheLastDBusItemInList(EvtLoop* me, const EvtRef* removedRef)
{
    EvtEntry* entryRef = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, me->dbusTable, entryRef, tmp) {
        if (asksForSameBusMatch(entryRef->evtRef, removedRef)) {
            return false;
        }
    }
    return true;
}

void removeDBusElement(EvtLoop* me, EvtEntry* entryRef)
{
    kx_assert(me != NULL);
    kx_assert(entryRef != NULL);
    EvtRef* dbusEvtRef = entryRef->evtRef;
    kx_assert(dbusEvtRef != NULL);

    HASH_DEL(me->dbusTable, entryRef);
    // Freed also if the binding throws while it drops the match.
    std::unique_ptr<EvtEntry> ownedEntry(entryRef);
    std::unique_ptr<EvtRef> ownedRef(dbusEvtRef);

    if (isTheLastDBusItemInList(me, dbusEvtRef)) {
        IUnixInitSys_unregisterDBusSignalMatch(me->initSysItfRef, dbusEvtRef->dbusSlot);
        ILog_msg(me->log, LOG_DEBUG, "bus slot for signal=%s successfully unreferenced",
                 dbusEvtRef->dbusSignalName);
    }
}

}  // namespace

void destroyDBusSignal(EvtLoop* me)
{
    EvtEntry* entryRef = nullptr;
    EvtEntry* tmp = nullptr;
    HASH_ITER(hh, me->dbusTable, entryRef, tmp) {
        removeDBusElement(me, entryRef);
    }
    me->dbusTable = nullptr;
    me->dbusCount = 0;

    if (me->dbusFd != -1) {
        // event_free deletes the event from the base first.
        event_free(me->dbusEvt);
        me->dbusEvt = nullptr;
        IUnixInitSys_deinitDBus(me->initSysItfRef);
        me->dbusFd = -1;
        me->initSysItfRef = nullptr;
    }
}

void EvtLoop_registerDBusSignal(EvtLoop* evtLoopRef, IUnixInitSys* initSysItfRef, const char* dbusService,
                                const char* dbusObjPath, const char* dbusItfName,
                                const char* dbusSignalName, const char* dbusSignalItem,
                                EvtCallbackFn callback, void* userData, const char* dbusSignature)
{
    kx_assert(evtLoopRef != NULL);
    kx_assert(initSysItfRef != NULL);
    kx_assert(dbusService != NULL);
    kx_assert(dbusObjPath != NULL);
    kx_assert(dbusItfName != NULL);
    kx_assert(dbusSignalName != NULL);
    kx_assert(dbusSignalItem != NULL);

    if (evtLoopRef->dbusFd == -1) {
        setUpDBus(evtLoopRef, initSysItfRef);
    }

    std::unique_ptr<EvtRef> evtRef(NEW_RECORD(EvtRef, "Creating event loop dbus signal event"));
    EvtLoop_fillEvtRef(evtRef.get(), evtLoopRef, EVT_TYPE_DBUS, DBUS_FD_BASE_NBR + evtLoopRef->dbusCount + 1, callback,
                       userData);
    evtRef->dbusSignalItem = dbusSignalItem;
    evtRef->dbusService = dbusService;
    evtRef->dbusObjPath = dbusObjPath;
    evtRef->dbusItfName = dbusItfName;
    evtRef->dbusSignalName = dbusSignalName;
    evtRef->dbusSignature = dbusSignature;
    evtRef->initSysItfRef = initSysItfRef;

    createDBusListEntryAndAddEventToList(evtLoopRef, evtRef.get());
    evtRef.release();
    evtLoopRef->dbusCount++;
    ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop dbus signal/item=%s/%s successfully created and added",
             dbusSignalName, dbusSignalItem);
}

void EvtLoop_unregisterDBusSignal(EvtLoop* evtLoopRef, IUnixInitSys* /*initSysItfRef*/, const char* dbusService,
                                  const char* dbusObjPath, const char* dbusItfName,
                                  const char* dbusSignalName, const char* dbusSignalItem)
{
    kx_assert(evtLoopRef != NULL);
    kx_assert(dbusService != NULL);
    kx_assert(dbusObjPath != NULL);
    kx_assert(dbusItfName != NULL);
    kx_assert(dbusSignalName != NULL);
    kx_assert(dbusSignalItem != NULL);

    EvtEntry* entryRef = iterateThroughListAndGetMatchedEntry(evtLoopRef->dbusTable, dbusService, dbusObjPath,
                                                              dbusItfName, dbusSignalName, dbusSignalItem);
    if (entryRef == nullptr) {
        ILog_msg(evtLoopRef->log, LOG_DEBUG, "event loop dbus signal/item %s/%s was not found", dbusSignalName,
                 dbusSignalItem);
        return;
    }
    removeDBusElement(evtLoopRef, entryRef);
    evtLoopRef->dbusCount--;
}
