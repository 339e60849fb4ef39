// Fuzz target: evaluating arbitrary script pairs against a fixed transaction.
// Input layout:
//   byte 0      verification flags (bit 0 NOCACHE, bit 1 NULLDUMMY)
//   byte 1      hash type handed to the checks (0: each signature's own)
//   bytes 2..3  little-endian length L of the scriptSig (cut to what remains)
//   then L bytes of scriptSig, the rest is the scriptPubKey.
// Checks that evaluation never throws (nor fails for an unexpected reason),
// names a reason exactly when it fails, keeps every item within 520 bytes and
// a successful stack within 1,000 items, that the signature cache never
// changes an answer, and that classification, ownership and combining
// accept whatever they are given and agree with one another.
#include "script.h"

#include "core.h"
#include "key.h"
#include "keystore.h"
#include "util.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// The spending transaction every input is checked against: one input (index
// 0) and two outputs, so that every hash type hashes without an error.
const CTransaction& FixedTransaction()
{
    static const CTransaction tx = [] {
        CTransaction t;
        t.nVersion = 1;
        t.nTime = 1400000000;
        t.vin.push_back(CTxIn(uint256(0x5eed), 1, CScript(), 7));
        CScript out;
        out.SetDestination(CKeyID(uint160(0xbeef)));
        t.vout.push_back(CTxOut(2 * COIN, out));
        t.vout.push_back(CTxOut(3 * COIN, CScript() << OP_RETURN));
        t.nLockTime = 0;
        t.strTxComment = "fuzz";
        return t;
    }();
    return tx;
}

// The key the committed corpus signs with (every secret byte 0x01).
CKey FixedKey()
{
    unsigned char secret[32];
    for (unsigned char& b : secret)
        b = 0x01;
    CKey key;
    key.Set(secret, secret + 32, true);
    return key;
}

const CBasicKeyStore& FixedStore()
{
    static const CBasicKeyStore* const store = [] {
        CBasicKeyStore* s = new CBasicKeyStore();
        s->AddKey(FixedKey());
        return s;
    }();
    return *store;
}

void CheckItems(const std::vector<valtype>& stack)
{
    for (const valtype& item : stack) {
        if (item.size() > MAX_SCRIPT_ELEMENT_SIZE)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Nothing here may write a log file: a signature hash of an input the
    // empty transaction of CombineSignatures lacks logs its error.
    fPrintToConsole = false;
    fPrintToDebugLog = false;

    if (size < 4)
        return 0;
    const unsigned int flags = data[0] & (SCRIPT_VERIFY_NOCACHE | SCRIPT_VERIFY_NULLDUMMY);
    const int nHashType = data[1];
    size_t nSig = data[2] | ((size_t)data[3] << 8);
    data += 4;
    size -= 4;
    if (nSig > size)
        nSig = size;
    const CScript scriptSig(data, data + nSig);
    const CScript scriptPubKey(data + nSig, data + size);
    const CTransaction& tx = FixedTransaction();

    // Each script alone.
    for (const CScript* script : {&scriptSig, &scriptPubKey}) {
        std::vector<valtype> stack;
        ScriptError serror = SCRIPT_ERR_UNKNOWN;
        const bool fOk = EvalScript(stack, *script, tx, 0, flags, nHashType, &serror);
        CheckItems(stack);
        if (fOk && stack.size() > 1000)
            std::abort();
        // Every failure has a reason, and no input reaches an unexpected one.
        if (fOk != (serror == SCRIPT_ERR_OK) || serror == SCRIPT_ERR_UNKNOWN)
            std::abort();
    }

    // The pair, three times: without the cache, filling it, and from it.
    const bool fNoCache = VerifyScript(scriptSig, scriptPubKey, tx, 0, flags | SCRIPT_VERIFY_NOCACHE, nHashType);
    const bool fFill = VerifyScript(scriptSig, scriptPubKey, tx, 0, flags & ~SCRIPT_VERIFY_NOCACHE, nHashType);
    const bool fCached = VerifyScript(scriptSig, scriptPubKey, tx, 0, flags & ~SCRIPT_VERIFY_NOCACHE, nHashType);
    if (fNoCache != fFill || fFill != fCached)
        std::abort();

    // Classification and what depends on it.
    txnouttype type;
    std::vector<valtype> solutions;
    const bool fSolved = Solver(scriptPubKey, type, solutions);
    txnouttype stdType;
    if (IsStandard(scriptPubKey, stdType) && (!fSolved || stdType != type))
        std::abort();
    if (fSolved && type == TX_MULTISIG && ScriptSigArgsExpected(type, solutions) != solutions.front()[0] + 1)
        std::abort();
    CTxDestination dest;
    const bool fDest = ExtractDestination(scriptPubKey, dest);
    std::vector<CTxDestination> dests;
    int nRequired = 0;
    if (ExtractDestinations(scriptPubKey, type, dests, nRequired)) {
        if (dests.empty() || (type != TX_MULTISIG && (!fDest || nRequired != 1 || !(dests[0] == dest))))
            std::abort();
    }
    (void)IsMine(FixedStore(), scriptPubKey);
    std::vector<CKeyID> keys;
    ExtractAffectedKeys(FixedStore(), scriptPubKey, keys);

    // Combining with itself and with nothing. Only for standard outputs:
    // merging tries every candidate signature against every listed key, and
    // a nonstandard key list may be hundreds long (a local caller's own
    // script, never a peer's).
    if (IsStandard(scriptPubKey, stdType)) {
        (void)CombineSignatures(scriptPubKey, tx, 0, scriptSig, CScript());
        (void)CombineSignatures(scriptPubKey, tx, 0, CScript(), scriptSig);
        (void)CombineSignatures(scriptPubKey, tx, 0, scriptSig, scriptSig);
    }
    return 0;
}
