// script.h - the transaction script language: the byte encoding of scripts,
// the opcode set, building, parsing, printing, editing and measuring scripts,
// the builders of standard output scripts and the compact encoding of
// standard scripts; the interpreter (EvalScript, VerifyScript), signature
// hashing with the process-wide signature cache (SignatureHash, CheckSig),
// the standard output templates with destinations and ownership (Solver,
// IsStandard, IsMine, ExtractDestination(s)), and signing and combining
// signatures (SignSignature, VerifySignature, CombineSignatures).
//
// Owns:
//  - the signature cache: one process-wide set of (signature hash,
//    signature without its hash-type byte, public key) triples already found
//    valid, created at the first CheckSig and never cleared, held in shards
//    chosen by the signature hash. Its bound is the option
//    -maxsigcachesize (entries, default 50,000, read at every insertion; 0
//    or less stores nothing); the set may hold one entry more than the
//    bound, and eviction is random.
//  - the templates of the standard output scripts, built once on first use
//    (thread-safe static initialisation) and only read afterwards.
// Everything else is a plain value: CScript holds exactly its bytes, and one
// object is used by one thread at a time.
//
// Locks: each shard of the signature cache has a reader-writer lock (a
// CSharedMutex, sync.h; a leaf: nothing else is taken while it is held);
// lookups take their shard's shared, insertion and eviction exclusively, one
// shard at a time, under the cache's insertion lock (a CMutex, taken first;
// only insertions take it). No lock is held while a signature is verified or
// a hash computed, and lookups of different shards never meet, so the
// threads that verify a block's inputs share the cache without waiting on
// one another.
// Key-store calls lock the store (keystore.h).
//
// Format (consensus: identifiers, signature hashes and sigop counts are
// computed from these bytes). A script is a sequence of operations; the
// first byte b of each decides its form:
//     b = 0 (OP_0)              push of the empty item
//     1 <= b <= 75              push of the next b bytes
//     b = 76 (OP_PUSHDATA1)     1-byte length, then that many bytes
//     b = 77 (OP_PUSHDATA2)     2-byte little-endian length, then the bytes
//     b = 78 (OP_PUSHDATA4)     4-byte little-endian length, then the bytes
//     79 <= b <= 255            one opcode, nothing follows
// A script serializes exactly as a byte vector: compact-size length, then
// its bytes.
//
// Script numbers (a data item read as a number) are CBigNum's script form:
// little-endian magnitude, bit 7 of the last byte is the sign, zero is the
// empty item, no superfluous byte (128 is 80 00, -128 is 80 80, -1 is 81).
//
// Signature hash (what a signature in a scriptSig commits to): the double
// SHA-256 of a copy of the spending transaction serialized as a transaction
// (SER_GETHASH, version 0: nVersion, nTime, inputs, outputs, nLockTime,
// strTxComment) followed by the hash type as a 4-byte little-endian signed
// integer. In the copy every input script is empty except the signing
// input's, which holds the script code without its OP_CODESEPARATORs; the
// hash type then blanks outputs (NONE, SINGLE) and other inputs
// (ANYONECANPAY), see SignatureHash. A signature in a script is DER followed
// by one hash-type byte.
//
// Invariants / contract:
//  - Parsing never throws and never reads outside the script: a truncated
//    or oversized push makes GetOp return false, and every reader stops at
//    the first failure (not push-only, not canonical, a partial count,
//    "[error]" in the text).
//  - Building puts no limit on a push's length; MAX_SCRIPT_ELEMENT_SIZE is
//    the interpreter's limit.
//  - Script evaluation is a rule of the chain that every node applies alike.
//    It never throws to its caller and never logs: every rule violation and
//    every exception inside evaluation is the answer false. Its work is
//    bounded by 10,000 script bytes, 520-byte items, 201 counted opcodes
//    (multisignature key counts included), 1,000 stack items, 20 keys per
//    multisignature check and 4-byte numeric operands.
//  - SignatureHash logs its two out-of-range errors and returns the value 1
//    (peers' signatures rely on that value).
//
// Callers must not:
//  - pass EncodeOP_N (and so SetMultisig) a number outside 0..16: that is a
//    broken precondition and aborts the process; refuse such requests first;
//  - expect "script << otherScript" to compile: concatenate with += or +,
//    or push a script's bytes as data by casting it to valtype;
//  - pass SignSignature an input index outside the transaction, or a txFrom
//    that is not the transaction the input spends (assertions: these come
//    from the caller's own data, never from a peer); VerifySignature checks
//    txFrom itself and answers false.
#ifndef KOVRELD_SCRIPT_H
#define KOVRELD_SCRIPT_H

