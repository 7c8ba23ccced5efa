/*
 * Checks the logging front end against capturing logs: which levels pass, where a null interface
 * leads, and what happens once the default log is gone. A message enters through ILog_msg, which
 * compares its level with the interface's maximum and only then reaches the capture, whose stored
 * lines the tests read back. The default interface is shared state, so the case that has to abort
 * runs in a child process.
 */
#include "logging/ILog.hpp"

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture-log.hpp"
#include "child-process.hpp"

namespace {

TEST(ILog, LevelFilterDropsBeforeFormatting)
{
    struct Case {
        uint32_t maxLevel;
        uint32_t level;
        bool emitted;
    };
    // A level passes when it is at most the maximum: at 5, level 5 passes and 6 does not.
    // 0xffffffff against 3 would pass as -1 if the comparison were signed.
    const Case cases[] = {
        {5, 5, true}, {5, 6, false}, {5, 0, true}, {0, 0, true}, {0, 1, false}, {7, 7, true},
        {7, 8, false}, {3, 0xffffffffu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("max " + std::to_string(c.maxLevel) + " level " + std::to_string(c.level));
        CaptureLog log(false, c.maxLevel);
        int itfReads = 0;
        int levelReads = 0;
        int argumentReads = 0;
        ILog_msg((++itfReads, log.itf()), (++levelReads, c.level), "text %d", ++argumentReads);
        // The capture formats inside log_msg: a dropped message never gets there.
        EXPECT_EQ(log.lines().size(), c.emitted ? 1u : 0u);
        EXPECT_EQ(itfReads, 1);
        EXPECT_EQ(levelReads, 1);
        // The level is tested where the line is: a dropped line does not even evaluate its arguments.
        EXPECT_EQ(argumentReads, c.emitted ? 1 : 0);
    }
}

TEST(ILog, NullMeansTheDefaultInterface)
{
    CaptureLog other(false, 7);
    CaptureLog fallback(true, 4);
    ILog_msg(nullptr, 4, "to default %s", "ok");
    ILog_msg(nullptr, 5, "dropped by default level");
    EXPECT_EQ(ILog_getMaxLogLevel(nullptr), 4u);
    ILog_setMaxLogLevel(nullptr, 6);
    ILog_msg(nullptr, 5, "now passes");
    ASSERT_EQ(fallback.lines().size(), 2u);
    EXPECT_EQ(fallback.lines()[0].text, "to default ok");
    EXPECT_EQ(fallback.lines()[1].text, "now passes");
    EXPECT_TRUE(other.lines().empty());
}

TEST(ILog, DestroyingTheDefaultClearsItAndNullThenAsserts)
{
    const ChildResult child = runInChild([] {
        {
            CaptureLog fallback(true);
            ILog_msg(nullptr, 1, "fine");
        }
        // The abort is expected here; reaching the return would end the child normally and fail
        // killedBy.
        ILog_msg(nullptr, 1, "no default any more");
        return 0;
    });
    EXPECT_TRUE(child.killedBy(SIGABRT)) << child.status;
    EXPECT_NE(child.err.find("me != NULL"), std::string::npos) << child.err;
}

}  // namespace
