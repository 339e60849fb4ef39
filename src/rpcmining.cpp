// rpcmining.cpp - mining and staking commands: statistics, subsidies,
// kernel checks, work units, block templates and block submission; and the
// mining reserve key those templates pay to (declared in rpcserver.h).
//
// Handlers of the command table, declared in rpcserver.h. "getsubsidy" and
// "getstakesubsidy" are thread-safe (no lock from the dispatcher);
// "getstakesubsidy" takes cs_main itself around its reads of the
// transaction database and block files. Every other handler here runs with
// cs_main (and cs_wallet when a wallet is loaded) held by the dispatcher.
//
// The caches of "getwork", "getworkex" and "getblocktemplate" are guarded by
// cs_main: each holds the block it last built on the best block, reused
// until the best block changes, or until the memory pool changed and the
// refresh time passed (60 s for the work units, 5 s for the template). A
// work-unit cache also keeps every block built since the best block last
// changed and, per work unit handed out, the merkle root under which that
// unit's coinbase input script was issued, so that a unit stays solvable
// while later ones are given out; a change of the best block drops them
// all, so work on an older tip is refused as unknown.
//
// Work data (128 bytes): the serialized 80-byte header, SHA-256 padding of
// an 80-byte message, every 32-bit word byte-reversed (see miner.h). Hashes
// in work units are written in their internal byte order, least
// significant byte first; "getblocktemplate" writes them most significant
// first.
//
// "getmininginfo" and "getstakinginfo" report amounts and weights as JSON
// integers of base units; their search interval is the staking thread's,
// read without a lock (miner.h).
#include "rpcserver.h"

#include "bignum.h"
#include "chainparams.h"
#include "core.h"
#include "kernel.h"
#include "main.h"
#include "miner.h"
#include "net.h"
#include "rpcblockchain.h"
#include "rpcrawtransaction.h"
#include "serialize.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "util.h"
#include "version.h"
#include "wallet.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace json;

// ---------------------------------------------------------------------------
// The mining reserve key

CReserveKey* pMiningKey = nullptr;

void InitRPCMining()
{
    if (pwalletMain == nullptr)
        return;
    pMiningKey = new CReserveKey(pwalletMain);
}

void ShutdownRPCMining()
{
    if (pMiningKey == nullptr)
        return;
    pMiningKey->ReturnKey();
    delete pMiningKey;
    pMiningKey = nullptr;
}

// ---------------------------------------------------------------------------
// The caches of the work commands

namespace {

// The block a work-unit command hands out, and every earlier one still
// solvable.
struct CWorkUnitCache {
    // Merkle root of a work unit -> its block (owned by vNewBlock) and the
    // coinbase input script that gave that root.
    std::map<uint256, std::pair<CBlock*, CScript> > mapNewBlock;
    // The blocks built since the best block last changed, oldest first.
    std::vector<std::unique_ptr<CBlock> > vNewBlock;
    // The best block the current block was built on; null before the first
    // build, during one and after a failed one.
    const CBlockIndex* pindexPrev = nullptr;
    unsigned int nTransactionsUpdatedLast = 0; // the pool's counter at the last build
    int64 nStart = 0;                          // GetTime() at the last build, seconds
    CBlock* pblock = nullptr;                  // the current block: vNewBlock.back()
    unsigned int nExtraNonce = 0;              // this command's extra-nonce counter
};

// The block "getblocktemplate" describes; one at a time.
struct CTemplateCache {
    const CBlockIndex* pindexPrev = nullptr;
    unsigned int nTransactionsUpdatedLast = 0;
    int64 nStart = 0;
    std::unique_ptr<CBlock> pblock;
};

CWorkUnitCache workGetwork GUARDED_BY(cs_main);
CWorkUnitCache workGetworkex GUARDED_BY(cs_main);
CTemplateCache templateCache GUARDED_BY(cs_main);

// Refresh times, seconds.
const int64 WORK_UNIT_REFRESH = 60;
const int64 TEMPLATE_REFRESH = 5;

// Whether the cached block, built on pindexPrev at nStart with the pool at
// nTransactionsUpdatedLast, still serves: the same best block, and the pool
// unchanged or the refresh time not yet over.
bool CachedBlockServes(const CBlockIndex* pindexPrev, unsigned int nTransactionsUpdatedLast, int64 nStart,
                       int64 nRefresh) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    return pindexPrev == pindexBest &&
           (mempool.GetTransactionsUpdated() == nTransactionsUpdatedLast || GetTime() - nStart <= nRefresh);
}

