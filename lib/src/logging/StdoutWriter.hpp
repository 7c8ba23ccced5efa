#pragma once
/*
 * Log lines on standard output that never wait. Standard output is often a pipe or a socket
 * (the journal's stream under systemd, a pipe to another program); when its reader does not read,
 * a blocking write would hold up the loop that feeds the watchdog. The descriptor's flags are
 * shared with every process that holds it, so they stay as they are; instead:
 * - a pipe or FIFO is opened again through /proc/self/fd/N, non-blocking, as an open file
 *   description of our own on the same pipe;
 * - a socket is sent to with MSG_DONTWAIT | MSG_NOSIGNAL;
 * - anything else (a terminal, a file, /dev/null) is written to as before.
 * Each line is one system call from a stack buffer. Lines are shorter than PIPE_BUF, so a pipe
 * takes a line whole or not at all; a stream socket may take part of one: the rest is kept and
 * goes first before the next line, so lines stay whole. A line that cannot go out at once is
 * dropped and counted, and the next line that goes out is preceded by one that says how many
 * were lost.
 */
#include <cstddef>
#include <cstdint>

// Writes the whole line that reports dropped lines, with its line end, into buffer, of size
// bytes, as snprintf does, and returns what snprintf returns.
using StdoutWriterNoticeFn = int (*)(char* buffer, size_t size, uint32_t dropped);

enum class StdoutKind : uint8_t {
    UNKNOWN,    // not looked at since set-up, or since a fork
    PLAIN,      // write(2) to the descriptor, as ever
    PIPE,       // write(2) to a non-blocking description of our own
    SOCKET,     // send(2) with MSG_DONTWAIT
};

// The longest line; a longer one is cut, keeping its line end. Below PIPE_BUF.
constexpr size_t STDOUT_WRITER_LINE_SIZE = 2048;

struct StdoutWriter {
    int target;                     // borrowed: the descriptor written to (1: standard output)
    int fd;                         // what a line is written to: target, or (PIPE) owned; -1 before a look
    StdoutKind kind;
    uint32_t dropped;               // lines lost since the last one that went out
    StdoutWriterNoticeFn notice;    // the report of dropped lines; null: none
    size_t tailLength;
    char tail[STDOUT_WRITER_LINE_SIZE];   // the end of a line a stream socket took only in part
};

// Sets up a writer to descriptor target; it is looked at by the first line.
void StdoutWriter_init(StdoutWriter* me, int target, StdoutWriterNoticeFn notice);
// Forgets what the descriptor was (closing a description of our own): the next line looks again.
// For a forked child whose standard output is replaced (the daemon's, pointed at /dev/null).
void StdoutWriter_reset(StdoutWriter* me);
// Writes one line (format gives it whole, line end included) without waiting. Returns 0 when it
// went out, EAGAIN when the reader does not read (the line is dropped and counted), or the errno
// of a failed write (the line is lost, the reader is gone: not counted).
int StdoutWriter_write(StdoutWriter* me, const char* format, ...) __attribute__((format(printf, 2, 3)));
