// walletdb.cpp - the wallet file's records, the flush thread and the backup
// (see walletdb.h).
#include "walletdb.h"

#include "base58.h"
#include "hash.h"
#include "util.h"

#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

namespace fs = boost::filesystem;

std::atomic<uint64_t> nAccountingEntryNumber{0};

bool IsKeyType(const std::string& strType)
{
    return strType == "key" || strType == "wkey" || strType == "mkey" || strType == "ckey";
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
    Erase(std::make_pair(std::string("key"), vchPubKey));
    Erase(std::make_pair(std::string("wkey"), vchPubKey));
    return true;
}

bool CWalletDB::WriteMasterKey(unsigned int nID, const CMasterKey& kMasterKey)
{
    nWalletDBUpdated++;
    return Write(std::make_pair(std::string("mkey"), nID), kMasterKey, true);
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
        throw std::runtime_error("CWalletDB::ListAccountCreditDebit() : cannot create DB cursor");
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
            throw std::runtime_error("CWalletDB::ListAccountCreditDebit() : error scanning DB");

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
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// ===========================================================================
// Flush thread

CWalletFlushState::CWalletFlushState()
    : nLastSeen(nWalletDBUpdated), nLastFlushed(nLastSeen), nLastWalletUpdate(GetTime())
{
}

bool CWalletFlushState::Tick(const std::string& strFile)
{
    const unsigned int nUpdated = nWalletDBUpdated;
    if (nLastSeen != nUpdated) {
        nLastSeen = nUpdated;
        nLastWalletUpdate = GetTime();
    }
    if (nLastFlushed == nLastSeen || GetTime() - nLastWalletUpdate < 2)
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
    nLastFlushed = nWalletDBUpdated;
    const int64 nStart = GetTimeMillis();

    // Flush wallet.dat so it's self contained.
    bitdb.CloseDb(strFile);
    bitdb.CheckpointLSN(strFile);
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

bool BackupWallet(const std::string& strWalletFile, const std::string& strDest)
{
    if (strWalletFile.empty())
        return false;
    // The file is detached, so it is complete and can be copied alone.
    return bitdb.RunDetached(strWalletFile, [&] {
        const fs::path pathSrc = GetDataDir() / strWalletFile;
        fs::path pathDest(strDest);
        boost::system::error_code ec;
        if (fs::is_directory(pathDest, ec))
            pathDest /= strWalletFile;

        std::string strError;
        if (CopyWalletFile(pathSrc, pathDest, strError)) {
            LogPrintf("copied wallet.dat to %s\n", pathDest.string());
            return true;
        }
        LogPrintf("error copying wallet.dat to %s - %s\n", pathDest.string(), strError);
        return false;
    });
}
