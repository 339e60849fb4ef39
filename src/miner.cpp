// miner.cpp - block assembly, the extra nonce, work units and solved work;
// see miner.h.
#include "miner.h"

#include "bignum.h"
#include "chainparams.h"
#include "kernel.h"
#include "net.h"
#include "script.h"
#include "serialize.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "version.h"
#include "wallet.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

uint64 nLastBlockTx = 0;
uint64 nLastBlockSize = 0;
uint256 hashExtraNoncePrevBlock = 0;

namespace {

// Below this priority (value x confirmations per byte) a transaction no
// longer counts as high priority: one coin a day old per 250 bytes.
const double dHighPriorityFloor = COIN * 144 / 250;

// Every signature operation budget of a template starts with this reserve
// for the coinbase (and, for proof of stake, the coinstake added later).
const unsigned int nSigOpsReserve = 100;
// And its size account with this reserve for the header and the coinbase.
const unsigned int nSizeReserve = 1000;

// A pooled transaction that waits for pooled parents. The records live in
// one deque, which keeps their addresses while more are added, for the
// whole assembly; a record is never freed while the parent index may still
// lead to it.
struct COrphan {
    const CTransaction* ptx;
    std::set<uint256> setDependsOn;  // parents not yet in the template
    double dPriority = 0;
    double dFeePerKb = 0;
    // Discarded after it was registered under an earlier parent (a later
    // input was missing): it is never queued.
    bool fDead = false;

    explicit COrphan(const CTransaction* ptxIn) : ptx(ptxIn) {}
};

struct TxPriority {
    double dPriority;
    double dFeePerKb;
    const CTransaction* ptx;
};

// The queue's order (a max-heap): by priority, ties by fee rate; with
// byFee by fee rate, ties by priority.
class TxPriorityCompare
{
public:
    explicit TxPriorityCompare(bool fByFee) : byFee(fByFee) {}

    bool operator()(const TxPriority& a, const TxPriority& b) const
    {
        if (byFee) {
            if (a.dFeePerKb == b.dFeePerKb)
                return a.dPriority < b.dPriority;
            return a.dFeePerKb < b.dFeePerKb;
        }
        if (a.dPriority == b.dPriority)
            return a.dFeePerKb < b.dFeePerKb;
        return a.dPriority < b.dPriority;
    }

private:
    bool byFee;
};

// The spent state the transactions already in the template leave behind:
// their own index records (at MEMPOOL_TX_POS, one spent mark per output)
// and the spends they recorded in the records of their previous
// transactions. It plays the test pool of FetchInputs and ConnectInputs.
//
// A candidate is tried against a layer of its own on top of that state,
// holding only the records of the candidate's previous transactions:
// FetchInputs reads the test pool, and ConnectInputs writes it, under those
// ids alone, so the layer gives the results a copy of the whole state
// would, at a cost bounded by the candidate's inputs rather than by the
// template's size. A refused candidate's layer is dropped; a taken one's
// replaces the records it holds.
class CTemplateSpends
{
public:
    typedef std::map<uint256, CTxIndex> Layer;

    Layer Begin(const CTransaction& tx) const
    {
        Layer layer;
        for (const CTxIn& txin : tx.vin) {
            Layer::const_iterator it = mapState.find(txin.prevout.hash);
            if (it != mapState.end())
                layer.insert(*it);
        }
        return layer;
    }

