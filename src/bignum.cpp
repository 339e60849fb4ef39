// bignum.cpp - CBigNum over OpenSSL's BIGNUM; see bignum.h.
#include "bignum.h"

#include <algorithm>
#include <climits>

void CBigNum::init()
{
    bn = BN_secure_new();
    if (bn == nullptr)
        throw bignum_error("CBigNum : BN_secure_new failed");
}

CBigNum::CBigNum(const CBigNum& b)
{
    init();
    if (!BN_copy(bn, b.bn)) {
        BN_clear_free(bn);
        throw bignum_error("CBigNum::CBigNum(const CBigNum&) : BN_copy failed");
    }
}

CBigNum& CBigNum::operator=(const CBigNum& b)
{
    if (!BN_copy(bn, b.bn))
        throw bignum_error("CBigNum::operator= : BN_copy failed");
    return *this;
}

void CBigNum::setulong(uint64_t n)
{
    if (!BN_set_word(bn, n))
        throw bignum_error("CBigNum conversion from unsigned long : BN_set_word failed");
}

uint64_t CBigNum::getulong() const
{
    return BN_get_word(bn);
}

// Minimal little-endian bytes of the magnitude (empty for zero).
static std::vector<unsigned char> MagnitudeLE(const BIGNUM* bn)
{
    std::vector<unsigned char> v(BN_num_bytes(bn));
    if (!v.empty() && BN_bn2lebinpad(bn, v.data(), (int)v.size()) < 0)
        throw bignum_error("CBigNum : BN_bn2lebinpad failed");
    return v;
}

uint64_t CBigNum::getuint64() const
{
    const std::vector<unsigned char> v = MagnitudeLE(bn);
    uint64_t n = 0;
    for (size_t i = 0; i < v.size() && i < 8; i++)
        n |= (uint64_t)v[i] << (8 * i);
    return n;
}

int CBigNum::getint() const
{
    const uint64_t n = BN_get_word(bn); // all ones when too wide
    if (!BN_is_negative(bn))
        return n > (uint64_t)INT_MAX ? INT_MAX : (int)n;
    return n > (uint64_t)INT_MAX ? INT_MIN : -(int)n;
}

void CBigNum::setint64(int64_t sn)
{
    // The magnitude of INT64_MIN does not fit in int64_t: negate in unsigned
    // arithmetic instead.
    const bool fNegative = sn < 0;
    const uint64_t n = fNegative ? 0 - (uint64_t)sn : (uint64_t)sn;
    if (!BN_set_word(bn, n))
        throw bignum_error("CBigNum conversion from int64 : BN_set_word failed");
    BN_set_negative(bn, fNegative ? 1 : 0);
}

void CBigNum::setuint256(const uint256& n)
{
    if (!BN_lebin2bn(n.begin(), (int)n.size(), bn))
        throw bignum_error("CBigNum conversion from uint256 : BN_lebin2bn failed");
}

uint256 CBigNum::getuint256() const
{
    const std::vector<unsigned char> v = MagnitudeLE(bn);
    uint256 n;
    std::copy(v.begin(), v.begin() + std::min(v.size(), (size_t)n.size()), n.begin());
    return n;
}

void CBigNum::setvch(const std::vector<unsigned char>& vch)
{
    if (vch.empty()) {
        BN_zero(bn);
        return;
    }
    std::vector<unsigned char> v(vch);
    const bool fNegative = (v.back() & 0x80) != 0;
    v.back() &= 0x7f;
    if (!BN_lebin2bn(v.data(), (int)v.size(), bn))
        throw bignum_error("CBigNum::setvch : BN_lebin2bn failed");
    BN_set_negative(bn, fNegative ? 1 : 0); // ignored for zero
}

std::vector<unsigned char> CBigNum::getvch() const
{
    std::vector<unsigned char> v = MagnitudeLE(bn);
    if (v.empty())
        return v;
    const bool fNegative = BN_is_negative(bn);
    if (v.back() & 0x80)
        v.push_back(fNegative ? 0x80 : 0x00);
    else if (fNegative)
        v.back() |= 0x80;
    return v;
}

CBigNum& CBigNum::SetCompact(unsigned int nCompact)
{
    const unsigned int nSize = nCompact >> 24;
    unsigned int nWord = nCompact & 0x007fffff;
    if (nSize <= 3) {
        nWord >>= 8 * (3 - nSize);
        setulong(nWord);
    } else {
        setulong(nWord);
        if (!BN_lshift(bn, bn, 8 * (nSize - 3)))
            throw bignum_error("CBigNum::SetCompact : BN_lshift failed");
    }
    BN_set_negative(bn, (nSize >= 1 && (nCompact & 0x00800000)) ? 1 : 0);
    return *this;
}

unsigned int CBigNum::GetCompact() const
{
    unsigned int nSize = BN_num_bytes(bn);
    unsigned int nCompact = 0;
    if (nSize <= 3) {
        nCompact = (unsigned int)BN_get_word(bn) << 8 * (3 - nSize);
    } else {
        CBigNum b;
        if (!BN_rshift(b.bn, bn, 8 * (nSize - 3)))
            throw bignum_error("CBigNum::GetCompact : BN_rshift failed");
        nCompact = (unsigned int)BN_get_word(b.bn);
    }
    // The 24-bit mantissa's top bit is the sign: a magnitude that would set
    // it is moved one byte down and the size grows by one.
    if (nCompact & 0x00800000) {
        nCompact >>= 8;
        nSize++;
    }
    nCompact |= nSize << 24;
    nCompact |= BN_is_negative(bn) ? 0x00800000 : 0;
    return nCompact;
}

