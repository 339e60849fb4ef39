// wallet.cpp - the wallet's keys, key pool, address book, versions and
// passphrase (see wallet.h).
#include "wallet.h"

#include "base58.h"
#include "walletdb.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <list>
#include <memory>
#include <stdexcept>

#include <unistd.h>

std::atomic<int64_t> nTransactionFee{1000};
int64_t nMinimumInputValue = 0;
std::atomic<int64_t> nReserveBalance{0};
std::atomic<bool> fWalletUnlockStakingOnly{false};
bool fConfChange = false;
bool fMinimizeCoinAge = false;

CWallet* pwalletMain = nullptr;

namespace {

DeriveIterationsCalibrator& Calibrator()
{
    static DeriveIterationsCalibrator calibrator;
    return calibrator;
}

unsigned int CalibrateIterations(const SecureString& strPassphrase, const CMasterKey& kMasterKey)
{
    const DeriveIterationsCalibrator& calibrator = Calibrator();
    if (calibrator)
        return calibrator(strPassphrase, kMasterKey);
    return CalibrateDeriveIterations(strPassphrase, kMasterKey);
}

/** -keypool (default 100), a negative value counting as 0. */
int64_t KeyPoolOption()
{
    return std::max<int64_t>(GetArg("-keypool", 100), 0);
}

/**
 * Ends the process at once, without the shutdown sequence, after the
 * encryption's transaction failed past its start: the keys in memory may no
 * longer match the file, and the next start reads the file as it was (the
 * transaction never committed).
 */
[[noreturn]] void ExitAfterFailedEncryption(const char* pszWhat)
{
    LogPrintf("EncryptWallet() : %s, the wallet file keeps its unencrypted keys; exiting\n", pszWhat);
    // The log may be on the full disk that caused this: the message goes to
    // the console too.
    uiInterface.ThreadSafeMessageBox(
        strprintf(_("Error: The wallet could not be encrypted (%s); it keeps its unencrypted keys."), pszWhat), "",
        CClientUIInterface::MSG_ERROR);
    fflush(nullptr);
    _exit(1);
}

} // namespace

DeriveIterationsCalibrator SetDeriveIterationsCalibrator(const DeriveIterationsCalibrator& calibrator)
{
    DeriveIterationsCalibrator prev = Calibrator();
    Calibrator() = calibrator;
    return prev;
}

// ---------------------------------------------------------------------------
// Construction

CWallet::CWallet()
    : pwalletdbEncryption(nullptr), pwalletdbBatch(nullptr), nWalletVersion(FEATURE_BASE),
      nWalletMaxVersion(FEATURE_BASE), fFileBacked(false), nMasterKeyMaxID(0), nOrderPosNext(0), nTimeFirstKey(0)
{
}

CWallet::CWallet(const std::string& strWalletFileIn) : CWallet()
{
    strWalletFile = strWalletFileIn;
    fFileBacked = true;
}

CWallet::~CWallet() = default;

// ---------------------------------------------------------------------------
// Keys and scripts

namespace {

// A new secret; needs no lock (the costly part of making a key).
CKey MakeSecret(bool fCompressed)
{
    RandAddSeedPerfmon();
    CKey secret;
    if (!secret.MakeNewKey(fCompressed))
        throw std::runtime_error("CWallet::GenerateNewKey() : MakeNewKey failed");
    return secret;
}

} // namespace

CPubKey CWallet::GenerateNewKey()
{
    LOCK(cs_wallet);
    return AddNewKey(MakeSecret(CanSupportFeature(FEATURE_COMPRPUBKEY)));
}

CPubKey CWallet::AddNewKey(const CKey& secret)
{
    AssertLockHeld(cs_wallet);
    // Compressed keys need a client that reads them.
    if (secret.IsCompressed() && !SetMinVersion(FEATURE_COMPRPUBKEY))
        throw CWalletWriteError("CWallet::GenerateNewKey() : writing the wallet's minimum version failed", 0);

    const CPubKey pubkey = secret.GetPubKey();
    const int64_t nCreationTime = GetTime();
    mapKeyMetadata[pubkey.GetID()] = CKeyMetadata(nCreationTime);
    UpdateTimeFirstKey(nCreationTime);

    // The store has the key; the file refused it (a key written through a
    // refill's handle leaves the cause there).
    if (!AddKeyPubKey(secret, pubkey))
        throw CWalletWriteError("CWallet::GenerateNewKey() : AddKey failed",
                                pwalletdbBatch ? pwalletdbBatch->FailureCode() : 0);
    return pubkey;
}

bool CWallet::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    // Taken before the store's lock: on an encrypted store this reaches
    // AddCryptedKey, which takes cs_wallet.
    LOCK(cs_wallet);
    if (!CCryptoKeyStore::AddKeyPubKey(key, pubkey))
        return false;
    NoteChange(); // outputs to the key are the wallet's now
    // A key added without metadata (an imported one) may have paid the
    // wallet at any time: the first key's time drops to the start.
    const CKeyMetadata& meta = mapKeyMetadata[pubkey.GetID()];
    UpdateTimeFirstKey(meta.nCreateTime);
    if (!fFileBacked || IsCrypted())
        return true;
    if (pwalletdbBatch)
        return pwalletdbBatch->WriteKey(pubkey, key.GetPrivKey(), meta);
    return CWalletDB(strWalletFile).WriteKey(pubkey, key.GetPrivKey(), meta);
}

void CWallet::UpdateTimeFirstKey(int64_t nCreateTime)
{
    AssertLockHeld(cs_wallet);
    // 0 is "unknown": the key may be as old as the chain. 1 is the earliest
    // time that is not "no key at all".
    const int64_t nTime = nCreateTime == 0 ? 1 : nCreateTime;
    if (nTimeFirstKey == 0 || nTime < nTimeFirstKey)
        nTimeFirstKey = nTime;
}