// Builds a proof-of-work block paying the mining reserve key, or throws -7.
std::unique_ptr<CBlock> NewWorkBlock() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    std::unique_ptr<CBlock> pblock = CreateNewBlock(pMiningKey, false);
    if (!pblock)
        throw JSONRPCError(RPC_OUT_OF_MEMORY, "Out of memory");
    return pblock;
}

// Makes cache.pblock a block on the best block (see the refresh rule above).
void RefreshWorkUnitCache(CWorkUnitCache& cache) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    if (CachedBlockServes(cache.pindexPrev, cache.nTransactionsUpdatedLast, cache.nStart, WORK_UNIT_REFRESH))
        return;
    if (cache.pindexPrev != pindexBest) {
        // A new tip (or no good build yet): no earlier work can be
        // submitted any more. A pool change alone keeps it solvable.
        cache.mapNewBlock.clear();
        cache.vNewBlock.clear();
        cache.pblock = nullptr;
    }
    cache.pindexPrev = nullptr;
    cache.nTransactionsUpdatedLast = mempool.GetTransactionsUpdated();
    const CBlockIndex* pindexPrevNew = pindexBest;
    cache.nStart = GetTime();
    std::unique_ptr<CBlock> pblock = NewWorkBlock();
    cache.pblock = pblock.get();
    cache.vNewBlock.push_back(std::move(pblock));
    cache.pindexPrev = pindexPrevNew;
}

void RefreshTemplateCache() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CTemplateCache& cache = templateCache;
    if (CachedBlockServes(cache.pindexPrev, cache.nTransactionsUpdatedLast, cache.nStart, TEMPLATE_REFRESH))
        return;
    cache.pindexPrev = nullptr;
    cache.nTransactionsUpdatedLast = mempool.GetTransactionsUpdated();
    const CBlockIndex* pindexPrevNew = pindexBest;
    cache.nStart = GetTime();
    cache.pblock.reset();
    cache.pblock = NewWorkBlock();
    cache.pindexPrev = pindexPrevNew;
}

bool NoPeerConnected()
{
    LOCK(cs_vNodes);
    return vNodes.empty();
}

// The connection and download checks that every command offering work or
// testing kernels makes first.
void CheckConnectedAndSynced()
{
    if (NoPeerConnected())
        throw JSONRPCError(RPC_CLIENT_NOT_CONNECTED, "Kovrel is not connected!");
    if (IsInitialBlockDownload())
        throw JSONRPCError(RPC_CLIENT_IN_INITIAL_DOWNLOAD, "Kovrel is downloading blocks...");
}

// The checks of the three work commands, in their order.
void CheckCanOfferWork() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CheckConnectedAndSynced();
    if (nBestHeight >= LAST_POW_BLOCK)
        throw JSONRPCError(RPC_MISC_ERROR, "No more PoW blocks");
}

uint32_t ReadLE32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Solved work data: 128 bytes or -8; every 32-bit word byte-reversed back,
// so that the serialized header leads.
std::vector<unsigned char> DecodeWorkData(std::vector<unsigned char> vchData)
{
    if (vchData.size() != 128)
        throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid parameter");
    for (size_t i = 0; i < vchData.size(); i += 4)
        std::reverse(vchData.begin() + i, vchData.begin() + i + 4);
    return vchData;
}

