/*
 * Turns a run record into key=value text and back, and words it as one line for the next start.
 * Formatting writes the fields in a fixed order, while parsing takes the lines in any order and
 * finds the field for each key through tables, so a new field has to be added both to the format
 * string and to a table or a branch of parseField. The event table serves both directions. Text
 * values are cut and stripped of control characters on the way in, which keeps a value from
 * breaking the line form. Results go into buffers of the caller.
 */
#include "run-record/RunRecord.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "exception/exception-posix.hpp"

namespace {

struct EventName {
    RunEvent event;
    const char* name;
};

// These names are the stored form of the events: renaming one makes records already written with
// the old name fail to parse.
constexpr EventName EVENT_NAMES[] = {
    {RunEvent::Armed, "armed"},
    {RunEvent::WrongAnswer, "wrong-answer"},
    {RunEvent::Silent, "silent"},
    {RunEvent::AnsweringAgain, "answering-again"},
    {RunEvent::MarkedReboot, "marked-reboot"},
    {RunEvent::MarkedPowerOff, "marked-power-off"},
    {RunEvent::HandedOverReboot, "handed-over-reboot"},
    {RunEvent::HandedOverPowerOff, "handed-over-power-off"},
    {RunEvent::Orderly, "orderly-stop"},
    {RunEvent::Failed, "failed"},
    {RunEvent::BrakeCleared, "brake-cleared"},
};
// Compares the number of entries with the last enumerator, so an event added after BrakeCleared
// must take its place here.
static_assert(sizeof(EVENT_NAMES) / sizeof(EVENT_NAMES[0]) == static_cast<size_t>(RunEvent::BrakeCleared) + 1,
              "every event has its name");

const char* eventName(RunEvent event)
{
    for (const EventName& entry : EVENT_NAMES) {
        if (entry.event == event) {
            return entry.name;
        }
    }
    // No entry bears this name, so a record formatted with it is refused by RunRecord_parse as an
    // unknown event.
    return "?";
}

bool eventOfName(const char* name, RunEvent* event)
{
    for (const EventName& entry : EVENT_NAMES) {
        if (strcmp(entry.name, name) == 0) {
            *event = entry.event;
            return true;
        }
    }
    return false;
}

// Accepts a whole decimal number within min and max, both included, and leaves value untouched on
// failure.
bool parseNumber(const char* text, int64_t min, int64_t max, int64_t* value)
{
    // strtoll would skip leading blanks and take a plus sign; only a digit or a minus may start a
    // number here.
    if (text[0] == '\0' || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long parsed = strtoll(text, &end, 10);
    // errno catches values beyond long long, *end catches trailing text such as "12x". A lone "-"
    // also fails here: nothing is converted, so end still points at the minus.
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) {
        return false;
    }
    *value = parsed;
    return true;
}

// Exactly one of the two member pointers is set in each entry; parseField picks the range and the
// target by which one it is.
struct NumberField {
    const char* key;
    int64_t RunRecord::*wide;
    uint32_t RunRecord::*narrow;
};

constexpr NumberField NUMBER_FIELDS[] = {
    {"armed_at", &RunRecord::armedAt, nullptr},
    {"event_at", &RunRecord::eventAt, nullptr},
    {"last_feed_at", &RunRecord::lastFeedAt, nullptr},
    {"silent_since", &RunRecord::silentSince, nullptr},
    {"deadline", &RunRecord::deadline, nullptr},
    {"timeout_s", nullptr, &RunRecord::timeoutS},
    {"interval_ms", nullptr, &RunRecord::intervalMs},
    {"pretimeout_s", nullptr, &RunRecord::pretimeoutS},
    {"ping", nullptr, &RunRecord::ping},
    {"reset_loop_count", nullptr, &RunRecord::resetLoopCount},
};

// Offset and size stand in for a member pointer, because char arrays of different lengths have
// different member pointer types and could not share one table.
struct TextField {
    const char* key;
    size_t offset;
    size_t size;
};

constexpr TextField TEXT_FIELDS[] = {
    {"boot_id", offsetof(RunRecord, bootId), sizeof(RunRecord::bootId)},
    {"answer", offsetof(RunRecord, answer), sizeof(RunRecord::answer)},
    {"message", offsetof(RunRecord, message), sizeof(RunRecord::message)},
};

// Stores one key's value in record. False, with reason filled, only for a wrong version, an
// unknown event or a bad number; a key that occurs twice keeps its last value.
bool parseField(const char* key, const char* value, RunRecord* record, bool* eventSeen, char* reason, size_t reasonSize)
{
    if (strcmp(key, "version") == 0) {
        int64_t version = 0;
        if (!parseNumber(value, 0, UINT32_MAX, &version) || version != RUN_RECORD_VERSION) {
            snprintf(reason, reasonSize, "version \"%.16s\", not %u", value, RUN_RECORD_VERSION);
            return false;
        }
        return true;
    }
    if (strcmp(key, "event") == 0) {
        if (!eventOfName(value, &record->event)) {
            snprintf(reason, reasonSize, "unknown event \"%.32s\"", value);
            return false;
        }
        *eventSeen = true;
        return true;
    }
    if (strcmp(key, "brake") == 0) {
        // Anything but exactly "1" reads as not engaged, without an error.
        record->brakeEngaged = strcmp(value, "1") == 0;
        return true;
    }
    for (const NumberField& field : NUMBER_FIELDS) {
        if (strcmp(key, field.key) != 0) {
            continue;
        }
        int64_t number = 0;
        const bool wide = field.wide != nullptr;
        // The range is checked before the narrowing cast below, so "timeout_s=-1" or 4294967296 is
        // refused rather than wrapped into a wrong value.
        if (!parseNumber(value, wide ? INT64_MIN : 0, wide ? INT64_MAX : UINT32_MAX, &number)) {
            snprintf(reason, reasonSize, "%s is no number: \"%.32s\"", key, value);
            return false;
        }
        if (wide) {
            record->*field.wide = number;
        } else {
            record->*field.narrow = static_cast<uint32_t>(number);
        }
        return true;
    }
    for (const TextField& field : TEXT_FIELDS) {
        if (strcmp(key, field.key) == 0) {
            // The copy is bounded by the field: an answer of 40 characters keeps its first 31 and
            // the terminator.
            RunRecord_copyLine(reinterpret_cast<char*>(record) + field.offset, field.size, value);
            return true;
        }
    }
    // A key of a later version of the daemon: what this one knows still counts.
    return true;
}

}  // namespace

