// Tests of script execution: the interpreter and its limits, signature
// hashing, signature checks with the signature cache, and the standard
// output templates with destinations and ownership.
#include "test_state.h"

#include "log_capture.h"
#include "script.h"

#include "core.h"
#include "hash.h"
#include "key.h"
#include "keystore.h"
#include "test_values.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testutil::CLogCapture;

// ---------------------------------------------------------------------------
// Helpers

// Scripts from a short text: decimal numbers are pushed as numbers (so 1..16
// become OP_1..OP_16), 'text' pushes its bytes, 0x<hex> appends raw bytes
// (opcodes or push headers written by hand), anything else is an opcode
// name with or without its "OP_" prefix.
CScript ParseScript(const std::string& text)
{
    // The map is built once, on the first call, and stays for the rest of the run. Each opcode is
    // entered twice, so both OP_DUP and DUP find it; substr(3) cuts off the three characters of
    // the prefix and would throw on a name shorter than that.
    static const std::map<std::string, opcodetype> names = [] {
        std::map<std::string, opcodetype> m;
        // The range starts after OP_1..OP_16, which have no names here: the text reaches them as
        // decimal numbers instead.
        for (int op = OP_NOP; op <= OP_NOP10; op++) {
            const std::string name = GetOpName((opcodetype)op);
            // A value without a name of its own must not be entered, or the text UNKNOWN would
            // become a valid token instead of an error.
            if (name == "OP_UNKNOWN")
                continue;
            m[name] = (opcodetype)op;
            m[name.substr(3)] = (opcodetype)op;
        }
        // These opcodes lie below OP_NOP, so the loop above does not reach them. Named in a text
        // they add just the opcode byte; the length and data that a PUSHDATA needs must follow as
        // 0x tokens.
        for (opcodetype op : {OP_PUSHDATA1, OP_PUSHDATA2, OP_PUSHDATA4, OP_RESERVED}) {
            m[GetOpName(op)] = op;
            m[std::string(GetOpName(op)).substr(3)] = op;
        }
        return m;
    }();

    CScript script;
    size_t pos = 0;
    // Each pass takes one blank, one quoted string or one token and moves pos past it, so the loop
    // ends for every text. An empty text gives an empty script.
    while (pos < text.size()) {
        // The cast matters: isspace is undefined for a negative char, which a byte above 0x7f can
        // be where char is signed.
        if (std::isspace((unsigned char)text[pos])) {
            pos++;
            continue;
        }
        size_t end = pos;
        // A quote counts at the start of a token, and the string runs to the next quote, blanks
        // included. There is no escape, so a string cannot hold a quote itself.
        if (text[pos] == '\'') {
            end = text.find('\'', pos + 1);
            if (end == std::string::npos)
                throw std::runtime_error("unterminated string in " + text);
            // For 'abc' at position 0, end is 4, so 3 characters are taken from position 1 and
            // reading goes on at position 5.
            const std::string s = text.substr(pos + 1, end - pos - 1);
            // The bytes are pushed as they are, so '1' puts the character 0x31 on the stack, not
            // the number 1.
            script << valtype(s.begin(), s.end());
            pos = end + 1;
            continue;
        }
        while (end < text.size() && !std::isspace((unsigned char)text[end]))
            end++;
        const std::string tok = text.substr(pos, end - pos);
        pos = end;
        // Raw bytes get no push header. The text "0x01 0x80" therefore appends 01 80, which the
        // interpreter reads as a push of the single byte 80, while a lone 0x4c gives a push cut
        // off after its opcode. A bare "0x" is too short for this branch and ends as an unknown
        // token.
        if (tok.size() > 2 && tok.compare(0, 2, "0x") == 0) {
            const valtype raw = ParseHex(tok.substr(2));
            script.insert(script.end(), raw.begin(), raw.end());
        } else if (tok.find_first_not_of("-0123456789") == std::string::npos && tok != "-") {
            // The digit test comes before the name lookup but needs the whole token to be digits
            // or minus signs, so 2DUP and 1ADD still reach the names. A single "-" is kept out
            // because stoll would throw on it with a less helpful message.
            script << (int64_t)std::stoll(tok);
        } else {
            auto it = names.find(tok);
            // A misspelt name throws, which fails the test at once. If it were skipped, a table
            // row expecting failure could pass for the wrong reason.
            if (it == names.end())
                throw std::runtime_error("unknown token " + tok);
            script << it->second;
        }
    }
    return script;
}

// A transaction with nInputs inputs and nOutputs outputs, all fields
// distinct so that every one of them could show up in a hash.
CTransaction MakeTx(unsigned int nInputs, unsigned int nOutputs)
{
    CTransaction tx;
    // Everything here is constant, so a given pair of counts gives the same transaction, and so
    // the same hashes, in every run.
    tx.nVersion = 1;
    tx.nTime = 1400000000;
    tx.nLockTime = 77;
    tx.strTxComment = "note";
    for (unsigned int i = 0; i < nInputs; i++) {
        // Input 2, for example, spends output 2 of hash 1002, carries OP_NOP and the number 22,
        // and has sequence 102. The sequence must not be 0: hash types that zero the other inputs'
        // sequences would then have no visible effect.
        CTxIn in(uint256(1000 + i), i, CScript() << OP_NOP << (int64_t)(i + 20), 100 + i);
        tx.vin.push_back(in);
    }
    for (unsigned int i = 0; i < nOutputs; i++) {
        CScript out;
        out.SetDestination(CKeyID(uint160(500 + i)));
        // Output 1 pays 2000 to key id 501, so no two outputs are alike and a mix-up of their
        // positions changes the hash.
        tx.vout.push_back(CTxOut(1000 * (i + 1), out));
    }
    return tx;
}

// A key from a fixed secret (every byte = seed), so runs are reproducible.
CKey FixedKey(unsigned char seed, bool fCompressed = true)
{
    // The secret is one byte repeated 32 times, so a different seed means a different key. Seed 0
    // cannot be used: zero is not a valid private key. The check below is an EXPECT because
    // GoogleTest's ASSERT macros work only in functions returning void.
    unsigned char secret[32];
    for (unsigned char& b : secret)
        b = seed;
    CKey key;
    key.Set(secret, secret + 32, fCompressed);
    EXPECT_TRUE(key.IsValid());
    return key;
}

// CheckSig and HaveKeys take keys as plain bytes, as they lie on the script stack; this copies
// them out of the key object, so the result does not depend on the local pub.
valtype KeyBytes(const CKey& key)
{
    const CPubKey pub = key.GetPubKey();
    return valtype(pub.begin(), pub.end());
}

// A signature of input nIn of tx over scriptCode, with its hash-type byte.
valtype SignInput(const CKey& key, const CScript& scriptCode, const CTransaction& tx, unsigned int nIn,
                  int nHashType)
{
    valtype sig;
    // The hash type enters twice: as the full integer inside the hash and as the last byte of the
    // signature. The checker sees just that byte, so use types from 0 to 255 here; a wider value
    // would be hashed in full but cut down when appended.
    EXPECT_TRUE(key.Sign(SignatureHash(scriptCode, tx, nIn, nHashType), sig));
    sig.push_back((unsigned char)nHashType);
    return sig;
}

// The copy a signature commits to, built literally step by step, and the
// hash of its serialization followed by the hash type.
uint256 ReferenceSignatureHash(const CScript& scriptCode, const CTransaction& txTo, unsigned int nIn, int nHashType)
{
    // Works on a copy, so txTo stays as it was. nIn must be below the number of inputs, and for
    // SINGLE also below the number of outputs: the value 1 that SignatureHash gives otherwise is
    // not modelled here, and the callers leave those combinations out.
    CTransaction txTmp(txTo);
    CScript code(scriptCode);
    // Separators go before the code is placed in the input, since they are not part of what is
    // signed.
    code.FindAndDelete(CScript(OP_CODESEPARATOR));
    for (CTxIn& in : txTmp.vin)
        in.scriptSig = CScript();
    // Must come after the loop that empties the scripts, or the script code would be wiped with
    // them. The other inputs stay in the copy with empty scripts.
    txTmp.vin[nIn].scriptSig = code;
    // The mask drops the high bits, so 0x22 and 0x82 both count as 2, NONE, and 0x41 counts as 1.
    // Every value whose low five bits are neither NONE nor SINGLE, such as 0, 4 or 0x1f, falls
    // through both branches and keeps all outputs and sequences, as ALL does.
    if ((nHashType & 0x1f) == SIGHASH_NONE) {
        txTmp.vout.clear();
        // The sequences of the other inputs are zeroed, so their owners may still change them; the
        // sequence of input nIn stays signed.
        for (unsigned int i = 0; i < txTmp.vin.size(); i++)
            if (i != nIn)
                txTmp.vin[i].nSequence = 0;
    } else if ((nHashType & 0x1f) == SIGHASH_SINGLE) {
        // Cuts off the outputs after the one with the input's own index. With nIn = 1 and three
        // outputs, two remain: output 0 is then set to null and output 1 is kept as it is. The
        // null ones hold the place, so the position is signed too.
        txTmp.vout.resize(nIn + 1);
        for (unsigned int i = 0; i < nIn; i++)
            txTmp.vout[i].SetNull();
        for (unsigned int i = 0; i < txTmp.vin.size(); i++)
            if (i != nIn)
                txTmp.vin[i].nSequence = 0;
    }
    // Has to be last, because the steps above find the signed input at nIn and this one moves it
    // to slot 0. For nIn = 2 of 3 inputs, input 2 is copied over input 0 and the other two are
    // dropped.
    if (nHashType & SIGHASH_ANYONECANPAY) {
        txTmp.vin[0] = txTmp.vin[nIn];
        txTmp.vin.resize(1);
    }
    CDataStream ss(SER_GETHASH, 0);
    // The whole integer follows the transaction, not just the byte kept in a signature. So 0xff
    // and -1 make the same copy but different hashes, the integer being written as ff 00 00 00 and
    // as ff ff ff ff.
    ss << txTmp << nHashType;
    return Hash(ss.begin(), ss.end());
}

// Sets -maxsigcachesize for one test and restores what was there.
class ScopedArg
{
public:
    // Despite its use in these tests, it works for any option name. The old value is read before
    // the new one is written, and the object must live as long as the new value is needed.
    ScopedArg(const std::string& name, const std::string& value) : strName(name)
    {
        auto it = mapArgs.find(name);
        // An option that was not set is different from one set to an empty text, so its presence
        // is remembered apart from its value.
        fHad = it != mapArgs.end();
        if (fHad)
            strOld = it->second;
        mapArgs[name] = value;
    }
    ~ScopedArg()
    {
        // An option that was absent is erased rather than set to an empty text, so code that asks
        // whether it is present sees the same state as before.
        if (fHad)
            mapArgs[strName] = strOld;
        else
            mapArgs.erase(strName);
    }

private:
    std::string strName;
    std::string strOld;
    // Whether the option existed before; strOld has a meaning only when this is true.
    bool fHad;
};

// One transaction with one input and one output, built on first use and shared by Eval and Verify.
// A signature must be made over this object's input 0 if Verify is to accept it.
const CTransaction& DummyTx()
{
    static const CTransaction tx = MakeTx(1, 1);
    return tx;
}

// Starts with an empty stack and reports whether the script ran without an error, not whether it
// left true: a script that ends with false on top still gives true here, unlike in Verify. When
// pstack is given it receives the stack as the script left it, also after a failure.
bool Eval(const CScript& script, std::vector<valtype>* pstack = nullptr)
{
    std::vector<valtype> stack;
    const bool fOk = EvalScript(stack, script, DummyTx(), 0, SCRIPT_VERIFY_NONE, 0);
    if (pstack)
        *pstack = stack;
    return fOk;
}