#include "allocators.h"
#include "bignum.h"
#include "hash.h"
#include "key.h"
#include "serialize.h"
#include "uint256.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

/** One data item: a push's payload or an interpreter stack element. */
typedef std::vector<unsigned char> valtype;

/** Largest push the interpreter accepts, in bytes (building does not check). */
static const unsigned int MAX_SCRIPT_ELEMENT_SIZE = 520;

/**
 * Opcodes by value. The underlying type is fixed to int so that any int
 * may be held (and refused by operator<<) without undefined behaviour.
 */
enum opcodetype : int {
    // push value
    OP_0 = 0x00,
    OP_FALSE = OP_0,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_TRUE = OP_1,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,

    // control
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,

    // stack ops
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,

    // splice ops
    OP_CAT = 0x7e,
    OP_SUBSTR = 0x7f,
    OP_LEFT = 0x80,
    OP_RIGHT = 0x81,
    OP_SIZE = 0x82,

    // bit logic
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,

    // numeric
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,

    // crypto
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,

    // expansion
    OP_NOP1 = 0xb0,
    OP_NOP2 = 0xb1,
    OP_NOP3 = 0xb2,
    OP_NOP4 = 0xb3,
    OP_NOP5 = 0xb4,
    OP_NOP6 = 0xb5,
    OP_NOP7 = 0xb6,
    OP_NOP8 = 0xb7,
    OP_NOP9 = 0xb8,
    OP_NOP10 = 0xb9,

    // Placeholders used only inside the output templates of the standard
    // script classifier; they never appear in a valid script and the
    // interpreter fails on them.
    OP_SMALLDATA = 0xf9,
    OP_SMALLINTEGER = 0xfa,
    OP_PUBKEYS = 0xfb,
    OP_PUBKEYHASH = 0xfd,
    OP_PUBKEY = 0xfe,

    OP_INVALIDOPCODE = 0xff,
};

/**
 * Text name of an opcode: "0", "-1", "1".."16" for the small numbers, the
 * enumerator's own name for the named opcodes (OP_DUP -> "OP_DUP"),
 * "OP_INVALIDOPCODE" for 255 and "OP_UNKNOWN" for everything else (the
 * direct pushes 1..75, unassigned values and the template placeholders).
 */
const char* GetOpName(opcodetype opcode);

/**
 * A data item as text: at most 4 bytes print as its script number in
 * decimal (the empty item and a lone 0x80 print "0"); longer items as
 * lower-case hex without separators.
 */
std::string ValueString(const valtype& vch);

// ---------------------------------------------------------------------------
// Destinations
// ---------------------------------------------------------------------------

/** No destination; all values are equal. */
class CNoDestination
{
public:
    friend bool operator==(const CNoDestination&, const CNoDestination&) { return true; }
    friend bool operator!=(const CNoDestination&, const CNoDestination&) { return false; }
    friend bool operator<(const CNoDestination&, const CNoDestination&) { return false; }
};

/**
 * What an output pays to: nothing, a key (by its CKeyID) or a script (by its
 * CScriptID). Values order by alternative first (in the order listed), then
 * by the identifier's uint160 order, so they can key ordered maps.
 */
typedef std::variant<CNoDestination, CKeyID, CScriptID> CTxDestination;

// ---------------------------------------------------------------------------
// Scripts
// ---------------------------------------------------------------------------

/** A script: exactly the bytes of its operations (see the format above). */
class CScript : public std::vector<unsigned char>
{
protected:
    // Appends the script-number bytes of a value; -1 and 1..16 become
    // OP_1NEGATE and OP_1..OP_16, every other value (0 included) a push.
    CScript& push_int64(int64_t n);
    // 1..16 become OP_1..OP_16, every other value (0 included) a push.
    CScript& push_uint64(uint64_t n);