bool CWallet::AddCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret)
{
    if (!CCryptoKeyStore::AddCryptedKey(vchPubKey, vchCryptedSecret))
        return false;
    NoteChange();
    if (!fFileBacked)
        return true;
    LOCK(cs_wallet);
    CKeyMetadata& meta = mapKeyMetadata[vchPubKey.GetID()];
    if (pwalletdbEncryption)
        return pwalletdbEncryption->WriteCryptedKey(vchPubKey, vchCryptedSecret, meta);
    if (pwalletdbBatch)
        return pwalletdbBatch->WriteCryptedKey(vchPubKey, vchCryptedSecret, meta);
    return CWalletDB(strWalletFile).WriteCryptedKey(vchPubKey, vchCryptedSecret, meta);
}

bool CWallet::AddCScript(const CScript& redeemScript)
{
    if (!CCryptoKeyStore::AddCScript(redeemScript))
        return false;
    NoteChange();
    if (!fFileBacked)
        return true;
    return CWalletDB(strWalletFile).WriteCScript(Hash160(redeemScript), redeemScript);
}

bool CWallet::LoadKey(const CKey& key, const CPubKey& pubkey)
{
    return CCryptoKeyStore::AddKeyPubKey(key, pubkey);
}

bool CWallet::LoadCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret)
{
    return CCryptoKeyStore::AddCryptedKey(vchPubKey, vchCryptedSecret);
}

bool CWallet::LoadKeyMetadata(const CPubKey& pubkey, const CKeyMetadata& meta)
{
    LOCK(cs_wallet);
    UpdateTimeFirstKey(meta.nCreateTime);
    mapKeyMetadata[pubkey.GetID()] = meta;
    return true;
}

bool CWallet::LoadCScript(const CScript& redeemScript)
{
    // A script the store would refuse can never be redeemed; loading goes
    // on without it.
    if (redeemScript.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        const std::string strAddr = CBrenvoAddress(redeemScript.GetID()).ToString();
        LogPrintf("%s: Warning: This wallet contains a redeemScript of size %u which exceeds maximum size %i thus "
                  "can never be redeemed. Do not use address %s.\n",
                  "LoadCScript", redeemScript.size(), MAX_SCRIPT_ELEMENT_SIZE, strAddr);
        return true;
    }
    return CCryptoKeyStore::AddCScript(redeemScript);
}

bool CWallet::SetDefaultKey(const CPubKey& vchPubKey)
{
    if (fFileBacked && !CWalletDB(strWalletFile).WriteDefaultKey(vchPubKey))
        return false;
    LOCK(cs_wallet);
    vchDefaultKey = vchPubKey;
    return true;
}

void CWallet::GetKeyBirthTimes(std::map<CKeyID, int64_t>& mapKeyBirth) const
{
    AssertLockHeld(cs_main);
    LOCK(cs_wallet);
    mapKeyBirth.clear();

    // Keys whose creation time is known.
    for (const auto& entry : mapKeyMetadata) {
        if (entry.second.nCreateTime)
            mapKeyBirth[entry.first] = entry.second.nCreateTime;
    }

    // The others: the first main-chain block that pays them, at most the
    // block 144 below the tip (a wallet without a chain has no estimate).
    if (pindexBest == nullptr)
        return;
    CBlockIndex* pindexMax = FindBlockByHeight(std::max(0, nBestHeight - 144));
    std::map<CKeyID, CBlockIndex*> mapKeyFirstBlock;
    std::set<CKeyID> setKeys;
    GetKeys(setKeys);
    for (const CKeyID& keyid : setKeys) {
        if (mapKeyBirth.count(keyid) == 0)
            mapKeyFirstBlock[keyid] = pindexMax;
    }
    if (mapKeyFirstBlock.empty())
        return;

    std::vector<CKeyID> vAffected;
    for (const auto& entry : mapWallet) {
        const CWalletTx& wtx = entry.second;
        BlockMap::const_iterator blit = mapBlockIndex.find(wtx.hashBlock);
        if (blit == mapBlockIndex.end() || !blit->second->IsInMainChain())
            continue;
        const int nHeight = blit->second->nHeight;
        for (const CTxOut& txout : wtx.vout) {
            ExtractAffectedKeys(*this, txout.scriptPubKey, vAffected);
            for (const CKeyID& keyid : vAffected) {
                std::map<CKeyID, CBlockIndex*>::iterator rit = mapKeyFirstBlock.find(keyid);
                if (rit != mapKeyFirstBlock.end() && nHeight < rit->second->nHeight)
                    rit->second = blit->second;
            }
            vAffected.clear();
        }
    }

    // Some time before the block, for clocks that were off (the block time
    // is unsigned 32-bit, and so is this difference).
    for (const auto& entry : mapKeyFirstBlock)
        mapKeyBirth[entry.first] = static_cast<unsigned int>(entry.second->nTime - 7200);
}

// ---------------------------------------------------------------------------
// Key pool

namespace {

// Points the wallet's key writes at one handle for a refill's duration.
class CBatchWrites
{
public:
    CBatchWrites(CWalletDB*& pbatchIn, CWalletDB* pwalletdb) : pbatch(pbatchIn) { pbatch = pwalletdb; }
    ~CBatchWrites() { pbatch = nullptr; }
    CBatchWrites(const CBatchWrites&) = delete;
    CBatchWrites& operator=(const CBatchWrites&) = delete;

private:
    CWalletDB*& pbatch;
};

} // namespace

