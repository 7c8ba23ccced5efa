/*
 * Checks how Try, Catch and Throw behave in nested frames, what an ExceptionInfo carries to its
 * handler, and how the process ends when nothing catches, an assertion fails or the exception
 * slots run out. Tests whose Throw must land run in the test process and often compare the
 * thread's frame depth before and after. Tests that must end the process run their body in a child
 * through runInChild and judge its exit status and captured output; a plain return code there
 * means the expected end did not come.
 */
#include "exception/exception-posix.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>

#include <gtest/gtest.h>

#include "child-process.hpp"
#include "assert-report.hpp"
#include "logging/ILog.hpp"

namespace {

int throwLine = 0;
int reachedAfterThrow = 0;

// Recurses so that the Throw leaves several functions at once: levels 5 opens six calls and throws
// in the innermost. With id 0 it returns normally instead, and each outer call would then count in
// reachedAfterThrow.
void throwDeep(int levels, int id)
{
    if (levels == 0) {
        // The Throw must stay exactly two lines below this one; a line added between them makes
        // the comparison with seen.line fail.
        throwLine = __LINE__ + 2;
        if (id != 0) {
            Throw(id, "deep %s %d", "failure", id);
        }
        return;
    }
    throwDeep(levels - 1, id);
    ++reachedAfterThrow;   // must never run: the Throw leaves every function on the way
}

// Number of frames open in the calling thread: one higher inside a Try body than around it.
int currentDepth()
{
    return Exception_getInstance()->depth;
}

TEST(ExceptionFrame, ThrowLandsInFrameWithItsOriginAndSkipsTheRest)
{
    int handlerRuns = 0;
    bool restOfBodyRan = false;
    // Deliberately not volatile: a value written in the body must survive the landing. A frame
    // built on setjmp/longjmp would leave such a local indeterminate.
    int changedInBody = 1;
    ExceptionInfo seen{};
    const int depthBefore = currentDepth();

    Try {
        changedInBody = 2;
        throwDeep(5, 42);
        restOfBodyRan = true;
    } Catch (e) {
        ++handlerRuns;
        // Copied out because e cannot be named after the handler.
        seen = e;
    }

    EXPECT_EQ(handlerRuns, 1);
    EXPECT_FALSE(restOfBodyRan);
    EXPECT_EQ(reachedAfterThrow, 0);
    EXPECT_EQ(changedInBody, 2);
    EXPECT_EQ(seen.id, 42);
    EXPECT_STREQ(seen.msg, "deep failure 42");
    EXPECT_STREQ(seen.function, "throwDeep");
    EXPECT_EQ(seen.line, throwLine);
    EXPECT_NE(strstr(seen.file, "exception_test.cpp"), nullptr);
    EXPECT_EQ(currentDepth(), depthBefore);
    EXPECT_FALSE(Exception_getInstance()->caught);
}

TEST(ExceptionFrame, BodyThatFinishesSkipsHandlerAndRestoresDepth)
{
    const int depthBefore = currentDepth();
    int handlerRuns = 0;
    // Starts at -1 so that a body that never ran cannot pass for one that did.
    int depthInside = -1;
    Try {
        depthInside = currentDepth();
    } Catch (e) {
        ++handlerRuns;
    }
    EXPECT_EQ(handlerRuns, 0);
    EXPECT_EQ(depthInside, depthBefore + 1);
    EXPECT_EQ(currentDepth(), depthBefore);
}

TEST(ExceptionFrame, NestedFramesEachCatchTheirOwn)
{
    int innerRuns = 0;
    int outerRuns = 0;
    std::string outerMsg;
    Try {
        Try {
            Throw(7, "inner");
        } Catch (e) {
            ++innerRuns;
            EXPECT_STREQ(e.msg, "inner");
        }
        // The inner handler dealt with it: the outer frame goes on and sees only its own.
        Throw(8, "outer");
    } Catch (e) {
        ++outerRuns;
        outerMsg = e.msg;
        EXPECT_EQ(e.id, 8);
    }
    EXPECT_EQ(innerRuns, 1);
    EXPECT_EQ(outerRuns, 1);
    EXPECT_EQ(outerMsg, "outer");
}

// An empty handler is enough to count as handled; nothing has to be called to clear the exception.
TEST(ExceptionFrame, HandledInnerExceptionDoesNotReachOuterHandler)
{
    int outerRuns = 0;
    Try {
        Try {
            Throw(1, "handled");
        } Catch (e) {
        }
    } Catch (e) {
        ++outerRuns;
    }
    EXPECT_EQ(outerRuns, 0);
}

// Exception_raise keeps the first origin, here the line inside throwDeep, where a new Throw would
// record the handler's own line.
TEST(ExceptionFrame, HandlerCanPassTheExceptionOnUnchanged)
{
    ExceptionInfo first{};
    ExceptionInfo outer{};
    Try {
        Try {
            throwDeep(2, 9);
        } Catch (e) {
            // Must come before the raise, which does not return.
            first = e;
            Exception_raise(e);
        }
    } Catch (e) {
        outer = e;
    }
    EXPECT_EQ(outer.id, first.id);
    EXPECT_EQ(outer.line, first.line);
    EXPECT_STREQ(outer.file, first.file);
    EXPECT_STREQ(outer.function, first.function);
    EXPECT_STREQ(outer.msg, first.msg);
}

// Leaves the Try by return, so the end of the body is not reached; the frame has to close on this
// way out too.
int returnFromBody()
{
    Try {
        return 5;
    } Catch (e) {
    }
    return 0;
}

TEST(ExceptionFrame, ReturnFromBodyClosesTheFrame)
{
    const int depthBefore = currentDepth();
    EXPECT_EQ(returnFromBody(), 5);
    EXPECT_EQ(currentDepth(), depthBefore);
    // A Throw afterwards must land in a frame that is really open, not in the one that was left.
    int runs = 0;
    Try {
        Throw(3, "after return");
    } Catch (e) {
        ++runs;
    }
    EXPECT_EQ(runs, 1);
}

// Callers tell a busy device from other open failures by the errno the failed call left; the
// formatting and the landing must not lose it, and passing the exception on keeps it.
TEST(ExceptionFrame, ErrnoAtTheThrowTravelsWithTheException)
{
    // The 0 covers a Throw with no system error behind it: it must arrive as 0, not as a value
    // left from the round before.
    for (const int value : {EBUSY, ENOENT, 0}) {
        SCOPED_TRACE(value);
        ExceptionInfo inner{};
        ExceptionInfo outer{};
        Try {
            Try {
                errno = value;
                Throw(5, "open failed: %s", strerror(errno));
            } Catch (e) {
                inner = e;
                // Differs from the tested values: had the raise read errno again, outer.sysErrno
                // would be EINVAL.
                errno = EINVAL;
                Exception_raise(e);
            }
        } Catch (e) {
            outer = e;
        }
        EXPECT_EQ(inner.sysErrno, value);
        EXPECT_EQ(outer.sysErrno, value);
        EXPECT_STREQ(outer.msg, inner.msg);
    }
}

TEST(ExceptionFrame, MessageIsCutTo255Characters)
{
    // Of the 300 characters the last 45 must go.
    const std::string longText(300, 'x');
    std::string msg;
    Try {
        Throw(4, "%s", longText.c_str());
    } Catch (e) {
        msg = e.msg;
    }
    EXPECT_EQ(msg, std::string(255, 'x'));
}

TEST(ExceptionFrame, HandlerSeesTheFramesOwnCopy)
{
    // A later Throw overwrites the thread's current exception, not what the handler reads.
    std::string seen;
    Try {
        Throw(5, "first");
    } Catch (e) {
        Try {
            Throw(6, "second");
        } Catch (inner) {
        }
        // Read only after the inner Throw: if e referred to the thread's current exception, this
        // would give "second".
        seen = e.msg;
    }
    EXPECT_EQ(seen, "first");
}

TEST(ExceptionUncaught, ThrowWithoutFrameReportsAndAborts)
{
    const ChildResult child = runInChild([] {
        // Needed first: it sends the reports to the standard output that runInChild captures.
        printReportsOnStdout();
        Throw(12, "nobody catches %s", "this");
        return 0;
    });
    ASSERT_TRUE(child.killedBy(SIGABRT)) << child.status << " " << child.err;
    // Must match the reported text letter for letter. It stops before the line number, which moves
    // with edits; rfind from position 0 demands that the output starts with it.
    const std::string expected =
        "0|Exeption Error: uncaught Throw (missing global Try/Catch?)\n"
        "0|Exeption Error: current.line = ";
    ASSERT_EQ(child.out.rfind(expected, 0), 0u) << child.out;
    EXPECT_NE(child.out.find("0|Exeption Error: current.id = 12\n"), std::string::npos);
    // Inside a lambda the function name is that of its call operator.
    EXPECT_NE(child.out.find("0|Exeption Error: current.function = operator()\n"), std::string::npos)
        << child.out;
    EXPECT_NE(child.out.find("0|Exeption Error: current.msg = nobody catches this\n"
                             "0|Exeption Error: going to assert for SegFault prevention...\n"),
              std::string::npos)
        << child.out;
    EXPECT_NE(child.out.find("0|Exeption Error: current.file = "), std::string::npos);
}

TEST(ExceptionAssert, ReportsExpressionOriginAndExitsWithOne)
{
    const ChildResult child = runInChild([] {
        printReportsOnStdout();
        const char* me = nullptr;
        // The report quotes the expression as written here, so changing NULL to nullptr also
        // changes the expected text.
        kx_assert(me != NULL);
        return 0;
    });
    EXPECT_TRUE(child.exitedWith(1)) << child.status;
    EXPECT_EQ(child.out.rfind("0|Assertion 'me != NULL': function=operator(), line=", 0), 0u)
        << child.out;
    EXPECT_NE(child.out.find(", file="), std::string::npos);
}

// Shared by the child's main thread and the claiming threads; mutex guards the fields below cond.
// Nothing sets release, so the threads stay parked and keep their slots until the process ends.
struct ThreadGate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int claimed = 0;
    bool release = false;
    ExceptionInstance* instances[32] = {};
};

