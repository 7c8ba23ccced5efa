#pragma once
/*
 * Text to number. The whole text must be one number (leading blanks and a sign accepted as
 * strtol/strtoul/strtod accept them); anything else throws EXC_CONVERSION. The unsigned conversions
 * (str2uint, str2hex) take no minus sign: a negative text is out of range.
 */
#include <cstdint>

// text is borrowed and must not be null; each throws EXC_CONVERSION with the text in its message.
int32_t str2int(const char* text);
uint32_t str2uint(const char* text);
uint32_t str2hex(const char* text);
double str2float(const char* text);
