#include "watchdog/BrokerPinger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <syslog.h>

#include "conversion/conversion.hpp"
#include "exception/exception-posix.hpp"
#include "exception/new-record.hpp"

namespace {

constexpr size_t PING_BUFFER_SIZE = 32;

// First the response text, then the verdict: a round needs no heap.
char pingResponseBuffer[PING_BUFFER_SIZE];

struct PingerDeleter {
    void operator()(BrokerPinger* me) const { BrokerPinger_destroy(me); }
};

// A round that ends without a verdict. Whether it begins a run of such rounds (or another kind
// of them): only that one is worth a line.
bool noVerdict(BrokerPinger* me, PingFault fault)
{
    const bool first = me->fault != fault;
    me->fault = fault;
    ++me->roundsWithoutVerdict;
    return first;
}

// Whether the number is an answer the broker gave before this ping: it has not answered yet.
bool answersAnEarlierPing(const BrokerPinger* me, uint32_t response)
{
    return response != me->pingValue && ((me->previousPingSent && response == me->previousPingValue) ||
                                          (me->lastResponseKnown && response == me->lastResponseValue));
}

void pingResponseDelayTimerElapsed(void* userData)
{
    auto* me = static_cast<BrokerPinger*>(userData);
    kx_assert(me != NULL);
    ILog_msg(me->log, LOG_DEBUG, "VORN broker ping response timer elapsed");
    EvtLoop_stopTimer(me->pingResponseDelayTimer);

    IFileOperation* fileOpItf = me->pingResponseContainer.fileOpItf;
    memset(pingResponseBuffer, 0, sizeof(pingResponseBuffer));
    // Opened once and kept: every open of a stream allocates inside the C library, and a round
    // must not. Reading from offset 0 makes the attribute produce its current text again; the
    // stream has no buffer (see the header), so the read does reach the attribute.
    if (!IFileOperation_isFileOpen(fileOpItf)) {
        IFileOperation_open(fileOpItf, me->pingResponseContainer.fileName, "r");
    }
    // One byte short of the buffer: the text stays zero-terminated whatever the broker wrote.
    Try {
        (void)IFileOperation_readFromFile(fileOpItf, pingResponseBuffer, sizeof(pingResponseBuffer) - 1, 0);
    } Catch (e) {
        if (e.id != EXC_READ) {
            Exception_raise(e);
        }
        // An attribute with no byte in it is a broker that has not answered, like one that left
        // only a line end. A read that fails (EIO from the driver, EAGAIN, ENODEV from a broker
        // that was unloaded) tells nothing about the broker's health either: no verdict this
        // round; a broker that stays unreadable starves the watchdog.
        if (e.sysErrno != ENODATA) {
            if (noVerdict(me, PingFault::ReadFailed)) {
                ILog_msg(me->log, LOG_WARNING, "Broker ping response not read, no verdict for this ping: %s", e.msg);
            }
            return;
        }
        pingResponseBuffer[0] = '\0';
    }

    ILog_msg(me->log, LOG_DEBUG, "read from response file %d bytes, trimming newlines and carriage return...",
             static_cast<int>(strlen(pingResponseBuffer)));
    pingResponseBuffer[strcspn(pingResponseBuffer, "\r\n")] = '\0';
    ILog_msg(me->log, LOG_DEBUG, "broker ping response (len=%d): '%s'", static_cast<int>(strlen(pingResponseBuffer)),
             pingResponseBuffer);
    if (pingResponseBuffer[0] == '\0') {
        ILog_msg(me->log, LOG_WARNING, "Empty broker ping response received");
        (void)noVerdict(me, PingFault::Empty);
        return;
    }

    const uint32_t response = str2uint(pingResponseBuffer);
    const bool late = answersAnEarlierPing(me, response);
    me->lastResponseValue = response;
    me->lastResponseKnown = true;
    if (late) {
        // The answer may come a moment after the read: a healthy broker on a busy device.
        if (noVerdict(me, PingFault::Late)) {
            ILog_msg(me->log, LOG_WARNING,
                     "Broker ping response %u answers an earlier ping, not %u: the broker is late, no verdict for "
                     "this ping",
                     response, me->pingValue);
        }
        return;
    }
    if (me->roundsWithoutVerdict != 0) {
        ILog_msg(me->log, LOG_NOTICE, "Broker ping answered again, rounds without a verdict: %u",
                 me->roundsWithoutVerdict);
    }
    me->roundsWithoutVerdict = 0;
    me->fault = PingFault::None;
    // Kept for whoever judges the verdict: a wrong answer is named with its ping in the log and
    // the run's record.
    me->verdictPingValue = me->pingValue;
    static_assert(sizeof(me->verdictAnswer) >= sizeof(pingResponseBuffer), "the answer fits");
    memcpy(me->verdictAnswer, pingResponseBuffer, sizeof(pingResponseBuffer));
    const char* status = response == me->pingValue ? PING_STATUS_OK : PING_STATUS_NOK;
    const size_t statusLength = strlen(status);
    static_assert(sizeof(pingResponseBuffer) > sizeof(PING_STATUS_NOK), "the longer verdict fits");
    memcpy(pingResponseBuffer, status, statusLength + 1);
    ILog_msg(me->log, LOG_DEBUG, "broker ping status: %s", pingResponseBuffer);
    // Handled in a later dispatch of the loop, by the watchdog manager.
    EvtLoopSyncer_syncEvent(me->syncerRef, SYNC_EVENT_ID_BROKER_PING_STATUS, pingResponseBuffer,
                            static_cast<uint32_t>(statusLength));
}

// The ping's digits, "%u" without the formatting machinery: this runs every round.
size_t formatPingValue(uint32_t value, char* text)
{
    char reversed[10];
    size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0u);
    for (size_t i = 0; i < count; ++i) {
        text[i] = reversed[count - 1 - i];
    }
    text[count] = '\0';
    return count;
}