// Claims the slot before taking the mutex: the thread that finds none aborts there and never
// counts itself in claimed.
void* claimAndWait(void* arg)
{
    auto* gate = static_cast<ThreadGate*>(arg);
    ExceptionInstance* mine = Exception_getInstance();
    pthread_mutex_lock(&gate->mutex);
    gate->instances[gate->claimed++] = mine;
    pthread_cond_broadcast(&gate->cond);
    while (!gate->release) {
        pthread_cond_wait(&gate->cond, &gate->mutex);
    }
    pthread_mutex_unlock(&gate->mutex);
    return nullptr;
}

TEST(ExceptionInstances, SixteenThreadsHaveSlotsTheSeventeenthAborts)
{
    const ChildResult child = runInChild([] {
        printReportsOnStdout();
        ThreadGate gate;
        ExceptionInstance* first = Exception_getInstance();
        if (Exception_getInstance() != first) {
            return 10;   // the same thread must find its own slot again
        }
        pthread_t threads[16];
        for (int i = 0; i < 16; ++i) {
            pthread_create(&threads[i], nullptr, claimAndWait, &gate);
            pthread_mutex_lock(&gate.mutex);
            // Waits for each thread before starting the next, so that instances[i] belongs to
            // thread i; the loop also covers spurious wakeups.
            while (gate.claimed <= i) {
                pthread_cond_wait(&gate.cond, &gate.mutex);
            }
            pthread_mutex_unlock(&gate.mutex);
            // Slots are claimed from the highest number down.
            if (gate.instances[i] != first - (i + 1)) {
                return 11;
            }
            // The main thread holds one slot and threads 0 to 14 hold fifteen, 16 in all. The next
            // round, i = 15, starts the seventeenth.
            if (i == 14) {
                printf("16 threads hold slots\n");
                // An abort need not flush stdio buffers, so the line could be lost without this.
                fflush(stdout);
            }
        }
        return 12;   // the 17th thread must not get a slot
    });
    EXPECT_TRUE(child.killedBy(SIGABRT)) << child.status << child.err;
    EXPECT_NE(child.out.find("16 threads hold slots\n2|No more exception instances available\n"),
              std::string::npos)
        << child.out;
}

}  // namespace
