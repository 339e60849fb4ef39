// Fuzz target: the context-free transaction rules on a transaction read from
// arbitrary bytes, as a peer could send it; a second transaction read from
// the remaining bytes stands in for every input's previous transaction.
// Properties checked besides sanitizer cleanliness:
//  - CheckTransaction passes without a score, or fails with a score of 0, 10
//    or 100, and never throws; after it passes, the output sum is defined;
//  - IsStandardTx leaves the reason alone when it passes and names one
//    otherwise;
//  - GetMinFee without a block is 1000 per started 1000 bytes;
//  - with every input inside the previous transaction's outputs,
//    AreInputsStandard and the signature-operation counts do not throw, and
//    the input sum is the sum of the spent values.
#include "core.h"
#include "main.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ios>
#include <string>

namespace {

void Require(bool f, const char* what)
{
    if (!f) {
        std::fprintf(stderr, "txvalidation fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Rejections log through error(): keep them out of any file.
    fPrintToConsole = false;
    fPrintToDebugLog = false;

    const char* begin = reinterpret_cast<const char*>(data);
    CDataStream ss(begin, begin + size, SER_NETWORK, PROTOCOL_VERSION);
    CTransaction tx;
    try {
        ss >> tx;
    } catch (const std::ios_base::failure&) {
        return 0;
    }

    const bool fValid = tx.CheckTransaction();
    Require(fValid ? tx.nDoS == 0 : (tx.nDoS == 0 || tx.nDoS == 10 || tx.nDoS == 100), "unexpected score");
    if (fValid)
        Require(MoneyRange(tx.GetValueOut()), "output sum of a valid transaction out of range");

    std::string reason = "unset";
    if (IsStandardTx(tx, reason))
        Require(reason == "unset", "reason changed on success");
    else
        Require(!reason.empty() && reason != "unset", "no reason on failure");

    IsFinalTx(tx, 100, 1500000000);
    const unsigned int nSize = ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
    Require(GetMinFee(tx, 1, GMF_RELAY, nSize) == (int64)(1 + nSize / 1000) * 1000, "minimum fee without a block");
    GetLegacySigOpCount(tx);

    // The input sum is defined only for what the checks let through (a
    // bounded number of inputs of bounded values).
    if (!fValid)
        return 0;
    CTransaction txPrev;
    try {
        ss >> txPrev;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    MapPrevTx inputs;
    int64 nExpectedIn = 0;
    for (const CTxIn& txin : tx.vin) {
        if (txin.prevout.n >= txPrev.vout.size())
            return 0;
        inputs[txin.prevout.hash] = std::make_pair(CTxIndex(CDiskTxPos(1, 8, 90), txPrev.vout.size()),
                                                   std::make_shared<const CTransaction>(txPrev));
        // Bounded so that the sum below stays defined.
        if (!MoneyRange(txPrev.vout[txin.prevout.n].nValue))
            return 0;
        nExpectedIn += txPrev.vout[txin.prevout.n].nValue;
    }
    AreInputsStandard(tx, inputs);
    GetP2SHSigOpCount(tx, inputs);
    Require(tx.GetValueIn(inputs) == (tx.IsCoinBase() ? 0 : nExpectedIn), "input sum");
    return 0;
}
