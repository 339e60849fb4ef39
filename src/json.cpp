// json.cpp - JSON values, writers and reader (see json.h).
#include "json.h"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>

namespace json {

// Default-constructed, so it holds the null alternative. find_value returns a reference to this
// object, and being const it cannot be altered through that reference.
const Value Value::null;

// The returned pointers are string literals, so a caller may keep them without owning or freeing
// them. TypeError builds its message from these names, so changing one changes the error text.
const char* TypeName(Value_type type)
{
    switch (type) {
    case obj_type: return "obj";
    case array_type: return "array";
    case str_type: return "str";
    case bool_type: return "bool";
    case int_type: return "int";
    case real_type: return "real";
    case null_type: return "null";
    }
    // Reached only when the argument is none of the enumerators, for instance after a cast from a
    // stray number.
    return "unknown";
}

// The actual kind comes first: get_str on an integer yields "value is type int, expected str".
TypeError::TypeError(Value_type actual, Value_type wanted)
    : std::runtime_error(std::string("value is type ") + TypeName(actual) + ", expected " + TypeName(wanted))
{
}

// ---------------------------------------------------------------------------
// Accessors

void Value::CheckType(Value_type wanted) const
{
    if (type() != wanted)
        throw TypeError(type(), wanted);
}

const std::string& Value::get_str() const
{
    CheckType(str_type);
    return std::get<STR_INDEX>(v);
}

const Object& Value::get_obj() const
{
    CheckType(obj_type);
    return std::get<OBJ_INDEX>(v);
}

Object& Value::get_obj()
{
    CheckType(obj_type);
    return std::get<OBJ_INDEX>(v);
}

const Array& Value::get_array() const
{
    CheckType(array_type);
    return std::get<ARRAY_INDEX>(v);
}

Array& Value::get_array()
{
    CheckType(array_type);
    return std::get<ARRAY_INDEX>(v);
}

bool Value::get_bool() const
{
    CheckType(bool_type);
    return std::get<BOOL_INDEX>(v);
}

int Value::get_int() const
{
    CheckType(int_type);
    // An integer in the unsigned alternative is above INT64_MAX and so cannot fit. Testing it
    // first also keeps std::get<INT_INDEX> from throwing std::bad_variant_access in place of the
    // range error.
    if (v.index() == UINT_INDEX)
        throw std::runtime_error("value is out of range for int");
    int64_t n = std::get<INT_INDEX>(v);
    if (n < INT_MIN || n > INT_MAX)
        throw std::runtime_error("value is out of range for int");
    return static_cast<int>(n);
}

int64_t Value::get_int64() const
{
    CheckType(int_type);
    if (v.index() == UINT_INDEX)
        throw std::runtime_error("value is out of range for int64");
    return std::get<INT_INDEX>(v);
}

uint64_t Value::get_uint64() const
{
    // Both alternatives can serve here. 5 sits in the signed one even when built from an unsigned
    // type and is cast at the end; 9223372036854775808 sits in the unsigned one and is returned
    // directly.
    CheckType(int_type);
    if (v.index() == UINT_INDEX)
        return std::get<UINT_INDEX>(v);
    int64_t n = std::get<INT_INDEX>(v);
    if (n < 0)
        throw std::runtime_error("value is out of range for uint64");
    return static_cast<uint64_t>(n);
}

// Does not go through CheckType, because integers are accepted as well. Integers beyond 2^53 may
// be rounded: 9007199254740993 comes back as 9007199254740992.
double Value::get_real() const
{
    switch (v.index()) {
    case REAL_INDEX: return std::get<REAL_INDEX>(v);
    case INT_INDEX: return static_cast<double>(std::get<INT_INDEX>(v));
    case UINT_INDEX: return static_cast<double>(std::get<UINT_INDEX>(v));
    }
    throw TypeError(type(), real_type);
}

// Linear scan, so the cost grows with the number of members. The result refers into obj, or to the
// shared null, and must not be used after obj is destroyed or changed in a way that moves its
// members. A member stored as null looks the same as an absent one unless the addresses are
// compared.
const Value& find_value(const Object& obj, const std::string& strName)
{
    for (const Pair& pair : obj)
        if (pair.first == strName)
            return pair.second;
    return Value::null;
}

// ---------------------------------------------------------------------------
// Writers

namespace {

// For each byte: 0 when it is written as it is, else the character after the
// backslash of its escape ('u' for the six-character form \u00XX).
constexpr std::array<char, 256> MakeEscapes()
{
    std::array<char, 256> a{};
    for (int c = 0; c < 32; c++)
        a[c] = 'u';
    for (int c = 127; c < 256; c++)
        a[c] = 'u';
    // These assignments must follow the loops: backspace, tab, line feed, form feed and carriage
    // return lie below 32 and were just marked 'u', which the short forms replace.
    a['"'] = '"';
    a['\\'] = '\\';
    a['\b'] = 'b';
    a['\f'] = 'f';
    a['\n'] = 'n';
    a['\r'] = 'r';
    a['\t'] = 't';
    return a;
}
constexpr std::array<char, 256> ESCAPES = MakeEscapes();

// Copies unescaped stretches in one append instead of byte by byte. run marks the start of the
// stretch not yet written; a byte that needs an escape first flushes it, then moves run past
// itself. For a, line feed, b the appends are "a", "\n" as two characters, and "b" after the loop.
void WriteString(const std::string& str, std::string& out)
{
    static const char HEX[] = "0123456789ABCDEF";
    out.push_back('"');
    const char* p = str.data();
    const char* const end = p + str.size();
    const char* run = p;
    for (; p != end; ++p) {
        // Without the cast, a byte from 128 up would be negative where char is signed and would
        // index outside the table.
        const unsigned char c = static_cast<unsigned char>(*p);
        const char e = ESCAPES[c];
        if (e == 0)
            continue;
        out.append(run, p - run);
        if (e == 'u') {
            const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
            out.append(esc, 6);
        } else {
            const char esc[2] = {'\\', e};
            out.append(esc, 2);
        }
        run = p + 1;
    }
    out.append(run, end - run);
    out.push_back('"');
}

template <typename T>
void WriteInteger(T n, std::string& out)
{
    // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
    // each, so the conversion cannot run out of room and its error code need not be tested.
    char buf[24];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), n);
    out.append(buf, r.ptr - buf);
}

