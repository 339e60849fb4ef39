// Decodes one wallet-file record from arbitrary bytes, as loading the wallet
// reads each record. Input: one byte choosing the record type (an index into
// the known types; any other value takes the type from the key bytes), two
// bytes of key length (little-endian), the key bytes after the type, then
// the value bytes. Properties: no crash or read past the end (the sanitizers
// watch); decoding reports failure only by its result; containers stay
// within the input plus one read step; and every value type that parses
// writes a form that reads back to the same form (a read-write round trip
// is stable), with accounting comments free of zero bytes.
#include "fuzz_check.h"

#include "crypter.h"
#include "serialize.h"
#include "version.h"
#include "wallet.h"
#include "walletdb.h"

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>

using fuzzcheck::Require;

namespace {

const char* const KINDS[] = {"name", "tx", "acentry", "key", "wkey", "mkey", "ckey", "keymeta", "defaultkey",
                             "pool", "version", "minversion", "cscript", "orderposnext", "acc", "bestblock"};
const size_t NKINDS = sizeof(KINDS) / sizeof(KINDS[0]);

template <typename T>
std::string Encode(const T& obj)
{
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << obj;
    return ss.str();
}

// Reads the value as a T; when it parses, its written form must read back
// to the same written form.
template <typename T>
void RoundTrip(const std::string& strValue, const char* what)
{
    CDataStream ss(strValue.begin(), strValue.end(), SER_DISK, CLIENT_VERSION);
    T obj;
    try {
        ss >> obj;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const std::string str1 = Encode(obj);
    CDataStream ss2(str1.begin(), str1.end(), SER_DISK, CLIENT_VERSION);
    T obj2;
    ss2 >> obj2;
    Require(ss2.empty() && Encode(obj2) == str1, what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "wallet_record";
    fuzzcheck::InputSize() = size;
    if (size < 3)
        return 0;
    const char* p = reinterpret_cast<const char*>(data);
    const size_t nKind = static_cast<unsigned char>(p[0]);
    const size_t nKeyLen = std::min<size_t>(size - 3, static_cast<unsigned char>(p[1]) | (static_cast<unsigned char>(p[2]) << 8));
    const std::string strKeyBytes(p + 3, p + 3 + nKeyLen);
    const std::string strValue(p + 3 + nKeyLen, p + size);

    CDataStream ssKey(SER_DISK, CLIENT_VERSION);
    if (nKind < NKINDS)
        ssKey << std::string(KINDS[nKind]);
    ssKey.write(strKeyBytes.data(), strKeyBytes.size());
    CDataStream ssValue(strValue.begin(), strValue.end(), SER_DISK, CLIENT_VERSION);

    CWalletRecord rec;
    std::string strErr;
    const bool fOk = DecodeWalletRecord(ssKey, ssValue, rec, strErr);
    if (nKind < NKINDS)
        Require(rec.strType == KINDS[nKind], "type read back");
    fuzzcheck::CheckTxMemory(rec.wtx);
    fuzzcheck::CheckElements(rec.vchCryptedSecret, "secret beyond input + one batch");
    fuzzcheck::CheckBound(rec.strName.capacity(), "label beyond input + one chunk");
    if (fOk && rec.strType == "tx")
        Require(rec.wtx.GetHash() == rec.hash, "transaction under its own hash");
    if (fOk && (rec.strType == "key" || rec.strType == "wkey"))
        Require(rec.key.IsValid(), "a decoded key is loaded");
    if (fOk && rec.fHaveEntry)
        Require(rec.acentry.strComment.find('\0') == std::string::npos, "comment without zero bytes");

    RoundTrip<CWalletTx>(strValue, "CWalletTx round trip");
    RoundTrip<CAccountingEntry>(strValue, "CAccountingEntry round trip");
    RoundTrip<CKeyPool>(strValue, "CKeyPool round trip");
    RoundTrip<CKeyMetadata>(strValue, "CKeyMetadata round trip");
    RoundTrip<CAccount>(strValue, "CAccount round trip");
    RoundTrip<CWalletKey>(strValue, "CWalletKey round trip");
    RoundTrip<CMasterKey>(strValue, "CMasterKey round trip");
    RoundTrip<CBlockLocator>(strValue, "CBlockLocator round trip");
    return 0;
}
