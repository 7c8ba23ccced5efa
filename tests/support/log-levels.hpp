#pragma once
// The syslog levels the tests look for lines at (by their number, as a line carries it), and the
// lines that tests of more than one module look for.

inline constexpr unsigned CRIT = 2;
inline constexpr unsigned ERR = 3;
inline constexpr unsigned WARNING = 4;
inline constexpr unsigned NOTICE = 5;
inline constexpr unsigned INFO = 6;
inline constexpr unsigned DEBUG = 7;

// Said at CRIT when the watchdog's descriptor is closed armed: the device will be reset.
inline constexpr char NO_MAGIC_CLOSE_LINE[] =
    "Closing watchdog without magic close: it stays armed and will reset the device";
