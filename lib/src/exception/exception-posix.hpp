#pragma once
/*
 * Exception frames, the assertion reporter.
 *
 * A run-time failure is thrown with an id and a formatted message; it lands in the innermost
 * open Try frame of the calling thread. The exception data lives in the thread's
 * ExceptionInstance (one of 16 slots, claimed on first use and kept for the life of the
 * process); the C++ exception that moves control to the frame carries nothing.
 *
 *     Try {
 *         ... may Throw(EXC_READ, "format", ...) here or in any function it calls ...
 *     } Catch (e) {
 *         ILog_msg(log, LOG_CRIT, "%s", e.msg);   // e is the frame's own copy of the exception
 *     }
 *
 * The body must not `break` or `continue` an enclosing loop: Try is itself a loop statement.
 * `return` from the body is fine, the frame is closed on the way out.
 *
 * A Throw must never unwind through a C library's frames (libevent, sd-bus: no unwind tables
 * on the target). Every function handed to a C library catches with a frame of its own and
 * carries the exception across with Exception_raise once the library has returned.
 *
 * With no frame open, Throw reports the exception at level 0 and aborts.
 */
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "exception-ids.hpp"

#ifdef NDEBUG
#error "assertions are part of the daemon's behaviour: never build with NDEBUG"
#endif

constexpr int EXCEPTION_INSTANCE_COUNT = 16;
constexpr int EXCEPTION_MSG_SIZE = 256;

struct ExceptionInfo {
    int32_t id;
    const char* file;     // the compiler's file name, kept by reference
    const char* function;
    int32_t line;
    char msg[EXCEPTION_MSG_SIZE];
    int32_t sysErrno;     // errno when Throw was called: meaningful after a failed system call
};

struct ExceptionInstance {
    void* frame;          // innermost open frame of the thread; meaningful only while depth > 0
    bool caught;
    ExceptionInfo current;
    bool used;
    pthread_t threadId;
    int32_t depth;
};

// The calling thread's record, claimed on first use and kept; aborts when all 16 slots are taken.
ExceptionInstance* Exception_getInstance();

// Reports an exception no frame catches (level 0), waits a second and aborts.
[[noreturn]] void handleExceptionError(ExceptionInstance* instance);

// Behind Throw: records id (an EXC_ constant), origin, message (cut to 255) and errno, then
// lands in the innermost Try frame of the thread, or reports and aborts with none open.
[[noreturn]] void Exception_throw(const char* file, const char* function, int line, int32_t id,
                                  const char* format, ...) __attribute__((format(printf, 5, 6)));

// Throws again an exception kept from an earlier Throw, unchanged (id, origin and message).
// Used to carry an exception caught at a C library boundary out to the caller.
[[noreturn]] void Exception_raise(const ExceptionInfo& info);

// Behind kx_assert: logs the broken precondition at level 0 and exits with status 1.
[[noreturn]] void __kx_assert(const char* expression, const char* file, int line,
                              const char* function);

#define Throw(id, ...) Exception_throw(__FILE__, __func__, __LINE__, (id), __VA_ARGS__)

// The reported text is the expression exactly as written by the caller ("me != NULL").
#define kx_assert(expression) \
    ((expression) ? static_cast<void>(0) : __kx_assert(#expression, __FILE__, __LINE__, __func__))

namespace kx {

// The C++ exception that carries a Throw to its frame; it holds nothing, the data is in the
// thread's instance.
struct ThrowLanding {};

class TryFrame {
public:
    TryFrame() = default;
    TryFrame(const TryFrame&) = delete;
    TryFrame& operator=(const TryFrame&) = delete;
    ~TryFrame();

    // Drives the Try/Catch statement: open and run the body, then close and decide whether
    // the handler runs. Returns false when the statement is done.
    bool step();
    bool inBody() const { return state_ == State::Body; }
    void landed() {}
    const ExceptionInfo& copy() const { return copy_; }
    bool handlerOnce() { return handlerPending_ ? (handlerPending_ = false, true) : false; }

private:
    enum class State { Idle, Body, Handler, Done };
    void open();
    void close();

    State state_ = State::Idle;
    bool handlerPending_ = false;
    ExceptionInstance* instance_ = nullptr;
    void* outerFrame_ = nullptr;
    ExceptionInfo copy_;    // set when the handler is to run, the only time it is read
};

// Inline: a round opens half a dozen frames, and a call for each step of each would cost more
// than the step itself.
inline TryFrame::~TryFrame()
{
    // Left by return, or by a foreign C++ exception: the frame must not stay on the thread.
    if (state_ == State::Body) {
        close();
    }
}

inline bool TryFrame::step()
{
    switch (state_) {
    case State::Idle:
        open();
        state_ = State::Body;
        return true;
    case State::Body:
        close();
        if (instance_->caught) {
            // Only a handler reads the copy: a body that ran through costs no copy of the record.
            copy_ = instance_->current;
            instance_->caught = false;
            handlerPending_ = true;
            state_ = State::Handler;
            return true;
        }
        state_ = State::Done;
        return false;
    case State::Handler:
    case State::Done:
        break;
    }
    state_ = State::Done;
    return false;
}

inline void TryFrame::open()
{
    instance_ = Exception_getInstance();
    instance_->caught = false;
    outerFrame_ = instance_->frame;
    instance_->depth++;
    instance_->frame = this;
}

inline void TryFrame::close()
{
    instance_->frame = outerFrame_;
    instance_->depth--;
}

}  // namespace kx

#define Try                                                    \
    for (::kx::TryFrame kxTryFrame_; kxTryFrame_.step();)      \
        if (kxTryFrame_.inBody())                              \
            try

#define Catch(e)                                                        \
            catch (const ::kx::ThrowLanding&) { kxTryFrame_.landed(); } \
        else                                                            \
            for ([[maybe_unused]] const ExceptionInfo& e = kxTryFrame_.copy(); kxTryFrame_.handlerOnce();)