int64_t CWallet::NextKeyPoolIndex()
{
    AssertLockHeld(cs_wallet);
    int64_t nMax = setKeyPool.empty() ? 0 : *setKeyPool.rbegin();
    if (!setKeyPoolReserved.empty())
        nMax = std::max(nMax, *setKeyPoolReserved.rbegin());
    return nMax + 1;
}

bool CWallet::NewKeyPool()
{
    LOCK(cs_wallet);
    std::unique_ptr<CWalletDB> pwalletdb(fFileBacked ? new CWalletDB(strWalletFile) : nullptr);
    for (int64_t nIndex : setKeyPool) {
        if (pwalletdb && !pwalletdb->ErasePool(nIndex))
            throw CWalletWriteError("NewKeyPool() : erasing an old key-pool entry failed", pwalletdb->FailureCode());
    }
    setKeyPool.clear();

    if (IsLocked())
        return false;

    CBatchWrites batch(pwalletdbBatch, pwalletdb.get());
    const int64_t nKeys = KeyPoolOption();
    for (int64_t i = 0; i < nKeys; i++) {
        const CPubKey pubkey = GenerateNewKey();
        const int64_t nIndex = NextKeyPoolIndex();
        if (pwalletdb && !pwalletdb->WritePool(nIndex, CKeyPool(pubkey)))
            throw CWalletWriteError("NewKeyPool() : writing generated key failed", pwalletdb->FailureCode());
        setKeyPool.insert(nIndex);
    }
    LogPrintf("CWallet::NewKeyPool wrote %d new keys\n", nKeys);
    return true;
}

bool CWallet::TopUpKeyPool(unsigned int kpSize)
{
    // The option is taken as an unsigned 32-bit number; one entry more than
    // the target is kept, counted in 64 bits so that the largest target
    // does not wrap to an empty pool.
    const unsigned int nTargetSize = kpSize > 0 ? kpSize : static_cast<unsigned int>(KeyPoolOption());
    const uint64_t nWanted = uint64_t(nTargetSize) + 1;

    // Making a key is most of a refill's cost and needs no lock: the keys
    // are made in rounds without cs_wallet, and each round is stored under
    // it, so that the wallet's other users (and every RPC command that runs
    // under cs_wallet) wait at most for one round's writes. The pool ends as
    // it would have: the state (locked, compression, size, next index) is
    // read again under the lock, and a key made for a state that has
    // changed since is dropped unused.
    //
    // Every key and entry goes through one handle that defers its
    // checkpoint (db.h): its close flushes the log once, which makes the
    // records as safe as a checkpoint would. A checkpoint here would also
    // write into the file every page the writes before it left in the
    // cache (after a payment of 550 coins, hundreds: their log was flushed
    // by the payment's write group), and sync file and log, all inside the
    // next payment, under cs_main and cs_wallet; the flush thread and the
    // log bound put those pages into the file anyway. A flush that fails is
    // logged by the close, as a failed checkpoint was: the records are in
    // the log, and whoever hands a new key out flushes it again (a
    // payment's write group, which refuses the payment when that fails; a
    // kept key's erase, which checkpoints). A thread that holds cs_wallet
    // may wait for every handle on the file to close (a rewrite, a backup):
    // the handle is therefore never held while waiting for cs_wallet. A
    // round that cannot take the lock at once closes it first, and the
    // next store opens another.
    std::unique_ptr<CWalletDB> pwalletdb;
    std::vector<CKey> vSecrets;
    bool fCompressed = false;
    uint64_t nRound = 0;
    // One round's work under cs_wallet: 1 the pool is full, -1 the wallet
    // is locked, 0 nRound more keys are wanted (made with fCompressed).
    auto StoreRound = [&]() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) -> int {
        if (IsLocked())
            return -1;
        fCompressed = CanSupportFeature(FEATURE_COMPRPUBKEY);
        if (!vSecrets.empty() && setKeyPool.size() < nWanted) {
            if (!pwalletdb) {
                pwalletdb.reset(new CWalletDB(strWalletFile));
                pwalletdb->DeferCheckpoint();
            }
            CBatchWrites batch(pwalletdbBatch, fFileBacked ? pwalletdb.get() : nullptr);
            for (const CKey& secret : vSecrets) {
                if (setKeyPool.size() >= nWanted)
                    break;
                if (secret.IsCompressed() != fCompressed)
                    continue;
                const CPubKey pubkey = AddNewKey(secret);
                const int64_t nEnd = NextKeyPoolIndex();
                if (!pwalletdb->WritePool(nEnd, CKeyPool(pubkey)))
                    throw CWalletWriteError("TopUpKeyPool() : writing generated key failed",
                                            pwalletdb->FailureCode());
                setKeyPool.insert(nEnd);
                LogPrintf("keypool added key %d, size=%u\n", nEnd, setKeyPool.size());
            }
        }
        if (setKeyPool.size() >= nWanted)
            return 1;
        nRound = std::min<uint64_t>(nWanted - setKeyPool.size(), nKeysPerRefillRound);
        return 0;
    };
    while (true) {
        int nState = 0;
        bool fStored = false;
        {
            TRY_LOCK(cs_wallet, lockTry);
            if (lockTry) {
                nState = StoreRound();
                fStored = true;
            }
        }
        if (!fStored) {
            pwalletdb.reset();
            LOCK(cs_wallet);
            nState = StoreRound();
        }
        if (nState != 0)
            return nState > 0;
        vSecrets.clear();
        for (uint64_t i = 0; i < nRound; i++)
            vSecrets.push_back(MakeSecret(fCompressed));
    }
}