// Unlike Eval this also needs a true value on top at the end. The hash type passed is 0, which
// accepts whatever type byte a signature carries.
bool Verify(const CScript& scriptSig, const CScript& scriptPubKey, unsigned int flags = SCRIPT_VERIFY_NONE)
{
    return VerifyScript(scriptSig, scriptPubKey, DummyTx(), 0, flags, 0);
}

// Returned by value, so a test can join it to other scripts with + or append to it directly. A
// count of 0 gives an empty script.
CScript Repeat(opcodetype op, size_t n)
{
    CScript s;
    for (size_t i = 0; i < n; i++)
        s << op;
    return s;
}

using testutil::P2SH;

CScript PushScript(const CScript& script)
{
    // The cast selects the push of a byte vector, so the script arrives on the stack as one item
    // with a push header in front. That is how a redeem script is handed over in a scriptSig.
    return CScript() << static_cast<const valtype&>(script);
}

} // namespace

// ---------------------------------------------------------------------------
// Interpreter
// ---------------------------------------------------------------------------

TEST(ScriptEval, CastToBool)
{
    // An item is true when some byte is not zero, with one exception: 0x80 as the last byte, after
    // nothing but zeros, is a sign bit on zero. So 00 80 is false, while 80 00 is true, because
    // there the 0x80 is not the last byte and counts as 128.
    const struct {
        valtype item;
        bool fTrue;
    } cases[] = {
        {{}, false},          {{0x00}, false},       {{0x00, 0x00}, false}, {{0x80}, false},
        {{0x00, 0x80}, false}, {{0x80, 0x00}, true}, {{0x01}, true},        {{0x00, 0x00, 0x01}, true},
        {{0x81}, true},       {{0x80, 0x80}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CastToBool(c.item), c.fTrue) << HexStr(c.item);
}

TEST(ScriptEval, CastToBigNumLimitsAndNormalises)
{
    // Numbers are little-endian with the sign in the top bit of the last byte. 00 00 00 80 is thus
    // minus zero, which becomes plain zero and is written back as no bytes at all.
    EXPECT_EQ(CastToBigNum({0x00, 0x00, 0x00, 0x80}).getint(), 0);
    EXPECT_TRUE(CastToBigNum({0x00, 0x00, 0x00, 0x80}).getvch().empty());
    // The largest value that fits in four bytes: the top bit of the last byte belongs to the sign,
    // so 7f is the most that byte can hold.
    EXPECT_EQ(CastToBigNum({0xff, 0xff, 0xff, 0x7f}).getint(), 0x7fffffff);
    // 0x81 is the sign bit 0x80 together with the magnitude 1.
    EXPECT_EQ(CastToBigNum({0x81}).getint(), -1);
    // Operands are limited to 4 bytes unless the caller raises the limit, as the next line does
    // with 5. The size alone decides, whatever the value.
    EXPECT_THROW(CastToBigNum({1, 2, 3, 4, 5}), std::runtime_error);
    EXPECT_NO_THROW(CastToBigNum({1, 2, 3, 4, 5}, 5));

    std::vector<valtype> stack;
    // Popping an empty stack is reported as an exception, not left to undefined behaviour of the
    // vector.
    EXPECT_THROW(popstack(stack), std::runtime_error);
}

// Each row runs scriptSig, then scriptPubKey, through VerifyScript.
TEST(ScriptEval, OpcodeTable)
{
    // The scripts of a row share the main stack and nothing else is passed on: each must be well
    // formed by itself, so an IF cannot be opened in one and closed in the other. In a sig text
    // such as "1 2 3", the last number is the top of the stack.
    const struct {
        // Example: "0x04 0xffffff7f 1ADD" pushes 2147483647 and adds 1. The result 2147483648
        // needs a fifth byte, 00 00 00 80 00, because the top bit of the fourth is the sign. It
        // may be produced and compared, but the second 1ADD, in the pubkey text, cannot read it
        // and fails.
        const char* sig;
        // Example: "2 PICK" on 1 2 3 first pops the 2, then counts down from the 3 as item 0 and
        // copies the 1. "3 PICK" would need a fourth item and fails. ROLL counts alike but moves
        // the item instead of copying it, so the depth does not grow.
        const char* pubkey;
        // The verdict of the whole pair. The HASH160 row ends in EQUALVERIFY 1 for a reason: with
        // a plain EQUAL the script would have the script-hash form, the pushed empty item would be
        // run as the redeem script, and an empty redeem script leaves nothing on the stack and so
        // fails.
        bool fValid;
    } cases[] = {
        // Trivial and empty scripts.
        {"", "1", true},
        {"1", "", true},
        {"0", "", false},
        {"", "", false},
        {"1 2", "", true},
        {"0x01 0x80", "", false},  // negative zero is false
        {"0x02 0x8000", "", true}, // 80 00 is not

        // Conditionals.
        {"1", "IF 1 ENDIF", true},
        {"0", "IF 0 ELSE 1 ENDIF", true},
        {"0", "NOTIF 1 ENDIF", true},
        {"1", "IF 1 ELSE 0 ELSE 1 ENDIF", true},
        {"1", "IF 0 IF 2 ELSE 3 ENDIF ENDIF 3 EQUAL", true},
        {"0", "IF 0 IF 2 ELSE 3 ENDIF ELSE 4 ENDIF 4 EQUAL", true},
        {"1", "IF 1", false},      // unclosed
        {"", "1 ELSE 1", false},   // ELSE without IF
        {"", "1 ENDIF 1", false},  // ENDIF without IF
        {"", "IF 1 ENDIF", false}, // IF on an empty stack
        {"0", "IF RETURN ENDIF 1", true},
        {"0", "IF RESERVED VER 0xba 0xf9 0xfa 0xfb 0xfd 0xfe 0xff ENDIF 1", true},
        {"0", "IF VERIF ENDIF 1", false},
        {"0", "IF VERNOTIF ENDIF 1", false},
        {"0", "IF 0x4c ENDIF 1", false}, // a malformed push fails unexecuted too
        {"1", "RETURN", false},
        {"1", "RESERVED", false},
        {"1", "VER", false},
        {"1", "RESERVED1", false},
        {"1", "RESERVED2", false},
        {"1", "0xba", false},
        {"1", "0xfe", false},
        {"1", "0xff", false},
        {"1", "NOP NOP1 NOP2 NOP3 NOP4 NOP5 NOP6 NOP7 NOP8 NOP9 NOP10", true},
        {"1", "VERIFY 1", true},
        {"0", "VERIFY 1", false},
        {"", "VERIFY 1", false},

        // Stack operations.
        {"1 2", "2DUP 2 EQUALVERIFY 1 EQUALVERIFY 2 EQUALVERIFY 1 EQUAL", true},
        {"1 2 3", "3DUP 3 EQUALVERIFY 2 EQUALVERIFY 1 EQUALVERIFY 3 EQUALVERIFY 2 EQUALVERIFY 1 EQUAL", true},
        {"1 2 3 4", "2OVER 2 EQUALVERIFY 1 EQUALVERIFY DEPTH 4 EQUAL", true},
        {"1 2 3 4 5 6", "2ROT 2 EQUALVERIFY 1 EQUALVERIFY 6 EQUALVERIFY 5 EQUALVERIFY 4 EQUALVERIFY 3 EQUAL", true},
        {"1 2 3 4", "2SWAP 2 EQUALVERIFY 1 EQUALVERIFY 4 EQUALVERIFY 3 EQUAL", true},
        {"1 2 3", "ROT 1 EQUALVERIFY 3 EQUALVERIFY 2 EQUAL", true},
        {"1 2", "SWAP 1 EQUALVERIFY 2 EQUAL", true},
        {"1 2", "TUCK 2 EQUALVERIFY 1 EQUALVERIFY 2 EQUAL", true},
        {"1 2", "NIP 2 EQUALVERIFY DEPTH 0 EQUAL", true},
        {"1 2", "OVER 1 EQUALVERIFY 2 EQUALVERIFY 1 EQUAL", true},
        {"7", "DUP 7 EQUALVERIFY 7 EQUAL", true},
        {"1 2", "2DROP DEPTH 0 EQUAL", true},
        {"3", "IFDUP DEPTH 2 EQUALVERIFY 3 EQUAL", true},
        {"0", "IFDUP DEPTH 1 EQUALVERIFY 0 EQUAL", true},
        {"1 2 3", "DEPTH 3 EQUAL", true},
        {"5", "TOALTSTACK 6 FROMALTSTACK 5 EQUALVERIFY 6 EQUAL", true},
        {"'abc'", "SIZE 3 EQUALVERIFY 'abc' EQUAL", true},
        {"", "SIZE 1", false},
        // PICK and ROLL count from the item under n; n must be below the
        // items left after n is popped.
        {"1 2 3", "2 PICK 1 EQUALVERIFY DEPTH 3 EQUAL", true},
        {"1 2 3", "3 PICK", false},
        {"1 2 3", "-1 PICK", false},
        {"7", "0 PICK 7 EQUALVERIFY 7 EQUAL", true},
        {"1 2 3", "2 ROLL 1 EQUALVERIFY 3 EQUALVERIFY 2 EQUAL", true},
        {"1 2 3", "0 ROLL 3 EQUALVERIFY DEPTH 2 EQUAL", true},
        {"1 2 3", "3 ROLL", false},
        // Too few items fail.
        {"1", "2DUP", false},
        {"1 2", "3DUP", false},
        {"1 2 3", "2OVER", false},
        {"1 2 3 4 5", "2ROT", false},
        {"1 2 3", "2SWAP", false},
        {"1 2", "ROT", false},
        {"1", "SWAP", false},
        {"1", "TUCK", false},
        {"1", "NIP", false},
        {"1", "OVER", false},
        {"", "DUP", false},
        {"", "DROP 1", false},
        {"1", "2DROP 1", false},
        {"", "IFDUP", false},
        {"", "TOALTSTACK 1", false},
        {"1", "FROMALTSTACK", false},
        {"1", "PICK", false},

        // Equality and arithmetic.
        {"'a'", "'a' EQUAL", true},
        {"'a'", "'b' EQUAL", false},
        {"'a'", "'b' EQUAL NOT", true}, // EQUAL pushes false and goes on
        {"'a'", "'b' EQUALVERIFY 1", false},
        {"0x01 0x00", "0 EQUAL", false},  // bytes differ ...
        {"0x01 0x00", "0 NUMEQUAL", true}, // ... numbers do not
        {"2 3", "ADD 5 EQUAL", true},
        {"2 3", "SUB -1 EQUAL", true},
        {"-5", "ABS 5 EQUAL", true},
        {"-5", "NEGATE 5 EQUAL", true},
        {"5", "1ADD 6 EQUAL", true},
        {"5", "1SUB 4 EQUAL", true},
        {"0", "NOT", true},
        {"5", "NOT 0 EQUAL", true},
        {"0", "0NOTEQUAL 0 EQUAL", true},
        {"-3", "0NOTEQUAL 1 EQUAL", true},
        {"1 0", "BOOLAND 0 EQUAL", true},
        {"2 3", "BOOLAND 1 EQUAL", true},
        {"1 0", "BOOLOR 1 EQUAL", true},
        {"0 0", "BOOLOR 0 EQUAL", true},
        {"4 4", "NUMEQUALVERIFY 1", true},
        {"4 5", "NUMEQUALVERIFY 1", false},
        {"4 5", "NUMNOTEQUAL", true},
        {"4 5", "LESSTHAN", true},
        {"5 4", "LESSTHAN", false},
        {"5 4", "GREATERTHAN", true},
        {"4 4", "LESSTHANOREQUAL", true},
        {"4 4", "GREATERTHANOREQUAL", true},
        {"4 9", "MIN 4 EQUAL", true},
        {"4 9", "MAX 9 EQUAL", true},
        {"3 3 5", "WITHIN", true},  // min <= x
        {"5 3 5", "WITHIN", false}, // x < max
        {"2 3 5", "WITHIN NOT", true},
        {"1", "ADD", false},
        {"1 2", "WITHIN", false},
        // Numeric operands: 4 bytes are read, 5 are not; results may be 5.
        {"0x04 0xffffff7f", "1ADD 0x05 0x0000008000 EQUAL", true},
        {"0x04 0xffffff7f 1ADD", "1ADD", false},
        {"0x05 0x0100000000", "1ADD", false},
        {"0x04 0x00000080", "0 NUMEQUAL", true},
        {"0x04 0x00000080", "NOT", true},

        // Digests of the empty item.
        {"0", "RIPEMD160 0x14 0x9c1185a5c5e9fc54612808977ee8f548b2258d31 EQUAL", true},
        {"0", "SHA1 0x14 0xda39a3ee5e6b4b0d3255bfef95601890afd80709 EQUAL", true},
        {"0", "SHA256 0x20 0xe3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 EQUAL", true},
        {"0", "HASH160 0x14 0xb472a266d0bd89c13706a4132ccfb16f7c3b9fcb EQUALVERIFY 1", true}, // not the P2SH shape
        {"0", "HASH256 0x20 0x5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456 EQUAL", true},
        {"", "SHA256", false},

        // Multisignature checks without signatures.
        {"0 0 0", "CHECKMULTISIG", true}, // 0-of-0 with the extra item
        {"0 0", "CHECKMULTISIG", false},  // without it
        {"0 0 'k1' 'k2' 2", "CHECKMULTISIG", true},
        {"'anything' 0 'k1' 1", "CHECKMULTISIG", true}, // extra item never inspected
        {"0 0 21", "CHECKMULTISIG", false},
        {"0 0 -1", "CHECKMULTISIG", false},
        {"0 2 'k1' 1", "CHECKMULTISIG", false}, // more signatures than keys
        {"0 0 'k1' 1", "CHECKMULTISIGVERIFY 1", true},
        {"", "CHECKMULTISIG", false},
        // Signature checks that fail push false and go on.
        {"0 'key'", "CHECKSIG NOT", true},
        {"0 'key'", "CHECKSIGVERIFY 1", false},
        {"0", "CHECKSIG", false},
    };
    for (const auto& c : cases) {
        // A text that does not parse throws and ends the test, so rows below a misspelt one are
        // not run.
        const CScript sig = ParseScript(c.sig);
        const CScript pubkey = ParseScript(c.pubkey);
        EXPECT_EQ(Verify(sig, pubkey), c.fValid) << "sig: " << c.sig << " | pubkey: " << c.pubkey;
    }
}

// Why a script failed: each failure names its reason, and a failing script
// still returns false through the signature without one.
TEST(ScriptEval, FailureReasons)
{
    // OP_1 is not counted, so the 202 NOPs alone pass the limit of 201 by one.
    CScript tooManyOps = CScript() << OP_1;
    for (int i = 0; i < 202; i++)
        tooManyOps << OP_NOP;
    // One item more than the 1000 the stack may hold. Pushes of OP_1 do not count as operations,
    // so the stack limit is what stops this script.
    CScript tooManyItems;
    for (int i = 0; i < 1001; i++)
        tooManyItems << OP_1;
    // From the bottom: the extra item, a signature count of 0, the 21 keys and the key count 21,
    // one above the limit of 20. valtype(33, 2) is 33 bytes of value 2, not the two bytes 33 and
    // 2.
    CScript manyKeys = ParseScript("0 0");
    for (int i = 0; i < 21; i++)
        manyKeys << valtype(33, 2);
    manyKeys << (int64_t)21 << OP_CHECKMULTISIG;

    const struct {
        CScript script;
        // Some scripts break more than one rule, and the expected reason then fixes which check
        // comes first. The push of 10,000 bytes is too long both as an element and, with OP_1 and
        // its header, as a script; the script size must be the one reported.
        ScriptError serror;
    } cases[] = {
        {ParseScript("1"), SCRIPT_ERR_OK},
        {ParseScript("1 0 IF RETURN VER ENDIF"), SCRIPT_ERR_OK},
        {CScript() << OP_1 << valtype(10000, 1), SCRIPT_ERR_SCRIPT_SIZE},
        {ParseScript("1 0x4c"), SCRIPT_ERR_BAD_PUSH},
        {CScript() << valtype(521, 1), SCRIPT_ERR_PUSH_SIZE},
        {tooManyOps, SCRIPT_ERR_OP_COUNT},
        {tooManyItems, SCRIPT_ERR_STACK_SIZE},
        {ParseScript("0 IF CAT ENDIF 1"), SCRIPT_ERR_DISABLED_OPCODE},
        {ParseScript("1 RESERVED"), SCRIPT_ERR_BAD_OPCODE},
        {ParseScript("0 IF VERIF ENDIF 1"), SCRIPT_ERR_BAD_OPCODE},
        {ParseScript("1 0xba"), SCRIPT_ERR_BAD_OPCODE},
        {ParseScript("1 RESERVED2"), SCRIPT_ERR_BAD_OPCODE},
        {ParseScript("1 RETURN"), SCRIPT_ERR_OP_RETURN},
        {ParseScript("1 IF 1"), SCRIPT_ERR_UNBALANCED_CONDITIONAL},
        {ParseScript("1 ELSE"), SCRIPT_ERR_UNBALANCED_CONDITIONAL},
        {ParseScript("IF 1 ENDIF"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {ParseScript("1 2 3 PICK"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {ParseScript("1 ROT"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {ParseScript("1 FROMALTSTACK"), SCRIPT_ERR_INVALID_ALTSTACK_OPERATION},
        {ParseScript("0x05 0x0102030405 1ADD"), SCRIPT_ERR_NUMBER_SIZE},
        {ParseScript("1 0x05 0x0102030405 0 WITHIN"), SCRIPT_ERR_NUMBER_SIZE},
        {ParseScript("0 VERIFY"), SCRIPT_ERR_VERIFY},
        {ParseScript("1 2 EQUALVERIFY"), SCRIPT_ERR_EQUALVERIFY},
        {ParseScript("1 2 NUMEQUALVERIFY"), SCRIPT_ERR_NUMEQUALVERIFY},
        {ParseScript("0 0 CHECKSIGVERIFY"), SCRIPT_ERR_CHECKSIGVERIFY},
        {ParseScript("0 0x01 0x00 1 0x21 0x020202020202020202020202020202020202020202020202020202020202020202 1 "
                     "CHECKMULTISIGVERIFY"),
         SCRIPT_ERR_CHECKMULTISIGVERIFY},
        {manyKeys, SCRIPT_ERR_PUBKEY_COUNT},
        {ParseScript("0 2 0 CHECKMULTISIG"), SCRIPT_ERR_SIG_COUNT},
    };
    for (const auto& c : cases) {
        std::vector<valtype> stack;
        // Starts at a value no row expects, so a run that forgets to set the reason shows up, also
        // for the rows that succeed and must report OK.
        ScriptError serror = SCRIPT_ERR_UNKNOWN;
        const bool fOk = EvalScript(stack, c.script, DummyTx(), 0, SCRIPT_VERIFY_NONE, 0, &serror);
        EXPECT_EQ(serror, c.serror) << ScriptErrorString(serror) << " instead of " << ScriptErrorString(c.serror)
                                    << " for " << c.script.ToString();
        EXPECT_EQ(fOk, c.serror == SCRIPT_ERR_OK) << c.script.ToString();
        std::vector<valtype> stack2;
        // A second stack is needed because the first run left its items behind. The verdict must
        // not depend on whether the caller asks for a reason.
        EXPECT_EQ(EvalScript(stack2, c.script, DummyTx(), 0, SCRIPT_VERIFY_NONE, 0), fOk);
    }
    EXPECT_STREQ(ScriptErrorString(SCRIPT_ERR_UNBALANCED_CONDITIONAL), "unbalanced conditional");
}

TEST(ScriptEval, DisabledOpcodesFailEvenUnexecuted)
{
    const opcodetype disabled[] = {OP_CAT, OP_SUBSTR, OP_LEFT,  OP_RIGHT, OP_INVERT, OP_AND,    OP_OR,    OP_XOR,
                                   OP_2MUL, OP_2DIV, OP_MUL,  OP_DIV,   OP_MOD,    OP_LSHIFT, OP_RSHIFT};
    for (opcodetype op : disabled) {
        // The branch is not taken, so the opcode is refused just for being in the script.
        EXPECT_FALSE(Eval(CScript() << OP_0 << OP_IF << op << OP_ENDIF << OP_1)) << GetOpName(op);
        // Two items are on the stack, so an opcode with two operands, such as OP_AND, cannot fail
        // here for lack of them.
        EXPECT_FALSE(Eval(CScript() << OP_1 << OP_1 << op)) << GetOpName(op);
    }
}

TEST(ScriptEval, EmptyScriptLeavesTheStack)
{
    // The top item is empty, which reads as false. EvalScript must still return true, since
    // judging the top item is left to its caller.
    std::vector<valtype> stack = {{1, 2}, {}};
    const std::vector<valtype> before = stack;
    EXPECT_TRUE(EvalScript(stack, CScript(), DummyTx(), 0, 0, 0));
    EXPECT_EQ(stack, before);
}

TEST(ScriptEval, ScriptSizeLimit)
{
    // OP_1, then 19 times (push of 520 bytes, OP_DROP), then one push that
    // brings the script to exactly 10,000 bytes.
    auto build = [](size_t nTail) {
        CScript s;
        s << OP_1;
        // A push of 520 bytes needs a header of 3, so each round adds 3 + 520 + 1 = 524 bytes.
        // After OP_1 and 19 rounds the script has 1 + 9956 = 9957. The drops keep the stack small
        // and count as 19 operations, so no other limit interferes.
        for (int i = 0; i < 19; i++)
            s << valtype(520, 0x01) << OP_DROP;
        s << valtype(nTail, 0x01);
        return s;
    };
    const CScript exact = build(42);
    // The tail of 42 bytes adds 43 with its one-byte header: 9957 + 43 = 10000. The size is
    // asserted because the test would say nothing about the limit if the encoding of a push gave
    // another length.
    ASSERT_EQ(exact.size(), 10000u);
    EXPECT_TRUE(Eval(exact));
    const CScript over = build(43);
    ASSERT_EQ(over.size(), 10001u);
    EXPECT_FALSE(Eval(over));

    // Refused before any opcode runs: nothing reaches the stack.
    std::vector<valtype> stack;
    EXPECT_FALSE(EvalScript(stack, CScript() << OP_1 << valtype(10000, 1), DummyTx(), 0, 0, 0));
    EXPECT_TRUE(stack.empty());
}

TEST(ScriptEval, ElementSizeLimit)
{
    EXPECT_TRUE(Eval(CScript() << valtype(520, 1)));
    EXPECT_FALSE(Eval(CScript() << valtype(521, 1)));
    // The size of a push is checked while the script is read, so 521 bytes fail even in a branch
    // that is not taken, as the next line shows.
    EXPECT_TRUE(Eval(CScript() << OP_0 << OP_IF << valtype(520, 1) << OP_ENDIF << OP_1));
    EXPECT_FALSE(Eval(CScript() << OP_0 << OP_IF << valtype(521, 1) << OP_ENDIF << OP_1));
}

TEST(ScriptEval, OpCountLimit)
{
    const CScript one = CScript() << OP_1;
    // OP_0 is a push and costs nothing, but IF and the later ENDIF count one each. That leaves
    // room for 199 NOPs: 1 + 199 + 1 = 201.
    const CScript unexecuted = CScript() << OP_0 << OP_IF;
    const CScript endif = CScript() << OP_ENDIF << OP_1;

    // Executed: 201 counted opcodes pass, 202 fail. Pushes and OP_1..OP_16
    // do not count.
    EXPECT_TRUE(Eval(one + Repeat(OP_NOP, 201) + Repeat(OP_16, 300)));
    EXPECT_FALSE(Eval(one + Repeat(OP_NOP, 202)));

    // Unexecuted opcodes count too: IF + n NOPs + ENDIF.
    EXPECT_TRUE(Eval(unexecuted + Repeat(OP_NOP, 199) + endif));
    EXPECT_FALSE(Eval(unexecuted + Repeat(OP_NOP, 200) + endif));

    // A multisignature check adds its key count: with 20 keys it counts 21.
    CScript multisig;
    // The extra item and a signature count of 0 come first, so the check succeeds without any
    // signature and the count of operations alone decides the result.
    multisig << OP_0 << OP_0;
    for (int i = 0; i < 20; i++)
        multisig << valtype(33, 2);
    multisig << (int64_t)20 << OP_CHECKMULTISIG;
    EXPECT_TRUE(Eval(Repeat(OP_NOP, 180) + multisig));  // 180 + 21 = 201
    // The 181 NOPs and the opcode itself make 182, still within the limit; adding the 20 keys
    // gives 202 and fails.
    EXPECT_FALSE(Eval(Repeat(OP_NOP, 181) + multisig)); // 202
}

TEST(ScriptEval, StackSizeLimit)
{
    EXPECT_TRUE(Eval(Repeat(OP_1, 1000)));
    // The limit is inclusive: 1000 items pass and one more fails.
    EXPECT_FALSE(Eval(Repeat(OP_1, 1001)));
    // The alternate stack counts too.
    EXPECT_TRUE(Eval(Repeat(OP_1, 999) << OP_TOALTSTACK << OP_1));
    // Moving an item to the alternate stack frees nothing: 999 and 1 are still 1000 items, and the
    // last OP_1 makes 1001.
    EXPECT_FALSE(Eval(Repeat(OP_1, 1000) << OP_TOALTSTACK << OP_1));
    // The limit is checked after the opcode: a 1,001st item fails even when
    // dropped at once.
    EXPECT_FALSE(Eval(Repeat(OP_1, 1000) << OP_DUP << OP_DROP));
}

TEST(ScriptEval, PayToScriptHash)
{
    const CScript redeemTrue = ParseScript("1");
    // Needs two arguments from the scriptSig. With 2 and 3 the sum is 5 and the result true; with
    // 2 and 2 it is 4 and the result false.
    const CScript redeemAdd = ParseScript("ADD 5 EQUAL");
    // A row must pass two stages: the pushed script has to match the hash, and then that script is
    // run on the items left under it. DROP fails in the second stage because nothing is left once
    // the redeem script itself has been taken off the stack.
    const struct {
        CScript sig;
        CScript pubkey;
        bool fValid;
        const char* what;
    } cases[] = {
        {PushScript(redeemTrue), P2SH(redeemTrue), true, "redeem script true"},
        {CScript() << OP_2 << OP_3 << static_cast<const valtype&>(redeemAdd), P2SH(redeemAdd), true,
         "redeem script takes its arguments"},
        {CScript() << OP_2 << OP_2 << static_cast<const valtype&>(redeemAdd), P2SH(redeemAdd), false,
         "redeem script false"},
        {CScript() << OP_NOP << static_cast<const valtype&>(redeemTrue), P2SH(redeemTrue), false,
         "non-push scriptSig refused though both scripts succeed"},
        {PushScript(ParseScript("0")), P2SH(ParseScript("0")), false, "redeem script leaves false"},
        {PushScript(ParseScript("DROP")), P2SH(ParseScript("DROP")), false, "redeem script fails"},
        {PushScript(CScript()), P2SH(CScript()), false, "empty redeem script leaves an empty stack"},
        {PushScript(redeemAdd), P2SH(redeemTrue), false, "hash mismatch"},
        {CScript(), P2SH(redeemTrue), false, "nothing to hash"},
    };
    for (const auto& c : cases) {
        // The verdict must be the same without any flag: evaluation of the redeem script does not
        // have to be switched on by the caller.
        for (unsigned int flags : {0u, (unsigned int)SCRIPT_VERIFY_NOCACHE, STANDARD_SCRIPT_VERIFY_FLAGS})
            EXPECT_EQ(Verify(c.sig, c.pubkey, flags), c.fValid) << c.what << " flags " << flags;
    }
}

// ---------------------------------------------------------------------------
// Signature checks inside scripts
// ---------------------------------------------------------------------------

TEST(ScriptCheckSig, PayToPubKeyAndKeyHash)
{
    const CTransaction& tx = DummyTx();
    const CKey key = FixedKey(1);
    const CKey other = FixedKey(2);

    const CScript p2pk = CScript() << key.GetPubKey() << OP_CHECKSIG;
    // There is no separator in this script, so the signed code is the whole output script.
    const valtype sig = SignInput(key, p2pk, tx, 0, SIGHASH_ALL);
    EXPECT_TRUE(Verify(CScript() << sig, p2pk));
    EXPECT_FALSE(Verify(CScript() << SignInput(other, p2pk, tx, 0, SIGHASH_ALL), p2pk));
    valtype badSig = sig;
    // Byte 10 lies inside the first number of the encoded signature. The type byte at the end is
    // untouched, so it is the signature itself that fails and not the choice of hash type.
    badSig[10] ^= 1;
    EXPECT_FALSE(Verify(CScript() << badSig, p2pk));

    // A signature commits to the input index.
    const CTransaction tx2 = MakeTx(2, 1);
    const valtype sig0 = SignInput(key, p2pk, tx2, 0, SIGHASH_ALL);
    EXPECT_TRUE(VerifyScript(CScript() << sig0, p2pk, tx2, 0, 0, 0));
    // The same signature fails for input 1, because there the script code is placed in the other
    // input of the copy, which gives a different hash.
    EXPECT_FALSE(VerifyScript(CScript() << sig0, p2pk, tx2, 1, 0, 0));

    CScript p2pkh;
    p2pkh.SetDestination(key.GetPubKey().GetID());
    const valtype sigh = SignInput(key, p2pkh, tx, 0, SIGHASH_ALL);
    // The key is pushed last and so lies on top, where the output script duplicates and hashes it.
    // With the other key the hash comparison fails before a signature is checked.
    EXPECT_TRUE(Verify(CScript() << sigh << key.GetPubKey(), p2pkh));
    EXPECT_FALSE(Verify(CScript() << sigh << other.GetPubKey(), p2pkh));

    // nHashType passed to VerifyScript must match the signature's byte.
    EXPECT_TRUE(VerifyScript(CScript() << sig, p2pk, tx, 0, 0, SIGHASH_ALL));
    EXPECT_FALSE(VerifyScript(CScript() << sig, p2pk, tx, 0, 0, SIGHASH_NONE));
}

TEST(ScriptCheckSig, CodeSeparatorStartsTheSignedCode)
{
    const CTransaction& tx = DummyTx();
    const CKey key = FixedKey(3);
    // The executed separator sits between the key and OP_CHECKSIG, so the
    // script code is OP_CHECKSIG alone.
    const CScript scriptPubKey = CScript() << key.GetPubKey() << OP_CODESEPARATOR << OP_CHECKSIG;
    const valtype sigTail = SignInput(key, CScript() << OP_CHECKSIG, tx, 0, SIGHASH_ALL);
    // Signing the whole script still drops the separator, which leaves the key push and
    // OP_CHECKSIG. The interpreter hashes OP_CHECKSIG alone, so this signature must not fit.
    const valtype sigWhole = SignInput(key, scriptPubKey, tx, 0, SIGHASH_ALL);
    EXPECT_TRUE(Verify(CScript() << sigTail, scriptPubKey));
    EXPECT_FALSE(Verify(CScript() << sigWhole, scriptPubKey));

    // An unexecuted separator does not move the start.
    const CScript skipped =
        CScript() << key.GetPubKey() << OP_0 << OP_IF << OP_CODESEPARATOR << OP_ENDIF << OP_CHECKSIG;
    // The signed code starts at the beginning of the script here. The separator is still deleted
    // for hashing, on both sides, so the same text can be given to SignInput unchanged.
    EXPECT_TRUE(Verify(CScript() << SignInput(key, skipped, tx, 0, SIGHASH_ALL), skipped));
}

TEST(ScriptCheckSig, SignaturePushIsRemovedFromTheSignedCode)
{
    const CTransaction& tx = DummyTx();
    const CKey key = FixedKey(4);
    // The output script carries a copy of the signature's push; the
    // signature commits to the script without it.
    const CScript codeWithout = CScript() << OP_DROP << key.GetPubKey() << OP_CHECKSIG;
    // The signature has to be made before the script that will contain it. This works because the
    // push of the signature is cut out of the code before hashing.
    const valtype sig = SignInput(key, codeWithout, tx, 0, SIGHASH_ALL);
    // The copy is pushed and at once removed by the OP_DROP, so the stack is the same as without
    // it. What differs is the script text, from which the checker has to delete the push to get
    // codeWithout back.
    const CScript scriptPubKey = (CScript() << sig) + codeWithout;
    EXPECT_TRUE(Verify(CScript() << sig, scriptPubKey));
}

TEST(ScriptCheckSig, MultisigNeedsKeyOrder)
{
    const CTransaction& tx = DummyTx();
    // Three different keys, placed in the script in this order; the signatures below are valid one
    // by one, so only their order and number decide.
    const CKey k1 = FixedKey(5), k2 = FixedKey(6), k3 = FixedKey(7);
    CScript multisig;
    multisig.SetMultisig(2, {k1.GetPubKey(), k2.GetPubKey(), k3.GetPubKey()});
    const valtype s1 = SignInput(k1, multisig, tx, 0, SIGHASH_ALL);
    const valtype s2 = SignInput(k2, multisig, tx, 0, SIGHASH_ALL);
    const valtype s3 = SignInput(k3, multisig, tx, 0, SIGHASH_ALL);

    EXPECT_TRUE(Verify(CScript() << OP_0 << s1 << s2, multisig));
    EXPECT_TRUE(Verify(CScript() << OP_0 << s1 << s3, multisig));
    EXPECT_TRUE(Verify(CScript() << OP_0 << s2 << s3, multisig));
    // Signatures and keys are walked in the same direction, and a key once passed is not tried
    // again. After s2 has used k2, the key k1 is out of reach for s1.
    EXPECT_FALSE(Verify(CScript() << OP_0 << s2 << s1, multisig));
    // A key counts for one signature at most, so the same signature given twice does not make two.
    EXPECT_FALSE(Verify(CScript() << OP_0 << s1 << s1, multisig));
    EXPECT_FALSE(Verify(CScript() << s1 << s2, multisig)); // no extra item
    // The extra item is never inspected, whatever the flags.
    for (unsigned int flags : {0u, (unsigned int)SCRIPT_VERIFY_NULLDUMMY})
        EXPECT_TRUE(Verify(CScript() << OP_1 << s1 << s2, multisig, flags));

    // A failed multisignature check pushes false and the script goes on.
    CScript negated = multisig;
    negated << OP_NOT;
    EXPECT_TRUE(Verify(CScript() << OP_0 << s2 << s1, negated));
}

// ---------------------------------------------------------------------------
// Signature hashing
// ---------------------------------------------------------------------------

TEST(SignatureHash, MatchesTheLiteralCopyForEveryHashType)
{
    const CTransaction tx = MakeTx(3, 3);
    const CScript code = ParseScript("DUP HASH160 0x14 0x0102030405060708090a0b0c0d0e0f1011121314 EQUALVERIFY CHECKSIG");
    // The values mix the base types with extra bits: 0x21 reads as ALL, 0x23 as SINGLE, and 0x80
    // is ANYONECANPAY with base 0. 0xff and -1 share base 0x1f and ANYONECANPAY but differ in the
    // four bytes hashed. With as many outputs as inputs, SINGLE has an output for each input.
    const int hashTypes[] = {0, 1, 2, 3, 4, 0x1f, 0x21, 0x23, 0x80, 0x81, 0x82, 0x83, 0xff, -1};
    for (int nHashType : hashTypes) {
        for (unsigned int nIn = 0; nIn < tx.vin.size(); nIn++)
            EXPECT_EQ(SignatureHash(code, tx, nIn, nHashType), ReferenceSignatureHash(code, tx, nIn, nHashType))
                << "type " << nHashType << " input " << nIn;
    }
    // SINGLE on the last input with as many outputs as inputs.
    const CTransaction tx2 = MakeTx(2, 2);
    EXPECT_EQ(SignatureHash(code, tx2, 1, SIGHASH_SINGLE), ReferenceSignatureHash(code, tx2, 1, SIGHASH_SINGLE));
}

// What each hash type commits to: change one part of the transaction and
// see whether a signature of input 1 would still hold.
TEST(SignatureHash, CommitmentsByHashType)
{
    const CTransaction base = MakeTx(3, 3);
    const CScript code = CScript() << OP_1;
    // The middle input of three, so that there are inputs and outputs both before and after its
    // own index.
    const unsigned int nIn = 1;

    // A lambda without captures converts to this plain function pointer, so each change can stand
    // in the table row.
    typedef void (*Change)(CTransaction&);
    const struct {
        const char* what;
        Change change;
        // In the order of types below. "earlier output" is false for SINGLE because that output is
        // set to null in the copy, "later output" because it is cut off. The scriptSig rows are
        // false throughout: input scripts are emptied or replaced by the script code before
        // hashing.
        bool all, none, single, anyAll, anyNone, anySingle; // whether the hash changes
    } cases[] = {
        {"nTime", [](CTransaction& t) { t.nTime++; }, true, true, true, true, true, true},
        {"comment", [](CTransaction& t) { t.strTxComment = "other"; }, true, true, true, true, true, true},
        {"nLockTime", [](CTransaction& t) { t.nLockTime++; }, true, true, true, true, true, true},
        {"nVersion", [](CTransaction& t) { t.nVersion++; }, true, true, true, true, true, true},
        {"own sequence", [](CTransaction& t) { t.vin[1].nSequence++; }, true, true, true, true, true, true},
        {"own prevout", [](CTransaction& t) { t.vin[1].prevout.n++; }, true, true, true, true, true, true},
        {"own scriptSig", [](CTransaction& t) { t.vin[1].scriptSig << OP_1; }, false, false, false, false, false,
         false},
        {"other scriptSig", [](CTransaction& t) { t.vin[0].scriptSig << OP_1; }, false, false, false, false, false,
         false},
        {"other sequence", [](CTransaction& t) { t.vin[0].nSequence++; }, true, false, false, false, false, false},
        {"other prevout", [](CTransaction& t) { t.vin[2].prevout.n++; }, true, true, true, false, false, false},
        {"added input", [](CTransaction& t) { t.vin.push_back(t.vin[0]); }, true, true, true, false, false, false},
        {"earlier output", [](CTransaction& t) { t.vout[0].nValue++; }, true, false, false, true, false, false},
        {"own output", [](CTransaction& t) { t.vout[1].nValue++; }, true, false, true, true, false, true},
        {"later output", [](CTransaction& t) { t.vout[2].scriptPubKey << OP_1; }, true, false, false, true, false,
         false},
        {"added output", [](CTransaction& t) { t.vout.push_back(t.vout[0]); }, true, false, false, true, false,
         false},
    };
    // The order must match the six flags of a row and the array expect; a new hash type has to be
    // added in all three places.
    const int types[] = {SIGHASH_ALL, SIGHASH_NONE, SIGHASH_SINGLE, SIGHASH_ALL | SIGHASH_ANYONECANPAY,
                         SIGHASH_NONE | SIGHASH_ANYONECANPAY, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY};
    for (const auto& c : cases) {
        // A fresh copy for each row, so the changes do not add up.
        CTransaction changed = base;
        c.change(changed);
        const bool expect[] = {c.all, c.none, c.single, c.anyAll, c.anyNone, c.anySingle};
        for (int i = 0; i < 6; i++) {
            // Equal hashes are as much a result as different ones: they show that a signature of
            // this type would survive the change.
            const bool fChanged = SignatureHash(code, base, nIn, types[i]) != SignatureHash(code, changed, nIn, types[i]);
            EXPECT_EQ(fChanged, expect[i]) << c.what << " type " << types[i];
        }
    }
}

TEST(SignatureHash, HashTypeValueIsHashedButBaseDecidesTheCopy)
{
    const CTransaction tx = MakeTx(2, 2);
    const CScript code = CScript() << OP_1;
    // 0 and 4 keep everything as ALL does, but the 4-byte value is hashed.
    const uint256 h0 = SignatureHash(code, tx, 0, 0);
    const uint256 h1 = SignatureHash(code, tx, 0, SIGHASH_ALL);
    const uint256 h4 = SignatureHash(code, tx, 0, 4);
    EXPECT_NE(h0, h1);
    EXPECT_NE(h4, h1);
    EXPECT_NE(h0, h4);
    // 0x22 has base NONE: a changed output leaves it unchanged.
    CTransaction changed = tx;
    changed.vout[0].nValue++;
    EXPECT_EQ(SignatureHash(code, tx, 0, 0x22), SignatureHash(code, changed, 0, 0x22));
    // The counterpart to the line above: 4 is an unknown base and keeps all outputs, so the
    // changed value shows in the hash.
    EXPECT_NE(SignatureHash(code, tx, 0, 4), SignatureHash(code, changed, 0, 4));
}

TEST(SignatureHash, CodeSeparatorsOnlyAtOperationBoundariesAreRemoved)
{
    const CTransaction tx = MakeTx(1, 1);
    const CScript plain = ParseScript("DUP 0x01 0xab DROP");
    // Separators stand at the start, directly before a push, after it and at the end, so each kind
    // of boundary is covered.
    const CScript separated = ParseScript("CODESEPARATOR DUP CODESEPARATOR 0x01 0xab CODESEPARATOR DROP CODESEPARATOR");
    EXPECT_EQ(SignatureHash(separated, tx, 0, SIGHASH_ALL), SignatureHash(plain, tx, 0, SIGHASH_ALL));
    // The ab inside the push is data and stays.
    const CScript withoutData = ParseScript("DUP DROP");
    EXPECT_NE(SignatureHash(plain, tx, 0, SIGHASH_ALL), SignatureHash(withoutData, tx, 0, SIGHASH_ALL));
}

// A hasher's hash of every input, for every hash type and script code, is
// the hash of the literal copy; also after the input scripts changed (which
// signing does while the hasher is in use), with a count of inputs and a
// script code of several length bytes, and out of range.
TEST(SignatureHash, AHasherGivesTheHashOfTheLiteralCopy)
{
    const int hashTypes[] = {0, 1, 2, 3, 4, 0x1f, 0x21, 0x23, 0x41, 0x80, 0x81, 0x82, 0x83, 0xff, -1, 0x7fffffff};
    const CScript codes[] = {
        CScript(),
        ParseScript("DUP HASH160 0x14 0x0102030405060708090a0b0c0d0e0f1011121314 EQUALVERIFY CHECKSIG"),
        ParseScript("CODESEPARATOR DUP CODESEPARATOR 0x01 0xab CODESEPARATOR DROP CODESEPARATOR"),
        CScript() << valtype(300, 0xcd) << OP_DROP, // a script of 3 length bytes
    };
    // Input count 260 no longer fits the one-byte form of a serialized length, which ends at 252.
    // In the shapes with more inputs than outputs, some inputs have no output for SINGLE.
    const struct {
        unsigned int nInputs, nOutputs;
    } shapes[] = {{1, 1}, {3, 3}, {5, 2}, {260, 2}};
    for (const auto& shape : shapes) {
        // Not const, because its input scripts are changed while the hasher is in use.
        CTransaction tx = MakeTx(shape.nInputs, shape.nOutputs);
        const CSignatureHasher hasher(tx);
        // The hasher refers to the caller's transaction and does not copy it, so tx must outlive
        // the hasher.
        EXPECT_EQ(&hasher.Transaction(), &tx);
        // The same hasher serves both rounds; making a new one after the change would hide hashes
        // that depend on the old scripts.
        for (int nChange = 0; nChange < 2; nChange++) {
            if (nChange == 1) {
                // What signing changes: the input scripts only.
                for (CTxIn& in : tx.vin)
                    in.scriptSig = CScript() << valtype(72, 0x30) << valtype(33, 0x02);
                // One script is left empty, so the inputs no longer have scripts of equal length.
                tx.vin[0].scriptSig.clear();
            }
            // Of the 260 inputs, numbers 0, 1, 2, 130, 258 and 259 are hashed; the reference
            // copies the whole transaction each time, so doing all of them would be slow.
            for (unsigned int nIn = 0; nIn < shape.nInputs; nIn++) {
                // Of a long transaction, its ends and its middle.
                if (shape.nInputs > 10 && nIn > 2 && nIn != shape.nInputs / 2 && nIn < shape.nInputs - 2)
                    continue;
                for (const CScript& code : codes) {
                    for (int nHashType : hashTypes) {
                        // The reference cannot answer here: it would keep an output that does not
                        // exist. The out-of-range result is checked separately after the loop.
                        if ((nHashType & 0x1f) == SIGHASH_SINGLE && nIn >= shape.nOutputs)
                            continue; // no copy: the value 1, below
                        EXPECT_EQ(hasher.SignatureHash(code, nIn, nHashType),
                                  ReferenceSignatureHash(code, tx, nIn, nHashType))
                            << shape.nInputs << " inputs, input " << nIn << ", type " << nHashType << ", code "
                            << code.size() << " bytes" << (nChange ? ", scripts changed" : "");
                    }
                }
            }
        }
    }

    // Three inputs and two outputs give both errors: input 3 does not exist, and input 2 exists
    // but has no output 2.
    const CTransaction tx = MakeTx(3, 2);
    const CSignatureHasher hasher(tx);
    const CScript code = CScript() << OP_1;
    // The capture must start before the calls whose error lines it is to hold.
    CLogCapture log;
    EXPECT_EQ(hasher.SignatureHash(code, 3, SIGHASH_ALL), uint256(1));
    EXPECT_EQ(hasher.SignatureHash(code, 2, SIGHASH_SINGLE), uint256(1));
    const std::string text = log.Finish();
    EXPECT_NE(text.find("ERROR: SignatureHash() : nIn=3 out of range\n"), std::string::npos);
    EXPECT_NE(text.find("ERROR: SignatureHash() : nOut=2 out of range\n"), std::string::npos);

    // A hasher may be made for a transaction without inputs; then even input 0 is out of range.
    const CTransaction empty;
    const CSignatureHasher hasherOfNone(empty);
    CLogCapture logNone;
    EXPECT_EQ(hasherOfNone.SignatureHash(code, 0, SIGHASH_ALL), uint256(1));
    EXPECT_NE(logNone.Finish().find("nIn=0 out of range"), std::string::npos);
}

// A hasher that keeps hashes gives the literal copy's hash for every
// question, asked in any order and again after the input scripts changed:
// a kept hash answers only the same input, script code and type, also when
// the inputs are hashed on several threads at once (one thread per input).
TEST(SignatureHash, AHasherThatKeepsHashesAnswersEachQuestionRight)
{
    const CScript code = ParseScript("DUP HASH160 0x14 0x0102030405060708090a0b0c0d0e0f1011121314 EQUALVERIFY CHECKSIG");
    const CScript other = ParseScript("CODESEPARATOR DUP CODESEPARATOR DROP CHECKSIG");
    // (script code, hash type) in turn: first asks, repeats, and switches
    // back and forth between questions of one input.
    const std::vector<std::pair<const CScript*, int>> questions = {
        {&code, SIGHASH_ALL}, {&code, SIGHASH_ALL}, {&other, SIGHASH_ALL}, {&code, SIGHASH_ALL},
        {&code, 0x41},        {&code, SIGHASH_ALL}, {&code, SIGHASH_NONE}, {&code, SIGHASH_ALL},
        {&other, 0},          {&other, 0},
    };
    CTransaction tx = MakeTx(12, 3);
    // The second argument makes the hasher keep hashes. The list above asks one question twice,
    // then another, then the first again, so a kept hash returned without comparing script code
    // and type is caught. 0x41 makes the same copy as ALL and differs only in the hashed type.
    const CSignatureHasher hasher(tx, true);
    // In the second round the hasher already holds answers from the first. They must still be
    // right, since input scripts other than the script code do not enter the hash.
    for (int nRound = 0; nRound < 2; nRound++) {
        if (nRound == 1) {
            for (CTxIn& in : tx.vin)
                in.scriptSig = CScript() << valtype(71, 0x30) << valtype(33, 0x03);
        }
        for (unsigned int nIn = 0; nIn < 3; nIn++)
            for (const auto& q : questions)
                EXPECT_EQ(hasher.SignatureHash(*q.first, nIn, q.second), ReferenceSignatureHash(*q.first, tx, nIn, q.second))
                    << "round " << nRound << ", input " << nIn << ", type " << q.second;
    }

    // Each input on a thread of its own, alternating its questions.
    std::vector<uint256> vExpectCode, vExpectOther;
    // The expected hashes are computed before any thread starts, so the threads only read these
    // vectors.
    for (unsigned int nIn = 0; nIn < tx.vin.size(); nIn++) {
        vExpectCode.push_back(ReferenceSignatureHash(code, tx, nIn, SIGHASH_ALL));
        vExpectOther.push_back(ReferenceSignatureHash(other, tx, nIn, SIGHASH_ALL));
    }
    // A new hasher, so the threads begin with nothing kept and have to fill it at the same time.
    const CSignatureHasher shared(tx, true);
    std::atomic<int> nWrong{0};
    std::vector<std::thread> threads;
    for (unsigned int nIn = 0; nIn < tx.vin.size(); nIn++) {
        // nIn is captured by value, because the loop variable changes while the thread runs.
        // Everything else is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, nIn] {
            for (int i = 0; i < 50; i++) {
                if (shared.SignatureHash(code, nIn, SIGHASH_ALL) != vExpectCode[nIn])
                    nWrong++;
                // The other code is asked when i is 0, 3, 6 and so on up to 48, 17 times in all.
                // The next round asks for the first code again, so the thread keeps switching
                // between its two questions.
                if (i % 3 == 0 && shared.SignatureHash(other, nIn, SIGHASH_ALL) != vExpectOther[nIn])
                    nWrong++;
            }
        });
    }
    // The join must come before nWrong is read, and also before the vector ends: destroying a
    // thread that is still joinable terminates the program.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(nWrong.load(), 0);
}

// The hasher's rule: nothing of the transaction but its input scripts may
// change while it is in use. Every other field, changed alone, breaks it.
TEST(SignatureHash, OnlyInputScriptsMayChangeUnderAHasher)
{
    const struct {
        const char* name;
        // Called after the hasher was made; a row changes one thing, so a field missing from the
        // comparison shows up under its own name.
        void (*change)(CTransaction&);
        bool fAllowed;
    } cases[] = {
        {"input scripts", [](CTransaction& tx) { for (CTxIn& in : tx.vin) in.scriptSig = CScript() << OP_1 << valtype(300, 7); }, true},
        {"nothing", [](CTransaction&) {}, true},
        {"version", [](CTransaction& tx) { tx.nVersion++; }, false},
        {"time", [](CTransaction& tx) { tx.nTime++; }, false},
        {"an input's previous hash", [](CTransaction& tx) { tx.vin[1].prevout.hash = uint256(9); }, false},
        {"an input's previous index", [](CTransaction& tx) { tx.vin[2].prevout.n++; }, false},
        {"an input's sequence", [](CTransaction& tx) { tx.vin[0].nSequence--; }, false},
        {"an input more", [](CTransaction& tx) { tx.vin.push_back(tx.vin[0]); }, false},
        {"an input less", [](CTransaction& tx) { tx.vin.pop_back(); }, false},
        {"an output's value", [](CTransaction& tx) { tx.vout[1].nValue++; }, false},
        {"an output's script", [](CTransaction& tx) { tx.vout[0].scriptPubKey << OP_NOP; }, false},
        {"an output more", [](CTransaction& tx) { tx.vout.push_back(tx.vout[0]); }, false},
        {"lock time", [](CTransaction& tx) { tx.nLockTime++; }, false},
        {"comment", [](CTransaction& tx) { tx.strTxComment += "!"; }, false},
    };
    for (const auto& c : cases) {
        CTransaction tx = MakeTx(3, 2);
        const CSignatureHasher hasher(tx);
        // Checked before the change too; otherwise a check that is false from the start would pass
        // all the rows that expect false.
        EXPECT_TRUE(hasher.OnlyInputScriptsChanged()) << c.name;
        c.change(tx);
        EXPECT_EQ(hasher.OnlyInputScriptsChanged(), c.fAllowed) << c.name;
    }
    const CTransaction empty;
    EXPECT_TRUE(CSignatureHasher(empty).OnlyInputScriptsChanged());
}

// Debug builds hold every use of a hasher to that rule: a signature check
// through a hasher whose transaction changed otherwise aborts, where an
// optimised build would answer with the old transaction's hash.
TEST(SignatureHasherDeathTest, AChangedTransactionAbortsInDebugBuilds)
{
#ifdef KOVRELD_DEBUG_CHECKS
    // In this style the child process starts the test binary anew and runs up to the death
    // statement, which is the dependable way when other threads may exist.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const CKey key = FixedKey(41);
    const CScript code = CScript() << KeyBytes(key) << OP_CHECKSIG;
    CTransaction tx = MakeTx(2, 1);
    const CSignatureHasher hasher(tx, true);
    const valtype sig = SignInput(key, code, tx, 0, SIGHASH_ALL);
    // NOCACHE keeps these checks from adding to the process-wide signature cache.
    EXPECT_TRUE(CheckSig(sig, KeyBytes(key), code, tx, 0, 0, SCRIPT_VERIFY_NOCACHE, &hasher));
    tx.vin[1].scriptSig = CScript() << sig; // allowed
    EXPECT_TRUE(CheckSig(sig, KeyBytes(key), code, tx, 0, 0, SCRIPT_VERIFY_NOCACHE, &hasher));
    tx.vout[0].nValue++;
    // The statement runs in a child process, so the abort does not end this one, and the next
    // EXPECT_DEATH can follow with the same changed tx. The text is searched for in the child's
    // error output, so it has to match the condition in the check.
    EXPECT_DEATH(CheckSig(sig, KeyBytes(key), code, tx, 0, 0, SCRIPT_VERIFY_NOCACHE, &hasher),
                 "OnlyInputScriptsChanged");
    EXPECT_DEATH(hasher.SignatureHash(code, 1, SIGHASH_NONE), "OnlyInputScriptsChanged");
#else
    GTEST_SKIP() << "the check is made in debug builds only";
#endif
}

TEST(SignatureHash, OutOfRangeGivesOneAndLogs)
{
    const CTransaction tx = MakeTx(3, 2);
    const CScript code = CScript() << OP_1;
    const uint256 one(1);

    {
        CLogCapture log;
        // Input 3 is one past the last. The value 1 is a normal return, not an exception, so
        // callers go on and use it as a hash.
        EXPECT_EQ(SignatureHash(code, tx, 3, SIGHASH_ALL), one);
        EXPECT_NE(log.Finish().find("ERROR: SignatureHash() : nIn=3 out of range\n"), std::string::npos);
    }
    {
        CLogCapture log;
        EXPECT_EQ(SignatureHash(code, tx, 2, SIGHASH_SINGLE), one);
        // ANYONECANPAY does not help: the missing output is still judged by the input's index in
        // the full transaction.
        EXPECT_EQ(SignatureHash(code, tx, 2, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY), one);
        const std::string text = log.Finish();
        EXPECT_NE(text.find("ERROR: SignatureHash() : nOut=2 out of range\n"), std::string::npos);
    }
    {
        // Input 1 has an output: the copy holds a null first output.
        CLogCapture log;
        EXPECT_NE(SignatureHash(code, tx, 1, SIGHASH_SINGLE), one);
        // An empty log shows that the result is a real hash and not the error value reached
        // quietly.
        EXPECT_EQ(log.Finish(), "");
    }

    // A signature over the value 1 verifies for any such input: peers rely
    // on that.
    const CKey key = FixedKey(8);
    const CScript p2pk = CScript() << key.GetPubKey() << OP_CHECKSIG;
    valtype sig;
    // Signs the value 1 directly, without a transaction. The type byte SINGLE is then added so
    // that, for input 2 with no output 2, the interpreter arrives at the same value.
    ASSERT_TRUE(key.Sign(one, sig));
    sig.push_back(SIGHASH_SINGLE);
    // Takes in the error line that the out-of-range hash writes, so it does not clutter the test
    // output.
    CLogCapture quiet;
    EXPECT_TRUE(VerifyScript(CScript() << sig, p2pk, tx, 2, 0, 0));
}

// ---------------------------------------------------------------------------
// CheckSig and the signature cache
// ---------------------------------------------------------------------------

TEST(CheckSig, HashTypeByteAndKeyEncoding)
{
    const CTransaction tx = MakeTx(2, 2);
    const CScript code = CScript() << OP_1;
    const CKey key = FixedKey(9);
    const valtype pub = KeyBytes(key);
    const valtype sig2 = SignInput(key, code, tx, 0, SIGHASH_NONE);

    EXPECT_TRUE(CheckSig(sig2, pub, code, tx, 0, 0, 0));              // verified under type 2
    EXPECT_TRUE(CheckSig(sig2, pub, code, tx, 0, SIGHASH_NONE, 0));
    EXPECT_FALSE(CheckSig(sig2, pub, code, tx, 0, SIGHASH_ALL, 0));   // byte differs: refused
    valtype relabelled = sig2;
    // Only the type byte is changed. It passes the comparison with type 0, but the hash is now
    // computed under ALL, which the signature was not made for.
    relabelled.back() = SIGHASH_ALL;
    EXPECT_FALSE(CheckSig(relabelled, pub, code, tx, 0, 0, 0));       // hashes under type 1: fails
    EXPECT_FALSE(CheckSig(valtype(), pub, code, tx, 0, 0, 0));

    // Header and length must agree.
    valtype wrongHeader = pub;
    wrongHeader[0] = 0x04; // 33 bytes announced as 65
    EXPECT_FALSE(CheckSig(sig2, wrongHeader, code, tx, 0, 0, 0));
    EXPECT_FALSE(CheckSig(sig2, valtype(), code, tx, 0, 0, 0));
    valtype longer = pub;
    // 34 bytes behind a header that announces 33: a surplus byte is refused, not ignored.
    longer.push_back(0);
    EXPECT_FALSE(CheckSig(sig2, longer, code, tx, 0, 0, 0));

    // The uncompressed form of the key is a different key for the cache
    // and the signature hash, but the same point: it verifies.
    const CKey keyU = FixedKey(9, false);
    EXPECT_TRUE(CheckSig(sig2, KeyBytes(keyU), code, tx, 0, 0, 0));
}

TEST(SignatureCache, NoCacheFlagAndBound)
{
    const CTransaction tx = MakeTx(1, 1);
    const CKey key = FixedKey(10);
    const valtype pub = KeyBytes(key);
    // The number in the script code makes each i a different signed hash and so a separate cache
    // entry. Use an i in one block only, or a check may hit an entry stored earlier and the sizes
    // will not add up. check must build the same code as this function.
    auto freshSig = [&](int i) {
        return SignInput(key, CScript() << (int64_t)(1000 + i), tx, 0, SIGHASH_ALL);
    };
    auto check = [&](int i, const valtype& sig, unsigned int flags) {
        return CheckSig(sig, pub, CScript() << (int64_t)(1000 + i), tx, 0, 0, flags);
    };

    {
        // Large enough that nothing is evicted, so the exact sizes below hold.
        ScopedArg arg("-maxsigcachesize", "100000");
        // NOCACHE: verified, not stored; later checks without it store it.
        const valtype sig = freshSig(0);
        // The cache is shared by the whole process and may hold entries of earlier tests, so sizes
        // are compared with this start value, not with 0.
        const size_t n0 = GetSignatureCacheSize();
        EXPECT_TRUE(check(0, sig, SCRIPT_VERIFY_NOCACHE));
        EXPECT_EQ(GetSignatureCacheSize(), n0);
        EXPECT_TRUE(check(0, sig, SCRIPT_VERIFY_NONE));
        EXPECT_EQ(GetSignatureCacheSize(), n0 + 1);
        EXPECT_TRUE(check(0, sig, SCRIPT_VERIFY_NONE)); // a hit: nothing new
        EXPECT_EQ(GetSignatureCacheSize(), n0 + 1);
        // Invalid signatures are never stored.
        valtype bad = freshSig(1);
        // Byte 8 lies inside the encoded signature, so the type byte stays valid and the check
        // fails on the signature alone.
        bad[8] ^= 1;
        EXPECT_FALSE(check(1, bad, SCRIPT_VERIFY_NONE));
        EXPECT_EQ(GetSignatureCacheSize(), n0 + 1);
    }
    // Zero, a negative number and a text that is no number all switch storing off; the signature
    // must still verify.
    for (const char* off : {"0", "-5", "none"}) {
        ScopedArg arg("-maxsigcachesize", off);
        const size_t n0 = GetSignatureCacheSize();
        EXPECT_TRUE(check(2, freshSig(2), SCRIPT_VERIFY_NONE));
        EXPECT_EQ(GetSignatureCacheSize(), n0) << off;
    }
    {
        // With a bound of 2 the set holds at most 3 entries.
        ScopedArg arg("-maxsigcachesize", "2");
        for (int i = 10; i < 16; i++) {
            // However many entries are there already, the first store under the small bound must
            // bring the size down to 3 or less. Six different signatures follow one another, so
            // the set stays full while older entries give way.
            EXPECT_TRUE(check(i, freshSig(i), SCRIPT_VERIFY_NONE));
            EXPECT_LE(GetSignatureCacheSize(), 3u);
        }
        EXPECT_EQ(GetSignatureCacheSize(), 3u);
    }
}

TEST(SignatureCache, ConcurrentChecks)
{
    // Half as many as the 16 signatures, so the threads keep storing and evicting while others
    // look entries up. The option is set before the threads start and restored after they are
    // joined.
    ScopedArg arg("-maxsigcachesize", "8");
    const CTransaction tx = MakeTx(1, 1);
    const CKey key = FixedKey(11);
    const valtype pub = KeyBytes(key);
    std::vector<valtype> sigs;
    // All signatures are made here, so the threads do nothing but check.
    for (int i = 0; i < 16; i++)
        sigs.push_back(SignInput(key, CScript() << (int64_t)(2000 + i), tx, 0, SIGHASH_ALL));

    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; round++) {
                for (int i = 0; i < 16; i++) {
                    // Each thread starts three further on: 0, 3, 6 and 9. They work on overlapping
                    // signatures in shifted order, so one may store an entry while another looks
                    // for it.
                    const int k = (i + t * 3) % 16;
                    // Evicting an entry must never turn a valid signature into a failure; it just
                    // has to be verified again.
                    if (!CheckSig(sigs[k], pub, CScript() << (int64_t)(2000 + k), tx, 0, 0, 0))
                        nFailures++;
                }
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(nFailures.load(), 0);
    // The bound of 8 may be passed by one, as the bound of 2 allows 3 above.
    EXPECT_LE(GetSignatureCacheSize(), 9u);
}

// ---------------------------------------------------------------------------
// Standard templates
// ---------------------------------------------------------------------------

TEST(ScriptSolver, Classification)
{
    // The announced counts m and n and the real number of keys are separate, so scripts whose
    // numbers disagree can be built. The keys are filled with 02 or 03 in turn, which makes their
    // first byte fit a 33-byte key.
    auto multisig = [](int m, int nKeys, int n) {
        CScript s;
        s << CScript::EncodeOP_N(m);
        for (int i = 0; i < nKeys; i++)
            s << valtype(33, (unsigned char)(0x02 + (i & 1)));
        s << CScript::EncodeOP_N(n) << OP_CHECKMULTISIG;
        return s;
    };
    const struct {
        CScript script;
        txnouttype type;
        // Separate from the type: a script can have the form of a multisignature and still be
        // refused for its numbers. Then the type is TX_MULTISIG but the result is false.
        bool fSolved;
        bool fStandard;
        // For a multisignature this is m, the keys and n, so 2-of-3 gives 1 + 3 + 1 = 5. The items
        // are there even when the numbers are refused: 1, two keys and 3 give 4. A caller must
        // look at the result before using them.
        size_t nSolutions;
        const char* what;
    } cases[] = {
        {CScript() << valtype(33, 2) << OP_CHECKSIG, TX_PUBKEY, true, true, 1, "33-byte key"},
        {CScript() << valtype(65, 4) << OP_CHECKSIG, TX_PUBKEY, true, true, 1, "65-byte key"},
        {CScript() << valtype(120, 9) << OP_CHECKSIG, TX_PUBKEY, true, true, 1, "120-byte push"},
        {CScript() << valtype(32, 2) << OP_CHECKSIG, TX_NONSTANDARD, false, false, 0, "32-byte push"},
        {CScript() << valtype(121, 2) << OP_CHECKSIG, TX_NONSTANDARD, false, false, 0, "121-byte push"},
        {CScript() << valtype(33, 2) << OP_CHECKSIG << OP_NOP, TX_NONSTANDARD, false, false, 0, "trailing op"},
        {ParseScript("DUP HASH160 0x14 0x0000000000000000000000000000000000000001 EQUALVERIFY CHECKSIG"),
         TX_PUBKEYHASH, true, true, 1, "key hash"},
        {CScript() << OP_DUP << OP_HASH160 << valtype(19, 1) << OP_EQUALVERIFY << OP_CHECKSIG, TX_NONSTANDARD,
         false, false, 0, "19-byte key hash"},
        {CScript() << OP_HASH160 << valtype(20, 7) << OP_EQUAL, TX_SCRIPTHASH, true, true, 1, "script hash"},
        {CScript() << OP_HASH160 << valtype(21, 7) << OP_EQUAL, TX_NONSTANDARD, false, false, 0,
         "24-byte script-hash shape"},
        {multisig(1, 1, 1), TX_MULTISIG, true, true, 3, "1-of-1"},
        {multisig(2, 3, 3), TX_MULTISIG, true, true, 5, "2-of-3"},
        {multisig(3, 3, 3), TX_MULTISIG, true, true, 5, "3-of-3"},
        {multisig(1, 4, 4), TX_MULTISIG, true, false, 6, "1-of-4 is not standard"},
        {multisig(2, 1, 1), TX_MULTISIG, false, false, 3, "m above n"},
        {multisig(0, 1, 1), TX_MULTISIG, false, false, 3, "m zero"},
        {multisig(0, 0, 0), TX_MULTISIG, false, false, 2, "n zero"},
        {multisig(1, 2, 3), TX_MULTISIG, false, false, 4, "n disagrees with the keys"},
        {CScript() << OP_RETURN, TX_NULL_DATA, true, true, 0, "data carrier alone"},
        {CScript() << OP_RETURN << valtype(40, 1), TX_NULL_DATA, true, true, 0, "40 bytes of data"},
        {CScript() << OP_RETURN << OP_DUP, TX_NULL_DATA, true, true, 0, "OP_RETURN OP_DUP"},
        {CScript() << OP_RETURN << valtype(41, 1), TX_NONSTANDARD, false, false, 0, "41 bytes of data"},
        {CScript() << OP_RETURN << valtype(1, 1) << valtype(1, 1), TX_NONSTANDARD, false, false, 0, "two pushes"},
        {CScript(), TX_NONSTANDARD, false, false, 0, "empty"},
        {ParseScript("0x21 0x02"), TX_NONSTANDARD, false, false, 0, "truncated push"},
    };
    for (const auto& c : cases) {
        // Shows that Solver sets the type also when it returns false; a value left as it was could
        // not match any row.
        txnouttype type = (txnouttype)7; // no such type
        std::vector<valtype> solutions;
        EXPECT_EQ(Solver(c.script, type, solutions), c.fSolved) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(solutions.size(), c.nSolutions) << c.what;
        txnouttype stdType;
        EXPECT_EQ(IsStandard(c.script, stdType), c.fStandard) << c.what;
    }
}

TEST(ScriptSolver, Solutions)
{
    const valtype key(33, 3);
    txnouttype type;
    std::vector<valtype> sol;

    ASSERT_TRUE(Solver(CScript() << key << OP_CHECKSIG, type, sol));
    EXPECT_EQ(sol, std::vector<valtype>({key}));

    CScript multisig;
    multisig << OP_2 << valtype(33, 2) << valtype(65, 4) << valtype(33, 3) << OP_3 << OP_CHECKMULTISIG;
    // sol still holds the key of the call before. The exact comparison shows that it is replaced
    // here, unlike with a script hash below. The counts come back as one-byte items, {2} first and
    // {3} last.
    ASSERT_TRUE(Solver(multisig, type, sol));
    EXPECT_EQ(sol, std::vector<valtype>({{2}, valtype(33, 2), valtype(65, 4), valtype(33, 3), {3}}));
    // Two signatures and the extra item that CHECKMULTISIG takes off the stack.
    EXPECT_EQ(ScriptSigArgsExpected(type, sol), 3);

    // The script hash is appended to what the caller passed.
    CScript p2sh;
    p2sh << OP_HASH160 << valtype(20, 9) << OP_EQUAL;
    sol.assign(1, valtype(1, 1));
    ASSERT_TRUE(Solver(p2sh, type, sol));
    EXPECT_EQ(sol, std::vector<valtype>({{1}, valtype(20, 9)}));
    // A caller that reuses its vector must clear it first to get the script hash alone.
    sol.clear();
    ASSERT_TRUE(Solver(p2sh, type, sol));
    EXPECT_EQ(sol, std::vector<valtype>({valtype(20, 9)}));
    EXPECT_EQ(ScriptSigArgsExpected(TX_SCRIPTHASH, sol), 1);

    // A key needs a signature, a key hash a signature and the key, a script hash the redeem
    // script. Where no such number exists the answer is -1, also for a multisignature whose first
    // item, the one that holds m, is missing or empty.
    EXPECT_EQ(ScriptSigArgsExpected(TX_PUBKEY, {key}), 1);
    EXPECT_EQ(ScriptSigArgsExpected(TX_PUBKEYHASH, {valtype(20)}), 2);
    EXPECT_EQ(ScriptSigArgsExpected(TX_NULL_DATA, {}), -1);
    EXPECT_EQ(ScriptSigArgsExpected(TX_NONSTANDARD, {}), -1);
    EXPECT_EQ(ScriptSigArgsExpected(TX_MULTISIG, {}), -1);
    EXPECT_EQ(ScriptSigArgsExpected(TX_MULTISIG, {valtype()}), -1);
}

TEST(ScriptSolver, TypeNames)
{
    EXPECT_STREQ(GetTxnOutputType(TX_NONSTANDARD), "nonstandard");
    EXPECT_STREQ(GetTxnOutputType(TX_PUBKEY), "pubkey");
    EXPECT_STREQ(GetTxnOutputType(TX_PUBKEYHASH), "pubkeyhash");
    EXPECT_STREQ(GetTxnOutputType(TX_SCRIPTHASH), "scripthash");
    EXPECT_STREQ(GetTxnOutputType(TX_MULTISIG), "multisig");
    EXPECT_STREQ(GetTxnOutputType(TX_NULL_DATA), "nulldata");
    // A number past the last type gives a null pointer, so a caller must not print the result
    // unchecked for a value that may be out of range.
    EXPECT_EQ(GetTxnOutputType((txnouttype)6), nullptr);
}

// ---------------------------------------------------------------------------
// Ownership and destinations
// ---------------------------------------------------------------------------

class ScriptOwnership : public testing::Test
{
protected:
    // GoogleTest makes a new fixture for each test, so scripts added to the store in one test are
    // not seen by the next.
    CBasicKeyStore store;
    // Three keys go into the store in SetUp; notMine is never added and stands for somebody else's
    // key.
    CKey k1 = FixedKey(20), k2 = FixedKey(21), k3 = FixedKey(22), notMine = FixedKey(23);

    void SetUp() override
    {
        store.AddKey(k1);
        store.AddKey(k2);
        store.AddKey(k3);
    }

    static CScript ToKeyHash(const CKey& k)
    {
        CScript s;
        s.SetDestination(k.GetPubKey().GetID());
        return s;
    }
    static CScript ToPubKey(const CKey& k) { return CScript() << k.GetPubKey() << OP_CHECKSIG; }
    // The keys keep the order given, which the tests of destinations rely on. m is not checked
    // against the number of keys here: Multi(2, {k1}) is used below for a script whose counts
    // disagree.
    static CScript Multi(int m, const std::vector<CKey>& keys)
    {
        std::vector<CPubKey> pubs;
        for (const CKey& k : keys)
            pubs.push_back(k.GetPubKey());
        CScript s;
        s.SetMultisig(m, pubs);
        return s;
    }
};

TEST_F(ScriptOwnership, IsMine)
{
    // Three cases for a script hash: script and key known, script known without its key, and key
    // known without the script. The last one is therefore never added to the store.
    const CScript redeemMine = ToKeyHash(k1);
    const CScript redeemOther = ToKeyHash(notMine);
    const CScript redeemAbsent = ToPubKey(k2);
    ASSERT_TRUE(store.AddCScript(redeemMine));
    ASSERT_TRUE(store.AddCScript(redeemOther));
    // A script hash of a script hash whose inner script is owned.
    const CScript nested = P2SH(redeemMine);
    ASSERT_TRUE(store.AddCScript(nested));

    // A script hash is followed through the store: P2SH(nested) finds nested, that finds
    // redeemMine, and that needs k1. A multisignature is owned only with all its keys, not just
    // the required number; in a 1-of-2 with one foreign key, the holder of that key could spend
    // alone.
    const struct {
        CScript script;
        bool fMine;
        const char* what;
    } cases[] = {
        {ToPubKey(k1), true, "own key"},
        {ToPubKey(notMine), false, "other key"},
        {ToKeyHash(k2), true, "own key hash"},
        {ToKeyHash(notMine), false, "other key hash"},
        {P2SH(redeemMine), true, "script hash of an owned key hash"},
        {P2SH(redeemOther), false, "script known, key not"},
        {P2SH(redeemAbsent), false, "script unknown"},
        {P2SH(nested), true, "nested script hash"},
        {Multi(1, {k1, notMine}), false, "1-of-2 with one key"},
        {Multi(1, {k1, k2}), true, "1-of-2 with both keys"},
        {Multi(2, {k1, k2, k3}), true, "2-of-3 with all keys"},
        {Multi(2, {k1, k2, notMine}), false, "2-of-3 with two keys"},
        {CScript() << OP_RETURN, false, "data carrier"},
        {CScript() << OP_1, false, "nonstandard"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsMine(store, c.script), c.fMine) << c.what;

    // Destinations: whether the store holds the key or the script; the
    // script's own spendability is not examined.
    EXPECT_FALSE(IsMine(store, CTxDestination(CNoDestination())));
    EXPECT_TRUE(IsMine(store, CTxDestination(k1.GetPubKey().GetID())));
    EXPECT_FALSE(IsMine(store, CTxDestination(notMine.GetPubKey().GetID())));
    EXPECT_TRUE(IsMine(store, CTxDestination(redeemOther.GetID())));
    EXPECT_FALSE(IsMine(store, CTxDestination(redeemAbsent.GetID())));

    // k1 and k3 are in the store, so the count is 2. The last entry has the length of a key but is
    // none the store knows, and it is passed over without an error.
    std::vector<valtype> pubs = {KeyBytes(k1), KeyBytes(notMine), KeyBytes(k3), valtype(33, 0x05)};
    EXPECT_EQ(HaveKeys(pubs, store), 2u);
}

TEST_F(ScriptOwnership, ExtractDestinations)
{
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(ToPubKey(k1), dest));
    EXPECT_TRUE(dest == CTxDestination(k1.GetPubKey().GetID()));
    ASSERT_TRUE(ExtractDestination(ToKeyHash(k2), dest));
    EXPECT_TRUE(dest == CTxDestination(k2.GetPubKey().GetID()));
    const CScript redeem = ToPubKey(k3);
    ASSERT_TRUE(ExtractDestination(P2SH(redeem), dest));
    // The destination is the hash of the redeem script, not the key inside it. The script was not
    // added to any store: the output alone is enough.
    EXPECT_TRUE(dest == CTxDestination(CScriptID(redeem.GetID())));
    EXPECT_FALSE(ExtractDestination(Multi(1, {k1}), dest));
    EXPECT_FALSE(ExtractDestination(CScript() << OP_RETURN, dest));
    // A 33-byte push whose header announces 65 bytes reads as the invalid
    // key, whose identifier is the hash of no bytes.
    ASSERT_TRUE(ExtractDestination(CScript() << valtype(33, 0x04) << OP_CHECKSIG, dest));
    EXPECT_TRUE(dest == CTxDestination(CKeyID(Hash160(valtype()))));

    txnouttype type;
    std::vector<CTxDestination> dests;
    // Set to a value no call should leave behind, so the result below is known to come from the
    // call.
    int nRequired = -1;
    ASSERT_TRUE(ExtractDestinations(Multi(2, {k1, notMine, k3}), type, dests, nRequired));
    EXPECT_EQ(type, TX_MULTISIG);
    EXPECT_EQ(nRequired, 2);
    // Asserted, because the lines below index the vector. The foreign key is listed with the
    // others: this function has no store and says nothing about ownership.
    ASSERT_EQ(dests.size(), 3u);
    EXPECT_TRUE(dests[0] == CTxDestination(k1.GetPubKey().GetID()));
    EXPECT_TRUE(dests[1] == CTxDestination(notMine.GetPubKey().GetID()));
    EXPECT_TRUE(dests[2] == CTxDestination(k3.GetPubKey().GetID()));

    ASSERT_TRUE(ExtractDestinations(ToKeyHash(k1), type, dests, nRequired));
    EXPECT_EQ(type, TX_PUBKEYHASH);
    // Forms with a single destination need one signature, and the three entries of the call before
    // must be gone.
    EXPECT_EQ(nRequired, 1);
    EXPECT_EQ(dests.size(), 1u);

    EXPECT_FALSE(ExtractDestinations(CScript() << OP_RETURN << valtype(4, 1), type, dests, nRequired));
    EXPECT_EQ(type, TX_NULL_DATA);
    // dests held one entry from the call before, so a failed call has to clear it. The type is
    // still set on failure and tells why there is no destination.
    EXPECT_TRUE(dests.empty());
    EXPECT_FALSE(ExtractDestinations(CScript() << OP_1, type, dests, nRequired));
    EXPECT_EQ(type, TX_NONSTANDARD);
    EXPECT_FALSE(ExtractDestinations(Multi(2, {k1}), type, dests, nRequired)); // counts disagree
    EXPECT_TRUE(dests.empty());
}

TEST_F(ScriptOwnership, ExtractAffectedKeys)
{
    const CScript multi = Multi(2, {k1, notMine, k2});
    // Without this the store could not look behind the script hash, and the call below would find
    // no keys.
    ASSERT_TRUE(store.AddCScript(multi));
    const CKeyID id1 = k1.GetPubKey().GetID(), id2 = k2.GetPubKey().GetID();

    std::vector<CKeyID> keys(1, CKeyID(uint160(5))); // not cleared
    ExtractAffectedKeys(store, P2SH(multi), keys);
    // Keys that the store does not hold are left out, so notMine is missing, and the rest come in
    // script order after the entry that was already there.
    EXPECT_EQ(keys, std::vector<CKeyID>({CKeyID(uint160(5)), id1, id2}));

    // Duplicates are appended again; unknown scripts add nothing.
    ExtractAffectedKeys(store, ToPubKey(k1), keys);
    // The store holds k3 but not this script, so the key cannot be found from the hash alone.
    ExtractAffectedKeys(store, P2SH(ToPubKey(k3)), keys);
    ExtractAffectedKeys(store, CScript() << OP_RETURN, keys);
    EXPECT_EQ(keys, std::vector<CKeyID>({CKeyID(uint160(5)), id1, id2, id1}));
}
