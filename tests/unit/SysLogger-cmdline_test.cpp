/*
 * Feeds argument vectors to the logging command-line parser and checks the record it fills: output
 * switches, general level, application name and table of logger entries. The table of parse cases
 * drives one parameterised test, which also compares the record with the global cmdLineLoggers and
 * looks at the thread of exception state left behind by values that were refused. Separate tests
 * cover the defaults, the base name, an empty argument list, option recognition, the help text and
 * the check for unknown logger names. Runs that abort or print go through a child process. The
 * record's appName points into the argument strings, so an ArgVector has to outlive the record
 * filled from it.
 */
#include "logging/SysLogger-cmdline.hpp"

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child-process.hpp"
#include "throw-outcome.hpp"
#include "exception/exception-posix.hpp"

namespace {

// An argument vector as the kernel hands it over: writable strings, null after the last one.
// Each string gets an allocation of exactly its own size, so that the sanitizer build catches
// any read past an argument's terminating zero.
class ArgVector {
public:
    // Builds both vectors in step: storage_ owns the character arrays, pointers_ lists their
    // addresses. When storage_ grows it moves the unique_ptrs, not the arrays they own, so
    // addresses already taken stay valid.
    explicit ArgVector(const std::vector<std::string>& args)
    {
        for (const std::string& arg : args) {
            // One byte more than the text for the terminating zero: "-w" gets 3 bytes. The memcpy
            // takes the same size + 1, so the zero comes from c_str().
            storage_.emplace_back(new char[arg.size() + 1]);
            memcpy(storage_.back().get(), arg.c_str(), arg.size() + 1);
            pointers_.push_back(storage_.back().get());
        }
        pointers_.push_back(nullptr);
    }

    // Counted from storage_, because pointers_ holds one element more, the closing null. An empty
    // list gives 0.
    int argc() const { return static_cast<int>(storage_.size()); }
    char* const* argv() const { return pointers_.data(); }

private:
    // Owns the strings behind argv(); they are freed with the ArgVector, and pointers into them,
    // such as a parsed appName, end there too.
    std::vector<std::unique_ptr<char[]>> storage_;
    std::vector<char*> pointers_;
};

constexpr const char* PROGRAM_PATH = "/usr/sbin/vorn-mgr";
// Length of "/usr/sbin/", thus the index of the "v" in PROGRAM_PATH. It must change together with
// that path.
constexpr size_t PROGRAM_NAME_OFFSET = 10;

// Expected content of one slot in the record's logger table; its position in the list is the slot
// number.
struct Entry {
    std::string name;
    uint32_t logLevel;
};

// One row of the parse table. The defaults describe an accepted command line with syslog on and
// stdout off. They are positional, so a row that changes only the switches must still spell out 0
// and "" for the dropped exception, as OutputSwitches does.
struct ParseCase {
    ParseCase(std::string label_, std::vector<std::string> args_, uint32_t maxLogLevel_,
              std::vector<Entry> entries_, int32_t droppedId_ = 0, std::string droppedMsg_ = "",
              uint8_t syslogEnabled_ = 1, uint8_t stdoutEnabled_ = 0)
        : label(std::move(label_)), args(std::move(args_)), maxLogLevel(maxLogLevel_),
          entries(std::move(entries_)), droppedId(droppedId_), droppedMsg(std::move(droppedMsg_)),
          syslogEnabled(syslogEnabled_), stdoutEnabled(stdoutEnabled_)
    {
    }