    template <typename T>
    using EnableIfSignedInt =
        std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>, int>;
    template <typename T>
    using EnableIfUnsignedInt =
        std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int>;

public:
    CScript() {}
    CScript(const_iterator pbegin, const_iterator pend) : std::vector<unsigned char>(pbegin, pend) {}
    CScript(const unsigned char* pbegin, const unsigned char* pend) : std::vector<unsigned char>(pbegin, pend) {}

    // One-item constructors: the script holds the argument encoded as by <<.
    // Note that CScript(valtype) pushes the item; to take bytes as a script
    // use the range constructor.
    template <typename T, EnableIfSignedInt<T> = 0>
    explicit CScript(T b) { push_int64(b); }
    template <typename T, EnableIfUnsignedInt<T> = 0>
    explicit CScript(T b) { push_uint64(b); }
    explicit CScript(opcodetype b) { operator<<(b); }
    explicit CScript(const uint256& b) { operator<<(b); }
    explicit CScript(const CBigNum& b) { operator<<(b); }
    explicit CScript(const valtype& b) { operator<<(b); }

    /** Appends b's bytes (b may be this script itself). */
    CScript& operator+=(const CScript& b);

    friend CScript operator+(const CScript& a, const CScript& b)
    {
        CScript ret = a;
        ret += b;
        return ret;
    }

    template <typename T, EnableIfSignedInt<T> = 0>
    CScript& operator<<(T b) { return push_int64(b); }
    template <typename T, EnableIfUnsignedInt<T> = 0>
    CScript& operator<<(T b) { return push_uint64(b); }

    /** Appends the opcode byte; throws std::runtime_error outside 0..255. */
    CScript& operator<<(opcodetype opcode);

    /** A push of the 20 bytes in memory order (CKeyID, CScriptID too). */
    CScript& operator<<(const uint160& b);

    /** A push of the 32 bytes in memory order. */
    CScript& operator<<(const uint256& b);

    /** The push of the number's script-number bytes, even for 1..16. */
    CScript& operator<<(const CBigNum& b);

    /** The push of the item in the shortest of the four push forms. */
    CScript& operator<<(const valtype& b);

    /** One byte holding the key's length (0 for an invalid key), then the
     *  key bytes. */
    CScript& operator<<(const CPubKey& key);

    // Pushing a script onto a script is almost always a mistake (+= was
    // meant); push its bytes as data by casting to valtype instead.
    CScript& operator<<(const CScript& b) = delete;

    /**
     * Reads the operation at pc: sets opcodeRet (OP_INVALIDOPCODE on
     * failure), copies a push's payload into *pvchRet when given (emptied
     * first; left empty for non-push opcodes) and advances pc past the
     * operation. False at the end of the script or when a length field or
     * payload runs past it; pc may then have moved past the opcode and its
     * length field.
     */
    bool GetOp2(const_iterator& pc, opcodetype& opcodeRet, valtype* pvchRet) const;

    bool GetOp(const_iterator& pc, opcodetype& opcodeRet, valtype& vchRet) const
    {
        return GetOp2(pc, opcodeRet, &vchRet);
    }
    bool GetOp(const_iterator& pc, opcodetype& opcodeRet) const { return GetOp2(pc, opcodeRet, nullptr); }
    bool GetOp(iterator& pc, opcodetype& opcodeRet, valtype& vchRet);
    bool GetOp(iterator& pc, opcodetype& opcodeRet);

    /** OP_0 -> 0, OP_1..OP_16 -> 1..16 (callers pass only those). */
    static int DecodeOP_N(opcodetype opcode)
    {
        if (opcode == OP_0)
            return 0;
        return (int)opcode - (int)(OP_1 - 1);
    }

    /** 0 -> OP_0, 1..16 -> OP_1..OP_16; anything else aborts. */
    static opcodetype EncodeOP_N(int n)
    {
        KOVRELD_ASSERT_ALWAYS(n >= 0 && n <= 16);
        if (n == 0)
            return OP_0;
        return (opcodetype)(OP_1 + n - 1);
    }

    /**
     * Signature operations: OP_CHECKSIG(VERIFY) count 1, OP_CHECKMULTISIG
     * (VERIFY) count the key number of a directly preceding OP_1..OP_16 when
     * fAccurate, else 20. Counting stops at the first parse failure.
     */
    unsigned int GetSigOpCount(bool fAccurate) const;

