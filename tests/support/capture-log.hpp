#pragma once
/*
 * A logger that keeps its lines, for tests that check what a module logs: built through the
 * logger interface's own constructor, so the module under test sees an ordinary ILog.
 */
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "logging/ILog.hpp"

struct CapturedLine {
    unsigned level;
    std::string text;
};

class CaptureLog {
public:
    explicit CaptureLog(bool isDefault = false, uint32_t maxLogLevel = 7)
        : itf_(ILog_ctor(this, isDefault, maxLogLevel, &CaptureLog::logMsg))
    {
    }
    ~CaptureLog() { ILog_destroy(itf_); }
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;

    ILog* itf() const { return itf_; }
    const std::vector<CapturedLine>& lines() const { return lines_; }
    void clear() { lines_.clear(); }
    bool contains(unsigned level, const std::string& text) const
    {
        return any(level, [&text](const std::string& line) { return line == text; });
    }
    bool containsPrefix(unsigned level, const std::string& prefix) const
    {
        return any(level, [&prefix](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; });
    }
    bool containsSuffix(unsigned level, const std::string& suffix) const
    {
        return any(level, [&suffix](const std::string& line) {
            return line.size() >= suffix.size() &&
                   line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
    }

private:
    template <typename Match>
    bool any(unsigned level, Match match) const
    {
        for (const auto& line : lines_) {
            if (line.level == level && match(line.text)) {
                return true;
            }
        }
        return false;
    }

    static void logMsg(void* implRef, uint32_t level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)))
    {
        // Room for a bus error's whole text: a cut line would not match.
        char text[1024];
        vsnprintf(text, sizeof(text), format, args);
        static_cast<CaptureLog*>(implRef)->lines_.push_back({level, text});
    }

    ILog* itf_;
    std::vector<CapturedLine> lines_;
};

// The texts logged at one level, in order.
inline std::vector<std::string> linesAt(const CaptureLog& log, unsigned level)
{
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) {
        if (line.level == level) {
            texts.push_back(line.text);
        }
    }
    return texts;
}
