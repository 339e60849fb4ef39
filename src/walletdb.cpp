// walletdb.cpp - the wallet file's records, the flush thread and the backup
// (see walletdb.h).
#include "walletdb.h"

#include "base58.h"
#include "hash.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <openssl/crypto.h>

namespace fs = boost::filesystem;

std::atomic<uint64_t> nAccountingEntryNumber{0};
std::atomic<uint64_t> nAccountingEntryWrites{0};

bool IsKeyType(const std::string& strType)
{
    return strType == "key" || strType == "wkey" || strType == "mkey" || strType == "ckey";
}

CWalletWriteError::CWalletWriteError(const std::string& strWhat, int nCodeIn, const std::string& strMessageIn)
    : std::runtime_error(strWhat), nCode(nCodeIn),
      strMessage(strMessageIn.empty() ? WalletWriteFailureText(nCodeIn) : strMessageIn)
{
}

std::string WalletFailureCause(int nCode)
{
    switch (nCode) {
    case DB_PAGE_NOTFOUND:
    case DB_VERIFY_BAD:
        return _("the file is damaged");
    case DB_LOCK_DEADLOCK:
    case DB_LOCK_NOTGRANTED:
        return _("the file was busy; try again");
    case DB_OLD_VERSION:
    case DB_VERSION_MISMATCH:
        return _("the file or its log was made by another version of the database library");
    default:
        break;
    }
    return nCode < 0 ? _("the wallet database failed") : DBErrorText(nCode);
}

namespace {

// The environment panicked (the library answers everything with
// DB_RUNRECOVERY from then on); the node's panic handler stops it, and the
// next start recovers the file from its log.
std::string WalletDatabaseFailedText()
{
    return _("Error: The wallet database failed; the node stops. Start it again: the wallet file is recovered from "
             "its log.");
}

} // namespace

std::string WalletWriteFailureText(int nCode)
{
    if (nCode == DB_RUNRECOVERY)
        return WalletDatabaseFailedText();
    return strprintf(_("Error: The wallet file could not be written: %s"), WalletFailureCause(nCode));
}

std::string WalletReadFailureText(int nCode)
{
    if (nCode == DB_RUNRECOVERY)
        return WalletDatabaseFailedText();
    return strprintf(_("Error: The wallet file could not be read: %s"), WalletFailureCause(nCode));
}

std::string PaymentFailureText(const std::exception& e, const std::string& strOther)
{
    if (const CWalletWriteError* pwrite = dynamic_cast<const CWalletWriteError*>(&e))
        return pwrite->Message();
    if (const CWalletReadError* pread = dynamic_cast<const CWalletReadError*>(&e))
        return pread->Message();
    if (const CDBOpenError* popen = dynamic_cast<const CDBOpenError*>(&e))
        return WalletWriteFailureText(popen->Code());
    return strOther;
}

// ===========================================================================
// Writers and readers

bool CWalletDB::WriteName(const std::string& strAddress, const std::string& strName)
{
    nWalletDBUpdated++;
    return Write(std::make_pair(std::string("name"), strAddress), strName);
}

bool CWalletDB::EraseName(const std::string& strAddress)
{
    nWalletDBUpdated++;
    return Erase(std::make_pair(std::string("name"), strAddress));
}

bool CWalletDB::WriteTx(const uint256& hash, const CWalletTx& wtx)
{
    nWalletDBUpdated++;
    return Write(std::make_pair(std::string("tx"), hash), wtx);
}

bool CWalletDB::EraseTx(const uint256& hash)
{
    nWalletDBUpdated++;
    return Erase(std::make_pair(std::string("tx"), hash));
}

bool CWalletDB::WritePoolMark(const uint256& hash, const CPoolMark& mark)
{
    return Write(std::make_pair(std::string("txpool"), hash), mark);
}

bool CWalletDB::ErasePoolMark(const uint256& hash)
{
    return Erase(std::make_pair(std::string("txpool"), hash));
}

bool CWalletDB::WriteKey(const CPubKey& vchPubKey, const CPrivKey& vchPrivKey, const CKeyMetadata& keyMeta)
{
    nWalletDBUpdated++;
    if (!Write(std::make_pair(std::string("keymeta"), vchPubKey), keyMeta, false))
        return false;

    // The hash lets loading trust the pair without deriving the public key.
    const uint256 hash = Hash(vchPubKey.begin(), vchPubKey.end(), vchPrivKey.begin(), vchPrivKey.end());
    return Write(std::make_pair(std::string("key"), vchPubKey), std::make_pair(vchPrivKey, hash), false);
}

bool CWalletDB::WriteCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret,
                                const CKeyMetadata& keyMeta)
{
    nWalletDBUpdated++;
    if (!Write(std::make_pair(std::string("keymeta"), vchPubKey), keyMeta))
        return false;
    if (!Write(std::make_pair(std::string("ckey"), vchPubKey), vchCryptedSecret, false))
        return false;
    // A plain copy left beside the encrypted one would defeat the
    // encryption: an erase that fails fails the write.
    return Erase(std::make_pair(std::string("key"), vchPubKey)) &&
           Erase(std::make_pair(std::string("wkey"), vchPubKey));
}

bool CWalletDB::WriteMasterKey(unsigned int nID, const CMasterKey& kMasterKey)
{
    nWalletDBUpdated++;
    return Write(std::make_pair(std::string("mkey"), nID), kMasterKey, true);
}

bool CWalletDB::EraseMasterKey(unsigned int nID)
{
    nWalletDBUpdated++;
    return Erase(std::make_pair(std::string("mkey"), nID));
}

CDBEnv::KeyValPair CWalletDB::UnprovenKeyRecord(const CPubKey& vchPubKey)
{
    CDataStream ssKey(SER_DISK, CLIENT_VERSION), ssValue(SER_DISK, CLIENT_VERSION);
    ssKey << std::make_pair(std::string("unprovenkey"), vchPubKey);
    ssValue << (char)1;
    return CDBEnv::KeyValPair(std::vector<unsigned char>(ssKey.begin(), ssKey.end()),
                              std::vector<unsigned char>(ssValue.begin(), ssValue.end()));
}

bool CWalletDB::EraseUnprovenKey(const CPubKey& vchPubKey)
{
    nWalletDBUpdated++;
    return Erase(std::make_pair(std::string("unprovenkey"), vchPubKey));
}

bool CWalletDB::WriteCScript(const uint160& hash, const CScript& redeemScript)
{
    nWalletDBUpdated++;
    return Write(std::make_pair(std::string("cscript"), hash), redeemScript, false);
}

bool CWalletDB::WriteBestBlock(const CBlockLocator& locator)
{
    nWalletDBUpdated++;
    return Write(std::string("bestblock"), locator);
}

bool CWalletDB::ReadBestBlock(CBlockLocator& locator)
{
    return Read(std::string("bestblock"), locator);
}

bool CWalletDB::WriteOrderPosNext(int64_t nOrderPosNext)
{
    nWalletDBUpdated++;
    return Write(std::string("orderposnext"), nOrderPosNext);
}

bool CWalletDB::WriteDefaultKey(const CPubKey& vchPubKey)
{
    nWalletDBUpdated++;
    return Write(std::string("defaultkey"), vchPubKey);
}

bool CWalletDB::ReadPool(int64_t nPool, CKeyPool& keypool)
{
    return Read(std::make_pair(std::string("pool"), nPool), keypool);
}

bool CWalletDB::WritePool(int64_t nPool, const CKeyPool& keypool)
{
    nWalletDBUpdated++;
    return Write(std::make_pair(std::string("pool"), nPool), keypool);
}

bool CWalletDB::ErasePool(int64_t nPool)
{
    nWalletDBUpdated++;
    return Erase(std::make_pair(std::string("pool"), nPool));
}

bool CWalletDB::WriteMinVersion(int nVersion)
{
    return Write(std::string("minversion"), nVersion);
}

bool CWalletDB::ReadAccount(const std::string& strAccount, CAccount& account)
{
    account.SetNull();
    return Read(std::make_pair(std::string("acc"), strAccount), account);
}

bool CWalletDB::WriteAccount(const std::string& strAccount, const CAccount& account)
{
    return Write(std::make_pair(std::string("acc"), strAccount), account);
}

bool CWalletDB::WriteAccountingEntry(uint64_t nAccEntryNum, const CAccountingEntry& acentry)
{
    ++nAccountingEntryWrites;
    return Write(std::make_tuple(std::string("acentry"), acentry.strAccount, nAccEntryNum), acentry);
}

bool CWalletDB::WriteAccountingEntry(const CAccountingEntry& acentry)
{
    return WriteAccountingEntry(++nAccountingEntryNumber, acentry);
}