/*
 * What the response holds before the first ping is an earlier answer too: the echo a broker gave
 * to the daemon's previous run (a restart). A first answer that comes a moment late then costs
 * one round, like any late answer, instead of being judged a wrong number. At the start only:
 * nothing there, or nothing readable, leaves the first answer to be judged as it comes.
 */
void rememberStandingResponse(BrokerPinger* me)
{
    char text[sizeof(pingResponseBuffer)] = {};
    Try {
        (void)IFileOperation_readFromFile(me->pingResponseContainer.fileOpItf, text, sizeof(text) - 1, 0);
        text[strcspn(text, "\r\n")] = '\0';
        if (text[0] != '\0') {
            me->lastResponseValue = str2uint(text);
            me->lastResponseKnown = true;
            ILog_msg(me->log, LOG_DEBUG, "broker ping response before the first ping: %u", me->lastResponseValue);
        }
    } Catch (e) {
        if (e.sysErrno != ENODATA) {
            ILog_msg(me->log, LOG_DEBUG, "no earlier broker ping response: %s", e.msg);
        }
    }
}

}  // namespace

BrokerPinger* BrokerPinger_create(EvtLoop* evtLoopRef, EvtLoopSyncer* syncerRef, ILog* log,
                                  FileContainer pingRequestContainer, FileContainer pingResponseContainer)
{
    kx_assert(evtLoopRef != NULL);
    kx_assert(syncerRef != NULL);
    kx_assert(pingRequestContainer.fileOpItf != NULL);
    kx_assert(pingRequestContainer.fileName != NULL);
    kx_assert(pingResponseContainer.fileOpItf != NULL);
    kx_assert(pingResponseContainer.fileName != NULL);

    std::unique_ptr<BrokerPinger, PingerDeleter> me(
        NEW_RECORD(BrokerPinger, "Could not create VORN broker pinger instance"));
    me->log = log;
    me->evtLoopRef = evtLoopRef;
    me->syncerRef = syncerRef;
    me->pingRequestContainer = pingRequestContainer;
    me->pingResponseContainer = pingResponseContainer;
    me->responseDelayMs = PING_RESPONSE_READ_DELAY_MS;
    me->clockFn = time;
    me->pingResponseDelayTimer = EvtLoop_createAndRegisterTimer(evtLoopRef, pingResponseDelayTimerElapsed,
                                                                PING_RESPONSE_READ_DELAY_MS, false, me.get());
    ILog_msg(me->log, LOG_DEBUG, "BrokerPinger successfully created");
    return me.release();
}

