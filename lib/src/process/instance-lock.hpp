#pragma once
/*
 * One daemon per device: two would feed one watchdog device (the second cannot even open it) and
 * write one state file. The lock is flock(2) on a lock file, taken before anything of the device
 * or the bus is touched. It belongs to the open file description, which a fork shares: the daemon
 * of -d keeps it after its parent has gone, and it goes with the last process that holds it,
 * however that ends (no stale lock after a crash or SIGKILL).
 *
 * The file holds the owner's id, "%d\n", so that a refused start can name it. The file itself is
 * never removed: removing a lock file that someone may be about to lock would let two owners in.
 */
#include <sys/types.h>

struct InstanceLock {
    int fd;                         // owned; holds the lock
    const char* path;               // borrowed
};

// Creates the lock file's directory (0755) when missing, takes the lock and writes the caller's
// id into the file. Throws EXC_START_REFUSED naming the running instance's id when another holds
// the lock, or with the errno text when the lock cannot be taken (a read-only /run);
// EXC_CREATE when out of memory. path is borrowed.
[[nodiscard]] InstanceLock* InstanceLock_create(const char* path);
// Writes pid as the owner (the daemon after the fork). Throws EXC_WRITE.
void InstanceLock_writeOwner(InstanceLock* me, pid_t pid);
// The id written in a held lock file at path, or -1 when there is none or it cannot be read.
pid_t InstanceLock_readOwner(const char* path);
// Closes this process' descriptor; the lock goes when no process holds it any more. Null is ignored.
void InstanceLock_destroy(InstanceLock* me);