    std::string label;
    std::vector<std::string> args;   // behind the program path
    uint32_t maxLogLevel;
    std::vector<Entry> entries;      // every other slot must be empty
    int32_t droppedId;               // exception the parse caught and dropped; 0: none thrown
    std::string droppedMsg;
    uint8_t syslogEnabled;
    uint8_t stdoutEnabled;
};

// The label only: it ends up in the test's name, and some argument lists are long.
std::ostream& operator<<(std::ostream& os, const ParseCase& c)
{
    return os << c.label;
}

std::string logLevel(const std::string& value)
{
    return "--loglevel=" + value;
}

// Message expected for a refused level. Digit runs too long for an int are expected to be reported
// as 2147483647, the largest 32-bit int, and not as a wrapped value.
std::string outOfRange(int level)
{
    return "The log level is out of a valid range (0 ... 7), level=" + std::to_string(level);
}

// These texts are compared in full with the message left in the exception state, so a changed
// wording in the parser has to be changed here too.
const char BAD_FORMAT[] = "The log level configuration is incorrect formatted";
const char TABLE_FULL[] = "The number of loggers are reached";

// "logger0.0,logger1.1,..." and the entries it should give; with skips, an entry without a
// "." in front of each well-formed one.
std::string loggerList(int count, bool withSkips = false)
{
    // The level is i % 8, which stays within 0 to 7: logger9 gets level 1. With skips, a count of
    // 2 gives "skip,logger0.0,skip,logger1.1".
    std::string list;
    for (int i = 0; i < count; ++i) {
        list += (i > 0 ? "," : "");
        list += withSkips ? "skip," : "";
        list += "logger" + std::to_string(i) + "." + std::to_string(i % 8);
    }
    return list;
}

// Counterpart of loggerList: names and the i % 8 rule must be the same in both, or the rows with
// 64 entries fail.
std::vector<Entry> loggerEntries(int count)
{
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({"logger" + std::to_string(i), static_cast<uint32_t>(i % 8)});
    }
    return entries;
}

