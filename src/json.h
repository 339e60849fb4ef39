// json.h - the JSON values of the RPC layer, their two written forms and the
// reader.
//
// Owns: the value type (json::Value with its object and array forms), the
// compact wire writer, the indented writer of the command-line client and
// the reader. No global state except the shared null value Value::null; no
// locks. A Value is an ordinary value type: copy it, move it, and share it
// between threads only as other standard containers are shared.
//
// Data model: seven kinds, in this order, with the names that error texts
// use: object "obj", array "array", string "str", boolean "bool", integer
// "int", real "real", null "null".
//  - An object is an ordered list of (name, value) pairs: members keep the
//    order in which they were added or read, and a name may occur more than
//    once (several results carry a repeated name, and some commands must see
//    a repeated address). Lookup by name (find_value) takes the first
//    occurrence.
//  - Strings are byte strings: any byte, NUL included; nothing checks or
//    assumes UTF-8.
//  - An integer is a signed 64-bit number, or an unsigned one above the
//    signed range; a real is a double. Which of the two a number is, is
//    fixed by how it was made (or by its literal when read) and never
//    changes by itself: 1 and 1.0 are different values.
//
// Accessors: get_<kind> on a value of another kind throws json::TypeError
// (a std::runtime_error) with the text "value is type <actual>, expected
// <wanted>"; the RPC dispatcher reports it as a command failure. get_real
// also reads an integer. An integer read through a narrower accessor than
// it fits (get_int above 32 bits, get_int64 above the signed range,
// get_uint64 of a negative number) throws std::runtime_error "value is out
// of range for <accessor kind>" instead of wrapping around.
//
// Compact form (the wire; Write): no blank or line break between tokens;
// members in order; integers in decimal; true, false, null as words; reals
// in fixed notation with exactly eight decimals (1.5 -> 1.50000000, never an
// exponent); a real that is not finite, which no reader produces, is written
// as null so that the text stays JSON. Strings escape quote, backslash,
// backspace, form feed, line feed, carriage return and tab with their
// two-character escapes, and every other byte below 32, the byte 127 and
// every byte from 128 up as \u00XX (upper-case hex), one escape per byte; the
// slash is not escaped.
//
// Indented form (the client's output; WriteIndented): the compact form with
// white space added: a non-empty or empty object or array opens with its
// bracket and a line feed, each member or element stands on its own line
// indented by four blanks per level and ends with a comma when another
// follows, an object member is written as name, " : ", value, and the
// closing bracket stands on its own line at the enclosing level. So
// {"a":1,"b":[]} becomes "{\n    \"a\" : 1,\n    \"b\" : [\n    ]\n}".
//
// Reader (Read): one value of any kind, with white space (blank, tab, line
// feed, carriage return) around it and nothing else after it.
//  - Numbers: an optional sign ("+" is taken too), digits, optionally a dot
//    with digits and an exponent; leading zeros and a dot with digits on one
//    side only (".5", "5.") are taken. A literal with a dot or an exponent is
//    a real, any other an integer. An integer outside the 64-bit range, or a
//    real beyond the double range, is refused; a real too small for a double
//    reads as zero.
//  - Strings: the escapes above plus \/ and \uXXXX. \u0000 to \u00FF give the
//    single byte of that value, so the writer's escapes read back byte for
//    byte; higher code points give their UTF-8 bytes (a valid surrogate pair
//    gives one 4-byte character, a lone surrogate its 3-byte form). Raw bytes
//    other than quote and backslash, from 128 up included, are taken as they
//    are.
//  - Objects and arrays nest at most MAX_JSON_DEPTH levels; deeper text is
//    refused like any other malformed text (the reader recurses, so the cap
//    bounds its stack).
//  - Anything else is refused: Read returns false and leaves the output
//    value null.
//
// What the reader accepts, the writer writes so that reading its output and
// writing again gives the same bytes.
#ifndef KOVRELD_JSON_H
#define KOVRELD_JSON_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace json {

enum Value_type {
    obj_type,
    array_type,
    str_type,
    bool_type,
    int_type,
    real_type,
    null_type,
};

// "obj", "array", "str", "bool", "int", "real", "null".
const char* TypeName(Value_type type);

// Thrown by an accessor used on a value of another kind.
class TypeError : public std::runtime_error
{
public:
    TypeError(Value_type actual, Value_type wanted);
};

