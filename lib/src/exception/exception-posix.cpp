#include "exception-posix.hpp"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <syslog.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../logging/ILog.hpp"

namespace {

ExceptionInstance instances[EXCEPTION_INSTANCE_COUNT];
pthread_mutex_t instancesMutex = PTHREAD_MUTEX_INITIALIZER;
bool initialized = false;

// Moves control to the innermost open frame of the thread, or reports and aborts.
[[noreturn]] void transfer(ExceptionInstance* instance)
{
    if (instance->depth > 0) {
        instance->caught = true;
        throw kx::ThrowLanding{};
    }
    handleExceptionError(instance);
}

}  // namespace

ExceptionInstance* Exception_getInstance()
{
    // A thread keeps its record for its whole life (none is ever given back): looked up once per
    // thread, not at every frame of every round. A forked child is the same thread with the same
    // record.
    static thread_local ExceptionInstance* mine = nullptr;
    if (mine != nullptr) {
        return mine;
    }
    const pthread_t self = pthread_self();
    pthread_mutex_lock(&instancesMutex);
    if (!initialized) {
        memset(static_cast<void*>(instances), 0, sizeof(instances));
        initialized = true;
    }
    for (auto& instance : instances) {
        if (instance.used && pthread_equal(instance.threadId, self)) {
            pthread_mutex_unlock(&instancesMutex);
            mine = &instance;
            return mine;
        }
    }
    // The free slot with the highest number: the first thread of the process gets slot 15.
    for (int i = EXCEPTION_INSTANCE_COUNT - 1; i >= 0; --i) {
        if (!instances[i].used) {
            instances[i].threadId = self;
            instances[i].used = true;
            pthread_mutex_unlock(&instancesMutex);
            mine = &instances[i];
            return mine;
        }
    }
    ILog_msg(nullptr, LOG_CRIT, "No more exception instances available");
    pthread_mutex_unlock(&instancesMutex);
    assert(false);
    abort();
}

void handleExceptionError(ExceptionInstance* instance)
{
    assert(instance != NULL);
    const ExceptionInfo& current = instance->current;
    ILog_msg(nullptr, LOG_EMERG, "Exeption Error: uncaught Throw (missing global Try/Catch?)");
    ILog_msg(nullptr, LOG_EMERG, "Exeption Error: current.line = %d", static_cast<int>(current.line));
    ILog_msg(nullptr, LOG_EMERG, "Exeption Error: current.file = %s", current.file);
    ILog_msg(nullptr, LOG_EMERG, "Exeption Error: current.function = %s", current.function);
    ILog_msg(nullptr, LOG_EMERG, "Exeption Error: current.id = %d", static_cast<int>(current.id));
    ILog_msg(nullptr, LOG_EMERG, "Exeption Error: current.msg = %s", current.msg);
    ILog_msg(nullptr, LOG_EMERG, "Exeption Error: going to assert for SegFault prevention...");
    sleep(1);
    assert(false);
    abort();
}

void Exception_throw(const char* file, const char* function, int line, int32_t id,
                     const char* format, ...)
{
    // Before anything else can change it: callers throw right after the failed call.
    const int sysErrno = errno;
    ExceptionInstance* instance = Exception_getInstance();
    ExceptionInfo& current = instance->current;
    current.sysErrno = sysErrno;
    current.line = line;
    current.file = file;
    current.function = function;
    current.id = id;
    va_list args;
    va_start(args, format);
    vsnprintf(current.msg, sizeof(current.msg), format, args);
    va_end(args);
    transfer(instance);
}

void Exception_raise(const ExceptionInfo& info)
{
    ExceptionInstance* instance = Exception_getInstance();
    if (&instance->current != &info) {
        instance->current = info;
    }
    transfer(instance);
}

void __kx_assert(const char* expression, const char* file, int line, const char* function)
{
    ILog_msg(nullptr, LOG_EMERG, "Assertion '%s': function=%s, line=%d, file=%s", expression, function,
             line, file);
    exit(1);
}