// The cache entry of the merkle root in the header of decoded work data, or
// null.
std::pair<CBlock*, CScript>* FindWorkUnit(CWorkUnitCache& cache, const std::vector<unsigned char>& vchData)
{
    uint256 hashMerkleRoot;
    memcpy(hashMerkleRoot.begin(), &vchData[36], 32);
    std::map<uint256, std::pair<CBlock*, CScript> >::iterator mi = cache.mapNewBlock.find(hashMerkleRoot);
    return mi == cache.mapNewBlock.end() ? nullptr : &mi->second;
}

// Hands a solved work-unit block to the work check.
bool SubmitWork(CBlock* pblock) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    pblock->hashMerkleRoot = pblock->BuildMerkleTree();
    if (pwalletMain == nullptr || pMiningKey == nullptr)
        return false; // (units exist only while both do)
    return CheckWork(pblock, *pwalletMain, *pMiningKey);
}

// The next work unit of a cache's current block: a fresh extra nonce and
// the entry under its merkle root.
void NextWorkUnit(CWorkUnitCache& cache) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CBlock* pblock = cache.pblock;
    IncrementExtraNonce(pblock, cache.pindexPrev, cache.nExtraNonce);
    cache.mapNewBlock[pblock->hashMerkleRoot] = std::make_pair(pblock, pblock->vtx[0].vin[0].scriptSig);
}

std::string TargetHexLowFirst(unsigned int nBits)
{
    const uint256 hashTarget = CBigNum().SetCompact(nBits).getuint256();
    return HexStr(hashTarget.begin(), hashTarget.end());
}

} // namespace

bool MiningCachesEmpty()
{
    LOCK(cs_main);
    for (const CWorkUnitCache* pcache : {&workGetwork, &workGetworkex})
        if (!pcache->mapNewBlock.empty() || !pcache->vNewBlock.empty() || pcache->pindexPrev != nullptr ||
            pcache->pblock != nullptr || pcache->nExtraNonce != 0 || pcache->nStart != 0 ||
            pcache->nTransactionsUpdatedLast != 0)
            return false;
    return templateCache.pindexPrev == nullptr && !templateCache.pblock && templateCache.nStart == 0 &&
           templateCache.nTransactionsUpdatedLast == 0;
}

void ClearMiningCaches()
{
    LOCK(cs_main);
    workGetwork = CWorkUnitCache();
    workGetworkex = CWorkUnitCache();
    templateCache = CTemplateCache();
}

// ---------------------------------------------------------------------------
// Commands

Value getnetworkhashps(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getnetworkhashps ( blocks height )\n"
        "Returns the estimated network hashes per second based on the last n blocks.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it
    return GetPoWMHashPS();
}

Value getmininginfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getmininginfo\n"
        "Returns an object containing mining-related information.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    const uint64_t nWeight = pwalletMain ? pwalletMain->GetStakeWeight() : 0;

    Object obj, diff, weight;
    obj.push_back(Pair("blocks", (int)nBestHeight));
    obj.push_back(Pair("currentblocksize", (uint64_t)nLastBlockSize));
    obj.push_back(Pair("currentblocktx", (uint64_t)nLastBlockTx));

    diff.push_back(Pair("proof-of-work", GetDifficulty()));
    diff.push_back(Pair("proof-of-stake", GetDifficulty(GetLastBlockIndex(pindexBest, true))));
    diff.push_back(Pair("search-interval", (int)nLastCoinStakeSearchInterval.load()));
    obj.push_back(Pair("difficulty", std::move(diff)));

    obj.push_back(Pair("blockvalue", (uint64_t)GetProofOfWorkReward(0)));
    obj.push_back(Pair("netmhashps", GetPoWMHashPS()));
    obj.push_back(Pair("netstakeweight", GetPoSKernelPS()));
    obj.push_back(Pair("errors", GetWarnings("statusbar")));
    obj.push_back(Pair("pooledtx", (uint64_t)mempool.size()));

    weight.push_back(Pair("minimum", nWeight));
    weight.push_back(Pair("maximum", (uint64_t)0));
    weight.push_back(Pair("combined", nWeight));
    obj.push_back(Pair("stakeweight", std::move(weight)));

    obj.push_back(Pair("stakeinterest", (uint64_t)38000));
    obj.push_back(Pair("testnet", Params().NetworkID() == CChainParams::TESTNET));
    return obj;
}

