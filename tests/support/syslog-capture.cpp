#include "syslog-capture.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int UNAVAILABLE_EXIT = 77;

bool writeAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// In the child: a private /dev with a datagram socket at /dev/log. Returns the socket or -1.
int setUpNamespace()
{
    // A network namespace of its own too: there the socket can queue as many datagrams as on a
    // device under systemd (512; the kernel's default is 10), so that a reader slower than the
    // body (under an emulator) does not make the logger drop lines the test counts.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        fprintf(stderr, "no mount namespace (unshare: %s): needs root\n", strerror(errno));
        return -1;
    }
    const int qlen = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC);
    if (qlen >= 0) {
        (void)writeAll(qlen, "512", 3);
        close(qlen);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        fprintf(stderr, "cannot mount a private /dev: %s\n", strerror(errno));
        return -1;
    }
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        fprintf(stderr, "cannot bind /dev/log: %s\n", strerror(errno));
        return -1;
    }
    return sock;
}

struct Drain {
    int sock;
    int file;
    std::atomic<bool> stop{false};
    bool failed = false;
};

void* drainSocket(void* arg)
{
    auto* drain = static_cast<Drain*>(arg);
    for (;;) {
        const bool last = drain->stop;   // one more pass after the body has finished
        pollfd pfd{drain->sock, POLLIN, 0};
        poll(&pfd, 1, 20);
        char buf[2048];
        ssize_t n;
        while ((n = recv(drain->sock, buf, sizeof(buf), 0)) >= 0) {
            const uint32_t size = static_cast<uint32_t>(n);
            if (!writeAll(drain->file, &size, sizeof(size)) || !writeAll(drain->file, buf, size)) {
                drain->failed = true;
            }
        }
        if (last) {
            return nullptr;
        }
    }
}

}  // namespace

bool ciRequiresEveryFacility()
{
    const char* ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

SyslogCapture captureSyslog(const std::function<int()>& body)
{
    SyslogCapture capture;
    char path[] = "/tmp/vorn-syslog-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) {
        capture.unavailable = std::string("cannot create a temporary file: ") + strerror(errno);
        return capture;
    }
    capture.child = runInChild([&]() -> int {
        const int sock = setUpNamespace();
        if (sock < 0) {
            return UNAVAILABLE_EXIT;
        }
        closelog();   // drop any connection inherited from the test process
        // A datagram socket queues only a few messages (net.unix.max_dgram_qlen): drain it while
        // the body runs, or syslog() blocks.
        Drain drain{sock, file};
        pthread_t reader;
        if (pthread_create(&reader, nullptr, drainSocket, &drain) != 0) {
            return 125;
        }
        const int code = body();
        drain.stop = true;
        pthread_join(reader, nullptr);
        return drain.failed ? 125 : code;
    });
    if (capture.child.exitedWith(UNAVAILABLE_EXIT)) {
        capture.unavailable = capture.child.err;
    }
    lseek(file, 0, SEEK_SET);
    uint32_t size = 0;
    while (read(file, &size, sizeof(size)) == sizeof(size)) {
        std::string datagram(size, '\0');
        if (read(file, datagram.data(), size) != static_cast<ssize_t>(size)) {
            break;
        }
        capture.datagrams.push_back(datagram);
    }
    close(file);
    unlink(path);
    return capture;
}
