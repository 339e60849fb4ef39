// Loads a wallet file whose records come from arbitrary bytes, in the
// in-memory database environment. Input: up to 64 records, each one byte
// choosing the record type (an index into the known types; any other value
// takes the type from the key bytes), one byte of key length, the key bytes
// after the type, two bytes of value length (little-endian) and the value
// bytes. Properties: no crash or read past the end (the sanitizers watch);
// a result of its own class for every file; a file that loads has every
// transaction in order, and what loading wrote back (versions, repaired
// transactions, positions) loads again to the same wallet. Loading reads
// an accounting entry's value only until it meets the first transaction or
// entry without an order position, and then gives every item one: an
// entry whose value cannot be read may pass the first load of such a file
// and be reported, as a non-critical error, by the next.
//
// Cost: every input gets an environment of its own. With the default cache
// of 1 GiB, setting one up took about a third of a second (more under the
// sanitizers), so a replay or a short run explored almost nothing; the
// inputs (64 records of at most 64 KiB) fit a cache of 32 MiB.
#include "fuzz_check.h"

#include "../wallet_files.h"

#include "db.h"
#include "util.h"
#include "version.h"
#include "wallet.h"
#include "walletdb.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>

using fuzzcheck::Require;

namespace {

const char* const KINDS[] = {"name", "tx", "acentry", "key", "wkey", "mkey", "ckey", "keymeta", "defaultkey",
                             "pool", "version", "minversion", "cscript", "orderposnext", "acc", "bestblock"};
const size_t NKINDS = sizeof(KINDS) / sizeof(KINDS[0]);
const char* const FILE_NAME = "fuzz.dat";

DBErrors Load(CWallet& wallet)
{
    mapArgs.erase("-rescan");
    return CWalletDB(FILE_NAME, "r+").LoadWallet(&wallet);
}

// Every transaction with its position.
std::map<uint256, int64_t> Positions(const CWallet& wallet)
{
    std::map<uint256, int64_t> m;
    LOCK(wallet.cs_wallet);
    for (const auto& item : wallet.mapWallet)
        m[item.first] = item.second.nOrderPos;
    return m;
}

// What the walk of a file with these records meets: an item without an
// order position (loading then reorders), and an accounting entry whose
// value cannot be read.
struct CFileFacts {
    bool fUnordered = false;
    bool fUnreadableEntry = false;
};

CFileFacts Examine(const std::map<std::string, std::string>& mapRecords)
{
    CFileFacts facts;
    for (const auto& record : mapRecords) {
        CDataStream ssKey(record.first.begin(), record.first.end(), SER_DISK, CLIENT_VERSION);
        CDataStream ssValue(record.second.begin(), record.second.end(), SER_DISK, CLIENT_VERSION);
        CWalletRecord rec;
        std::string strErr;
        bool fOk = false;
        try {
            fOk = DecodeWalletRecord(ssKey, ssValue, rec, strErr);
        } catch (const std::exception&) {
        }
        if (rec.strType == "acentry" && !fOk)
            facts.fUnreadableEntry = true;
        if (fOk && rec.strType == "tx" && rec.wtx.nOrderPos == -1)
            facts.fUnordered = true;
        if (fOk && rec.strType == "acentry" && rec.fHaveEntry && rec.acentry.nOrderPos == -1)
            facts.fUnordered = true;
    }
    return facts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "load_wallet";
    fuzzcheck::InputSize() = size;
    static bool fInit = false;
    if (!fInit) {
        fPrintToConsole = false;
        fPrintToDebugLog = false;
        // Handles ask for the data directory; a directory that does not
        // exist makes none, and the in-memory environment needs none.
        mapArgs["-datadir"] = "/nonexistent/kovrel-fuzz";
        fInit = true;
    }
    // An environment of its own for each input, closed at the end: the
    // library keeps an open in-memory environment's pages where the leak
    // checker cannot see them.
    bitdb.MakeMock(32);

    std::map<std::string, std::string> mapRecords; // the file's records, as written
    {
        // The records, the first "version" record a new file gets replaced
        // or left as the input decides.
        wallettest::CRawWalletDB db(FILE_NAME, "cr+");
        const char* p = reinterpret_cast<const char*>(data);
        const char* const pend = p + size;
        for (int n = 0; n < 64 && pend - p >= 2; n++) {
            const size_t nKind = static_cast<unsigned char>(p[0]);
            const size_t nKeyLen = std::min<size_t>(pend - p - 2, static_cast<unsigned char>(p[1]));
            p += 2;
            CDataStream ssKey(SER_DISK, CLIENT_VERSION);
            if (nKind < NKINDS)
                ssKey << std::string(KINDS[nKind]);
            ssKey.write(p, nKeyLen);
            p += nKeyLen;
            size_t nValueLen = 0;
            if (pend - p >= 2) {
                nValueLen = std::min<size_t>(pend - p - 2, static_cast<unsigned char>(p[0]) |
                                                               (static_cast<unsigned char>(p[1]) << 8));
                p += 2;
            }
            const std::string strValue(p, p + nValueLen);
            p += nValueLen;
            if (ssKey.empty())
                continue;
            db.Put(ssKey.str(), strValue);
            mapRecords[ssKey.str()] = strValue;
        }
    }

    {
        CWallet wallet(FILE_NAME);
        const DBErrors result = Load(wallet);
        Require(result == DB_LOAD_OK || result == DB_CORRUPT || result == DB_NONCRITICAL_ERROR ||
                    result == DB_TOO_NEW || result == DB_LOAD_FAIL || result == DB_NEED_REWRITE,
                "a result of its own");
        if (result == DB_LOAD_OK) {
            const std::map<uint256, int64_t> mapPositions = Positions(wallet);
            for (const auto& item : mapPositions)
                Require(item.second != -1, "every transaction in order");
            CWallet again(FILE_NAME);
            const DBErrors resultAgain = Load(again);
            const CFileFacts facts = Examine(mapRecords);
            Require(resultAgain == DB_LOAD_OK || (resultAgain == DB_NONCRITICAL_ERROR && facts.fUnordered &&
                                                  facts.fUnreadableEntry),
                    "what loaded loads again");
            Require(Positions(again) == mapPositions, "the same transactions in the same order");
            std::set<CKeyID> setKeys, setKeysAgain;
            wallet.GetKeys(setKeys);
            again.GetKeys(setKeysAgain);
            Require(setKeys == setKeysAgain, "the same keys");
            Require(wallet.nTimeFirstKey == again.nTimeFirstKey, "the same first key time");
        }
    }
    wallettest::ShutdownEnv();
    mapArgs.erase("-rescan");
    return 0;
}