namespace {

// Closes a cursor on every way out of the scope.
class CCursorGuard
{
public:
    explicit CCursorGuard(Dbc* pcursorIn) : pcursor(pcursorIn) {}
    ~CCursorGuard()
    {
        if (pcursor)
            pcursor->close();
    }
    CCursorGuard(const CCursorGuard&) = delete;
    CCursorGuard& operator=(const CCursorGuard&) = delete;

private:
    Dbc* pcursor;
};

} // namespace

void CWalletDB::ListAccountCreditDebit(const std::string& strAccount, std::list<CAccountingEntry>& entries)
{
    const bool fAllAccounts = (strAccount == "*");

    Dbc* pcursor = GetCursor();
    if (!pcursor)
        throw CWalletReadError("CWalletDB::ListAccountCreditDebit() : cannot create DB cursor", ReadFailureCode());
    CCursorGuard guard(pcursor);
    unsigned int fFlags = DB_SET_RANGE;
    while (true) {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        if (fFlags == DB_SET_RANGE)
            ssKey << std::make_tuple(std::string("acentry"), fAllAccounts ? std::string() : strAccount, uint64_t(0));
        CDataStream ssValue(SER_DISK, CLIENT_VERSION);
        int ret = ReadAtCursor(pcursor, ssKey, ssValue, fFlags);
        fFlags = DB_NEXT;
        if (ret == DB_NOTFOUND)
            break;
        if (ret != 0)
            throw CWalletReadError("CWalletDB::ListAccountCreditDebit() : error scanning DB", ret);

        std::string strType;
        ssKey >> strType;
        if (strType != "acentry")
            break;
        CAccountingEntry acentry;
        ssKey >> acentry.strAccount;
        if (!fAllAccounts && acentry.strAccount != strAccount)
            break;
        ssValue >> acentry;
        ssKey >> acentry.nEntryNo;
        entries.push_back(acentry);
    }
}

int64_t CWalletDB::GetAccountCreditDebit(const std::string& strAccount)
{
    std::list<CAccountingEntry> entries;
    ListAccountCreditDebit(strAccount, entries);
    int64_t nCreditDebit = 0;
    for (const CAccountingEntry& entry : entries)
        nCreditDebit += entry.nCreditDebit;
    return nCreditDebit;
}

// ===========================================================================
// Decoding one record

namespace {

// "key" and "wkey": the key pair, checked by the stored hash when there is
// one, otherwise by deriving the public key.
bool DecodeKey(CDataStream& ssKey, CDataStream& ssValue, CWalletRecord& rec, std::string& strErr)
{
    ssKey >> rec.vchPubKey;
    if (!rec.vchPubKey.IsValid()) {
        strErr = "Error reading wallet database: CPubKey corrupt";
        return false;
    }
    CPrivKey pkey;
    if (rec.strType == "key") {
        ssValue >> pkey;
    } else {
        CWalletKey wkey;
        ssValue >> wkey;
        pkey = wkey.vchPrivKey;
    }

    // Files written before the hash existed end after the private key.
    uint256 hash = 0;
    try {
        ssValue >> hash;
    } catch (const std::ios_base::failure&) {
        hash = 0;
    }

    bool fSkipCheck = false;
    if (hash != 0) {
        const uint256 hashComputed =
            Hash(rec.vchPubKey.begin(), rec.vchPubKey.end(), pkey.begin(), pkey.end());
        if (hashComputed != hash) {
            strErr = "Error reading wallet database: CPubKey/CPrivKey corrupt";
            return false;
        }
        fSkipCheck = true;
    }
    if (!rec.key.Load(pkey, rec.vchPubKey, fSkipCheck)) {
        strErr = "Error reading wallet database: CPrivKey corrupt";
        return false;
    }
    return true;
}

// "tx": the transaction must pass the context-free checks and hash to its
// key. Records of an old layout (fTimeReceivedIsTxTime holding a client
// version) are repaired and flagged for writing back.
bool DecodeTx(CDataStream& ssKey, CDataStream& ssValue, CWalletRecord& rec, std::string& strErr)
{
    ssKey >> rec.hash;
    ssValue >> rec.wtx;
    if (!rec.wtx.CheckTransaction() || rec.wtx.GetHash() != rec.hash)
        return false;

    CWalletTx& wtx = rec.wtx;
    if (31404 <= wtx.fTimeReceivedIsTxTime && wtx.fTimeReceivedIsTxTime <= 31703) {
        if (ssValue.empty()) {
            strErr = strprintf("LoadWallet() repairing tx ver=%d %s", wtx.fTimeReceivedIsTxTime, rec.hash.ToString());
            wtx.fTimeReceivedIsTxTime = 0;
        } else {
            char fTmp;
            char fUnused;
            ssValue >> fTmp >> fUnused >> wtx.strFromAccount;
            strErr = strprintf("LoadWallet() upgrading tx ver=%d %d '%s' %s", wtx.fTimeReceivedIsTxTime, int(fTmp),
                               wtx.strFromAccount, rec.hash.ToString());
            wtx.fTimeReceivedIsTxTime = fTmp;
        }
        rec.fUpgraded = true;
    }
    return true;
}

} // namespace