// std::to_chars ignores the locale, so the decimal separator is a dot everywhere. Digits past the
// eighth decimal are rounded away: 0.123456789 is written as 0.12345679, which reads back to a
// value that is written the same way again.
void WriteReal(double d, std::string& out)
{
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // The largest double has 309 integer digits; sign, dot and 8 decimals.
    char buf[330];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 8);
    out.append(buf, r.ptr - buf);
}

// Walks a value recursively and appends its text to a string it only refers to, so that string
// must outlive the writer. One walk serves both forms; fIndent decides whether white space is
// added.
class Writer
{
public:
    Writer(std::string& outIn, bool fIndentIn) : out(outIn), fIndent(fIndentIn) {}

    // nLevel is the level of the line this value stands on; its members are indented one level
    // deeper and its closing bracket returns to nLevel. The first line is not indented here, since
    // the caller has already placed the cursor.
    void WriteValue(const Value& value, unsigned int nLevel)
    {
        switch (value.type()) {
        case obj_type: {
            const Object& obj = value.get_obj();
            Open('{');
            for (size_t i = 0; i < obj.size(); i++) {
                if (fIndent)
                    Indent(nLevel + 1);
                WriteString(obj[i].first, out);
                if (fIndent)
                    out.append(" : ", 3);
                else
                    out.push_back(':');
                WriteValue(obj[i].second, nLevel + 1);
                Separate(i + 1 < obj.size());
            }
            Close('}', nLevel);
            break;
        }
        case array_type: {
            const Array& arr = value.get_array();
            Open('[');
            for (size_t i = 0; i < arr.size(); i++) {
                if (fIndent)
                    Indent(nLevel + 1);
                WriteValue(arr[i], nLevel + 1);
                Separate(i + 1 < arr.size());
            }
            Close(']', nLevel);
            break;
        }
        case str_type:
            WriteString(value.get_str(), out);
            break;
        case bool_type:
            out.append(value.get_bool() ? "true" : "false");
            break;
        case int_type:
            // Choosing by alternative is required: get_int64 throws for an integer above the
            // signed range.
            if (value.is_uint64())
                WriteInteger(value.get_uint64(), out);
            else
                WriteInteger(value.get_int64(), out);
            break;
        case real_type:
            WriteReal(value.get_real(), out);
            break;
        case null_type:
            out.append("null");
            break;
        }
    }

private:
    std::string& out;
    const bool fIndent;

