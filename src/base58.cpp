// base58.cpp - Base58 and Base58Check texts; see base58.h.

#include "base58.h"

#include "bignum.h"
#include "hash.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstring>

namespace {

// A character's position is its digit value: '1' is 0, 'A' is 9 and 'z' is 57. Encoding indexes
// this string and decoding searches it, so its order fixes the text format in both directions.
const char* const pszBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

typedef CBase58Data::vector_uchar vector_uchar;

// Appends the first four bytes of the payload's Hash, then encodes payload and checksum together
// as one number.
std::string EncodeBase58CheckRange(const unsigned char* pbegin, const unsigned char* pend)
{
    // The copy with its checksum may hold a secret: it wipes itself.
    vector_uchar vch(pbegin, pend);
    const uint256 hash = Hash(pbegin, pend);
    vch.insert(vch.end(), hash.begin(), hash.begin() + 4);
    return EncodeBase58(vch.data(), vch.data() + vch.size());
}

} // namespace

std::string EncodeBase58(const unsigned char* pbegin, const unsigned char* pend)
{
    CAutoBN_CTX pctx;
    const CBigNum bn58 = 58;
    CBigNum bn;
    // The bytes are read as one big-endian number, so leading zero bytes add nothing to its value
    // and have to be written separately below.
    if (BN_bin2bn(pbegin, static_cast<int>(pend - pbegin), bn.get()) == nullptr)
        throw bignum_error("EncodeBase58 : BN_bin2bn failed");

    std::string str;
    // log(256) / log(58), rounded up
    str.reserve((pend - pbegin) * 138 / 100 + 1);
    CBigNum dv;
    CBigNum rem;
    // Each division by 58 yields the lowest remaining digit, so the text is built backwards. For
    // bytes 00 01 00 the number is 256 = 4 * 58 + 24, which gives 'R' (24) and then '5' (4).
    while (!BN_is_zero(bn.get())) {
        if (!BN_div(dv.get(), rem.get(), bn.get(), bn58.get(), pctx))
            throw bignum_error("EncodeBase58 : BN_div failed");
        // The quotient becomes the next dividend; the loop ends once it reaches zero.
        BN_swap(bn.get(), dv.get());
        str += pszBase58[BN_get_word(rem.get())];
    }

    // One '1' stands for each leading zero byte. They are appended last because the string is
    // still reversed: "R5" becomes "R51", and turning it round gives "15R".
    for (const unsigned char* p = pbegin; p < pend && *p == 0; p++)
        str += pszBase58[0];

    std::reverse(str.begin(), str.end());
    return str;
}

std::string EncodeBase58(const std::vector<unsigned char>& vch)
{
    return EncodeBase58(vch.data(), vch.data() + vch.size());
}

// Skips surrounding white space, rebuilds the number digit by digit and restores the leading zero
// bytes. On false vchRet is empty; an empty text succeeds with no bytes.
bool DecodeBase58(const char* psz, std::vector<unsigned char>& vchRet)
{
    CAutoBN_CTX pctx;
    vchRet.clear();
    const CBigNum bn58 = 58;
    CBigNum bn = 0;
    CBigNum bnProduct;

    while (isspace(static_cast<unsigned char>(*psz)))
        psz++;

    for (const char* p = psz; *p; p++) {
        const char* p1 = strchr(pszBase58, *p);
        if (p1 == nullptr) {
            // Only trailing white space may follow the digits.
            while (isspace(static_cast<unsigned char>(*p)))
                p++;
            // White space between digits is refused: "12 3" stops here at the '3'.
            if (*p != '\0')
                return false;
            break;
        }
        // Multiply by 58, then add the digit: "5R" gives 4, then 4 * 58 + 24 = 256.
        if (!BN_mul(bnProduct.get(), bn.get(), bn58.get(), pctx))
            throw bignum_error("DecodeBase58 : BN_mul failed");
        if (!BN_add_word(bnProduct.get(), static_cast<BN_ULONG>(p1 - pszBase58)))
            throw bignum_error("DecodeBase58 : BN_add_word failed");
        BN_swap(bn.get(), bnProduct.get());
    }

    // psz already points past the leading white space, so the count starts at the first digit.
    size_t nLeadingZeros = 0;
    for (const char* p = psz; *p == pszBase58[0]; p++)
        nLeadingZeros++;

    // Minimal big-endian bytes of the number (none for zero) after the
    // leading zero bytes; written in place so no unwiped copy is left.
    const size_t nBytes = static_cast<size_t>(BN_num_bytes(bn.get()));
    // "15R" needs one leading zero plus two number bytes, giving 00 01 00. A text of only '1's has
    // the number zero, so it yields just its zero bytes.
    vchRet.assign(nLeadingZeros + nBytes, 0);
    if (nBytes > 0)
        BN_bn2bin(bn.get(), vchRet.data() + nLeadingZeros);
    return true;
}

bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vchRet)
{
    return DecodeBase58(str.c_str(), vchRet);
}

std::string EncodeBase58Check(const std::vector<unsigned char>& vchIn)
{
    return EncodeBase58CheckRange(vchIn.data(), vchIn.data() + vchIn.size());
}

bool DecodeBase58Check(const char* psz, std::vector<unsigned char>& vchRet)
{
    if (!DecodeBase58(psz, vchRet))
        return false;
    // Anything shorter than the checksum is refused first, since the iterator arithmetic below
    // needs at least four bytes.
    if (vchRet.size() < 4) {
        // Wiped before clear(), which drops the elements without overwriting them.
        OPENSSL_cleanse(vchRet.data(), vchRet.size());
        vchRet.clear();
        return false;
    }
    // The hash covers everything except the last four bytes, matching what the encoder hashed. A
    // text holding only a valid checksum therefore decodes to an empty payload.
    const uint256 hash = Hash(vchRet.begin(), vchRet.end() - 4);
    if (memcmp(hash.begin(), vchRet.data() + vchRet.size() - 4, 4) != 0) {
        OPENSSL_cleanse(vchRet.data(), vchRet.size());
        vchRet.clear();
        return false;
    }
    OPENSSL_cleanse(vchRet.data() + vchRet.size() - 4, 4);
    vchRet.resize(vchRet.size() - 4);
    return true;
}

bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vchRet)
{
    return DecodeBase58Check(str.c_str(), vchRet);
}

// ------------------------------------------------------------- CBase58Data

void CBase58Data::SetData(const std::vector<unsigned char>& vchVersionIn, const void* pdata, size_t nSize)
{
    // SetString passes vchVersion itself here, a self-assignment that leaves it unchanged. pdata,
    // however, must not point into vchData, because the resize below may move that buffer.
    vchVersion = vchVersionIn;
    vchData.resize(nSize);
    if (nSize > 0)
        memcpy(vchData.data(), pdata, nSize);
}

void CBase58Data::SetData(const std::vector<unsigned char>& vchVersionIn, const unsigned char* pbegin, const unsigned char* pend)
{
    SetData(vchVersionIn, pbegin, static_cast<size_t>(pend - pbegin));
}

bool CBase58Data::SetString(const char* psz, unsigned int nVersionBytes)
{
    std::vector<unsigned char> vchTemp;
    // A failed decode counts as a failure even when no version bytes are
    // asked for.
    const bool fDecoded = DecodeBase58Check(psz, vchTemp);
    // The length check also keeps the split below in range. On failure both parts are emptied, so
    // no earlier value survives.
    if (!fDecoded || vchTemp.size() < nVersionBytes) {
        vchData.clear();
        vchVersion.clear();
        return false;
    }
    // The first nVersionBytes bytes are the version and the rest is data: 21 decoded bytes with
    // one version byte leave 20 of data.
    vchVersion.assign(vchTemp.begin(), vchTemp.begin() + nVersionBytes);
    SetData(vchVersion, vchTemp.data() + nVersionBytes, vchTemp.size() - nVersionBytes);
    // vchTemp is a plain vector that does not wipe itself, and the decoded bytes may be a private
    // key.
    OPENSSL_cleanse(vchTemp.data(), vchTemp.size());
    return true;
}

bool CBase58Data::SetString(const std::string& str, unsigned int nVersionBytes)
{
    return SetString(str.c_str(), nVersionBytes);
}

std::string CBase58Data::ToString() const
{
    vector_uchar vch;
    vch.reserve(vchVersion.size() + vchData.size());
    vch.insert(vch.end(), vchVersion.begin(), vchVersion.end());
    vch.insert(vch.end(), vchData.begin(), vchData.end());
    return EncodeBase58CheckRange(vch.data(), vch.data() + vch.size());
}

