// Tests of the transaction rules: the context-free checks, finality, the
// relay policy, signature-operation counts and minimum fees; fetching,
// connecting and disconnecting inputs against a small chain; and the
// registration and notification of wallets.
#include "test_state.h"

#include "txchain_fixture.h"

#include "checkpoints.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace txtest;

namespace {

using testutil::SizeOf;

// Pads the comment (which the checks do not limit) until tx has nSize bytes.
void PadToSize(CTransaction& tx, unsigned int nSize)
{
    // The base size is measured without a comment, so a comment left from an earlier call cannot
    // count twice.
    tx.strTxComment.clear();
    unsigned int nBase = SizeOf(tx);
    ASSERT_LE(nBase, nSize);
    // The first guess can overshoot: the serialized length in front of the comment takes more
    // bytes once the comment is long. For 1000000 bytes it grows from 1 byte to 5, so the guess
    // comes out 4 bytes too big and the loop takes 4 characters off again.
    tx.strTxComment.assign(nSize - nBase, 'x');
    while (SizeOf(tx) > nSize)
        tx.strTxComment.pop_back();
    // Some sizes cannot be hit, since the length field grows by more than one byte at a time; this
    // catches them. A fatal assertion returns from this helper alone, so the calling test still
    // goes on with the transaction as it stands.
    ASSERT_EQ(SizeOf(tx), nSize);
}

// Appends the bytes as they are, with no push opcode in front. Streaming a vector into a script
// would wrap it in the proper push, so the non-canonical pushes and the coinbase scripts of exact
// length have to be built this way.
CScript RawScript(const std::vector<unsigned char>& v)
{
    CScript script;
    script.insert(script.end(), v.begin(), v.end());
    return script;
}

// The hash is 20 equal bytes, so no key belongs to it. That is enough where a script is classified
// and never run against a real signature.
CScript PayToKeyHash(unsigned char c)
{
    CScript script;
    script.SetDestination(CKeyID(uint160(std::vector<unsigned char>(20, c))));
    return script;
}

std::vector<unsigned char> Bytes(size_t n, unsigned char c) { return std::vector<unsigned char>(n, c); }

// A transaction that passes every check and the relay policy.
CTransaction StandardTx()
{
    CTransaction tx;
    // A hundred seconds in the past, which keeps the time clear of the future drift limit even if
    // the clock moves during the test.
    tx.nTime = (unsigned int)GetAdjustedTime() - 100;
    // Two pushes with the lengths of a signature and a compressed public key. Neither is real: the
    // checks that start from this transaction do not look up the spent output, so no signature is
    // verified.
    tx.vin.push_back(CTxIn(uint256(7), 0, CScript() << Bytes(72, 0x30) << Bytes(33, 0x02)));
    tx.vout.push_back(CTxOut(COIN, PayToKeyHash(1)));
    return tx;
}

// ---------------------------------------------------------------------------
// CheckTransaction

struct CheckCase {
    const char* name;
    // Applied to a fresh StandardTx, so a case differs from a valid transaction by this change and
    // nothing else.
    std::function<void(CTransaction&)> mutate;
    bool fValid;
    int nDoS;
    const char* text; // expected in the log; null: nothing logged
};

// Some cases break two rules at once to pin down the order. With inputs and outputs both cleared,
// the one line logged must be "vin empty"; a reordering of the checks would show up as another
// text.
TEST(TxCheckTest, RulesInOrderWithScoresAndTexts)
{
    // A single input with a null outpoint is what makes a transaction a coinbase. The script is
    // raw bytes, so its size is exactly nScript; the cases step over both ends of the allowed
    // range, 1 and 2, then 100 and 101.
    auto coinbase = [](CTransaction& tx, size_t nScript) {
        tx.vin.assign(1, CTxIn());
        tx.vin[0].scriptSig = RawScript(Bytes(nScript, 0x51));
    };
    // The input from StandardTx keeps its real outpoint; with two outputs of which the first is
    // empty, the transaction counts as a coinstake, where an empty output is allowed.
    auto coinstake = [](CTransaction& tx) {
        tx.vout.assign(2, CTxOut(COIN, CScript() << OP_TRUE));
        tx.vout[0].SetEmpty();
    };
    const std::vector<CheckCase> cases = {
        {"valid", [](CTransaction&) {}, true, 0, nullptr},
        {"no inputs or outputs: inputs first", [](CTransaction& tx) { tx.vin.clear(); tx.vout.clear(); }, false, 10,
         "CTransaction::CheckTransaction() : vin empty"},
        {"no outputs", [](CTransaction& tx) { tx.vout.clear(); }, false, 10,
         "CTransaction::CheckTransaction() : vout empty"},
        {"1000000 bytes", [](CTransaction& tx) { PadToSize(tx, 1000000); }, true, 0, nullptr},
        {"1000001 bytes", [](CTransaction& tx) { PadToSize(tx, 1000001); }, false, 100,
         "CTransaction::CheckTransaction() : size limits failed"},
        {"empty output in a user transaction", [](CTransaction& tx) { tx.vout[0].SetEmpty(); }, false, 100,
         "CTransaction::CheckTransaction() : txout empty for user transaction"},
        {"zero value with a script", [](CTransaction& tx) { tx.vout[0].nValue = 0; }, true, 0, nullptr},
        {"empty output in a coinbase", [&](CTransaction& tx) { coinbase(tx, 2); tx.vout[0].SetEmpty(); }, true, 0,
         nullptr},
        {"empty first output in a coinstake", [&](CTransaction& tx) { coinstake(tx); }, true, 0, nullptr},
        {"negative output", [](CTransaction& tx) { tx.vout[0].nValue = -1; }, false, 100,
         "CTransaction::CheckTransaction() : txout.nValue negative"},
        {"output above MAX_MONEY", [](CTransaction& tx) { tx.vout[0].nValue = MAX_MONEY + 1; }, false, 100,
         "CTransaction::CheckTransaction() : txout.nValue too high"},
        {"MAX_MONEY then 1: the total fails on the second",
         [](CTransaction& tx) {
             // Each value is within range by itself, as MAX_MONEY is still allowed. The running
             // total becomes MAX_MONEY + 1 at the second output, so the failure can come from the
             // sum alone.
             tx.vout[0].nValue = MAX_MONEY;
             tx.vout.push_back(CTxOut(1, CScript() << OP_TRUE));
         },
         false, 100, "CTransaction::CheckTransaction() : txout total out of range"},
        {"an earlier output's failure wins",
         [](CTransaction& tx) {
             // The outputs are walked one after the other with all value rules applied to each. If
             // the rules were walked instead, "too high" from the second output could be reported
             // before "negative" from the first.
             tx.vout[0].nValue = -5;
             tx.vout.push_back(CTxOut(MAX_MONEY + 1, CScript() << OP_TRUE));
         },
         false, 100, "CTransaction::CheckTransaction() : txout.nValue negative"},
        {"the same outpoint twice: silent", [](CTransaction& tx) { tx.vin.push_back(tx.vin[0]); }, false, 0,
         nullptr},
        {"coinbase script of 1 byte", [&](CTransaction& tx) { coinbase(tx, 1); }, false, 100,
         "CTransaction::CheckTransaction() : coinbase script size is invalid"},
        {"coinbase script of 2 bytes", [&](CTransaction& tx) { coinbase(tx, 2); }, true, 0, nullptr},
        {"coinbase script of 100 bytes", [&](CTransaction& tx) { coinbase(tx, 100); }, true, 0, nullptr},
        {"coinbase script of 101 bytes", [&](CTransaction& tx) { coinbase(tx, 101); }, false, 100,
         "CTransaction::CheckTransaction() : coinbase script size is invalid"},
        {"null outpoint beside another input", [](CTransaction& tx) { tx.vin.push_back(CTxIn()); }, false, 10,
         "CTransaction::CheckTransaction() : prevout is null"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTransaction tx = StandardTx();
        c.mutate(tx);
        // Opened after the change is made, so the captured text comes from CheckTransaction alone.
        CLogCapture log;
        EXPECT_EQ(tx.CheckTransaction(), c.fValid);
        std::string text = log.Finish();
        // The score is kept in the transaction object itself. The repeated outpoint is the case
        // that fails with neither a score nor a text.
        EXPECT_EQ(tx.nDoS, c.nDoS);
        if (c.text) {
            // The whole log is compared, not searched, so a check that went on after its first
            // failure and logged a second line would fail here.
            EXPECT_EQ(text, std::string("ERROR: ") + c.text + "\n");
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

// ---------------------------------------------------------------------------
// IsFinalTx

TEST(TxFinalTest, LockTimeAgainstHeightOrTime)
{
    struct Case {
        unsigned int nLockTime;
        int nHeight;
        int64 nTime;
        // Governs the second input only; the first one is final in each case.
        bool fSequencesFinal;
        bool fFinal;
    };
    // Lock times below 500000000 are compared with the height, the others with the time, and the
    // lock time must be strictly smaller. So 499999999 passes at height 500000000 but not at
    // 499999999, however late the time is. In the last row a time cut to 32 bits would become 0
    // and the result would flip.
    const std::vector<Case> cases = {
        {0, 1, 1, false, true},                              // no lock time
        {100, 101, 1, false, true},                          // below the height
        {100, 100, 1, false, false},                         // equal to the height
        {100, 100, 1, true, true},                           // ... unless every sequence is final
        {499999999, 500000000, 1, false, true},              // still a height
        {499999999, 499999999, 2000000000, false, false},    // the time does not matter
        {500000000, 600000000, 500000001, false, true},      // a time: below the time
        {500000000, 600000000, 500000000, false, false},     // equal to the time
        {0xFFFFFFFF, 1, 0x100000000LL, false, true},         // compared in 64 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nLockTime << " at " << c.nHeight << "/" << c.nTime);
        CTransaction tx = StandardTx();
        tx.nLockTime = c.nLockTime;
        // Two inputs show that one open sequence is enough to keep the lock time in force, even
        // though the first input is final.
        tx.vin.push_back(tx.vin[0]);
        tx.vin[0].nSequence = 0xFFFFFFFF;
        tx.vin[1].nSequence = c.fSequencesFinal ? 0xFFFFFFFF : 0;
        EXPECT_EQ(IsFinalTx(tx, c.nHeight, c.nTime), c.fFinal);
    }

    // Without inputs nothing can be unfinal.
    CTransaction tx = StandardTx();
    // Lock time 100 is not below height 50, so the lock itself is not met; the transaction is
    // final because the search for an open sequence finds no input.
    tx.vin.clear();
    tx.nLockTime = 100;
    EXPECT_TRUE(IsFinalTx(tx, 50, 1));
}

// The tip height is used as it is, not the height of the next block: with the best height at 100,
// lock time 100 is refused and 99 passes.
TEST(TxFinalTest, DefaultsAreTheBestHeightAndTheAdjustedTime)
{
    LOCK(cs_main);
    // The height is a global shared with the other tests. The checks below are of the non-fatal
    // kind, so the line that restores it is reached even when one of them fails.
    const int nSavedHeight = nBestHeight;
    nBestHeight = 100;
    CTransaction tx = StandardTx();
    // With a final sequence the lock time would be ignored and each check below would pass for the
    // wrong reason.
    tx.vin[0].nSequence = 0;
    tx.nLockTime = 100;
    EXPECT_FALSE(IsFinalTx(tx));
    tx.nLockTime = 99;
    EXPECT_TRUE(IsFinalTx(tx));
    // Far above 500000000, so it is read as a time. The margins of 100 and 1000 seconds leave room
    // for the clock to advance between computing the lock time and testing it.
    tx.nLockTime = (unsigned int)GetAdjustedTime() - 100;
    EXPECT_TRUE(IsFinalTx(tx));
    tx.nLockTime = (unsigned int)GetAdjustedTime() + 1000;
    EXPECT_FALSE(IsFinalTx(tx));
    nBestHeight = nSavedHeight;
}

// ---------------------------------------------------------------------------
// IsStandardTx

TEST(TxStandardTest, ReasonsInOrder)
{
    // The push takes 3 bytes besides its data: the opcode and a two-byte length. A script of 1650
    // bytes therefore carries 1647 bytes of data. The form holds for data of 256 to 65535 bytes.
    auto scriptSigOfSize = [](size_t nSize) { return CScript() << Bytes(nSize - 3, 0x01); }; // PUSHDATA2 form
    // The value is 1, not 0, because a zero-value output is refused as dust even when it carries
    // data. The argument merely makes two carriers differ.
    auto nullData = [](unsigned char c) { return CTxOut(1, CScript() << OP_RETURN << Bytes(4, c)); };
    struct Case {
        const char* name;
        std::function<void(CTransaction&)> mutate;
        const char* reason; // null: standard
    };
    // Limits are probed from both sides: 99999 bytes pass and 100000 do not, an input script of
    // 1650 bytes passes and one of 1651 does not. The case with a time in the future goes 60
    // seconds past the limit, so that a clock tick before the check cannot bring it back inside.
    const std::vector<Case> cases = {
        {"standard", [](CTransaction&) {}, nullptr},
        {"version 2", [](CTransaction& tx) { tx.nVersion = 2; }, "version"},
        {"version 2 and dust: version first", [](CTransaction& tx) { tx.nVersion = 2; tx.vout[0].nValue = 0; },
         "version"},
        {"lock time ahead, sequence open",
         [](CTransaction& tx) { tx.nLockTime = 1000000; tx.vin[0].nSequence = 0; }, "non-final"},
        {"lock time ahead, sequence final", [](CTransaction& tx) { tx.nLockTime = 1000000; }, nullptr},
        {"time beyond the future drift",
         [](CTransaction& tx) { tx.nTime = (unsigned int)FutureDrift(GetAdjustedTime()) + 60; }, "time-too-new"},
        {"time now", [](CTransaction& tx) { tx.nTime = (unsigned int)GetAdjustedTime(); }, nullptr},
        {"99999 bytes", [](CTransaction& tx) { PadToSize(tx, 99999); }, nullptr},
        {"100000 bytes", [&](CTransaction& tx) { PadToSize(tx, 100000); }, "tx-size"},
        {"input script of 1650 bytes", [&](CTransaction& tx) { tx.vin[0].scriptSig = scriptSigOfSize(1650); },
         nullptr},
        {"input script of 1651 bytes", [&](CTransaction& tx) { tx.vin[0].scriptSig = scriptSigOfSize(1651); },
         "scriptsig-size"},
        {"OP_NOP in the input script", [](CTransaction& tx) { tx.vin[0].scriptSig << OP_NOP; },
         "scriptsig-not-pushonly"},
        {"OP_1NEGATE, OP_RESERVED, OP_1 and OP_16 are pushes",
         [](CTransaction& tx) { tx.vin[0].scriptSig << OP_1NEGATE << OP_RESERVED << OP_1 << OP_16; }, nullptr},
        {"one byte through OP_PUSHDATA1",
         [](CTransaction& tx) { tx.vin[0].scriptSig = RawScript({OP_PUSHDATA1, 1, 0x20}); },
         "scriptsig-non-canonical-push"},
        {"the number 5 as a data push", [](CTransaction& tx) { tx.vin[0].scriptSig = RawScript({1, 5}); },
         "scriptsig-non-canonical-push"},
        {"a second input with OP_NOP",
         [](CTransaction& tx) {
             // The first input is in order, so this reason can be reported only if the inputs
             // after the first are examined too.
             tx.vin.push_back(CTxIn(uint256(8), 0, CScript() << OP_NOP));
         },
         "scriptsig-not-pushonly"},
        {"unknown output script", [](CTransaction& tx) { tx.vout[0].scriptPubKey = CScript() << OP_TRUE; },
         "scriptpubkey"},
        {"zero-value output", [](CTransaction& tx) { tx.vout[0].nValue = 0; }, "dust"},
        {"data carrier pushed through OP_PUSHDATA1",
         [](CTransaction& tx) { tx.vout.push_back(CTxOut(1, RawScript({OP_RETURN, OP_PUSHDATA1, 3, 1, 2, 3}))); },
         "scriptpubkey-non-canonical-push"},
        {"one data carrier alone", [&](CTransaction& tx) { tx.vout.assign(1, nullData(1)); }, nullptr},
        {"one data carrier of value 0", [&](CTransaction& tx) { tx.vout.assign(1, nullData(1)); tx.vout[0].nValue = 0; },
         "dust"},
        {"two data carriers among four outputs",
         [&](CTransaction& tx) {
             // With the output of StandardTx this makes two carriers among four outputs, which is
             // accepted.
             tx.vout.push_back(nullData(1));
             tx.vout.push_back(nullData(2));
             tx.vout.push_back(CTxOut(COIN, PayToKeyHash(2)));
         },
         nullptr},
        {"two data carriers among three outputs",
         [&](CTransaction& tx) {
             // The same two carriers with one ordinary output less, two among three, are refused.
             // A carrier standing alone, one of one, is accepted in an earlier case, so the rule
             // is not a plain share of the outputs.
             tx.vout.push_back(nullData(1));
             tx.vout.push_back(nullData(2));
         },
         "multi-op-return"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTransaction tx = StandardTx();
        c.mutate(tx);
        // A value no check would give. It must still be there after a standard transaction, which
        // shows that the reason is written on refusal only and that a caller may not read it after
        // success.
        std::string reason = "untouched";
        EXPECT_EQ(IsStandardTx(tx, reason), c.reason == nullptr);
        EXPECT_EQ(reason, c.reason ? c.reason : "untouched");
    }
}

// ---------------------------------------------------------------------------
// Minimum fees

TEST(TxFeeTest, MinimumFeeBySizeAndBlockFill)
{
    struct Case {
        // A size of 1 stands for no block, and then the fee is not scaled by how full the block
        // is.
        unsigned int nBlockSize;
        unsigned int nBytes;
        int64 nFee;
    };
    // The base fee is 1000 for each started thousand of bytes, so 999 bytes cost 1000 and 1000
    // bytes cost 2000. When the block size plus nBytes reaches 250000, the base is multiplied by
    // 500000 / (500000 - new size) in whole numbers: 1000 + 249000 gives 500000 / 250000 = 2. At
    // 500000 that divisor would be zero, and the fee is MAX_MONEY instead. The LL suffix keeps the
    // product 499000 * 500000 from overflowing 32 bits.
    const std::vector<Case> cases = {
        {1, 0, 1000},
        {1, 999, 1000},
        {1, 1000, 2000},
        {1, 600000, 601000},           // no block: never scaled
        {1000, 300, 1000},
        {1000, 248999, 249000},        // new size 249999: not scaled
        {1000, 249000, 2 * 250000},    // new size 250000: factor 2
        {1000, 332333, 333000 * 2},    // new size 333333: factor 500000 / 166667, a whole 2
        {1000, 498999, 499000LL * 500000}, // new size 499999: factor 500000
        {1000, 499000, MAX_MONEY},     // new size 500000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nBlockSize << "+" << c.nBytes);
        // The mode makes no difference to the fee, and neither does the transaction, which is
        // empty here: the size counted is the nBytes argument.
        for (GetMinFee_mode mode : {GMF_BLOCK, GMF_RELAY, GMF_SEND})
            EXPECT_EQ(GetMinFee(CTransaction(), c.nBlockSize, mode, c.nBytes), c.nFee);
    }
    EXPECT_EQ(GetMinFee(CTransaction()), 1000);
}

// ---------------------------------------------------------------------------
// Signature-operation counts and standard inputs

MapPrevTx InputsFor(const CTransaction& txPrev)
{
    // Builds by hand what FetchInputs would deliver: the previous transaction under its id, with
    // an index record holding one unspent slot per output. The script and value helpers can then
    // be tested without a chain or a database.
    MapPrevTx inputs;
    inputs[txPrev.GetHash()] =
        std::make_pair(CTxIndex(CDiskTxPos(1, 8, 90), txPrev.vout.size()), std::make_shared<const CTransaction>(txPrev));
    return inputs;
}

CTransaction PrevWith(const CScript& scriptPubKey)
{
    CTransaction txPrev;
    // A real outpoint keeps this from being taken for a coinbase.
    txPrev.vin.push_back(CTxIn(uint256(99), 0));
    txPrev.vout.push_back(CTxOut(COIN, scriptPubKey));
    return txPrev;
}

CTransaction SpenderOf(const CTransaction& txPrev, const CScript& scriptSig)
{
    CTransaction tx;
    // Spends output 0 of txPrev. The script is used as given and is not a valid signature; the
    // callers look at its form and its count of operations, never at whether it verifies.
    tx.vin.push_back(CTxIn(txPrev.GetHash(), 0, scriptSig));
    tx.vout.push_back(CTxOut(COIN / 2, PayToKeyHash(3)));
    return tx;
}

CPubKey NewPubKey()
{
    CKey key;
    // A compressed key, so the public key has 33 bytes. The private half is dropped on return, and
    // the key differs on each run, so expectations must be computed from it and not written down.
    key.MakeNewKey(true);
    return key.GetPubKey();
}

// AreInputsStandard compares the number of items the input script leaves with what the output's
// template needs, and for a script hash goes on to the redeem script in the last push. The
// signatures are filler, so a case marked standard is not necessarily spendable.
TEST(TxStandardTest, InputsMustMatchWhatTheirOutputsExpect)
{
    const std::vector<unsigned char> sig = Bytes(71, 0x30);
    const CPubKey pub1 = NewPubKey(), pub2 = NewPubKey();
    const std::vector<unsigned char> vchPub(pub1.begin(), pub1.end());

    CScript p2pkh;
    p2pkh.SetDestination(pub1.GetID());
    CScript multisig;
    multisig.SetMultisig(1, {pub1, pub2});
    const std::vector<unsigned char> vchMultisig(multisig.begin(), multisig.end());
    // Pays to the hash of the redeem script; the spender has to supply the script itself as the
    // last push.
    auto p2sh = [](const CScript& redeem) {
        CScript script;
        script.SetDestination(redeem.GetID());
        return script;
    };
    CScript p2shOfP2pkh = p2sh(p2pkh);
    const std::vector<unsigned char> vchP2shOfP2pkh(p2shOfP2pkh.begin(), p2shOfP2pkh.end());
    const CScript opTrue = CScript() << OP_TRUE;
    const std::vector<unsigned char> vchOpTrue(opTrue.begin(), opTrue.end());

    struct Case {
        const char* name;
        CScript scriptPubKey;
        CScript scriptSig;
        bool fStandard;
    };
    // A key hash needs two items, signature and key, so one push and three pushes both fail. The
    // 1-of-2 multisignature needs OP_0 and one signature below the redeem script; a second
    // signature is one item too many, although the script names two keys.
    const std::vector<Case> cases = {
        {"key hash: signature and key", p2pkh, CScript() << sig << vchPub, true},
        {"key hash: signature only", p2pkh, CScript() << sig, false},
        {"key hash: one push too many", p2pkh, CScript() << sig << vchPub << vchPub, false},
        {"key hash: script that does not run", p2pkh, CScript() << OP_RETURN, false},
        {"unknown output script", opTrue, CScript(), false},
        {"script hash of a 1-of-2 multisignature", p2sh(multisig), CScript() << OP_0 << sig << vchMultisig, true},
        {"script hash: one signature too many", p2sh(multisig),
         CScript() << OP_0 << sig << sig << vchMultisig, false},
        {"script hash: empty input script", p2sh(multisig), CScript(), false},
        {"script hash of a script hash", p2sh(p2shOfP2pkh), CScript() << vchP2shOfP2pkh, false},
        {"script hash of an unknown script", p2sh(opTrue), CScript() << vchOpTrue, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTransaction txPrev = PrevWith(c.scriptPubKey);
        EXPECT_EQ(AreInputsStandard(SpenderOf(txPrev, c.scriptSig), InputsFor(txPrev)), c.fStandard);
    }

    // A coinbase needs no inputs at all.
    CTransaction coinbase;
    // One default input has a null outpoint, which makes a coinbase. The map is empty, and for an
    // ordinary transaction that would throw, so the result also shows that no lookup is made.
    coinbase.vin.resize(1);
    coinbase.vout.push_back(CTxOut(COIN, p2pkh));
    EXPECT_TRUE(AreInputsStandard(coinbase, MapPrevTx()));
}

TEST(TxSigOpTest, LegacyAndScriptHashCounts)
{
    const CPubKey pub1 = NewPubKey(), pub2 = NewPubKey(), pub3 = NewPubKey();
    CScript p2pkh;
    p2pkh.SetDestination(pub1.GetID());
    CScript multisig;
    // Two signatures of three keys. The numbers below tell the two ways of counting apart: 20 in
    // the legacy count, 3 in the accurate one.
    multisig.SetMultisig(2, {pub1, pub2, pub3});
    CScript p2sh;
    p2sh.SetDestination(multisig.GetID());
    const std::vector<unsigned char> vchMultisig(multisig.begin(), multisig.end());

    // Legacy: every script of the transaction, a multisignature counted as
    // 20, and opcodes inside pushes not at all.
    CTransaction tx;
    // Adds nothing to the legacy count: three bytes equal to OP_CHECKSIG and a whole
    // multisignature script appear here, but as pushed data, not as opcodes.
    tx.vin.push_back(CTxIn(uint256(1), 0, CScript() << Bytes(3, OP_CHECKSIG) << vchMultisig));
    tx.vout.push_back(CTxOut(1, p2pkh));
    tx.vout.push_back(CTxOut(1, multisig));
    tx.vout.push_back(CTxOut(1, CScript() << OP_CHECKSIG << OP_CHECKSIGVERIFY));
    // The key hash output gives 1, the bare multisignature 20, and OP_CHECKSIG with
    // OP_CHECKSIGVERIFY 2, together 23.
    EXPECT_EQ(GetLegacySigOpCount(tx), 1u + 20u + 2u);

    // Script hash: the redeem script's accurate count (3 keys), only for
    // inputs that spend a script-hash output.
    CTransaction txPrev = PrevWith(p2sh);
    txPrev.vout.push_back(CTxOut(COIN, p2pkh));
    CTransaction spender = SpenderOf(txPrev, CScript() << OP_0 << Bytes(71, 1) << Bytes(71, 2) << vchMultisig);
    // Spends output 1, a plain key hash. Its last push must not be read as a redeem script, so the
    // total stays at the 3 operations of the first input.
    spender.vin.push_back(CTxIn(txPrev.GetHash(), 1, CScript() << Bytes(71, 1) << Bytes(33, 2)));
    EXPECT_EQ(GetP2SHSigOpCount(spender, InputsFor(txPrev)), 3u);

    CTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vout.push_back(CTxOut(COIN, p2pkh));
    EXPECT_EQ(GetP2SHSigOpCount(coinbase, MapPrevTx()), 0u);
}

// The helpers that read spent outputs throw when an input was not fetched; they do not return an
// empty output or false. A caller has to run FetchInputs with success before asking for values,
// standardness or script hash counts.
TEST(TxInputsTest, OutputForAnUnfetchedInputThrows)
{
    CTransaction txPrev = PrevWith(CScript() << OP_TRUE);
    CTransaction tx = SpenderOf(txPrev, CScript());
    MapPrevTx inputs = InputsFor(txPrev);
    EXPECT_EQ(tx.GetOutputFor(tx.vin[0], inputs), txPrev.vout[0]);
    EXPECT_EQ(tx.GetValueIn(inputs), COIN);

    // The previous transaction has a single output, so index 1 is the first one past the end.
    tx.vin[0].prevout.n = 1;
    // Caught by hand because the text matters as well: it tells an index out of range from an
    // unknown transaction. The failure after the call is reached only when nothing was thrown.
    try {
        tx.GetOutputFor(tx.vin[0], inputs);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CTransaction::GetOutputFor() : prevout.n out of range");
    }
    EXPECT_THROW(GetP2SHSigOpCount(tx, inputs), std::runtime_error);
    try {
        // The index is still out of range here, yet the hash is what is reported, since the
        // transaction has to be found before its outputs can be counted.
        tx.GetValueIn(MapPrevTx());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CTransaction::GetOutputFor() : prevout.hash not found");
    }
    EXPECT_THROW(AreInputsStandard(tx, MapPrevTx()), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Fetching, connecting and disconnecting inputs on a chain

class TxInputsChainTest : public testing::Test
{
protected:
    // Held by pointer so that a test can destroy the chain and build another one halfway.
    std::unique_ptr<CTestChain> chain;
    CQuietLog quiet;

    void SetUp() override { chain.reset(new CTestChain("kovrel-txinputs")); }
    void TearDown() override { chain.reset(); }

    struct Outcome {
        // The result of FetchInputs alone when it failed or when connecting was not asked for,
        // otherwise that of ConnectInputs.
        bool fOk;
        // Set by FetchInputs: true when an input names an output that cannot exist, false when the
        // previous transaction is simply not known.
        bool fInvalid;
        int nDoS;
        std::string log;
        MapPrevTx inputs;
        // Empty when Run starts, so previous transactions are found in the index or the pool.
        // Marks made while connecting a block end up here and can be examined afterwards.
        std::map<uint256, CTxIndex> mapTestPool;
    };

    // FetchInputs, then (when it succeeded) ConnectInputs against the tip as
    // the memory pool (fBlock false) or a block at posThisTx would.
    Outcome Run(const CTransaction& txIn, bool fBlock, bool fMiner = false, bool fConnect = true)
    {
        // Some tests already hold this lock when they call Run; it can be taken again by the same
        // thread.
        LOCK(cs_main);
        // The score is added to the transaction object, so a copy is used. The caller's
        // transaction can be run several times and starts from the same state each time.
        CTransaction tx = txIn;
        Outcome out;
        CLogCapture log;
        // Opened for reading only: connecting inputs puts its marks into the test pool map and
        // does not write to the index.
        CTxDB txdb("r");
        out.fOk = tx.FetchInputs(txdb, out.mapTestPool, fBlock, fMiner, out.inputs, out.fInvalid);
        // ConnectInputs relies on the previous transactions that FetchInputs has put into the map,
        // so it may run only after a successful fetch. For a block, the position (1, 9, 99) is a
        // made-up one that a test can recognise in the marks.
        if (out.fOk && fConnect)
            out.fOk = tx.ConnectInputs(txdb, out.inputs, out.mapTestPool, fBlock ? CDiskTxPos(1, 9, 99) : MEMPOOL_TX_POS,
                                       pindexBest, fBlock, fMiner,
                                       fBlock ? (unsigned int)SCRIPT_VERIFY_NOCACHE : STANDARD_SCRIPT_VERIFY_FLAGS);
        out.nDoS = tx.nDoS;
        out.log = log.Finish();
        return out;
    }

    static bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }
};

TEST_F(TxInputsChainTest, CoinbaseTouchesNothing)
{
    chain->ExtendTo(1);
    LOCK(cs_main);
    CTransaction coinbase = chain->Coinbase(1).tx;
    CTxDB txdb("r");
    MapPrevTx inputs;
    std::map<uint256, CTxIndex> mapTestPool;
    // Starts as true to show that FetchInputs clears it even when there is nothing to fetch.
    bool fInvalid = true;
    EXPECT_TRUE(coinbase.FetchInputs(txdb, mapTestPool, true, false, inputs, fInvalid));
    EXPECT_FALSE(fInvalid);
    EXPECT_TRUE(inputs.empty());
    // There is no spent transaction to look up and none to mark, so connecting succeeds with an
    // empty map and leaves the test pool empty.
    EXPECT_TRUE(coinbase.ConnectInputs(txdb, inputs, mapTestPool, CDiskTxPos(1, 2, 3), pindexBest, true, false, 0));
    EXPECT_TRUE(mapTestPool.empty());
    EXPECT_EQ(coinbase.GetValueIn(inputs), 0);
}

TEST_F(TxInputsChainTest, ConnectingMarksSpentOutputsAndDisconnectingClearsThem)
{
    // The coinbase of height 1 is then 81 - 1 = 80 blocks below the tip, deep enough to be spent.
    chain->ExtendTo(81);
    // The second output is spent, not the first, so that a mark put into the wrong slot would be
    // noticed.
    CCoin coin = chain->Coinbase(1, 1);
    CTransaction tx = chain->Pay(coin, 1000);
    ASSERT_TRUE(chain->AddBlock({tx}));

    const uint256 hashPrev = coin.tx.GetHash();
    CTxIndex prev = CTestChain::Record(hashPrev);
    CTxIndex own = CTestChain::Record(tx.GetHash());
    ASSERT_FALSE(own.IsNull());
    ASSERT_EQ(prev.vSpent.size(), 2u);
    // Each output has its own slot. The untouched one stays null, and the spent one holds the
    // position of the transaction that spent it, the same position under which the spender is
    // indexed.
    EXPECT_TRUE(prev.vSpent[0].IsNull());
    EXPECT_EQ(prev.vSpent[1], own.pos);
    EXPECT_EQ(own.pos.nBlockPos, pindexBest->nBlockPos);

    // The recorded position is where the spender really lies.
    CTransaction txRead;
    ASSERT_TRUE(txRead.ReadFromDisk(own.pos));
    EXPECT_EQ(txRead.GetHash(), tx.GetHash());

    {
        LOCK(cs_main);
        // Opened for writing, because disconnecting changes the index: it clears the slot in the
        // record of the spent transaction and erases the record of the transaction itself.
        CTxDB txdb("r+");
        EXPECT_TRUE(tx.DisconnectInputs(txdb));
    }
    EXPECT_TRUE(CTestChain::Record(hashPrev).vSpent[1].IsNull());
    EXPECT_TRUE(CTestChain::Record(tx.GetHash()).IsNull());

    // Its own record is gone already: that is no failure.
    {
        LOCK(cs_main);
        CTxDB txdb("r+");
        EXPECT_TRUE(tx.DisconnectInputs(txdb));
    }

    // A spent transaction without a record, and an index past its outputs.
    struct Case {
        COutPoint prevout;
        const char* text;
    };
    // Index 2 equals the number of outputs of the coinbase, so it is the first invalid one. Unlike
    // the absent record of the transaction itself, an absent record of the spent transaction is an
    // error.
    for (const Case& c : {Case{COutPoint(uint256(12345), 0), "ERROR: DisconnectInputs() : ReadTxIndex failed\n"},
                          Case{COutPoint(hashPrev, 2), "ERROR: DisconnectInputs() : prevout.n out of range\n"}}) {
        CTransaction txBad = tx;
        txBad.vin[0].prevout = c.prevout;
        LOCK(cs_main);
        CTxDB txdb("r+");
        CLogCapture log;
        EXPECT_FALSE(txBad.DisconnectInputs(txdb));
        EXPECT_EQ(log.Finish(), c.text);
    }
}

TEST_F(TxInputsChainTest, CoinbaseAndCoinstakeMaturity)
{
    struct Case {
        bool fCoinStake;
        int nMaturity;
    };
    // The coinstake case uses a shorter maturity of 10, so its chain stays short; the heights
    // below are all derived from nMaturity.
    for (const Case& c : {Case{false, 80}, Case{true, 10}}) {
        const char* kind = c.fCoinStake ? "coinstake" : "coinbase";
        SCOPED_TRACE(kind);
        chain.reset(); // the old chain puts the globals back first
        chain.reset(new CTestChain("kovrel-maturity"));
        // Set before any block is added, because the coin that the coinstake spends is judged by
        // the same maturity as the coin under test.
        nCoinbaseMaturity = c.nMaturity;

        // The coin: a coinbase at height 1, or a coinstake at height h.
        chain->ExtendTo(1);
        CTransaction txSource = chain->Coinbase(1).tx;
        // Index of the first output that can be spent. It becomes 1 for a coinstake, whose output
        // 0 is the empty marker.
        unsigned int nFirst = 0;
        if (c.fCoinStake) {
            // Makes the coinbase of height 1 old enough to be staked: with maturity 10 the chain
            // goes to height 11 and the coinstake lands in block 12.
            chain->ExtendTo(c.nMaturity + 1);
            CCoin stake = chain->Coinbase(1);
            CTransaction coinstake =
                chain->Spend({stake}, {CTxOut(), CTxOut(10 * COIN, chain->scriptPayKey),
                                       CTxOut(15 * COIN, chain->scriptPayKey)},
                             chain->vBlocks.back().nTime + 60);
            coinstake.vout[0].SetEmpty();
            // The marker output was emptied after Spend had signed, and the signature covers the
            // outputs, so it has to be made again.
            chain->SignAll(coinstake, {stake});
            ASSERT_TRUE(coinstake.IsCoinStake());
            ASSERT_TRUE(chain->AddBlock({coinstake}));
            txSource = coinstake;
            nFirst = 1;
        }
        const int h = chain->Height();
        // Two spends of two different outputs. Once spendA is in a block, spendB still has an
        // unspent output, so its acceptance at the end depends on the depth alone.
        CTransaction spendA = chain->Pay(CCoin{txSource, nFirst}, 1000);
        CTransaction spendB = chain->Pay(CCoin{txSource, nFirst + 1}, 1000);

        // A block at depth maturity - 1 cannot spend it: no score.
        chain->ExtendTo(h + c.nMaturity - 2);
        CBlock blockRet;
        CLogCapture log;
        EXPECT_FALSE(chain->Connect(chain->MakeBlock({spendA}), &blockRet));
        EXPECT_EQ(log.Finish(), strprintf("ERROR: ConnectInputs() : tried to spend %s at depth %d\n", kind,
                                          c.nMaturity - 1));
        // Entry 0 is the block's coinbase and entry 1 the early spend. Spending too soon can be a
        // matter of timing, so the refusal carries no score.
        EXPECT_EQ(blockRet.vtx[1].nDoS, 0);
        EXPECT_EQ(chain->Height(), h + c.nMaturity - 2);

        // The pool with the best block at that depth refuses it too...
        chain->ExtendTo(h + c.nMaturity - 1);
        Outcome pool = Run(spendB, false);
        EXPECT_FALSE(pool.fOk);
        EXPECT_TRUE(Has(pool.log, strprintf("tried to spend %s at depth %d", kind, c.nMaturity - 1)));

        // ... and the block at depth maturity may spend it; so may the pool
        // once that block is the best.
        EXPECT_TRUE(chain->Connect(chain->MakeBlock({spendA})));
        EXPECT_TRUE(Run(spendB, false).fOk);
    }
}

TEST_F(TxInputsChainTest, SpendingRulesScoresAndTexts)
{
    // The later coin is the coinbase of height 2, and 82 - 2 = 80 makes it mature as well. Neither
    // coin can then fail for its depth and hide the rule under test.
    chain->ExtendTo(82);
    const CCoin coin = chain->Coinbase(1);
    const CCoin coinLater = chain->Coinbase(2);
    const unsigned int nCoinTime = coin.tx.nTime;

    struct Case {
        const char* name;
        // Called inside the loop, so a transaction is built and signed when its own case runs.
        std::function<CTransaction()> make;
        bool fBlock;
        bool fOk;
        int nDoS;
        const char* text; // expected in the log; "" nothing at all
    };
    // Pay takes the fee as its second argument. The least fee here is 1000, so 999 falls short by
    // one; the pool refuses it silently, while a block containing it scores 100. The text shows
    // 999 as 0.000999, as a coin has 1000000 units.
    const std::vector<Case> cases = {
        {"time one second before the spent transaction", [&] { return chain->Pay(coin, 1000, 1, nCoinTime - 1); },
         false, false, 100, "ConnectInputs() : transaction timestamp earlier than input transaction"},
        {"time equal to the spent transaction", [&] { return chain->Pay(coin, 1000, 1, nCoinTime); }, false, true,
         0, ""},
        {"fee of 999 in the pool: silent", [&] { return chain->Pay(coin, 999); }, false, false, 0, ""},
        {"fee of 999 in a block", [&] { return chain->Pay(coin, 999); }, true, false, 100,
         "not paying required fee=0.001, paid=0.000999"},
        {"fee of 1000 whatever the size",
         [&] {
             CTransaction tx = chain->Pay(coin, 1000);
             PadToSize(tx, 5000);
             // Pay signed before the padding changed the transaction. The new signature may differ
             // a little in length, so the final size is only about 5000 bytes.
             chain->SignAll(tx, {coin});
             return tx;
         },
         false, true, 0, ""},
        {"more out than in",
         [&] {
             CTransaction tx = chain->Pay(coin, 0);
             tx.vout[0].nValue += 1;
             // Signed again so that the signature is right and the one unit too many is the only
             // fault.
             chain->SignAll(tx, {coin});
             return tx;
         },
         false, false, 100, "value in < value out"},
        {"signature that does not match in the pool",
         [&] {
             CTransaction tx = chain->Pay(coin, 2000);
             // Raising the output after signing breaks the signature but leaves a fee of 2000 -
             // 1000 = 1000. The fee rule is still met, so the refusal comes from the signature.
             tx.vout[0].nValue += 1000;
             return tx;
         },
         false, false, 100, "VerifySignature failed"},
        {"the same bad signature in a block below the checkpoints' estimate",
         [&] {
             CTransaction tx = chain->Pay(coin, 2000);
             // The same transaction as in the case before, run as part of a block. While the best
             // height is below the checkpoints' estimate, blocks skip the signature check, so it
             // is accepted.
             tx.vout[0].nValue += 1000;
             return tx;
         },
         true, true, 0, ""},
        {"the inexpensive rules of every input come before any signature",
         [&] {
             // Input 0 carries a bad signature; input 1 spends a coin that
             // is later than the transaction.
             CTransaction tx = chain->Spend({coin, coinLater}, {CTxOut(40 * COIN, chain->scriptPayKey)},
                                            coinLater.tx.nTime - 1);
             tx.vin[0].scriptSig = tx.vin[1].scriptSig;
             return tx;
         },
         false, false, 100, "ConnectInputs() : transaction timestamp earlier than input transaction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTransaction tx = c.make();
        Outcome out = Run(tx, c.fBlock);
        EXPECT_EQ(out.fOk, c.fOk);
        EXPECT_EQ(out.nDoS, c.nDoS);
        if (*c.text) {
            EXPECT_TRUE(Has(out.log, c.text)) << out.log;
        } else {
            EXPECT_EQ(out.log, "");
        }
        if (c.fOk && c.fBlock) {
            // A block's marks go to its test pool; the database is untouched.
            ASSERT_EQ(out.mapTestPool.count(coin.tx.GetHash()), 1u);
            EXPECT_EQ(out.mapTestPool[coin.tx.GetHash()].vSpent[0], CDiskTxPos(1, 9, 99));
        }
        // For the pool the inputs are checked but not marked as spent; the pool tracks its spends
        // by itself.
        if (c.fOk && !c.fBlock) {
            EXPECT_TRUE(out.mapTestPool.empty());
        }
        // Holds after every case and lets them all spend the same coin.
        EXPECT_TRUE(CTestChain::Record(coin.tx.GetHash()).vSpent[0].IsNull());
    }
}

// The pool's outcome for a transaction is that of its first failing input
// in order, whether its inputs are checked one by one (3 inputs) or their
// scripts at once on the independent-check threads (10): a bad signature
// scores 100, an input already spent in the chain refuses without a score,
// and whichever comes first is the one reported.
TEST_F(TxInputsChainTest, ThePoolReportsTheFirstFailingInputWhateverTheirNumber)
{
    // The youngest coin needed is the coinbase of height 12, and 92 - 12 = 80.
    chain->ExtendTo(92);
    // Two coins spent in the chain, to stand at a chosen input.
    const std::vector<CCoin> vSpent = {chain->Coinbase(11), chain->Coinbase(12)};
    // Heights 11 and 12 lie outside the heights 1 to 10 used for the other inputs, so no coin
    // appears twice in one transaction.
    ASSERT_TRUE(chain->AddBlock({chain->Pay(vSpent[0], 1000), chain->Pay(vSpent[1], 1000)}));

    // The cases hold these very pointers, and the loop compares pointers, not characters, to see
    // which failure is expected. A new case has to use one of the two variables and not a literal
    // of its own.
    const char* const pszBad = "VerifySignature failed";
    const char* const pszUsed = "prev tx already used at";
    struct Case {
        const char* name;
        std::vector<int> vBad;   // inputs given another input's signature (-1: the last)
        std::vector<int> vUsed;  // inputs spending a coin spent in the chain (-1: the last)
        const char* text;        // expected in the log; null: accepted
    };
    const std::vector<Case> cases = {
        {"every input sound", {}, {}, nullptr},
        {"a bad signature first", {0}, {}, pszBad},
        {"a bad signature in the middle", {1}, {}, pszBad},
        {"a bad signature last", {-1}, {}, pszBad},
        {"spent before a bad signature", {-1}, {1}, pszUsed},
        {"a bad signature before a spent coin", {1}, {-1}, pszBad},
    };
    for (unsigned int nInputs : {3u, 10u}) {
        // Stops the test if the threshold is moved so that 3 and 10 inputs no longer lie on
        // different sides of it; one of the two ways of checking would then go untested.
        ASSERT_EQ(nInputs >= INDEPENDENT_CHECKS_PARALLEL, nInputs == 10u);
        for (const Case& c : cases) {
            SCOPED_TRACE(strprintf("%u inputs, %s", nInputs, c.name));
            // Turns -1 into the last input: 2 with 3 inputs, 9 with 10.
            auto At = [&](int k) { return k < 0 ? nInputs - 1 : (unsigned int)k; };
            std::vector<CCoin> vCoins;
            for (unsigned int i = 0; i < nInputs; i++)
                vCoins.push_back(chain->Coinbase(1 + i));
            // The spent coins are handed out in order, so a case can name at most two of these
            // inputs.
            for (size_t k = 0; k < c.vUsed.size(); k++)
                vCoins[At(c.vUsed[k])] = vSpent[k];
            // Leaves a fee of 10000, well above the minimum, so the fee rule cannot interfere.
            int64 nValue = -10000;
            for (const CCoin& coin : vCoins)
                nValue += coin.Value();
            CTransaction tx = chain->Spend(vCoins, {CTxOut(nValue, chain->scriptPayKey)});
            // A signature made for the following input does not fit this one. The remainder wraps
            // around, so the last input borrows the script of the first.
            for (int k : c.vBad)
                tx.vin[At(k)].scriptSig = tx.vin[(At(k) + 1) % nInputs].scriptSig;

            const Outcome out = Run(tx, false);
            EXPECT_EQ(out.fOk, c.text == nullptr);
            EXPECT_EQ(out.nDoS, c.text == pszBad ? 100 : 0);
            if (c.text) {
                EXPECT_TRUE(Has(out.log, c.text)) << out.log;
                // The second fault in the transaction must not be logged, which proves that the
                // first failing input was the one that decided, also when the scripts are checked
                // at once.
                EXPECT_FALSE(Has(out.log, c.text == pszBad ? pszUsed : pszBad)) << out.log;
            } else {
                EXPECT_EQ(out.log, "");
            }
        }
    }
}

TEST_F(TxInputsChainTest, BlocksCheckSignaturesFromTheCheckpointsEstimateOn)
{
    chain->ExtendTo(81);
    const CCoin coin = chain->Coinbase(1);
    CTransaction tx = chain->Pay(coin, 2000);
    tx.vout[0].nValue += 1000; // the signature no longer matches

    // The precondition of the next line: the short test chain lies far below the estimate, where a
    // block is accepted with the bad signature.
    ASSERT_LT(nBestHeight, Checkpoints::GetTotalBlocksEstimate());
    EXPECT_TRUE(Run(tx, true).fOk);

    LOCK(cs_main);
    const int nSaved = nBestHeight;
    // Only the global height is moved; pindexBest still points to the real tip, so the depth of
    // the coin stays the same. At the estimate itself the signature is already checked. The old
    // height is put back before the results are tested.
    nBestHeight = Checkpoints::GetTotalBlocksEstimate();
    Outcome out = Run(tx, true);
    nBestHeight = nSaved;
    EXPECT_FALSE(out.fOk);
    EXPECT_EQ(out.nDoS, 100);
    EXPECT_TRUE(Has(out.log, "VerifySignature failed"));
}

TEST_F(TxInputsChainTest, FetchingReportsMissingAndInvalidInputs)
{
    chain->ExtendTo(81);
    const CCoin coin = chain->Coinbase(1);
    const uint256 hashUnknown = uint256(424242);

    // An index equal to the output count: invalid, score 100.
    CTransaction txPastEnd = chain->Pay(coin, 1000);
    // The coinbase has outputs 0 and 1, so 2 is the first index past them. The signature no longer
    // fits either, but fetching does not look at it.
    txPastEnd.vin[0].prevout.n = 2;
    for (bool fBlock : {false, true}) {
        Outcome out = Run(txPastEnd, fBlock, false, false);
        EXPECT_FALSE(out.fOk);
        EXPECT_TRUE(out.fInvalid);
        EXPECT_EQ(out.nDoS, 100);
        EXPECT_TRUE(Has(out.log, strprintf("FetchInputs() : %s prevout.n out of range 2 2 2 prev tx %s\n",
                                           txPastEnd.GetHash().ToString(), coin.tx.GetHash().ToString())));
    }

    // An unknown previous transaction: not invalid, only missing.
    CTransaction txUnknown = chain->Pay(coin, 1000);
    txUnknown.vin[0].prevout.hash = hashUnknown;
    struct Case {
        bool fBlock;
        bool fMiner;
        std::string text;
    };
    // The same missing transaction is reported differently for each caller: the pool and a block
    // log their own texts, while a miner's trial says nothing. None of them scores, since the
    // previous transaction may still turn up.
    for (const Case& c :
         {Case{false, false, strprintf("ERROR: FetchInputs() : %s mempool Tx prev not found %s\n",
                                       txUnknown.GetHash().ToString(), hashUnknown.ToString())},
          Case{true, false, strprintf("ERROR: FetchInputs() : %s prev tx %s index entry not found\n",
                                      txUnknown.GetHash().ToString(), hashUnknown.ToString())},
          Case{false, true, ""}}) {
        Outcome out = Run(txUnknown, c.fBlock, c.fMiner, false);
        EXPECT_FALSE(out.fOk);
        EXPECT_FALSE(out.fInvalid);
        EXPECT_EQ(out.nDoS, 0);
        EXPECT_EQ(out.log, c.text);
    }
}

TEST_F(TxInputsChainTest, PreviousTransactionOnlyInThePool)
{
    chain->ExtendTo(81);
    CTransaction parent = chain->Pay(chain->Coinbase(1), 1000, 3);
    {
        LOCK(cs_main);
        ASSERT_TRUE(AcceptToMemoryPool(mempool, parent, true, nullptr));
    }
    CTransaction child = chain->Pay(CCoin{parent, 2}, 1000);
    Outcome out = Run(child, false);
    EXPECT_TRUE(out.fOk) << out.log;
    ASSERT_EQ(out.inputs.count(parent.GetHash()), 1u);
    // There is no index record for a pooled transaction, so FetchInputs makes one up: a null
    // position and one empty slot for each of the 3 outputs.
    const CTxIndex& txindex = out.inputs[parent.GetHash()].first;
    EXPECT_TRUE(txindex.pos.IsNull());
    ASSERT_EQ(txindex.vSpent.size(), 3u);
    for (const CDiskTxPos& pos : txindex.vSpent)
        EXPECT_TRUE(pos.IsNull());
    EXPECT_EQ(*out.inputs[parent.GetHash()].second, parent);

    // Block assembly's trial records of pooled transactions carry the pool
    // position: the transaction itself still comes from the pool.
    LOCK(cs_main);
    std::map<uint256, CTxIndex> mapTrial;
    mapTrial[parent.GetHash()] = CTxIndex(MEMPOOL_TX_POS, parent.vout.size());
    MapPrevTx inputs;
    bool fInvalid = false;
    CTxDB txdb("r");
    // The record comes from the trial map this time, and its position is the pool marker, which
    // names no place in a block file. The transaction has to be taken from the pool.
    EXPECT_TRUE(child.FetchInputs(txdb, mapTrial, false, true, inputs, fInvalid));
    EXPECT_EQ(*inputs[parent.GetHash()].second, parent);
    // A miner's trial marks its spends in the map, unlike a plain pool check. Slot 2 then shows
    // that this output is taken by a transaction of the block being assembled.
    EXPECT_TRUE(child.ConnectInputs(txdb, inputs, mapTrial, MEMPOOL_TX_POS, pindexBest, false, true, 0));
    EXPECT_EQ(mapTrial[parent.GetHash()].vSpent[2], MEMPOOL_TX_POS);
}

TEST_F(TxInputsChainTest, DoubleSpendsWithinAndAcrossBlocks)
{
    chain->ExtendTo(81);
    const CCoin coin = chain->Coinbase(1);
    // The two differ in their fee, so they are distinct transactions competing for one coin.
    CTransaction first = chain->Pay(coin, 1000);
    CTransaction second = chain->Pay(coin, 2000);

    // The second spender of one block: no score, and nothing is indexed.
    CBlock blockRet;
    CLogCapture log;
    EXPECT_FALSE(chain->Connect(chain->MakeBlock({first, second}), &blockRet));
    std::string text = log.Finish();
    EXPECT_TRUE(Has(text, "ConnectInputs() : " + second.GetHash().ToString() + " prev tx already used at (nFile=1, "))
        << text;
    // Entry 0 is the coinbase, 1 the first spender and 2 the second one.
    EXPECT_EQ(blockRet.vtx[2].nDoS, 0);
    EXPECT_EQ(chain->Height(), 81);
    // The first spender was valid by itself, but the block is refused as a whole, so neither its
    // record nor its mark on the coin may reach the database.
    EXPECT_TRUE(CTestChain::Record(first.GetHash()).IsNull());
    EXPECT_TRUE(CTestChain::Record(coin.tx.GetHash()).vSpent[0].IsNull());

    // Spent in an earlier block: refused in the next block and in the pool;
    // a miner's trial gives up silently.
    ASSERT_TRUE(chain->AddBlock({first}));
    for (bool fBlock : {true, false}) {
        Outcome out = Run(second, fBlock);
        EXPECT_FALSE(out.fOk);
        EXPECT_EQ(out.nDoS, 0);
        EXPECT_TRUE(Has(out.log, "prev tx already used at")) << out.log;
    }
    Outcome miner = Run(second, false, true);
    EXPECT_FALSE(miner.fOk);
    EXPECT_EQ(miner.log, "");
}

// ---------------------------------------------------------------------------
// Wallet registration and notifications

// Writes each notification it receives into a shared journal.
class CJournalWallet : public CWalletInterface
{
public:
    // The journal is kept by reference and must outlive the wallet. Several wallets write into the
    // same one, which is how the order between them becomes visible.
    CJournalWallet(const std::string& nameIn, std::vector<std::string>& journalIn) : name(nameIn), journal(journalIn) {}

protected:
    void SyncTransaction(const CTransaction& tx, const CBlock* pblock, bool fConnect) override
    {
        // Ids are cut to 8 characters to keep the entries readable. A null block, as with a loose
        // transaction, is written as "none".
        Note(strprintf("sync %s %s %d", tx.GetHash().ToString().substr(0, 8),
                       pblock ? pblock->GetHash().ToString().substr(0, 8) : "none", (int)fConnect));
    }
    void EraseFromWallet(const uint256& hash) override { Note("erase " + hash.ToString().substr(0, 8)); }
    // Records how many entries the locator has, not what they are.
    void SetBestChain(const CBlockLocator& locator) override { Note(strprintf("best %u", locator.vHave.size())); }
    void UpdatedTransaction(const uint256& hash) override { Note("updated " + hash.ToString().substr(0, 8)); }
    void Inventory(const uint256& hash) override { Note("inventory " + hash.ToString().substr(0, 8)); }
    void ResendWalletTransactions(bool fForce) override { Note(strprintf("resend %d", (int)fForce)); }

private:
    std::string name;
    std::vector<std::string>& journal;
    void Note(const std::string& s) { journal.push_back(name + ": " + s); }
};

class WalletSignalsTest : public testing::Test
{
protected:
    // The wallets are local variables of the test body. A slot left connected would call a
    // destroyed object at the next notification, so all of them are dropped after each test.
    void TearDown() override { UnregisterAllWallets(); }

    // Emits each of the six notifications once.
    static void EmitAll(const CTransaction& tx, const CBlock& block)
    {
        SyncWithWallets(tx, &block, false);
        GetMainSignals().EraseTransaction(uint256(0xE1));
        GetMainSignals().UpdatedTransaction(uint256(0xA2));
        // Three entries, to be found again as "best 3" in the journal.
        GetMainSignals().SetBestChain(CBlockLocator(std::vector<uint256>(3, uint256(1))));
        GetMainSignals().Inventory(uint256(0xB3));
        ResendWalletTransactions(true);
    }
};

TEST_F(WalletSignalsTest, EveryRegisteredWalletHearsEveryNotificationInConnectionOrder)
{
    CTransaction tx = StandardTx();
    CBlock block;
    block.vtx.push_back(tx);
    const std::string t = tx.GetHash().ToString().substr(0, 8), b = block.GetHash().ToString().substr(0, 8);

    // Nobody registered: nothing happens.
    std::vector<std::string> journal;
    // Runs before any wallet exists; the comparison further down covers the whole journal, so an
    // entry written here would be noticed.
    EmitAll(tx, block);
    SyncWithWallets(tx, nullptr, true);

    CJournalWallet a("a", journal), w("w", journal);
    // The order of these two calls fixes the order in the journal: for each notification a comes
    // first and w second, rather than all entries of a before those of w.
    RegisterWallet(&a);
    RegisterWallet(&w);
    EmitAll(tx, block);
    SyncWithWallets(tx, nullptr, true);
    // Called without an argument, which must arrive as false and so be noted as "resend 0".
    ResendWalletTransactions();
    // Six notifications from EmitAll and the two single calls after it make 8, each heard by 2
    // wallets, so 16 entries.
    const std::vector<std::string> expected = {
        "a: sync " + t + " " + b + " 0", "w: sync " + t + " " + b + " 0",
        "a: erase " + uint256(0xE1).ToString().substr(0, 8), "w: erase " + uint256(0xE1).ToString().substr(0, 8),
        "a: updated " + uint256(0xA2).ToString().substr(0, 8), "w: updated " + uint256(0xA2).ToString().substr(0, 8),
        "a: best 3", "w: best 3",
        "a: inventory " + uint256(0xB3).ToString().substr(0, 8), "w: inventory " + uint256(0xB3).ToString().substr(0, 8),
        "a: resend 1", "w: resend 1",
        "a: sync " + t + " none 1", "w: sync " + t + " none 1",
        "a: resend 0", "w: resend 0",
    };
    EXPECT_EQ(journal, expected);

    // Unregistering one wallet takes all six of its slots, and only its own.
    journal.clear();
    UnregisterWallet(&a);
    EmitAll(tx, block);
    // One entry for each of the six notifications. A slot of a left connected would add a seventh,
    // and one of w lost by mistake would leave five.
    ASSERT_EQ(journal.size(), 6u);
    for (const std::string& s : journal)
        EXPECT_EQ(s.substr(0, 3), "w: ");

    // Registered again, it comes last.
    journal.clear();
    // A wallet does not get its old place back: it is connected anew behind those already
    // registered, so w is now told first.
    RegisterWallet(&a);
    ResendWalletTransactions(false);
    EXPECT_EQ(journal, (std::vector<std::string>{"w: resend 0", "a: resend 0"}));

    journal.clear();
    UnregisterAllWallets();
    EmitAll(tx, block);
    EXPECT_TRUE(journal.empty());
}

} // namespace