    void Commit(Layer& layer, const uint256& hashTx, const CTransaction& tx)
    {
        for (Layer::value_type& item : layer)
            mapState[item.first] = std::move(item.second);
        mapState[hashTx] = CTxIndex(MEMPOOL_TX_POS, tx.vout.size());
    }

private:
    Layer mapState;
};

// What the scan of the pool yields: the queue of transactions whose inputs
// are all in the chain, and the waiting records with their index by parent.
struct CPoolCandidates {
    std::vector<TxPriority> vecPriority;
    std::deque<COrphan> vOrphan;
    std::map<uint256, std::vector<COrphan*> > mapDependers;
};

// Scans the pool in txid order for candidates of a block at nHeight.
void ScanPool(CTxDB& txdb, int nHeight, CPoolCandidates& candidates) EXCLUSIVE_LOCKS_REQUIRED(cs_main, mempool.cs)
{
    candidates.vecPriority.reserve(mempool.mapTx.size());
    for (const std::pair<const uint256, CTransaction>& item : mempool.mapTx) {
        const CTransaction& tx = item.second;
        if (tx.IsCoinBase() || tx.IsCoinStake() || !IsFinalTx(tx, nHeight))
            continue;

        COrphan* porphan = nullptr;
        double dPriority = 0;
        int64 nTotalIn = 0;
        bool fMissingInputs = false;
        for (const CTxIn& txin : tx.vin) {
            CTransaction txPrev;
            CTxIndex txindex;
            if (txPrev.ReadFromDisk(txdb, txin.prevout, txindex)) {
                const int64 nValueIn = txPrev.vout[txin.prevout.n].nValue;
                nTotalIn += nValueIn;
                dPriority += (double)nValueIn * txindex.GetDepthInMainChain();
                continue;
            }

            // Not in the chain: the parent must be pooled, with the output
            // spent. Otherwise the pool broke its own invariant; the
            // transaction is left out whatever the debug setting.
            std::map<uint256, CTransaction>::const_iterator itParent = mempool.mapTx.find(txin.prevout.hash);
            if (itParent == mempool.mapTx.end() || txin.prevout.n >= itParent->second.vout.size()) {
                LogPrintf("ERROR: mempool transaction missing input\n");
                fMissingInputs = true;
                if (porphan)
                    porphan->fDead = true;
                break;
            }
            if (porphan == nullptr) {
                candidates.vOrphan.emplace_back(&tx);
                porphan = &candidates.vOrphan.back();
            }
            candidates.mapDependers[txin.prevout.hash].push_back(porphan);
            porphan->setDependsOn.insert(txin.prevout.hash);
            nTotalIn += itParent->second.vout[txin.prevout.n].nValue;
        }
        if (fMissingInputs)
            continue;

        const unsigned int nTxSize = ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
        dPriority /= nTxSize;
        const double dFeePerKb = double(nTotalIn - tx.GetValueOut()) / (double(nTxSize) / 1000.0);
        if (porphan) {
            porphan->dPriority = dPriority;
            porphan->dFeePerKb = dFeePerKb;
        } else {
            candidates.vecPriority.push_back(TxPriority{dPriority, dFeePerKb, &tx});
        }
    }
}

// The coinbase input script of a proof-of-stake template: the height and
// COINBASE_FLAGS. Heights 1 to 16 are single opcodes, which alone would
// fall short of the two bytes every coinbase script needs: OP_0 fills in.
CScript StakeCoinbaseScript(int nHeight)
{
    CScript script = (CScript() << nHeight) + COINBASE_FLAGS;
    if (script.size() < 2)
        script << OP_0;
    return script;
}

// Reads a 32-bit word stored little-endian / big-endian, and writes one.
inline uint32_t ReadLE32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline void WriteLE32(unsigned char* p, uint32_t x)
{
    p[0] = (unsigned char)x;
    p[1] = (unsigned char)(x >> 8);
    p[2] = (unsigned char)(x >> 16);
    p[3] = (unsigned char)(x >> 24);
}

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One SHA-256 compression (FIPS 180-4, 6.2.2) of the message words w[0..15]
// into state.
void Sha256Compress(uint32_t state[8], const uint32_t w16[16])
{
    uint32_t w[64];
    for (int t = 0; t < 16; t++)
        w[t] = w16[t];
    for (int t = 16; t < 64; t++) {
        const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; t++) {
        const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K256[t] + w[t];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// SHA-256 padding of an nLen-byte message that starts at pbuf and ends
// within its last 64-byte block: 0x80 after the message, zeros, and the bit
// length big-endian in the block's last 8 bytes. The rest of the block is
// expected to be zero already. nLen < 2^29.
void PadHashBlock(unsigned char* pbuf, unsigned int nLen)
{
    const unsigned int nBlocks = 1 + ((nLen + 8) / 64);
    unsigned char* pend = pbuf + 64 * nBlocks;
    pbuf[nLen] = 0x80;
    const uint32_t nBits = nLen * 8;
    pend[-1] = (unsigned char)nBits;
    pend[-2] = (unsigned char)(nBits >> 8);
    pend[-3] = (unsigned char)(nBits >> 16);
    pend[-4] = (unsigned char)(nBits >> 24);
}

} // namespace

// ---------------------------------------------------------------------------
// Options

CBlockAssemblyOptions CBlockAssemblyOptions::FromArgs()
{
    CBlockAssemblyOptions options;
    // The options are held in 32 bits, as given (-1 is 4294967295), then
    // bounded: at least room for the reserve, at most a block less 1000
    // bytes of room for the signature and the coinstake.
    options.nBlockMaxSize = (unsigned int)GetArg("-blockmaxsize", MAX_BLOCK_SIZE_GEN / 2);
    options.nBlockMaxSize = std::max(nSizeReserve, std::min(MAX_BLOCK_SIZE - 1000, options.nBlockMaxSize));
    options.nBlockPrioritySize = (unsigned int)GetArg("-blockprioritysize", 27000);
    options.nBlockPrioritySize = std::min(options.nBlockMaxSize, options.nBlockPrioritySize);
    options.nBlockMinSize = (unsigned int)GetArg("-blockminsize", 0);
    options.nBlockMinSize = std::min(options.nBlockMaxSize, options.nBlockMinSize);
    options.nMinTxFee = MIN_TX_FEE;
    std::map<std::string, std::string>::const_iterator it = mapArgs.find("-mintxfee");
    if (it != mapArgs.end()) {
        int64 nFee = 0;
        if (ParseMoney(it->second, nFee))
            options.nMinTxFee = nFee;
    }
    options.fPrintPriority = GetBoolArg("-printpriority", false);
    return options;
}

// ---------------------------------------------------------------------------
// Templates

namespace {

// The template's accounts while its transactions are chosen: serialized
// bytes and signature operations (each starting at its reserve),
// transactions taken, fees in base units.
struct CTemplateAccounts {
    unsigned int nBlockSize = nSizeReserve;
    uint64 nBlockTx = 0;
    unsigned int nBlockSigOps = nSigOpsReserve;
    int64 nFees = 0;
};

// The candidates as a heap in the current order: by priority until the
// priority area ends, then by fee for good.
class CTemplateQueue
{
public:
    CTemplateQueue(std::vector<TxPriority>& vecPriorityIn, bool fSortedByFeeIn)
        : vecPriority(vecPriorityIn), fSortedByFee(fSortedByFeeIn), comparer(fSortedByFeeIn)
    {
        std::make_heap(vecPriority.begin(), vecPriority.end(), comparer);
    }
    bool Empty() const { return vecPriority.empty(); }
    bool SortedByFee() const { return fSortedByFee; }
    TxPriority PopBest()
    {
        const TxPriority best = vecPriority.front();
        std::pop_heap(vecPriority.begin(), vecPriority.end(), comparer);
        vecPriority.pop_back();
        return best;
    }
    void Push(const TxPriority& entry)
    {
        vecPriority.push_back(entry);
        std::push_heap(vecPriority.begin(), vecPriority.end(), comparer);
    }
    void SwitchToFeeOrder()
    {
        fSortedByFee = true;
        comparer = TxPriorityCompare(fSortedByFee);
        std::make_heap(vecPriority.begin(), vecPriority.end(), comparer);
    }

private:
    std::vector<TxPriority>& vecPriority;
    bool fSortedByFee;
    TxPriorityCompare comparer;
};

// The coinbase of a new template (its time, the adjusted time when txNew
// was made, is kept). A proof-of-work coinbase pays a key reserved here,
// before cs_main is taken (the wallet takes cs_wallet for it), so that the
// two are not nested; false when none can be reserved.
bool MakeTemplateCoinbase(CReserveKey* preservekey, bool fProofOfStake, CTransaction& txNew)
{
    txNew.vin.resize(1);
    txNew.vin[0].prevout.SetNull();
    txNew.vout.resize(1);
    if (fProofOfStake) {
        txNew.vout[0].SetEmpty();
        return true;
    }
    CPubKey pubkey;
    if (preservekey == nullptr || !preservekey->GetReservedKey(pubkey))
        return false;
    txNew.vout[0].scriptPubKey.SetDestination(pubkey.GetID());
    return true;
}

// Tries one candidate against the template, cheap tests first (size,
// signature operations, time, fee rate), then its inputs against the
// template's spends: true when it was taken into the block and the
// accounts (hashRet: its id). Switches the queue to fee order where the
// priority area ends.
bool TakeTemplateCandidate(CBlock& block, CTxDB& txdb, const CBlockIndex* pindexPrev, bool fProofOfStake,
                           const CBlockAssemblyOptions& options, const TxPriority& candidate,
                           CTemplateSpends& spends, CTemplateAccounts& accounts, CTemplateQueue& queue,
                           uint256& hashRet)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main, mempool.cs)
{
    const CTransaction& tx = *candidate.ptx;
    const unsigned int nTxSize = ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
    if (accounts.nBlockSize + nTxSize >= options.nBlockMaxSize)
        return false;

    // Legacy signature operations are counted before the inputs are
    // fetched: the inexpensive limit first.
    unsigned int nTxSigOps = GetLegacySigOpCount(tx);
    if (accounts.nBlockSigOps + nTxSigOps >= MAX_BLOCK_SIGOPS)
        return false;

    // Not later than now; in a proof-of-stake template not later than
    // its coinbase either (the coinstake, stamped when the block is
    // signed, is not later than that, and signing drops whatever is).
    if (tx.nTime > GetAdjustedTime() || (fProofOfStake && tx.nTime > block.vtx[0].nTime))
        return false;

    // The minimum fee as the block grows; the transaction's own size is
    // not counted.
    const int64 nMinFee = GetMinFee(tx, accounts.nBlockSize, GMF_BLOCK);

    if (queue.SortedByFee() && candidate.dFeePerKb < options.nMinTxFee &&
        accounts.nBlockSize + nTxSize >= options.nBlockMinSize)
        return false;

    // The priority area ends with the first transaction that would
    // overrun it or that is not of high priority: fee order from here
    // on, this transaction included.
    if (!queue.SortedByFee() &&
        (accounts.nBlockSize + nTxSize >= options.nBlockPrioritySize || candidate.dPriority < dHighPriorityFloor))
        queue.SwitchToFeeOrder();

    CTemplateSpends::Layer layer = spends.Begin(tx);
    MapPrevTx mapInputs;
    bool fInvalid = false;
    if (!tx.FetchInputs(txdb, layer, false, true, mapInputs, fInvalid))
        return false;

    const int64 nTxFees = tx.GetValueIn(mapInputs) - tx.GetValueOut();
    if (nTxFees < nMinFee)
        return false;

    nTxSigOps += GetP2SHSigOpCount(tx, mapInputs);
    if (accounts.nBlockSigOps + nTxSigOps >= MAX_BLOCK_SIGOPS)
        return false;

    if (!tx.ConnectInputs(txdb, mapInputs, layer, MEMPOOL_TX_POS, pindexPrev, false, true, SCRIPT_VERIFY_NONE))
        return false;

    hashRet = tx.GetHash();
    spends.Commit(layer, hashRet, tx);
    block.vtx.push_back(tx);
    accounts.nBlockSize += nTxSize;
    ++accounts.nBlockTx;
    accounts.nBlockSigOps += nTxSigOps;
    accounts.nFees += nTxFees;
    return true;
}

// Queues the transactions that waited for the one just taken (hash) once
// their last parent is in. A discarded record is never queued.
void ReleaseTemplateWaiters(CPoolCandidates& candidates, const uint256& hash, CTemplateQueue& queue)
{
    std::map<uint256, std::vector<COrphan*> >::iterator itDependers = candidates.mapDependers.find(hash);
    if (itDependers == candidates.mapDependers.end())
        return;
    for (COrphan* porphan : itDependers->second) {
        if (porphan->fDead || porphan->setDependsOn.empty())
            continue;
        porphan->setDependsOn.erase(hash);
        if (porphan->setDependsOn.empty())
            queue.Push(TxPriority{porphan->dPriority, porphan->dFeePerKb, porphan->ptx});
    }
}

// Chooses the pool's transactions for a template at nHeight on pindexPrev,
// best first, into the block and the accounts.
void FillTemplateFromPool(CBlock& block, const CBlockIndex* pindexPrev, int nHeight, bool fProofOfStake,
                          const CBlockAssemblyOptions& options, CTemplateAccounts& accounts)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main, mempool.cs)
{
    CTxDB txdb("r");
    CPoolCandidates candidates;
    ScanPool(txdb, nHeight, candidates);
    CTemplateQueue queue(candidates.vecPriority, options.nBlockPrioritySize == 0);

    CTemplateSpends spends;
    const bool fPrintPriority = fDebug && options.fPrintPriority;
    while (!queue.Empty()) {
        const TxPriority candidate = queue.PopBest();
        uint256 hash;
        if (!TakeTemplateCandidate(block, txdb, pindexPrev, fProofOfStake, options, candidate, spends, accounts,
                                   queue, hash))
            continue;
        if (fPrintPriority)
            LogPrintf("priority %.1f feeperkb %.1f txid %s\n", candidate.dPriority, candidate.dFeePerKb,
                      hash.ToString());
        ReleaseTemplateWaiters(candidates, hash, queue);
    }
}

} // namespace

