/*
 * Sorts each noted allocation into one of two counters, or drops it, by the switch and scope
 * depths in force at that moment.
 */
#include "alloc-count.hpp"

namespace alloc_count {
namespace {

// Plain globals, constant-initialised: the hooks may be called before any constructor ran.
volatile bool counting = false;
// Depths rather than flags, so closing a nested scope leaves the outer one in force.
volatile int pauseDepth = 0;
volatile int insideDepth = 0;
volatile long outsideCount = 0;
volatile long insideCount = 0;

}  // namespace

void start()
{
    // The depths are not reset: a scope already open here still applies.
    outsideCount = 0;
    insideCount = 0;
    counting = true;
}

void stop()
{
    counting = false;
}

long outside()
{
    return outsideCount;
}

long inside()
{
    return insideCount;
}

Pause::Pause()
{
    pauseDepth = pauseDepth + 1;
}

Pause::~Pause()
{
    pauseDepth = pauseDepth - 1;
}

Inside::Inside()
{
    insideDepth = insideDepth + 1;
}

Inside::~Inside()
{
    insideDepth = insideDepth - 1;
}

void note()
{
    if (!counting || pauseDepth > 0) {
        return;
    }
    if (insideDepth > 0) {
        insideCount = insideCount + 1;
    } else {
        outsideCount = outsideCount + 1;
    }
}

}  // namespace alloc_count