void CWallet::ReserveKeyFromKeyPool(int64_t& nIndex, CKeyPool& keypool)
{
    nIndex = -1;
    keypool.vchPubKey = CPubKey();

    LOCK(cs_wallet);
    if (!IsLocked()) {
        // Best effort: a key the file refuses (a full disk) must not fail
        // a caller that the pool can still serve. A top-up ends where it
        // failed; the entries it stored before stay.
        try {
            TopUpKeyPool();
        } catch (const std::runtime_error& e) {
            if (setKeyPool.empty())
                throw;
            LogPrintf("ReserveKeyFromKeyPool() : the key pool could not be topped up (%s); %u keys left\n", e.what(),
                      setKeyPool.size());
        }
    }
    if (setKeyPool.empty())
        return;

    // Read-only: a writable handle's close would checkpoint, writing into
    // the file what the refill (and any payment before it) left in the log.
    CWalletDB walletdb(strWalletFile, "r");
    // The index leaves the pool before it is checked: an entry that cannot
    // be read stays out rather than failing every later reservation. It is
    // handed to the caller only once it is good, so that no caller returns
    // a bad entry to the pool.
    const int64_t nPoolIndex = *setKeyPool.begin();
    setKeyPool.erase(setKeyPool.begin());
    if (!walletdb.ReadPool(nPoolIndex, keypool))
        throw CWalletReadError("ReserveKeyFromKeyPool() : read failed", walletdb.ReadFailureCode());
    if (!keypool.vchPubKey.IsValid() || !HaveKey(keypool.vchPubKey.GetID()))
        throw std::runtime_error("ReserveKeyFromKeyPool() : unknown key in key pool");
    nIndex = nPoolIndex;
    setKeyPoolReserved.insert(nIndex);
    LogPrintf("keypool reserve %d\n", nIndex);
}

void CWallet::KeepKey(int64_t nIndex)
{
    // The entry's record goes first: one left in the file would hand the
    // key out again after a restart. Until it is gone the entry stays
    // reserved, for the caller to return. A payment erases it through its
    // write group, with the payment's other records.
    if (fFileBacked) {
        CWalletDB* pwalletdb = GroupedWalletDB();
        std::unique_ptr<CWalletDB> pwalletdbOwn;
        if (!pwalletdb) {
            pwalletdbOwn.reset(new CWalletDB(strWalletFile));
            pwalletdb = pwalletdbOwn.get();
        }
        if (!pwalletdb->ErasePool(nIndex))
            throw CWalletWriteError(
                strprintf("KeepKey() : erasing key-pool entry %d from the wallet file failed", nIndex),
                pwalletdb->FailureCode());
    }
    {
        LOCK(cs_wallet);
        setKeyPoolReserved.erase(nIndex);
    }
    LogPrintf("keypool keep %d\n", nIndex);
}

void CWallet::ReturnKey(int64_t nIndex)
{
    {
        LOCK(cs_wallet);
        setKeyPoolReserved.erase(nIndex);
        setKeyPool.insert(nIndex);
    }
    LogPrintf("keypool return %d\n", nIndex);
}

int64_t CWallet::AddReserveKey(const CKeyPool& keypool)
{
    LOCK2(cs_main, cs_wallet);
    CWalletDB walletdb(strWalletFile);
    const int64_t nIndex = NextKeyPoolIndex();
    if (!walletdb.WritePool(nIndex, keypool))
        throw CWalletWriteError("AddReserveKey() : writing added key failed", walletdb.FailureCode());
    setKeyPool.insert(nIndex);
    return nIndex;
}

bool CWallet::GetKeyFromPool(CPubKey& result)
{
    LOCK(cs_wallet);
    int64_t nIndex = 0;
    CKeyPool keypool;
    ReserveKeyFromKeyPool(nIndex, keypool);
    if (nIndex == -1) {
        if (IsLocked())
            return false;
        result = GenerateNewKey();
        return true;
    }
    try {
        KeepKey(nIndex);
    } catch (...) {
        ReturnKey(nIndex);
        throw;
    }
    result = keypool.vchPubKey;
    return true;
}

int64_t CWallet::GetOldestKeyPoolTime()
{
    int64_t nIndex = 0;
    CKeyPool keypool;
    ReserveKeyFromKeyPool(nIndex, keypool);
    if (nIndex == -1)
        return GetTime();
    ReturnKey(nIndex);
    return keypool.nTime;
}

void CWallet::GetAllReserveKeys(std::set<CKeyID>& setAddress) const
{
    setAddress.clear();
    LOCK2(cs_main, cs_wallet);
    CWalletDB walletdb(strWalletFile);
    for (int64_t nIndex : setKeyPool) {
        CKeyPool keypool;
        if (!walletdb.ReadPool(nIndex, keypool))
            throw CWalletReadError("GetAllReserveKeyHashes() : read failed", walletdb.ReadFailureCode());
        const CKeyID keyID = keypool.vchPubKey.GetID();
        if (!keypool.vchPubKey.IsValid() || !HaveKey(keyID))
            throw std::runtime_error("GetAllReserveKeyHashes() : unknown key in key pool");
        setAddress.insert(keyID);
    }
}

bool CReserveKey::GetReservedKey(CPubKey& pubkey)
{
    if (nIndex == -1) {
        CKeyPool keypool;
        pwallet->ReserveKeyFromKeyPool(nIndex, keypool);
        if (nIndex != -1) {
            vchPubKey = keypool.vchPubKey;
        } else {
            LOCK(pwallet->cs_wallet);
            if (!pwallet->vchDefaultKey.IsValid())
                return false;
            LogPrintf("CReserveKey::GetReservedKey(): Warning: Using default key instead of a new key, top up your "
                      "keypool!");
            vchPubKey = pwallet->vchDefaultKey;
        }
    }
    pubkey = vchPubKey;
    return true;
}