    /**
     * Called on an output script with the scriptSig that spends it: for a
     * pay-to-script-hash output, the accurate count of the redeem script
     * (the last push of a push-only scriptSig; 0 when the scriptSig does not
     * parse or is not push-only); otherwise this script's accurate count.
     */
    unsigned int GetSigOpCount(const CScript& scriptSig) const;

    /** 23 bytes: OP_HASH160, push of 20 bytes, OP_EQUAL. */
    bool IsPayToScriptHash() const;

    /** Every operation parses and none is above OP_16. */
    bool IsPushOnly() const;

    /** Every push uses the shortest form (and no 1-byte push of 0..16). */
    bool HasCanonicalPushes() const;

    /**
     * Removes every occurrence of b that starts at an operation boundary
     * (adjacent copies included); copies inside a push's payload stay.
     * Returns the number of removals.
     */
    int FindAndDelete(const CScript& b);

    /** Hash160 of the script's bytes. */
    CScriptID GetID() const { return CScriptID(Hash160(*this)); }

    /**
     * The operations separated by single spaces: pushes as ValueString of
     * their payload (its first 10 characters when fShort), other opcodes by
     * GetOpName; "[error]" ends the text at the first parse failure.
     */
    std::string ToString(bool fShort = false) const;

    /** Replaces the script by the standard output script paying dest:
     *  pay-to-key-hash for a CKeyID, pay-to-script-hash for a CScriptID,
     *  empty for CNoDestination. */
    void SetDestination(const CTxDestination& dest);

    /** Replaces the script by an nRequired-of-keys.size() multisignature
     *  script. Both counts must lie in 0..16 (see EncodeOP_N). */
    void SetMultisig(int nRequired, const std::vector<CPubKey>& keys);

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(static_cast<std::vector<unsigned char>&>(*this));
    }
};

// ---------------------------------------------------------------------------
// Compact encoding of standard scripts
// ---------------------------------------------------------------------------

/**
 * Encodes a standard output script as a form byte and a short payload:
 *     form 0     pay to key hash    76 a9 14 <20-byte id> 88 ac   payload: id
 *     form 1     pay to script hash a9 14 <20-byte id> 87         payload: id
 *     form 2, 3  21 <33-byte key, header 02/03> ac                payload: x
 *     form 4, 5  41 <65-byte key, header 04> ac                   payload: x
 * For forms 2 and 3 the form is the key's header byte; for 4 and 5 it is 4
 * plus the parity of the last byte of y. Holds a reference to the script it
 * reads (Compress) or rebuilds (Decompress); the script must outlive it.
 */
class CScriptCompressor
{
private:
    CScript& script;

protected:
    bool IsToKeyID(CKeyID& hash) const;
    bool IsToScriptID(CScriptID& hash) const;
    /** Only a 33-byte key with header 02/03 or a 65-byte key with header 04
     *  that lies on the curve. */
    bool IsToPubKey(CPubKey& pubkey) const;

public:
    /** Number of special forms (0..5). */
    static const unsigned int nSpecialScripts = 6;

    explicit CScriptCompressor(CScript& scriptIn) : script(scriptIn) {}

    /** Writes the form byte and the payload (21 bytes for forms 0 and 1,
     *  33 otherwise); false, out untouched, for any other script. */
    bool Compress(std::vector<unsigned char>& out) const;

    /** Payload length of a form: 20 for 0 and 1, 32 for 2..5, else 0. */
    static unsigned int GetSpecialSize(unsigned int nSize);

    /** Rebuilds the script of form nSize from its payload; false for an
     *  unknown form, a payload shorter than the form's, or an x that does
     *  not decompress to a point (forms 4 and 5). */
    bool Decompress(unsigned int nSize, const std::vector<unsigned char>& in);
};

// ---------------------------------------------------------------------------
// Interpreter
// ---------------------------------------------------------------------------

class CKeyStore;
class CSignatureHasher;
class CTransaction;

/** Hash types: the last byte of every signature in a script. The base type
 *  is the low five bits; a base other than NONE or SINGLE keeps all outputs.
 *  ANYONECANPAY is a flag tested independently of the base. */
enum {
    SIGHASH_ALL = 1,
    SIGHASH_NONE = 2,
    SIGHASH_SINGLE = 3,
    SIGHASH_ANYONECANPAY = 0x80,
};

