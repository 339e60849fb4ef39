// uint256.h - fixed-width unsigned integers of 160 and 256 bits.
//
// Owns: the value type base_uint<BITS> and its two instances, uint160 (key
// and script identifiers) and uint256 (hashes, identifiers, chain trust).
// No shared state, no locks; values are plain copyable objects.
//
// Layout (part of every on-disk and on-wire format): pn[WIDTH] holds
// little-endian 32-bit words, word 0 least significant. On the little-endian
// hosts this code builds for, the object's bytes in memory are therefore the
// value least significant byte first; begin()/end() expose exactly those
// bytes, and serialization writes them as they are, with no length: 32 bytes
// for a uint256, 20 for a uint160. The hexadecimal text (GetHex/SetHex)
// prints the same bytes most significant first, so a digest's text shows
// its output bytes reversed.
//
// All arithmetic wraps modulo 2^BITS. Shifts by BITS or more give zero.
//
// Callers must not: compare or combine values of different widths (there
// are no mixed-width operators on purpose), or rely on any byte order other
// than the one described above.
#ifndef KOVRELD_UINT256_H
#define KOVRELD_UINT256_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "base_uint's byte layout assumes a little-endian host"
#endif

template <unsigned int BITS>
class base_uint
{
    static_assert(BITS % 32 == 0 && BITS > 0, "base_uint needs whole 32-bit words");

protected:
    enum { WIDTH = BITS / 32 };
    uint32_t pn[WIDTH];

public:
    base_uint() { SetNull(); }

    base_uint(uint64_t b)
    {
        pn[0] = (uint32_t)b;
        pn[1] = (uint32_t)(b >> 32);
        for (int i = 2; i < WIDTH; i++)
            pn[i] = 0;
    }

    // Exactly size() bytes are taken in order (byte 0 least significant);
    // any other length gives zero.
    explicit base_uint(const std::vector<unsigned char>& vch)
    {
        if (vch.size() == sizeof(pn))
            memcpy(pn, vch.data(), sizeof(pn));
        else
            SetNull();
    }

    base_uint& operator=(uint64_t b)
    {
        *this = base_uint(b);
        return *this;
    }

    void SetNull() { memset(pn, 0, sizeof(pn)); }

    bool IsNull() const
    {
        for (int i = 0; i < WIDTH; i++)
            if (pn[i] != 0)
                return false;
        return true;
    }

    const base_uint operator~() const
    {
        base_uint ret;
        for (int i = 0; i < WIDTH; i++)
            ret.pn[i] = ~pn[i];
        return ret;
    }

    // Two's complement: invert, then add one.
    const base_uint operator-() const
    {
        base_uint ret = ~*this;
        ++ret;
        return ret;
    }