// Rows give the arguments, the general level, the slots and then what was dropped. What was stored
// before an error stays: "6,a.9,b.3" keeps level 6 but has no entry, while "9,a.3" leaves the
// default 5. A row's label becomes part of a test name, so it must be unique and consist of
// letters, digits and underscores.
std::vector<ParseCase> parseCases()
{
    // Names around the limit: 31 characters are kept whole, 32 and 40 are both expected to come
    // out as the 31-character one.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    const std::string name40(40, 'n');
    // One character after a level's first digit is taken as the separator. In "4,a.1b.2" the "b"
    // is used up, ".2" remains and is skipped for want of a name. In "3,a.05,b.2" the level is
    // read as 5, but only the "5" is skipped, so the rest begins with "," and that empty entry
    // ends the parse before b. A second --loglevel writes from slot 0 again without clearing:
    // after "6,a.1,b.2,c.3", "4,x.5" leaves x, b, c.
    return {
        {"NoOptions", {}, 5, {}},
        {"GeneralLevelAndTwoLoggers", {logLevel("7,evtloop.5,fileOp.6")}, 7,
         {{"evtloop", 5}, {"fileOp", 6}}},
        {"LoggerWithoutGeneralLevel", {logLevel("evtloop.5")}, 5, {{"evtloop", 5}}},
        {"GeneralLevelAloneEndsTheParse", {logLevel("4")}, 4, {}, 36, BAD_FORMAT},
        {"GeneralLevelTwoDigits", {logLevel("12")}, 5, {}, 22, outOfRange(12)},
        {"GeneralLevelOutOfRangeStopsLoggers", {logLevel("9,a.3")}, 5, {}, 22, outOfRange(9)},
        {"GeneralLevel8", {logLevel("8")}, 5, {}, 22, outOfRange(8)},
        {"GeneralLevelNotFollowedByComma", {logLevel("4x,a.1")}, 4, {}, 36, BAD_FORMAT},
        // "03" is read as 3, but the character after its first digit is "3", not ",".
        {"GeneralLevelWithLeadingZero", {logLevel("03,a.1")}, 3, {}, 36, BAD_FORMAT},
        {"LongDigitRunIsOutOfRange", {logLevel("99999999999999999999999")}, 5, {}, 22,
         outOfRange(2147483647)},
        // 2^32 + 5: wrapping arithmetic on a 32-bit device would accept it as 5.
        {"DigitRunBeyond32BitsIsOutOfRange", {logLevel("4294967301")}, 5, {}, 22,
         outOfRange(2147483647)},
        {"LoggerDigitRunBeyond32Bits", {logLevel("6,a.4294967301")}, 6, {}, 22,
         outOfRange(2147483647)},
        {"LoggerLevelOutOfRangeStopsTheRest", {logLevel("6,a.9,b.3")}, 6, {}, 22, outOfRange(9)},
        {"LoggerLevelTwoDigits", {logLevel("a.12")}, 5, {}, 22, outOfRange(12)},
        {"LoggerLevelNotADigit", {logLevel("6,a.x,b.1")}, 6, {}, 36,
         "Log level is not a digit char=x"},
        {"FirstDotSplitsNameAndLevel", {logLevel("6,a.b.3")}, 6, {}, 36,
         "Log level is not a digit char=b"},
        // The level's text is empty: the reported character is the terminating zero.
        {"DotAtTheEnd", {logLevel("6,a.")}, 6, {}, 36, "Log level is not a digit char="},
        {"NameAndDotOnly", {logLevel("a.")}, 5, {}, 36, "Log level is not a digit char="},
        {"LevelAtTheEnd", {logLevel("6,a.3")}, 6, {{"a", 3}}},
        {"TrailingComma", {logLevel("6,a.3,")}, 6, {{"a", 3}}},
        // Whatever follows a level's first digit is skipped as the separator.
        {"CharacterAfterLevelIsTheSeparator", {logLevel("6,a.3x,b.4")}, 6, {{"a", 3}}},
        {"SeparatorSkippedThenEntryStartsWithDot", {logLevel("4,a.1b.2")}, 4, {{"a", 1}}},
        {"TwoDigitLevelWithLeadingZero", {logLevel("3,a.05,b.2")}, 3, {{"a", 5}}},
        {"EntryWithoutDotSkipped", {logLevel("6,a,b.2")}, 6, {{"b", 2}}},
        {"EntryBeginningWithDotSkipped", {logLevel("6,.3,b.2")}, 6, {{"b", 2}}},
        {"LastEntryWithoutDotSkipped", {logLevel("6,a.1,b")}, 6, {{"a", 1}}},
        {"NoDigitNoDot", {logLevel("x")}, 5, {}},
        {"EmptyEntryStops", {logLevel("6,,a.1")}, 6, {}},
        {"ValueMayContainEquals", {logLevel("3,a=b.1")}, 3, {{"a=b", 1}}},
        {"Name31Kept", {logLevel(name31 + ".3")}, 5, {{name31, 3}}},
        {"Name32Cut", {logLevel(name32 + ".3")}, 5, {{name31, 3}}},
        {"Name40AtTheEnd", {logLevel(name40 + ".3")}, 5, {{name31, 3}}},
        {"Name40InTheMiddle", {logLevel("2," + name40 + ".3,b.4")}, 2, {{name31, 3}, {"b", 4}}},
        {"SixtyFourEntries", {logLevel("1," + loggerList(64))}, 1, loggerEntries(64)},
        {"SixtyFourEntriesTrailingComma", {logLevel(loggerList(64) + ",")}, 5, loggerEntries(64)},
        {"SixtyFifthEntryRefused", {logLevel(loggerList(65))}, 5, loggerEntries(64), 22,
         TABLE_FULL},
        {"AnyTextAfterSixtyFourEntriesRefused", {logLevel(loggerList(64) + ",x")}, 5,
         loggerEntries(64), 22, TABLE_FULL},
        {"SkippedEntriesDoNotCount", {logLevel(loggerList(64, true))}, 5, loggerEntries(64)},
        {"AbbreviatedOption", {"--log=3"}, 3, {}, 36, BAD_FORMAT},
        {"AbbreviationWithLoggers", {"--logleve=2,a.1"}, 2, {{"a", 1}}},
        {"ShortestAbbreviation", {"--l=3"}, 3, {}, 36, BAD_FORMAT},
        // Not a beginning of "--loglevel" that getopt_long would take: a stray "=3" among the
        // arguments must not set the level.
        {"SingleDashPrefix", {"-=3"}, 5, {}},
        {"EmptyPrefix", {"=3"}, 5, {}},
        {"DashesOnlyPrefix", {"--=3"}, 5, {}},
        {"EmptyValueIgnored", {"--loglevel="}, 5, {}},
        {"EmptyValueAfterAValueIgnored", {logLevel("3,a.1"), "--loglevel="}, 3, {{"a", 1}}},
        {"ValueInNextArgumentNotRead", {"--loglevel", "3"}, 5, {}},
        {"PrefixLongerThanOption", {"--loglevelx=3"}, 5, {}},
        {"OtherOptionsWithValues", {"--lag=3", "-h=3", "--pidfile=/run/x.pid"}, 5, {}},
        {"OutputSwitches", {"--disable-syslog", "--enable-stdout"}, 5, {}, 0, "", 0, 1},
        {"SwitchesWithValueIgnored", {"--disable-syslog=1", "--enable-stdout=1"}, 5, {}},
        {"SwitchWithEmptyValueIgnored", {"--disable-syslog=", "--enable-stdout="}, 5, {}},
        {"SwitchesNotAbbreviated", {"--disable-sys", "--enable-stdout2", "--disable-syslogs"}, 5,
         {}},
        {"OptionsInAnyOrderAndRepeated",
         {"--enable-stdout", "-m", logLevel("2"), "--disable-syslog", "-w", "--enable-stdout",
          "--disable-syslog"},
         2, {}, 36, BAD_FORMAT, 0, 1},
        {"SecondValueOverwritesFromFirstSlot", {logLevel("6,a.1,b.2,c.3"), logLevel("4,x.5")}, 4,
         {{"x", 5}, {"b", 2}, {"c", 3}}},
        {"SecondValueWithoutGeneralLevelKeepsIt", {logLevel("3,a.1"), logLevel("evtloop.5")}, 3,
         {{"evtloop", 5}}},
        {"SecondValueErrorKeepsEarlierSlots", {logLevel("6,a.1,b.2"), logLevel("3,c.9")}, 3,
         {{"a", 1}, {"b", 2}}, 22, outOfRange(9)},
        {"SecondValueWithMoreEntries", {logLevel("a.1"), logLevel("b.2,c.3")}, 5,
         {{"b", 2}, {"c", 3}}},
    };
}

