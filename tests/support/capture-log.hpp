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
        for (const auto& line : lines_) {
            if (line.level == level && line.text == text) {
                return true;
            }
        }
        return false;
    }

private:
    static void logMsg(void* implRef, uint32_t level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)))
    {
        char text[512];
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
