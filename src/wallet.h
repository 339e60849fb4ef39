// wallet.h - the wallet's record types: its transactions with what the
// wallet file keeps about them, moves between accounts, key-pool entries,
// key metadata, accounts and old-style wallet keys.
//
// Owns: no global state and no locks. A CWalletTx belongs to its wallet,
// which guards it with its own cs_wallet; the other records are plain
// values.
//
// The chain reads one field of CWalletTx, vtxPrev (the supporting
// transactions kept with it), and re-offers the record and those
// transactions to the memory pool through AcceptWalletTransaction (defined
// with the pool's acceptance in main.cpp). Neither changes the record's
// vtxPrev.
//
// Stored forms (SER_DISK, CLIENT_VERSION; the wallet file's records are
// described in walletdb.h). [v] is the stream version, 4 bytes, written
// unless hashing and ignored when read.
//
//   CWalletTx        CMerkleTx form, vtxPrev (vector of CMerkleTx),
//                    mapValue (map string->string), vOrderForm (vector of
//                    string pairs), fTimeReceivedIsTxTime (4), nTimeReceived
//                    (4), fFromMe (1), fSpent (1: any vfSpent entry set).
//                    The stored mapValue also carries fields that exist only
//                    in the file:
//                      "fromaccount" strFromAccount (always)
//                      "spent"       one '1'/'0' per vfSpent entry (always)
//                      "n"           nOrderPos, "%d" (unless -1)
//                      "timesmart"   nTimeSmart, "%u" (unless 0)
//                    A reader turns them back into fields and drops them and
//                    "version" from mapValue; without "spent", vfSpent gets
//                    one entry per output, each the stored fSpent byte.
//   CAccountingEntry [v], nCreditDebit (8), nTime (8), strOtherAccount,
//                    comment field. The comment field is strComment alone,
//                    or, when mapValue (with "n" = nOrderPos unless -1) or
//                    _ssExtra is not empty, strComment + one zero byte + the
//                    serialized mapValue + the _ssExtra bytes. strAccount and
//                    nEntryNo live in the record key.
//   CKeyPool         [v], nTime (8), vchPubKey
//   CKeyMetadata     nVersion (4, always written), nCreateTime (8)
//   CAccount         [v], vchPubKey
//   CWalletKey       [v], vchPrivKey, nTimeCreated (8), nTimeExpires (8),
//                    strComment
//
// Callers must not:
//  - call AcceptWalletTransaction without holding cs_main (it runs the
//    memory pool's acceptance);
//  - keep "fromaccount", "spent", "n", "timesmart" or "version" in a
//    CWalletTx's mapValue, or "n" in a CAccountingEntry's: the stored form
//    owns those names, and a reader removes them.
#ifndef KOVRELD_WALLET_H
#define KOVRELD_WALLET_H

#include "key.h"
#include "main.h"
#include "serialize.h"
#include "util.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class CTxDB;
class CWallet;

typedef std::map<std::string, std::string> mapValue_t;

/** The bytes an object's hand-written Serialize produces. */
template <typename T>
unsigned int SerializedSizeOf(const T& obj, int nType, int nVersion)
{
    CSizeComputer s(nType, nVersion);
    obj.Serialize(s, nType, nVersion);
    return static_cast<unsigned int>(s.size());
}

/** nOrderPos from mapValue's "n": -1 when absent, else its decimal value
 *  (leading blanks and a sign accepted, reading stops at the first
 *  non-digit, no digits give 0). */
inline void ReadOrderPos(int64_t& nOrderPos, const mapValue_t& mapValue)
{
    mapValue_t::const_iterator it = mapValue.find("n");
    nOrderPos = it == mapValue.end() ? -1 : atoi64(it->second);
}

/** Puts nOrderPos into mapValue's "n" in decimal, unless it is -1. */
inline void WriteOrderPos(int64_t nOrderPos, mapValue_t& mapValue)
{
    if (nOrderPos == -1)
        return;
    mapValue["n"] = strprintf("%d", nOrderPos);
}

/** A transaction of the wallet with the transactions that support it and
 *  what the wallet knows about it. */
class CWalletTx : public CMerkleTx
{
public:
    const CWallet* pwallet; // the owning wallet; not stored

    std::vector<CMerkleTx> vtxPrev;
    mapValue_t mapValue;
    std::vector<std::pair<std::string, std::string> > vOrderForm;
    unsigned int fTimeReceivedIsTxTime;
    unsigned int nTimeReceived; // seconds since the epoch
    unsigned int nTimeSmart;    // stored as "timesmart"
    char fFromMe;
    std::string strFromAccount; // stored as "fromaccount"
    std::vector<char> vfSpent;  // one per output; stored as "spent" and fSpent
    int64_t nOrderPos;          // -1 = no position; stored as "n"

    // Amounts computed from the wallet; never stored.
    mutable bool fDebitCached;
    mutable bool fCreditCached;
    mutable bool fAvailableCreditCached;
    mutable bool fChangeCached;
    mutable int64_t nDebitCached;
    mutable int64_t nCreditCached;
    mutable int64_t nAvailableCreditCached;
    mutable int64_t nChangeCached;

