// bignum.h - CBigNum, the signed arbitrary-precision integer of the node,
// over OpenSSL's BIGNUM.
//
// Owns: one BIGNUM per CBigNum, allocated from the library's secure heap
// (BN_secure_new) and wiped when freed (BN_clear_free). No shared state and
// no locks: every operation that needs a BN_CTX creates its own through
// CAutoBN_CTX, so different values may be used from different threads at
// once; one value belongs to one thread at a time.
//
// Forms:
//  - compact "nBits" (SetCompact/GetCompact): a 32-bit value whose top byte
//    s is the length in bytes of the big-endian magnitude, whose low 23 bits
//    are its first three bytes, and whose bit 23 is the sign. SetCompact
//    reports no overflow: a large s just gives a number wider than 256 bits,
//    and callers compare against their own limits.
//  - script number (getvch/setvch): little-endian magnitude in the fewest
//    bytes, bit 7 of the last byte is the sign (a 0x00/0x80 byte is added
//    when the magnitude's top byte needs that bit); zero is the empty vector.
//  - serialized (disk): the script-number bytes as a byte vector, i.e. a
//    compact-size length followed by those bytes.
//
// Failures of the library (allocation, a failed operation, division by
// zero) throw bignum_error with a text that names the operation; no partial
// result is ever left in the target.
//
// Callers must not: free or replace the BIGNUM behind get(); use a
// CAutoBN_CTX from two threads.
#ifndef KOVRELD_BIGNUM_H
#define KOVRELD_BIGNUM_H

#include "serialize.h"
#include "uint256.h"

#include <openssl/bn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

/** Failure of the big-number library. */
class bignum_error : public std::runtime_error
{
public:
    explicit bignum_error(const std::string& str) : std::runtime_error(str) {}
};

/** A BN_CTX for the duration of one operation. */
class CAutoBN_CTX
{
protected:
    BN_CTX* pctx;

public:
    CAutoBN_CTX()
    {
        pctx = BN_CTX_new();
        if (pctx == nullptr)
            throw bignum_error("CAutoBN_CTX : BN_CTX_new() returned NULL");
    }
    ~CAutoBN_CTX() { BN_CTX_free(pctx); }

    CAutoBN_CTX(const CAutoBN_CTX&) = delete;
    CAutoBN_CTX& operator=(const CAutoBN_CTX&) = delete;

    operator BN_CTX*() { return pctx; }
};

class CBigNum
{
private:
    BIGNUM* bn;

    void init();

public:
    CBigNum() { init(); }
    CBigNum(const CBigNum& b);
    CBigNum& operator=(const CBigNum& b);
    ~CBigNum() { BN_clear_free(bn); }

    CBigNum(signed char n) { init(); if (n >= 0) setulong(n); else setint64(n); }
    CBigNum(short n) { init(); if (n >= 0) setulong(n); else setint64(n); }
    CBigNum(int n) { init(); if (n >= 0) setulong(n); else setint64(n); }
    CBigNum(long n) { init(); if (n >= 0) setulong(n); else setint64(n); }
    CBigNum(long long n) { init(); if (n >= 0) setulong(n); else setint64(n); }
    CBigNum(unsigned char n) { init(); setulong(n); }
    CBigNum(unsigned short n) { init(); setulong(n); }
    CBigNum(unsigned int n) { init(); setulong(n); }
    CBigNum(unsigned long n) { init(); setulong(n); }
    CBigNum(unsigned long long n) { init(); setulong(n); }
    explicit CBigNum(const uint256& n) { init(); setuint256(n); }
    explicit CBigNum(const std::vector<unsigned char>& vch) { init(); setvch(vch); }

    /** The underlying number, for library calls not wrapped here. */
    BIGNUM* get() { return bn; }
    const BIGNUM* get() const { return bn; }

    void setulong(uint64_t n);
    /** Magnitude through the library's get-word: all ones when it does not
     *  fit in 64 bits. */
    uint64_t getulong() const;
    /** Low 64 bits of the magnitude (sign dropped). */
    uint64_t getuint64() const;
    /** Saturates to [-2^31, 2^31 - 1]. */
    int getint() const;
    /** Exact, INT64_MIN included. */
    void setint64(int64_t sn);

    void setuint256(const uint256& n);
    /** Low 256 bits of the magnitude (sign dropped). */
    uint256 getuint256() const;

    void setvch(const std::vector<unsigned char>& vch);
    std::vector<unsigned char> getvch() const;

    CBigNum& SetCompact(unsigned int nCompact);
    unsigned int GetCompact() const;

    /** Digits from "0123456789abcdef", "-" first when negative; bases 2 to
     *  16 (others throw bignum_error). */
    std::string ToString(int nBase = 10) const;

    unsigned int GetSerializeSize(int nType = 0, int nVersion = 0) const
    {
        return ::GetSerializeSize(getvch(), nType, nVersion);
    }

    template <typename Stream>
    void Serialize(Stream& s, int nType = 0, int nVersion = 0) const
    {
        ::Serialize(s, getvch(), nType, nVersion);
    }

    template <typename Stream>
    void Unserialize(Stream& s, int nType = 0, int nVersion = 0)
    {
        std::vector<unsigned char> vch;
        ::Unserialize(s, vch, nType, nVersion);
        setvch(vch);
    }

    CBigNum& operator+=(const CBigNum& b);
    CBigNum& operator-=(const CBigNum& b);
    CBigNum& operator*=(const CBigNum& b);
    CBigNum& operator/=(const CBigNum& b);
    CBigNum& operator<<=(unsigned int shift);
    /** Zero when 2^shift exceeds the value (every negative value included);
     *  otherwise the magnitude shifted right. */
    CBigNum& operator>>=(unsigned int shift);

    friend const CBigNum operator+(const CBigNum& a, const CBigNum& b);
    friend const CBigNum operator-(const CBigNum& a, const CBigNum& b);
    friend const CBigNum operator-(const CBigNum& a);
    friend const CBigNum operator*(const CBigNum& a, const CBigNum& b);
    friend const CBigNum operator/(const CBigNum& a, const CBigNum& b);
    friend const CBigNum operator<<(const CBigNum& a, unsigned int shift);
    friend const CBigNum operator>>(const CBigNum& a, unsigned int shift);

    friend inline bool operator==(const CBigNum& a, const CBigNum& b) { return BN_cmp(a.bn, b.bn) == 0; }
    friend inline bool operator!=(const CBigNum& a, const CBigNum& b) { return BN_cmp(a.bn, b.bn) != 0; }
    friend inline bool operator<=(const CBigNum& a, const CBigNum& b) { return BN_cmp(a.bn, b.bn) <= 0; }
    friend inline bool operator>=(const CBigNum& a, const CBigNum& b) { return BN_cmp(a.bn, b.bn) >= 0; }
    friend inline bool operator<(const CBigNum& a, const CBigNum& b) { return BN_cmp(a.bn, b.bn) < 0; }
    friend inline bool operator>(const CBigNum& a, const CBigNum& b) { return BN_cmp(a.bn, b.bn) > 0; }
};

const CBigNum operator+(const CBigNum& a, const CBigNum& b);
const CBigNum operator-(const CBigNum& a, const CBigNum& b);
const CBigNum operator-(const CBigNum& a);
const CBigNum operator*(const CBigNum& a, const CBigNum& b);
const CBigNum operator/(const CBigNum& a, const CBigNum& b);
const CBigNum operator<<(const CBigNum& a, unsigned int shift);
const CBigNum operator>>(const CBigNum& a, unsigned int shift);

#endif // KOVRELD_BIGNUM_H
