// libFuzzer target: the logging options read from the whole command line. The input is a
// command line, one argument per line; the library's parse must give exactly what the grammar
// below gives, written here a second time from its description, not from the code.
//
// Grammar of "--loglevel=VALUE" (any beginning of "--loglevel" before the "=" counts, from "--l"
// on; "=", "-=" and "--=" are no option):
//   VALUE   = [LEVEL ","] ENTRIES | LEVEL      a level alone ends the value
//   ENTRIES = ENTRY ["," ENTRIES]              stored from the first of 64 slots on
//   ENTRY   = NAME "." LEVEL                   NAME cut to 31 characters
//   LEVEL   = the run of digits at that place, 0 ... 7; the character after its first digit is
//             the separator, whatever it is
// An entry without "." in it (or beginning with one) is skipped; an empty entry ends the value;
// a bad level ends it keeping what was stored before. "--disable-syslog" and "--enable-stdout"
// count only as whole arguments, and an argument ending in "=" is ignored.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logging/SysLogger-cmdline.hpp"

namespace {

constexpr size_t MAX_ARGUMENTS = 16;
constexpr size_t NAME_SIZE = SYSLOG_CMDLINE_NAME_SIZE - 1;

struct Model {
    bool syslog = true;
    bool stdoutOn = false;
    uint32_t maxLevel = 5;
    std::string names[SYSLOG_CMDLINE_MAX_LOGGERS];
    uint32_t levels[SYSLOG_CMDLINE_MAX_LOGGERS] = {};
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The level that starts at text[at], or false when there is none in 0 ... 7.
bool levelAt(const std::string& text, size_t at, uint32_t& level)
{
    if (at >= text.size() || !isDigit(text[at])) {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = at; i < text.size() && isDigit(text[i]) && value <= 7; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (value > 7) {
        return false;
    }
    level = static_cast<uint32_t>(value);
    return true;
}

void modelValue(Model& m, const std::string& value)
{
    std::string rest = value;
    if (!value.empty() && isDigit(value[0])) {
        uint32_t level = 0;
        if (!levelAt(value, 0, level)) {
            return;
        }
        m.maxLevel = level;
        if (value.size() < 2 || value[1] != ',') {
            return;
        }
        rest = value.substr(2);
    }
    size_t stored = 0;
    while (!rest.empty()) {
        if (stored == SYSLOG_CMDLINE_MAX_LOGGERS) {
            return;
        }
        const size_t comma = rest.find(',');
        const size_t entryEnd = comma == std::string::npos ? rest.size() : comma;
        if (entryEnd == 0) {
            return;
        }
        const size_t dot = rest.find('.');
        if (dot == std::string::npos || dot == 0 || dot > entryEnd) {
            if (comma == std::string::npos) {
                return;
            }
            rest = rest.substr(comma + 1);
            continue;
        }
        uint32_t level = 0;
        if (!levelAt(rest, dot + 1, level)) {
            return;
        }
        m.names[stored] = rest.substr(0, dot).substr(0, NAME_SIZE);
        m.levels[stored] = level;
        ++stored;
        if (dot + 2 >= rest.size()) {
            return;
        }
        rest = rest.substr(dot + 3);
    }
}

void modelArgument(Model& m, const std::string& argument)
{
    const size_t equals = argument.find('=');
    if (equals != std::string::npos) {
        if (equals + 1 == argument.size()) {
            return;
        }
        if (std::string("--loglevel").compare(0, equals, argument, 0, equals) == 0 && equals >= 3 && equals <= 10) {
            modelValue(m, argument.substr(equals + 1));
        }
        return;
    }
    if (argument == "--disable-syslog") {
        m.syslog = false;
    }
    if (argument == "--enable-stdout") {
        m.stdoutOn = true;
    }
}

bool modelIsOption(const std::string& argument)
{
    const std::string name = argument.substr(0, 255).substr(0, argument.substr(0, 255).find('='));
    return name == "--loglevel" || name == "--disable-syslog" || name == "--enable-stdout";
}

[[noreturn]] void mismatch(const std::vector<std::string>& arguments, const char* what)
{
    fprintf(stderr, "grammar mismatch (%s) for the command line:\n", what);
    for (const std::string& argument : arguments) {
        fprintf(stderr, "  [%s]\n", argument.c_str());
    }
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Arguments are C strings: one per line, each cut at a zero byte.
    std::vector<std::string> arguments;
    std::string current;
    for (size_t i = 0; i < size && arguments.size() < MAX_ARGUMENTS; ++i) {
        if (data[i] == '\n') {
            arguments.push_back(current.c_str());
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (arguments.size() < MAX_ARGUMENTS) {
        arguments.push_back(current.c_str());
    }

    std::string program = "/usr/sbin/vorn-mgr";
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    SysLogCmdLineConfig config{};
    SysLogCmdLine_parse(&config, static_cast<int>(argv.size() - 1), argv.data());

    Model m;
    for (const std::string& argument : arguments) {
        modelArgument(m, argument);
        if (SysLogCmdLine_isValidCommandLineOption(argument.c_str()) != modelIsOption(argument)) {
            mismatch(arguments, "option name");
        }
    }
    if (config.appName == nullptr || strcmp(config.appName, "vorn-mgr") != 0) {
        mismatch(arguments, "application name");
    }
    if ((config.syslogEnabled != 0) != m.syslog || (config.stdoutEnabled != 0) != m.stdoutOn) {
        mismatch(arguments, "output switches");
    }
    if (config.maxLogLevel != m.maxLevel) {
        mismatch(arguments, "general level");
    }
    for (size_t i = 0; i < SYSLOG_CMDLINE_MAX_LOGGERS; ++i) {
        const SysLogCmdLineLogger& entry = config.loggers[i];
        if (strnlen(entry.name, sizeof(entry.name)) == sizeof(entry.name)) {
            mismatch(arguments, "entry name not terminated");
        }
        if (m.names[i] != entry.name || (!m.names[i].empty() && m.levels[i] != entry.logLevel)) {
            mismatch(arguments, "logger entries");
        }
    }
    return 0;
}
