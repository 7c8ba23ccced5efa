#pragma once
/*
 * The init-system interface over libsystemd: syslog or journal lines, the system bus attached
 * to the thread's default sd-event loop, signal matches, the subscription to the manager's
 * signals, the manager's SystemState and queued jobs. A lost or absent bus is opened again with
 * a growing delay; the manager is followed across its re-executions.
 * Every libsystemd call goes through the entry-point table, filled from the library opened with
 * dlopen on the first operation that needs it; creation and syslog lines never load it.
 * The binding's record is private (UnixInitSys-private.hpp): callers see no sd-bus type.
 */
#include <cstdint>

#include "IUnixInitSys.hpp"

struct ILog;
struct UnixInitSys;

// The eight level names, indexed by syslog level 0 ... 7.
extern const char* const SYSLOG_LEVEL_NAME[8];

// The library the bus and journal operations load on first use.
constexpr char UNIX_INIT_SYS_LIBRARY[] = "libsystemd.so.0";
// Delay before the first attempt to open a lost (or absent) bus again, and before the first retry
// of a refused match or a failed call to the manager; each doubled after each failure.
constexpr uint32_t UNIX_INIT_SYS_RECONNECT_FIRST_MS = 1000;
constexpr uint32_t UNIX_INIT_SYS_RECONNECT_MAX_MS = 30000;

// A binding with no bus yet; borrows log and appName, the caller owns the result. Throws EXC_CREATE.
[[nodiscard]] UnixInitSys* UnixInitSys_create(ILog* log, const char* appName, uint8_t useSyslog);
// The binding's interface, owned by the binding.
IUnixInitSys* UnixInitSys_getItfRef(UnixInitSys* me);
// Closes the bus if open and frees the binding with its interface; null is ignored.
void UnixInitSys_destroy(UnixInitSys* me);