    CWalletTx() { Init(nullptr); }
    CWalletTx(const CMerkleTx& txIn) : CMerkleTx(txIn) { Init(nullptr); }
    CWalletTx(const CTransaction& txIn) : CMerkleTx(txIn) { Init(nullptr); }
    CWalletTx(const CWallet* pwalletIn, const CMerkleTx& txIn) : CMerkleTx(txIn) { Init(pwalletIn); }
    CWalletTx(const CWallet* pwalletIn, const CTransaction& txIn) : CMerkleTx(txIn) { Init(pwalletIn); }

    /** Resets every field of the wallet's own (not the transaction). */
    void Init(const CWallet* pwalletIn)
    {
        pwallet = pwalletIn;
        vtxPrev.clear();
        mapValue.clear();
        vOrderForm.clear();
        fTimeReceivedIsTxTime = 0;
        nTimeReceived = 0;
        nTimeSmart = 0;
        fFromMe = false;
        strFromAccount.clear();
        vfSpent.clear();
        nOrderPos = -1;
        fDebitCached = false;
        fCreditCached = false;
        fAvailableCreditCached = false;
        fChangeCached = false;
        nDebitCached = 0;
        nCreditCached = 0;
        nAvailableCreditCached = 0;
        nChangeCached = 0;
    }

    /** The mapValue as stored: the in-memory one plus the file-only fields;
     *  fSpentRet is whether any output is marked spent. */
    mapValue_t StoredMapValue(char& fSpentRet) const
    {
        mapValue_t mapStored = mapValue;
        mapStored["fromaccount"] = strFromAccount;
        std::string str;
        str.reserve(vfSpent.size());
        fSpentRet = false;
        for (char f : vfSpent) {
            str += f ? '1' : '0';
            if (f)
                fSpentRet = true;
        }
        mapStored["spent"] = str;
        WriteOrderPos(nOrderPos, mapStored);
        if (nTimeSmart)
            mapStored["timesmart"] = strprintf("%u", nTimeSmart);
        return mapStored;
    }

    // Written from a copy: the object itself never changes while it is
    // written, so a reader of the wallet may serialize it under a shared
    // view.
    template <typename Stream>
    void Serialize(Stream& s, int nType, int nVersion) const
    {
        char fSpent = false;
        const mapValue_t mapStored = StoredMapValue(fSpent);
        ::Serialize(s, static_cast<const CMerkleTx&>(*this), nType, nVersion);
        ::Serialize(s, vtxPrev, nType, nVersion);
        ::Serialize(s, mapStored, nType, nVersion);
        ::Serialize(s, vOrderForm, nType, nVersion);
        ::Serialize(s, fTimeReceivedIsTxTime, nType, nVersion);
        ::Serialize(s, nTimeReceived, nType, nVersion);
        ::Serialize(s, fFromMe, nType, nVersion);
        ::Serialize(s, fSpent, nType, nVersion);
    }

    unsigned int GetSerializeSize(int nType, int nVersion) const { return SerializedSizeOf(*this, nType, nVersion); }

    template <typename Stream>
    void Unserialize(Stream& s, int nType, int nVersion)
    {
        Init(nullptr);
        char fSpent = false;
        ::Unserialize(s, static_cast<CMerkleTx&>(*this), nType, nVersion);
        ::Unserialize(s, vtxPrev, nType, nVersion);
        ::Unserialize(s, mapValue, nType, nVersion);
        ::Unserialize(s, vOrderForm, nType, nVersion);
        ::Unserialize(s, fTimeReceivedIsTxTime, nType, nVersion);
        ::Unserialize(s, nTimeReceived, nType, nVersion);
        ::Unserialize(s, fFromMe, nType, nVersion);
        ::Unserialize(s, fSpent, nType, nVersion);

        strFromAccount = mapValue["fromaccount"];
        mapValue_t::const_iterator it = mapValue.find("spent");
        if (it != mapValue.end()) {
            vfSpent.reserve(it->second.size());
            for (char c : it->second)
                vfSpent.push_back(c != '0');
        } else {
            vfSpent.assign(vout.size(), fSpent);
        }
        ReadOrderPos(nOrderPos, mapValue);
        it = mapValue.find("timesmart");
        nTimeSmart = it != mapValue.end() ? static_cast<unsigned int>(atoi64(it->second)) : 0;

        mapValue.erase("fromaccount");
        mapValue.erase("version");
        mapValue.erase("spent");
        mapValue.erase("n");
        mapValue.erase("timesmart");
    }

    /** Offers every supporting transaction that is neither a coinbase nor a
     *  coinstake and is neither pooled nor in txdb to the memory pool
     *  (without the free-transaction limit, results ignored), then this
     *  transaction; the result is this transaction's acceptance. */
    bool AcceptWalletTransaction(CTxDB& txdb);
    /** The same through a read-only database handle of its own. */
    bool AcceptWalletTransaction();
};