    base_uint& operator^=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++)
            pn[i] ^= b.pn[i];
        return *this;
    }

    base_uint& operator&=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++)
            pn[i] &= b.pn[i];
        return *this;
    }

    base_uint& operator|=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++)
            pn[i] |= b.pn[i];
        return *this;
    }

    base_uint& operator<<=(unsigned int shift)
    {
        base_uint a(*this);
        SetNull();
        if (shift >= BITS)
            return *this;
        const int k = shift / 32;
        const unsigned int r = shift % 32;
        for (int i = 0; i + k < WIDTH; i++) {
            pn[i + k] |= a.pn[i] << r;
            // r == 0 would shift a 32-bit word by 32: skip the carry part.
            if (r != 0 && i + k + 1 < WIDTH)
                pn[i + k + 1] |= a.pn[i] >> (32 - r);
        }
        return *this;
    }

    base_uint& operator>>=(unsigned int shift)
    {
        base_uint a(*this);
        SetNull();
        if (shift >= BITS)
            return *this;
        const int k = shift / 32;
        const unsigned int r = shift % 32;
        for (int i = k; i < WIDTH; i++) {
            pn[i - k] |= a.pn[i] >> r;
            if (r != 0 && i - k - 1 >= 0)
                pn[i - k - 1] |= a.pn[i] << (32 - r);
        }
        return *this;
    }

    base_uint& operator+=(const base_uint& b)
    {
        uint64_t carry = 0;
        for (int i = 0; i < WIDTH; i++) {
            uint64_t n = carry + pn[i] + b.pn[i];
            pn[i] = (uint32_t)n;
            carry = n >> 32;
        }
        return *this;
    }

    base_uint& operator-=(const base_uint& b)
    {
        *this += -b;
        return *this;
    }

    base_uint& operator++()
    {
        int i = 0;
        while (i < WIDTH && ++pn[i] == 0)
            i++;
        return *this;
    }

    friend inline bool operator<(const base_uint& a, const base_uint& b) { return Compare(a, b) < 0; }
    friend inline bool operator<=(const base_uint& a, const base_uint& b) { return Compare(a, b) <= 0; }
    friend inline bool operator>(const base_uint& a, const base_uint& b) { return Compare(a, b) > 0; }
    friend inline bool operator>=(const base_uint& a, const base_uint& b) { return Compare(a, b) >= 0; }

    friend inline bool operator==(const base_uint& a, const base_uint& b)
    {
        return memcmp(a.pn, b.pn, sizeof(a.pn)) == 0;
    }
    friend inline bool operator!=(const base_uint& a, const base_uint& b) { return !(a == b); }

    // Against a 64-bit integer: the low two words equal its halves and every
    // higher word is zero, so "hash == 0" tests for the all-zero value.
    friend inline bool operator==(const base_uint& a, uint64_t b)
    {
        if (a.pn[0] != (uint32_t)b || a.pn[1] != (uint32_t)(b >> 32))
            return false;
        for (int i = 2; i < WIDTH; i++)
            if (a.pn[i] != 0)
                return false;
        return true;
    }
    friend inline bool operator!=(const base_uint& a, uint64_t b) { return !(a == b); }

    // Lowercase hex, two digits per byte, most significant byte first; always
    // 2 * size() characters.
    std::string GetHex() const
    {
        static const char digits[] = "0123456789abcdef";
        const unsigned char* p = begin();
        std::string s(2 * sizeof(pn), '0');
        for (unsigned int i = 0; i < sizeof(pn); i++) {
            unsigned char c = p[sizeof(pn) - 1 - i];
            s[2 * i] = digits[c >> 4];
            s[2 * i + 1] = digits[c & 0x0f];
        }
        return s;
    }

    // Never fails: leading white space and one "0x"/"0X" are skipped, then
    // the run of hex digits that follows is read from its right end into
    // byte 0 upwards. Digits beyond the value's width (on the left) are
    // ignored; anything after the run is ignored; no digits gives zero.
    void SetHex(const char* psz)
    {
        SetNull();
        while (*psz == ' ' || *psz == '\t' || *psz == '\n' || *psz == '\v' || *psz == '\f' || *psz == '\r')
            psz++;
        if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X'))
            psz += 2;
        const char* pbegin = psz;
        while (HexDigit(*psz) >= 0)
            psz++;
        const char* pend = psz; // one past the last digit of the run
        unsigned char* p1 = begin();
        unsigned char* pe = end();
        while (pend != pbegin && p1 < pe) {
            --pend;
            *p1 = (unsigned char)HexDigit(*pend);
            if (pend != pbegin) {
                --pend;
                *p1 |= (unsigned char)(HexDigit(*pend) << 4);
            }
            p1++;
        }
    }

    void SetHex(const std::string& str) { SetHex(str.c_str()); }

    // Decimal digits of the value, no sign, no leading zeros ("0" for
    // zero): the text the chain's trust is logged in. Made from a copy of
    // the words, divided by 10^9 at a time (the remainder and a 32-bit word
    // fit 64 bits), with no allocation but the string's.
    std::string GetDecimal() const
    {
        uint32_t n[WIDTH];
        memcpy(n, pn, sizeof(n));
        int nTop = WIDTH; // words n[0..nTop) may be nonzero
        while (nTop > 0 && n[nTop - 1] == 0)
            nTop--;
        if (nTop == 0)
            return "0";
        char buf[WIDTH * 10]; // a 32-bit word has at most 10 decimal digits
        char* p = buf + sizeof(buf);
        while (nTop > 0) {
            uint64_t rem = 0;
            for (int i = nTop - 1; i >= 0; i--) {
                const uint64_t cur = (rem << 32) | n[i];
                n[i] = (uint32_t)(cur / 1000000000);
                rem = cur % 1000000000;
            }
            while (nTop > 0 && n[nTop - 1] == 0)
                nTop--;
            // Nine digits, but the most significant chunk without its
            // leading zeros.
            for (int d = 0; d < 9 && (nTop > 0 || rem != 0); d++) {
                *--p = (char)('0' + rem % 10);
                rem /= 10;
            }
        }
        return std::string(p, buf + sizeof(buf));
    }

    std::string ToString() const { return GetHex(); }

    unsigned char* begin() { return reinterpret_cast<unsigned char*>(&pn[0]); }
    unsigned char* end() { return reinterpret_cast<unsigned char*>(&pn[WIDTH]); }
    const unsigned char* begin() const { return reinterpret_cast<const unsigned char*>(&pn[0]); }
    const unsigned char* end() const { return reinterpret_cast<const unsigned char*>(&pn[WIDTH]); }

    static constexpr unsigned int size() { return BITS / 8; }

    uint64_t GetLow64() const { return pn[0] | (uint64_t)pn[1] << 32; }

    // The low 64 bits; hash values are uniformly distributed, so these serve
    // as a cheap hash for in-memory tables.
    uint64_t GetCheapHash() const { return GetLow64(); }

    // Serialized form: the size() bytes in memory order, no length prefix.
    unsigned int GetSerializeSize(int /*nType*/ = 0, int /*nVersion*/ = 0) const { return sizeof(pn); }

    template <typename Stream>
    void Serialize(Stream& s, int /*nType*/ = 0, int /*nVersion*/ = 0) const
    {
        s.write(reinterpret_cast<const char*>(pn), sizeof(pn));
    }

    template <typename Stream>
    void Unserialize(Stream& s, int /*nType*/ = 0, int /*nVersion*/ = 0)
    {
        s.read(reinterpret_cast<char*>(pn), sizeof(pn));
    }