void RunRecord_copyLine(char* field, size_t size, const char* text)
{
    if (size == 0) {
        return;
    }
    size_t i = 0;
    // i + 1 < size reserves the last byte for the terminator.
    for (; i + 1 < size && text[i] != '\0'; ++i) {
        // Without the unsigned type, bytes from 0x80 up would be negative where char is signed,
        // fall below 0x20 and turn UTF-8 text into blanks.
        const auto c = static_cast<unsigned char>(text[i]);
        field[i] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
    field[i] = '\0';
}

size_t RunRecord_format(const RunRecord* record, char* text, size_t size)
{
    kx_assert(record != NULL);
    kx_assert(text != NULL);
    const int length = snprintf(
        text, size,
        "version=%u\nevent=%s\nbrake=%d\nboot_id=%s\narmed_at=%" PRId64 "\nevent_at=%" PRId64
        "\ntimeout_s=%u\ninterval_ms=%u\npretimeout_s=%u\nping=%u\nanswer=%s\nlast_feed_at=%" PRId64
        "\nsilent_since=%" PRId64 "\ndeadline=%" PRId64 "\nreset_loop_count=%u\nmessage=%s\n",
        RUN_RECORD_VERSION, eventName(record->event), record->brakeEngaged ? 1 : 0, record->bootId,
        record->armedAt, record->eventAt, record->timeoutS, record->intervalMs, record->pretimeoutS, record->ping,
        record->answer, record->lastFeedAt, record->silentSince, record->deadline, record->resetLoopCount,
        record->message);
    // snprintf returns the length the full text would have, without the terminator, so a length
    // equal to size is already cut. The cut text is emptied, so that no half record gets used.
    if (length < 0 || static_cast<size_t>(length) >= size) {
        if (size > 0) {
            text[0] = '\0';
        }
        return 0;
    }
    return static_cast<size_t>(length);
}

// Works on a copy of each line and leaves text unchanged. The record is reset first and filled
// line by line, so after false it may hold part of the fields and must not be used.
bool RunRecord_parse(const char* text, RunRecord* record, char* reason, size_t reasonSize)
{
    kx_assert(text != NULL);
    kx_assert(record != NULL);
    kx_assert(reason != NULL);
    *record = RunRecord{};
    if (reasonSize > 0) {
        reason[0] = '\0';
    }
    bool versionSeen = false;
    bool eventSeen = false;
    const char* line = text;
    while (*line != '\0') {
        const char* end = strchr(line, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        char copy[256];
        // Leaves room for the terminator: 255 bytes is the longest line taken. The longest message
        // line RunRecord_format writes has 199, 8 for "message=" and 191 of text.
        if (length >= sizeof(copy)) {
            snprintf(reason, reasonSize, "a line of %zu bytes", length);
            return false;
        }
        memcpy(copy, line, length);
        copy[length] = '\0';
        // The last line may lack its newline; stepping one further there would pass the terminator
        // of text.
        line += end != nullptr ? length + 1 : length;
        if (copy[0] == '\0') {
            continue;
        }
        // Splits at the first "=", so a value may contain more of them: "message=a=b" gives "a=b".
        char* equals = strchr(copy, '=');
        if (equals == nullptr) {
            snprintf(reason, reasonSize, "a line without \"=\": \"%.32s\"", copy);
            return false;
        }
        *equals = '\0';
        versionSeen = versionSeen || strcmp(copy, "version") == 0;
        if (!parseField(copy, equals + 1, record, &eventSeen, reason, reasonSize)) {
            return false;
        }
    }
    // The version may stand on any line, so its absence is known only once all lines are read.
    if (!versionSeen) {
        snprintf(reason, reasonSize, "no version");
        return false;
    }
    if (!eventSeen) {
        snprintf(reason, reasonSize, "no event");
        return false;
    }
    return true;
}

void RunRecord_formatTime(int64_t seconds, char* text, size_t size)
{
    kx_assert(text != NULL);
    const auto when = static_cast<time_t>(seconds);
    struct tm utc {};
    if (size == 0) {
        return;
    }
    // gmtime_r fails when the year does not fit its int, and strftime returns 0 when the text does
    // not fit, leaving the buffer undefined. Both cases fall back to plain seconds, cut to size if
    // need be.
    if (gmtime_r(&when, &utc) == nullptr || strftime(text, size, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        snprintf(text, size, "%" PRId64 " s", seconds);
    }
}

const char* RunRecord_bootStatusText(bool cardReset)
{
    return cardReset ? "card reset" : "no reset reason reported by the driver";
}

// Each event picks its own sentence and the time that matters to it; the tail with the boot and
// the driver's word closes them all. A line too long for size is cut, and the tail goes first.
void RunRecord_describe(const RunRecord* record, bool sameBoot, bool cardReset, char* line, size_t size)
{
    kx_assert(record != NULL);
    kx_assert(line != NULL);
    char at[32];
    char other[32];
    // The longest tail, an earlier boot without a reset reason, takes 67 characters.
    char tail[96];
    snprintf(tail, sizeof(tail), "(%s; watchdog: %s)", sameBoot ? "this boot" : "an earlier boot",
             RunRecord_bootStatusText(cardReset));
    RunRecord_formatTime(record->eventAt, at, sizeof(at));
    switch (record->event) {
    case RunEvent::WrongAnswer:
        snprintf(line, size, "Previous run ended: broker answered \"%s\" to ping %u at %s, feeding stopped %s",
                 record->answer, record->ping, at, tail);
        return;
    case RunEvent::Silent:
        RunRecord_formatTime(record->silentSince, other, sizeof(other));
        snprintf(line, size, "Previous run ended: broker silent since %s, feeding stopped %s", other, tail);
        return;
    case RunEvent::MarkedReboot:
    case RunEvent::MarkedPowerOff:
        RunRecord_formatTime(record->deadline, other, sizeof(other));
        snprintf(line, size, "Previous run ended: marked %s at %s, deadline %s %s",
                 record->event == RunEvent::MarkedReboot ? "reboot" : "power-off", at, other, tail);
        return;
    case RunEvent::HandedOverReboot:
    case RunEvent::HandedOverPowerOff:
        RunRecord_formatTime(record->deadline, other, sizeof(other));
        snprintf(line, size, "Previous run ended: stopped during the marked %s at %s, watchdog left armed, deadline %s %s",
                 record->event == RunEvent::HandedOverReboot ? "reboot" : "power-off", at, other, tail);
        return;
    case RunEvent::Orderly:
        snprintf(line, size, "Previous run ended: orderly stop at %s, watchdog disarmed %s", at, tail);
        return;
    case RunEvent::Failed:
        snprintf(line, size, "Previous run ended: status 255 at %s, device armed: %s %s", at, record->message, tail);
        return;
    // None of these events ends a run. Finding one as the last event means the run was still
    // supervising and recorded no end, so the line gives the arming time instead of eventAt.
    case RunEvent::Armed:
    case RunEvent::AnsweringAgain:
    case RunEvent::BrakeCleared:
        break;
    }
    RunRecord_formatTime(record->armedAt, other, sizeof(other));
    snprintf(line, size,
             "Previous run ended: armed since %s, no verdict of the daemon's own: it was killed or the system hung %s",
             other, tail);
}
