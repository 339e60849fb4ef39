// wallet.h - the wallet's transaction record, as far as the chain uses it.
//
// Owns: no global state and no locks. A CWalletTx belongs to its wallet,
// which guards it with its own cs_wallet.
//
// The chain reads one field of the record, vtxPrev (the supporting
// transactions kept with it), and re-offers the record and those
// transactions to the memory pool through AcceptWalletTransaction (defined
// with the pool's acceptance in main.cpp). Neither changes the record's
// vtxPrev.
//
// Callers must not call AcceptWalletTransaction without holding cs_main (it
// runs the memory pool's acceptance).
#ifndef KOVRELD_WALLET_H
#define KOVRELD_WALLET_H

#include "main.h"

#include <vector>

class CTxDB;

/** A transaction of the wallet with the transactions that support it. */
class CWalletTx : public CMerkleTx
{
public:
    std::vector<CMerkleTx> vtxPrev;

    CWalletTx() {}
    CWalletTx(const CMerkleTx& txIn) : CMerkleTx(txIn) {}
    CWalletTx(const CTransaction& txIn) : CMerkleTx(txIn) {}

    /** Offers every supporting transaction that is neither a coinbase nor a
     *  coinstake and is neither pooled nor in txdb to the memory pool
     *  (without the free-transaction limit, results ignored), then this
     *  transaction; the result is this transaction's acceptance. */
    bool AcceptWalletTransaction(CTxDB& txdb);
    /** The same through a read-only database handle of its own. */
    bool AcceptWalletTransaction();
};

#endif // KOVRELD_WALLET_H