/** Verification flags, passed down unchanged to every signature check. */
enum {
    SCRIPT_VERIFY_NONE = 0,
    // Do not store signatures found valid in the signature cache (block
    // connection: it finds the pool's signatures but adds none of its own).
    SCRIPT_VERIFY_NOCACHE = (1U << 0),
    // Accepted for compatibility and tested nowhere: the extra item that
    // multisignature checks consume is never inspected, whatever the flags.
    SCRIPT_VERIFY_NULLDUMMY = (1U << 1),
};

/** Flags every block must pass. */
static const unsigned int MANDATORY_SCRIPT_VERIFY_FLAGS = SCRIPT_VERIFY_NONE;
/** Flags the relay policy verifies with. */
static const unsigned int STANDARD_SCRIPT_VERIFY_FLAGS = SCRIPT_VERIFY_NULLDUMMY;
static const unsigned int STANDARD_NOT_MANDATORY_VERIFY_FLAGS =
    STANDARD_SCRIPT_VERIFY_FLAGS & ~MANDATORY_SCRIPT_VERIFY_FLAGS;

/** Longest numeric operand the interpreter reads, in bytes. */
static const size_t nDefaultMaxNumSize = 4;

/**
 * Truth of an item: false when every byte is zero, or when the only non-zero
 * byte is the last and equals 0x80 (negative zero); the empty item is false.
 */
bool CastToBool(const valtype& vch);

/**
 * The item read as a script number. Throws std::runtime_error
 * "CastToBigNum() : overflow" when it is longer than nMaxNumSize bytes.
 */
CBigNum CastToBigNum(const valtype& vch, size_t nMaxNumSize = nDefaultMaxNumSize);

/** Removes the top item; throws std::runtime_error "popstack() : stack
 *  empty" on an empty stack. */
void popstack(std::vector<valtype>& stack);

/**
 * Runs script over stack (its top is the last item), which is read and
 * changed in place and may hold partial results after false. txTo and nIn
 * name the input under verification; they, flags and nHashType (0 lets every
 * signature choose its own hash type) go unchanged to CheckSig. True exactly
 * when every operation succeeded and every OP_IF/OP_NOTIF was closed.
 */
bool EvalScript(std::vector<valtype>& stack, const CScript& script, const CTransaction& txTo, unsigned int nIn,
                unsigned int flags, int nHashType);

/** Why an evaluation failed; SCRIPT_ERR_OK after one that succeeded. For
 *  diagnostics and tests only: no rule depends on which failure it was. */
enum ScriptError {
    SCRIPT_ERR_OK = 0,
    SCRIPT_ERR_UNKNOWN,                    // an unexpected exception (a digest failed, memory ran out)
    SCRIPT_ERR_SCRIPT_SIZE,                // the script is over 10,000 bytes
    SCRIPT_ERR_BAD_PUSH,                   // a push runs past the end of the script
    SCRIPT_ERR_PUSH_SIZE,                  // a pushed item is over 520 bytes
    SCRIPT_ERR_OP_COUNT,                   // over 201 counted operations (multisignature keys included)
    SCRIPT_ERR_STACK_SIZE,                 // over 1,000 items on the stack and the altstack together
    SCRIPT_ERR_DISABLED_OPCODE,            // a disabled opcode, executed or not
    SCRIPT_ERR_BAD_OPCODE,                 // a reserved or unassigned opcode executed; OP_VERIF or OP_VERNOTIF anywhere
    SCRIPT_ERR_OP_RETURN,                  // OP_RETURN executed
    SCRIPT_ERR_UNBALANCED_CONDITIONAL,     // OP_ELSE or OP_ENDIF without OP_IF, or an OP_IF left open
    SCRIPT_ERR_INVALID_STACK_OPERATION,    // too few items, or OP_PICK/OP_ROLL beyond the stack
    SCRIPT_ERR_INVALID_ALTSTACK_OPERATION, // OP_FROMALTSTACK on an empty altstack
    SCRIPT_ERR_NUMBER_SIZE,                // a number operand over 4 bytes
    SCRIPT_ERR_VERIFY,                     // the ...VERIFY operations found false
    SCRIPT_ERR_EQUALVERIFY,
    SCRIPT_ERR_NUMEQUALVERIFY,
    SCRIPT_ERR_CHECKSIGVERIFY,
    SCRIPT_ERR_CHECKMULTISIGVERIFY,
    SCRIPT_ERR_PUBKEY_COUNT,               // a multisignature key count below 0 or over 20
    SCRIPT_ERR_SIG_COUNT,                  // a signature count below 0 or over the key count
};