Value getstakinginfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getstakinginfo\n"
        "Returns an object containing staking-related information.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    const int64_t nSearchInterval = nLastCoinStakeSearchInterval.load();
    const uint64_t nWeight = pwalletMain ? pwalletMain->GetStakeWeight() : 0;
    const uint64_t nNetworkWeight = (uint64_t)GetPoSKernelPS();
    const bool fStaking = nSearchInterval != 0 && nWeight != 0;
    const uint64_t nExpectedTime = fStaking ? (uint64_t)nStakeTargetSpacing * nNetworkWeight / nWeight : 0;

    Object obj;
    obj.push_back(Pair("enabled", GetBoolArg("-staking", true)));
    obj.push_back(Pair("staking", fStaking));
    obj.push_back(Pair("errors", GetWarnings("statusbar")));
    obj.push_back(Pair("currentblocksize", (uint64_t)nLastBlockSize));
    obj.push_back(Pair("currentblocktx", (uint64_t)nLastBlockTx));
    obj.push_back(Pair("pooledtx", (uint64_t)mempool.size()));
    obj.push_back(Pair("difficulty", GetDifficulty(GetLastBlockIndex(pindexBest, true))));
    obj.push_back(Pair("search-interval", (int)nSearchInterval));
    obj.push_back(Pair("weight", nWeight));
    obj.push_back(Pair("netstakeweight", nNetworkWeight));
    obj.push_back(Pair("expectedtime", nExpectedTime));
    return obj;
}

Value getwork(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getwork [data]\n"
        "Without [data], returns formatted hash data to work on:\n"
        "  \"midstate\" : precomputed hash state after hashing the first half of the data (DEPRECATED)\n"
        "  \"data\" : block data\n"
        "  \"hash1\" : formatted hash buffer for the second hash (DEPRECATED)\n"
        "  \"target\" : little endian hash target\n"
        "With [data], tries to solve the block and returns true if it was successful.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it
    CheckCanOfferWork();
    CWorkUnitCache& cache = workGetwork;

    if (params.size() == 0) {
        RefreshWorkUnitCache(cache);
        CBlock* pblock = cache.pblock;
        pblock->UpdateTime(cache.pindexPrev);
        pblock->nNonce = 0;
        NextWorkUnit(cache);

        unsigned char pmidstate[32], pdata[128], phash1[64];
        FormatHashBuffers(pblock, pmidstate, pdata, phash1);

        Object result;
        result.push_back(Pair("midstate", HexStr(std::begin(pmidstate), std::end(pmidstate))));
        result.push_back(Pair("data", HexStr(std::begin(pdata), std::end(pdata))));
        result.push_back(Pair("hash1", HexStr(std::begin(phash1), std::end(phash1))));
        result.push_back(Pair("target", TargetHexLowFirst(pblock->nBits)));
        return result;
    }

    // A solution: only the time and nonce are taken from it.
    const std::vector<unsigned char> vchData = DecodeWorkData(ParseHex(params[0].get_str()));
    std::pair<CBlock*, CScript>* pentry = FindWorkUnit(cache, vchData);
    if (pentry == nullptr)
        return false;
    CBlock* pblock = pentry->first;
    pblock->nTime = ReadLE32(&vchData[68]);
    pblock->nNonce = ReadLE32(&vchData[76]);
    pblock->vtx[0].vin[0].scriptSig = pentry->second;
    return SubmitWork(pblock);
}

