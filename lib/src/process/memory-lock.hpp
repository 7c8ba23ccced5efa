#pragma once
/*
 * Keeps what the feeding runs in memory. Under memory pressure the kernel pages out anonymous
 * memory and drops code pages, and a round that waits for them comes late; out of memory, a page
 * that is not there cannot be brought in at all. So the daemon locks its memory, but only the
 * pages it uses: locking every page of every writable mapping (mlockall without MCL_ONFAULT)
 * would make the whole stack, heap and static buffers resident and private, several times the
 * memory the daemon needs. Pages are locked as they are touched; code and read-only data of the
 * program and of its libraries are locked whole, with no private copy made of them; what only a
 * rare path needs (the verdict, the fault report) is touched in advance.
 *
 * Nothing here allocates: the mappings are read with a fixed buffer.
 */
#include <cstddef>

// mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT); a kernel without MCL_ONFAULT (before 4.4)
// gets the lock of every page instead. Returns 0 or the errno of the failure.
int MemoryLock_lockTouched();
// Locks every mapping of the program and of its shared libraries that cannot be written (code,
// read-only data, unwind tables): all their pages resident from now on, clean and shared with
// every other process that maps them. Run again after a library was loaded with dlopen. Returns
// the bytes locked; a mapping that cannot be locked is skipped (errno tells the last failure).
size_t MemoryLock_lockLoadedCode();
// Writes a byte into every page of [start, start + length), so that the pages exist and are
// locked before a path that must not fault needs them.
void MemoryLock_touch(void* start, size_t length);
// The same for the next bytes of the calling thread's stack, below the caller's frame.
void MemoryLock_touchStack(size_t bytes);
