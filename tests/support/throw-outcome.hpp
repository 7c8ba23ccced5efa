#pragma once
// Runs a body in a Try frame and keeps what it threw, so that a test can check id and message.
#include <cstdint>
#include <string>

#include "exception/exception-posix.hpp"

struct ThrowOutcome {
    bool thrown = false;
    int32_t id = 0;             // 0: nothing thrown
    std::string msg;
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
    }
    return outcome;
}
