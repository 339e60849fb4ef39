// rpcrawtransaction.h - the one JSON form of a transaction and of an output
// script, shared by every command that shows them (decodescript,
// decoderawtransaction, getrawtransaction here; getblock with transaction
// details; the wallet's gettransaction), and the one reading of an input
// reference {"txid", "vout"} (createrawtransaction, checkkernel). The command
// handlers themselves are declared with the others in rpcserver.h.
//
// Owns no state. The builders append to an object the caller owns, so a
// caller may put members of its own before and after them (a block's
// detailed transaction starts with its own "txid" and so carries that name
// twice).
//
// Member order is part of the interface:
//  - script: "asm", ["hex"], then either "type" alone (no destination could
//    be extracted: unknown scripts, data carriers, multisignature scripts
//    whose counts disagree) or "reqSigs", "type", "addresses";
//  - transaction: "txid", "version", "time", "locktime", "vin", "vout",
//    "tx-comment", then, only for a non-zero block hash, "blockhash" and,
//    when that block is indexed, "confirmations" and, when it is on the main
//    chain, "blocktime".
//  - an input is {"coinbase", "sequence"} when the transaction is a coinbase
//    (one null input and at least one output), else {"txid", "vout",
//    "scriptSig": {"asm", "hex"}, "sequence"}; an output is {"value", "n",
//    "scriptPubKey"} with the script form without "hex".
// Number kinds: amounts are reals of coins (ValueFromAmount); every other
// number is an integer (unsigned 32-bit fields stay unsigned: an output
// index of 4294967295 shows as such).
//
// Locks: TxToJSON reads the block tree and the best height, so it requires
// cs_main (every command not marked thread-safe runs under it).
#ifndef KOVRELD_RPCRAWTRANSACTION_H
#define KOVRELD_RPCRAWTRANSACTION_H

#include "json.h"
#include "sync.h"
#include "uint256.h"

class COutPoint;
class CScript;
class CTransaction;

extern CCriticalSection cs_main; // the chain's lock (main.h)

// Appends the script form of scriptPubKey to out, with "hex" when
// fIncludeHex. Throws nothing of its own.
void ScriptPubKeyToJSON(const CScript& scriptPubKey, json::Object& out, bool fIncludeHex);

// Appends the transaction form of tx to entry; a non-zero hashBlock adds the
// block members.
void TxToJSON(const CTransaction& tx, const uint256& hashBlock, json::Object& entry) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// The output an input reference names: "txid" a string of hex digits (any
// even number of them, read as a hash), "vout" an integer of 0 or more;
// other keys are ignored. Throws -8 (RPC_INVALID_PARAMETER) "Invalid
// parameter, missing txid key", "..., expected hex txid", "..., missing vout
// key" or "..., vout must be positive"; a value that is no object, or a
// "vout" beyond the int range, gets the JSON library's error (code -1).
COutPoint OutPointFromInputObject(const json::Value& input);

#endif // KOVRELD_RPCRAWTRANSACTION_H
