// devsim: serves the daemon's kernel files from a FUSE mount so that it can run on a development
// machine. Tree under the mount point:
//   watchdog                        watchdog character device (ioctls, keep-alive writes, "V")
//   broker/ping-request             sysfs text attributes of the broker; both absent with
//   broker/ping-response            --no-broker or "broker absent"
//   broker/system-state-target      absent with --no-state-target or "state-target absent"
//   control                         write commands, read the status
// Every file is opened with direct I/O so that each read and write reaches us as the program
// issued it (a sysfs store sees one write; a watchdog sees every keep-alive), and no attribute or
// name is cached, so a switched broker or a vanished attribute shows at the next access.
#define FUSE_USE_VERSION 35

#include "devsim-model.hpp"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <getopt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <thread>

using devsim::Attr;
using devsim::Sim;

namespace {

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_MOUNT_FAILED = 3;  // tests tell "no FUSE here" from a broken simulator by it

enum class Node { None, Root, BrokerDir, Watchdog, Control, PingRequest, PingResponse, StateTarget };

struct Entry {
    const char *path;
    Node node;
};
constexpr Entry ENTRIES[] = {
    {"/", Node::Root},
    {"/broker", Node::BrokerDir},
    {"/watchdog", Node::Watchdog},
    {"/control", Node::Control},
    {"/broker/ping-request", Node::PingRequest},
    {"/broker/ping-response", Node::PingResponse},
    {"/broker/system-state-target", Node::StateTarget},
};
static_assert(sizeof ENTRIES / sizeof ENTRIES[0] == 7, "one entry per node");

time_t startTime;

Sim &sim()
{
    return *static_cast<Sim *>(fuse_get_context()->private_data);
}

bool isAttr(Node n)
{
    return n == Node::PingRequest || n == Node::PingResponse || n == Node::StateTarget;
}

Attr attrOf(Node n)
{
    return n == Node::PingRequest ? Attr::PingRequest : n == Node::PingResponse ? Attr::PingResponse : Attr::StateTarget;
}

Node lookup(const char *path)
{
    for (const auto &e : ENTRIES) {
        if (strcmp(path, e.path) == 0) {
            if (isAttr(e.node) && !sim().attrPresent(attrOf(e.node))) {
                return Node::None;
            }
            if (e.node == Node::Watchdog && !sim().wdPresent()) {
                return Node::None;
            }
            return e.node;
        }
    }
    return Node::None;
}

// A file handle carries the node and, for an attribute, the broker instance it was opened on.
constexpr unsigned FH_INSTANCE_SHIFT = 8;
static_assert(static_cast<unsigned>(Node::StateTarget) < 1u << FH_INSTANCE_SHIFT, "node fits below the instance");

uint64_t makeHandle(Node n, uint32_t instance)
{
    return static_cast<uint64_t>(n) | static_cast<uint64_t>(instance) << FH_INSTANCE_SHIFT;
}

Node nodeOf(const fuse_file_info *fi)
{
    return static_cast<Node>(fi->fh & ((1u << FH_INSTANCE_SHIFT) - 1));
}

uint32_t instanceOf(const fuse_file_info *fi)
{
    return static_cast<uint32_t>(fi->fh >> FH_INSTANCE_SHIFT);
}

// No C++ exception may cross libfuse's C frames: every operation ends here.
template <typename F>
int boundary(const char *op, F &&body) noexcept
{
    try {
        return body();
    } catch (const std::exception &e) {
        fprintf(stderr, "devsim: %s: %s\n", op, e.what());
    } catch (...) {
        fprintf(stderr, "devsim: %s: unknown exception\n", op);
    }
    return -EIO;
}

int copyOut(const std::string &content, char *buf, size_t size, off_t off)
{
    if (off < 0 || static_cast<size_t>(off) >= content.size()) {
        return 0;
    }
    const size_t n = std::min(size, content.size() - static_cast<size_t>(off));
    memcpy(buf, content.data() + off, n);
    return static_cast<int>(n);
}

void *opInit(fuse_conn_info *conn, fuse_config *cfg)
{
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    // fopen "w" then arrives as one open with O_TRUNC instead of an open plus a truncate.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }
    return fuse_get_context()->private_data;
}

int opGetattr(const char *path, struct stat *st, fuse_file_info *)
{
    return boundary("getattr", [&] {
        const Node n = lookup(path);
        if (n == Node::None) {
            return -ENOENT;
        }
        memset(st, 0, sizeof *st);
        st->st_uid = getuid();
        st->st_gid = getgid();
        st->st_atime = st->st_mtime = st->st_ctime = startTime;
        if (n == Node::Root || n == Node::BrokerDir) {
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        }
        st->st_nlink = 1;
        st->st_mode = S_IFREG | (n == Node::Watchdog ? 0600 : 0644);
        if (isAttr(n)) {
            st->st_size = static_cast<off_t>(sim().attrContent(attrOf(n)).size());
        }
        return 0;
    });
}

int opReaddir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *, fuse_readdir_flags)
{
    return boundary("readdir", [&] {
        const Node n = lookup(path);
        if (n != Node::Root && n != Node::BrokerDir) {
            return n == Node::None ? -ENOENT : -ENOTDIR;
        }
        filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        const char *prefix = n == Node::Root ? "/" : "/broker/";
        const size_t len = strlen(prefix);
        for (const auto &e : ENTRIES) {
            if (e.node == Node::Root || strncmp(e.path, prefix, len) != 0 || strchr(e.path + len, '/') != nullptr) {
                continue;
            }
            if (lookup(e.path) != Node::None) {
                filler(buf, e.path + len, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
            }
        }
        return 0;
    });
}

int opOpen(const char *path, fuse_file_info *fi)
{
    return boundary("open", [&] {
        const Node n = lookup(path);
        if (n == Node::None) {
            return -ENOENT;
        }
        if (n == Node::Root || n == Node::BrokerDir) {
            return -EISDIR;
        }
        const int acc = fi->flags & O_ACCMODE;
        std::string mode = acc == O_RDONLY ? "r" : acc == O_WRONLY ? "w" : "rw";
        if (fi->flags & O_TRUNC) {
            mode += " trunc";
        }
        uint32_t instance = 0;
        if (n == Node::Watchdog) {
            const int rc = sim().wdOpen(mode.c_str());
            if (rc != 0) {
                return rc;
            }
        } else if (isAttr(n)) {
            const int rc = sim().attrOpen(attrOf(n), mode.c_str(), instance);
            if (rc != 0) {
                return rc;
            }
        }
        fi->fh = makeHandle(n, instance);
        fi->direct_io = 1;
        fi->keep_cache = 0;
        return 0;
    });
}

int opCreate(const char *, mode_t, fuse_file_info *)
{
    return -EACCES;  // like sysfs: nothing new appears under the driver's directory
}

int opRead(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    return boundary("read", [&] {
        const Node n = nodeOf(fi);
        if (n == Node::Watchdog) {
            return -EINVAL;  // the kernel's watchdog device has no read
        }
        if (n == Node::Control) {
            return copyOut(sim().status(), buf, size, off);
        }
        if (isAttr(n)) {
            std::string content;
            const int rc = sim().attrRead(attrOf(n), instanceOf(fi), off == 0, content);
            return rc != 0 ? rc : copyOut(content, buf, size, off);
        }
        return -EBADF;
    });
}

int opWrite(const char *, const char *buf, size_t size, off_t, fuse_file_info *fi)
{
    return boundary("write", [&] {
        const Node n = nodeOf(fi);
        if (size > INT_MAX) {
            return -EFBIG;
        }
        if (n == Node::Watchdog) {
            const int rc = sim().wdWrite(buf, size);
            if (rc != 0) {
                return rc;
            }
        } else if (isAttr(n)) {
            const int rc = sim().attrWrite(attrOf(n), instanceOf(fi), std::string_view(buf, size));
            if (rc != 0) {
                return rc;
            }
        } else if (n == Node::Control) {
            const int rc = sim().control(std::string_view(buf, size));
            if (rc != 0) {
                return rc;
            }
        } else {
            return -EBADF;
        }
        return static_cast<int>(size);
    });
}

int opTruncate(const char *path, off_t, fuse_file_info *fi)
{
    return boundary("truncate", [&] {
        const Node n = fi != nullptr ? nodeOf(fi) : lookup(path);
        if (n == Node::None) {
            return -ENOENT;
        }
        // sysfs ignores size changes; the content changes with the next write only.
        return n == Node::Root || n == Node::BrokerDir ? -EISDIR : 0;
    });
}

int opRelease(const char *, fuse_file_info *fi)
{
    return boundary("release", [&] {
        const Node n = nodeOf(fi);
        if (n == Node::Watchdog) {
            sim().wdRelease();
        } else if (isAttr(n)) {
            sim().logRelease(devsim::Attr_name(attrOf(n)));
        }
        return 0;
    });
}

int opIoctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags, void *data)
{
    return boundary("ioctl", [&] {
        if ((flags & FUSE_IOCTL_DIR) != 0 || nodeOf(fi) != Node::Watchdog) {
            return -ENOTTY;
        }
        // The kernel sized the buffer from the command's encoding; a size-less command gets none.
        if (_IOC_SIZE(cmd) != 0 && data == nullptr) {
            return -EFAULT;
        }
        return sim().wdIoctl(cmd, data);
    });
}