std::unique_ptr<CBlock> CreateNewBlock(CReserveKey* preservekey, bool fProofOfStake, int64* pFees)
{
    std::unique_ptr<CBlock> pblock(new CBlock());

    // The coinbase; its time is the adjusted time now.
    CTransaction txNew;
    if (!MakeTemplateCoinbase(preservekey, fProofOfStake, txNew))
        return nullptr;

    const CBlockAssemblyOptions options = CBlockAssemblyOptions::FromArgs();

    LOCK2(cs_main, mempool.cs);
    const CBlockIndex* pindexPrev = pindexBest;
    if (pindexPrev == nullptr) {
        error("CreateNewBlock() : no best block");
        return nullptr;
    }
    const int nHeight = pindexPrev->nHeight + 1;
    if (fProofOfStake)
        txNew.vin[0].scriptSig = StakeCoinbaseScript(nHeight);
    pblock->vtx.push_back(txNew);
    pblock->nBits = GetNextTargetRequired(pindexPrev, fProofOfStake);

    CTemplateAccounts accounts;
    FillTemplateFromPool(*pblock, pindexPrev, nHeight, fProofOfStake, options, accounts);

    nLastBlockTx = accounts.nBlockTx;
    nLastBlockSize = accounts.nBlockSize;
    if (fDebug && options.fPrintPriority)
        LogPrintf("CreateNewBlock(): total size %u\n", accounts.nBlockSize);

    if (!fProofOfStake)
        pblock->vtx[0].vout[0].nValue = GetProofOfWorkReward(accounts.nFees);
    if (pFees)
        *pFees = accounts.nFees;

    pblock->hashPrevBlock = pindexPrev->GetBlockHash();
    pblock->nTime = (unsigned int)std::max(pindexPrev->GetPastTimeLimit() + 1, pblock->GetMaxTransactionTime());
    if (!fProofOfStake)
        pblock->UpdateTime(pindexPrev);
    pblock->nNonce = 0;
    return pblock;
}