void expectSameRecord(const SysLogCmdLineConfig& actual, const SysLogCmdLineConfig& expected)
{
    EXPECT_EQ(actual.syslogEnabled, expected.syslogEnabled);
    EXPECT_EQ(actual.stdoutEnabled, expected.stdoutEnabled);
    // Compares the pointers, not the texts: both records must refer to the same argument string.
    EXPECT_EQ(actual.appName, expected.appName);
    EXPECT_EQ(actual.maxLogLevel, expected.maxLogLevel);
    // Compares the whole table byte by byte, so remains of an older, longer name behind a
    // terminating zero count as a difference, although a string comparison would miss them.
    EXPECT_EQ(memcmp(actual.loggers, expected.loggers, sizeof(actual.loggers)), 0);
}

class SysLogCmdLineParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SysLogCmdLineParse, FillsTheRecord)
{
    const ParseCase& c = GetParam();
    // The program path always goes first, so a row's own arguments start at index 1.
    std::vector<std::string> args{PROGRAM_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& arg : c.args) {
        shown += " '" + arg + "'";
    }
    SCOPED_TRACE("arguments:" + shown);
    // Has to stay alive until the last check, since record.appName points into its first string.
    const ArgVector argv(args);

    ExceptionInstance* exception = Exception_getInstance();
    // A caught exception stays readable in current after it was handled, which is how the dropped
    // one is checked below. Without this reset, a row that expects id 0 could see the exception of
    // an earlier row.
    exception->current = ExceptionInfo{};
    // Compared, not assumed to be 0: what matters is that the parse closes as many frames as it
    // opens.
    const int32_t depthBefore = exception->depth;

    // Garbage in the caller's record: the result must be copied over all of it.
    SysLogCmdLineConfig record;
    memset(static_cast<void*>(&record), 0xa5, sizeof(record));
    EXPECT_EQ(SysLogCmdLine_parse(&record, argv.argc(), argv.argv()), &record);

    EXPECT_EQ(record.syslogEnabled, c.syslogEnabled);
    EXPECT_EQ(record.stdoutEnabled, c.stdoutEnabled);
    EXPECT_EQ(record.maxLogLevel, c.maxLogLevel);
    // The name must be a pointer into the argument itself; a copy with the same text would pass
    // the next check but fail this one.
    EXPECT_EQ(record.appName, argv.argv()[0] + PROGRAM_NAME_OFFSET);
    EXPECT_STREQ(record.appName, "vorn-mgr");
    for (size_t i = 0; i < SYSLOG_CMDLINE_MAX_LOGGERS; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const SysLogCmdLineLogger& slot = record.loggers[i];
        // Asserted first because the std::string built from slot.name below reads up to the
        // terminating zero and would run past a slot without one.
        ASSERT_LT(strnlen(slot.name, sizeof(slot.name)), sizeof(slot.name));
        // Slots behind the expected entries must be empty and have level 0, so an entry too many
        // fails just like a missing one.
        if (i < c.entries.size()) {
            EXPECT_EQ(std::string(slot.name), c.entries[i].name);
            EXPECT_EQ(slot.logLevel, c.entries[i].logLevel);
        } else {
            EXPECT_EQ(std::string(slot.name), "");
            EXPECT_EQ(slot.logLevel, 0u);
        }
    }
    // The parse leaves its result in the global record as well, with the same appName pointer,
    // which is valid only as long as argv.
    expectSameRecord(record, cmdLineLoggers);