fuse_operations makeOperations()
{
    fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
    ops.write = opWrite;
    ops.truncate = opTruncate;
    ops.release = opRelease;
    ops.ioctl = opIoctl;
    return ops;
}

constexpr char USAGE[] =
    "Usage: devsim [OPTION]... MOUNTPOINT\n"
    "Serves a simulated watchdog device and broker sysfs attributes under MOUNTPOINT.\n"
    "\n"
    "  --log=FILE            event log, created or truncated (default: standard error)\n"
    "  --wd-timeout=S        watchdog timeout before any WDIOC_SETTIMEOUT (default 60)\n"
    "  --wd-accept=LIST      timeouts WDIOC_SETTIMEOUT accepts, values and ranges a-b\n"
    "                        separated by commas (default 1-65535); others give EINVAL\n"
    "  --wd-readback=S       WDIOC_GETTIMEOUT reports S whatever was set\n"
    "  --wd-bootstatus=N     value of WDIOC_GETBOOTSTATUS (default 0; 0x.. accepted);\n"
    "                        \"unsupported\": the ioctl fails with ENOTTY\n"
    "  --wd-settimeout=unsupported  WDIOC_SETTIMEOUT fails with EOPNOTSUPP (a fixed timeout)\n"
    "  --wd-gettimeout=unsupported  WDIOC_GETTIMEOUT fails with ENOTTY\n"
    "  --broker=MODE         echo (default), echo-lf, echo-crlf, plus-one, empty, garbage, ignore\n"
    "  --broker-delay=MS     the broker answers MS milliseconds after a request (default 0)\n"
    "  --no-state-target     broker/system-state-target does not exist\n"
    "  --no-broker           broker/ping-request and broker/ping-response do not exist\n"
    "  --no-watchdog         the watchdog node does not exist (its driver is not loaded yet)\n"
    "  --wd-pretimeout=unsupported  WDIOC_SETPRETIMEOUT fails with EOPNOTSUPP\n"
    "  --allow-other         let other users use the mount (root or user_allow_other)\n"
    "  --no-auto-unmount     do not ask fusermount3 to unmount when devsim dies\n"
    "  --debug               libfuse's request trace on standard error\n"
    "  -h, --help            this text\n"
    "\n"
    "Prints \"ready\" on standard output once the mount serves requests. SIGINT or SIGTERM\n"
    "unmount and exit. After a crash: fusermount3 -u MOUNTPOINT\n";

