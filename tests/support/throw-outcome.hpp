#pragma once
// Runs a body in a Try frame and keeps what it threw, so that a test can check id and message
// (and, in info, where it was thrown). The one way tests catch a throw they expect.
#include <cstdint>
#include <string>

#include "exception/exception-posix.hpp"

struct ThrowOutcome {
    bool thrown = false;
    int32_t id = 0;             // 0: nothing thrown
    std::string msg;
    ExceptionInfo info{};       // all of it, when thrown
};

template <typename Body>
ThrowOutcome catchThrow(Body body)
{
    ThrowOutcome outcome;
    Try {
        body();
    } Catch (e) {
        outcome.thrown = true;
        outcome.id = e.id;
        outcome.msg = e.msg;
        outcome.info = e;
    }
    return outcome;
}