bool DecodeWalletRecord(CDataStream& ssKey, CDataStream& ssValue, CWalletRecord& rec, std::string& strErr,
                        bool fReadEntry)
{
    try {
        ssKey >> rec.strType;
        const std::string& strType = rec.strType;
        if (strType == "name") {
            ssKey >> rec.strAddress;
            rec.destination = CBrenvoAddress(rec.strAddress).Get();
            ssValue >> rec.strName;
        } else if (strType == "tx") {
            return DecodeTx(ssKey, ssValue, rec, strErr);
        } else if (strType == "acentry") {
            ssKey >> rec.strAccount;
            ssKey >> rec.nEntryNo;
            if (fReadEntry) {
                ssValue >> rec.acentry;
                rec.acentry.strAccount = rec.strAccount;
                rec.acentry.nEntryNo = rec.nEntryNo;
                rec.fHaveEntry = true;
            }
        } else if (strType == "key" || strType == "wkey") {
            return DecodeKey(ssKey, ssValue, rec, strErr);
        } else if (strType == "mkey") {
            ssKey >> rec.nID;
            ssValue >> rec.kMasterKey;
        } else if (strType == "ckey") {
            // The key's bytes as stored; a length that its first byte does
            // not announce gives an invalid key.
            std::vector<unsigned char> vchPubKey;
            ssKey >> vchPubKey;
            rec.vchPubKey = CPubKey(vchPubKey);
            ssValue >> rec.vchCryptedSecret;
        } else if (strType == "keymeta") {
            ssKey >> rec.vchPubKey;
            ssValue >> rec.keyMeta;
        } else if (strType == "unprovenkey") {
            ssKey >> rec.vchPubKey;
        } else if (strType == "defaultkey") {
            ssValue >> rec.vchPubKey;
        } else if (strType == "pool") {
            ssKey >> rec.nIndex;
            ssValue >> rec.keypool;
        } else if (strType == "version") {
            ssValue >> rec.nVersion;
            if (rec.nVersion == 10300)
                rec.nVersion = 300;
        } else if (strType == "cscript") {
            ssKey >> rec.hashScript;
            ssValue >> rec.script;
        } else if (strType == "orderposnext") {
            ssValue >> rec.nOrderPosNext;
        } else if (strType == "txpool") {
            ssKey >> rec.hash;
            ssValue >> rec.poolmark;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// ===========================================================================
// Loading

namespace {

// What one walk over the file gathered.
struct CWalletScanState {
    unsigned int nKeys = 0;    // "key" records (not "wkey")
    unsigned int nCKeys = 0;   // "ckey" records
    unsigned int nKeyMeta = 0; // "keymeta" records
    bool fIsEncrypted = false; // a "ckey" record loaded
    bool fAnyUnordered = false; // a transaction or accounting entry without an order position
    int nFileVersion = 0;      // "version" (0: none)
    std::vector<uint256> vWalletUpgrade; // old "tx" records repaired while reading
    std::map<int64_t, CPubKey> mapPool;  // "pool" records: index -> key
    std::vector<CKeyID> vUnproven;       // "unprovenkey" records
};

// Applies one record to the wallet, as DecodeWalletRecord reads it; strType
// gets its type, strErr what loading logs. False when the record cannot be
// read or applied.
bool ReadKeyValue(CWallet* pwallet, CDataStream& ssKey, CDataStream& ssValue, CWalletScanState& wss,
                  std::string& strType, std::string& strErr) EXCLUSIVE_LOCKS_REQUIRED(pwallet->cs_wallet)
{
    CWalletRecord rec;
    // Accounting entries are parsed only until the first unordered item:
    // after that only their numbers matter.
    const bool fOk = DecodeWalletRecord(ssKey, ssValue, rec, strErr, !wss.fAnyUnordered);
    strType = rec.strType;

    // Counted as soon as the key is known to be one.
    if (strType == "key" && rec.vchPubKey.IsValid())
        wss.nKeys++;
    else if (strType == "ckey")
        wss.nCKeys++;
    else if (strType == "acentry" && rec.nEntryNo > nAccountingEntryNumber)
        nAccountingEntryNumber = rec.nEntryNo;
    if (!fOk && strType == "txpool") {
        // Only the order of the next offer depends on it: the record is
        // offered by its place in the wallet instead.
        strErr = "Wallet: a pool mark that does not read is ignored";
        return true;
    }
    if (!fOk)
        return false;

    if (strType == "name") {
        pwallet->mapAddressBook[rec.destination] = rec.strName;
    } else if (strType == "tx") {
        CWalletTx& wtx = pwallet->mapWallet[rec.hash];
        wtx = rec.wtx;
        wtx.BindWallet(pwallet);
        if (rec.fUpgraded)
            wss.vWalletUpgrade.push_back(rec.hash);
        if (wtx.nOrderPos == -1)
            wss.fAnyUnordered = true;
    } else if (strType == "acentry") {
        if (rec.fHaveEntry && rec.acentry.nOrderPos == -1)
            wss.fAnyUnordered = true;
    } else if (strType == "key" || strType == "wkey") {
        if (!pwallet->LoadKey(rec.key, rec.vchPubKey)) {
            strErr = "Error reading wallet database: LoadKey failed";
            return false;
        }
    } else if (strType == "mkey") {
        if (pwallet->mapMasterKeys.count(rec.nID) != 0) {
            strErr = strprintf("Error reading wallet database: duplicate CMasterKey id %u", rec.nID);
            return false;
        }
        pwallet->mapMasterKeys[rec.nID] = rec.kMasterKey;
        if (pwallet->nMasterKeyMaxID < rec.nID)
            pwallet->nMasterKeyMaxID = rec.nID;
    } else if (strType == "ckey") {
        if (!pwallet->LoadCryptedKey(rec.vchPubKey, rec.vchCryptedSecret)) {
            strErr = "Error reading wallet database: LoadCryptedKey failed";
            return false;
        }
        wss.fIsEncrypted = true;
    } else if (strType == "keymeta") {
        wss.nKeyMeta++;
        // Lowers the first key's time, a creation time of 0 to 1.
        pwallet->LoadKeyMetadata(rec.vchPubKey, rec.keyMeta);
    } else if (strType == "defaultkey") {
        pwallet->vchDefaultKey = rec.vchPubKey;
    } else if (strType == "pool") {
        pwallet->setKeyPool.insert(rec.nIndex);
        wss.mapPool[rec.nIndex] = rec.keypool.vchPubKey;
        // Pool keys of old files have no metadata of their own: the pool
        // entry's time stands in (a "keymeta" record read later replaces it).
        const CKeyID keyid = rec.keypool.vchPubKey.GetID();
        if (pwallet->mapKeyMetadata.count(keyid) == 0)
            pwallet->mapKeyMetadata[keyid] = CKeyMetadata(rec.keypool.nTime);
    } else if (strType == "version") {
        wss.nFileVersion = rec.nVersion;
    } else if (strType == "cscript") {
        if (!pwallet->LoadCScript(rec.script)) {
            strErr = "Error reading wallet database: LoadCScript failed";
            return false;
        }
    } else if (strType == "orderposnext") {
        pwallet->nOrderPosNext = rec.nOrderPosNext;
    } else if (strType == "unprovenkey") {
        wss.vUnproven.push_back(rec.vchPubKey.GetID());
    } else if (strType == "txpool") {
        pwallet->LoadPoolMark(rec.hash, rec.poolmark);
    }
    return true;
}

// The encrypted keys of the file's "unprovenkey" records leave the
// wallet's keys until the first unlock proves them (see
// CCryptoKeyStore::MarkUnproven), unless a record of the loaded file names
// the key after all (the key pool, the default key, the address book, an
// output of a transaction): such a key is the wallet's. Logs how many wait.
void MarkUnprovenKeys(CWallet* pwallet, const std::vector<CKeyID>& vUnproven, const std::map<int64_t, CPubKey>& mapPool)
{
    if (vUnproven.empty())
        return;
    LOCK(pwallet->cs_wallet);
    std::set<CKeyID> setNamed;
    for (const auto& entry : mapPool)
        setNamed.insert(entry.second.GetID());
    setNamed.insert(pwallet->vchDefaultKey.GetID());
    for (const auto& entry : pwallet->mapAddressBook)
        if (const CKeyID* pkeyID = std::get_if<CKeyID>(&entry.first))
            setNamed.insert(*pkeyID);
    for (const auto& item : pwallet->mapWallet) {
        for (const CTxOut& txout : item.second.vout) {
            CTxDestination dest;
            if (ExtractDestination(txout.scriptPubKey, dest))
                if (const CKeyID* pkeyID = std::get_if<CKeyID>(&dest))
                    setNamed.insert(*pkeyID);
        }
    }
    unsigned int nMarked = 0;
    for (const CKeyID& keyid : vUnproven)
        nMarked += setNamed.count(keyid) == 0 && pwallet->MarkUnproven(keyid);
    if (nMarked > 0)
        LogPrintf("LoadWallet: %u encrypted keys that a salvage brought back and no record names wait for the "
                  "first unlock: until it proves them (they open under the master key) they are not the "
                  "wallet's\n",
                  nMarked);
}

// The walk of LoadWallet over every record, under the wallet's lock: the
// result it decides (DB_LOAD_OK when every record applied).
DBErrors WalkRecords(CWalletDB& walletdb, CWallet* pwallet, CWalletScanState& wss, int nMinVersion, bool fHaveMinVersion)
{
    LOCK(pwallet->cs_wallet);
    if (fHaveMinVersion) {
        if (nMinVersion > CLIENT_VERSION)
            return DB_TOO_NEW;
        pwallet->LoadMinVersion(nMinVersion);
    }

    Dbc* pcursor = walletdb.GetCursor();
    if (!pcursor) {
        LogPrintf("Error getting wallet database cursor\n");
        return DB_CORRUPT;
    }
    CCursorGuard guard(pcursor);

    DBErrors result = DB_LOAD_OK;
    bool fNoncritical = false;
    while (true) {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        CDataStream ssValue(SER_DISK, CLIENT_VERSION);
        const int ret = walletdb.ReadAtCursor(pcursor, ssKey, ssValue);
        if (ret == DB_NOTFOUND)
            break;
        if (ret != 0) {
            LogPrintf("Error reading next record from wallet database\n");
            return DB_CORRUPT;
        }

        std::string strType, strErr;
        if (!ReadKeyValue(pwallet, ssKey, ssValue, wss, strType, strErr)) {
            // Losing keys is critical; the rest can be rebuilt (a lost
            // transaction comes back through a rescan).
            if (IsKeyType(strType)) {
                result = DB_CORRUPT;
            } else {
                fNoncritical = true;
                if (strType == "tx")
                    SoftSetBoolArg("-rescan", true);
            }
        }
        if (!strErr.empty())
            LogPrintf("%s\n", strErr);
    }
    if (fNoncritical && result == DB_LOAD_OK)
        result = DB_NONCRITICAL_ERROR;
    return result;
}

} // namespace

DBErrors CWalletDB::LoadWallet(CWallet* pwallet)
{
    {
        LOCK(pwallet->cs_wallet);
        pwallet->vchDefaultKey = CPubKey();
    }
    CWalletScanState wss;
    // A salvaged file may keep pool entries whose key was lost: handing
    // one out would fail ("unknown key in key pool"). They leave the pool,
    // and the file when it is writable.
    auto DropPoolEntriesWithoutKey = [&]() {
        LOCK(pwallet->cs_wallet);
        for (const auto& entry : wss.mapPool) {
            if (entry.second.IsValid() && pwallet->HaveKey(entry.second.GetID()))
                continue;
            LogPrintf("LoadWallet: key-pool entry %d has no key in the wallet; dropped\n", entry.first);
            pwallet->setKeyPool.erase(entry.first);
            if (!fReadOnly && !ErasePool(entry.first))
                LogPrintf("LoadWallet: erasing key-pool entry %d failed\n", entry.first);
        }
    };
    DBErrors result = DB_LOAD_OK;
    try {
        int nMinVersion = 0;
        const bool fHaveMinVersion = Read(std::string("minversion"), nMinVersion);
        result = WalkRecords(*this, pwallet, wss, nMinVersion, fHaveMinVersion);
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        result = DB_CORRUPT;
    }
    if (result == DB_LOAD_OK || result == DB_NONCRITICAL_ERROR)
        MarkUnprovenKeys(pwallet, wss.vUnproven, wss.mapPool);
    // Nothing below runs on a damaged file; but the node carries on from a
    // load with non-critical errors (a salvaged file), whose pool must
    // still hand out only keys the wallet has.
    if (result != DB_LOAD_OK) {
        if (result == DB_NONCRITICAL_ERROR)
            DropPoolEntriesWithoutKey();
        return result;
    }

    LogPrintf("nFileVersion = %d\n", wss.nFileVersion);
    LogPrintf("Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total\n", wss.nKeys, wss.nCKeys, wss.nKeyMeta,
              wss.nKeys + wss.nCKeys);
    bool fNoMasterKey = false;
    {
        LOCK(pwallet->cs_wallet);
        fNoMasterKey = wss.nCKeys > 0 && pwallet->mapMasterKeys.empty();
    }
    if (fNoMasterKey)
        LogPrintf("LoadWallet: the wallet's keys are encrypted but its master-key record is missing (the file was "
                  "damaged): no passphrase can unlock them\n");

    {
        LOCK(pwallet->cs_wallet);
        // Keys without metadata were made at an unknown time: a rescan must
        // start from the beginning (0 would mean "no key").
        if (wss.nKeys + wss.nCKeys != wss.nKeyMeta)
            pwallet->nTimeFirstKey = 1;

        for (const uint256& hash : wss.vWalletUpgrade)
            if (!WriteTx(hash, pwallet->mapWallet[hash]))
                return DB_LOAD_FAIL;
    }
    DropPoolEntriesWithoutKey();

    // Files of these versions kept key-pool entries that an encrypted
    // wallet must not use.
    if (wss.fIsEncrypted && (wss.nFileVersion == 40000 || wss.nFileVersion == 50000))
        return DB_NEED_REWRITE;

    if (wss.nFileVersion < CLIENT_VERSION && !WriteVersion(CLIENT_VERSION))
        return DB_LOAD_FAIL;

    if (wss.fAnyUnordered)
        result = ReorderTransactions(pwallet);
    return result;
}

DBErrors CWalletDB::ReorderTransactions(CWallet* pwallet)
{
    LOCK(pwallet->cs_wallet);
    // Positions change below.
    pwallet->InvalidateOrderIndex();
    try {
        // By time; equal times keep the order of insertion (a multimap
        // inserts after the equal keys): transactions by id, then the
        // default account's entries in key order.
        TxItems txByTime;
        for (auto& item : pwallet->mapWallet)
            txByTime.insert(std::make_pair(int64_t(item.second.nTimeReceived),
                                           std::make_pair(&item.second, static_cast<CAccountingEntry*>(nullptr))));
        std::list<CAccountingEntry> acentries;
        ListAccountCreditDebit("", acentries);
        for (CAccountingEntry& entry : acentries)
            txByTime.insert(std::make_pair(entry.nTime, std::make_pair(static_cast<CWalletTx*>(nullptr), &entry)));

        int64_t& nOrderPosNext = pwallet->nOrderPosNext;
        nOrderPosNext = 0;
        // The positions handed out here, ascending: every item that had a
        // position moves up by the number of them at or below it.
        std::vector<int64_t> vNewPositions;
        for (auto& item : txByTime) {
            CWalletTx* const pwtx = item.second.first;
            CAccountingEntry* const pacentry = item.second.second;
            int64_t& nOrderPos = pwtx ? pwtx->nOrderPos : pacentry->nOrderPos;

            if (nOrderPos == -1) {
                nOrderPos = nOrderPosNext++;
                vNewPositions.push_back(nOrderPos);
            } else {
                int64_t nShift = 0;
                for (int64_t nNew : vNewPositions) {
                    if (nOrderPos >= nNew)
                        nShift++;
                }
                nOrderPos += nShift;
                nOrderPosNext = std::max(nOrderPosNext, nOrderPos + 1);
                if (nShift == 0)
                    continue;
            }
            const bool fWritten = pwtx ? WriteTx(pwtx->GetHash(), *pwtx)
                                       : WriteAccountingEntry(pacentry->nEntryNo, *pacentry);
            if (!fWritten)
                return DB_LOAD_FAIL;
        }
        // Without it the next start would hand the new positions out again.
        if (!WriteOrderPosNext(nOrderPosNext))
            return DB_LOAD_FAIL;
    } catch (const std::exception& e) {
        // An accounting entry that does not parse, or a file that cannot be
        // scanned: the order cannot be completed.
        LogPrintf("ReorderTransactions() : %s\n", e.what());
        return DB_LOAD_FAIL;
    }
    return DB_LOAD_OK;
}

// ===========================================================================
// Recovery

namespace {

// Whether salvaged bytes are the key of a wallet record that has key
// fields: a type this wallet writes, followed by exactly the key fields of
// that type. No value reads as one (values start with a number, or with a
// length that takes in all of a label or a byte string), so the salvage
// can tell a key that lost its value. The records whose key is the type
// alone ("version", "defaultkey"...) are not told: a label can be the same
// bytes.
bool IsWalletRecordKey(const std::vector<unsigned char>& vch)
{
    CDataStream ss(vch.begin(), vch.end(), SER_DISK, CLIENT_VERSION);
    try {
        std::string strType;
        ss >> strType;
        if (strType == "name" || strType == "acc") {
            std::string str;
            ss >> str;
        } else if (strType == "tx") {
            uint256 hash;
            ss >> hash;
        } else if (strType == "acentry") {
            std::string strAccount;
            uint64_t nNumber;
            ss >> strAccount >> nNumber;
        } else if (strType == "key" || strType == "wkey" || strType == "keymeta" || strType == "ckey" ||
                   strType == "unprovenkey") {
            std::vector<unsigned char> vchPubKey;
            ss >> vchPubKey;
        } else if (strType == "mkey") {
            uint32_t nID;
            ss >> nID;
        } else if (strType == "pool") {
            int64_t nIndex;
            ss >> nIndex;
        } else if (strType == "cscript") {
            uint160 hash;
            ss >> hash;
        } else {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return ss.empty();
}

// A salvaged pair read as a wallet record.
struct CSalvagedRecord {
    const CDBEnv::KeyValPair* prow = nullptr;
    bool fTyped = false; // the key starts with a record type
    bool fRead = false;  // it decodes as a record of that type
    CWalletRecord rec;
    std::string strErr;
};

// The record types this wallet writes.
bool IsKnownRecordType(const std::string& strType)
{
    static const std::set<std::string> setTypes = {"name",    "tx",   "acentry", "acc",     "key",
                                                   "wkey",    "mkey", "ckey",    "keymeta", "defaultkey",
                                                   "pool",    "version", "minversion", "cscript", "orderposnext",
                                                   "bestblock"};
    return setTypes.count(strType) > 0;
}

CSalvagedRecord ReadSalvaged(const CDBEnv::KeyValPair& row)
{
    CSalvagedRecord r;
    r.prow = &row;
    CDataStream ssKey(row.first.begin(), row.first.end(), SER_DISK, CLIENT_VERSION);
    CDataStream ssValue(row.second.begin(), row.second.end(), SER_DISK, CLIENT_VERSION);
    try {
        CDataStream(ssKey) >> r.rec.strType;
        r.fTyped = true;
    } catch (const std::exception&) {
        return r;
    }
    r.fRead = DecodeWalletRecord(ssKey, ssValue, r.rec, r.strErr);
    return r;
}

// Whether a record the aggressive salvage read is one of its type in every
// field the wallet uses, beyond what loading checks: the aggressive dump
// also prints stale copies whose bytes were partly overwritten, which can
// still parse (a label under a key that is no address).
bool ReadsAsItsType(const CSalvagedRecord& r)
{
    const CWalletRecord& rec = r.rec;
    if (!r.fRead || !IsKnownRecordType(rec.strType))
        return false;
    const std::vector<unsigned char>& vchValue = r.prow->second;
    if (rec.strType == "name")
        return CBrenvoAddress(rec.strAddress).IsValid();
    if (rec.strType == "ckey")
        return rec.vchPubKey.IsFullyValid() && !rec.vchCryptedSecret.empty();
    if (rec.strType == "keymeta" || rec.strType == "defaultkey")
        return rec.vchPubKey.IsFullyValid();
    if (rec.strType == "mkey")
        return !rec.kMasterKey.vchCryptedKey.empty() && !rec.kMasterKey.vchSalt.empty();
    if (rec.strType == "minversion")
        return vchValue.size() == 4;
    if (rec.strType == "acc") {
        try {
            CDataStream ss(vchValue.begin(), vchValue.end(), SER_DISK, CLIENT_VERSION);
            CAccount account;
            ss >> account;
            return ss.empty();
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

// The order position the rebuilt file must hand out next: the largest
// "orderposnext" found and one past every kept position (a stale, smaller
// copy would list a later payment among older ones).
int64_t NextOrderPosition(const std::vector<CSalvagedRecord>& vKept, int64_t nFound)
{
    int64_t nNext = nFound;
    for (const CSalvagedRecord& r : vKept) {
        if (r.rec.strType == "tx")
            nNext = std::max(nNext, r.rec.wtx.nOrderPos + 1);
        else if (r.rec.strType == "acentry" && r.rec.fHaveEntry)
            nNext = std::max(nNext, r.rec.acentry.nOrderPos + 1);
    }
    return nNext;
}

// The keys the records name besides the key records: metadata, pool
// entries, the default key, address-book entries, scripts, and the outputs
// of payments. A key record the aggressive pass alone prints is one of the
// wallet's lost keys when a record, live or stale, names it.
void AddKeysNamedBy(const std::vector<CDBEnv::KeyValPair>& vRecords, std::set<CKeyID>& setNamed)
{
    auto NameAll = [&](const CScript& script) {
        txnouttype type;
        std::vector<CTxDestination> vDest;
        int nRequired = 0;
        if (!ExtractDestinations(script, type, vDest, nRequired))
            return;
        for (const CTxDestination& dest : vDest) {
            if (const CKeyID* pkeyID = std::get_if<CKeyID>(&dest))
                setNamed.insert(*pkeyID);
        }
    };
    for (const CDBEnv::KeyValPair& row : vRecords) {
        const CSalvagedRecord r = ReadSalvaged(row);
        if (!ReadsAsItsType(r))
            continue;
        const std::string& strType = r.rec.strType;
        if (strType == "keymeta" || strType == "defaultkey") {
            setNamed.insert(r.rec.vchPubKey.GetID());
        } else if (strType == "pool") {
            setNamed.insert(r.rec.keypool.vchPubKey.GetID());
        } else if (strType == "name") {
            if (const CKeyID* pkeyID = std::get_if<CKeyID>(&r.rec.destination))
                setNamed.insert(*pkeyID);
        } else if (strType == "cscript") {
            NameAll(r.rec.script);
        } else if (strType == "tx") {
            for (const CTxOut& txout : r.rec.wtx.vout)
                NameAll(txout.scriptPubKey);
        }
    }
}

// Whether a key record from the aggressive pass alone proves to be one of
// the wallet's without a record that names it: a plain secret whose public
// key it derives (another wallet's would too, but its key opens nothing of
// this wallet's), or an encrypted secret, which the first unlock checks
// against the master key and sets aside when it does not open (see
// CCryptoKeyStore::Unlock): so no stranger's key can make the passphrase
// fail, and none of the wallet's is dropped.
bool ProvesToBeTheWallets(const CSalvagedRecord& r)
{
    if (r.rec.strType == "ckey")
        return true;
    return r.rec.key.IsValid() && r.rec.key.GetPubKey() == r.rec.vchPubKey;
}

// Whether the kept records' secrets are encrypted, with the ids of the keys
// of vKept's secrets into setKeyIDs. A key's secret is filed under one
// record kind at a time: encryption writes "ckey" and erases "key"/"wkey",
// whose stale copies the aggressive pass still prints. So a key record from
// that pass is matched by its public key, whatever its kind, and must fit
// the wallet: "ckey" only in an encrypted one, a plain secret only in a
// plain one (never back into an encrypted file, where it would lie
// unencrypted and stop the load). Stale bytes of another file that the
// library's buffers left in a page fail the same tests. Which kind fits:
// the live secrets' kind; with none live, encrypted when a master key was
// found (live, or in vAll).
bool SecretsAreEncrypted(const std::vector<CSalvagedRecord>& vKept, bool fLiveMasterKey,
                         const std::vector<CDBEnv::KeyValPair>& vAll, std::set<CKeyID>& setKeyIDs)
{
    unsigned int nLiveCrypted = 0, nLivePlain = 0;
    for (const CSalvagedRecord& r : vKept) {
        if (r.rec.strType == "key" || r.rec.strType == "wkey" || r.rec.strType == "ckey") {
            setKeyIDs.insert(r.rec.vchPubKey.GetID());
            (r.rec.strType == "ckey" ? nLiveCrypted : nLivePlain)++;
        }
    }
    if (nLiveCrypted > 0 || nLivePlain > 0)
        return nLiveCrypted > 0;
    if (fLiveMasterKey)
        return true;
    for (const CDBEnv::KeyValPair& row : vAll) {
        const CSalvagedRecord r = ReadSalvaged(row);
        if (r.fTyped && r.rec.strType == "mkey" && ReadsAsItsType(r))
            return true;
    }
    return false;
}

// The master key's copies found by the aggressive pass alone, into
// vResult: the first keeps its id, the others take the ids after the
// largest.
void AppendMasterKeyCopies(const std::vector<CSalvagedRecord>& vMasterKeys, std::vector<CDBEnv::KeyValPair>& vResult)
{
    unsigned int nNextID = 0;
    for (const CSalvagedRecord& r : vMasterKeys)
        nNextID = std::max(nNextID, r.rec.nID + 1);
    for (size_t i = 0; i < vMasterKeys.size(); i++) {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        ssKey << std::string("mkey") << (i == 0 ? vMasterKeys[i].rec.nID : nNextID++);
        vResult.emplace_back(std::vector<unsigned char>(ssKey.begin(), ssKey.end()), vMasterKeys[i].prow->second);
    }
    if (vMasterKeys.size() > 1)
        LogPrintf("WARNING: CWalletDB::Recover: the current master key record is lost; keeping the %u copies found, "
                  "each under the passphrase it was sealed with\n",
                  vMasterKeys.size());
}

// The bytes of a sealed key secret: the secret (WALLET_CRYPTO_KEY_SIZE)
// and a block of padding.
const size_t CRYPTED_SECRET_SIZE = WALLET_CRYPTO_KEY_SIZE + 16;

// The record choice of RecordsToKeep, record by record.
struct CRecordChoice {
    const bool fOnlyKeys;
    const CSalvageLoss& loss;
    std::vector<CSalvagedRecord> vKept, vUnread, vMasterKeys;
    std::vector<CSalvagedRecord> vMetadata; // kept once the keys are known
    std::set<std::vector<unsigned char> > setKeys; // keys of the records kept
    std::set<std::vector<unsigned char> > setMasterKeyValues;
    std::set<std::vector<unsigned char> > setUnreadKeys; // keys of live records that do not read
    std::set<CKeyID> setKeyIDs; // the keys whose secrets are kept
    std::set<CKeyID> setNamed;  // the keys the records name
    bool fEncrypted = false;
    unsigned int nNoRecord = 0, nLiveMasterKeys = 0, nFromAggressive = 0;
    unsigned int nUnfitKeys = 0, nUnnamedKeys = 0, nUnsoundKeys = 0, nUnprovenKeys = 0;
    std::vector<CDBEnv::KeyValPair> vUnprovenMarks; // "unprovenkey" records of the keys no record names
    bool fLiveOrderPos = false, fStaleOrderPos = false;
    int64_t nOrderPosFound = 0;

    CRecordChoice(bool fOnlyKeysIn, const CSalvageLoss& lossIn) : fOnlyKeys(fOnlyKeysIn), loss(lossIn) {}

    bool Wanted(const CSalvagedRecord& r)
    {
        if (!r.fTyped) {
            nNoRecord++;
            return false;
        }
        const std::string& strType = r.rec.strType;
        return strType != "bestblock" &&
               (!fOnlyKeys || IsKeyType(strType) || strType == "cscript" || strType == "unprovenkey");
    }

    void TakeLive(const CDBEnv::KeyValPair& row)
    {
        CSalvagedRecord r = ReadSalvaged(row);
        if (!Wanted(r))
            return;
        if (!r.fRead)
            setUnreadKeys.insert(row.first);
        if (!r.fRead && IsKeyType(r.rec.strType)) {
            LogPrintf("WARNING: CWalletDB::Recover skipping %s: %s\n", r.rec.strType, r.strErr);
        } else if (!r.fRead) {
            vUnread.push_back(std::move(r));
        } else {
            nLiveMasterKeys += r.rec.strType == "mkey";
            fLiveOrderPos |= r.rec.strType == "orderposnext";
            setKeys.insert(row.first);
            vKept.push_back(std::move(r));
        }
    }

    // Whether a copy of a key record is sound as far as the salvage can
    // tell: a plain secret gives its public key; an encrypted one has the
    // length of a sealed secret (the first unlock checks it further).
    static bool SoundCopy(const CSalvagedRecord& r)
    {
        if (r.rec.strType == "ckey")
            return r.rec.vchCryptedSecret.size() == CRYPTED_SECRET_SIZE;
        return ProvesToBeTheWallets(r);
    }

    // Whether a key record from the aggressive pass alone comes back.
    // Every copy of a key is offered in turn: the first sound one is kept
    // (the pairs as read, then those read the other way round), and only
    // then, for an encrypted key, a copy that is not sound. nPass: 0, 1,
    // 2 in that order; each kind of skip is counted in one pass.
    bool KeyComesBack(const CSalvagedRecord& r, int nPass)
    {
        if (setKeyIDs.count(r.rec.vchPubKey.GetID()) > 0)
            return false;
        if ((r.rec.strType == "ckey") != fEncrypted) {
            nUnfitKeys += nPass == 0;
            return false;
        }
        const bool fSound = SoundCopy(r);
        if (fSound != (nPass < 2))
            return false;
        const bool fNamed = setNamed.count(r.rec.vchPubKey.GetID()) > 0;
        // A plain secret that does not give its public key opens nothing
        // and stops the load: never kept.
        if (!fSound && r.rec.strType != "ckey") {
            (fNamed ? nUnsoundKeys : nUnnamedKeys)++;
            return false;
        }
        if (fNamed)
            return true;
        if (r.rec.strType == "ckey") {
            // The rebuilt file marks it: the wallet counts it as its own
            // only once an unlock proves it (CCryptoKeyStore::MarkUnproven).
            nUnprovenKeys++;
            vUnprovenMarks.push_back(CWalletDB::UnprovenKeyRecord(r.rec.vchPubKey));
        }
        return true;
    }

    // Key records: whether or not anything was lost, every key of the
    // wallet's kind that the passes read comes back (a file judged whole
    // can still lack a key whose live record the library did not link).
    void TakeStale(const CDBEnv::KeyValPair& row, int nPass)
    {
        const bool fSoundOnly = nPass < 2, fSecretsOnly = nPass == 1;
        CSalvagedRecord r = ReadSalvaged(row);
        if (!Wanted(r) || setKeys.count(row.first) > 0 || r.rec.strType == "pool" || !ReadsAsItsType(r))
            return;
        // A live record that does not read may have a stale copy that does.
        const bool fUnread = setUnreadKeys.count(row.first) > 0;
        const bool fSecret = r.rec.strType == "key" || r.rec.strType == "wkey" || r.rec.strType == "ckey";
        if (!fSecret && (!fSoundOnly || fSecretsOnly))
            return;
        if (!fSecret && !loss.Lossy() && !fUnread)
            return;
        if (fSecret) {
            if (!KeyComesBack(r, nPass))
                return;
            setKeyIDs.insert(r.rec.vchPubKey.GetID());
        } else if (!fUnread && !loss.MayHaveLost(row.first)) {
            return;
        }
        if (r.rec.strType == "keymeta") {
            setKeys.insert(row.first);
            vMetadata.push_back(std::move(r));
        } else if (r.rec.strType == "mkey") {
            if (nLiveMasterKeys == 0 && setMasterKeyValues.insert(row.second).second)
                vMasterKeys.push_back(std::move(r));
        } else if (r.rec.strType == "orderposnext") {
            nOrderPosFound = std::max(nOrderPosFound, r.rec.nOrderPosNext);
            fStaleOrderPos = true;
        } else {
            setKeys.insert(row.first);
            vKept.push_back(std::move(r));
            nFromAggressive++;
        }
    }

    // Whether "orderposnext" is to be written: the live one is missing and
    // may have been lost (or a stale copy was found).
    bool RebuildOrderPos() const
    {
        if (fOnlyKeys || fLiveOrderPos)
            return false;
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        ssKey << std::string("orderposnext");
        return fStaleOrderPos || loss.MayHaveLost(std::vector<unsigned char>(ssKey.begin(), ssKey.end()));
    }

    std::vector<CDBEnv::KeyValPair> Result(unsigned int& nFilledInRet)
    {
        for (CSalvagedRecord& r : vMetadata) {
            if (setKeyIDs.count(r.rec.vchPubKey.GetID()) > 0) {
                vKept.push_back(std::move(r));
                nFromAggressive++;
            }
        }
        std::vector<CDBEnv::KeyValPair> vResult;
        for (const CSalvagedRecord& r : vKept)
            vResult.push_back(*r.prow);
        AppendMasterKeyCopies(vMasterKeys, vResult);
        for (const CDBEnv::KeyValPair& mark : vUnprovenMarks)
            if (setKeys.insert(mark.first).second)
                vResult.push_back(mark);
        if (RebuildOrderPos()) {
            CDataStream ssKey(SER_DISK, CLIENT_VERSION), ssValue(SER_DISK, CLIENT_VERSION);
            ssKey << std::string("orderposnext");
            ssValue << NextOrderPosition(vKept, nOrderPosFound);
            vResult.emplace_back(std::vector<unsigned char>(ssKey.begin(), ssKey.end()),
                                 std::vector<unsigned char>(ssValue.begin(), ssValue.end()));
        }
        for (const CSalvagedRecord& r : vUnread)
            vResult.push_back(*r.prow);
        nFilledInRet = nFromAggressive + vMasterKeys.size();
        Report();
        return vResult;
    }

    void Report() const
    {
        LogPrintf("Salvage: kept %u linked records and %u from the aggressive salvage\n", vKept.size() - nFromAggressive,
                  nFromAggressive + vMasterKeys.size());
        if (nNoRecord > 0)
            LogPrintf("WARNING: CWalletDB::Recover skipping %u salvaged pairs without a record type\n", nNoRecord);
        if (nUnprovenKeys > 0)
            LogPrintf("Salvage: keeping %u stale encrypted key records that no record names, marked unproven: they "
                      "are not the wallet's until the first unlock proves them, and it sets aside any that does "
                      "not open under the wallet's master key\n",
                      nUnprovenKeys);
        if (nUnnamedKeys > 0)
            LogPrintf("WARNING: CWalletDB::Recover skipping %u stale key records that no record names and whose "
                      "secret does not give their public key; the damaged file keeps them\n",
                      nUnnamedKeys);
        if (nUnsoundKeys > 0)
            LogPrintf("WARNING: CWalletDB::Recover skipping %u stale copies of key records whose secret does not "
                      "give their public key; the damaged file keeps them\n",
                      nUnsoundKeys);
        if (nUnfitKeys > 0)
            LogPrintf("WARNING: CWalletDB::Recover skipping %u stale key records of the other kind (%s wallet); the "
                      "damaged file keeps them\n",
                      nUnfitKeys, fEncrypted ? "an encrypted" : "a plain");
        if (nLiveMasterKeys == 0 && vMasterKeys.empty() && fEncrypted)
            LogPrintf("WARNING: CWalletDB::Recover: the encrypted wallet's master-key record is lost and no copy "
                      "was found; no passphrase can unlock its keys\n");
    }
};

// The records of the rebuilt file, from the two passes of a salvage and
// what it lost (loss).
//  - The live pass (the items the file's tree still links) is the file as
//    it was: each of its records is kept, but for a key record that does
//    not read (the file could not be loaded with it) and "bestblock".
//  - The aggressive pass also prints stale copies (page splits leave
//    them), erased items and bytes another file left in a page's free
//    space, before or after the live ones. It fills in a record whose key
//    the live pass lacks (or holds a record that does not read):
//     - key records ("key", "wkey", "ckey") whatever the file was judged
//       (a file judged whole, its meta page lost, can still lack keys),
//       when no kept record holds that public key, their kind fits the
//       wallet (see SecretsAreEncrypted), and a record, live or stale,
//       names the key (AddKeysNamedBy) or it proves to be the wallet's
//       (ProvesToBeTheWallets): a key of the wallet is never dropped. Of
//       a key's copies the first sound one is kept (CRecordChoice::
//       SoundCopy), also from the pairs read value first (vReversed), and
//       only for an encrypted key with no sound copy one that is not;
//     - when nothing was lost, nothing else but a copy of a live record
//       that does not read. Else the first copy that reads as its type:
//     - every other kind only when its key lies where a lost page held
//       records (CSalvageLoss::MayHaveLost), or its live record does not
//       read: what the live pass lacks
//       elsewhere was erased; "keymeta" only for a key kept; never a
//       "pool" entry (an erased entry, whose key was handed out, cannot be
//       told from a lost one; the pool refills itself); never a type this
//       wallet does not write.
//  - "mkey": from the aggressive pass only when the live pass has none, and
//    then every distinct copy, under ids of their own: each seals the one
//    master key with the passphrase of its time, and which is the current
//    one cannot be told, so the current passphrase unlocks with its copy
//    (and so does an older one whose copy was found).
//  - "bestblock" never: transactions of lost pages come back only through
//    a rescan, which a file without a best block gets from the genesis
//    block at its next start.
//  - "orderposnext": when the live one may have been lost, rebuilt from the
//    largest copy found and the kept positions (NextOrderPosition).
//  - A live record that does not read (not a key record) is kept only
//    when the aggressive pass has no copy that reads; loading reports it.
// With fOnlyKeys only "key", "wkey", "ckey", "mkey" and "cscript" (a
// script's coins are the wallet's only with it). Bytes without a record
// type are left out. The records are only decoded, not applied to a
// wallet: Verify runs this with cs_db held, which comes after every wallet
// lock. nFilledInRet: the records taken from the aggressive pass.
std::vector<CDBEnv::KeyValPair> RecordsToKeep(const std::vector<CDBEnv::KeyValPair>& vLive,
                                              const std::vector<CDBEnv::KeyValPair>& vAll,
                                              const std::vector<CDBEnv::KeyValPair>& vReversed, bool fOnlyKeys,
                                              const CSalvageLoss& loss, unsigned int& nFilledInRet)
{
    CRecordChoice choice(fOnlyKeys, loss);
    for (const CDBEnv::KeyValPair& row : vLive)
        choice.TakeLive(row);
    choice.fEncrypted = SecretsAreEncrypted(choice.vKept, choice.nLiveMasterKeys > 0, vAll, choice.setKeyIDs);
    AddKeysNamedBy(vLive, choice.setNamed);
    AddKeysNamedBy(vAll, choice.setNamed);
    // First every sound copy (of any record), then the sound key records
    // among the pairs taken the other way round (vReversed: a stale copy
    // printed value first), then, for encrypted keys still missing, the
    // copies that are not sound (the first unlock judges them).
    for (const CDBEnv::KeyValPair& row : vAll)
        choice.TakeStale(row, 0);
    for (const CDBEnv::KeyValPair& row : vReversed)
        choice.TakeStale(row, 1);
    for (const CDBEnv::KeyValPair& row : vAll)
        choice.TakeStale(row, 2);
    return choice.Result(nFilledInRet);
}

// Writes the pairs into a new database file strFileNew in one transaction
// (none when none can be begun); 0, or the code of the failure when the
// file cannot be made or a record does not go in (a key that is already in
// keeps its first value).
int WriteSalvaged(CDBEnv& dbenv, const std::string& strFileNew, const std::vector<CDBEnv::KeyValPair>& vRecords)
{
    std::unique_ptr<Db> pdbCopy(new Db(dbenv.dbenv.get(), 0));
    int ret = pdbCopy->open(nullptr, strFileNew.c_str(), "main", DB_BTREE, DB_CREATE | DB_EXCL, 0);
    if (ret != 0) {
        LogPrintf("Cannot create database file %s\n", strFileNew);
        pdbCopy->close(0);
        return ret;
    }
    int nFailure = 0;
    DbTxn* ptxn = dbenv.TxnBegin();
    for (const CDBEnv::KeyValPair& row : vRecords) {
        // The library copies the bytes; it does not change them.
        Dbt datKey(const_cast<unsigned char*>(row.first.data()), row.first.size());
        Dbt datValue(const_cast<unsigned char*>(row.second.data()), row.second.size());
        ret = pdbCopy->put(ptxn, &datKey, &datValue, DB_NOOVERWRITE);
        if (ret != 0 && ret != DB_KEYEXIST && nFailure == 0)
            nFailure = ret;
    }
    if (ptxn != nullptr && (ret = ptxn->commit(0)) != 0 && nFailure == 0)
        nFailure = ret;
    if ((ret = pdbCopy->close(0)) != 0 && nFailure == 0)
        nFailure = ret;
    if (nFailure != 0)
        LogPrintf("Cannot write the salvaged records to %s\n", strFileNew);
    return nFailure;
}

// The system's reason for a failed step of a recovery: the step's own code
// when it is an errno value, else the lack of space or failing device the
// library reported meanwhile (it turns those into codes of its own); 0 for
// none.
int SystemCause(CDBEnv& dbenv, int nCode)
{
    if (nCode > 0)
        return nCode;
    return dbenv.LibrarySystemError();
}

CWalletRecovery& LastRecoveryState()
{
    static CWalletRecovery recovery;
    return recovery;
}

} // namespace

const CWalletRecovery& CWalletDB::LastRecovery()
{
    return LastRecoveryState();
}

bool CWalletDB::Recover(CDBEnv& dbenv, const std::string& strFile, bool fOnlyKeys)
{
    CWalletRecovery& recovery = LastRecoveryState();
    recovery = CWalletRecovery();
    // The damaged file's name once it is replaced: the current time, or the
    // next one free (two recoveries within a second).
    int64_t nTime = GetTime();
    std::string strFileBak;
    boost::system::error_code ec;
    do {
        strFileBak = strprintf("wallet.%d.bak", nTime++);
    } while (strFileBak == strFile || fs::exists(dbenv.GetPath() / strFileBak, ec));

    std::vector<CDBEnv::KeyValPair> vLive, vAll, vReversed, vKeep;
    // The secrets among the salvaged bytes are wiped on every way out.
    struct CWipeRecords {
        std::vector<std::vector<CDBEnv::KeyValPair>*> vpv;
        ~CWipeRecords()
        {
            for (std::vector<CDBEnv::KeyValPair>* pv : vpv) {
                for (CDBEnv::KeyValPair& row : *pv) {
                    if (!row.first.empty())
                        OPENSSL_cleanse(row.first.data(), row.first.size());
                    if (!row.second.empty())
                        OPENSSL_cleanse(row.second.data(), row.second.size());
                }
            }
        }
    } wipe{{&vLive, &vAll, &vReversed, &vKeep}};

    // A salvage that met errors still returns what it could read; what it
    // lost is reported once the file is rebuilt.
    dbenv.SalvagePasses(strFile, vLive, vAll, IsWalletRecordKey, recovery.loss, &vReversed);
    if (recovery.loss.nSystemError != 0)
        return false;
    if (vLive.empty() && vAll.empty()) {
        LogPrintf("Salvage(aggressive) found no records in %s.\n", strFile);
        return false;
    }
    LogPrintf("Salvage(aggressive) found %u records\n", vAll.size());

    const std::string strFileNew = strFile + ".salvage";
    if (!dbenv.RemoveFile(strFileNew)) {
        LogPrintf("Cannot remove old database file %s\n", strFileNew);
        return false;
    }
    vKeep = RecordsToKeep(vLive, vAll, vReversed, fOnlyKeys, recovery.loss, recovery.nFilledIn);
    const int nWrite = WriteSalvaged(dbenv, strFileNew, vKeep);
    if (nWrite != 0) {
        recovery.loss.nSystemError = SystemCause(dbenv, nWrite);
        dbenv.RemoveFile(strFileNew);
        return false;
    }

    const int ret = dbenv.ReplaceFile(strFile, strFileNew, strFileBak);
    if (ret != 0) {
        LogPrintf("Failed to rename %s to %s\n", strFile, strFileBak);
        recovery.loss.nSystemError = SystemCause(dbenv, ret);
        dbenv.RemoveFile(strFileNew);
        return false;
    }
    LogPrintf("Renamed %s to %s\n", strFile, strFileBak);
    recovery.fRebuilt = true;
    recovery.strBackup = strFileBak;
    if (recovery.loss.Lossy())
        LogPrintf("Salvage: %s was rebuilt with losses: %s\n", strFile, recovery.loss.ToString());
    return true;
}

bool CWalletDB::Recover(CDBEnv& dbenv, const std::string& strFile)
{
    return CWalletDB::Recover(dbenv, strFile, false);
}

// ===========================================================================
// Write groups

CWalletWriteGroup::CWalletWriteGroup(CWallet& walletIn)
    : wallet(walletIn), fOuter(false), fClosed(false), nFailure(0), idThread(std::this_thread::get_id())
{
    LOCK(wallet.cs_wallet);
    CWalletWriteGroup*& pgroup = wallet.mapWriteGroups[idThread];
    if (pgroup == nullptr) {
        pgroup = this;
        fOuter = true;
    }
}

CWalletWriteGroup::~CWalletWriteGroup()
{
    Close();
}

bool CWalletWriteGroup::Close()
{
    if (fClosed)
        return nFailure == 0;
    if (!fOuter) {
        nFailure = FailureCode();
        fClosed = true;
        return nFailure == 0;
    }
    {
        LOCK(wallet.cs_wallet);
        wallet.mapWriteGroups.erase(idThread);
    }
    fClosed = true;
    if (pdb) {
        // Closing flushes the log once when anything was written; a flush
        // that fails is the handle's failure.
        pdb->Close();
        if (nFailure == 0)
            nFailure = pdb->FailureCode();
        pdb.reset();
    }
    return nFailure == 0;
}

int CWalletWriteGroup::FailureCode() const
{
    LOCK(wallet.cs_wallet);
    const CWalletWriteGroup* pouter = this;
    if (!fOuter && !fClosed) {
        std::map<std::thread::id, CWalletWriteGroup*>::const_iterator it = wallet.mapWriteGroups.find(idThread);
        if (it == wallet.mapWriteGroups.end())
            return nFailure;
        pouter = it->second;
    }
    if (pouter->nFailure != 0)
        return pouter->nFailure;
    return pouter->pdb ? pouter->pdb->FailureCode() : 0;
}

CWalletDB* CWalletWriteGroup::Handle()
{
    if (!pdb && wallet.fFileBacked) {
        try {
            pdb.reset(new CWalletDB(wallet.strWalletFile));
        } catch (const std::exception&) {
            // The write it was opened for does not happen.
            if (nFailure == 0)
                nFailure = EIO;
            throw;
        }
        pdb->DeferCheckpoint();
    }
    return pdb.get();
}

CWalletDB* CWallet::GroupedWalletDB() const
{
    LOCK(cs_wallet);
    std::map<std::thread::id, CWalletWriteGroup*>::const_iterator it = mapWriteGroups.find(std::this_thread::get_id());
    return it == mapWriteGroups.end() ? nullptr : it->second->Handle();
}

void CWallet::SyncBatchBegin()
{
    LOCK(cs_wallet);
    vChainWriteGroups.push_back(std::unique_ptr<CWalletWriteGroup>(new CWalletWriteGroup(*this)));
}

void CWallet::SyncBatchEnd()
{
    bool fOutermost = false;
    {
        LOCK(cs_wallet);
        fOutermost = std::count_if(vChainWriteGroups.begin(), vChainWriteGroups.end(), [](const auto& pgroup) {
                         return pgroup->idThread == std::this_thread::get_id();
                     }) == 1;
    }
    if (fOutermost) {
        // The switch is over and the pool final: the records' states and
        // the coins they hold follow, written through the group still open;
        // then the pending records outside the pool are offered to it, as
        // start-up does, so that nothing waits for a restart.
        AssertLockHeld(cs_main);
        try {
            SettleTransactions();
            OfferPendingTransactions();
        } catch (const std::exception& e) {
            // A handle that could not be opened: what the settling changed
            // did not reach the file.
            ChainWriteFailed(ChainWriteExceptionCode("SyncBatchEnd", e));
        }
    }
    std::unique_ptr<CWalletWriteGroup> pgroup;
    {
        LOCK(cs_wallet);
        // This thread's innermost.
        for (auto it = vChainWriteGroups.rbegin(); it != vChainWriteGroups.rend(); ++it) {
            if ((*it)->idThread == std::this_thread::get_id()) {
                pgroup = std::move(*it);
                vChainWriteGroups.erase(std::next(it).base());
                break;
            }
        }
        if (!pgroup)
            return;
    }
    // Closed here, cs_wallet released: the close flushes the log. A record
    // of the event that did not make it stops the node before the wallet's
    // best block can pass the event.
    if (!pgroup->Close())
        ChainWriteFailed(pgroup->FailureCode());
}

// ===========================================================================
// Flush thread

CWalletFlushState::CWalletFlushState()
    : nLastSeen(nWalletDBUpdated), nLastFlushed(nLastSeen), nLastWalletUpdate(GetTime()), nRetryAfter(0)
{
}

bool CWalletFlushState::Tick(const std::string& strFile)
{
    const unsigned int nUpdated = nWalletDBUpdated;
    if (nLastSeen != nUpdated) {
        nLastSeen = nUpdated;
        nLastWalletUpdate = GetTime();
    }
    if (nLastFlushed == nLastSeen || GetTime() - nLastWalletUpdate < 2 || GetTime() < nRetryAfter)
        return false;

    TRY_LOCK(bitdb.cs_db, lockDb);
    if (!lockDb)
        return false;

    // Only when no handle is open on any file.
    int nRefCount = 0;
    for (const auto& entry : bitdb.mapFileUseCount)
        nRefCount += entry.second;
    if (nRefCount != 0)
        return false;

    boost::this_thread::interruption_point();
    std::map<std::string, int>::iterator mi = bitdb.mapFileUseCount.find(strFile);
    if (mi == bitdb.mapFileUseCount.end())
        return false;

    LogPrint("db", "Flushing wallet.dat\n");
    const unsigned int nFlushing = nWalletDBUpdated;
    const int64 nStart = GetTimeMillis();

    // Flush wallet.dat so it's self contained. A step that fails leaves the
    // file attached to the log (its records are there) and its entry in
    // place; a later tick, or the shutdown flush, tries again.
    const bool fClosed = bitdb.CloseDb(strFile);
    if (!fClosed || !bitdb.CheckpointLSN(strFile)) {
        LogPrintf("Flushing %s failed; its records stay in the database log, trying again later\n", strFile);
        nRetryAfter = GetTime() + 60;
        return false;
    }
    nLastFlushed = nFlushing;
    nRetryAfter = 0;
    bitdb.mapFileUseCount.erase(mi);
    LogPrint("db", "Flushed wallet.dat %dms\n", GetTimeMillis() - nStart);
    return true;
}

void ThreadFlushWalletDB(const std::string& strFile)
{
    RenameThread("Kovrel-wallet");
    static std::atomic<bool> fOneThread{false};
    if (fOneThread.exchange(true))
        return;
    if (!GetBoolArg("-flushwallet", true))
        return;

    CWalletFlushState state;
    while (true) {
        MilliSleep(500);
        state.Tick(strFile);
    }
}

// ===========================================================================
// Backup

namespace {

// Copies the detached wallet file to pathDest through a temporary file in
// the destination's directory, renamed over the destination once complete.
bool CopyWalletFile(const fs::path& pathSrc, const fs::path& pathDest, std::string& strError)
{
    boost::system::error_code ec;
    if (fs::equivalent(pathSrc, pathDest, ec)) {
        // Writing the copy over its own source would truncate the wallet.
        strError = "the destination is the wallet file itself";
        return false;
    }

    const fs::path pathTemp =
        pathDest.parent_path() / fs::unique_path(pathDest.filename().string() + ".%%%%-%%%%-%%%%.tmp");
    const CDBFileOps& ops = GetDBFileOps();
    if (!ops.Copy(pathSrc, pathTemp, strError) || !ops.Rename(pathTemp, pathDest, strError)) {
        fs::remove(pathTemp, ec);
        return false;
    }
    SyncDirectory(pathDest.has_parent_path() ? pathDest.parent_path() : fs::path("."));
    return true;
}

} // namespace

bool BackupWallet(const std::string& strWalletFile, const std::string& strDest, std::string* pstrError)
{
    // Why the copy failed; a file left attached to the database log is the
    // one failure that never reaches the copy.
    std::string strError = strWalletFile.empty() ? "the wallet has no file"
                                                 : "the wallet file could not be detached from the database log";
    // The file is detached, so it is complete and can be copied alone.
    const bool fOk = !strWalletFile.empty() && bitdb.RunDetached(strWalletFile, [&] {
        const fs::path pathSrc = GetDataDir() / strWalletFile;
        fs::path pathDest(strDest);
        boost::system::error_code ec;
        if (fs::is_directory(pathDest, ec))
            pathDest /= strWalletFile;

        strError.clear();
        if (CopyWalletFile(pathSrc, pathDest, strError)) {
            LogPrintf("copied wallet.dat to %s\n", pathDest.string());
            return true;
        }
        LogPrintf("error copying wallet.dat to %s - %s\n", pathDest.string(), strError);
        return false;
    });
    if (!fOk && pstrError)
        *pstrError = strError;
    return fOk;
}
