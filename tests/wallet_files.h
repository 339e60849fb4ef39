// wallet_files.h - the wallet database as tests see it: every record of a
// file, the serialized form of a key or value, fixed keys to fill a wallet
// with, the environment closed as the node's shutdown closes it, and the
// display time of a new record computed from a whole-wallet copy, and the
// database log's position.
//
// All of it acts on the process-wide environment bitdb in the data
// directory the caller has set up (test_datadir.h). Free of GoogleTest so
// that benchmarks can use it too.
#ifndef KOVRELD_TESTS_WALLET_FILES_H
#define KOVRELD_TESTS_WALLET_FILES_H

#include "db.h"
#include "key.h"
#include "wallet.h"
#include "walletdb.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <stdexcept>
#include <string>

namespace wallettest {

// Detaches every file and closes the environment, as shutdown does.
inline void ShutdownEnv()
{
    bitdb.Flush(false);
    bitdb.Flush(true);
}

// A handle that writes and erases records as raw key and value bytes, for
// files whose records a test makes itself.
class CRawWalletDB : public CDB
{
public:
    explicit CRawWalletDB(const std::string& strFile, const char* pszMode = "r+") : CDB(strFile, pszMode) {}

    bool Put(const std::string& strKey, const std::string& strValue)
    {
        CDataStream ssKey(strKey.begin(), strKey.end(), SER_DISK, CLIENT_VERSION);
        CDataStream ssValue(strValue.begin(), strValue.end(), SER_DISK, CLIENT_VERSION);
        return WriteRaw(ssKey, ssValue, true);
    }
    bool Del(const std::string& strKey)
    {
        CDataStream ssKey(strKey.begin(), strKey.end(), SER_DISK, CLIENT_VERSION);
        return EraseRaw(ssKey);
    }
};

// Every record of a file as key bytes -> value bytes.
inline std::map<std::string, std::string> Records(const std::string& strFile)
{
    std::map<std::string, std::string> m;
    CWalletDB db(strFile, "r");
    Dbc* pcursor = db.GetCursor();
    while (pcursor) {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION), ssValue(SER_DISK, CLIENT_VERSION);
        if (db.ReadAtCursor(pcursor, ssKey, ssValue) != 0)
            break;
        m[ssKey.str()] = ssValue.str();
    }
    if (pcursor)
        pcursor->close();
    return m;
}

// The bytes of an object as the wallet file stores it.
template <typename T>
std::string Ser(const T& obj)
{
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << obj;
    return ss.str();
}

// An object read back from those bytes (throws when they do not parse).
template <typename T>
T Deser(const std::string& str)
{
    CDataStream ss(str.begin(), str.end(), SER_DISK, CLIENT_VERSION);
    T obj;
    ss >> obj;
    return obj;
}

// A key whose secret is the bytes nSeed+1, nSeed+2, ..., nSeed+32.
inline CKey FixedKey(unsigned char nSeed, bool fCompressed = true)
{
    unsigned char secret[32];
    for (int i = 0; i < 32; i++)
        secret[i] = static_cast<unsigned char>(nSeed + i + 1);
    CKey key;
    key.Set(secret, secret + 32, fCompressed);
    return key;
}

// The display time of a new record as an ordered copy of the whole wallet
// gives it (OrderedTxItems, walked from the top): what CWallet::SmartTime,
// which walks the wallet's order index, must match. The caller holds
// cs_wallet.
inline unsigned int SmartTimeByOrderedCopy(CWallet& wallet, const CWalletTx& wtx, unsigned int nBlockTime)
{
    unsigned int latestNow = wtx.nTimeReceived;
    unsigned int latestEntry = 0;
    const unsigned int latestTolerated = latestNow + 300;
    std::list<CAccountingEntry> acentries;
    const TxItems txOrdered = wallet.OrderedTxItems(acentries);
    for (auto it = txOrdered.rbegin(); it != txOrdered.rend(); ++it) {
        const CWalletTx* const pwtx = it->second.first;
        if (pwtx == &wtx)
            continue;
        const int64_t nTime =
            pwtx ? (pwtx->nTimeSmart ? pwtx->nTimeSmart : pwtx->nTimeReceived) : it->second.second->nTime;
        if (nTime <= int64_t(latestTolerated)) {
            latestEntry = static_cast<unsigned int>(nTime);
            if (nTime > int64_t(latestNow))
                latestNow = static_cast<unsigned int>(nTime);
            break;
        }
    }
    return std::max(latestEntry, std::min(nBlockTime, latestNow));
}

// The log's position in bytes (file number and offset, as the library
// reports it): the difference of two readings is what was appended to the
// log between them, whatever checkpoints removed meanwhile. Throws when
// the library cannot say.
inline uint64_t LogPosition()
{
    DB_LOG_STAT* pstat = nullptr;
    if (bitdb.dbenv->log_stat(&pstat, 0) != 0 || pstat == nullptr)
        throw std::runtime_error("the database log's position could not be read");
    // Log files of the environment hold 10 MiB (lg_max).
    const uint64_t nPos = uint64_t(pstat->st_cur_file) * 10485760 + pstat->st_cur_offset;
    free(pstat);
    return nPos;
}

} // namespace wallettest

#endif // KOVRELD_TESTS_WALLET_FILES_H