/** A move of coins between two accounts of the wallet. */
class CAccountingEntry
{
public:
    std::string strAccount; // in the record key
    int64_t nCreditDebit;
    int64_t nTime;
    std::string strOtherAccount;
    std::string strComment; // never holds a zero byte once read
    mapValue_t mapValue;
    int64_t nOrderPos; // -1 = none; stored in the extension as "n"
    uint64_t nEntryNo; // in the record key
    std::vector<char> _ssExtra; // extension bytes this program does not parse

    CAccountingEntry() { SetNull(); }

    void SetNull()
    {
        nCreditDebit = 0;
        nTime = 0;
        strAccount.clear();
        strOtherAccount.clear();
        strComment.clear();
        mapValue.clear();
        nOrderPos = -1;
        nEntryNo = 0;
        _ssExtra.clear();
    }

    // A zero byte would mark the start of the extension, so a comment that
    // held one would come back cut short and its tail misread as a map:
    // such bytes are left out of the stored comment. The object itself is
    // not changed by writing.
    template <typename Stream>
    void Serialize(Stream& s, int nType, int nVersion) const
    {
        if (!(nType & SER_GETHASH))
            ::Serialize(s, nVersion, nType, nVersion);
        ::Serialize(s, nCreditDebit, nType, nVersion);
        ::Serialize(s, nTime, nType, nVersion);
        ::Serialize(s, strOtherAccount, nType, nVersion);

        std::string strStored;
        strStored.reserve(strComment.size());
        for (char c : strComment)
            if (c != '\0')
                strStored += c;
        mapValue_t mapStored = mapValue;
        WriteOrderPos(nOrderPos, mapStored);
        if (!mapStored.empty() || !_ssExtra.empty()) {
            CDataStream ss(nType, nVersion);
            ss.insert(ss.begin(), '\0');
            ss << mapStored;
            ss.insert(ss.end(), _ssExtra.begin(), _ssExtra.end());
            strStored.append(ss.begin(), ss.end());
        }
        ::Serialize(s, strStored, nType, nVersion);
    }

    unsigned int GetSerializeSize(int nType, int nVersion) const { return SerializedSizeOf(*this, nType, nVersion); }

    template <typename Stream>
    void Unserialize(Stream& s, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            ::Unserialize(s, nVersion, nType, nVersion);
        ::Unserialize(s, nCreditDebit, nType, nVersion);
        ::Unserialize(s, nTime, nType, nVersion);
        ::Unserialize(s, strOtherAccount, nType, nVersion);
        ::Unserialize(s, strComment, nType, nVersion);
        mapValue.clear();
        _ssExtra.clear();

        const size_t nSepPos = strComment.find('\0');
        if (nSepPos == std::string::npos) {
            nOrderPos = -1;
        } else {
            // The extension is read with the version the entry was written
            // with.
            CDataStream ss(strComment.begin() + nSepPos + 1, strComment.end(), nType, nVersion);
            ss >> mapValue;
            _ssExtra.assign(ss.begin(), ss.end());
            ReadOrderPos(nOrderPos, mapValue);
            strComment.erase(nSepPos);
        }
        mapValue.erase("n");
    }
};

/** A pre-generated key waiting in the key pool. */
class CKeyPool
{
public:
    int64_t nTime; // creation time, seconds since the epoch
    CPubKey vchPubKey;

    CKeyPool() : nTime(GetTime()) {}
    CKeyPool(const CPubKey& vchPubKeyIn) : nTime(GetTime()), vchPubKey(vchPubKeyIn) {}

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            READWRITE(nVersion);
        READWRITE(nTime);
        READWRITE(vchPubKey);
    }
};

/** What the wallet knows about one of its keys besides the key. */
class CKeyMetadata
{
public:
    static const int CURRENT_VERSION = 1;
    int nVersion;
    int64_t nCreateTime; // seconds since the epoch, 0 = unknown

    CKeyMetadata() { SetNull(); }
    explicit CKeyMetadata(int64_t nCreateTimeIn) : nVersion(CURRENT_VERSION), nCreateTime(nCreateTimeIn) {}

    void SetNull()
    {
        nVersion = CURRENT_VERSION;
        nCreateTime = 0;
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(this->nVersion);
        READWRITE(nCreateTime);
    }
};

/** An account's receiving key. */
class CAccount
{
public:
    CPubKey vchPubKey; // invalid when cleared

    CAccount() { SetNull(); }
    void SetNull() { vchPubKey = CPubKey(); }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            READWRITE(nVersion);
        READWRITE(vchPubKey);
    }
};

/** A private key with its lifetime, as very old wallet files kept them
 *  ("wkey" records: read, never written). */
class CWalletKey
{
public:
    CPrivKey vchPrivKey;
    int64_t nTimeCreated;
    int64_t nTimeExpires;
    std::string strComment;

    explicit CWalletKey(int64_t nExpires = 0)
        : nTimeCreated(nExpires ? GetTime() : 0), nTimeExpires(nExpires) {}

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            READWRITE(nVersion);
        READWRITE(vchPrivKey);
        READWRITE(nTimeCreated);
        READWRITE(nTimeExpires);
        READWRITE(strComment);
    }
};

#endif // KOVRELD_WALLET_H