    // A bad value is dropped quietly: no frame left open, nothing pending.
    EXPECT_EQ(exception->current.id, c.droppedId);
    EXPECT_EQ(std::string(exception->current.msg), c.droppedMsg);
    // The id may remain in current, but caught must be false again, or the refused value would
    // still look like an exception in progress.
    EXPECT_FALSE(exception->caught);
    EXPECT_EQ(exception->depth, depthBefore);
}

INSTANTIATE_TEST_SUITE_P(Values, SysLogCmdLineParse, testing::ValuesIn(parseCases()),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                             // Replaces the numeric suffix, so that a failing row is found by its
                             // label.
                             return info.param.label;
                         });

// The first command line changes both switches, the level and two slots; the second has none of
// the parser's options. Anything that survives from the first shows up against the defaults.
TEST(SysLogCmdLine, EveryParseStartsFromTheDefaults)
{
    const ArgVector first({PROGRAM_PATH, logLevel("2,a.1,b.2"), "--disable-syslog",
                           "--enable-stdout"});
    SysLogCmdLineConfig record{};
    SysLogCmdLine_parse(&record, first.argc(), first.argv());
    // Makes sure that the first parse did change something; otherwise the comparison at the end
    // would prove nothing.
    ASSERT_EQ(record.maxLogLevel, 2u);
    ASSERT_STREQ(record.loggers[1].name, "b");

    const ArgVector second({PROGRAM_PATH, "-w"});
    SysLogCmdLine_parse(&record, second.argc(), second.argv());
    // The braces zero the rest: stdout off and all slots empty. Only the fields set below differ
    // from zero.
    SysLogCmdLineConfig defaults{};
    defaults.syslogEnabled = 1;
    defaults.maxLogLevel = 5;
    defaults.appName = second.argv()[0] + PROGRAM_NAME_OFFSET;
    expectSameRecord(record, defaults);
}

// POSIX basename ignores trailing slashes, and gives "/" for the root and "." for an empty path.
// For "./bin/vorn-mgr/" the name must start at offset 6 of the argument and yet read "vorn-mgr",
// which is possible only if the slash behind it is overwritten with a zero. The argument strings
// must therefore be writable.
TEST(SysLogCmdLine, ApplicationNameIsThePosixBaseName)
{
    struct Case {
        const char* programPath;
        const char* appName;
        long offsetInArgument;   // where appName points into the argument; -1: not into it
    };
    const Case cases[] = {
        {"/usr/sbin/vorn-mgr", "vorn-mgr", 10},
        {"vorn-mgr", "vorn-mgr", 0},
        {"./bin/vorn-mgr", "vorn-mgr", 6},
        // GNU basename would give "" here.
        {"./bin/vorn-mgr/", "vorn-mgr", 6},
        {"./bin/vorn-mgr//", "vorn-mgr", 6},
        {"/", "/", 0},
        {"", ".", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("program path '") + c.programPath + "'");
        const ArgVector argv({c.programPath, "--enable-stdout"});
        SysLogCmdLineConfig record{};
        SysLogCmdLine_parse(&record, argv.argc(), argv.argv());
        // Stops here on null, before the text comparison and the pointer check.
        ASSERT_NE(record.appName, nullptr);
        EXPECT_STREQ(record.appName, c.appName);
        if (c.offsetInArgument >= 0) {
            EXPECT_EQ(record.appName, argv.argv()[0] + c.offsetInArgument);
        }
        // The option behind the program path must take effect whatever the path looks like, even
        // an empty one.
        EXPECT_EQ(record.stdoutEnabled, 1);

        // main takes the base name of the same argument too: a second pass agrees.
        SysLogCmdLine_parse(&record, argv.argc(), argv.argv());
        EXPECT_STREQ(record.appName, c.appName);
    }
}