Value getworkex(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getworkex [data, coinbase]\n"
        "Without [data, coinbase], returns extended work data.";
    if (fHelp || params.size() > 2)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it
    CheckCanOfferWork();
    CWorkUnitCache& cache = workGetworkex;

    if (params.size() == 0) {
        RefreshWorkUnitCache(cache);
        CBlock* pblock = cache.pblock;
        pblock->nTime = (unsigned int)std::max(cache.pindexPrev->GetPastTimeLimit() + 1, GetAdjustedTime());
        pblock->nNonce = 0;
        NextWorkUnit(cache);

        unsigned char pmidstate[32], pdata[128], phash1[64];
        FormatHashBuffers(pblock, pmidstate, pdata, phash1);

        CDataStream ssTx(SER_NETWORK, PROTOCOL_VERSION);
        ssTx << pblock->vtx[0];
        Array merkle_arr;
        for (const uint256& hash : pblock->GetMerkleBranch(0))
            merkle_arr.push_back(HexStr(hash.begin(), hash.end()));

        Object result;
        result.push_back(Pair("data", HexStr(std::begin(pdata), std::end(pdata))));
        result.push_back(Pair("target", TargetHexLowFirst(pblock->nBits)));
        result.push_back(Pair("coinbase", HexStr(ssTx.begin(), ssTx.end())));
        result.push_back(Pair("merkle", merkle_arr));
        return result;
    }

    std::vector<unsigned char> vchText = ParseHex(params[0].get_str());
    std::vector<unsigned char> vchCoinbase;
    if (params.size() > 1)
        vchCoinbase = ParseHex(params[1].get_str());
    const std::vector<unsigned char> vchData = DecodeWorkData(std::move(vchText));
    std::pair<CBlock*, CScript>* pentry = FindWorkUnit(cache, vchData);
    if (pentry == nullptr)
        return false;
    CBlock* pblock = pentry->first;

    // The submitted coinbase is decoded apart and taken only whole: the next
    // work unit of this block rewrites its first input's script.
    CTransaction txCoinbase;
    if (!vchCoinbase.empty()) {
        CDataStream ssCoinbase(vchCoinbase, SER_NETWORK, PROTOCOL_VERSION);
        ssCoinbase >> txCoinbase; // a decoding failure reaches the caller as -1
        if (txCoinbase.vin.empty())
            return error("getworkex : submitted coinbase has no input");
    }

    pblock->nTime = ReadLE32(&vchData[68]);
    pblock->nNonce = ReadLE32(&vchData[76]);
    if (vchCoinbase.empty())
        pblock->vtx[0].vin[0].scriptSig = pentry->second;
    else
        pblock->vtx[0] = txCoinbase;
    return SubmitWork(pblock);
}