void IncrementExtraNonce(CBlock* pblock, const CBlockIndex* pindexPrev, unsigned int& nExtraNonce)
{
    if (hashExtraNoncePrevBlock != pblock->hashPrevBlock) {
        nExtraNonce = 0;
        hashExtraNoncePrevBlock = pblock->hashPrevBlock;
    }
    ++nExtraNonce;

    const unsigned int nHeight = pindexPrev->nHeight + 1;
    CScript& scriptSig = pblock->vtx[0].vin[0].scriptSig;
    scriptSig = (CScript() << nHeight << CBigNum(nExtraNonce)) + COINBASE_FLAGS;
    // A height and a 32-bit counter take at most 12 bytes; only the flags
    // could make it longer, and nothing fills them.
    assert(scriptSig.size() <= 100);

    pblock->hashMerkleRoot = pblock->BuildMerkleTree();
}

// ---------------------------------------------------------------------------
// Work units

const uint32_t pSHA256InitState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void SHA256Transform(void* pstate, const void* pinput, const void* pinit)
{
    // The input words are word-swapped: read little-endian, each is the
    // message word that SHA-256 reads big-endian from the restored bytes.
    const unsigned char* pin = static_cast<const unsigned char*>(pinput);
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = ReadLE32(pin + 4 * i);
    const unsigned char* pinitBytes = static_cast<const unsigned char*>(pinit);
    uint32_t state[8];
    for (int i = 0; i < 8; i++)
        state[i] = ReadLE32(pinitBytes + 4 * i);
    Sha256Compress(state, w);
    unsigned char* pout = static_cast<unsigned char*>(pstate);
    for (int i = 0; i < 8; i++)
        WriteLE32(pout + 4 * i, state[i]);
}