class Value;
typedef std::pair<std::string, Value> Pair;
typedef std::vector<Pair> Object;
typedef std::vector<Value> Array;

// Deepest nesting of objects and arrays the reader accepts (a lone scalar
// is depth 0, "[]" depth 1).
static const unsigned int MAX_JSON_DEPTH = 512;

class Value
{
public:
    // The shared null value (find_value's answer for an absent member).
    static const Value null;

    Value() noexcept : v(std::in_place_index<NULL_INDEX>) {}
    Value(const char* psz) : v(std::in_place_index<STR_INDEX>, psz) {}
    Value(const std::string& str) : v(std::in_place_index<STR_INDEX>, str) {}
    Value(std::string&& str) noexcept : v(std::in_place_index<STR_INDEX>, std::move(str)) {}
    Value(bool f) noexcept : v(std::in_place_index<BOOL_INDEX>, f) {}
    Value(double d) noexcept : v(std::in_place_index<REAL_INDEX>, d) {}
    Value(const Object& obj) : v(std::in_place_index<OBJ_INDEX>, obj) {}
    Value(Object&& obj) noexcept : v(std::in_place_index<OBJ_INDEX>, std::move(obj)) {}
    Value(const Array& arr) : v(std::in_place_index<ARRAY_INDEX>, arr) {}
    Value(Array&& arr) noexcept : v(std::in_place_index<ARRAY_INDEX>, std::move(arr)) {}

    // Any signed or unsigned integer type (char types included, bool not).
    template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                                       std::is_signed<T>::value,
                                                   int>::type = 0>
    Value(T n) noexcept : v(std::in_place_index<INT_INDEX>, static_cast<int64_t>(n))
    {
    }
    template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                                       std::is_unsigned<T>::value,
                                                   int>::type = 0>
    Value(T n) noexcept : v(FromUnsigned(static_cast<uint64_t>(n)))
    {
    }

    Value_type type() const noexcept
    {
        size_t i = v.index();
        return i == UINT_INDEX ? int_type : static_cast<Value_type>(i);
    }
    bool is_null() const noexcept { return v.index() == NULL_INDEX; }
    // An integer above the signed 64-bit range (readable by get_uint64 only).
    bool is_uint64() const noexcept { return v.index() == UINT_INDEX; }

    const std::string& get_str() const;
    const Object& get_obj() const;
    Object& get_obj();
    const Array& get_array() const;
    Array& get_array();
    bool get_bool() const;
    int get_int() const;
    int64_t get_int64() const;
    uint64_t get_uint64() const;
    double get_real() const;

    // Same kind and same content (1 and 1.0 differ; objects compare member
    // by member in order).
    bool operator==(const Value& other) const { return v == other.v; }
    bool operator!=(const Value& other) const { return !(v == other.v); }

private:
    // Alternative indexes follow Value_type; an integer above the signed
    // 64-bit range is kept in the extra last alternative, so that every
    // integer has exactly one representation.
    enum {
        OBJ_INDEX = obj_type,
        ARRAY_INDEX = array_type,
        STR_INDEX = str_type,
        BOOL_INDEX = bool_type,
        INT_INDEX = int_type,
        REAL_INDEX = real_type,
        NULL_INDEX = null_type,
        UINT_INDEX,
    };
    typedef std::variant<Object, Array, std::string, bool, int64_t, double, std::monostate, uint64_t> Storage;
    Storage v;

    static Storage FromUnsigned(uint64_t n) noexcept
    {
        if (n <= static_cast<uint64_t>(INT64_MAX))
            return Storage(std::in_place_index<INT_INDEX>, static_cast<int64_t>(n));
        return Storage(std::in_place_index<UINT_INDEX>, n);
    }
    void CheckType(Value_type wanted) const;
};

// The value of the first member named strName, or Value::null when the
// object has none.
const Value& find_value(const Object& obj, const std::string& strName);

// Compact form; the second overload appends to strOut.
std::string Write(const Value& value);
void Write(const Value& value, std::string& strOut);

// Indented form (no line feed after the last bracket).
std::string WriteIndented(const Value& value);

// Reads one JSON text. On failure returns false with valueRet null.
bool Read(const std::string& str, Value& valueRet);
bool Read(const char* pbegin, const char* pend, Value& valueRet);

} // namespace json

#endif // KOVRELD_JSON_H
