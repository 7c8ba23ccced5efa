// The entry-point table: libsystemd opened with dlopen on first use, its functions looked up.
#include "UnixInitSys-private.hpp"

#include <cstring>
#include <dlfcn.h>

#undef NDEBUG
#include <cassert>

namespace unixinitsys {

// A slot a test has filled with a double keeps it.
template <typename Fn>
void bindEntryPoint(void* library, Fn& slot, const char* name)
{
    // The memcpy below copies exactly one pointer's worth of bytes, so a slot of another size
    // would be overrun or left half filled.
    static_assert(sizeof(Fn) == sizeof(void*), "entry points are plain function pointers");
    // This also lets a load that threw partway be repeated: slots already bound are skipped and
    // the work resumes at the first null one.
    if (slot != nullptr) {
        return;
    }
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        Throw(EXC_MISSING, "%s lacks %s", UNIX_INIT_SYS_LIBRARY, name);
    }
    // The bytes are copied because C++ does not guarantee a cast from an object pointer to a
    // function pointer; POSIX makes the representation usable.
    memcpy(&slot, &symbol, sizeof(slot));
}

// Opens libsystemd on first use and fills the entry-point table. Loaded once per process and
// never unloaded: its thread's default sd-event loop and bus objects outlive any one object.
void loadEntryPoints(UnixInitSys* me)
{
    // The flag belongs to one object, the handle below to the process: a second object skips
    // dlopen but still fills its own table.
    if (me->entryPointsLoaded) {
        return;
    }
    static void* library = nullptr;
    if (library == nullptr) {
        // RTLD_NOW makes unresolved functions fail here, not in the middle of a dispatch;
        // RTLD_LOCAL keeps the library's symbols out of global lookup. A failure leaves the handle
        // null, so the next call tries again.
        library = dlopen(UNIX_INIT_SYS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            // Reading dlerror clears it, so the text is fetched once and kept for the message.
            const char* reason = dlerror();
            Throw(EXC_MISSING, "Cannot load %s, needed for the system bus and the journal: %s", UNIX_INIT_SYS_LIBRARY,
                  reason != nullptr ? reason : "unknown error");
        }
    }
    UnixInitSysEntryPoints& sd = me->sd;
    bindEntryPoint(library, sd.sd_journal_send, "sd_journal_send");
    bindEntryPoint(library, sd.sd_event_default, "sd_event_default");
    bindEntryPoint(library, sd.sd_event_get_fd, "sd_event_get_fd");
    bindEntryPoint(library, sd.sd_event_prepare, "sd_event_prepare");
    bindEntryPoint(library, sd.sd_event_dispatch, "sd_event_dispatch");
    bindEntryPoint(library, sd.sd_event_wait, "sd_event_wait");
    bindEntryPoint(library, sd.sd_event_unref, "sd_event_unref");
    bindEntryPoint(library, sd.sd_bus_open_system, "sd_bus_open_system");
    // Bound to the variant that also drops the reference and returns null, which dropConnection
    // stores as the new bus pointer.
    bindEntryPoint(library, sd.sd_bus_close, "sd_bus_close_unref");
    bindEntryPoint(library, sd.sd_bus_attach_event, "sd_bus_attach_event");
    bindEntryPoint(library, sd.sd_bus_match_signal_async, "sd_bus_match_signal_async");
    bindEntryPoint(library, sd.sd_bus_message_get_destination, "sd_bus_message_get_destination");
    bindEntryPoint(library, sd.sd_bus_message_get_path, "sd_bus_message_get_path");
    bindEntryPoint(library, sd.sd_bus_message_get_interface, "sd_bus_message_get_interface");
    bindEntryPoint(library, sd.sd_bus_message_get_member, "sd_bus_message_get_member");
    bindEntryPoint(library, sd.sd_bus_message_read_basic, "sd_bus_message_read_basic");
    // Callers pass null for a slot never set and store the result back, so a double must accept
    // null and return it.
    bindEntryPoint(library, sd.sd_bus_slot_unref, "sd_bus_slot_unref");
    bindEntryPoint(library, sd.sd_bus_get_property_string, "sd_bus_get_property_string");
    bindEntryPoint(library, sd.sd_bus_call_method_async, "sd_bus_call_method_async");
    bindEntryPoint(library, sd.sd_bus_message_peek_type, "sd_bus_message_peek_type");
    bindEntryPoint(library, sd.sd_bus_message_skip, "sd_bus_message_skip");
    bindEntryPoint(library, sd.sd_bus_message_enter_container, "sd_bus_message_enter_container");
    bindEntryPoint(library, sd.sd_bus_message_get_error, "sd_bus_message_get_error");
    bindEntryPoint(library, sd.sd_bus_is_open, "sd_bus_is_open");
    bindEntryPoint(library, sd.sd_bus_detach_event, "sd_bus_detach_event");
    // Every name is required. Were this one absent, the 25 slots above would stay filled while
    // EXC_MISSING is thrown.
    bindEntryPoint(library, sd.sd_event_add_time_relative, "sd_event_add_time_relative");
    bindEntryPoint(library, sd.sd_event_source_set_time_relative, "sd_event_source_set_time_relative");
    bindEntryPoint(library, sd.sd_event_source_set_enabled, "sd_event_source_set_enabled");
    bindEntryPoint(library, sd.sd_event_source_unref, "sd_event_source_unref");
    bindEntryPoint(library, sd.sd_bus_error_free, "sd_bus_error_free");
    bindEntryPoint(library, sd.sd_bus_error_get_errno, "sd_bus_error_get_errno");
    bindEntryPoint(library, sd.sd_bus_add_match_async, "sd_bus_add_match_async");
    bindEntryPoint(library, sd.sd_bus_message_read, "sd_bus_message_read");
    bindEntryPoint(library, sd.sd_bus_message_get_signature, "sd_bus_message_get_signature");
    bindEntryPoint(library, sd.sd_bus_message_get_sender, "sd_bus_message_get_sender");
    // Set last, so a throw above leaves it false; deinitDBus calls through the table only when it
    // is true.
    me->entryPointsLoaded = true;
}

}  // namespace unixinitsys