/** A short English text for serror, e.g. "unbalanced conditional". */
const char* ScriptErrorString(ScriptError serror);

/** EvalScript that also says why it failed (pserror may be null). */
bool EvalScript(std::vector<valtype>& stack, const CScript& script, const CTransaction& txTo, unsigned int nIn,
                unsigned int flags, int nHashType, ScriptError* pserror);

/**
 * Whether scriptSig spends scriptPubKey in input nIn of txTo: scriptSig runs
 * on an empty stack, scriptPubKey on what it left, and the top must be true.
 * For a pay-to-script-hash scriptPubKey (always enforced) the scriptSig must
 * also be push-only, and its last push, run as a script over the rest of its
 * stack, must leave a true top as well. phasher, when given, computes the
 * signature hashes (see CheckSig).
 */
bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CTransaction& txTo, unsigned int nIn,
                  unsigned int flags, int nHashType, const CSignatureHasher* phasher = nullptr);

// ---------------------------------------------------------------------------
// Signature hashing and the signature cache
// ---------------------------------------------------------------------------

/**
 * The hash a signature of input nIn of txTo commits to, with scriptCode as
 * that input's script (see the format above). nIn out of range, or
 * SIGHASH_SINGLE on an input without an output of the same index, logs
 * "ERROR: SignatureHash() : nIn=%d out of range" / "... nOut=%d ..." and
 * returns the value 1. txTo is not changed.
 */
uint256 SignatureHash(CScript scriptCode, const CTransaction& txTo, unsigned int nIn, int nHashType);

/**
 * The signature hashes of the inputs of one transaction, for a caller that
 * hashes many of them (signing or verifying a transaction of many inputs).
 * Each input's hash covers the whole copy, so SignatureHash costs time in
 * the transaction's size per input; here the copy with every input script
 * empty is serialized once, with the digest's state kept where each input's
 * script goes, and an input's hash writes only its script code and the
 * bytes after it (half the hashing over all inputs, and no serialization).
 *
 * SignatureHash(scriptCode, nIn, nHashType) equals ::SignatureHash of the
 * same arguments and txTo for every input, script code and hash type; the
 * types other than ALL (NONE, SINGLE, ANYONECANPAY set), and an input out of
 * range, are handed to ::SignatureHash itself.
 *
 * txTo must outlive the hasher, and nothing of it but its input scripts,
 * which no signature hash covers, may change while the hasher is in use
 * (signing fills them in). Builds with KOVRELD_DEBUG_CHECKS (debug builds)
 * check that rule at every SignatureHash and abort when it is broken;
 * otherwise a changed field would silently give the old transaction's
 * hashes. Memory: about 500 bytes per input.
 *
 * A hasher made with fKeepHashes also keeps, per input, the last hash of
 * the whole copy (the ALL types) it gave with its script code and type, and
 * answers the same question again from it: a payment verifies its inputs
 * with the hashes computed while signing them. Threads: a hasher without
 * kept hashes never changes after construction and threads may share one;
 * one that keeps them may be shared too, as long as each input is hashed
 * by one thread at a time (RunIndependentChecks' rule that a check writes
 * only its own input's results).
 */
class CSignatureHasher
{
public:
    explicit CSignatureHasher(const CTransaction& txToIn, bool fKeepHashes = false);

    uint256 SignatureHash(CScript scriptCode, unsigned int nIn, int nHashType) const;

    /** The transaction whose hashes these are. */
    const CTransaction& Transaction() const { return txTo; }

    /** Whether every field of txTo but the input scripts is as it was when
     *  the hasher was made (costs a serialization of the transaction). */
    bool OnlyInputScriptsChanged() const;

private:
    const CTransaction& txTo;
    // The copy hashed for SIGHASH_ALL with every input script empty (one 00
    // byte each), without the hash type.
    std::vector<unsigned char> vchCopy;
    // Where the first input begins in vchCopy; each input is 41 bytes
    // (outpoint 36, script 1, sequence 4).
    size_t nInputsPos = 0;
    // vStates[i]: the digest of vchCopy up to input i's script byte.
    std::vector<CHashWriter> vStates;