void CReserveKey::KeepKey()
{
    // A failure (thrown) keeps the entry held, for ReturnKey.
    if (nIndex != -1)
        pwallet->KeepKey(nIndex);
    nIndex = -1;
    vchPubKey = CPubKey();
}

void CReserveKey::ReturnKey()
{
    if (nIndex != -1)
        pwallet->ReturnKey(nIndex);
    nIndex = -1;
    vchPubKey = CPubKey();
}

// ---------------------------------------------------------------------------
// Address book

bool CWallet::SetAddressBookName(const CTxDestination& address, const std::string& strName)
{
    // The file first: a label it refused is not shown (and lost at the
    // next start) as if it were kept.
    if (fFileBacked && !CWalletDB(strWalletFile).WriteName(CBrenvoAddress(address).ToString(), strName))
        return false;
    bool fUpdated = false;
    {
        LOCK(cs_wallet);
        std::map<CTxDestination, std::string>::iterator mi = mapAddressBook.find(address);
        fUpdated = mi != mapAddressBook.end();
        mapAddressBook[address] = strName;
    }
    NotifyAddressBookChanged(this, address, strName, ::IsMine(*this, address), fUpdated ? CT_UPDATED : CT_NEW);
    return fFileBacked;
}

bool CWallet::DelAddressBookName(const CTxDestination& address)
{
    if (fFileBacked && !CWalletDB(strWalletFile).EraseName(CBrenvoAddress(address).ToString()))
        return false;
    {
        LOCK(cs_wallet);
        mapAddressBook.erase(address);
    }
    NotifyAddressBookChanged(this, address, "", ::IsMine(*this, address), CT_DELETED);
    return fFileBacked;
}

// ---------------------------------------------------------------------------
// Versions

bool CWallet::CanSupportFeature(enum WalletFeature wf) const
{
    LOCK(cs_wallet);
    return nWalletMaxVersion >= wf;
}

bool CWallet::SetMinVersion(enum WalletFeature nVersion, CWalletDB* pwalletdbIn, bool fExplicit)
{
    LOCK(cs_wallet);
    if (nWalletVersion >= nVersion)
        return true;

    // An explicit request beyond the maximum is one to upgrade fully.
    if (fExplicit && nVersion > nWalletMaxVersion)
        nVersion = FEATURE_LATEST;

    // Level 40000 itself is not recorded: the encrypted keys already keep
    // older clients out. The level is raised only once the file has it, so
    // that a refused write is tried again by the next call.
    if (fFileBacked && nVersion > FEATURE_WALLETCRYPT) {
        const bool fWritten = pwalletdbIn ? pwalletdbIn->WriteMinVersion(nVersion)
                                          : CWalletDB(strWalletFile).WriteMinVersion(nVersion);
        if (!fWritten)
            return error("SetMinVersion() : writing the minimum version %d failed", nVersion);
    }
    nWalletVersion = nVersion;
    if (nVersion > nWalletMaxVersion)
        nWalletMaxVersion = nVersion;
    return true;
}

bool CWallet::SetMaxVersion(int nVersion)
{
    LOCK(cs_wallet);
    // The maximum cannot go below what the file already requires.
    if (nWalletVersion > nVersion)
        return false;
    nWalletMaxVersion = nVersion;
    return true;
}

int CWallet::GetVersion() const
{
    LOCK(cs_wallet);
    return nWalletVersion;
}

bool CWallet::LoadMinVersion(int nVersion)
{
    LOCK(cs_wallet);
    nWalletVersion = nVersion;
    nWalletMaxVersion = std::max(nWalletMaxVersion, nVersion);
    return true;
}

// ---------------------------------------------------------------------------
// Passphrase

