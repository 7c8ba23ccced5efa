#pragma once
// Creating a module record: allocated zeroed, and when memory is short EXC_CREATE is thrown with
// the module's own text, recorded with the caller's file, function and line.
#include <new>

#include "exception-posix.hpp"

namespace kx {

template <typename T>
[[nodiscard]] T* newRecord(const char* file, const char* function, int line, const char* failureText)
{
    T* record = new (std::nothrow) T{};
    if (record == nullptr) {
        Exception_throw(file, function, line, EXC_CREATE, "%s", failureText);
    }
    return record;
}

}  // namespace kx

// The caller owns the record: NEW_RECORD(WatchdogMgr, "Could not create watchdog manager instance").
#define NEW_RECORD(Type, failureText) ::kx::newRecord<Type>(__FILE__, __func__, __LINE__, (failureText))