// With argc 0 there is no program path to take a name from. The record is filled with 0xa5 first,
// so the null appName in the expected defaults must have been written by the parse.
TEST(SysLogCmdLine, NoArgumentsAtAllGiveTheDefaultsWithoutName)
{
    char* argv[] = {nullptr};
    SysLogCmdLineConfig record;
    memset(static_cast<void*>(&record), 0xa5, sizeof(record));
    SysLogCmdLine_parse(&record, 0, argv);
    SysLogCmdLineConfig defaults{};
    defaults.syslogEnabled = 1;
    defaults.maxLogLevel = 5;
    expectSameRecord(record, defaults);
}

TEST(SysLogCmdLine, NullRecordAsserts)
{
    // The assertion ends the process with SIGABRT, so it runs in a child. If the parse returned,
    // the child would exit with 0 and killedBy would fail.
    const ChildResult child = runInChild([] {
        const ArgVector argv({PROGRAM_PATH});
        SysLogCmdLine_parse(nullptr, argv.argc(), argv.argv());
        return 0;
    });
    EXPECT_TRUE(child.killedBy(SIGABRT)) << child.status;
    // The searched text is the asserted expression as printed on standard error; renaming the
    // parser's parameter changes it.
    EXPECT_NE(child.err.find("me != NULL"), std::string::npos) << child.err;
}

