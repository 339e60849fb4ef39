// base58.h - Base58 and Base58Check texts: the people-facing form of
// addresses and exported secret keys.
//
// Owns: the conversions (EncodeBase58/DecodeBase58, EncodeBase58Check/
// DecodeBase58Check) and three value classes: CBase58Data (version bytes
// plus payload), CBrenvoAddress (a key or script identifier) and
// CBrenvoSecret (a secret key with its compression marker). No global state
// and no locks; the version bytes come from the selected chain parameters
// (Params().Base58Prefix), read at the time of each call.
//
// Format:
//   Base58       the bytes read as one unsigned big-endian number, written
//                in base 58 with the alphabet
//                "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
//                (digit value = position), most significant digit first,
//                preceded by one "1" per leading zero byte. No bytes give
//                the empty text. Decoding skips white space before the text
//                and allows it after, never inside.
//   Base58Check  Base58 of: the version bytes, the payload, then the first
//                4 bytes of Hash (double SHA-256) of version and payload.
//   Address      1 version byte (PUBKEY_ADDRESS for a CKeyID, SCRIPT_ADDRESS
//                for a CScriptID) + the 20 identifier bytes.
//   Secret       1 version byte (SECRET_KEY) + the 32 secret bytes, then
//                0x01 when the key's public key is compressed.
//
// Invariants: a payload lives in memory that is wiped when freed (the
// zero_after_free_allocator), and the conversions wipe their own copies of
// the bytes they handle; their big numbers come from the library's secure
// heap and are cleared when freed.
//
// Failures: texts that do not decode, fail the checksum, or carry a wrong
// length or version give false (SetString/IsValid) and never throw. A
// failure of the big-number library throws bignum_error.
//
// Callers must not build a CBrenvoSecret from an invalid CKey (a fatal
// assertion), nor compare validity across a change of the selected network
// (an address valid on one network is invalid on another).
#ifndef KOVRELD_BASE58_H
#define KOVRELD_BASE58_H

#include "allocators.h"
#include "chainparams.h"
#include "key.h"
#include "script.h"

#include <string>
#include <vector>

// Base58 of the bytes [pbegin, pend).
std::string EncodeBase58(const unsigned char* pbegin, const unsigned char* pend);
std::string EncodeBase58(const std::vector<unsigned char>& vch);
// Decodes a Base58 text into vchRet (emptied first). False for a character
// outside the alphabet, or white space inside the text.
bool DecodeBase58(const char* psz, std::vector<unsigned char>& vchRet);
bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vchRet);

// Base58 of vchIn followed by its 4 checksum bytes.
std::string EncodeBase58Check(const std::vector<unsigned char>& vchIn);
// Decodes and checks the checksum; on success vchRet holds the bytes
// without it. On failure vchRet is empty.
bool DecodeBase58Check(const char* psz, std::vector<unsigned char>& vchRet);
bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vchRet);

// A version prefix and a payload with their Base58Check text.
class CBase58Data
{
public:
    // Payload storage that is wiped over its whole capacity when freed.
    typedef std::vector<unsigned char, zero_after_free_allocator<unsigned char> > vector_uchar;

    CBase58Data() {}

    void SetData(const std::vector<unsigned char>& vchVersionIn, const void* pdata, size_t nSize);
    void SetData(const std::vector<unsigned char>& vchVersionIn, const unsigned char* pbegin, const unsigned char* pend);

    // Reads a Base58Check text whose first nVersionBytes bytes are the
    // version. False, with version and payload emptied, when the text does
    // not decode, fails its checksum or is shorter than the version.
    bool SetString(const char* psz, unsigned int nVersionBytes = 1);
    bool SetString(const std::string& str, unsigned int nVersionBytes = 1);

    std::string ToString() const;

    // -1, 0 or 1: versions compared byte by byte (a prefix sorts first),
    // then payloads the same way.
    int CompareTo(const CBase58Data& b58) const;

    bool operator==(const CBase58Data& b58) const { return CompareTo(b58) == 0; }
    bool operator!=(const CBase58Data& b58) const { return CompareTo(b58) != 0; }
    bool operator<=(const CBase58Data& b58) const { return CompareTo(b58) <= 0; }
    bool operator>=(const CBase58Data& b58) const { return CompareTo(b58) >= 0; }
    bool operator<(const CBase58Data& b58) const { return CompareTo(b58) < 0; }
    bool operator>(const CBase58Data& b58) const { return CompareTo(b58) > 0; }

protected:
    std::vector<unsigned char> vchVersion;
    vector_uchar vchData;
};

// The text form of a CTxDestination: valid when the payload is 20 bytes
// under the selected network's PUBKEY_ADDRESS or SCRIPT_ADDRESS prefix.
class CBrenvoAddress : public CBase58Data
{
public:
    CBrenvoAddress() {}
    CBrenvoAddress(const CTxDestination& dest) { Set(dest); }
    CBrenvoAddress(const std::string& strAddress) { SetString(strAddress); }
    CBrenvoAddress(const char* pszAddress) { SetString(pszAddress); }

    bool Set(const CKeyID& id);
    bool Set(const CScriptID& id);
    // False for CNoDestination, which leaves the value unchanged.
    bool Set(const CTxDestination& dest);

    bool IsValid() const;
    // CNoDestination unless valid.
    CTxDestination Get() const;
    // True and the identifier only for a valid key address.
    bool GetKeyID(CKeyID& keyID) const;
    // Valid and under the script prefix.
    bool IsScript() const;
};

// Sets the address it points at from a key or script identifier; yields
// false for CNoDestination.
class CBrenvoAddressVisitor
{
public:
    explicit CBrenvoAddressVisitor(CBrenvoAddress* addrIn) : addr(addrIn) {}
    bool operator()(const CKeyID& id) const { return addr->Set(id); }
    bool operator()(const CScriptID& id) const { return addr->Set(id); }
    bool operator()(const CNoDestination&) const { return false; }

private:
    CBrenvoAddress* addr;
};

// The text form of a secret key: valid under the SECRET_KEY prefix with a
// 32-byte payload, or 33 bytes ending in the compressed marker 0x01.
class CBrenvoSecret : public CBase58Data
{
public:
    CBrenvoSecret() {}
    explicit CBrenvoSecret(const CKey& vchSecret) { SetKey(vchSecret); }

    // The key must be valid (fatal assertion otherwise).
    void SetKey(const CKey& vchSecret);
    // The first 32 payload bytes as a key, compressed when a 33rd byte 0x01
    // follows; an invalid key when the payload is shorter.
    CKey GetKey() const;
    bool IsValid() const;

    // Reads the text with one version byte; true only when the result is
    // a valid secret.
    bool SetString(const char* pszSecret);
    bool SetString(const std::string& strSecret);
};

#endif // KOVRELD_BASE58_H
