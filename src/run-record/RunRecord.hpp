#pragma once
/*
 * The record of a run: how the last run of the daemon on this device ended, kept across a reset.
 *
 * After a reset by the watchdog nothing else tells why it came: the journal is often kept in
 * memory only, the kernel may have no pstore, and many SoCs report no reset reason. So the daemon
 * keeps one small text file, key=value lines, replaced whole at each event that matters (armed, a
 * verdict, the broker falling silent and answering again, a marked shutdown, an orderly stop, a
 * failed run, the brake's healthy window) and never per round, and the next start names what it
 * says ("Previous run ended: ...").
 *
 * This file holds the record and its text form; RunRecordWriter.hpp writes it off the loop.
 * Nothing here allocates.
 */
#include <cstddef>
#include <cstdint>

inline constexpr char RUN_RECORD_DIR[] = "/var/lib/vorn-mgr";
inline constexpr char RUN_RECORD_FILE_NAME[] = "run";
inline constexpr char BOOT_ID_FILEPATH[] = "/proc/sys/kernel/random/boot_id";
constexpr uint32_t RUN_RECORD_VERSION = 1;
// Room for the whole text form of a record.
constexpr size_t RUN_RECORD_TEXT_SIZE = 1024;
// Room for a "Previous run ended: " line.
constexpr size_t RUN_RECORD_LINE_SIZE = 512;

// The last event a record holds.
enum class RunEvent : uint8_t {
    Armed,              // the watchdog is armed and fed
    WrongAnswer,        // the verdict that stopped the feeding
    Silent,             // the broker stopped answering: no feed until it answers
    AnsweringAgain,     // it answers again after Silent
    MarkedReboot,       // a reboot was marked: the watchdog is its deadline
    MarkedPowerOff,     // the same for a power-off
    HandedOverReboot,   // stopped while a marked reboot goes on: closed armed, the deadline runs
    HandedOverPowerOff, // the same for a power-off
    Orderly,            // an orderly stop: the watchdog was disarmed
    Failed,             // the run ended with status 255, the device left armed
    BrakeCleared,       // the reset-loop brake's healthy window was reached
};

struct RunRecord {
    RunEvent event;
    bool brakeEngaged;          // the run fed on liveness only: a silent broker was no verdict
    char bootId[40];            // the boot the run was in
    int64_t armedAt;            // CLOCK_REALTIME seconds
    int64_t eventAt;            // of the last event
    uint32_t timeoutS;
    uint32_t intervalMs;
    uint32_t pretimeoutS;       // 0: none
    uint32_t ping;              // WrongAnswer: the ping
    char answer[32];            // WrongAnswer: what the broker answered
    int64_t lastFeedAt;         // WrongAnswer: the last feed; 0 before the first
    int64_t silentSince;        // Silent: the last answer
    int64_t deadline;           // a marked shutdown: when the watchdog resets the device
    uint32_t resetLoopCount;    // runs in a row ended in a verdict and a new boot (ResetBrake.hpp)
    char message[192];          // Failed: what ended the run
};
static_assert(sizeof(RunRecord) <= 512, "a record is handed over by copy");

// The record's text form into text (always terminated); its length, or 0 when it does not fit.
size_t RunRecord_format(const RunRecord* record, char* text, size_t size);
// Reads a text form into record; false with why in reason (always terminated) for a text that is
// not a record of this version (no event, an unknown one, a bad number).
bool RunRecord_parse(const char* text, RunRecord* record, char* reason, size_t reasonSize);
// "2026-12-18T06:30:05Z" (UTC, to the second) into text, at least 21 bytes.
void RunRecord_formatTime(int64_t seconds, char* text, size_t size);
// The watchdog's word on the last reset: WDIOF_CARDRESET set or not.
const char* RunRecord_bootStatusText(bool cardReset);
// The start's line, "Previous run ended: ..." for the record, sameBoot telling whether it was
// written in this boot, into line (always terminated).
void RunRecord_describe(const RunRecord* record, bool sameBoot, bool cardReset, char* line, size_t size);
// Copies text into a field of size bytes as one line: control characters become blanks.
void RunRecord_copyLine(char* field, size_t size, const char* text);
