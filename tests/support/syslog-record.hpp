#pragma once
// The parts of a syslog datagram as the C library writes it: "<PRI>Mmm dd hh:mm:ss TEXT", the
// time strftime's "%h %e %T" in the C locale. Parsed by hand: std::regex trips GCC 12's
// may-be-uninitialised warning in the sanitizer build.
#include <cctype>
#include <string>

struct SyslogRecord {
    bool ok = false;
    std::string priority;   // the digits between "<" and ">"
    std::string time;       // "Mmm dd hh:mm:ss"
    std::string text;       // what follows the time's blank
};

inline SyslogRecord parseSyslogRecord(const std::string& record)
{
    SyslogRecord parsed;
    const size_t close = record.find('>');
    if (record.empty() || record[0] != '<' || close == std::string::npos || close < 2) {
        return parsed;
    }
    for (size_t i = 1; i < close; ++i) {
        if (!isdigit(static_cast<unsigned char>(record[i]))) {
            return parsed;
        }
    }
    // "Mmm dd hh:mm:ss " : A a a _ d d _ d d : d d : d d _
    static const char SHAPE[] = "Aaa Dd dd:dd:dd ";
    const std::string rest = record.substr(close + 1);
    if (rest.size() < sizeof(SHAPE) - 1) {
        return parsed;
    }
    for (size_t i = 0; i + 1 < sizeof(SHAPE); ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        bool fits = false;
        switch (SHAPE[i]) {
        case 'A': fits = isupper(c) != 0; break;
        case 'a': fits = islower(c) != 0; break;
        case 'D': fits = c == ' ' || c == '1' || c == '2' || c == '3'; break;
        case 'd': fits = isdigit(c) != 0; break;
        default: fits = c == static_cast<unsigned char>(SHAPE[i]); break;
        }
        if (!fits) {
            return parsed;
        }
    }
    parsed.ok = true;
    parsed.priority = record.substr(1, close - 1);
    parsed.time = rest.substr(0, sizeof(SHAPE) - 2);
    parsed.text = rest.substr(sizeof(SHAPE) - 1);
    return parsed;
}