    // One input's last hash of the whole copy, with what it was asked for.
    struct CKeptHash {
        bool fSet = false;
        CScript scriptCode; // as passed in, OP_CODESEPARATORs and all
        int nHashType = 0;
        uint256 hash;
    };
    // Per input when keeping hashes, else empty. Slot i is written only by
    // the thread hashing input i (see Threads above).
    mutable std::vector<CKeptHash> vKept;

    size_t ScriptPos(unsigned int nIn) const { return nInputsPos + 41 * (size_t)nIn + 36; }
    uint256 HashOfWholeCopy(const CScript& scriptCode, unsigned int nIn, int nHashType) const;
};

/**
 * Verifies one signature (DER plus the hash-type byte) by vchPubKey over the
 * signature hash of scriptCode, answering from the signature cache when it
 * can. nHashType 0 takes the signature's own hash-type byte; another value
 * refuses a signature whose byte differs, before any verification. A key
 * whose header and length do not agree, or an empty signature, is false.
 * Valid signatures are added to the cache unless flags has
 * SCRIPT_VERIFY_NOCACHE. phasher, when given, hashes for txTo: its
 * Transaction() is txTo (asserted), and nothing of txTo but its input
 * scripts has changed since the hasher was made (checked in builds with
 * KOVRELD_DEBUG_CHECKS, which abort; elsewhere the caller's promise: the
 * hasher would answer with the old transaction's hashes, and a signature
 * over the old transaction would pass).
 */
bool CheckSig(std::vector<unsigned char> vchSig, const std::vector<unsigned char>& vchPubKey, const CScript& scriptCode,
              const CTransaction& txTo, unsigned int nIn, int nHashType, unsigned int flags,
              const CSignatureHasher* phasher = nullptr);

/** Number of entries in the process-wide signature cache (0 before the first
 *  signature check). For diagnostics and tests. */
size_t GetSignatureCacheSize();

// ---------------------------------------------------------------------------
// Standard templates, destinations and ownership
// ---------------------------------------------------------------------------

/** Classes of output scripts. */
enum txnouttype {
    TX_NONSTANDARD,
    // 'standard' transaction types:
    TX_PUBKEY,
    TX_PUBKEYHASH,
    TX_SCRIPTHASH,
    TX_MULTISIG,
    TX_NULL_DATA,
};

/** Longest payload of a standard data-carrier output, in bytes. */
static const unsigned int MAX_OP_RETURN_RELAY = 40;

/** "nonstandard", "pubkey", "pubkeyhash", "scripthash", "multisig",
 *  "nulldata"; a null pointer for any other value. */
const char* GetTxnOutputType(txnouttype t);

/**
 * Classifies an output script and extracts its variable parts:
 *   TX_PUBKEY      [key]                          (a push of 33..120 bytes)
 *   TX_PUBKEYHASH  [20-byte key hash]
 *   TX_SCRIPTHASH  [20-byte script hash]          (appended; not emptied first)
 *   TX_MULTISIG    [{m}, key 1, ..., key n, {n}]  (m and n as one-byte items)
 *   TX_NULL_DATA   []                             (OP_RETURN, at most one
 *                                                  operation of <= 40 bytes)
 * False for an unknown script (TX_NONSTANDARD, solutions emptied) and for a
 * multisignature whose counts disagree (m or n zero, m > n, n keys absent):
 * the type then stays TX_MULTISIG and the solutions stay filled.
 */
bool Solver(const CScript& scriptPubKey, txnouttype& typeRet, std::vector<valtype>& vSolutionsRet);

/** Number of pushes a scriptSig must supply for the type: 1, 2, 1 (the redeem
 *  script alone), m + 1 for a multisignature, -1 otherwise. */
int ScriptSigArgsExpected(txnouttype t, const std::vector<valtype>& vSolutions);

/** A recognised output with, for a multisignature, 1 <= m <= n <= 3. */
bool IsStandard(const CScript& scriptPubKey, txnouttype& whichType);

/** Whether the store can spend the output: it holds the key, the redeem
 *  script (and can spend that), or every key of a multisignature. */
bool IsMine(const CKeyStore& keystore, const CScript& scriptPubKey);
/** The store holds the key, or the script, of the destination (whether the
 *  script itself is spendable is not examined). */
bool IsMine(const CKeyStore& keystore, const CTxDestination& dest);

