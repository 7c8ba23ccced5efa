#include "memory-lock.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t pageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The program's own file, as /proc/self/maps names it.
bool readExecutable(char* path, size_t size)
{
    const ssize_t length = readlink("/proc/self/exe", path, size - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    return true;
}

bool isSharedObject(const char* path)
{
    const char* name = strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    const char* so = strstr(name, ".so");
    return so != nullptr && (so[3] == '\0' || so[3] == '.');
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
size_t lockLine(const char* line, const char* executable)
{
    char* end = nullptr;
    const uintptr_t start = strtoul(line, &end, 16);
    if (end == nullptr || *end != '-') {
        return 0;
    }
    const uintptr_t stop = strtoul(end + 1, &end, 16);
    if (end == nullptr || *end != ' ' || stop <= start) {
        return 0;
    }
    const char* perms = end + 1;
    if (strlen(perms) < 4 || perms[0] != 'r' || perms[1] == 'w') {
        return 0;
    }
    const char* path = strchr(perms, '/');
    if (path == nullptr || (strcmp(path, executable) != 0 && !isSharedObject(path))) {
        return 0;
    }
    const size_t length = stop - start;
    if (mlock(reinterpret_cast<void*>(start), length) != 0) {
        return 0;
    }
    return length;
}

}  // namespace

int MemoryLock_lockTouched()
{
    // What the start-up freed goes back first: a locked page can no longer be given back.
    (void)malloc_trim(0);
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
        return 0;
    }
    if (errno == EINVAL && mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
        return 0;
    }
    return errno;
}

size_t MemoryLock_lockLoadedCode()
{
    char executable[512] = "";
    if (!readExecutable(executable, sizeof(executable))) {
        executable[0] = '\0';
    }
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // Lines are taken whole from a fixed buffer; a line longer than the buffer (a path of
    // thousands of characters) is skipped.
    char buffer[4096];
    size_t filled = 0;
    size_t locked = 0;
    bool skipping = false;
    for (;;) {
        const ssize_t got = read(fd, buffer + filled, sizeof(buffer) - 1 - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<size_t>(got);
        buffer[filled] = '\0';
        char* line = buffer;
        for (char* newline = strchr(line, '\n'); newline != nullptr; newline = strchr(line, '\n')) {
            *newline = '\0';
            if (!skipping) {
                locked += lockLine(line, executable);
            }
            skipping = false;
            line = newline + 1;
        }
        filled = static_cast<size_t>(buffer + filled - line);
        memmove(buffer, line, filled);
        if (filled == sizeof(buffer) - 1) {
            filled = 0;
            skipping = true;
        }
    }
    close(fd);
    return locked;
}

void MemoryLock_touch(void* start, size_t length)
{
    auto* bytes = static_cast<volatile char*>(start);
    const size_t page = pageSize();
    // From the end down: a stack is touched in the order it grows.
    for (size_t offset = length; offset > 0;) {
        offset = offset > page ? offset - page : 0;
        bytes[offset] = bytes[offset];
    }
}

__attribute__((noinline)) void MemoryLock_touchStack(size_t bytes)
{
    // A variable-length array would be one large frame that the compiler may probe or skip;
    // alloca keeps it to the caller's request, within the thread's stack limit of the caller.
    void* area = __builtin_alloca(bytes);
    MemoryLock_touch(area, bytes);
    __asm__ __volatile__("" : : "r"(area) : "memory");
}
