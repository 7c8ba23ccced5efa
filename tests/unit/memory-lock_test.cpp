// The memory lock against the kernel's own account of this process (/proc/self/smaps): the code
// and read-only data of the program and its libraries locked whole, without private copies;
// writable memory locked only where it was touched.
#include "process/memory-lock.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct Mapping {
    uintptr_t start = 0;
    uintptr_t end = 0;
    std::string perms;
    std::string path;
    std::map<std::string, long> kb;   // Size, Rss, Locked, Anonymous, ...
    std::string flags;                // VmFlags: "lo" is a locked mapping
};

// The mapping that holds address, or one with start 0 when smaps does not show it (an emulator
// shows its own mappings, not the emulated program's).
Mapping mappingOf(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Mapping current;
    bool found = false;
    const auto at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(smaps, line)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[8] = "";
        if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 && line.find(':') > line.find(' ')) {
            if (found) {
                break;
            }
            current = Mapping{};
            current.start = start;
            current.end = end;
            current.perms = perms;
            const size_t slash = line.find('/');
            current.path = slash != std::string::npos ? line.substr(slash) : "";
            found = start <= at && at < end;
            continue;
        }
        if (found && line.rfind("VmFlags:", 0) == 0) {
            current.flags = line.substr(8) + " ";
        }
        char key[64] = "";
        long value = 0;
        if (found && sscanf(line.c_str(), "%63[^:]: %ld kB", key, &value) == 2) {
            current.kb[key] = value;
        }
    }
    return found ? current : Mapping{};
}

class MemoryLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the address sanitizer makes mlock and mlockall do nothing";
#endif
        // The code running now is resident: an emulator's account of the emulated program
        // (qemu-user's) shows no mapping for it, or none of it resident.
        const Mapping code = mappingOf(reinterpret_cast<const void*>(&mappingOf));
        if (code.start == 0 || code.kb.count("Rss") == 0 || code.kb.at("Rss") == 0) {
            GTEST_SKIP() << "/proc/self/smaps does not show this process' own memory (an emulator)";
        }
    }
    void TearDown() override { munlockall(); }
};

TEST_F(MemoryLockTest, CodeAndReadOnlyDataAreLockedWholeWithoutPrivateCopies)
{
    const size_t locked = MemoryLock_lockLoadedCode();
    ASSERT_GT(locked, 0u) << strerror(errno);
    // The program's code, the C library's code, and a read-only text of the program.
    static const char READ_ONLY_TEXT[] = "kept in the program's read-only data";
    const struct {
        const char* name;
        const void* address;
    } cases[] = {
        {"program code", reinterpret_cast<const void*>(&mappingOf)},
        {"C library code", reinterpret_cast<const void*>(&strlen)},
        {"read-only data", READ_ONLY_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Mapping m = mappingOf(c.address);
        ASSERT_NE(m.start, 0u);
        EXPECT_EQ(m.perms.find('w'), std::string::npos) << m.perms;
        // Locked ("Locked:" is a share of pages other processes map too), all of it resident,
        // none of it a private copy.
        EXPECT_NE(m.flags.find(" lo "), std::string::npos) << m.path << ": " << m.flags;
        EXPECT_EQ(m.kb.at("Rss"), m.kb.at("Size")) << m.path;
        EXPECT_EQ(m.kb.at("Anonymous"), 0) << m.path;
    }
    // Writable memory is not the code's: the stack stays unlocked.
    int onTheStack = 0;
    EXPECT_EQ(mappingOf(&onTheStack).flags.find(" lo "), std::string::npos);
}

TEST_F(MemoryLockTest, WritableMemoryIsLockedWhereTouchedOnly)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t PAGES = 64;
    constexpr size_t TOUCHED = 4;
    ASSERT_EQ(MemoryLock_lockTouched(), 0);
    // Mapped after the lock: MCL_FUTURE applies, as to what the daemon maps later.
    void* area = mmap(nullptr, PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED) << strerror(errno);
    struct Unmap {
        void* area;
        size_t length;
        ~Unmap() { munmap(area, length); }
    } unmap{area, PAGES * page};

    // Which pages of the area are resident, from the kernel itself (mincore).
    const auto residentPages = [&] {
        std::vector<unsigned char> pages(PAGES);
        EXPECT_EQ(mincore(area, PAGES * page, pages.data()), 0) << strerror(errno);
        std::vector<size_t> resident;
        for (size_t i = 0; i < PAGES; ++i) {
            if ((pages[i] & 1u) != 0) {
                resident.push_back(i);
            }
        }
        return resident;
    };
    EXPECT_EQ(residentPages(), std::vector<size_t>{}) << "pages faulted in untouched: the lock is not on fault";
    // The kernel may merge the area with a neighbour of the same kind: count what changes.
    const Mapping before = mappingOf(area);
    MemoryLock_touch(static_cast<char*>(area) + page * 10, TOUCHED * page);
    EXPECT_EQ(residentPages(), (std::vector<size_t>{10, 11, 12, 13}));
    const Mapping after = mappingOf(area);
    if (after.kb.at("Rss") == before.kb.at("Rss")) {
        GTEST_SKIP() << "smaps does not count this process' pages (an emulator's account): the lock not shown";
    }
    EXPECT_EQ(after.kb.at("Locked") - before.kb.at("Locked"), static_cast<long>(TOUCHED * page / 1024));

    // The stack below the caller: as deep as asked, resident and locked.
    int here = 0;
    const long stackBefore = mappingOf(&here).kb.at("Locked");
    MemoryLock_touchStack(1024 * 1024);
    EXPECT_GE(mappingOf(&here).kb.at("Locked") - stackBefore, 1024 - 64);
}

}  // namespace