/** How many of the encoded public keys the store holds. */
unsigned int HaveKeys(const std::vector<valtype>& pubkeys, const CKeyStore& keystore);

/** The one destination of a pay-to-key, pay-to-key-hash or pay-to-script-hash
 *  output; false for every other script. */
bool ExtractDestination(const CScript& scriptPubKey, CTxDestination& addressRet);

/** The destinations of an output and the number of signatures it needs: every
 *  key of a multisignature (in script order, m required), or the one
 *  destination (1 required). False for data carriers and unknown scripts. */
bool ExtractDestinations(const CScript& scriptPubKey, txnouttype& typeRet, std::vector<CTxDestination>& addressRet,
                         int& nRequiredRet);

/** Appends the ids of the store's keys that the output involves, following
 *  redeem scripts the store holds. vKeys is not cleared; duplicates repeat. */
void ExtractAffectedKeys(const CKeyStore& keystore, const CScript& scriptPubKey, std::vector<CKeyID>& vKeys);

// ---------------------------------------------------------------------------
// Signing and combining signatures
// ---------------------------------------------------------------------------

/**
 * Builds in scriptSigRet the scriptSig that spends scriptPubKey, signing hash
 * with keys from the store (the signing Solver; the one above classifies).
 * For a pay-to-script-hash output the scriptSig becomes the redeem script
 * itself, which SignSignature then signs. False for a missing key or script,
 * an unknown output or a failed signature; scriptSigRet holds what was built.
 */
bool Solver(const CKeyStore& keystore, const CScript& scriptPubKey, const uint256& hash, int nHashType,
            CScript& scriptSigRet, txnouttype& whichTypeRet);

/**
 * Rewrites input nIn's scriptSig of txTo so that it spends fromPubKey, then
 * answers whether it verifies (STANDARD_SCRIPT_VERIFY_FLAGS). A partial
 * scriptSig (too few keys in the store, for example) stays in txTo.
 * nIn must index an input of txTo (assertion).
 */
bool SignSignature(const CKeyStore& keystore, const CScript& fromPubKey, CTransaction& txTo, unsigned int nIn,
                   int nHashType = SIGHASH_ALL);
/** The same with the output script taken from txFrom, which must be the
 *  transaction input nIn spends (assertions). */
bool SignSignature(const CKeyStore& keystore, const CTransaction& txFrom, CTransaction& txTo, unsigned int nIn,
                   int nHashType = SIGHASH_ALL);
/** The scriptSig with which input nIn of txTo spends its output of txFrom
 *  (which must be the transaction it names: assertions), built into
 *  scriptSigRet without changing txTo and without verifying it: true when
 *  every key and script was found and it is complete. A signature hash does
 *  not cover the inputs' scripts, so the inputs of one transaction may be
 *  built at once on several threads while txTo stays unchanged, and set
 *  afterwards. The caller must verify each (VerifySignature with
 *  STANDARD_SCRIPT_VERIFY_FLAGS) before it uses the transaction: this
 *  serves one who signs drafts it throws away (a fee loop learning a
 *  payment's size) and checks only the one kept. phasher, when given,
 *  computes the signature hashes (its Transaction() is txTo). */
bool BuildScriptSig(const CKeyStore& keystore, const CTransaction& txFrom, const CTransaction& txTo,
                    unsigned int nIn, CScript& scriptSigRet, int nHashType = SIGHASH_ALL,
                    const CSignatureHasher* phasher = nullptr);

/** Whether input nIn of txTo validly spends its output of txFrom; false when
 *  txFrom is not the transaction that input names. nIn must index an input
 *  of txTo (assertion). */
bool VerifySignature(const CTransaction& txFrom, const CTransaction& txTo, unsigned int nIn, unsigned int flags,
                     int nHashType);

/**
 * Merges two partly signed scriptSigs of input nIn of txTo spending
 * scriptPubKey. For a multisignature, the distinct valid signatures of both
 * are placed in key order (invalid ones dropped) and missing ones are filled
 * with OP_0 up to m; otherwise the more complete of the two is kept.
 */
CScript CombineSignatures(const CScript& scriptPubKey, const CTransaction& txTo, unsigned int nIn,
                          const CScript& scriptSig1, const CScript& scriptSig2);

/** A script of one push per item, in order. */
CScript PushAll(const std::vector<valtype>& values);

#endif // KOVRELD_SCRIPT_H
