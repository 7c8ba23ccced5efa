#pragma once
/*
 * Counts the heap allocations of a test program, for tests that a path must not touch the heap:
 *
 *     alloc_count::start();
 *     ... the path under test; the test's own bookkeeping inside an alloc_count::Pause ...
 *     alloc_count::stop();
 *     EXPECT_EQ(alloc_count::outside(), 0);
 *
 * Only a program linked with vorn_alloc_hooks counts (alloc-hooks.cpp: it stands in for malloc,
 * calloc and realloc, or installs AddressSanitizer's allocation hook, which brings its own
 * allocator). In every other program the scopes below cost nothing and nothing is counted, so
 * shared test code may mark its bookkeeping without pulling the hooks in.
 */

namespace alloc_count {

// Zeroes the counts and counts from now on; stop() ends the counting, the counts stay.
void start();
void stop();

long outside();   // counted outside any Inside scope
long inside();    // counted while an Inside scope was open

// Not counted while it lives: the test's own work inside a counted stretch.
class Pause {
public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
};

// Counted apart while it lives (and no Pause is open): one component's allocations kept apart
// from the rest.
class Inside {
public:
    Inside();
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

// Called by the hooks for every allocation.
void note();

}  // namespace alloc_count