namespace {

// A new random master key, and its record: a random salt, the derivation
// count calibrated for the passphrase, and the master key encrypted under
// the passphrase. A master key or salt that is not wholly random must never
// protect the keys; false (logged) when the random source failed, false
// when the derivation or the encryption failed.
bool MakeEncryptedMasterKey(const SecureString& strWalletPassphrase, CKeyingMaterial& vMasterKey,
                            CMasterKey& kMasterKey)
{
    RandAddSeedPerfmon();
    if (!MakeNewMasterKey(vMasterKey))
        return error("EncryptWallet() : the random source failed to make a master key");

    RandAddSeedPerfmon();
    if (!MakeNewSalt(kMasterKey.vchSalt))
        return error("EncryptWallet() : the random source failed to make a salt");

    // Timed while no lock is held: it takes about a fifth of a second.
    kMasterKey.nDeriveIterations = CalibrateIterations(strWalletPassphrase, kMasterKey);
    LogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", kMasterKey.nDeriveIterations);

    CCrypter crypter;
    if (!crypter.SetKeyFromPassphrase(strWalletPassphrase, kMasterKey.vchSalt, kMasterKey.nDeriveIterations,
                                      kMasterKey.nDerivationMethod))
        return false;
    return crypter.Encrypt(vMasterKey, kMasterKey.vchCryptedKey);
}

// Opens the encryption's transaction on the wallet file and writes the
// master key record nID into it. The database log keeps the plain keys
// written before: it must go whatever ends this run, so the request is on
// disk before anything is encrypted (a start after a kill carries it out).
// On a failure (logged) nothing is left open.
bool BeginEncryptionTransaction(const std::string& strWalletFile, unsigned int nID, const CMasterKey& kMasterKey,
                                std::unique_ptr<CWalletDB>& pwalletdb)
{
    pwalletdb.reset(new CWalletDB(strWalletFile));
    if (!bitdb.RemoveLogsAtClose(strWalletFile))
        return error("EncryptWallet() : cannot record that the database log must be removed");
    if (!pwalletdb->TxnBegin())
        return error("EncryptWallet() : cannot begin a database transaction");
    if (!pwalletdb->WriteMasterKey(nID, kMasterKey)) {
        pwalletdb->TxnAbort();
        return error("EncryptWallet() : cannot write the master key");
    }
    return true;
}

// The old pool keys were made before the passphrase: replaced (only
// possible while unlocked). The wallet is encrypted whatever happens here,
// and ends locked; what stopped the renewal goes to pstrKeyPoolError.
void RenewKeyPoolAfterEncryption(CWallet& wallet, const SecureString& strWalletPassphrase,
                                 std::string* pstrKeyPoolError)
{
    wallet.Lock();
    // The log has the wallet's own text (naming its functions); the caller
    // is given the cause in plain words.
    std::string strKeyPoolError, strLog;
    try {
        if (!wallet.Unlock(strWalletPassphrase) || !wallet.NewKeyPool())
            strKeyPoolError = strLog = "the new master key did not unlock the wallet";
    } catch (const CWalletWriteError& e) {
        strLog = e.what();
        strKeyPoolError = WalletFailureCause(e.Code());
    } catch (const std::exception& e) {
        strLog = e.what();
        strKeyPoolError = WalletFailureCause(0);
    }
    if (!strKeyPoolError.empty()) {
        LogPrintf("EncryptWallet() : Warning: the key pool could not be renewed: %s\n", strLog);
        if (pstrKeyPoolError)
            *pstrKeyPoolError = strKeyPoolError;
    }
    wallet.Lock();
}

// The plain keys survive in the file's free pages until it is rewritten,
// and in the database log until it is removed. The keys are encrypted in
// the file (or, after a checkpoint that failed, in the log) either way; a
// rewrite that fails stops the node, which cannot keep the plain bytes it
// promised to remove.
void RewriteWithoutPlainKeys(const std::string& strWalletFile)
{
    if (!CDB::Rewrite(strWalletFile)) {
        AbortNode(strprintf(_("Error: The wallet is encrypted, but %s could not be rewritten: unencrypted key "
                              "data may remain in it. Free disk space and encrypt a new wallet."),
                            strWalletFile));
    } else if (!bitdb.RemoveFile(strWalletFile + ".rewrite-old")) {
        // The file the rewrite replaced holds every plain key; the
        // next start removes it (the log removal's marker names it).
        AbortNode(strprintf(_("Error: The wallet is encrypted, but %s, which holds its unencrypted keys, "
                              "could not be removed (%s). %s"),
                            strWalletFile + ".rewrite-old", bitdb.GetFailure(),
                            DBFailureRemedy(bitdb.GetFailureErrno())));
    }
}

} // namespace

