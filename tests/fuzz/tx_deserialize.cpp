// Reads a transaction from arbitrary bytes. Properties: no crash or read past
// the end (the sanitizers watch); failures only as std::ios_base::failure;
// no container of the (possibly partly read) transaction grown beyond the
// input plus one read step; a transaction that parses writes back exactly
// the bytes it consumed, its size agrees, and its identifier, value sum,
// classification and text can be computed.
#include "fuzz_check.h"

#include "core.h"

#include "hash.h"
#include "serialize.h"
#include "version.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ios>
#include <stdexcept>
#include <string>

using fuzzcheck::CheckTxMemory;
using fuzzcheck::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "tx_deserialize";
    fuzzcheck::InputSize() = size;
    const char* begin = reinterpret_cast<const char*>(data);
    CDataStream ss(begin, begin + size, SER_NETWORK, PROTOCOL_VERSION);
    CTransaction tx(1, 0, {}, {}, 0, "");
    tx.nDoS = 1;
    bool fOk = false;
    try {
        ss >> tx;
        fOk = true;
    } catch (const std::ios_base::failure&) {
    }
    CheckTxMemory(tx);
    if (!fOk)
        return 0;

    Require(tx.nDoS == 0, "score survives a read");
    const size_t nConsumed = size - ss.size();
    Require(tx.GetSerializeSize(SER_NETWORK, PROTOCOL_VERSION) == nConsumed, "size differs from bytes consumed");
    CDataStream out(SER_NETWORK, PROTOCOL_VERSION);
    out << tx;
    Require(out.str() == std::string(begin, nConsumed), "re-serialized bytes differ");
    Require(tx.GetHash() == Hash(begin, begin + nConsumed), "txid is not the hash of the bytes");

    // Reading the same bytes from the disk form gives the same transaction.
    CDataStream disk(begin, begin + nConsumed, SER_DISK, CLIENT_VERSION);
    CTransaction tx2;
    disk >> tx2;
    Require(tx2 == tx && tx2.strTxComment == tx.strTxComment && disk.empty(), "disk form reads differently");

    Require(!(tx.IsCoinBase() && tx.IsCoinStake()), "both coinbase and coinstake");
    try {
        int64_t nValueOut = tx.GetValueOut();
        Require(MoneyRange(nValueOut), "value sum out of range returned");
    } catch (const std::runtime_error&) {
    }
    (void)tx.ToString();
    return 0;
}
