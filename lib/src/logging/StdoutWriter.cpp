#include "StdoutWriter.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#undef NDEBUG
#include <cassert>

namespace {

static_assert(STDOUT_WRITER_LINE_SIZE <= 4096, "a pipe takes a line of up to PIPE_BUF bytes whole");

// A new open file description of the pipe behind target: O_NONBLOCK there is ours alone, the
// other holders of the pipe (the shell, the service manager, a parent) keep theirs blocking.
int reopenNonBlocking(int target)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", target);
    return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

void examine(StdoutWriter* me)
{
    me->kind = StdoutKind::PLAIN;
    me->fd = me->target;
    struct stat st {};
    if (fstat(me->target, &st) != 0) {
        return;   // the write reports it
    }
    if (S_ISFIFO(st.st_mode)) {
        // Without /proc, or with no reader left (ENXIO), the pipe is written to as before.
        const int fd = reopenNonBlocking(me->target);
        if (fd >= 0) {
            me->fd = fd;
            me->kind = StdoutKind::PIPE;
        }
    } else if (S_ISSOCK(st.st_mode)) {
        me->kind = StdoutKind::SOCKET;
    }
}

// Writes what it can of data without waiting (SOCKET, PIPE) or all of it (PLAIN). Returns the
// number of bytes taken, or -1 with errno.
ssize_t put(StdoutWriter* me, const char* data, size_t length)
{
    switch (me->kind) {
    case StdoutKind::SOCKET:
        return send(me->fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case StdoutKind::PIPE:
        return write(me->fd, data, length);
    default:
        break;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(me->fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The rest of a line a stream socket took in part: it must go before anything else.
int flushTail(StdoutWriter* me)
{
    const ssize_t n = put(me, me->tail, me->tailLength);
    if (n < 0) {
        const int error = errno;
        if (error != EAGAIN) {
            me->tailLength = 0;   // the reader is gone: nothing will follow it
        }
        return error;
    }
    me->tailLength -= static_cast<size_t>(n);
    memmove(me->tail, me->tail + n, me->tailLength);
    return me->tailLength == 0 ? 0 : EAGAIN;
}

// Puts one whole line; the part a stream socket did not take is kept for later.
int putLine(StdoutWriter* me, const char* line, size_t length)
{
    const ssize_t n = put(me, line, length);
    if (n < 0) {
        return errno;
    }
    me->tailLength = length - static_cast<size_t>(n);
    memcpy(me->tail, line + n, me->tailLength);
    return 0;
}

// The length of a line that snprintf produced into a buffer of size bytes; a cut line keeps its
// line end.
size_t lineLength(char* line, int formatted, size_t size)
{
    if (formatted <= 0) {
        return 0;
    }
    if (static_cast<size_t>(formatted) < size) {
        return static_cast<size_t>(formatted);
    }
    line[size - 2] = '\n';
    return size - 1;
}

int dropLine(StdoutWriter* me, int error)
{
    if (error == EAGAIN) {
        ++me->dropped;
    }
    return error;
}

}  // namespace

void StdoutWriter_init(StdoutWriter* me, int target, StdoutWriterNoticeFn notice)
{
    assert(me != NULL);
    me->target = target;
    me->fd = -1;
    me->kind = StdoutKind::UNKNOWN;
    me->dropped = 0;
    me->notice = notice;
    me->tailLength = 0;
}

void StdoutWriter_reset(StdoutWriter* me)
{
    assert(me != NULL);
    if (me->kind == StdoutKind::PIPE && me->fd >= 0) {
        close(me->fd);
    }
    me->fd = -1;
    me->kind = StdoutKind::UNKNOWN;
    me->tailLength = 0;
}

int StdoutWriter_write(StdoutWriter* me, const char* format, ...)
{
    assert(me != NULL);
    assert(format != NULL);
    if (me->kind == StdoutKind::UNKNOWN) {
        examine(me);
    }
    if (me->tailLength != 0) {
        const int error = flushTail(me);
        if (error != 0) {
            return dropLine(me, error);
        }
    }
    char line[STDOUT_WRITER_LINE_SIZE];
    if (me->dropped != 0 && me->notice != nullptr) {
        const int n = me->notice(line, sizeof(line), me->dropped);
        const int error = putLine(me, line, lineLength(line, n, sizeof(line)));
        if (error != 0) {
            return dropLine(me, error);
        }
        me->dropped = 0;
        if (me->tailLength != 0) {
            return dropLine(me, EAGAIN);   // the report went in part: the line cannot follow yet
        }
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    const int error = putLine(me, line, lineLength(line, n, sizeof(line)));
    if (error != 0) {
        return dropLine(me, error);
    }
    me->dropped = 0;
    return 0;
}
