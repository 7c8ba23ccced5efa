#pragma once
/*
 * Syslog lines that never wait. The C library's syslog() sends on a blocking socket: when the
 * system log does not read (journald hung on slow storage, or restarting) its queue fills after a
 * few lines and the next syslog() waits in sendto, and with it the loop that feeds the watchdog.
 * This writer sends the same record on a non-blocking datagram socket of its own instead: a line
 * that cannot go out at once is dropped and counted, and the next line that goes out is preceded
 * by one that says how many were lost.
 *
 * The record is byte for byte the C library's: "<PRI>Mmm dd hh:mm:ss IDENT: text", the time
 * local, the month in English, the day padded with a blank, no trailing NUL. The socket is
 * connected at the first line (like openlog without LOG_NDELAY) and again after the reader went
 * away (a new socket bound at the path: journald restarted).
 */
#include <cstddef>
#include <cstdint>
#include <ctime>

// Writes the text of the line that reports dropped lines (everything after "IDENT:") into
// buffer, of size bytes, as snprintf does, and returns what snprintf returns.
using SyslogWriterNoticeFn = int (*)(char* buffer, size_t size, uint32_t dropped);

struct SyslogWriter {
    int fd;                         // owned: the connected socket, -1 until a line connects it
    const char* path;               // borrowed: the system log's socket
    const char* ident;              // borrowed: the identity in front of the text; null: the program's name
    int facility;                   // added to a priority that has none
    uint32_t dropped;               // lines lost since the last one that went out
    SyslogWriterNoticeFn notice;    // the report of dropped lines; null: none
};

// The largest record; a longer text is cut.
constexpr size_t SYSLOG_WRITER_RECORD_SIZE = 2048;
// "Mmm dd hh:mm:ss" and its end.
constexpr size_t SYSLOG_WRITER_TIME_SIZE = 16;
// Where the system log reads.
extern const char SYSLOG_WRITER_PATH[];

// Sets up a writer to the socket at path (borrowed); nothing is opened yet.
void SyslogWriter_init(SyslogWriter* me, const char* path);
// The identity, the default facility and the report of dropped lines (both borrowed), like
// openlog(ident, 0, facility): the socket is connected by the next line.
void SyslogWriter_open(SyslogWriter* me, const char* ident, int facility, SyslogWriterNoticeFn notice);
// Closes the socket, like closelog(); the count of dropped lines stays.
void SyslogWriter_close(SyslogWriter* me);
// Sends one line, without waiting. False when it could not go out: it is dropped and counted.
bool SyslogWriter_send(SyslogWriter* me, int priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The time of a record: strftime's "%h %e %T" in the C locale, whatever the process's locale.
// Returns the length written (15 for a valid time).
size_t SyslogWriter_formatTime(char* buffer, size_t size, const struct tm* local);
// The process's writer to the system log (SYSLOG_WRITER_PATH).
SyslogWriter* SyslogWriter_system();
