/*
 * Passes log messages to an implementation's callback, with one process-wide default interface
 * standing in for a null one. That default exists from the constructor call that registers it
 * until its record is destroyed; outside that span a null interface fails the assertion.
 */
#include "ILog.hpp"

#include <cstddef>
#include <new>

#undef NDEBUG
#include <cassert>

namespace {
ILog* defaultLogItf = nullptr;

ILog* resolve(ILog* me)
{
    return me != nullptr ? me : defaultLogItf;
}
}  // namespace

ILog* ILog_ctor(void* implRef, bool isDefault, uint32_t maxLogLevel, ILogMsgFn log_msg)
{
    ILog* me = new (std::nothrow) ILog{};
    assert(me != NULL);
    assert(log_msg != NULL);
    assert(implRef != NULL);
    me->implRef = implRef;
    me->maxLogLevel = maxLogLevel;
    me->log_msg = log_msg;
    if (isDefault) {
        // A later default replaces the earlier one, whose record stays with its owner.
        defaultLogItf = me;
    }
    return me;
}

void ILog_destroy(ILog* me)
{
    if (me == nullptr) {
        return;
    }
    if (me == defaultLogItf) {
        defaultLogItf = nullptr;
    }
    delete me;
}

// The parentheses keep the function-like macro of the same name from expanding here.
void (ILog_msg)(ILog* me, uint32_t level, const char* format, ...)
{
    me = resolve(me);
    assert(me != NULL);
    // With a maximum of 6, level 6 passes and 7 is dropped. The macro skips this test for a null
    // interface, so the default's limit is applied here.
    if (level > me->maxLogLevel) {
        return;
    }
    assert(me->log_msg != NULL);
    va_list args;
    va_start(args, format);
    me->log_msg(me->implRef, level, format, args);
    va_end(args);
}

void ILog_setMaxLogLevel(ILog* me, uint32_t level)
{
    me = resolve(me);
    assert(me != NULL);
    me->maxLogLevel = level;
}

uint32_t ILog_getMaxLogLevel(ILog* me)
{
    me = resolve(me);
    assert(me != NULL);
    return me->maxLogLevel;
}