    void Indent(unsigned int nLevel) { out.append(4 * static_cast<size_t>(nLevel), ' '); }
    void Open(char c)
    {
        out.push_back(c);
        if (fIndent)
            out.push_back('\n');
    }
    // In the indented form the line ends after the last element too, so that Close can start its
    // bracket on a fresh line. For an empty container the line feed from Open does the same job.
    void Separate(bool fMore)
    {
        if (fMore)
            out.push_back(',');
        if (fIndent)
            out.push_back('\n');
    }
    void Close(char c, unsigned int nLevel)
    {
        if (fIndent)
            Indent(nLevel);
        out.push_back(c);
    }
};

} // namespace

void Write(const Value& value, std::string& strOut)
{
    Writer(strOut, false).WriteValue(value, 0);
}

// Starts from an empty string, unlike the appending overload it calls, which keeps whatever the
// string already holds.
std::string Write(const Value& value)
{
    std::string str;
    Write(value, str);
    return str;
}

std::string WriteIndented(const Value& value)
{
    std::string str;
    Writer(str, true).WriteValue(value, 0);
    return str;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit; ReadHex4 depends on that being negative.
inline int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits the code point into groups of six bits, lowest last, behind a lead byte that tells the
// length. 0x20AC takes three bytes: 0xE0|0x2 is E2, 0x80|0x02 is 82, 0x80|0x2C is AC. Surrogates
// are not filtered out, which gives a lone one its three-byte form.
void AppendUtf8(std::string& str, unsigned int cp)
{
    if (cp < 0x80) {
        str.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        str.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        str.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        str.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        str.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        str.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        str.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        str.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        str.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        str.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Recursive descent over the text between p and pend, which it neither owns nor copies. Methods
// share the cursor p and leave it just behind what they accepted. The text needs no terminating
// NUL, so p must be compared with pend before it is read. Once a method returns false the whole
// parse is given up, except where ReadString steps back from a failed surrogate pair.
class Reader
{
public:
    Reader(const char* pbegin, const char* pendIn) : p(pbegin), pend(pendIn) {}

    bool ReadDocument(Value& value)
    {
        SkipSpace();
        if (!ReadValue(value, 0))
            return false;
        SkipSpace();
        // Leftover text is a failure even though value has been filled by then: "1 2" stores 1 and
        // returns false. Read clears the value again in that case.
        return p == pend;
    }

private:
    const char* p;
    const char* const pend;

    void SkipSpace()
    {
        while (p != pend && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }

    bool ReadWord(const char* pszWord, size_t nLen)
    {
        // The length test comes first so that the comparison cannot run past pend. What follows
        // the word is not checked here: in "truex" the x is left for the caller, which finds
        // neither a separator nor the end.
        if (static_cast<size_t>(pend - p) < nLen || std::char_traits<char>::compare(p, pszWord, nLen) != 0)
            return false;
        p += nLen;
        return true;
    }

    // nDepth: containers open around this value.
    bool ReadValue(Value& value, unsigned int nDepth)
    {
        if (p == pend)
            return false;
        switch (*p) {
        case '{':
            // The container being opened counts itself, so a top-level "[]" arrives with depth 1.
            return ReadObject(value, nDepth + 1);
        case '[':
            return ReadArray(value, nDepth + 1);
        case '"': {
            std::string str;
            if (!ReadString(str))
                return false;
            value = Value(std::move(str));
            return true;
        }
        case 't':
            if (!ReadWord("true", 4))
                return false;
            value = Value(true);
            return true;
        case 'f':
            if (!ReadWord("false", 5))
                return false;
            value = Value(false);
            return true;
        case 'n':
            if (!ReadWord("null", 4))
                return false;
            value = Value();
            return true;
        default:
            // Takes digits, signs and a leading dot, and also every character that starts no
            // value; ReadNumber refuses the latter because it finds no digit.
            return ReadNumber(value);
        }
    }

    // The elements of an object or array, p at its opening bracket:
    // readElement reads one element (p at its first character), then a
    // comma or the closing bracket follows.
    template <typename ReadElement>
    bool ReadElements(char cClose, unsigned int nDepth, ReadElement readElement)
    {
        // Tested before anything inside the container is read, so the recursion stops at the
        // limit: depth 512 passes, 513 does not.
        if (nDepth > MAX_JSON_DEPTH)
            return false;
        ++p;
        SkipSpace();
        // The only place where a closing bracket is accepted without an element before it. After a
        // comma the loop demands another element, so "[1,]" fails when readElement meets the
        // bracket.
        if (p != pend && *p == cClose) {
            ++p;
            return true;
        }
        while (true) {
            SkipSpace();
            if (!readElement())
                return false;
            SkipSpace();
            if (p == pend)
                return false;
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p != cClose)
                return false;
            ++p;
            return true;
        }
    }

    bool ReadObject(Value& value, unsigned int nDepth)
    {
        Object obj;
        bool fOk = ReadElements('}', nDepth, [&]() {
            if (p == pend || *p != '"')
                return false;
            // The member is added first and then filled in place, which saves moving it in. The
            // reference to its value stays valid during the nested read because deeper levels
            // append only to their own containers. After a failure the partly filled object is
            // dropped and value is left alone.
            obj.emplace_back();
            if (!ReadString(obj.back().first))
                return false;
            SkipSpace();
            if (p == pend || *p != ':')
                return false;
            ++p;
            SkipSpace();
            return ReadValue(obj.back().second, nDepth);
        });
        if (fOk)
            value = Value(std::move(obj));
        return fOk;
    }

    bool ReadArray(Value& value, unsigned int nDepth)
    {
        Array arr;
        bool fOk = ReadElements(']', nDepth, [&]() {
            arr.emplace_back();
            return ReadValue(arr.back(), nDepth);
        });
        if (fOk)
            value = Value(std::move(arr));
        return fOk;
    }

    // Four hex digits at p; advances only on success.
    bool ReadHex4(unsigned int& n)
    {
        if (pend - p < 4)
            return false;
        // Each digit shifts the earlier ones up by four bits: "00E9" gives 14 * 16 + 9 = 233. On
        // failure n may hold a partial result, so callers must not use it then.
        n = 0;
        for (int i = 0; i < 4; i++) {
            int h = HexValue(p[i]);
            if (h < 0)
                return false;
            n = (n << 4) | static_cast<unsigned int>(h);
        }
        p += 4;
        return true;
    }

    // p at the opening quote.
    bool ReadString(std::string& str)
    {
        ++p;
        while (true) {
            const char* run = p;
            while (p != pend && *p != '"' && *p != '\\')
                ++p;
            str.append(run, p - run);
            if (p == pend)
                return false;
            if (*p == '"') {
                ++p;
                return true;
            }
            ++p; // backslash
            if (p == pend)
                return false;
            // The increment steps over the escape letter, so for 'u' the cursor is already at the
            // first hex digit, as ReadHex4 expects.
            switch (*p++) {
            case '"': str.push_back('"'); break;
            case '\\': str.push_back('\\'); break;
            case '/': str.push_back('/'); break;
            case 'b': str.push_back('\b'); break;
            case 'f': str.push_back('\f'); break;
            case 'n': str.push_back('\n'); break;
            case 'r': str.push_back('\r'); break;
            case 't': str.push_back('\t'); break;
            case 'u': {
                unsigned int cp;
                if (!ReadHex4(cp))
                    return false;
                if (cp < 0x100) {
                    // The writer's one-byte escape: back to that byte.
                    str.push_back(static_cast<char>(cp));
                    break;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF && pend - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    const char* pSave = p;
                    p += 2;
                    unsigned int lo;
                    if (ReadHex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    else
                        p = pSave;
                }
                AppendUtf8(str, cp);
                break;
            }
            default:
                return false;
            }
        }
    }

    // Scans the literal by hand to find its end and whether it is a real, then converts exactly
    // that stretch. The caller guarantees that p is not at the end, so the first character may be
    // read unchecked.
    bool ReadNumber(Value& value)
    {
        const char* const pStart = p;
        bool fNegative = false;
        if (*p == '-' || *p == '+') {
            fNegative = *p == '-';
            ++p;
        }
        const char* const pDigits = p;
        size_t nIntDigits = 0, nFracDigits = 0;
        bool fReal = false;
        while (p != pend && IsDigit(*p)) {
            ++p;
            ++nIntDigits;
        }
        if (p != pend && *p == '.') {
            fReal = true;
            ++p;
            while (p != pend && IsDigit(*p)) {
                ++p;
                ++nFracDigits;
            }
        }
        // At least one digit is needed on either side of the dot, which refuses ".", "-" and any
        // character that starts no number.
        if (nIntDigits + nFracDigits == 0)
            return false;
        const char* const pMantissaEnd = p;
        int64_t nExponent = 0;
        if (p != pend && (*p == 'e' || *p == 'E')) {
            fReal = true;
            ++p;
            bool fExpNegative = false;
            if (p != pend && (*p == '+' || *p == '-')) {
                fExpNegative = *p == '-';
                ++p;
            }
            const char* pExp = p;
            while (p != pend && IsDigit(*p)) {
                // Further digits are skipped once the value reaches 1000000000, so a long exponent
                // cannot overflow: 12345678901 stops at 1234567890. This number only serves the
                // range decision below; the conversion reads the exponent from the text.
                if (nExponent < 1000000000)
                    nExponent = nExponent * 10 + (*p - '0');
                ++p;
            }
            // Refuses an exponent mark without digits, such as "1e" or "1e+".
            if (p == pExp)
                return false;
            if (fExpNegative)
                nExponent = -nExponent;
        }
        // The conversions take a leading minus but no plus.
        const char* const pFirst = fNegative ? pStart : pDigits;

        // Signed is tried first, so an integer that fits gets the signed alternative.
        // 9223372036854775808 overflows it and is retried as unsigned; 18446744073709551616 fails
        // both, and a negative number is not retried.
        if (!fReal) {
            int64_t n;
            std::from_chars_result r = std::from_chars(pFirst, p, n);
            if (r.ec == std::errc() && r.ptr == p) {
                value = Value(n);
                return true;
            }
            if (r.ec == std::errc::result_out_of_range && !fNegative) {
                uint64_t u;
                r = std::from_chars(pDigits, p, u);
                if (r.ec == std::errc() && r.ptr == p) {
                    value = Value(u);
                    return true;
                }
            }
            return false;
        }

        double d;
        std::from_chars_result r = std::from_chars(pFirst, p, d, std::chars_format::general);
        if (r.ptr != p)
            return false;
        if (r.ec == std::errc::result_out_of_range) {
            // Too large or too small for a double. Too small reads as zero:
            // find the decimal exponent of the first non-zero digit.
            int64_t nMagnitude = 0;
            bool fFound = false;
            size_t i = 0;
            for (const char* q = pDigits; q != pMantissaEnd; ++q) {
                // The dot is skipped without raising i, so i counts digits only and can be
                // compared with nIntDigits.
                if (*q == '.')
                    continue;
                if (*q != '0') {
                    nMagnitude = i < nIntDigits ? static_cast<int64_t>(nIntDigits - 1 - i)
                                                : -static_cast<int64_t>(i - nIntDigits + 1);
                    fFound = true;
                    break;
                }
                ++i;
            }
            // The sum is the decimal exponent of the whole number. "123e400" has magnitude 2 and
            // sum 402, so it is too large and refused; "0.001e-400" has magnitude -3 and sum -403,
            // so it becomes zero with its sign kept.
            if (fFound && nMagnitude + nExponent >= 0)
                return false;
            d = fNegative ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return false;
        }
        value = Value(d);
        return true;
    }
};

} // namespace

bool Read(const char* pbegin, const char* pend, Value& valueRet)
{
    valueRet = Value();
    Reader reader(pbegin, pend);
    if (reader.ReadDocument(valueRet))
        return true;
    // A failed read may already have stored a value, for example when extra text follows it, so
    // the result is reset to null.
    valueRet = Value();
    return false;
}

bool Read(const std::string& str, Value& valueRet)
{
    return Read(str.data(), str.data() + str.size(), valueRet);
}

} // namespace json
