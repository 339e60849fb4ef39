// Tests of the JSON values: the compact and indented writers byte for byte,
// the reader's acceptance and refusals, the nesting cap, the accessors'
// error texts, and the round trip; an independent JSON library serves as
// the oracle for the reader and the writer on ordinary documents.
#include "json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace json;

namespace {

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so can't be used in a
// function that returns one. After a refusal the failure is recorded, and the caller carries on
// with what Read left in v.
Value ReadOk(const std::string& str)
{
    Value v;
    EXPECT_TRUE(Read(str, v)) << "refused: " << str;
    return v;
}

TEST(JsonWriter, CompactScalars)
{
    // Integers print exactly over the whole range from the int64 minimum to the uint64 maximum.
    // Reals get eight fixed decimals, rounded, so 0.123456789 becomes 0.12345679. NaN and
    // infinity, which JSON can't express, come out as null.
    const struct {
        Value value;
        const char* expected;
    } cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(0), "0"},
        {Value(-1), "-1"},
        {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Value(1.5), "1.50000000"},
        {Value(0.0), "0.00000000"},
        {Value(2.0), "2.00000000"},
        {Value(0.15), "0.15000000"},
        {Value(-0.15), "-0.15000000"},
        {Value(0.123456789), "0.12345679"},
        {Value(210000000.0), "210000000.00000000"},
        {Value(1e21), "1000000000000000000000.00000000"},
        {Value(std::nan("")), "null"},
        {Value(std::numeric_limits<double>::infinity()), "null"},
        {Value(""), "\"\""},
        {Value("a/b"), "\"a/b\""},
        {Value("\"\\\b\f\n\r\t"), "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {Value(std::string("\x00\x01\x1f\x20\x7e\x7f", 6)), "\"\\u0000\\u0001\\u001F ~\\u007F\""},
        // Every byte of a multi-byte character is escaped on its own.
        {Value("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\\u00C3\\u00A9 \\u00E2\\u0082\\u00AC\""},
        {Value(std::string("\x80\xff", 2)), "\"\\u0080\\u00FF\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Write(c.value), c.expected);
}

TEST(JsonWriter, RealsNeverUseExponents)
{
    const std::string str = Write(Value(1e300));
    EXPECT_EQ(str.find_first_of("eE"), std::string::npos);
    // 1e300 has 301 digits before the point; the point and eight decimals add the other 9.
    EXPECT_EQ(str.size(), 301u + 9u);
    EXPECT_EQ(str.substr(str.size() - 9), ".00000000");
    // Values too small for eight decimals round to zero, but a negative one keeps its sign in the
    // text.
    EXPECT_EQ(Write(Value(1e-300)), "0.00000000");
    EXPECT_EQ(Write(Value(-1e-300)), "-0.00000000");
}

TEST(JsonWriter, ContainersKeepOrderAndRepeatedNames)
{
    // An Object is a sequence of name and value pairs, not a map: members are written in insertion
    // order, and the second "b" is neither merged nor dropped.
    Object obj;
    obj.emplace_back("b", 1);
    obj.emplace_back("a", "x");
    obj.emplace_back("b", Array{Value(), Value(true), Value(2.5)});
    obj.emplace_back("e", Object());
    obj.emplace_back("f", Array());
    EXPECT_EQ(Write(obj), "{\"b\":1,\"a\":\"x\",\"b\":[null,true,2.50000000],\"e\":{},\"f\":[]}");
    // The lookup returns the first match, here 1 rather than the later array. A missing name gives
    // a null value, so this result alone can't tell an absent member from one that holds null.
    EXPECT_EQ(find_value(obj, "b"), Value(1));
    EXPECT_TRUE(find_value(obj, "zz").is_null());

    Object quoted;
    quoted.emplace_back("a\"\n\xc3", 1);
    EXPECT_EQ(Write(quoted), "{\"a\\\"\\n\\u00C3\":1}");

    // The two-argument form appends to the string and leaves its earlier contents in place.
    std::string strOut = "prefix";
    Write(Value(5), strOut);
    EXPECT_EQ(strOut, "prefix5");
}

TEST(JsonWriter, Indented)
{
    // Each level indents by four spaces and names are followed by " : ". An empty container still
    // puts its closing bracket on a new line, at the indentation of the line that opened it.
    Object ab;
    ab.emplace_back("a", 1);
    ab.emplace_back("b", Array());
    EXPECT_EQ(WriteIndented(ab), "{\n    \"a\" : 1,\n    \"b\" : [\n    ]\n}");

    Object inner;
    inner.emplace_back("x", "y");
    inner.emplace_back("z", Object());
    Array arr{Value(inner), Value(1.5), Value()};
    EXPECT_EQ(WriteIndented(arr),
              "[\n"
              "    {\n"
              "        \"x\" : \"y\",\n"
              "        \"z\" : {\n"
              "        }\n"
              "    },\n"
              "    1.50000000,\n"
              "    null\n"
              "]");
    EXPECT_EQ(WriteIndented(Array()), "[\n]");
    EXPECT_EQ(WriteIndented(Object()), "{\n}");
    // A scalar at the top level has the same text as in compact form, with no newline at the end.
    EXPECT_EQ(WriteIndented(Value("s\n")), "\"s\\n\"");
    EXPECT_EQ(WriteIndented(Value(7)), "7");
}

TEST(JsonReader, AcceptedTexts)
{
    // A point or an exponent makes a number real, so "5.0" and "1e2" are real although whole. An
    // integer "-0" loses its sign, while the real "-1e-400" underflows to a zero that keeps it.
    // The surrogate pair D83D DE00 joins to 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four UTF-8
    // bytes; a lone D83D is encoded by itself as the three bytes ED A0 BD.
    const struct {
        const char* text;
        Value_type type;
        const char* written;
    } cases[] = {
        {"5", int_type, "5"},
        {"-0", int_type, "0"},
        {"+5", int_type, "5"},
        {"007", int_type, "7"},
        {"5.0", real_type, "5.00000000"},
        {"5.", real_type, "5.00000000"},
        {".5", real_type, "0.50000000"},
        {"-.5", real_type, "-0.50000000"},
        {"1e2", real_type, "100.00000000"},
        {"1E+2", real_type, "100.00000000"},
        {"25e-1", real_type, "2.50000000"},
        {"1e-400", real_type, "0.00000000"},
        {"-1e-400", real_type, "-0.00000000"},
        {"9223372036854775807", int_type, "9223372036854775807"},
        {"-9223372036854775808", int_type, "-9223372036854775808"},
        {"18446744073709551615", int_type, "18446744073709551615"},
        {" \t\r\n true \n", bool_type, "true"},
        {"false", bool_type, "false"},
        {"null", null_type, "null"},
        {"\"\"", str_type, "\"\""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", str_type, "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
        // One-byte escapes read back to that byte, upper or lower case.
        {"\"\\u00e9\\u00C3\\u0000\"", str_type, "\"\\u00E9\\u00C3\\u0000\""},
        // Higher code points become UTF-8 bytes (each then escaped on output).
        {"\"\\u20AC\"", str_type, "\"\\u00E2\\u0082\\u00AC\""},
        {"\"\\uD83D\\uDE00\"", str_type, "\"\\u00F0\\u009F\\u0098\\u0080\""},
        {"\"\\uD83D\"", str_type, "\"\\u00ED\\u00A0\\u00BD\""},
        {"\"\\uD83Dx\"", str_type, "\"\\u00ED\\u00A0\\u00BDx\""},
        // Raw bytes, control characters and bytes from 128 included.
        {"\"a\tb\xc3\xa9\x7f\"", str_type, "\"a\\tb\\u00C3\\u00A9\\u007F\""},
        {"[]", array_type, "[]"},
        {"[ 1 , [ ] , { } ]", array_type, "[1,[],{}]"},
        {"{}", obj_type, "{}"},
        {"{ \"a\" : 1 , \"a\" : 2 }", obj_type, "{\"a\":1,\"a\":2}"},
    };
    for (const auto& c : cases) {
        Value v = ReadOk(c.text);
        EXPECT_EQ(v.type(), c.type) << c.text;
        EXPECT_EQ(Write(v), c.written) << c.text;
    }
    // The length is given because construction from a plain C string would stop at the embedded
    // NUL: quote, a, NUL, b, quote make 5 bytes.
    std::string strNul("\"a\0b\"", 5);
    Value v = ReadOk(strNul);
    EXPECT_EQ(v.get_str(), std::string("a\0b", 3));
}

TEST(JsonReader, RefusedTexts)
{
    // Integers one step outside the range are refused rather than turned into reals:
    // 18446744073709551616 is the uint64 maximum plus one, and -9223372036854775809 the int64
    // minimum less one. Reals that overflow, such as 1e400, are refused too, unlike those that
    // underflow.
    const char* cases[] = {
        "", " ", "5 5", "5x", "x", "[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{a:1}", "{\"a\"}", "{\"a\":}",
        "{\"a\" 1}", "{1:2}", "[", "]", "{", "}", "[1", "{\"a\":1", "tru", "nul", "True", "NULL",
        "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\", "1e", "1e+", "-", "+", ".", "-.", "e5",
        "NaN", "nan", "Infinity", "-Infinity", "inf", "1e400", "-1e400", "18446744073709551616",
        "-9223372036854775809", "99999999999999999999999", "\"a\" \"b\"", "[1]]", "//", "/* */1",
    };
    for (const char* text : cases) {
        // Starts as 5 so that the null check below proves that a failed Read resets its output; a
        // default value would be null already.
        Value v(5);
        EXPECT_FALSE(Read(text, v)) << "accepted: " << text;
        EXPECT_TRUE(v.is_null()) << text;
    }
}

TEST(JsonReader, NestingIsCapped)
{
    for (const char* pair : {"[]", "{}"}) {
        // Builds text already in the writer's compact form, so it can be compared with Write
        // directly. A depth of 2 gives [[0]] for "[]" and {"k":{"k":0}} for "{}".
        auto Nested = [&](unsigned int nDepth) {
            std::string str;
            for (unsigned int i = 0; i < nDepth; i++)
                str += pair[0] == '[' ? "[" : "{\"k\":";
            // The innermost scalar doesn't count towards the depth: MAX_JSON_DEPTH containers
            // around it are still accepted, and one more is refused.
            str += "0";
            for (unsigned int i = 0; i < nDepth; i++)
                str += pair[1];
            return str;
        };
        Value v;
        EXPECT_TRUE(Read(Nested(MAX_JSON_DEPTH), v)) << pair;
        // The writer gives back what was read.
        EXPECT_EQ(Write(v), Nested(MAX_JSON_DEPTH));
        EXPECT_FALSE(Read(Nested(MAX_JSON_DEPTH + 1), v)) << pair;
        // Far deeper text is refused without exhausting the stack.
        EXPECT_FALSE(Read(Nested(1000000), v)) << pair;
    }
    // An unterminated deep text too.
    Value v;
    EXPECT_FALSE(Read(std::string(1000000, '['), v));
}

TEST(JsonValue, AccessorErrorTexts)
{
    // A wrong kind is reported as plain "int" whatever integer width was asked for, while a range
    // error names the width. The two get_int range cases lie just outside 32 bits: 2147483648 and
    // -2147483649.
    const struct {
        Value value;
        std::function<void(const Value&)> access;
        const char* what;
    } cases[] = {
        {Value(1), [](const Value& v) { v.get_str(); }, "value is type int, expected str"},
        {Value("1"), [](const Value& v) { v.get_int(); }, "value is type str, expected int"},
        {Value("1"), [](const Value& v) { v.get_real(); }, "value is type str, expected real"},
        {Value(1.0), [](const Value& v) { v.get_int64(); }, "value is type real, expected int"},
        {Value(Array()), [](const Value& v) { v.get_obj(); }, "value is type array, expected obj"},
        {Value(Object()), [](const Value& v) { v.get_array(); }, "value is type obj, expected array"},
        {Value(), [](const Value& v) { v.get_bool(); }, "value is type null, expected bool"},
        {Value(true), [](const Value& v) { v.get_uint64(); }, "value is type bool, expected int"},
        {Value(int64_t(1) << 31), [](const Value& v) { v.get_int(); }, "value is out of range for int"},
        {Value(-(int64_t(1) << 31) - 1), [](const Value& v) { v.get_int(); }, "value is out of range for int"},
        {Value(std::numeric_limits<uint64_t>::max()), [](const Value& v) { v.get_int64(); },
         "value is out of range for int64"},
        {Value(-1), [](const Value& v) { v.get_uint64(); }, "value is out of range for uint64"},
    };
    for (const auto& c : cases) {
        // Caught by hand instead of with EXPECT_THROW because the message text is compared as
        // well. ADD_FAILURE records the missing exception without throwing, so the remaining cases
        // still run.
        try {
            c.access(c.value);
            ADD_FAILURE() << "no error for " << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
    // The kind error is its own class, a std::runtime_error.
    EXPECT_THROW(Value(1).get_str(), TypeError);

    EXPECT_EQ(Value(INT32_MAX).get_int(), INT32_MAX);
    EXPECT_EQ(Value(INT32_MIN).get_int(), INT32_MIN);
    // The conversion goes one way: an int can be read as a real, but the table above shows
    // get_int64 refusing a real.
    EXPECT_EQ(Value(7).get_real(), 7.0);
    EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).get_uint64(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(Value(uint64_t(5)).type(), int_type);
    // Integers compare by number, whichever C++ type they were built from, but an int never equals
    // a real here, even when both are 1.
    EXPECT_EQ(Value(uint64_t(5)), Value(5));
    EXPECT_NE(Value(1), Value(1.0));
    // A string literal converts to bool by a built-in conversion, which C++ prefers over a
    // user-defined one to std::string, so this would break if Value lost its handling of character
    // pointers.
    EXPECT_EQ(Value("x").type(), str_type); // not bool
    EXPECT_STREQ(TypeName(obj_type), "obj");
    EXPECT_STREQ(TypeName(null_type), "null");
}

// A random value whose strings hold any byte and whose reals have any bits.
Value RandomValue(std::mt19937_64& rng, int nDepth)
{
    // Kinds 5 and 6 are the containers. Beyond depth 3 only scalars are drawn, which ends the
    // recursion.
    std::uniform_int_distribution<int> kind(0, nDepth > 3 ? 4 : 6);
    auto RandomString = [&]() {
        std::string str(rng() % 12, ' ');
        for (char& c : str)
            c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 26);
        return str;
    };
    switch (kind(rng)) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    case 2: return Value(static_cast<int64_t>(rng()));
    case 3: {
        double d;
        // Random bits with an all-ones exponent are NaN or infinity; they are drawn again because
        // the writer would turn them into null and no real would be tested.
        do {
            uint64_t bits = rng();
            std::memcpy(&d, &bits, sizeof(d));
        } while (!std::isfinite(d));
        // Half the reals keep their raw bits and so cover extreme magnitudes; the others run from
        // 0 to 99999.999999 in steps of a millionth.
        return Value(rng() % 2 ? d : static_cast<double>(static_cast<int64_t>(rng() % 100000000000)) / 1e6);
    }
    case 4: return Value(RandomString());
    case 5: {
        Array arr;
        // The count, 0 to 4, is drawn once in the initializer; drawing it in the condition would
        // take a new number on each pass.
        for (size_t i = rng() % 5; i > 0; i--)
            arr.push_back(RandomValue(rng, nDepth + 1));
        return arr;
    }
    default: {
        Object obj;
        for (size_t i = rng() % 5; i > 0; i--)
            obj.emplace_back(RandomString(), RandomValue(rng, nDepth + 1));
        return obj;
    }
    }
}

TEST(JsonRoundTrip, WrittenTextReadsBackToTheSameBytes)
{
    // The fixed seed makes a failing run repeatable.
    std::mt19937_64 rng(20240601);
    for (int i = 0; i < 2000; i++) {
        const Value v = RandomValue(rng, 0);
        const std::string str = Write(v);
        Value v2;
        ASSERT_TRUE(Read(str, v2)) << str;
        // Texts are compared, not values, because eight decimals can lose digits of a real. Once
        // rounded, the value has to print the same way again.
        EXPECT_EQ(Write(v2), str);
        Value v3;
        // Reading the indented form has to lead back to the compact text, so the two layouts may
        // differ in whitespace only.
        ASSERT_TRUE(Read(WriteIndented(v), v3));
        EXPECT_EQ(Write(v3), str);
    }
}

// ---------------------------------------------------------------------------
// Oracle: an independent JSON library, on documents both model alike
// (ASCII strings, no repeated names).

bool SameAsOracle(const Value& v, const nlohmann::json& j)
{
    switch (v.type()) {
    case null_type: return j.is_null();
    case bool_type: return j.is_boolean() && j.get<bool>() == v.get_bool();
    case int_type:
        if (v.is_uint64())
            return j.is_number_unsigned() && j.get<uint64_t>() == v.get_uint64();
        // The other library's is_number_integer also holds for its unsigned numbers, so this
        // accepts both a generated signed value and a parsed non-negative one, which it stores as
        // unsigned.
        return j.is_number_integer() && j.get<int64_t>() == v.get_int64();
    // The writer's rounding moves a real by up to half a unit of the eighth decimal, 5e-9. Above
    // magnitude 1 the allowance grows with the value: at 200 it is 1e-6.
    case real_type: return j.is_number_float() && std::fabs(j.get<double>() - v.get_real()) <= 5e-9 * std::max(1.0, std::fabs(v.get_real()));
    case str_type: return j.is_string() && j.get<std::string>() == v.get_str();
    case array_type: {
        const Array& arr = v.get_array();
        // The sizes are compared first because indexing a const array of the other library past
        // its end is undefined.
        if (!j.is_array() || j.size() != arr.size())
            return false;
        for (size_t i = 0; i < arr.size(); i++)
            if (!SameAsOracle(arr[i], j[i]))
                return false;
        return true;
    }
    case obj_type: {
        const Object& obj = v.get_obj();
        // With no repeated names, equal sizes and every name of v being present mean that both
        // hold the same set. Order isn't compared, since the other library sorts its names by
        // default.
        if (!j.is_object() || j.size() != obj.size())
            return false;
        for (const Pair& pair : obj)
            if (!j.contains(pair.first) || !SameAsOracle(pair.second, j.at(pair.first)))
                return false;
        return true;
    }
    }
    return false;
}

nlohmann::json RandomOracleDocument(std::mt19937_64& rng, int nDepth)
{
    // Bytes stay within 1 to 127. Our writer escapes each byte of a multi-byte character
    // separately, which the other library would read as several characters.
    auto RandomAscii = [&]() {
        std::string str(rng() % 10, ' ');
        for (char& c : str)
            c = static_cast<char>(1 + rng() % 127); // controls, quotes, backslashes, DEL
        return str;
    };
    switch (rng() % (nDepth > 3 ? 5 : 7)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<int64_t>(rng());
    // Gives values from -1e8 to just under 1e8 with about four decimals, which the writer's eight
    // can hold.
    case 3: return static_cast<double>(static_cast<int64_t>(rng() % 2000000000000)) / 1e4 - 1e8;
    case 4: return RandomAscii();
    case 5: {
        // Made an array explicitly because a default-constructed value is null and would stay null
        // when the count drawn is 0. The object below needs the same.
        nlohmann::json arr = nlohmann::json::array();
        for (size_t i = rng() % 5; i > 0; i--)
            arr.push_back(RandomOracleDocument(rng, nDepth + 1));
        return arr;
    }
    default: {
        nlohmann::json obj = nlohmann::json::object();
        // Assigning by name overwrites an earlier member with that name, which keeps names unique,
        // so the object may end up smaller than the count drawn.
        for (size_t i = rng() % 5; i > 0; i--)
            obj[RandomAscii()] = RandomOracleDocument(rng, nDepth + 1);
        return obj;
    }
    }
}

TEST(JsonOracle, ReaderAndWriterAgreeWithAnIndependentLibrary)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; i++) {
        const nlohmann::json doc = RandomOracleDocument(rng, 0);
        // Our reader on the other library's text, compact and indented.
        Value v;
        ASSERT_TRUE(Read(doc.dump(), v)) << doc.dump();
        EXPECT_TRUE(SameAsOracle(v, doc)) << doc.dump();
        // Reads into the same v, so the result must replace the compact one rather than add to it.
        // The checks below then write this value.
        ASSERT_TRUE(Read(doc.dump(2), v)) << doc.dump(2);
        EXPECT_TRUE(SameAsOracle(v, doc)) << doc.dump(2);
        // The other library on our texts.
        const nlohmann::json back = nlohmann::json::parse(Write(v));
        EXPECT_TRUE(SameAsOracle(v, back)) << Write(v);
        // parse throws on malformed text, so output that isn't valid JSON fails the test even
        // before the comparison.
        EXPECT_TRUE(SameAsOracle(v, nlohmann::json::parse(WriteIndented(v)))) << WriteIndented(v);
    }
}

} // namespace