Value getblocktemplate(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblocktemplate [params]\n"
        "Returns the data needed to construct a block to work on:\n"
        "  \"version\" : block version\n"
        "  \"previousblockhash\" : hash of the current highest block\n"
        "  \"transactions\" : contents of the non-coinbase transactions to include in the next block\n"
        "  \"coinbaseaux\" : data to include in the coinbase\n"
        "  \"coinbasevalue\" : largest allowed input to the coinbase transaction, reward and fees included\n"
        "  \"target\" : hash target\n"
        "  \"mintime\" : earliest timestamp allowed for the next block\n"
        "  \"curtime\" : current timestamp\n"
        "  \"mutable\" : the ways in which the template may be changed\n"
        "  \"noncerange\" : range of valid nonces\n"
        "  \"sigoplimit\" : largest number of signature operations in a block\n"
        "  \"sizelimit\" : largest block size\n"
        "  \"bits\" : compact target of the next block\n"
        "  \"height\" : height of the next block\n"
        "The published block template format describes every member in full.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it
    // The template pays the mining reserve key, which only a loaded wallet
    // has: without it the command is unavailable, as the dispatcher reports
    // a wallet command without a wallet, and no cache is touched.
    if (pMiningKey == nullptr)
        throw JSONRPCError(RPC_METHOD_NOT_FOUND, "Method not found (disabled)");

    std::string strMode = "template";
    if (params.size() > 0) {
        const Object& oparam = params[0].get_obj();
        const Value& modeval = find_value(oparam, "mode");
        if (modeval.type() == str_type)
            strMode = modeval.get_str();
        else if (modeval.type() != null_type)
            throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid mode");
    }
    if (strMode != "template")
        throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid mode");

    CheckCanOfferWork();
    RefreshTemplateCache();
    CBlock* pblock = templateCache.pblock.get();
    const CBlockIndex* pindexPrev = templateCache.pindexPrev;
    pblock->UpdateTime(pindexPrev);
    pblock->nNonce = 0;

    Array transactions;
    std::map<uint256, int64_t> mapTxPosition; // every transaction's position, the coinbase's is 0
    CTxDB txdb("r");
    int64_t nPosition = 0;
    for (const CTransaction& tx : pblock->vtx) {
        const uint256 txHash = tx.GetHash();
        mapTxPosition[txHash] = nPosition++;
        if (tx.IsCoinBase() || tx.IsCoinStake())
            continue;

        Object entry;
        CDataStream ssTx(SER_NETWORK, PROTOCOL_VERSION);
        ssTx << tx;
        entry.push_back(Pair("data", HexStr(ssTx.begin(), ssTx.end())));
        entry.push_back(Pair("hash", txHash.GetHex()));

        MapPrevTx mapInputs;
        std::map<uint256, CTxIndex> mapUnused;
        bool fInvalid = false;
        if (tx.FetchInputs(txdb, mapUnused, false, false, mapInputs, fInvalid)) {
            entry.push_back(Pair("fee", (int64_t)(tx.GetValueIn(mapInputs) - tx.GetValueOut())));

            Array deps;
            for (const auto& input : mapInputs) {
                std::map<uint256, int64_t>::const_iterator mi = mapTxPosition.find(input.first);
                if (mi != mapTxPosition.end())
                    deps.push_back(mi->second);
            }
            entry.push_back(Pair("depends", deps));

            const int64_t nSigOps = (int64_t)GetLegacySigOpCount(tx) + GetP2SHSigOpCount(tx, mapInputs);
            entry.push_back(Pair("sigops", nSigOps));
        }
        transactions.push_back(entry);
    }

    Object aux;
    aux.push_back(Pair("flags", HexStr(COINBASE_FLAGS.begin(), COINBASE_FLAGS.end())));

    const uint256 hashTarget = CBigNum().SetCompact(pblock->nBits).getuint256();

    Array aMutable;
    aMutable.push_back("time");
    aMutable.push_back("transactions");
    aMutable.push_back("prevblock");

    Object result;
    result.push_back(Pair("version", (int64_t)pblock->nVersion));
    result.push_back(Pair("previousblockhash", pblock->hashPrevBlock.GetHex()));
    result.push_back(Pair("transactions", transactions));
    result.push_back(Pair("coinbaseaux", aux));
    result.push_back(Pair("coinbasevalue", (int64_t)pblock->vtx[0].vout[0].nValue));
    result.push_back(Pair("target", hashTarget.GetHex()));
    result.push_back(Pair("mintime", (int64_t)pindexPrev->GetPastTimeLimit() + 1));
    result.push_back(Pair("mutable", aMutable));
    result.push_back(Pair("noncerange", "00000000ffffffff"));
    result.push_back(Pair("sigoplimit", (int64_t)MAX_BLOCK_SIGOPS));
    result.push_back(Pair("sizelimit", (int64_t)MAX_BLOCK_SIZE));
    result.push_back(Pair("curtime", (int64_t)pblock->nTime));
    result.push_back(Pair("bits", strprintf("%08x", pblock->nBits)));
    result.push_back(Pair("height", (int64_t)(pindexPrev->nHeight + 1)));
    return result;
}

Value submitblock(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "submitblock <hex data> [optional-params-obj]\n"
        "[optional-params-obj] is currently ignored.\n"
        "Attempts to submit a new block to the network.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it
    CDataStream ssBlock(ParseHex(params[0].get_str()), SER_NETWORK, PROTOCOL_VERSION);
    CBlock block;
    try {
        ssBlock >> block;
    } catch (const std::exception&) {
        throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "Block decode failed");
    }

    // The reason of a refusal is only logged.
    if (!ProcessBlock(nullptr, &block))
        return "rejected";
    return Value();
}

