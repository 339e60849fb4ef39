// txmempool.cpp - the memory pool's bookkeeping (see txmempool.h).
#include "txmempool.h"

CTxMemPool mempool;

bool CTxMemPool::addUnchecked(const uint256& hash, const CTransaction& tx)
{
    LOCK(cs);
    CTransaction& txPooled = mapTx[hash];
    txPooled = tx;
    for (unsigned int i = 0; i < txPooled.vin.size(); i++)
        mapNextTx[txPooled.vin[i].prevout] = CInPoint(&txPooled, i);
    nTransactionsUpdated++;
    return true;
}

bool CTxMemPool::remove(const CTransaction& tx, bool fRecursive)
{
    LOCK(cs);
    const uint256 hash = tx.GetHash();
    if (!mapTx.count(hash))
        return true;

    // Erases one pooled transaction and the mapNextTx entries of its inputs.
    // An entry is erased only while it still points at this transaction, so
    // a caller that broke the no-conflict rule cannot orphan another's entry.
    auto removeOne = [this](std::map<uint256, CTransaction>::iterator it) {
        AssertLockHeld(cs);
        const CTransaction& txPooled = it->second;
        for (const CTxIn& txin : txPooled.vin) {
            std::map<COutPoint, CInPoint>::iterator itNext = mapNextTx.find(txin.prevout);
            if (itNext != mapNextTx.end() && itNext->second.ptx == &txPooled)
                mapNextTx.erase(itNext);
        }
        mapTx.erase(it);
        nTransactionsUpdated++;
    };

    if (!fRecursive) {
        removeOne(mapTx.find(hash));
        return true;
    }

    // Depth-first over the spenders, removing each transaction only after
    // all of its descendants. An explicit stack instead of recursion: a
    // chain of pooled transactions may be arbitrarily long. A descendant
    // reached along two paths is removed once, because its mapNextTx
    // entries go with it.
    struct Frame {
        uint256 hash;
        unsigned int nNextOut;
    };
    std::vector<Frame> vStack;
    vStack.push_back(Frame{hash, 0});
    while (!vStack.empty()) {
        std::map<uint256, CTransaction>::iterator it = mapTx.find(vStack.back().hash);
        if (it == mapTx.end()) {
            vStack.pop_back();
            continue;
        }
        unsigned int n = vStack.back().nNextOut;
        if (n < it->second.vout.size()) {
            vStack.back().nNextOut++;
            std::map<COutPoint, CInPoint>::const_iterator itNext = mapNextTx.find(COutPoint(it->first, n));
            if (itNext != mapNextTx.end())
                vStack.push_back(Frame{itNext->second.ptx->GetHash(), 0});
            continue;
        }
        removeOne(it);
        vStack.pop_back();
    }
    return true;
}

bool CTxMemPool::removeConflicts(const CTransaction& tx)
{
    LOCK(cs);
    for (const CTxIn& txin : tx.vin) {
        std::map<COutPoint, CInPoint>::const_iterator it = mapNextTx.find(txin.prevout);
        if (it != mapNextTx.end()) {
            const CTransaction& txConflict = *it->second.ptx;
            if (txConflict != tx)
                remove(txConflict, true);
        }
    }
    return true;
}

bool CTxMemPool::removeSpenders(const CTransaction& tx)
{
    LOCK(cs);
    const uint256 hash = tx.GetHash();
    for (unsigned int i = 0; i < tx.vout.size(); i++) {
        std::map<COutPoint, CInPoint>::const_iterator it = mapNextTx.find(COutPoint(hash, i));
        if (it != mapNextTx.end())
            remove(*it->second.ptx, true);
    }
    return true;
}

void CTxMemPool::clear()
{
    LOCK(cs);
    mapTx.clear();
    mapNextTx.clear();
    ++nTransactionsUpdated;
}

void CTxMemPool::queryHashes(std::vector<uint256>& vtxid)
{
    vtxid.clear();
    LOCK(cs);
    vtxid.reserve(mapTx.size());
    for (std::map<uint256, CTransaction>::const_iterator mi = mapTx.begin(); mi != mapTx.end(); ++mi)
        vtxid.push_back(mi->first);
}

bool CTxMemPool::lookup(const uint256& hash, CTransaction& result) const
{
    LOCK(cs);
    std::map<uint256, CTransaction>::const_iterator i = mapTx.find(hash);
    if (i == mapTx.end())
        return false;
    result = i->second;
    return true;
}

bool CTxMemPool::exists(const uint256& hash) const
{
    LOCK(cs);
    return mapTx.count(hash) != 0;
}

unsigned long CTxMemPool::size() const
{
    LOCK(cs);
    return mapTx.size();
}

unsigned int CTxMemPool::GetTransactionsUpdated() const
{
    LOCK(cs);
    return nTransactionsUpdated;
}

void CTxMemPool::AddTransactionsUpdated(unsigned int n)
{
    LOCK(cs);
    nTransactionsUpdated += n;
}