void FormatHashBuffers(const CBlock* pblock, unsigned char* pmidstate, unsigned char* pdata, unsigned char* phash1)
{
    // The scratch buffer of miner.h's layout.
    const unsigned int nHeaderOffset = 0, nHash1Offset = 144, nBufferSize = 240;
    unsigned char buf[nBufferSize];
    memset(buf, 0, sizeof(buf));

    unsigned char* p = buf + nHeaderOffset;
    WriteLE32(p, (uint32_t)pblock->nVersion);
    memcpy(p + 4, pblock->hashPrevBlock.begin(), 32);
    memcpy(p + 36, pblock->hashMerkleRoot.begin(), 32);
    WriteLE32(p + 68, pblock->nTime);
    WriteLE32(p + 72, pblock->nBits);
    WriteLE32(p + 76, pblock->nNonce);
    PadHashBlock(buf + nHeaderOffset, 80);
    PadHashBlock(buf + nHash1Offset, 32);

    for (unsigned int i = 0; i < nBufferSize; i += 4)
        std::reverse(buf + i, buf + i + 4);

    unsigned char initState[32];
    for (int i = 0; i < 8; i++)
        WriteLE32(initState + 4 * i, pSHA256InitState[i]);
    SHA256Transform(pmidstate, buf + nHeaderOffset, initState);
    memcpy(pdata, buf + nHeaderOffset, 128);
    memcpy(phash1, buf + nHash1Offset, 64);
}