enum LongOpt {
    OPT_LOG = 256,
    OPT_WD_TIMEOUT,
    OPT_WD_ACCEPT,
    OPT_WD_READBACK,
    OPT_WD_BOOTSTATUS,
    OPT_WD_SETTIMEOUT,
    OPT_WD_GETTIMEOUT,
    OPT_BROKER,
    OPT_BROKER_DELAY,
    OPT_NO_STATE_TARGET,
    OPT_NO_BROKER,
    OPT_NO_WATCHDOG,
    OPT_WD_PRETIMEOUT,
    OPT_ALLOW_OTHER,
    OPT_NO_AUTO_UNMOUNT,
    OPT_DEBUG,
};

struct Options {
    devsim::Config config;
    const char *logPath = nullptr;
    const char *mountpoint = nullptr;
    bool allowOther = false;
    bool autoUnmount = true;
    bool debug = false;
};

bool badValue(const char *opt, const char *value)
{
    fprintf(stderr, "devsim: invalid value for --%s: '%s'\n", opt, value);
    return false;
}

// false: exit with EXIT_USAGE; help sets *exitNow.
bool parseOptions(int argc, char **argv, Options &o, bool &exitNow)
{
    static const option LONG_OPTIONS[] = {
        {"log", required_argument, nullptr, OPT_LOG},
        {"wd-timeout", required_argument, nullptr, OPT_WD_TIMEOUT},
        {"wd-accept", required_argument, nullptr, OPT_WD_ACCEPT},
        {"wd-readback", required_argument, nullptr, OPT_WD_READBACK},
        {"wd-bootstatus", required_argument, nullptr, OPT_WD_BOOTSTATUS},
        {"wd-settimeout", required_argument, nullptr, OPT_WD_SETTIMEOUT},
        {"wd-gettimeout", required_argument, nullptr, OPT_WD_GETTIMEOUT},
        {"broker", required_argument, nullptr, OPT_BROKER},
        {"broker-delay", required_argument, nullptr, OPT_BROKER_DELAY},
        {"no-state-target", no_argument, nullptr, OPT_NO_STATE_TARGET},
        {"no-broker", no_argument, nullptr, OPT_NO_BROKER},
        {"no-watchdog", no_argument, nullptr, OPT_NO_WATCHDOG},
        {"wd-pretimeout", required_argument, nullptr, OPT_WD_PRETIMEOUT},
        {"allow-other", no_argument, nullptr, OPT_ALLOW_OTHER},
        {"no-auto-unmount", no_argument, nullptr, OPT_NO_AUTO_UNMOUNT},
        {"debug", no_argument, nullptr, OPT_DEBUG},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    exitNow = false;
    int c;
    unsigned long long v;
    while ((c = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case OPT_LOG: o.logPath = optarg; break;
        case OPT_WD_TIMEOUT:
            if (!devsim::parseUnsigned(optarg, INT_MAX, v)) {
                return badValue("wd-timeout", optarg);
            }
            o.config.wdTimeoutS = static_cast<unsigned>(v);
            break;
        case OPT_WD_ACCEPT:
            if (!devsim::parseAcceptList(optarg, o.config.wdAccepted)) {
                return badValue("wd-accept", optarg);
            }
            break;
        case OPT_WD_READBACK:
            if (!devsim::parseUnsigned(optarg, INT_MAX, v)) {
                return badValue("wd-readback", optarg);
            }
            o.config.wdReadbackS = static_cast<unsigned>(v);
            break;
        case OPT_WD_BOOTSTATUS:
            if (strcmp(optarg, "unsupported") == 0) {
                o.config.wdBootStatusUnsupported = true;
                break;
            }
            if (!devsim::parseUnsigned(optarg, INT_MAX, v)) {
                return badValue("wd-bootstatus", optarg);
            }
            o.config.wdBootStatus = static_cast<unsigned>(v);
            break;
        case OPT_WD_SETTIMEOUT:
            if (strcmp(optarg, "unsupported") != 0) {
                return badValue("wd-settimeout", optarg);
            }
            o.config.wdSetTimeoutUnsupported = true;
            break;
        case OPT_WD_GETTIMEOUT:
            if (strcmp(optarg, "unsupported") != 0) {
                return badValue("wd-gettimeout", optarg);
            }
            o.config.wdGetTimeoutUnsupported = true;
            break;
        case OPT_BROKER:
            if (!devsim::BrokerMode_parse(optarg, o.config.brokerMode)) {
                return badValue("broker", optarg);
            }
            break;
        case OPT_BROKER_DELAY:
            if (!devsim::parseUnsigned(optarg, 3600000, v)) {
                return badValue("broker-delay", optarg);
            }
            o.config.brokerDelayMs = static_cast<unsigned>(v);
            break;
        case OPT_NO_STATE_TARGET: o.config.stateTargetPresent = false; break;
        case OPT_NO_BROKER: o.config.brokerPresent = false; break;
        case OPT_NO_WATCHDOG: o.config.wdPresent = false; break;
        case OPT_WD_PRETIMEOUT:
            if (strcmp(optarg, "unsupported") != 0) {
                return badValue("wd-pretimeout", optarg);
            }
            o.config.wdPretimeoutUnsupported = true;
            break;
        case OPT_ALLOW_OTHER: o.allowOther = true; break;
        case OPT_NO_AUTO_UNMOUNT: o.autoUnmount = false; break;
        case OPT_DEBUG: o.debug = true; break;
        case 'h':
            fputs(USAGE, stdout);
            exitNow = true;
            return true;
        default:
            fputs(USAGE, stderr);
            return false;
        }
    }
    if (optind != argc - 1) {
        fprintf(stderr, "devsim: exactly one mount point expected\n%s", USAGE);
        return false;
    }
    o.mountpoint = argv[optind];
    return true;
}

// The FUSE loop's thread must be the one that sees SIGINT/SIGTERM, or its read of /dev/fuse would
// not be interrupted; so the timer thread starts with them blocked.
void startWithSignalsBlocked(Sim &s)
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    s.start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// libfuse's handlers of SIGINT, SIGTERM and SIGHUP only mark the session as exited; the loop
// sees the mark when its read of /dev/fuse returns. A signal that comes while the loop is not
// blocked in that read (before its first one, between two requests) would leave it blocked in the
// next read for good. Until the loop is over, a watcher sends the loop's thread the signal again
// once the session is marked, which interrupts the read.
class ExitNudge {
public:
    explicit ExitNudge(fuse_session *se) : loopThread_(pthread_self())
    {
        sigset_t set, old;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &old);
        watcher_ = std::thread([this, se] {
            while (!loopDone_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (!loopDone_ && fuse_session_exited(se) != 0) {
                    pthread_kill(loopThread_, SIGTERM);
                }
            }
        });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~ExitNudge()
    {
        loopDone_ = true;
        watcher_.join();
    }
    ExitNudge(const ExitNudge &) = delete;
    ExitNudge &operator=(const ExitNudge &) = delete;

private:
    pthread_t loopThread_;
    std::atomic<bool> loopDone_{false};
    std::thread watcher_;
};

int run(int argc, char **argv)
{
    Options o;
    bool exitNow;
    if (!parseOptions(argc, argv, o, exitNow)) {
        return EXIT_USAGE;
    }
    if (exitNow) {
        return 0;
    }

    struct stat st{};
    if (stat(o.mountpoint, &st) != 0) {
        if (errno == ENOTCONN) {
            fprintf(stderr, "devsim: %s is a dead FUSE mount (a crashed instance?); run: fusermount3 -u %s\n",
                    o.mountpoint, o.mountpoint);
        } else {
            fprintf(stderr, "devsim: mount point %s: %s\n", o.mountpoint, strerror(errno));
        }
        return EXIT_USAGE;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "devsim: mount point %s is not a directory\n", o.mountpoint);
        return EXIT_USAGE;
    }
    char mountpoint[PATH_MAX];
    if (realpath(o.mountpoint, mountpoint) == nullptr) {
        fprintf(stderr, "devsim: mount point %s: %s\n", o.mountpoint, strerror(errno));
        return EXIT_USAGE;
    }

    int logFd = STDERR_FILENO;
    if (o.logPath != nullptr) {
        logFd = open(o.logPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) {
            fprintf(stderr, "devsim: cannot open log %s: %s\n", o.logPath, strerror(errno));
            return EXIT_USAGE;
        }
    }
    const std::unique_ptr<int, void (*)(int *)> logGuard(&logFd, [](int *fd) {
        if (*fd != STDERR_FILENO) {
            close(*fd);
        }
    });
    devsim::EventLog log(logFd);
    Sim model(o.config, log);
    startTime = time(nullptr);

    std::string mountOpts = "fsname=devsim,subtype=devsim";
    if (o.autoUnmount) {
        // fusermount3 stays behind as a helper and unmounts even after a SIGKILL of devsim.
        mountOpts += ",auto_unmount";
    }
    if (o.allowOther) {
        mountOpts += ",allow_other";
    }
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, argv[0]);
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, mountOpts.c_str());
    if (o.debug) {
        fuse_opt_add_arg(&args, "-d");
    }
    const fuse_operations ops = makeOperations();
    fuse *fs = fuse_new(&args, &ops, sizeof ops, &model);
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        fprintf(stderr, "devsim: cannot set up the FUSE session\n");
        return EXIT_MOUNT_FAILED;
    }
    fuse_session *se = fuse_get_session(fs);
    // libfuse installs its handlers only over the default action: a stop signal inherited as
    // ignored (a background job of a non-interactive shell starts with SIGINT and SIGQUIT
    // ignored, nohup with SIGHUP) would leave devsim deaf to it. Our launchers stop us with them.
    for (const int sigNbr : {SIGINT, SIGTERM, SIGHUP}) {
        signal(sigNbr, SIG_DFL);
    }
    // Handlers first: a SIGTERM that arrives while mounting still ends in an unmount.
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_destroy(fs);
        return EXIT_USAGE;
    }
    if (fuse_mount(fs, mountpoint) != 0) {
        fprintf(stderr, "devsim: cannot mount on %s (no /dev/fuse, no permission or no fusermount3?)\n",
                mountpoint);
        fuse_remove_signal_handlers(se);
        fuse_destroy(fs);
        return EXIT_MOUNT_FAILED;
    }

    startWithSignalsBlocked(model);
    // Requests that arrive before the loop runs wait in /dev/fuse, so "ready" may come first.
    model.logReady(mountpoint);
    printf("ready\n");
    fflush(stdout);

    // 0 after an unmount from outside, the signal's number after SIGINT/SIGTERM/SIGHUP, -errno
    // when the loop failed.
    int loopRc = 0;
    {
        const ExitNudge nudge(se);
        loopRc = fuse_loop(fs);
    }

    model.stop();
    fuse_unmount(fs);
    fuse_remove_signal_handlers(se);
    fuse_destroy(fs);
    model.logStop();
    if (loopRc < 0) {
        fprintf(stderr, "devsim: FUSE loop failed: %s\n", strerror(-loopRc));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "devsim: %s\n", e.what());
    }
    return 1;
}