void BrokerPinger_openFiles(BrokerPinger* me)
{
    kx_assert(me != NULL);
    for (const FileContainer& file : {me->pingRequestContainer, me->pingResponseContainer}) {
        // Opening the request for writing would create a stray file where the driver's
        // attribute belongs: an attribute that is not there is the broker missing.
        if (!IFileOperation_isFileOpen(file.fileOpItf) && !IFileOperation_isExist(file.fileOpItf, file.fileName)) {
            Throw(EXC_OPEN, "Couldn't open file %s: %s", file.fileName, strerror(ENOENT));
        }
    }
    if (!IFileOperation_isFileOpen(me->pingRequestContainer.fileOpItf)) {
        IFileOperation_open(me->pingRequestContainer.fileOpItf, me->pingRequestContainer.fileName, "w");
    }
    if (!IFileOperation_isFileOpen(me->pingResponseContainer.fileOpItf)) {
        IFileOperation_open(me->pingResponseContainer.fileOpItf, me->pingResponseContainer.fileName, "r");
    }
    rememberStandingResponse(me);
}

void BrokerPinger_ping(BrokerPinger* me)
{
    kx_assert(me != NULL);
    const time_t now = me->clockFn(nullptr);
    const int clockError = errno;
    // The current second, but never a value an earlier ping carried: a broker that stopped
    // answering still shows an earlier echo, which is no answer to this ping. With checks less
    // than a second apart the values run ahead of the clock, one per ping; they never go back,
    // so a late answer is never the current value, and a wrong one never an earlier value.
    uint32_t value = me->pingValue + 1;
    if (now == static_cast<time_t>(-1)) {
        // The broker only has to echo a fresh value; the time in it is no check of the clock. A
        // daemon that ended over the clock would leave the watchdog armed and the device would
        // be reset at every start.
        if (!me->clockFailing) {
            ILog_msg(me->log, LOG_WARNING, "Could not get current time: %s; pinging with the previous value + 1",
                     strerror(clockError));
        }
        me->clockFailing = true;
    } else {
        me->clockFailing = false;
        if (static_cast<uint32_t>(now) > me->pingValue) {
            value = static_cast<uint32_t>(now);
        }
    }
    // Only a value the broker was given can come back as an earlier answer.
    if (me->pingWritten) {
        me->previousPingValue = me->pingValue;
        me->previousPingSent = true;
    }
    me->pingValue = value;
    me->pingWritten = false;
    char request[PING_BUFFER_SIZE];
    static_assert(PING_BUFFER_SIZE > 10, "the digits of any 32-bit value and the terminator");
    const size_t requestLength = formatPingValue(me->pingValue, request);

    // Opened once and kept, like the response file. Each ping overwrites from offset 0 and cuts
    // the file behind the digits, so the attribute sees exactly the digits in one store.
    IFileOperation* fileOpItf = me->pingRequestContainer.fileOpItf;
    if (!IFileOperation_isFileOpen(fileOpItf)) {
        IFileOperation_open(fileOpItf, me->pingRequestContainer.fileName, "w");
    }
    Try {
        (void)IFileOperation_writeUpdateToFile(fileOpItf, 0, request, requestLength);
    } Catch (e) {
        if (e.id != EXC_WRITE && e.id != EXC_READ) {
            Exception_raise(e);
        }
        // The broker did not get this ping: nothing to judge. An earlier ping still waiting
        // would be judged against this value: it is dropped too.
        EvtLoop_stopTimer(me->pingResponseDelayTimer);
        if (noVerdict(me, PingFault::WriteFailed)) {
            ILog_msg(me->log, LOG_WARNING, "Broker ping not sent, no verdict for this ping: %s", e.msg);
        }
        return;
    }
    me->pingWritten = true;
    ILog_msg(me->log, LOG_DEBUG, "Broker ping sent (value=%u/buffer=%s)", me->pingValue, request);

    // An earlier ping still waiting is re-armed from now: only the latest one is judged.
    EvtLoop_startTimer(me->pingResponseDelayTimer);
}

void BrokerPinger_destroy(BrokerPinger* me)
{
    if (me == nullptr) {
        return;
    }
    // Freed also when stopping the armed timer or closing a file throws.
    const std::unique_ptr<BrokerPinger> owner(me);
    EvtLoop_destroyTimer(me->pingResponseDelayTimer);
    for (const FileContainer& file : {me->pingRequestContainer, me->pingResponseContainer}) {
        if (file.fileOpItf != nullptr && IFileOperation_isFileOpen(file.fileOpItf)) {
            IFileOperation_close(file.fileOpItf);
        }
    }
}
