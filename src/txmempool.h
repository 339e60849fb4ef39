// txmempool.h - the memory pool: unconfirmed transactions that the node has
// accepted and may relay or put into a block.
//
// Owns: the one process-wide pool `mempool` (constructed before main runs,
// destroyed at exit, never saved), and in it
//  - mapTx: the pool's own copy of every pooled transaction, by txid;
//  - mapNextTx: one entry per input of every pooled transaction, keyed by the
//    output that input spends, pointing at the spender's copy in mapTx;
//  - nTransactionsUpdated: a change counter (+1 on every add, remove and
//    clear; the chain adds to it on a new best chain, the mining commands
//    compare it with the value they saw last).
//
// Locks: `cs` (recursive) guards all three and is taken inside every
// operation below, for its whole duration; remove may call itself and
// removeConflicts calls remove while holding it. Lock order: cs_main, then
// cs. Code that reads mapTx or mapNextTx directly holds cs. The pool's lock
// is a leaf for validation: AcceptToMemoryPool (main.h) holds it only inside
// these operations and its duplicate/conflict probes, never while it reads
// the database or verifies scripts; the check-then-add sequence is kept
// atomic by the callers' cs_main.
//
// Invariants:
//  - every input of every pooled transaction has its mapNextTx entry, and
//    that entry points at the pooled copy (std::map nodes never move, so
//    the pointers stay valid while the transaction is pooled);
//  - no two pooled transactions spend the same output;
//  - a mapNextTx entry never outlives its transaction;
//  - once block connection (main.cpp) has finished with the pool, no pooled
//    transaction spends an output that the main chain spends, and every
//    input of a pooled transaction spends an output of the main chain or of
//    another pooled transaction: the block's transactions leave, those that
//    conflict with it leave with their descendants, and a transaction of a
//    disconnected block that cannot come back takes its pooled descendants
//    out (removeConflicts, removeSpenders). The wallets hear of the block
//    only after that, so what they read of the pool is settled.
//
// Callers must not:
//  - call addUnchecked with a hash that is not tx's own id, or with a
//    transaction that conflicts with a pooled one (no validation is done:
//    that is AcceptToMemoryPool's job);
//  - keep a CInPoint::ptx after releasing cs.
#ifndef KOVRELD_TXMEMPOOL_H
#define KOVRELD_TXMEMPOOL_H

#include "core.h"
#include "sync.h"
#include "uint256.h"

#include <map>
#include <vector>

class CTxMemPool
{
public:
    mutable CCriticalSection cs;
    std::map<uint256, CTransaction> mapTx GUARDED_BY(cs);
    std::map<COutPoint, CInPoint> mapNextTx GUARDED_BY(cs);

private:
    unsigned int nTransactionsUpdated GUARDED_BY(cs);

public:

    CTxMemPool() : nTransactionsUpdated(0) {}

    /** Pools a copy of tx under hash (replacing an entry of the same hash)
     *  and records its inputs in mapNextTx. No validation. Always true. */
    bool addUnchecked(const uint256& hash, const CTransaction& tx);

    /** Removes tx when it is pooled; with fRecursive its pooled descendants
     *  (transactions spending its outputs, and theirs) are removed first,
     *  deepest first. A transaction that is not pooled is left alone, and so
     *  are its spenders. Always true. */
    bool remove(const CTransaction& tx, bool fRecursive = false);

    /** Removes, with their descendants, the pooled transactions that spend
     *  an output tx spends, except a pooled copy equal to tx itself.
     *  Always true. */
    bool removeConflicts(const CTransaction& tx);

    /** Removes, with their own descendants, the pooled transactions that
     *  spend an output of tx, whether or not tx itself is pooled (it may
     *  have left a disconnected block and failed to come back). tx stays
     *  as it is. Always true. */
    bool removeSpenders(const CTransaction& tx);

    /** Empties the pool. */
    void clear();

    /** Replaces vtxid with the pooled ids in ascending order. */
    void queryHashes(std::vector<uint256>& vtxid);

    /** Copies the pooled transaction (nDoS included) into result. */
    bool lookup(const uint256& hash, CTransaction& result) const;

    bool exists(const uint256& hash) const;

    /** Number of pooled transactions. */
    unsigned long size() const;

    unsigned int GetTransactionsUpdated() const;
    void AddTransactionsUpdated(unsigned int n);
};

/** The node's memory pool. */
extern CTxMemPool mempool;

#endif // KOVRELD_TXMEMPOOL_H
