#pragma once
/*
 * Puts the process into the background with a single fork and a new session, and keeps the
 * PID file: the parent writes the child's id into it, the daemon removes it when it ends.
 *
 * PID file: the id in decimal and one newline ("%d\n"), nothing else; created if missing,
 * truncated if present, mode 0664 before the umask.
 */
#include <sys/types.h>

// The child's id in the parent, 0 in the child, which returns only once the parent has written
// the PID file: whatever the daemon does from then on (ending on a signal) finds the file. When
// the PID file cannot be written the child is killed and reaped before the failure is thrown:
// nobody could find or stop it.
pid_t Daemonizer_daemonize(const char* pidFile);
// Before anything is armed: whether the PID file can be written where the parent will write it
// after the fork. Creates it when missing (empty) and returns true then, false when it was there
// already. Throws EXC_START_REFUSED naming the path and the errno text (a missing or read-only
// directory, a directory as the path, an empty path).
bool Daemonizer_checkPidFile(const char* pidFile);
// pid -1 writes the caller's own id. Returns the result of closing the file.
int Daemonizer_writePidFile(const char* pidFile, int pid);
// Removes the PID file; returns 0. Throws EXC_REMOVE.
int Daemonizer_removePidFile(const char* pidFile);