Value getsubsidy(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getsubsidy [nTarget]\n"
        "Returns the proof-of-work subsidy value for the specified value of target.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    // The parameter is not read: the reward does not depend on a target.
    return (uint64_t)GetProofOfWorkReward(0);
}

Value getstakesubsidy(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getstakesubsidy <hex string>\n"
        "Returns the proof-of-stake subsidy value for the specified coinstake.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    RPCTypeCheck(params, {str_type});

    CDataStream ssData(ParseHex(params[0].get_str()), SER_NETWORK, PROTOCOL_VERSION);
    CTransaction tx;
    try {
        ssData >> tx;
    } catch (const std::exception&) {
        throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "TX decode failed");
    }

    // The command is thread-safe, so nothing holds the chain's lock yet; the
    // coin age reads the transaction index and block files, which block
    // connection changes under it.
    uint64_t nCoinAge = 0;
    {
        LOCK(cs_main);
        CTxDB txdb("r");
        if (!tx.GetCoinAge(txdb, nCoinAge))
            throw JSONRPCError(RPC_MISC_ERROR, "GetCoinAge failed");
    }
    // Bits and time 0: the reward rule before the first switch-over.
    return (uint64_t)GetProofOfStakeReward((int64)nCoinAge, 0, 0);
}

Value checkkernel(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "checkkernel [{\"txid\":txid,\"vout\":n},...] [createblocktemplate=false]\n"
        "Checks whether one of the given inputs is a kernel input at the moment.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it
    RPCTypeCheck(params, {array_type, bool_type});

    const Array inputs = params[0].get_array();
    const bool fCreateBlockTemplate = params.size() > 1 ? params[1].get_bool() : false;

    CheckConnectedAndSynced();

    COutPoint kernel; // null until a candidate is a kernel
    const CBlockIndex* pindexPrev = pindexBest;
    const unsigned int nBits = GetNextTargetRequired(pindexPrev, true);
    const int64 nTime = GetAdjustedTime() & ~(int64)STAKE_TIMESTAMP_MASK;

    for (const Value& input : inputs) {
        const COutPoint candidate = OutPointFromInputObject(input);
        if (CheckKernel(pindexPrev, nBits, nTime, candidate)) {
            kernel = candidate;
            break;
        }
    }

    Object result;
    result.push_back(Pair("found", !kernel.IsNull()));
    if (kernel.IsNull())
        return result;

    Object oKernel;
    oKernel.push_back(Pair("txid", kernel.hash.GetHex()));
    oKernel.push_back(Pair("vout", (int64_t)kernel.n));
    oKernel.push_back(Pair("time", (int64_t)nTime));
    result.push_back(Pair("kernel", oKernel));

    if (!fCreateBlockTemplate)
        return result;

    int64 nFees = 0;
    std::unique_ptr<CBlock> pblock = CreateNewBlock(pMiningKey, true, &nFees);
    if (!pblock)
        throw JSONRPCError(RPC_OUT_OF_MEMORY, "Out of memory");
    pblock->nTime = pblock->vtx[0].nTime = (unsigned int)nTime;

    CDataStream ss(SER_DISK, PROTOCOL_VERSION);
    ss << *pblock;
    result.push_back(Pair("blocktemplate", HexStr(ss.begin(), ss.end())));
    result.push_back(Pair("blocktemplatefees", (int64_t)nFees));

    CPubKey pubkey;
    if (pMiningKey == nullptr || !pMiningKey->GetReservedKey(pubkey))
        throw JSONRPCError(RPC_MISC_ERROR, "GetReservedKey failed");
    result.push_back(Pair("blocktemplatesignkey", HexStr(pubkey.begin(), pubkey.end())));
    return result;
}