// ---------------------------------------------------------------------------
// Solved work

bool HashMeetsTarget(const uint256& hashProof, const uint256& hashTarget)
{
    return hashProof <= hashTarget;
}

bool CheckWork(CBlock* pblock, CWallet& wallet, CReserveKey& reservekey)
{
    const uint256 hashBlock = pblock->GetHash();
    const uint256 hashProof = pblock->GetPoWHash();
    const uint256 hashTarget = CBigNum().SetCompact(pblock->nBits).getuint256();

    if (!pblock->IsProofOfWork())
        return error("CheckWork() : %s is not a proof-of-work block", hashBlock.GetHex());
    if (!HashMeetsTarget(hashProof, hashTarget))
        return error("CheckWork() : proof-of-work not meeting target");

    LogPrintf("CheckWork() : new proof-of-work block found  \n  proof hash: %s  \ntarget: %s\n", hashProof.GetHex(),
              hashTarget.GetHex());
    LogPrintf("%s\n", pblock->ToString());
    // (A block without a coinbase is refused by ProcessBlock below.)
    const bool fCoinbase = !pblock->vtx.empty() && !pblock->vtx[0].vout.empty();
    LogPrintf("generated %s\n", FormatMoney(fCoinbase ? pblock->vtx[0].vout[0].nValue : 0));

    LOCK(cs_main);
    if (pblock->hashPrevBlock != hashBestChain)
        return error("CheckWork() : generated block is stale");

    // The key leaves the pool for good now, whatever ProcessBlock decides.
    reservekey.KeepKey();
    {
        LOCK(wallet.cs_wallet);
        wallet.mapRequestCount[hashBlock] = 0;
    }
    if (!ProcessBlock(nullptr, pblock))
        return error("CheckWork() : ProcessBlock, block not accepted");
    return true;
}

