#include "conversion.hpp"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../exception/exception-posix.hpp"

namespace {

bool startsNegative(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    return *text == '-';
}

// An unsigned number has no minus sign: strtoul would negate modulo 2^32 and make "-1" the
// largest value, a timeout of 136 years. A negative text is out of range, like a magnitude that
// does not fit in 32 bits. strtoull gives the same answer on any host.
uint32_t toUint32(const char* text, int base, const char* typeName)
{
    kx_assert(text != NULL);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, base);
    bool outOfRange = errno == ERANGE;
    if (!outOfRange && errno == 0 && end != text) {
        outOfRange = startsNegative(text) || value > UINT32_MAX;
    }
    if (outOfRange || (errno != 0 && value == 0)) {
        Throw(EXC_CONVERSION, "Converting %s to %s", text, typeName);
    }
    if (end == text) {
        Throw(EXC_CONVERSION, "No digits found in %s to convert into %s", text, typeName);
    }
    if (*end != '\0') {
        Throw(EXC_CONVERSION, "Converting %s to %s (end)", text, typeName);
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

int32_t str2int(const char* text)
{
    kx_assert(text != NULL);
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX || (errno != 0 && value == 0)) {
        Throw(EXC_CONVERSION, "Converting %s to int32_t", text);
    }
    if (end == text) {
        Throw(EXC_CONVERSION, "No digits found in %s to convert into int32_t", text);
    }
    if (*end != '\0') {
        Throw(EXC_CONVERSION, "Converting %s to int32_t (end)", text);
    }
    return static_cast<int32_t>(value);
}

uint32_t str2uint(const char* text)
{
    // Plain digits, as the broker answers every round: read here, the same value strtoull gives.
    // Anything else (blanks, a sign, a base prefix, too many digits) takes the full conversion.
    if (text != nullptr) {
        uint64_t value = 0;
        size_t count = 0;
        for (; count < 10; ++count) {
            // One comparison per character: below '0' wraps around to a large value.
            const unsigned digit = static_cast<unsigned char>(text[count]) - static_cast<unsigned>('0');
            if (digit > 9u) {
                break;
            }
            value = value * 10u + digit;
        }
        if (count > 0 && text[count] == '\0' && value <= UINT32_MAX) {
            return static_cast<uint32_t>(value);
        }
    }
    return toUint32(text, 10, "uint32_t");
}

uint32_t str2hex(const char* text)
{
    return toUint32(text, 16, "HEX");
}

double str2float(const char* text)
{
    kx_assert(text != NULL);
    char* end = nullptr;
    errno = 0;
    const double value = strtod(text, &end);
    // glibc reads the payload of "nan(...)" as an integer and leaves its overflow in errno: a
    // NaN is never out of range.
    if (errno == ERANGE && !std::isnan(value)) {
        Throw(EXC_CONVERSION, "Converting %s to float64_t", text);
    }
    if (end == text) {
        Throw(EXC_CONVERSION, "No conversion into float64_t done with %s", text);
    }
    if (*end != '\0') {
        Throw(EXC_CONVERSION, "Converting %s to float64_t (end)", text);
    }
    return value;
}