// This check and the parse differ on purpose of the rows: "--log=3" is no valid option here though
// the parse takes it as level 3, and "--disable-syslog=1" is valid here though the parse ignores
// it.
TEST(SysLogCmdLine, RecognisesTheThreeOptionsOnly)
{
    struct Case {
        std::string argument;
        bool valid;
    };
    // The three long rows are all 300 characters: 11 + 289, 15 + 285 and 300 dashes. The length
    // alone does not decide, since the first of them is valid.
    const Case cases[] = {
        {"--loglevel=5", true},
        {"--loglevel=7,evtloop.5,fileOp.6", true},
        {"--loglevel=", true},
        {"--loglevel", true},
        {"--loglevel=garbage=more", true},
        {"--disable-syslog", true},
        {"--enable-stdout", true},
        // Only the text before "=" is compared.
        {"--disable-syslog=1", true},
        {"--loglevel=" + std::string(289, '7'), true},
        {"--log=3", false},
        {"--logleve", false},
        {"--enable-stdout2", false},
        {"--disable-syslogs", false},
        {"--LOGLEVEL=3", false},
        {" --enable-stdout", false},
        {"=--loglevel", false},
        {"-h", false},
        {"", false},
        {"--enable-stdout" + std::string(285, 'x'), false},
        {std::string(300, '-'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("argument '" + c.argument + "' (" + std::to_string(c.argument.size())
                     + " chars)");
        // Exact-size copy: a read beyond the argument shows in the sanitizer build.
        const ArgVector argument({c.argument});
        EXPECT_EQ(SysLogCmdLine_isValidCommandLineOption(argument.argv()[0]), c.valid);
    }
}

TEST(SysLogCmdLine, HelpTextIsTheLoggingSystemsOwnOnStandardOutput)
{
    // Compared byte for byte, including column spaces and the two empty lines at the end, so any
    // edit of the help text needs the same edit here.
    const std::string expected =
        "SysLogger    OPTIONS:\n"
        "             --loglevel=n          Set the max application log level (used for all logger\n"
        "                                   instances as default) to n (0=emcy, 7=dbg). If comma separated\n"
        "                                   list of separate logger instances is provided after this\n"
        "                                   number, the log level for each such instance will be overruled\n"
        "                                   accordingly (e.g. --loglevel=7,evtloop.5,fileOp.6).\n"
        "             --disable-syslog      disable the log output to syslog\n"
        "             --enable-stdout       enable output on stdout (e.g. for debugging purposes)\n"
        "\n"
        "SysLogger Examples:\n"
        "             prog-name --disable-syslog\n"
        "             prog-name --disable-syslog --enable-stdout\n"
        "             prog-name --loglevel=6,config.5,serial.7\n"
        "\n"
        "\n";
    // A child is used so that what the function prints can be captured, with standard output and
    // standard error kept apart.
    const ChildResult child = runInChild([] {
        SysLogCmdLine_printHelp();
        return 0;
    });
    ASSERT_TRUE(child.exitedWith(0)) << child.status;
    EXPECT_EQ(child.out, expected);
    EXPECT_EQ(child.err, "");
}

// KNOWN_LIST repeats these names in the same order, and the calls below pass their number as a
// literal 3. A new name has to go into all of these places.
const char* const KNOWN_LOGGERS[] = {"system", "evtloop", "brokerPinger"};
const char KNOWN_LIST[] = " (the loggers are system, evtloop, brokerPinger)";

struct LoggerNameCase {
    const char* label;
    std::string loglevel;   // the --loglevel value
    std::string refused;    // the message of the refusal; empty: accepted
};

TEST(SysLogCmdLine, NamesLevelsOfUnknownLoggers)
{
    const std::string longName(31, 'q');
    // Level "1" followed by ",unknown0.1" up to ",unknown63.1": 64 entries, as many as the table
    // takes before it refuses more.
    std::string manyUnknown = "1";
    for (int i = 0; i < 64; ++i) {
        manyUnknown += ",unknown" + std::to_string(i) + ".1";
    }
    const LoggerNameCase cases[] = {
        {"no entries", "7", ""},
        {"known only", "7,system.3,evtloop.5,brokerPinger.7", ""},
        // Skipped entries (no level) are not loggers the parse took.
        {"skipped entry", "7,bogus,evtloop.5", ""},
        {"one unknown", "7,bogus.5", "Unknown logger in --loglevel: bogus" + std::string(KNOWN_LIST)},
        {"unknown among known, each named once, in order", "evtloop.5,zz.1,system.2,bogus.3,zz.4",
         "Unknown logger in --loglevel: zz, bogus" + std::string(KNOWN_LIST)},
        // Names are compared whole and with their case.
        {"prefix and case", "EvtLoop.5,evt.5", "Unknown logger in --loglevel: EvtLoop, evt" + std::string(KNOWN_LIST)},
        {"name cut to 31 characters", "6," + longName + "xyz.3",
         "Unknown logger in --loglevel: " + longName + KNOWN_LIST},
    };
    for (const LoggerNameCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ArgVector argv({PROGRAM_PATH, logLevel(c.loglevel)});
        SysLogCmdLineConfig record{};
        SysLogCmdLine_parse(&record, argv.argc(), argv.argv());
        // Cleared after the parse because the parse itself can leave a dropped exception here: the
        // value "7" alone does, since no comma follows the general level. What is seen afterwards
        // then belongs to the name check.
        ExceptionInstance* exception = Exception_getInstance();
        exception->current = ExceptionInfo{};
        // The check works on the parsed record, not on the argument text, so skipped entries are
        // absent and long names already cut when it compares them.
        const ThrowOutcome outcome = catchThrow([&record] { SysLogCmdLine_checkKnownLoggers(&record, KNOWN_LOGGERS, 3); });
        EXPECT_EQ(outcome.thrown, !c.refused.empty());
        if (outcome.thrown) {
            EXPECT_EQ(outcome.id, EXC_NOT_FOUND);
            EXPECT_EQ(outcome.msg, c.refused);
        }
    }

    // 64 unknown names do not fit into a message: it ends in "..." within its buffer.
    const ArgVector argv({PROGRAM_PATH, logLevel(manyUnknown)});
    SysLogCmdLineConfig record{};
    SysLogCmdLine_parse(&record, argv.argc(), argv.argv());
    // The last slot being filled shows that all 64 names reached the table, so the long message is
    // really put to the test.
    ASSERT_STREQ(record.loggers[63].name, "unknown63");
    const ThrowOutcome outcome = catchThrow([&record] { SysLogCmdLine_checkKnownLoggers(&record, KNOWN_LOGGERS, 3); });
    ASSERT_TRUE(outcome.thrown);
    const std::string& msg = outcome.msg;
    // With start position 0, rfind can match only at index 0, so this tests how the message
    // begins. The 64 names with their separators alone come to 692 characters.
    EXPECT_EQ(msg.rfind("Unknown logger in --loglevel: unknown0, unknown1, ", 0), 0u) << msg;
    // Guards the next line: for a shorter message size() - 3 would wrap around and substr would
    // throw.
    ASSERT_GE(msg.size(), 3u);
    EXPECT_EQ(msg.substr(msg.size() - 3), "...") << msg;
    // One byte of the message buffer is kept for the terminating zero.
    EXPECT_LE(msg.size(), static_cast<size_t>(EXCEPTION_MSG_SIZE - 1));
}

}  // namespace
