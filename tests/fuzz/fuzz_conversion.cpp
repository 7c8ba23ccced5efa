// libFuzzer targets for the text-to-number conversions, one program per conversion
// (FUZZ_CONVERSION: 1 str2int, 2 str2uint, 3 str2hex, 4 str2float). The input, cut at its first
// zero byte, is converted; the outcome must be exactly what the grammar gives, written here a
// second time from its description:
//   [blanks] [sign] DIGITS, nothing after them
// blanks as isspace() in the C locale; str2hex takes a "0x"/"0X" in front of its digits; the
// unsigned conversions take no minus sign (a negative text is out of range); str2float reads
// what strtod reads (decimal or hexadecimal, inf, infinity, nan, nan(...)). Every failure is
// id 31, and the message names the first rule broken, in this order: out of range (sign, size,
// overflow), no number at all, text after the number.
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "conversion/conversion.hpp"
#include "exception/exception-posix.hpp"

#ifndef FUZZ_CONVERSION
#error "FUZZ_CONVERSION selects the conversion"
#endif

namespace {

constexpr int32_t CONVERSION_FAILED = 31;
constexpr size_t MSG_SIZE = 256;

struct Outcome {
    bool thrown = false;
    int32_t id = 0;
    std::string msg;
    double value = 0;
};

bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digitOf(char c, int base)
{
    int digit = -1;
    if (c >= '0' && c <= '9') {
        digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
        digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
        digit = c - 'A' + 10;
    }
    return digit < base ? digit : -1;
}

// The message with the text in place of its "%s", as the 256-byte exception text holds it.
std::string message(const char* format, const std::string& text)
{
    std::string msg = format;
    msg.replace(msg.find("%s"), 2, text);
    return msg.substr(0, MSG_SIZE - 1);
}

Outcome failure(const char* format, const std::string& text)
{
    Outcome outcome;
    outcome.thrown = true;
    outcome.id = CONVERSION_FAILED;
    outcome.msg = message(format, text);
    return outcome;
}

// Where the number begins: behind the blanks and one sign.
size_t afterBlanksAndSign(const std::string& text, bool& negative)
{
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return i;
}

struct IntegerRules {
    int base;
    bool isSigned;
    const char* range;
    const char* noDigits;
    const char* end;
};

[[maybe_unused]] Outcome integerModel(const std::string& text, const IntegerRules& rules)
{
    bool negative = false;
    size_t i = afterBlanksAndSign(text, negative);
    if (rules.base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')
        && digitOf(text[i + 2], 16) >= 0) {
        i += 2;
    }
    const size_t first = i;
    uint64_t magnitude = 0;
    bool huge = false;
    while (i < text.size() && digitOf(text[i], rules.base) >= 0) {
        magnitude = magnitude * static_cast<uint64_t>(rules.base) + static_cast<uint64_t>(digitOf(text[i], rules.base));
        huge = huge || magnitude > 0xFFFFFFFFFULL;
        if (huge) {
            magnitude = 0xFFFFFFFFFULL;
        }
        ++i;
    }
    if (i == first) {
        return failure(rules.noDigits, text);
    }
    const bool outOfRange = rules.isSigned ? magnitude > (negative ? 0x80000000ULL : 0x7FFFFFFFULL)
                                           : negative || magnitude > 0xFFFFFFFFULL;
    if (outOfRange) {
        return failure(rules.range, text);
    }
    if (i != text.size()) {
        return failure(rules.end, text);
    }
    Outcome outcome;
    outcome.value = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    return outcome;
}

bool startsWithNoCase(const std::string& text, size_t at, const char* word)
{
    const size_t length = strlen(word);
    if (text.size() - at < length) {
        return false;
    }
    for (size_t k = 0; k < length; ++k) {
        const char c = text[at + k];
        if ((c | 0x20) != word[k]) {
            return false;
        }
    }
    return true;
}

// Digits of base from at on, with at most one point among them; returns the end, counts digits.
size_t mantissaEnd(const std::string& text, size_t at, int base, size_t& digits)
{
    digits = 0;
    bool point = false;
    size_t i = at;
    while (i < text.size()) {
        if (digitOf(text[i], base) >= 0) {
            ++digits;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
        ++i;
    }
    return i;
}

// An exponent (marker, sign, decimal digits) at at, or at itself when there is none.
size_t exponentEnd(const std::string& text, size_t at, char marker)
{
    if (at >= text.size() || (text[at] | 0x20) != marker) {
        return at;
    }
    size_t i = at + 1;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    const size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    return i == first ? at : i;
}

enum class Range { Normal, Tiny, Out };

// What strtod reads from at on: its end (at when nothing) and the value, from an independent
// conversion (std::from_chars), with how it lies in the range of a double.
size_t floatNumber(const std::string& text, size_t at, double& value, Range& range)
{
    range = Range::Normal;
    if (startsWithNoCase(text, at, "infinity") || startsWithNoCase(text, at, "inf")) {
        value = INFINITY;
        return at + (startsWithNoCase(text, at, "infinity") ? 8 : 3);
    }
    if (startsWithNoCase(text, at, "nan")) {
        value = NAN;
        size_t i = at + 3;
        if (i < text.size() && text[i] == '(') {
            size_t k = i + 1;
            while (k < text.size() && (digitOf(text[k], 36) >= 0 || text[k] == '_')) {
                ++k;
            }
            if (k < text.size() && text[k] == ')') {
                i = k + 1;
            }
        }
        return i;
    }
    size_t digits = 0;
    size_t end = at;
    std::chars_format format = std::chars_format::general;
    size_t from = at;
    if (text.size() - at >= 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        const size_t mantissa = mantissaEnd(text, at + 2, 16, digits);
        if (digits > 0) {
            end = exponentEnd(text, mantissa, 'p');
            format = std::chars_format::hex;
            from = at + 2;
        }
    }
    if (end == at) {
        const size_t mantissa = mantissaEnd(text, at, 10, digits);
        if (digits == 0) {
            return at;
        }
        end = exponentEnd(text, mantissa, 'e');
    }
    const char* first = text.data() + from;
    const std::from_chars_result result = std::from_chars(first, text.data() + end, value, format);
    if (result.ec == std::errc::result_out_of_range) {
        range = Range::Out;
    } else if (result.ec != std::errc() || result.ptr != text.data() + end) {
        fprintf(stderr, "the fuzzer's own model does not read [%s]\n", text.c_str());
        abort();
    } else if (value != 0 && std::fabs(value) < DBL_MIN) {
        range = Range::Tiny;
    }
    return end;
}

[[maybe_unused]] Outcome floatModel(const std::string& text, bool& tolerateRange, Range& range)
{
    bool negative = false;
    size_t i = afterBlanksAndSign(text, negative);
    double value = 0;
    const size_t end = floatNumber(text, i, value, range);
    tolerateRange = false;
    if (end == i) {
        return failure("No conversion into float64_t done with %s", text);
    }
    if (range == Range::Out) {
        // Beyond the largest double, or below the smallest: strtod says so either way.
        return failure("Converting %s to float64_t", text);
    }
    // A subnormal result may or may not count as an underflow for strtod.
    tolerateRange = range == Range::Tiny;
    if (end != text.size()) {
        return failure("Converting %s to float64_t (end)", text);
    }
    Outcome outcome;
    outcome.value = negative ? -value : value;
    return outcome;
}

Outcome convert(const std::string& text)
{
    Outcome outcome;
    Try {
#if FUZZ_CONVERSION == 1
        outcome.value = str2int(text.c_str());
#elif FUZZ_CONVERSION == 2
        outcome.value = str2uint(text.c_str());
#elif FUZZ_CONVERSION == 3
        outcome.value = str2hex(text.c_str());
#else
        outcome.value = str2float(text.c_str());
#endif
    } Catch (e) {
        outcome.thrown = true;
        outcome.id = e.id;
        outcome.msg = e.msg;
    }
    return outcome;
}

// Floats must agree to the bit (the sign of a zero included); integers by value.
bool sameValue(double a, double b)
{
    if (FUZZ_CONVERSION != 4) {
        return a == b;
    }
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    return memcmp(&a, &b, sizeof(a)) == 0;
}

[[noreturn]] void mismatch(const std::string& text, const Outcome& got, const Outcome& expected)
{
    fprintf(stderr, "grammar mismatch for [%s]:\n  got      thrown=%d id=%d msg=[%s] value=%.17g\n"
                    "  expected thrown=%d id=%d msg=[%s] value=%.17g\n",
            text.c_str(), got.thrown, got.id, got.msg.c_str(), got.value, expected.thrown, expected.id,
            expected.msg.c_str(), expected.value);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = std::string(reinterpret_cast<const char*>(data), size).c_str();
    const Outcome got = convert(text);
#if FUZZ_CONVERSION == 4
    bool tolerateRange = false;
    Range range = Range::Normal;
    const Outcome expected = floatModel(text, tolerateRange, range);
    if (tolerateRange && got.thrown && got.msg == message("Converting %s to float64_t", text)) {
        return 0;
    }
#else
    const IntegerRules rules[] = {
        {10, true, "Converting %s to int32_t", "No digits found in %s to convert into int32_t",
         "Converting %s to int32_t (end)"},
        {10, false, "Converting %s to uint32_t", "No digits found in %s to convert into uint32_t",
         "Converting %s to uint32_t (end)"},
        {16, false, "Converting %s to HEX", "No digits found in %s to convert into HEX", "Converting %s to HEX (end)"},
    };
    const Outcome expected = integerModel(text, rules[FUZZ_CONVERSION - 1]);
#endif
    if (got.thrown != expected.thrown || got.id != expected.id || got.msg != expected.msg
        || (!got.thrown && !sameValue(got.value, expected.value))) {
        mismatch(text, got, expected);
    }
    return 0;
}