// Orders by version bytes first and by data only when those are equal, both lexicographically.
int CBase58Data::CompareTo(const CBase58Data& b58) const
{
    if (vchVersion < b58.vchVersion)
        return -1;
    if (b58.vchVersion < vchVersion)
        return 1;
    if (vchData < b58.vchData)
        return -1;
    if (b58.vchData < vchData)
        return 1;
    return 0;
}

// ---------------------------------------------------------- CBrenvoAddress

bool CBrenvoAddress::Set(const CKeyID& id)
{
    SetData(Params().Base58Prefix(CChainParams::PUBKEY_ADDRESS), id.begin(), 20);
    return true;
}

bool CBrenvoAddress::Set(const CScriptID& id)
{
    SetData(Params().Base58Prefix(CChainParams::SCRIPT_ADDRESS), id.begin(), 20);
    return true;
}

bool CBrenvoAddress::Set(const CTxDestination& dest)
{
    return std::visit(CBrenvoAddressVisitor(this), dest);
}

bool CBrenvoAddress::IsValid() const
{
    const bool fCorrectSize = vchData.size() == 20;
    // The prefixes are looked up on each call, so the answer depends on the network Params()
    // describes at that moment.
    const bool fKnownVersion = vchVersion == Params().Base58Prefix(CChainParams::PUBKEY_ADDRESS) ||
                               vchVersion == Params().Base58Prefix(CChainParams::SCRIPT_ADDRESS);
    return fCorrectSize && fKnownVersion;
}

CTxDestination CBrenvoAddress::Get() const
{
    if (!IsValid())
        return CNoDestination();
    uint160 id;
    memcpy(id.begin(), vchData.data(), 20);
    // IsValid has already limited the version to two prefixes, so whatever is not a public key
    // address must be a script address.
    if (vchVersion == Params().Base58Prefix(CChainParams::PUBKEY_ADDRESS))
        return CKeyID(id);
    return CScriptID(id);
}

bool CBrenvoAddress::GetKeyID(CKeyID& keyID) const
{
    // keyID is written only on success; a valid script address returns false and leaves it alone.
    if (!IsValid() || vchVersion != Params().Base58Prefix(CChainParams::PUBKEY_ADDRESS))
        return false;
    uint160 id;
    memcpy(id.begin(), vchData.data(), 20);
    keyID = CKeyID(id);
    return true;
}

bool CBrenvoAddress::IsScript() const
{
    return IsValid() && vchVersion == Params().Base58Prefix(CChainParams::SCRIPT_ADDRESS);
}

// ----------------------------------------------------------- CBrenvoSecret

void CBrenvoSecret::SetKey(const CKey& vchSecret)
{
    assert(vchSecret.IsValid());
    // SetData resizes vchData to the bare key, so the compression marker has to be pushed
    // afterwards, making 33 bytes instead of 32.
    SetData(Params().Base58Prefix(CChainParams::SECRET_KEY), vchSecret.begin(), vchSecret.size());
    if (vchSecret.IsCompressed())
        vchData.push_back(1);
}

CKey CBrenvoSecret::GetKey() const
{
    CKey ret;
    // Fewer than 32 bytes return the default-constructed key. The size test comes before the read
    // of byte 32, which marks a compressed key only when it is 1.
    if (vchData.size() >= 32)
        ret.Set(vchData.begin(), vchData.begin() + 32, vchData.size() > 32 && vchData[32] == 1);
    return ret;
}

bool CBrenvoSecret::IsValid() const
{
    // A 33-byte payload whose last byte is not 1 is refused.
    const bool fExpectedFormat = vchData.size() == 32 || (vchData.size() == 33 && vchData[32] == 1);
    const bool fCorrectVersion = vchVersion == Params().Base58Prefix(CChainParams::SECRET_KEY);
    return fExpectedFormat && fCorrectVersion;
}

// A text with a good checksum can still fail here on its version or length; the object then keeps
// the decoded parts, so the result has to be checked.
bool CBrenvoSecret::SetString(const char* pszSecret)
{
    return CBase58Data::SetString(pszSecret) && IsValid();
}

bool CBrenvoSecret::SetString(const std::string& strSecret)
{
    return SetString(strSecret.c_str());
}
