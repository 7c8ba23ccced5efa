// Round trip of a sync event as the broker verdict takes it: EvtLoopSyncer_syncEvent, one
// dispatch of the loop, the owner's callback. Loggers sit at level 6 as in the daemon, so the
// step-by-step lines at level 7 are dropped before they are formatted.
//
// The allocations of the timed rounds are counted (tests/support's hooks, also under the
// sanitizers) and reported per round.
#include <cstddef>
#include <cstdint>

#include <benchmark/benchmark.h>
#include <event2/event.h>

#include "EvtLoopSyncer.hpp"
#include "alloc-count.hpp"


namespace {

constexpr uint32_t DAEMON_LOG_LEVEL = 6;

void dropLine(void* /*implRef*/, uint32_t /*level*/, const char* /*format*/, va_list /*args*/) {}

struct Owner {
    EvtLoop* loop;
    bool quit;
    uint64_t calls;
};

void onSyncEvent(const void* pData, uint32_t /*size*/, void* userData)
{
    auto* owner = static_cast<Owner*>(userData);
    benchmark::DoNotOptimize(static_cast<const SyncEvent*>(pData)->payload[0]);
    ++owner->calls;
    if (owner->quit) {
        EvtLoop_quit(owner->loop);
    }
}

class Setup {
public:
    explicit Setup(bool quit)
        : log_(ILog_ctor(&implRef_, false, DAEMON_LOG_LEVEL, dropLine)),
          loop_(EvtLoop_create(log_, false)),
          owner_{loop_, quit, 0},
          syncer_(EvtLoopSyncer_create(log_, loop_, onSyncEvent, &owner_))
    {
    }
    ~Setup()
    {
        EvtLoopSyncer_destroy(syncer_);
        EvtLoop_destroy(loop_);
        ILog_destroy(log_);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    EvtLoop* loop() const { return loop_; }
    EvtLoopSyncer* syncer() const { return syncer_; }
    uint64_t calls() const { return owner_.calls; }

private:
    int implRef_ = 0;
    ILog* log_;
    EvtLoop* loop_;
    Owner owner_;
    EvtLoopSyncer* syncer_;
};

void startCounting()
{
    alloc_count::start();
}

void reportRounds(benchmark::State& state, const Setup& setup)
{
    alloc_count::stop();
    state.counters["allocs_per_round"] = benchmark::Counter(
        static_cast<double>(alloc_count::outside() + alloc_count::inside()) / static_cast<double>(state.iterations()));
    if (setup.calls() != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("a round did not call the owner back exactly once");
    }
}

// The public way: EvtLoop_run until the callback quits. Each round also pays for the loop's
// exit (libevent schedules it as a one-shot event: one more loop iteration and an allocation).
void BM_SyncRoundTrip_RunAndQuit(benchmark::State& state)
{
    Setup setup(true);
    startCounting();
    for (auto _ : state) {
        EvtLoopSyncer_syncEvent(setup.syncer(), SYNC_EVENT_ID_BROKER_PING_STATUS, "OK", 2);
        EvtLoop_run(setup.loop());
    }
    reportRounds(state, setup);
}
BENCHMARK(BM_SyncRoundTrip_RunAndQuit);

// The syncer's own share: one libevent iteration on the loop's base, as each round of the
// daemon's running loop does it.
void BM_SyncRoundTrip_OneIteration(benchmark::State& state)
{
    Setup setup(false);
    startCounting();
    for (auto _ : state) {
        EvtLoopSyncer_syncEvent(setup.syncer(), SYNC_EVENT_ID_BROKER_PING_STATUS, "OK", 2);
        event_base_loop(setup.loop()->base, EVLOOP_ONCE);
    }
    reportRounds(state, setup);
    if (setup.loop()->hasPendingException) {
        state.SkipWithError(setup.loop()->pendingException.msg);
    }
}
BENCHMARK(BM_SyncRoundTrip_OneIteration);

}  // namespace

BENCHMARK_MAIN();