bool CWallet::EncryptWallet(const SecureString& strWalletPassphrase, std::string* pstrKeyPoolError)
{
    if (pstrKeyPoolError)
        pstrKeyPoolError->clear();
    if (IsCrypted())
        return false;

    CKeyingMaterial vMasterKey;
    CMasterKey kMasterKey;
    if (!MakeEncryptedMasterKey(strWalletPassphrase, vMasterKey, kMasterKey))
        return false;

    {
        LOCK(cs_wallet);
        if (IsCrypted())
            return false;

        // The entry joins mapMasterKeys only once its record is in the
        // transaction: a failure before that leaves ids and memory as they
        // were, and the file never holds encrypted keys without the master
        // key that opens them.
        const unsigned int nID = nMasterKeyMaxID + 1;
        std::unique_ptr<CWalletDB> pwalletdb;
        if (fFileBacked && !BeginEncryptionTransaction(strWalletFile, nID, kMasterKey, pwalletdb))
            return false;
        mapMasterKeys[nID] = kMasterKey;
        nMasterKeyMaxID = nID;

        // From here until the commit, a failure ends the process: the
        // transaction is abandoned, and nothing more is written beside it.
        pwalletdbEncryption = pwalletdb.get();
        bool fEncrypted = false;
        try {
            // Each key's "ckey" record joins the transaction (AddCryptedKey).
            fEncrypted = EncryptKeys(vMasterKey);
            if (fEncrypted) {
                // Encrypted files need a client that reads them.
                fEncrypted = SetMinVersion(FEATURE_WALLETCRYPT, pwalletdbEncryption, true);
            }
        } catch (const std::exception& e) {
            LogPrintf("EncryptWallet() : %s\n", e.what());
            fEncrypted = false;
        }
        if (!fEncrypted) {
            if (pwalletdb)
                pwalletdb->TxnAbort();
            ExitAfterFailedEncryption("encrypting the keys failed");
        }
        if (pwalletdb && !pwalletdb->TxnCommit())
            ExitAfterFailedEncryption("committing the encrypted keys failed");
        pwalletdbEncryption = nullptr;
        pwalletdb.reset();

        RenewKeyPoolAfterEncryption(*this, strWalletPassphrase, pstrKeyPoolError);
        if (fFileBacked)
            RewriteWithoutPlainKeys(strWalletFile);
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::Unlock(const SecureString& strWalletPassphrase, CUnlockReport* pReport)
{
    CCrypter crypter;
    CKeyingMaterial vMasterKey;
    CUnlockReport report;
    LOCK(cs_wallet);
    bool fUnlocked = false;
    for (const MasterKeyMap::value_type& pMasterKey : mapMasterKeys) {
        const CMasterKey& kMasterKey = pMasterKey.second;
        if (!crypter.SetKeyFromPassphrase(strWalletPassphrase, kMasterKey.vchSalt, kMasterKey.nDeriveIterations,
                                          kMasterKey.nDerivationMethod))
            break;
        if (!crypter.Decrypt(kMasterKey.vchCryptedKey, vMasterKey))
            continue; // another master key may be under this passphrase
        if (UnlockStore(vMasterKey, report)) {
            fUnlocked = true;
            break;
        }
    }
    if (pReport)
        *pReport = report;
    return fUnlocked;
}

bool CWallet::UnlockStore(const CKeyingMaterial& vMasterKey, CUnlockReport& report)
{
    AssertLockHeld(cs_wallet);
    // A refused candidate's findings stay (fOpensTooFew); those of the
    // check that passes are the ones that took effect.
    report.vSetAside.clear();
    report.vProven.clear();
    if (!CCryptoKeyStore::Unlock(vMasterKey, &report)) {
        if (report.fOpensTooFew)
            LogPrintf("CWallet::Unlock: the passphrase opens a master key, but it opens fewer than half of the "
                      "wallet's keys: refused\n");
        return false;
    }
    report.fOpensTooFew = false;
    if (!report.vSetAside.empty())
        LogPrintf("CWallet::Unlock: %u encrypted keys do not open under the wallet's master key and were set "
                  "aside\n",
                  (unsigned int)report.vSetAside.size());
    if (!report.vProven.empty()) {
        // Outputs to the proven keys are the wallet's from now on.
        MarkDirty();
        if (fFileBacked) {
            try {
                CWalletDB walletdb(strWalletFile);
                for (const CPubKey& pubkey : report.vProven)
                    if (!walletdb.EraseUnprovenKey(pubkey))
                        LogPrintf("CWallet::Unlock: erasing the mark of the proven key %s failed\n",
                                  HexStr(pubkey.begin(), pubkey.end()));
            } catch (const std::exception& e) {
                LogPrintf("CWallet::Unlock: %s\n", e.what());
            }
        }
    }
    return true;
}

bool CWallet::ChangeWalletPassphrase(const SecureString& strOldWalletPassphrase,
                                     const SecureString& strNewWalletPassphrase, CUnlockReport* pReport)
{
    const bool fWasLocked = IsLocked();

    LOCK(cs_wallet);
    Lock();

    CCrypter crypter;
    CKeyingMaterial vMasterKey;
    CUnlockReport report;
    for (MasterKeyMap::value_type& pMasterKey : mapMasterKeys) {
        const CMasterKey& kOld = pMasterKey.second;
        if (!crypter.SetKeyFromPassphrase(strOldWalletPassphrase, kOld.vchSalt, kOld.nDeriveIterations,
                                          kOld.nDerivationMethod))
            return false;
        // Another master key may be under this passphrase (a salvage keeps
        // every copy it found when the current one was lost).
        if (!crypter.Decrypt(kOld.vchCryptedKey, vMasterKey))
            continue;
        if (!UnlockStore(vMasterKey, report))
            continue;
        if (pReport)
            *pReport = report;

        // The new entry is built aside and replaces the old one only once
        // it is in the file: memory and file never disagree on which
        // passphrase opens the wallet.
        CMasterKey kNew = kOld;
        kNew.nDeriveIterations = CalibrateIterations(strNewWalletPassphrase, kNew);
        LogPrintf("Wallet passphrase changed to an nDeriveIterations of %i\n", kNew.nDeriveIterations);

        bool fOk = crypter.SetKeyFromPassphrase(strNewWalletPassphrase, kNew.vchSalt, kNew.nDeriveIterations,
                                                kNew.nDerivationMethod) &&
                   crypter.Encrypt(vMasterKey, kNew.vchCryptedKey);
        if (fOk && fFileBacked) {
            try {
                fOk = CWalletDB(strWalletFile).WriteMasterKey(pMasterKey.first, kNew);
            } catch (const std::exception& e) {
                LogPrintf("ChangeWalletPassphrase() : %s\n", e.what());
                fOk = false;
            }
            if (!fOk)
                error("ChangeWalletPassphrase() : cannot write the master key; the passphrase is unchanged");
        }
        if (fOk) {
            pMasterKey.second = kNew;
            RetireOtherMasterKeys(pMasterKey.first);
        }
        if (fWasLocked)
            Lock();
        return fOk;
    }
    if (pReport)
        *pReport = report;
    return false;
}

// The copies of the master key sealed with older passphrases (a salvage
// keeps them all when the current record was lost) go once a passphrase
// change has sealed it anew: only the new passphrase opens the wallet. A
// copy that cannot be erased from the file stays, in memory too.
void CWallet::RetireOtherMasterKeys(unsigned int nKeep)
{
    AssertLockHeld(cs_wallet);
    for (auto it = mapMasterKeys.begin(); it != mapMasterKeys.end();) {
        bool fErased = it->first != nKeep;
        if (fErased && fFileBacked) {
            try {
                fErased = CWalletDB(strWalletFile).EraseMasterKey(it->first);
            } catch (const std::exception& e) {
                LogPrintf("ChangeWalletPassphrase() : %s\n", e.what());
                fErased = false;
            }
        }
        if (fErased) {
            LogPrintf("ChangeWalletPassphrase() : retired master key copy %u of an older passphrase\n", it->first);
            it = mapMasterKeys.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------
// Loading

DBErrors CWallet::LoadWallet(bool& fFirstRunRet)
{
    if (!fFileBacked)
        return DB_LOAD_OK;
    fFirstRunRet = false;
    // The handle closes before a rewrite, which waits for every handle.
    const DBErrors nLoadWalletRet = CWalletDB(strWalletFile, "cr+").LoadWallet(this);
    {
        // Loading filled mapWallet and may have renumbered its positions;
        // every record's state is judged again at the first settling.
        LOCK(cs_wallet);
        InvalidateOrderIndex();
        setTxDead.clear();
        setTxUnsettled.clear();
        for (const auto& item : mapWallet)
            setTxUnsettled.insert(item.first);
        fChainWentBack = true;
    }
    if (nLoadWalletRet == DB_NEED_REWRITE) {
        // The pool's entries go; the next top-up, once unlocked, refills it.
        if (CDB::Rewrite(strWalletFile, "\x04pool")) {
            LOCK(cs_wallet);
            setKeyPool.clear();
        }
    }
    if (nLoadWalletRet != DB_LOAD_OK)
        return nLoadWalletRet;
    LOCK(cs_wallet);
    fFirstRunRet = !vchDefaultKey.IsValid();
    return DB_LOAD_OK;
}

// ---------------------------------------------------------------------------
// Order index and display time

CWallet::OrderKey CWallet::OrderKeyOf(const CWalletTx& wtx)
{
    return OrderKey(wtx.nOrderPos, 0, wtx.GetHash(), std::string());
}

void CWallet::InvalidateOrderIndex()
{
    mapOrder.clear();
    lOrderEntries.clear();
    nOrderTx = 0;
    fOrderTxValid = false;
    fOrderEntriesValid = false;
}

void CWallet::OrderIndexAdd(const CWalletTx& wtx)
{
    if (fOrderTxValid && mapOrder.emplace(OrderKeyOf(wtx), COrderItem{&wtx, nullptr}).second)
        nOrderTx++;
}

void CWallet::OrderIndexRemove(const CWalletTx& wtx)
{
    if (fOrderTxValid && mapOrder.erase(OrderKeyOf(wtx)))
        nOrderTx--;
}

void CWallet::RefreshOrderIndex()
{
    if (!fOrderTxValid || nOrderTx != mapWallet.size()) {
        for (auto it = mapOrder.begin(); it != mapOrder.end();)
            it = it->second.pwtx ? mapOrder.erase(it) : std::next(it);
        for (const auto& item : mapWallet)
            mapOrder.emplace(OrderKeyOf(item.second), COrderItem{&item.second, nullptr});
        nOrderTx = mapWallet.size();
        fOrderTxValid = true;
    }
    const uint64_t nWrites = nAccountingEntryWrites;
    if (!fOrderEntriesValid || nWrites != nOrderEntriesWrites) {
        for (auto it = mapOrder.begin(); it != mapOrder.end();)
            it = it->second.pwtx ? std::next(it) : mapOrder.erase(it);
        fOrderEntriesValid = false;
        lOrderEntries.clear();
        ListAccountingEntries("*", lOrderEntries);
        for (const CAccountingEntry& entry : lOrderEntries) {
            CDataStream ssKey(SER_DISK, CLIENT_VERSION);
            ssKey << entry.strAccount << entry.nEntryNo;
            mapOrder.emplace(OrderKey(entry.nOrderPos, 1, uint256(0), ssKey.str()), COrderItem{nullptr, &entry});
        }
        nOrderEntriesWrites = nWrites;
        fOrderEntriesValid = true;
    }
}

bool CWallet::WalkOrderFromNewest(const std::function<bool(const CWalletTx*, const CAccountingEntry*)>& fn)
{
    AssertLockHeld(cs_wallet);
    RefreshOrderIndex();
    for (auto it = mapOrder.rbegin(); it != mapOrder.rend(); ++it) {
        const COrderItem& item = it->second;
        if (item.pwtx) {
            // A record changed behind the index's back (erased, moved to
            // another position): rebuild, and the caller walks again.
            const std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(std::get<2>(it->first));
            if (mi == mapWallet.end() || &mi->second != item.pwtx || item.pwtx->nOrderPos != std::get<0>(it->first)) {
                fOrderTxValid = false;
                RefreshOrderIndex();
                return false;
            }
        }
        if (!fn(item.pwtx, item.pentry))
            break;
    }
    return true;
}

unsigned int CWallet::SmartTime(const CWalletTx& wtx, unsigned int nBlockTime)
{
    AssertLockHeld(cs_wallet);
    unsigned int latestNow = 0;
    unsigned int latestEntry = 0;
    const unsigned int latestTolerated = wtx.nTimeReceived + 300;
    // The latest earlier item of the wallet (a transaction other than wtx,
    // or an entry of the default account) no later than the tolerance.
    auto Visit = [&](const CWalletTx* pwtx, const CAccountingEntry* pentry) {
        if (pwtx == &wtx || (pentry && !pentry->strAccount.empty()))
            return true;
        const int64_t nTime = pwtx ? (pwtx->nTimeSmart ? pwtx->nTimeSmart : pwtx->nTimeReceived) : pentry->nTime;
        if (nTime > int64_t(latestTolerated))
            return true;
        latestEntry = static_cast<unsigned int>(nTime);
        if (nTime > int64_t(latestNow))
            latestNow = static_cast<unsigned int>(nTime);
        return false;
    };
    do {
        latestNow = wtx.nTimeReceived;
        latestEntry = 0;
    } while (!WalkOrderFromNewest(Visit));
    return std::max(latestEntry, std::min(nBlockTime, latestNow));
}

// ---------------------------------------------------------------------------
// Backup

bool BackupWallet(const CWallet& wallet, const std::string& strDest, std::string* pstrError)
{
    if (!wallet.fFileBacked) {
        if (pstrError)
            *pstrError = "the wallet has no file";
        return false;
    }
    return BackupWallet(wallet.strWalletFile, strDest, pstrError);
}