// ---------------------------------------------------------------------------
// Staking

uint32_t nMinerSleep = 500;
std::atomic<int64_t> nLastCoinStakeSearchInterval(0);
int64_t nLastCoinStakeSearchTime = 0;

bool CBlock::SignBlock(CWallet& wallet, int64_t nFees)
{
    // Only a proof-of-stake template (an empty coinbase output) is signed
    // here.
    if (vtx.empty() || vtx[0].vout.empty() || !vtx[0].vout[0].IsEmpty())
        return false;
    if (IsProofOfStake())
        return true;

    if (nLastCoinStakeSearchTime == 0)
        nLastCoinStakeSearchTime = GetAdjustedTime();

    CKey key;
    CTransaction txCoinStake;
    txCoinStake.nTime = (unsigned int)GetAdjustedTime();
    // Coinstake and block times are multiples of 16 seconds on the test
    // network and after the second switch-over time; each search then tries
    // its own slot only.
    const bool fSlotted = nTime > nHardforkTime2 || TestNet();
    if (fSlotted)
        txCoinStake.nTime &= ~STAKE_TIMESTAMP_MASK;

    const int64_t nSearchTime = txCoinStake.nTime;
    if (nSearchTime <= nLastCoinStakeSearchTime)
        return false; // nothing new to search

    const int64_t nSearchInterval = fSlotted ? 1 : nSearchTime - nLastCoinStakeSearchTime;
    if (wallet.CreateCoinStake(wallet, nBits, nSearchInterval, nFees, txCoinStake, key)) {
        int64_t nPastTimeLimit;
        {
            LOCK(cs_main);
            nPastTimeLimit = pindexBest ? pindexBest->GetPastTimeLimit() : 0;
        }
        if ((int64_t)txCoinStake.nTime > nPastTimeLimit) {
            nTime = txCoinStake.nTime;
            vtx[0].nTime = nTime;
            // Transactions stamped after the block's new time leave it; the
            // coinbase stays.
            vtx.erase(std::remove_if(vtx.begin() + 1, vtx.end(),
                                     [this](const CTransaction& tx) { return tx.nTime > nTime; }),
                      vtx.end());
            vtx.insert(vtx.begin() + 1, txCoinStake);
            hashMerkleRoot = BuildMerkleTree();
            return key.Sign(GetHash(), vchBlockSig);
        }
    }
    nLastCoinStakeSearchInterval = nSearchTime - nLastCoinStakeSearchTime;
    nLastCoinStakeSearchTime = nSearchTime;
    return false;
}

