#pragma once
/*
 * One ping exchange with the broker driver per call: write a fresh value into its request
 * attribute, read its response attribute PING_RESPONSE_READ_DELAY_MS later, and post the
 * verdict "OK" (the value came back) or "NOK" (another number) as sync event 1 into the loop.
 *
 * Request file: the value as "%u" digits, nothing else. The value is the current second, or one
 * more than the previous ping's when the clock has not passed that: the values of a run only
 * grow, and no two pings carry the same one.
 * A clock that fails does not end the supervision: the ping then carries the previous value plus
 * one, and a warning says so once until the clock works again.
 * Response file: at most 31 bytes from offset 0, cut at the first "\r" or "\n", then exactly one
 * unsigned decimal number.
 *
 * Only a number that answers no ping of ours is a wrong answer. A broker that is late shows what
 * it answered before: the previous ping's value, or the same number as at the last read. That,
 * an empty response, a read of the response that fails and a ping that could not be written all
 * leave the round without a verdict: no feed, the checks go on, and a broker that stays so for
 * the watchdog's whole timeout starves it like a silent one. One warning per run of such rounds.
 *
 * Both files stay open between rounds, so their file operations must be unbuffered
 * (FileOperation_setUnbuffered): a buffered stream would answer a later read of the response
 * from what it read before instead of from the attribute.
 */
#include <cstdint>
#include <ctime>

#include "EvtLoopSyncer.hpp"
#include "event/evt-loop.hpp"
#include "file/IFileOperation.hpp"
#include "logging/ILog.hpp"

inline constexpr char WD_BROKER_PING_REQ_FILEPATH[] = "/sys/kernel/broker/ping-request";
inline constexpr char WD_BROKER_PING_RESP_FILEPATH[] = "/sys/kernel/broker/ping-response";
// The verdicts of a ping exchange, posted as sync event 1 and judged by the watchdog manager.
inline constexpr char PING_STATUS_OK[] = "OK";
inline constexpr char PING_STATUS_NOK[] = "NOK";
// Time the broker gets to answer before the response is read.
constexpr uint32_t PING_RESPONSE_READ_DELAY_MS = 100;

// Why the last round ended without a verdict; None after a round that had one.
enum class PingFault : uint8_t {
    None,
    Late,           // the response still held an earlier answer
    Empty,          // the response held no number
    ReadFailed,     // reading the response failed
    WriteFailed,    // writing the ping failed
};

// time()'s contract: the current second, or -1 with errno set.
using BrokerPingerClockFn = time_t (*)(time_t* result);

struct BrokerPinger {
    ILog* log;                              // borrowed: the "brokerPinger" logger instance
    EvtLoop* evtLoopRef;                    // borrowed
    EvtTimer* pingResponseDelayTimer;       // owned: one-shot, armed by each ping
    EvtLoopSyncer* syncerRef;               // borrowed: channel of the verdict
    FileContainer pingRequestContainer;     // borrowed
    FileContainer pingResponseContainer;    // borrowed
    uint32_t pingValue;                     // value written by the last ping
    uint32_t responseDelayMs;
    BrokerPingerClockFn clockFn;            // where the ping's second comes from: time(); tests put a stand-in here
    bool clockFailing;                      // the last ping found the clock failing (and warned)
    uint32_t previousPingValue;             // the last value the broker was given before pingValue
    bool previousPingSent;                  // previousPingValue holds one
    bool pingWritten;                       // pingValue reached the request file
    uint32_t lastResponseValue;             // the number the response held at the last read
    bool lastResponseKnown;                 // lastResponseValue holds one
    PingFault fault;                        // why the last round ended without a verdict
    uint32_t roundsWithoutVerdict;          // rounds in the current run of such rounds
    uint32_t verdictPingValue;              // the ping the last verdict judged
    char verdictAnswer[32];                 // the broker's answer to it, cut at the line end
};

// A pinger with a stopped response timer; borrows loop, syncer, log and the containers, the caller
// owns the result. Throws EXC_CREATE.
[[nodiscard]] BrokerPinger* BrokerPinger_create(EvtLoop* evtLoopRef, EvtLoopSyncer* syncerRef, ILog* log,
                                                FileContainer pingRequestContainer,
                                                FileContainer pingResponseContainer);
// Opens the request file for writing and the response file for reading, where not open yet: they
// stay open for the pinger's life. A file that is not there fails with EXC_OPEN (the broker is
// missing; nothing is created); so does any failure to open.
void BrokerPinger_openFiles(BrokerPinger* me);
// Writes a new ping and (re-)arms the response timer: only the latest ping is judged.
void BrokerPinger_ping(BrokerPinger* me);
// Destroys the response timer, closes the ping files and frees the pinger; null is ignored.
void BrokerPinger_destroy(BrokerPinger* me);