std::string CBigNum::ToString(int nBase) const
{
    static const char digits[] = "0123456789abcdef";
    // Base 1 would never reach zero and bases above 16 have no digit.
    if (nBase < 2 || nBase > 16)
        throw bignum_error("CBigNum::ToString() : invalid base");
    if (BN_is_zero(bn))
        return "0";
    // The value is divided by the largest power of the base that fits a
    // word, nDigits digits at a time (19 in base 10): one division of the
    // big number per chunk instead of one per digit.
    const BN_ULONG nWordMax = ~(BN_ULONG)0;
    BN_ULONG nChunk = (BN_ULONG)nBase;
    int nDigits = 1;
    while (nChunk <= nWordMax / (BN_ULONG)nBase) {
        nChunk *= (BN_ULONG)nBase;
        nDigits++;
    }
    CBigNum n(*this);
    BN_set_negative(n.bn, 0);
    std::string str; // least significant digit first
    while (!BN_is_zero(n.bn)) {
        BN_ULONG rem = BN_div_word(n.bn, nChunk);
        if (rem == (BN_ULONG)-1)
            throw bignum_error("CBigNum::ToString() : BN_div failed");
        // A chunk below the top one keeps its leading zeros.
        const bool fTop = BN_is_zero(n.bn);
        for (int i = 0; i < nDigits && !(fTop && rem == 0); i++) {
            str += digits[rem % (BN_ULONG)nBase];
            rem /= (BN_ULONG)nBase;
        }
    }
    if (BN_is_negative(bn))
        str += "-";
    std::reverse(str.begin(), str.end());
    return str;
}

CBigNum& CBigNum::operator+=(const CBigNum& b)
{
    if (!BN_add(bn, bn, b.bn))
        throw bignum_error("CBigNum::operator+= : BN_add failed");
    return *this;
}

CBigNum& CBigNum::operator-=(const CBigNum& b)
{
    *this = *this - b;
    return *this;
}

CBigNum& CBigNum::operator*=(const CBigNum& b)
{
    CAutoBN_CTX pctx;
    if (!BN_mul(bn, bn, b.bn, pctx))
        throw bignum_error("CBigNum::operator*= : BN_mul failed");
    return *this;
}

CBigNum& CBigNum::operator/=(const CBigNum& b)
{
    *this = *this / b;
    return *this;
}

CBigNum& CBigNum::operator<<=(unsigned int shift)
{
    if (shift > (unsigned int)INT_MAX || !BN_lshift(bn, bn, (int)shift))
        throw bignum_error("CBigNum:operator<<= : BN_lshift failed");
    return *this;
}

CBigNum& CBigNum::operator>>=(unsigned int shift)
{
    // 2^shift > value exactly when the value is negative or has at most
    // shift significant bits; testing that way needs no 2^shift number.
    if (BN_is_negative(bn) || (unsigned int)BN_num_bits(bn) <= shift) {
        BN_zero(bn);
        return *this;
    }
    if (!BN_rshift(bn, bn, (int)shift))
        throw bignum_error("CBigNum:operator>>= : BN_rshift failed");
    return *this;
}

const CBigNum operator+(const CBigNum& a, const CBigNum& b)
{
    CBigNum r;
    if (!BN_add(r.bn, a.bn, b.bn))
        throw bignum_error("CBigNum::operator+ : BN_add failed");
    return r;
}

const CBigNum operator-(const CBigNum& a, const CBigNum& b)
{
    CBigNum r;
    if (!BN_sub(r.bn, a.bn, b.bn))
        throw bignum_error("CBigNum::operator- : BN_sub failed");
    return r;
}

const CBigNum operator-(const CBigNum& a)
{
    CBigNum r(a);
    BN_set_negative(r.bn, !BN_is_negative(r.bn)); // ignored for zero
    return r;
}

const CBigNum operator*(const CBigNum& a, const CBigNum& b)
{
    CAutoBN_CTX pctx;
    CBigNum r;
    if (!BN_mul(r.bn, a.bn, b.bn, pctx))
        throw bignum_error("CBigNum::operator* : BN_mul failed");
    return r;
}

const CBigNum operator/(const CBigNum& a, const CBigNum& b)
{
    CAutoBN_CTX pctx;
    CBigNum r;
    if (!BN_div(r.bn, nullptr, a.bn, b.bn, pctx))
        throw bignum_error("CBigNum::operator/ : BN_div failed");
    return r;
}

const CBigNum operator<<(const CBigNum& a, unsigned int shift)
{
    CBigNum r;
    if (shift > (unsigned int)INT_MAX || !BN_lshift(r.bn, a.bn, (int)shift))
        throw bignum_error("CBigNum:operator<< : BN_lshift failed");
    return r;
}

const CBigNum operator>>(const CBigNum& a, unsigned int shift)
{
    CBigNum r(a);
    r >>= shift;
    return r;
}