bool CheckStake(CBlock* pblock, CWallet& wallet)
{
    const uint256 hashBlock = pblock->GetHash();
    if (!pblock->IsProofOfStake())
        return error("CheckStake() : %s is not a proof-of-stake block", hashBlock.GetHex());

    // The proof-of-stake check reads the block tree: cs_main from here on.
    LOCK(cs_main);
    BlockMap::const_iterator mi = mapBlockIndex.find(pblock->hashPrevBlock);
    if (mi == mapBlockIndex.end() || mi->second == nullptr)
        return error("CheckStake() : previous block %s not found", pblock->hashPrevBlock.GetHex());

    uint256 hashProof = 0, hashTarget = 0;
    if (!CheckProofOfStake(mi->second, pblock->vtx[1], pblock->nBits, hashProof, hashTarget))
        return error("CheckStake() : proof-of-stake checking failed");

    LogPrintf("CheckStake() : new proof-of-stake block found  \n  hash: %s \nproofhash: %s  \ntarget: %s\n",
              hashBlock.GetHex(), hashProof.GetHex(), hashTarget.GetHex());
    LogPrintf("%s\n", pblock->ToString());
    LogPrintf("out %s\n", FormatMoney(pblock->vtx[1].GetValueOut()));

    if (pblock->hashPrevBlock != hashBestChain)
        return error("CheckStake() : generated block is stale");
    {
        LOCK(wallet.cs_wallet);
        wallet.mapRequestCount[hashBlock] = 0;
    }
    if (!ProcessBlock(nullptr, pblock))
        return error("CheckStake() : ProcessBlock, block not accepted");
    return true;
}

namespace {

const int nStakingNiceness = 20; // the lowest priority
const int nNormalNiceness = 0;

size_t ConnectedPeers()
{
    LOCK(cs_vNodes);
    return vNodes.size();
}

} // namespace

void ThreadStakeMiner(CWallet* pwallet)
{
    SetThreadPriority(nStakingNiceness);
    RenameThread("Kovrel-miner");

    // Handed to every template request; a proof-of-stake template reserves
    // nothing from it, and its destructor returns whatever it holds.
    CReserveKey reservekey(pwallet);
    bool fTryToSync = true;
    try {
        while (true) {
            while (pwallet->IsLocked()) {
                nLastCoinStakeSearchInterval = 0;
                MilliSleep(1000);
            }
            while (ConnectedPeers() == 0 || IsInitialBlockDownload()) {
                nLastCoinStakeSearchInterval = 0;
                fTryToSync = true;
                MilliSleep(1000);
            }
            if (fTryToSync) {
                // Once after (re)connecting: give the node a minute to catch
                // up when it has few peers or an old best block.
                fTryToSync = false;
                int64_t nBestTime;
                {
                    LOCK(cs_main);
                    nBestTime = pindexBest ? pindexBest->GetBlockTime() : 0;
                }
                if (ConnectedPeers() < 3 || nBestTime < GetTime() - 10 * 60) {
                    MilliSleep(60000);
                    continue;
                }
            }

            int64 nFees = 0;
            std::unique_ptr<CBlock> pblock = CreateNewBlock(&reservekey, true, &nFees);
            if (!pblock)
                break;

            if (pblock->SignBlock(*pwallet, nFees)) {
                SetThreadPriority(nNormalNiceness);
                CheckStake(pblock.get(), *pwallet);
                SetThreadPriority(nStakingNiceness);
                MilliSleep(500);
            } else {
                MilliSleep(nMinerSleep);
            }
        }
    } catch (boost::thread_interrupted&) {
        throw;
    } catch (std::exception& e) {
        // The thread ends; the node goes on without minting.
        PrintExceptionContinue(&e, "ThreadStakeMiner");
    }
}