private:
    static int Compare(const base_uint& a, const base_uint& b)
    {
        for (int i = WIDTH - 1; i >= 0; i--) {
            if (a.pn[i] < b.pn[i])
                return -1;
            if (a.pn[i] > b.pn[i])
                return 1;
        }
        return 0;
    }

    static int HexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
};

typedef base_uint<160> base_uint160;
typedef base_uint<256> base_uint256;

/** 160-bit unsigned integer: key and script identifiers (Hash160). */
class uint160 : public base_uint160
{
public:
    typedef base_uint160 basetype;

    uint160() {}
    uint160(const basetype& b) : basetype(b) {}
    uint160(uint64_t b) : basetype(b) {}
    explicit uint160(const std::string& str) { SetHex(str); }
    explicit uint160(const std::vector<unsigned char>& vch) : basetype(vch) {}

    uint160& operator=(const basetype& b)
    {
        basetype::operator=(b);
        return *this;
    }
    uint160& operator=(uint64_t b)
    {
        basetype::operator=(b);
        return *this;
    }
};

/** 256-bit unsigned integer: hashes, block and transaction ids, chain trust. */
class uint256 : public base_uint256
{
public:
    typedef base_uint256 basetype;

    uint256() {}
    uint256(const basetype& b) : basetype(b) {}
    uint256(uint64_t b) : basetype(b) {}
    explicit uint256(const std::string& str) { SetHex(str); }
    explicit uint256(const std::vector<unsigned char>& vch) : basetype(vch) {}

    uint256& operator=(const basetype& b)
    {
        basetype::operator=(b);
        return *this;
    }
    uint256& operator=(uint64_t b)
    {
        basetype::operator=(b);
        return *this;
    }
};

inline const uint256 operator^(const uint256& a, const uint256& b) { return uint256(a) ^= b; }
inline const uint256 operator&(const uint256& a, const uint256& b) { return uint256(a) &= b; }
inline const uint256 operator+(const uint256& a, const uint256& b) { return uint256(a) += b; }
inline const uint256 operator-(const uint256& a, const uint256& b) { return uint256(a) -= b; }
inline const uint256 operator<<(const uint256& a, unsigned int shift) { return uint256(a) <<= shift; }
inline const uint256 operator>>(const uint256& a, unsigned int shift) { return uint256(a) >>= shift; }

#endif // KOVRELD_UINT256_H
