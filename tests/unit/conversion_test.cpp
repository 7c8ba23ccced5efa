/*
 * Checks the text-to-number converters against a table of inputs, each with either the expected
 * number or the exact error message. One loop sends every row through a common dispatcher inside
 * catchThrow, so a thrown exception becomes an id and a message that can be compared. NaN equals
 * nothing, itself included, so it has a test of its own instead of rows in the table.
 */
#include "conversion/conversion.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "throw-outcome.hpp"
#include "exception/exception-posix.hpp"

namespace {

// Selects the converter of a row. A new enumerator needs a case in both kindName and convert,
// which otherwise fall through to their fallback returns.
enum class Kind { Int, Uint, Hex, Float };

struct ConversionCase {
    Kind kind;
    const char* text;
    double value;              // expected result when msg is null
    const char* msg;           // expected id-31 message, or null for success
};

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Int: return "str2int";
    case Kind::Uint: return "str2uint";
    case Kind::Hex: return "str2hex";
    case Kind::Float: return "str2float";
    }
    return "?";
}

// Returns double so that one table column serves all four converters. Nothing is lost on the way:
// a double holds every 32-bit integer exactly, 4294967295 included.
double convert(Kind kind, const char* text)
{
    switch (kind) {
    case Kind::Int: return str2int(text);
    case Kind::Uint: return str2uint(text);
    case Kind::Hex: return str2hex(text);
    case Kind::Float: return str2float(text);
    }
    // Reached only with a kind outside the enumeration. NaN compares unequal to every expected
    // value, so a success row would fail.
    return NAN;
}

// In failing rows the value is a mere filler and is not compared. The messages also pin which
// error wins: "-1x" is refused for its sign, without the "(end)" that "12ab" gets for trailing
// text, while "- 1" counts as having no digits. For floats, underflow (1e-999) is an error just
// like overflow, and hex notation is accepted: 0x1.8p1 is 1.5 * 2 = 3.
const ConversionCase CASES[] = {
    {Kind::Uint, "42", 42, nullptr},
    {Kind::Uint, " 42", 42, nullptr},
    {Kind::Uint, "+7", 7, nullptr},
    {Kind::Uint, "4294967295", 4294967295.0, nullptr},
    // An unsigned number has no minus sign, not even on zero.
    {Kind::Uint, "-1", 0, "Converting -1 to uint32_t"},
    {Kind::Uint, " -1", 0, "Converting  -1 to uint32_t"},
    {Kind::Uint, "-0", 0, "Converting -0 to uint32_t"},
    {Kind::Uint, "-4294967295", 0, "Converting -4294967295 to uint32_t"},
    {Kind::Uint, "-1x", 0, "Converting -1x to uint32_t"},
    {Kind::Uint, "- 1", 0, "No digits found in - 1 to convert into uint32_t"},
    {Kind::Uint, "0", 0, nullptr},
    {Kind::Uint, "4294967296", 0, "Converting 4294967296 to uint32_t"},
    {Kind::Uint, "-4294967296", 0, "Converting -4294967296 to uint32_t"},
    {Kind::Uint, "99999999999999999999999", 0, "Converting 99999999999999999999999 to uint32_t"},
    {Kind::Uint, "42 ", 0, "Converting 42  to uint32_t (end)"},
    {Kind::Uint, "12ab", 0, "Converting 12ab to uint32_t (end)"},
    {Kind::Uint, "1234\n", 0, "Converting 1234\n to uint32_t (end)"},
    {Kind::Uint, "", 0, "No digits found in  to convert into uint32_t"},
    {Kind::Uint, "abc", 0, "No digits found in abc to convert into uint32_t"},
    {Kind::Uint, "-", 0, "No digits found in - to convert into uint32_t"},

    {Kind::Int, "-2147483648", -2147483648.0, nullptr},
    {Kind::Int, "2147483647", 2147483647, nullptr},
    {Kind::Int, " -17", -17, nullptr},
    {Kind::Int, "2147483648", 0, "Converting 2147483648 to int32_t"},
    {Kind::Int, "-2147483649", 0, "Converting -2147483649 to int32_t"},
    {Kind::Int, "5x", 0, "Converting 5x to int32_t (end)"},
    {Kind::Int, "x5", 0, "No digits found in x5 to convert into int32_t"},

    {Kind::Hex, "ff", 255, nullptr},
    {Kind::Hex, "0xff", 255, nullptr},
    {Kind::Hex, "FF", 255, nullptr},
    {Kind::Hex, "0XfFfFfFfF", 4294967295.0, nullptr},
    {Kind::Hex, "100000000", 0, "Converting 100000000 to HEX"},
    {Kind::Hex, "0xg", 0, "Converting 0xg to HEX (end)"},
    {Kind::Hex, "g", 0, "No digits found in g to convert into HEX"},
    {Kind::Hex, "-1", 0, "Converting -1 to HEX"},
    {Kind::Hex, "-0x1", 0, "Converting -0x1 to HEX"},

    {Kind::Float, "1.5", 1.5, nullptr},
    {Kind::Float, "-2.5e3", -2500, nullptr},
    {Kind::Float, "1e999", 0, "Converting 1e999 to float64_t"},
    {Kind::Float, "1e-999", 0, "Converting 1e-999 to float64_t"},
    {Kind::Float, "x", 0, "No conversion into float64_t done with x"},
    {Kind::Float, "-inf", -INFINITY, nullptr},
    {Kind::Float, "0x1.8p1", 3, nullptr},
    {Kind::Float, "1.5 ", 0, "Converting 1.5  to float64_t (end)"},
};

TEST(Conversion, TableOfTexts)
{
    for (const ConversionCase& c : CASES) {
        SCOPED_TRACE(std::string(kindName(c.kind)) + "(\"" + c.text + "\")");
        // Stays NaN if the conversion throws, so no leftover number can pass for a result.
        double got = NAN;
        const ThrowOutcome outcome = catchThrow([&got, &c] { got = convert(c.kind, c.text); });
        if (c.msg == nullptr) {
            EXPECT_EQ(outcome.id, 0) << outcome.msg;
            // Exact comparison is fine here, as the expected fractions are sums of powers of two
            // and infinity equals itself.
            EXPECT_EQ(got, c.value);
        } else {
            EXPECT_EQ(outcome.id, 31);
            EXPECT_EQ(outcome.msg, c.msg);
        }
    }
}

}  // namespace

namespace {

// The C library reads the payload of "nan(...)" as an integer and may leave its overflow in
// errno: a NaN is still no number out of range.
TEST(Conversion, NanIsNeverOutOfRange)
{
    // The last two payloads do not fit into 64 bits; the first two texts cover no payload and a
    // small one.
    for (const char* text : {"nan", "NAN(1)", "nan(99999999999999999999999)", "-nan(0xffffffffffffffffff)"}) {
        SCOPED_TRACE(text);
        // Starts as an ordinary number, unlike in the table test, so that isnan below proves the
        // conversion delivered the NaN.
        double got = 0;
        const ThrowOutcome outcome = catchThrow([&got, text] { got = str2float(text); });
        EXPECT_EQ(outcome.msg, "");
        EXPECT_TRUE(std::isnan(got));
    }
}

}  // namespace
