// script.cpp - script encoding, opcodes and standard builders; the
// interpreter, signature hashing and the signature cache; the standard
// templates with destinations and ownership; signing and combining
// signatures (see script.h for the contract and the formats).
#include "script.h"

#include "core.h"
#include "hash.h"
#include "keystore.h"
#include "sync.h"
#include "util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>

namespace {

// What OP_CHECKMULTISIG counts when its key number is not known exactly.
const unsigned int MAX_PUBKEYS_PER_MULTISIG = 20;

// Builds the standard output script of each kind of destination.
class CScriptVisitor
{
private:
    CScript* script;

public:
    explicit CScriptVisitor(CScript* scriptin) : script(scriptin) {}

    bool operator()(const CNoDestination&) const
    {
        script->clear();
        return false;
    }

    bool operator()(const CKeyID& keyID) const
    {
        script->clear();
        *script << OP_DUP << OP_HASH160 << keyID << OP_EQUALVERIFY << OP_CHECKSIG;
        return true;
    }

    bool operator()(const CScriptID& scriptID) const
    {
        script->clear();
        *script << OP_HASH160 << scriptID << OP_EQUAL;
        return true;
    }
};

} // namespace

const char* GetOpName(opcodetype opcode)
{
    switch (opcode) {
    // push value
    case OP_0: return "0";
    case OP_PUSHDATA1: return "OP_PUSHDATA1";
    case OP_PUSHDATA2: return "OP_PUSHDATA2";
    case OP_PUSHDATA4: return "OP_PUSHDATA4";
    case OP_1NEGATE: return "-1";
    case OP_RESERVED: return "OP_RESERVED";
    case OP_1: return "1";
    case OP_2: return "2";
    case OP_3: return "3";
    case OP_4: return "4";
    case OP_5: return "5";
    case OP_6: return "6";
    case OP_7: return "7";
    case OP_8: return "8";
    case OP_9: return "9";
    case OP_10: return "10";
    case OP_11: return "11";
    case OP_12: return "12";
    case OP_13: return "13";
    case OP_14: return "14";
    case OP_15: return "15";
    case OP_16: return "16";

    // control
    case OP_NOP: return "OP_NOP";
    case OP_VER: return "OP_VER";
    case OP_IF: return "OP_IF";
    case OP_NOTIF: return "OP_NOTIF";
    case OP_VERIF: return "OP_VERIF";
    case OP_VERNOTIF: return "OP_VERNOTIF";
    case OP_ELSE: return "OP_ELSE";
    case OP_ENDIF: return "OP_ENDIF";
    case OP_VERIFY: return "OP_VERIFY";
    case OP_RETURN: return "OP_RETURN";

    // stack ops
    case OP_TOALTSTACK: return "OP_TOALTSTACK";
    case OP_FROMALTSTACK: return "OP_FROMALTSTACK";
    case OP_2DROP: return "OP_2DROP";
    case OP_2DUP: return "OP_2DUP";
    case OP_3DUP: return "OP_3DUP";
    case OP_2OVER: return "OP_2OVER";
    case OP_2ROT: return "OP_2ROT";
    case OP_2SWAP: return "OP_2SWAP";
    case OP_IFDUP: return "OP_IFDUP";
    case OP_DEPTH: return "OP_DEPTH";
    case OP_DROP: return "OP_DROP";
    case OP_DUP: return "OP_DUP";
    case OP_NIP: return "OP_NIP";
    case OP_OVER: return "OP_OVER";
    case OP_PICK: return "OP_PICK";
    case OP_ROLL: return "OP_ROLL";
    case OP_ROT: return "OP_ROT";
    case OP_SWAP: return "OP_SWAP";
    case OP_TUCK: return "OP_TUCK";

    // splice ops
    case OP_CAT: return "OP_CAT";
    case OP_SUBSTR: return "OP_SUBSTR";
    case OP_LEFT: return "OP_LEFT";
    case OP_RIGHT: return "OP_RIGHT";
    case OP_SIZE: return "OP_SIZE";

    // bit logic
    case OP_INVERT: return "OP_INVERT";
    case OP_AND: return "OP_AND";
    case OP_OR: return "OP_OR";
    case OP_XOR: return "OP_XOR";
    case OP_EQUAL: return "OP_EQUAL";
    case OP_EQUALVERIFY: return "OP_EQUALVERIFY";
    case OP_RESERVED1: return "OP_RESERVED1";
    case OP_RESERVED2: return "OP_RESERVED2";

    // numeric
    case OP_1ADD: return "OP_1ADD";
    case OP_1SUB: return "OP_1SUB";
    case OP_2MUL: return "OP_2MUL";
    case OP_2DIV: return "OP_2DIV";
    case OP_NEGATE: return "OP_NEGATE";
    case OP_ABS: return "OP_ABS";
    case OP_NOT: return "OP_NOT";
    case OP_0NOTEQUAL: return "OP_0NOTEQUAL";
    case OP_ADD: return "OP_ADD";
    case OP_SUB: return "OP_SUB";
    case OP_MUL: return "OP_MUL";
    case OP_DIV: return "OP_DIV";
    case OP_MOD: return "OP_MOD";
    case OP_LSHIFT: return "OP_LSHIFT";
    case OP_RSHIFT: return "OP_RSHIFT";
    case OP_BOOLAND: return "OP_BOOLAND";
    case OP_BOOLOR: return "OP_BOOLOR";
    case OP_NUMEQUAL: return "OP_NUMEQUAL";
    case OP_NUMEQUALVERIFY: return "OP_NUMEQUALVERIFY";
    case OP_NUMNOTEQUAL: return "OP_NUMNOTEQUAL";
    case OP_LESSTHAN: return "OP_LESSTHAN";
    case OP_GREATERTHAN: return "OP_GREATERTHAN";
    case OP_LESSTHANOREQUAL: return "OP_LESSTHANOREQUAL";
    case OP_GREATERTHANOREQUAL: return "OP_GREATERTHANOREQUAL";
    case OP_MIN: return "OP_MIN";
    case OP_MAX: return "OP_MAX";
    case OP_WITHIN: return "OP_WITHIN";

    // crypto
    case OP_RIPEMD160: return "OP_RIPEMD160";
    case OP_SHA1: return "OP_SHA1";
    case OP_SHA256: return "OP_SHA256";
    case OP_HASH160: return "OP_HASH160";
    case OP_HASH256: return "OP_HASH256";
    case OP_CODESEPARATOR: return "OP_CODESEPARATOR";
    case OP_CHECKSIG: return "OP_CHECKSIG";
    case OP_CHECKSIGVERIFY: return "OP_CHECKSIGVERIFY";
    case OP_CHECKMULTISIG: return "OP_CHECKMULTISIG";
    case OP_CHECKMULTISIGVERIFY: return "OP_CHECKMULTISIGVERIFY";

    // expansion
    case OP_NOP1: return "OP_NOP1";
    case OP_NOP2: return "OP_NOP2";
    case OP_NOP3: return "OP_NOP3";
    case OP_NOP4: return "OP_NOP4";
    case OP_NOP5: return "OP_NOP5";
    case OP_NOP6: return "OP_NOP6";
    case OP_NOP7: return "OP_NOP7";
    case OP_NOP8: return "OP_NOP8";
    case OP_NOP9: return "OP_NOP9";
    case OP_NOP10: return "OP_NOP10";

    case OP_INVALIDOPCODE: return "OP_INVALIDOPCODE";

    // The template placeholders (OP_SMALLDATA .. OP_PUBKEY) are internal and
    // have no printed name; neither have the direct pushes.
    default: return "OP_UNKNOWN";
    }
}

std::string ValueString(const valtype& vch)
{
    if (vch.size() <= 4) {
        // The script number, decoded directly: at most 31 magnitude bits,
        // so it always fits.
        int64_t n = 0;
        for (size_t i = 0; i < vch.size(); i++)
            n |= (int64_t)vch[i] << (8 * i);
        if (!vch.empty() && (vch.back() & 0x80)) {
            n &= ~((int64_t)0x80 << (8 * (vch.size() - 1)));
            n = -n;
        }
        return strprintf("%d", n);
    }
    return HexStr(vch);
}

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

CScript& CScript::push_int64(int64_t n)
{
    if (n == -1 || (n >= 1 && n <= 16))
        push_back((unsigned char)(n + (OP_1 - 1)));
    else
        *this << CBigNum(n).getvch();
    return *this;
}

CScript& CScript::push_uint64(uint64_t n)
{
    if (n >= 1 && n <= 16)
        push_back((unsigned char)(n + (OP_1 - 1)));
    else
        *this << CBigNum(n).getvch();
    return *this;
}

CScript& CScript::operator<<(opcodetype opcode)
{
    if (opcode < 0 || opcode > 0xff)
        throw std::runtime_error("CScript::operator<<() : invalid opcode");
    push_back((unsigned char)opcode);
    return *this;
}

CScript& CScript::operator<<(const uint160& b)
{
    push_back((unsigned char)b.size());
    insert(end(), b.begin(), b.end());
    return *this;
}

CScript& CScript::operator<<(const uint256& b)
{
    push_back((unsigned char)b.size());
    insert(end(), b.begin(), b.end());
    return *this;
}

CScript& CScript::operator<<(const CBigNum& b)
{
    return *this << b.getvch();
}

CScript& CScript::operator<<(const valtype& b)
{
    // Pushing a script's own bytes (cast to valtype): insert from a copy,
    // since inserting a vector's range into itself is undefined.
    if (static_cast<const void*>(&b) == static_cast<const void*>(this)) {
        const valtype copy(b);
        return *this << copy;
    }
    const size_t n = b.size();
    if (n < OP_PUSHDATA1) {
        push_back((unsigned char)n);
    } else if (n <= 0xff) {
        push_back(OP_PUSHDATA1);
        push_back((unsigned char)n);
    } else if (n <= 0xffff) {
        push_back(OP_PUSHDATA2);
        push_back((unsigned char)(n & 0xff));
        push_back((unsigned char)(n >> 8));
    } else {
        push_back(OP_PUSHDATA4);
        for (int i = 0; i < 4; i++)
            push_back((unsigned char)((n >> (8 * i)) & 0xff));
    }
    insert(end(), b.begin(), b.end());
    return *this;
}

CScript& CScript::operator<<(const CPubKey& key)
{
    push_back((unsigned char)key.size());
    insert(end(), key.begin(), key.end());
    return *this;
}

CScript& CScript::operator+=(const CScript& b)
{
    if (&b == this) {
        const CScript copy(b);
        insert(end(), copy.begin(), copy.end());
    } else {
        insert(end(), b.begin(), b.end());
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool CScript::GetOp2(const_iterator& pc, opcodetype& opcodeRet, valtype* pvchRet) const
{
    opcodeRet = OP_INVALIDOPCODE;
    if (pvchRet)
        pvchRet->clear();
    if (pc >= end())
        return false;

    const unsigned int opcode = *pc++;
    if (opcode <= OP_PUSHDATA4) {
        size_t nSize;
        if (opcode < OP_PUSHDATA1) {
            nSize = opcode;
        } else {
            const size_t nLenBytes = opcode == OP_PUSHDATA1 ? 1 : opcode == OP_PUSHDATA2 ? 2 : 4;
            if ((size_t)(end() - pc) < nLenBytes)
                return false;
            nSize = 0;
            for (size_t i = 0; i < nLenBytes; i++)
                nSize |= (size_t)pc[i] << (8 * i);
            pc += nLenBytes;
        }
        // Compare the payload length with the bytes that remain. Forming
        // pc + nSize first would point up to 4 GiB past the buffer, which is
        // undefined and can wrap round to an address that looks in range.
        if ((size_t)(end() - pc) < nSize)
            return false;
        if (pvchRet)
            pvchRet->assign(pc, pc + nSize);
        pc += nSize;
    }
    opcodeRet = (opcodetype)opcode;
    return true;
}

bool CScript::GetOp(iterator& pc, opcodetype& opcodeRet, valtype& vchRet)
{
    const_iterator pc2 = pc;
    const bool fRet = GetOp2(pc2, opcodeRet, &vchRet);
    pc = begin() + (pc2 - cbegin());
    return fRet;
}

bool CScript::GetOp(iterator& pc, opcodetype& opcodeRet)
{
    const_iterator pc2 = pc;
    const bool fRet = GetOp2(pc2, opcodeRet, nullptr);
    pc = begin() + (pc2 - cbegin());
    return fRet;
}

unsigned int CScript::GetSigOpCount(bool fAccurate) const
{
    unsigned int n = 0;
    const_iterator pc = begin();
    opcodetype lastOpcode = OP_INVALIDOPCODE;
    while (pc < end()) {
        opcodetype opcode;
        if (!GetOp(pc, opcode))
            break;
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            n++;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            if (fAccurate && lastOpcode >= OP_1 && lastOpcode <= OP_16)
                n += DecodeOP_N(lastOpcode);
            else
                n += MAX_PUBKEYS_PER_MULTISIG;
        }
        lastOpcode = opcode;
    }
    return n;
}

unsigned int CScript::GetSigOpCount(const CScript& scriptSig) const
{
    if (!IsPayToScriptHash())
        return GetSigOpCount(true);

    // The redeem script is the payload of the scriptSig's last push; a
    // scriptSig that is not push-only cannot spend this output at all.
    const_iterator pc = scriptSig.begin();
    valtype data;
    while (pc < scriptSig.end()) {
        opcodetype opcode;
        if (!scriptSig.GetOp(pc, opcode, data))
            return 0;
        if (opcode > OP_16)
            return 0;
    }
    const CScript subscript(data.begin(), data.end());
    return subscript.GetSigOpCount(true);
}

bool CScript::IsPayToScriptHash() const
{
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 0x14 && (*this)[22] == OP_EQUAL;
}

bool CScript::IsPushOnly() const
{
    const_iterator pc = begin();
    while (pc < end()) {
        opcodetype opcode;
        if (!GetOp(pc, opcode))
            return false;
        if (opcode > OP_16)
            return false;
    }
    return true;
}

bool CScript::HasCanonicalPushes() const
{
    const_iterator pc = begin();
    valtype data;
    while (pc < end()) {
        opcodetype opcode;
        if (!GetOp(pc, opcode, data))
            return false;
        if (opcode > OP_16)
            continue;
        // A one-byte item 0..16 has its own opcode (OP_0, OP_1..OP_16).
        if (opcode > OP_0 && opcode < OP_PUSHDATA1 && data.size() == 1 && data[0] <= 16)
            return false;
        if (opcode == OP_PUSHDATA1 && data.size() < OP_PUSHDATA1)
            return false;
        if (opcode == OP_PUSHDATA2 && data.size() <= 0xff)
            return false;
        if (opcode == OP_PUSHDATA4 && data.size() <= 0xffff)
            return false;
    }
    return true;
}

int CScript::FindAndDelete(const CScript& b)
{
    if (b.empty())
        return 0;

    // One pass over the original bytes. Removing a match in place would move
    // the following bytes up to the read position, so checking "again at the
    // same position" and then parsing one operation there sees exactly the
    // original bytes after the match; reading on in the original is the same
    // walk without the quadratic moves. Bytes are kept in [pcKeep, pc) until
    // a match forces them out; *this (which b may alias) changes only at the
    // end.
    const size_t n = b.size();
    int nFound = 0;
    valtype result;
    const_iterator pc = begin();
    const_iterator pcKeep = begin();
    for (;;) {
        while ((size_t)(end() - pc) >= n && std::equal(b.begin(), b.end(), pc)) {
            if (nFound == 0)
                result.reserve(size() - n);
            result.insert(result.end(), pcKeep, pc);
            pc += n;
            pcKeep = pc;
            nFound++;
        }
        opcodetype opcode;
        if (!GetOp(pc, opcode))
            break; // the end, or a malformed tail that stays as it is
    }
    if (nFound > 0) {
        result.insert(result.end(), pcKeep, cend());
        static_cast<std::vector<unsigned char>&>(*this).swap(result);
    }
    return nFound;
}

std::string CScript::ToString(bool fShort) const
{
    std::string str;
    opcodetype opcode;
    valtype vch;
    const_iterator pc = begin();
    while (pc < end()) {
        if (!str.empty())
            str += " ";
        if (!GetOp(pc, opcode, vch)) {
            str += "[error]";
            return str;
        }
        if (0 <= opcode && opcode <= OP_PUSHDATA4) {
            if (fShort)
                str += ValueString(vch).substr(0, 10);
            else
                str += ValueString(vch);
        } else {
            str += GetOpName(opcode);
        }
    }
    return str;
}

// ---------------------------------------------------------------------------
// Standard output builders
// ---------------------------------------------------------------------------

void CScript::SetDestination(const CTxDestination& dest)
{
    std::visit(CScriptVisitor(this), dest);
}

void CScript::SetMultisig(int nRequired, const std::vector<CPubKey>& keys)
{
    clear();
    *this << EncodeOP_N(nRequired);
    for (const CPubKey& key : keys)
        *this << key;
    *this << EncodeOP_N((int)keys.size()) << OP_CHECKMULTISIG;
}

// ---------------------------------------------------------------------------
// Compact encoding of standard scripts
// ---------------------------------------------------------------------------

bool CScriptCompressor::IsToKeyID(CKeyID& hash) const
{
    if (script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
        script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG) {
        std::copy(script.begin() + 3, script.begin() + 23, hash.begin());
        return true;
    }
    return false;
}

bool CScriptCompressor::IsToScriptID(CScriptID& hash) const
{
    if (script.size() == 23 && script[0] == OP_HASH160 && script[1] == 20 && script[22] == OP_EQUAL) {
        std::copy(script.begin() + 2, script.begin() + 22, hash.begin());
        return true;
    }
    return false;
}

bool CScriptCompressor::IsToPubKey(CPubKey& pubkey) const
{
    if (script.size() == 35 && script[0] == 33 && script[34] == OP_CHECKSIG &&
        (script[1] == 0x02 || script[1] == 0x03)) {
        pubkey.Set(script.begin() + 1, script.begin() + 34);
        return true;
    }
    if (script.size() == 67 && script[0] == 65 && script[66] == OP_CHECKSIG && script[1] == 0x04) {
        pubkey.Set(script.begin() + 1, script.begin() + 66);
        // An uncompressed key is stored by x alone, so it must be a point
        // that x and the parity of y rebuild.
        return pubkey.IsFullyValid();
    }
    return false;
}

bool CScriptCompressor::Compress(std::vector<unsigned char>& out) const
{
    CKeyID keyID;
    if (IsToKeyID(keyID)) {
        out.resize(21);
        out[0] = 0x00;
        std::copy(keyID.begin(), keyID.end(), out.begin() + 1);
        return true;
    }
    CScriptID scriptID;
    if (IsToScriptID(scriptID)) {
        out.resize(21);
        out[0] = 0x01;
        std::copy(scriptID.begin(), scriptID.end(), out.begin() + 1);
        return true;
    }
    CPubKey pubkey;
    if (IsToPubKey(pubkey)) {
        out.resize(33);
        std::copy(pubkey.begin() + 1, pubkey.begin() + 33, out.begin() + 1);
        if (pubkey[0] == 0x04)
            out[0] = 0x04 | (pubkey[64] & 0x01);
        else
            out[0] = pubkey[0];
        return true;
    }
    return false;
}

unsigned int CScriptCompressor::GetSpecialSize(unsigned int nSize)
{
    if (nSize == 0 || nSize == 1)
        return 20;
    if (nSize >= 2 && nSize <= 5)
        return 32;
    return 0;
}

bool CScriptCompressor::Decompress(unsigned int nSize, const std::vector<unsigned char>& in)
{
    if (nSize >= nSpecialScripts || in.size() < GetSpecialSize(nSize))
        return false;
    switch (nSize) {
    case 0x00:
        script.resize(25);
        script[0] = OP_DUP;
        script[1] = OP_HASH160;
        script[2] = 20;
        std::copy(in.begin(), in.begin() + 20, script.begin() + 3);
        script[23] = OP_EQUALVERIFY;
        script[24] = OP_CHECKSIG;
        return true;
    case 0x01:
        script.resize(23);
        script[0] = OP_HASH160;
        script[1] = 20;
        std::copy(in.begin(), in.begin() + 20, script.begin() + 2);
        script[22] = OP_EQUAL;
        return true;
    case 0x02:
    case 0x03:
        script.resize(35);
        script[0] = 33;
        script[1] = (unsigned char)nSize;
        std::copy(in.begin(), in.begin() + 32, script.begin() + 2);
        script[34] = OP_CHECKSIG;
        return true;
    case 0x04:
    case 0x05: {
        unsigned char vch[33];
        vch[0] = (unsigned char)(nSize - 2);
        std::copy(in.begin(), in.begin() + 32, vch + 1);
        CPubKey pubkey(vch, vch + 33);
        if (!pubkey.Decompress())
            return false;
        script.resize(67);
        script[0] = 65;
        std::copy(pubkey.begin(), pubkey.end(), script.begin() + 1);
        script[66] = OP_CHECKSIG;
        return true;
    }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Interpreter
// ---------------------------------------------------------------------------

namespace {

// Limits of one evaluation (rules of the chain).
const size_t MAX_SCRIPT_SIZE = 10000;   // bytes of one script
const int MAX_OPS_PER_SCRIPT = 201;     // counted opcodes, key counts included
const size_t MAX_STACK_SIZE = 1000;     // items on the stack and altstack
const int MAX_KEYS_PER_MULTISIG = 20;   // keys of one OP_CHECKMULTISIG

const valtype vchFalse;
const valtype vchTrue(1, 1);

// The number's script-number bytes, as results are pushed.
inline valtype NumToItem(const CBigNum& bn)
{
    return bn.getvch();
}

// Digests of one item. SHA-1 is used by no other module, so its algorithm is
// fetched here, once, and each thread keeps one context for it.
const EVP_MD* Sha1Algorithm()
{
    static const EVP_MD* const md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        if (m == nullptr)
            throw std::runtime_error("digest algorithm unavailable: SHA1");
        return m;
    }();
    return md;
}

valtype Sha1(const valtype& vch)
{
    thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx)
        throw std::runtime_error("EVP_MD_CTX_new failed");
    valtype out(20);
    unsigned int nLen = 0;
    if (EVP_DigestInit_ex(ctx.get(), Sha1Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), vch.data(), vch.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &nLen) != 1 || nLen != out.size())
        throw std::runtime_error("SHA1 digest failed");
    return out;
}

valtype SingleDigest(DigestAlgo algo, const valtype& vch, size_t nOutLen)
{
    unsigned char buf[64];
    CDigestCtx ctx;
    ctx.Init(algo);
    ctx.Update(vch.data(), vch.size());
    const unsigned int nLen = ctx.Final(buf);
    if (nLen != nOutLen)
        throw std::runtime_error("unexpected digest length");
    return valtype(buf, buf + nLen);
}

bool IsDisabled(opcodetype opcode)
{
    switch (opcode) {
    case OP_CAT:
    case OP_SUBSTR:
    case OP_LEFT:
    case OP_RIGHT:
    case OP_INVERT:
    case OP_AND:
    case OP_OR:
    case OP_XOR:
    case OP_2MUL:
    case OP_2DIV:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_LSHIFT:
    case OP_RSHIFT:
        return true;
    default:
        return false;
    }
}

} // namespace

bool CastToBool(const valtype& vch)
{
    for (size_t i = 0; i < vch.size(); i++) {
        if (vch[i] != 0) {
            // Negative zero (0x80 as the last byte, zeros before) is false.
            if (i == vch.size() - 1 && vch[i] == 0x80)
                return false;
            return true;
        }
    }
    return false;
}

CBigNum CastToBigNum(const valtype& vch, size_t nMaxNumSize)
{
    if (vch.size() > nMaxNumSize)
        throw std::runtime_error("CastToBigNum() : overflow");
    // Read, write and read again: the normal form (negative zero reads as 0).
    return CBigNum(CBigNum(vch).getvch());
}

void popstack(std::vector<valtype>& stack)
{
    if (stack.empty())
        throw std::runtime_error("popstack() : stack empty");
    stack.pop_back();
}

namespace {

// One evaluation: the stacks, the position in the script and where the
// signed code begins, the open conditionals and the opcode count, and what
// signatures are checked against.
struct CScriptEval {
    std::vector<valtype>& stack;
    std::vector<valtype> altstack;
    const CScript& script;
    CScript::const_iterator pc;
    const CScript::const_iterator pend;
    CScript::const_iterator pbegincodehash;
    // One entry per open OP_IF/OP_NOTIF; nFalseExec counts its false entries,
    // so that "executing" is one comparison.
    std::vector<bool> vfExec;
    size_t nFalseExec = 0;
    int nOpCount = 0;
    const CTransaction& txTo;
    const unsigned int nIn;
    const unsigned int flags;
    const int nHashType;
    const CSignatureHasher* const phasher; // null: CheckSig hashes the copy itself

    CScriptEval(std::vector<valtype>& stackIn, const CScript& scriptIn, const CTransaction& txToIn, unsigned int nInIn,
                unsigned int flagsIn, int nHashTypeIn, const CSignatureHasher* phasherIn)
        : stack(stackIn), script(scriptIn), pc(scriptIn.begin()), pend(scriptIn.end()),
          pbegincodehash(scriptIn.begin()), txTo(txToIn), nIn(nInIn), flags(flagsIn), nHashType(nHashTypeIn),
          phasher(phasherIn)
    {
    }

    // Item at depth d from the top (d = 1 is the top); callers check depth.
    valtype& stacktop(size_t d) { return stack[stack.size() - d]; }
};

// A number operand over nDefaultMaxNumSize bytes (thrown, so that the
// evaluation stops wherever the operand is read).
struct CNumberSizeError {
};

CBigNum ItemNumber(const valtype& vch)
{
    if (vch.size() > nDefaultMaxNumSize)
        throw CNumberSizeError();
    return CastToBigNum(vch);
}

// OP_1NEGATE, OP_1..OP_16.
ScriptError EvalPushNumber(CScriptEval& s, opcodetype opcode)
{
    if (opcode == OP_RESERVED)
        return SCRIPT_ERR_BAD_OPCODE;
    s.stack.push_back(NumToItem(CBigNum((int)opcode - (int)(OP_1 - 1))));
    return SCRIPT_ERR_OK;
}

// The no-ops, the conditionals and OP_VERIFY. OP_IF..OP_ENDIF also come
// here unexecuted (fExec false).
ScriptError EvalControl(CScriptEval& s, opcodetype opcode, bool fExec)
{
    switch (opcode) {
    case OP_NOP:
    case OP_NOP1:
    case OP_NOP2:
    case OP_NOP3:
    case OP_NOP4:
    case OP_NOP5:
    case OP_NOP6:
    case OP_NOP7:
    case OP_NOP8:
    case OP_NOP9:
    case OP_NOP10:
        return SCRIPT_ERR_OK;

    case OP_IF:
    case OP_NOTIF: {
        // <expression> if [statements] [else [statements]] endif
        bool fValue = false;
        if (fExec) {
            if (s.stack.size() < 1)
                return SCRIPT_ERR_INVALID_STACK_OPERATION;
            fValue = CastToBool(s.stacktop(1));
            if (opcode == OP_NOTIF)
                fValue = !fValue;
            popstack(s.stack);
        }
        s.vfExec.push_back(fValue);
        if (!fValue)
            s.nFalseExec++;
        return SCRIPT_ERR_OK;
    }

    case OP_ELSE:
        if (s.vfExec.empty())
            return SCRIPT_ERR_UNBALANCED_CONDITIONAL;
        if (s.vfExec.back())
            s.nFalseExec++;
        else
            s.nFalseExec--;
        s.vfExec.back() = !s.vfExec.back();
        return SCRIPT_ERR_OK;

    case OP_ENDIF:
        if (s.vfExec.empty())
            return SCRIPT_ERR_UNBALANCED_CONDITIONAL;
        if (!s.vfExec.back())
            s.nFalseExec--;
        s.vfExec.pop_back();
        return SCRIPT_ERR_OK;

    case OP_VERIFY:
        if (s.stack.size() < 1)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        if (!CastToBool(s.stacktop(1)))
            return SCRIPT_ERR_VERIFY;
        popstack(s.stack);
        return SCRIPT_ERR_OK;

    case OP_RETURN:
        return SCRIPT_ERR_OP_RETURN;

    default:
        // OP_VER; OP_VERIF and OP_VERNOTIF even when not executed.
        return SCRIPT_ERR_BAD_OPCODE;
    }
}

// Stack operations that drop items or move them to and from the altstack,
// OP_DEPTH and OP_SIZE.
ScriptError EvalStackDrop(CScriptEval& s, opcodetype opcode)
{
    std::vector<valtype>& stack = s.stack;
    switch (opcode) {
    case OP_TOALTSTACK:
        if (stack.size() < 1)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        s.altstack.push_back(s.stacktop(1));
        popstack(stack);
        return SCRIPT_ERR_OK;

    case OP_FROMALTSTACK:
        if (s.altstack.size() < 1)
            return SCRIPT_ERR_INVALID_ALTSTACK_OPERATION;
        stack.push_back(s.altstack.back());
        popstack(s.altstack);
        return SCRIPT_ERR_OK;

    case OP_2DROP:
        // (x1 x2 -- )
        if (stack.size() < 2)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        popstack(stack);
        popstack(stack);
        return SCRIPT_ERR_OK;

    case OP_DEPTH:
        // -- stacksize
        stack.push_back(NumToItem(CBigNum((unsigned long long)stack.size())));
        return SCRIPT_ERR_OK;

    case OP_DROP:
        // (x -- )
        if (stack.size() < 1)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        popstack(stack);
        return SCRIPT_ERR_OK;

    case OP_NIP:
        // (x1 x2 -- x2)
        if (stack.size() < 2)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        stack.erase(stack.end() - 2);
        return SCRIPT_ERR_OK;

    case OP_SIZE:
        // (in -- in size)
        if (stack.size() < 1)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        stack.push_back(NumToItem(CBigNum((unsigned long long)s.stacktop(1).size())));
        return SCRIPT_ERR_OK;

    default:
        return SCRIPT_ERR_BAD_OPCODE;
    }
}

// Stack operations that copy items.
ScriptError EvalStackCopy(CScriptEval& s, opcodetype opcode)
{
    std::vector<valtype>& stack = s.stack;
    switch (opcode) {
    case OP_2DUP: {
        // (x1 x2 -- x1 x2 x1 x2)
        if (stack.size() < 2)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        valtype vch1 = s.stacktop(2);
        valtype vch2 = s.stacktop(1);
        stack.push_back(std::move(vch1));
        stack.push_back(std::move(vch2));
        return SCRIPT_ERR_OK;
    }

    case OP_3DUP: {
        // (x1 x2 x3 -- x1 x2 x3 x1 x2 x3)
        if (stack.size() < 3)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        valtype vch1 = s.stacktop(3);
        valtype vch2 = s.stacktop(2);
        valtype vch3 = s.stacktop(1);
        stack.push_back(std::move(vch1));
        stack.push_back(std::move(vch2));
        stack.push_back(std::move(vch3));
        return SCRIPT_ERR_OK;
    }

    case OP_2OVER: {
        // (x1 x2 x3 x4 -- x1 x2 x3 x4 x1 x2)
        if (stack.size() < 4)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        valtype vch1 = s.stacktop(4);
        valtype vch2 = s.stacktop(3);
        stack.push_back(std::move(vch1));
        stack.push_back(std::move(vch2));
        return SCRIPT_ERR_OK;
    }

    case OP_IFDUP: {
        // (x - 0 | x x)
        if (stack.size() < 1)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        if (CastToBool(s.stacktop(1))) {
            valtype vch = s.stacktop(1);
            stack.push_back(std::move(vch));
        }
        return SCRIPT_ERR_OK;
    }

    case OP_DUP:
    case OP_OVER: {
        // (x -- x x), (x1 x2 -- x1 x2 x1)
        const size_t nDepth = opcode == OP_DUP ? 1 : 2;
        if (stack.size() < nDepth)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        valtype vch = s.stacktop(nDepth);
        stack.push_back(std::move(vch));
        return SCRIPT_ERR_OK;
    }

    case OP_TUCK: {
        // (x1 x2 -- x2 x1 x2)
        if (stack.size() < 2)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        valtype vch = s.stacktop(1);
        stack.insert(stack.end() - 2, std::move(vch));
        return SCRIPT_ERR_OK;
    }

    default:
        return SCRIPT_ERR_BAD_OPCODE;
    }
}

// Stack operations that reorder items.
ScriptError EvalStackReorder(CScriptEval& s, opcodetype opcode)
{
    std::vector<valtype>& stack = s.stack;
    switch (opcode) {
    case OP_2ROT: {
        // (x1 x2 x3 x4 x5 x6 -- x3 x4 x5 x6 x1 x2)
        if (stack.size() < 6)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        valtype vch1 = s.stacktop(6);
        valtype vch2 = s.stacktop(5);
        stack.erase(stack.end() - 6, stack.end() - 4);
        stack.push_back(std::move(vch1));
        stack.push_back(std::move(vch2));
        return SCRIPT_ERR_OK;
    }

    case OP_2SWAP:
        // (x1 x2 x3 x4 -- x3 x4 x1 x2)
        if (stack.size() < 4)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        std::swap(s.stacktop(4), s.stacktop(2));
        std::swap(s.stacktop(3), s.stacktop(1));
        return SCRIPT_ERR_OK;

    case OP_PICK:
    case OP_ROLL: {
        // (xn ... x2 x1 x0 n - xn ... x2 x1 x0 xn)
        // (xn ... x2 x1 x0 n - ... x2 x1 x0 xn)
        if (stack.size() < 2)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        const int n = ItemNumber(s.stacktop(1)).getint();
        popstack(stack);
        if (n < 0 || (size_t)n >= stack.size())
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        valtype vch = s.stacktop((size_t)n + 1);
        if (opcode == OP_ROLL)
            stack.erase(stack.end() - n - 1);
        stack.push_back(std::move(vch));
        return SCRIPT_ERR_OK;
    }

    case OP_ROT:
        // (x1 x2 x3 -- x2 x3 x1)
        if (stack.size() < 3)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        std::swap(s.stacktop(3), s.stacktop(2));
        std::swap(s.stacktop(2), s.stacktop(1));
        return SCRIPT_ERR_OK;

    case OP_SWAP:
        // (x1 x2 -- x2 x1)
        if (stack.size() < 2)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        std::swap(s.stacktop(2), s.stacktop(1));
        return SCRIPT_ERR_OK;

    default:
        return SCRIPT_ERR_BAD_OPCODE;
    }
}

// The stack operations, OP_TOALTSTACK..OP_TUCK and OP_SIZE.
ScriptError EvalStack(CScriptEval& s, opcodetype opcode)
{
    switch (opcode) {
    case OP_2DUP:
    case OP_3DUP:
    case OP_2OVER:
    case OP_IFDUP:
    case OP_DUP:
    case OP_OVER:
    case OP_TUCK:
        return EvalStackCopy(s, opcode);
    case OP_2ROT:
    case OP_2SWAP:
    case OP_PICK:
    case OP_ROLL:
    case OP_ROT:
    case OP_SWAP:
        return EvalStackReorder(s, opcode);
    default:
        return EvalStackDrop(s, opcode);
    }
}

// OP_EQUAL and OP_EQUALVERIFY (the other bitwise operations are disabled).
ScriptError EvalEqual(CScriptEval& s, opcodetype opcode)
{
    if (opcode != OP_EQUAL && opcode != OP_EQUALVERIFY)
        return SCRIPT_ERR_BAD_OPCODE; // OP_RESERVED1, OP_RESERVED2
    // (x1 x2 - bool)
    if (s.stack.size() < 2)
        return SCRIPT_ERR_INVALID_STACK_OPERATION;
    const bool fEqual = s.stacktop(2) == s.stacktop(1);
    popstack(s.stack);
    popstack(s.stack);
    s.stack.push_back(fEqual ? vchTrue : vchFalse);
    if (opcode == OP_EQUALVERIFY) {
        if (!fEqual)
            return SCRIPT_ERR_EQUALVERIFY;
        popstack(s.stack);
    }
    return SCRIPT_ERR_OK;
}

// The numeric operations of one operand.
ScriptError EvalNumericUnary(CScriptEval& s, opcodetype opcode)
{
    static const CBigNum bnZero(0);
    static const CBigNum bnOne(1);
    // (in -- out)
    if (s.stack.size() < 1)
        return SCRIPT_ERR_INVALID_STACK_OPERATION;
    CBigNum bn = ItemNumber(s.stacktop(1));
    switch (opcode) {
    case OP_1ADD: bn += bnOne; break;
    case OP_1SUB: bn -= bnOne; break;
    case OP_NEGATE: bn = -bn; break;
    case OP_ABS:
        if (bn < bnZero)
            bn = -bn;
        break;
    case OP_NOT: bn = CBigNum((int)(bn == bnZero)); break;
    case OP_0NOTEQUAL: bn = CBigNum((int)(bn != bnZero)); break;
    default: return SCRIPT_ERR_BAD_OPCODE;
    }
    popstack(s.stack);
    s.stack.push_back(NumToItem(bn));
    return SCRIPT_ERR_OK;
}

// The numeric operations of two operands, and OP_WITHIN.
ScriptError EvalNumericBinary(CScriptEval& s, opcodetype opcode)
{
    static const CBigNum bnZero(0);
    if (opcode == OP_WITHIN) {
        // (x min max -- out)
        if (s.stack.size() < 3)
            return SCRIPT_ERR_INVALID_STACK_OPERATION;
        const CBigNum bn1 = ItemNumber(s.stacktop(3));
        const CBigNum bn2 = ItemNumber(s.stacktop(2));
        const CBigNum bn3 = ItemNumber(s.stacktop(1));
        const bool fValue = (bn2 <= bn1 && bn1 < bn3);
        popstack(s.stack);
        popstack(s.stack);
        popstack(s.stack);
        s.stack.push_back(fValue ? vchTrue : vchFalse);
        return SCRIPT_ERR_OK;
    }

    // (x1 x2 -- out)
    if (s.stack.size() < 2)
        return SCRIPT_ERR_INVALID_STACK_OPERATION;
    const CBigNum bn1 = ItemNumber(s.stacktop(2));
    const CBigNum bn2 = ItemNumber(s.stacktop(1));
    CBigNum bn;
    switch (opcode) {
    case OP_ADD: bn = bn1 + bn2; break;
    case OP_SUB: bn = bn1 - bn2; break;
    case OP_BOOLAND: bn = CBigNum((int)(bn1 != bnZero && bn2 != bnZero)); break;
    case OP_BOOLOR: bn = CBigNum((int)(bn1 != bnZero || bn2 != bnZero)); break;
    case OP_NUMEQUAL: bn = CBigNum((int)(bn1 == bn2)); break;
    case OP_NUMEQUALVERIFY: bn = CBigNum((int)(bn1 == bn2)); break;
    case OP_NUMNOTEQUAL: bn = CBigNum((int)(bn1 != bn2)); break;
    case OP_LESSTHAN: bn = CBigNum((int)(bn1 < bn2)); break;
    case OP_GREATERTHAN: bn = CBigNum((int)(bn1 > bn2)); break;
    case OP_LESSTHANOREQUAL: bn = CBigNum((int)(bn1 <= bn2)); break;
    case OP_GREATERTHANOREQUAL: bn = CBigNum((int)(bn1 >= bn2)); break;
    case OP_MIN: bn = (bn1 < bn2 ? bn1 : bn2); break;
    case OP_MAX: bn = (bn1 > bn2 ? bn1 : bn2); break;
    default: return SCRIPT_ERR_BAD_OPCODE;
    }
    popstack(s.stack);
    popstack(s.stack);
    s.stack.push_back(NumToItem(bn));
    if (opcode == OP_NUMEQUALVERIFY) {
        if (!CastToBool(s.stacktop(1)))
            return SCRIPT_ERR_NUMEQUALVERIFY;
        popstack(s.stack);
    }
    return SCRIPT_ERR_OK;
}

// The numeric operations, OP_1ADD..OP_WITHIN (the disabled ones never get
// here).
ScriptError EvalNumeric(CScriptEval& s, opcodetype opcode)
{
    if (opcode <= OP_0NOTEQUAL)
        return EvalNumericUnary(s, opcode);
    return EvalNumericBinary(s, opcode);
}

// The digests of the top item, and OP_CODESEPARATOR.
ScriptError EvalHash(CScriptEval& s, opcodetype opcode)
{
    if (opcode == OP_CODESEPARATOR) {
        // Signatures commit to the script from here on.
        s.pbegincodehash = s.pc;
        return SCRIPT_ERR_OK;
    }
    // (in -- hash)
    if (s.stack.size() < 1)
        return SCRIPT_ERR_INVALID_STACK_OPERATION;
    const valtype& vch = s.stacktop(1);
    valtype vchHash;
    if (opcode == OP_RIPEMD160) {
        vchHash = SingleDigest(DigestAlgo::RIPEMD160, vch, 20);
    } else if (opcode == OP_SHA1) {
        vchHash = Sha1(vch);
    } else if (opcode == OP_SHA256) {
        vchHash = SingleDigest(DigestAlgo::SHA256, vch, 32);
    } else if (opcode == OP_HASH160) {
        const uint160 hash160 = Hash160(vch);
        vchHash.assign(hash160.begin(), hash160.end());
    } else {
        const uint256 hash = Hash(vch.begin(), vch.end());
        vchHash.assign(hash.begin(), hash.end());
    }
    popstack(s.stack);
    s.stack.push_back(std::move(vchHash));
    return SCRIPT_ERR_OK;
}

// OP_CHECKSIG and OP_CHECKSIGVERIFY.
ScriptError EvalCheckSig(CScriptEval& s, opcodetype opcode)
{
    // (sig pubkey -- bool)
    if (s.stack.size() < 2)
        return SCRIPT_ERR_INVALID_STACK_OPERATION;
    const valtype& vchSig = s.stacktop(2);
    const valtype& vchPubKey = s.stacktop(1);

    // A signature cannot sign itself: drop its push from the script code it
    // commits to.
    CScript scriptCode(s.pbegincodehash, s.pend);
    scriptCode.FindAndDelete(CScript(vchSig));

    const bool fSuccess = CheckSig(vchSig, vchPubKey, scriptCode, s.txTo, s.nIn, s.nHashType, s.flags, s.phasher);

    popstack(s.stack);
    popstack(s.stack);
    s.stack.push_back(fSuccess ? vchTrue : vchFalse);
    if (opcode == OP_CHECKSIGVERIFY) {
        if (!fSuccess)
            return SCRIPT_ERR_CHECKSIGVERIFY;
        popstack(s.stack);
    }
    return SCRIPT_ERR_OK;
}

// OP_CHECKMULTISIG and OP_CHECKMULTISIGVERIFY.
ScriptError EvalCheckMultiSig(CScriptEval& s, opcodetype opcode)
{
    // ([extra] [sig ...] num_of_signatures [pubkey ...] num_of_pubkeys -- bool)
    size_t i = 1;
    if (s.stack.size() < i)
        return SCRIPT_ERR_INVALID_STACK_OPERATION;

    int nKeysCount = ItemNumber(s.stacktop(i)).getint();
    if (nKeysCount < 0 || nKeysCount > MAX_KEYS_PER_MULTISIG)
        return SCRIPT_ERR_PUBKEY_COUNT;
    s.nOpCount += nKeysCount;
    if (s.nOpCount > MAX_OPS_PER_SCRIPT)
        return SCRIPT_ERR_OP_COUNT;
    size_t ikey = ++i;
    i += nKeysCount;
    if (s.stack.size() < i)
        return SCRIPT_ERR_INVALID_STACK_OPERATION;

    int nSigsCount = ItemNumber(s.stacktop(i)).getint();
    if (nSigsCount < 0 || nSigsCount > nKeysCount)
        return SCRIPT_ERR_SIG_COUNT;
    size_t isig = ++i;
    i += nSigsCount;
    // The item at depth i is the extra item: required, never inspected.
    if (s.stack.size() < i)
        return SCRIPT_ERR_INVALID_STACK_OPERATION;

    CScript scriptCode(s.pbegincodehash, s.pend);
    for (int k = 0; k < nSigsCount; k++)
        scriptCode.FindAndDelete(CScript(s.stacktop(isig + k)));

    bool fSuccess = true;
    while (fSuccess && nSigsCount > 0) {
        const valtype& vchSig = s.stacktop(isig);
        const valtype& vchPubKey = s.stacktop(ikey);
        if (CheckSig(vchSig, vchPubKey, scriptCode, s.txTo, s.nIn, s.nHashType, s.flags, s.phasher)) {
            isig++;
            nSigsCount--;
        }
        ikey++;
        nKeysCount--;
        // Keys are tried in order, each once: more signatures left than keys
        // means failure.
        if (nSigsCount > nKeysCount)
            fSuccess = false;
    }

    while (i-- > 0)
        popstack(s.stack);
    s.stack.push_back(fSuccess ? vchTrue : vchFalse);
    if (opcode == OP_CHECKMULTISIGVERIFY) {
        if (!fSuccess)
            return SCRIPT_ERR_CHECKMULTISIGVERIFY;
        popstack(s.stack);
    }
    return SCRIPT_ERR_OK;
}

// One operation above OP_PUSHDATA4, executed, or an unexecuted one of
// OP_IF..OP_ENDIF. The opcode values of each family are contiguous.
ScriptError EvalOperation(CScriptEval& s, opcodetype opcode, bool fExec)
{
    if (opcode <= OP_16)
        return EvalPushNumber(s, opcode);
    if (opcode <= OP_RETURN || (opcode >= OP_NOP1 && opcode <= OP_NOP10))
        return EvalControl(s, opcode, fExec);
    if (opcode <= OP_SIZE)
        return EvalStack(s, opcode);
    if (opcode <= OP_RESERVED2)
        return EvalEqual(s, opcode);
    if (opcode <= OP_WITHIN)
        return EvalNumeric(s, opcode);
    if (opcode <= OP_CODESEPARATOR)
        return EvalHash(s, opcode);
    if (opcode <= OP_CHECKSIGVERIFY)
        return EvalCheckSig(s, opcode);
    if (opcode <= OP_CHECKMULTISIGVERIFY)
        return EvalCheckMultiSig(s, opcode);
    // The placeholders and unassigned values.
    return SCRIPT_ERR_BAD_OPCODE;
}

// The whole script, operation by operation, with the limits.
ScriptError EvalOperations(CScriptEval& s)
{
    opcodetype opcode;
    valtype vchPushValue;
    while (s.pc < s.pend) {
        const bool fExec = s.nFalseExec == 0;

        if (!s.script.GetOp(s.pc, opcode, vchPushValue))
            return SCRIPT_ERR_BAD_PUSH;
        if (vchPushValue.size() > MAX_SCRIPT_ELEMENT_SIZE)
            return SCRIPT_ERR_PUSH_SIZE;
        // Unexecuted opcodes count too.
        if (opcode > OP_16 && ++s.nOpCount > MAX_OPS_PER_SCRIPT)
            return SCRIPT_ERR_OP_COUNT;
        // Disabled opcodes fail even in an unexecuted branch.
        if (IsDisabled(opcode))
            return SCRIPT_ERR_DISABLED_OPCODE;

        if (fExec && opcode >= 0 && opcode <= OP_PUSHDATA4) {
            s.stack.push_back(vchPushValue);
        } else if (fExec || (opcode >= OP_IF && opcode <= OP_ENDIF)) {
            const ScriptError serror = EvalOperation(s, opcode, fExec);
            if (serror != SCRIPT_ERR_OK)
                return serror;
        }

        // Size limits, after every operation, executed or not.
        if (s.stack.size() + s.altstack.size() > MAX_STACK_SIZE)
            return SCRIPT_ERR_STACK_SIZE;
    }
    return s.vfExec.empty() ? SCRIPT_ERR_OK : SCRIPT_ERR_UNBALANCED_CONDITIONAL;
}

} // namespace

const char* ScriptErrorString(ScriptError serror)
{
    switch (serror) {
    case SCRIPT_ERR_OK: return "no error";
    case SCRIPT_ERR_UNKNOWN: return "unknown error";
    case SCRIPT_ERR_SCRIPT_SIZE: return "script too large";
    case SCRIPT_ERR_BAD_PUSH: return "push past the end of the script";
    case SCRIPT_ERR_PUSH_SIZE: return "pushed item too large";
    case SCRIPT_ERR_OP_COUNT: return "too many operations";
    case SCRIPT_ERR_STACK_SIZE: return "stack too large";
    case SCRIPT_ERR_DISABLED_OPCODE: return "disabled opcode";
    case SCRIPT_ERR_BAD_OPCODE: return "reserved or unknown opcode";
    case SCRIPT_ERR_OP_RETURN: return "OP_RETURN executed";
    case SCRIPT_ERR_UNBALANCED_CONDITIONAL: return "unbalanced conditional";
    case SCRIPT_ERR_INVALID_STACK_OPERATION: return "too few items on the stack";
    case SCRIPT_ERR_INVALID_ALTSTACK_OPERATION: return "too few items on the altstack";
    case SCRIPT_ERR_NUMBER_SIZE: return "number operand too large";
    case SCRIPT_ERR_VERIFY: return "OP_VERIFY failed";
    case SCRIPT_ERR_EQUALVERIFY: return "OP_EQUALVERIFY failed";
    case SCRIPT_ERR_NUMEQUALVERIFY: return "OP_NUMEQUALVERIFY failed";
    case SCRIPT_ERR_CHECKSIGVERIFY: return "OP_CHECKSIGVERIFY failed";
    case SCRIPT_ERR_CHECKMULTISIGVERIFY: return "OP_CHECKMULTISIGVERIFY failed";
    case SCRIPT_ERR_PUBKEY_COUNT: return "multisignature key count out of range";
    case SCRIPT_ERR_SIG_COUNT: return "multisignature signature count out of range";
    }
    return "unknown error";
}

namespace {

bool EvalScriptWith(std::vector<valtype>& stack, const CScript& script, const CTransaction& txTo, unsigned int nIn,
                    unsigned int flags, int nHashType, const CSignatureHasher* phasher, ScriptError* pserror)
{
    ScriptError serror = SCRIPT_ERR_SCRIPT_SIZE;
    if (script.size() <= MAX_SCRIPT_SIZE) {
        CScriptEval s(stack, script, txTo, nIn, flags, nHashType, phasher);
        try {
            serror = EvalOperations(s);
        } catch (const CNumberSizeError&) {
            serror = SCRIPT_ERR_NUMBER_SIZE;
        } catch (...) {
            serror = SCRIPT_ERR_UNKNOWN;
        }
    }
    if (pserror)
        *pserror = serror;
    return serror == SCRIPT_ERR_OK;
}

} // namespace

bool EvalScript(std::vector<valtype>& stack, const CScript& script, const CTransaction& txTo, unsigned int nIn,
                unsigned int flags, int nHashType, ScriptError* pserror)
{
    return EvalScriptWith(stack, script, txTo, nIn, flags, nHashType, nullptr, pserror);
}

bool EvalScript(std::vector<valtype>& stack, const CScript& script, const CTransaction& txTo, unsigned int nIn,
                unsigned int flags, int nHashType)
{
    return EvalScriptWith(stack, script, txTo, nIn, flags, nHashType, nullptr, nullptr);
}

bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CTransaction& txTo, unsigned int nIn,
                  unsigned int flags, int nHashType, const CSignatureHasher* phasher)
{
    std::vector<valtype> stack;
    if (!EvalScriptWith(stack, scriptSig, txTo, nIn, flags, nHashType, phasher, nullptr))
        return false;
    std::vector<valtype> stackCopy = stack;
    if (!EvalScriptWith(stack, scriptPubKey, txTo, nIn, flags, nHashType, phasher, nullptr))
        return false;
    if (stack.empty() || !CastToBool(stack.back()))
        return false;

    if (!scriptPubKey.IsPayToScriptHash())
        return true;

    // Pay to script hash, always enforced: the scriptSig only pushes, and its
    // last push is the redeem script, which must succeed on the rest.
    if (!scriptSig.IsPushOnly())
        return false;
    if (stackCopy.empty())
        return false;
    const valtype& serializedScript = stackCopy.back();
    const CScript redeemScript(serializedScript.begin(), serializedScript.end());
    popstack(stackCopy);
    if (!EvalScriptWith(stackCopy, redeemScript, txTo, nIn, flags, nHashType, phasher, nullptr))
        return false;
    if (stackCopy.empty())
        return false;
    return CastToBool(stackCopy.back());
}

// ---------------------------------------------------------------------------
// Signature hashing and the signature cache
// ---------------------------------------------------------------------------

namespace {

// Writes the modified copy of a transaction that a signature commits to,
// field by field, without building it: the bytes are exactly those of
// serializing the copy (see SignatureHash in script.h).
class CSignedCopyWriter
{
private:
    const CTransaction& txTo;
    const CScript& scriptCode; // without its OP_CODESEPARATORs
    const unsigned int nIn;
    const bool fAnyoneCanPay;
    const bool fHashSingle;
    const bool fHashNone;

public:
    CSignedCopyWriter(const CTransaction& txToIn, const CScript& scriptCodeIn, unsigned int nInIn, int nHashType)
        : txTo(txToIn), scriptCode(scriptCodeIn), nIn(nInIn),
          fAnyoneCanPay((nHashType & SIGHASH_ANYONECANPAY) != 0),
          fHashSingle((nHashType & 0x1f) == SIGHASH_SINGLE),
          fHashNone((nHashType & 0x1f) == SIGHASH_NONE)
    {
    }

    template <typename S>
    void WriteInput(S& s, unsigned int nInput) const
    {
        // With ANYONECANPAY the signing input is the only one.
        if (fAnyoneCanPay)
            nInput = nIn;
        const CTxIn& txin = txTo.vin[nInput];
        s << txin.prevout;
        if (nInput == nIn)
            s << scriptCode;
        else
            WriteCompactSize(s, 0); // an empty script
        // NONE and SINGLE let the other inputs' sequence numbers change.
        if (nInput != nIn && (fHashSingle || fHashNone))
            s << (unsigned int)0;
        else
            s << txin.nSequence;
    }

    template <typename S>
    void WriteOutput(S& s, unsigned int nOutput) const
    {
        // SINGLE: the outputs before the signing input's are null.
        if (fHashSingle && nOutput != nIn)
            s << CTxOut();
        else
            s << txTo.vout[nOutput];
    }

    template <typename S>
    void Write(S& s) const
    {
        s << txTo.nVersion;
        s << txTo.nTime;
        const unsigned int nInputs = fAnyoneCanPay ? 1 : (unsigned int)txTo.vin.size();
        WriteCompactSize(s, nInputs);
        for (unsigned int nInput = 0; nInput < nInputs; nInput++)
            WriteInput(s, nInput);
        const unsigned int nOutputs = fHashNone ? 0 : (fHashSingle ? nIn + 1 : (unsigned int)txTo.vout.size());
        WriteCompactSize(s, nOutputs);
        for (unsigned int nOutput = 0; nOutput < nOutputs; nOutput++)
            WriteOutput(s, nOutput);
        s << txTo.nLockTime;
        s << txTo.strTxComment;
    }
};

// Signatures already found valid, keyed by (signature hash, DER signature,
// public key). See script.h for the bound and the locks.
//
// The entries are spread over shards by the signature hash, each with its
// own reader-writer lock, so that threads verifying a block's inputs at once
// look up without meeting on one lock. Insertions (with their evictions)
// take one lock of their own besides, so that the bound holds exactly as for
// a single set: at most one entry more than -maxsigcachesize.
class CSignatureCache
{
private:
    typedef std::tuple<uint256, valtype, CPubKey> sigdata_type;
    // std::less<> lets a lookup compare references to the caller's data
    // instead of building (and allocating) a key.
    typedef std::set<sigdata_type, std::less<> > set_type;

    static const size_t nShards = 16;
    struct CShard {
        mutable CSharedMutex cs;
        set_type setValid GUARDED_BY(cs);
    };
    CShard shards[nShards];
    CMutex csInsert;                // one insertion at a time; taken before a shard's lock
    std::atomic<size_t> nSize{0};   // entries in all shards

    static size_t ShardIndex(const uint256& hash) { return hash.begin()[0] % nShards; }

public:
    bool Get(const uint256& hash, const valtype& vchSig, const CPubKey& pubKey) const
    {
        const CShard& shard = shards[ShardIndex(hash)];
        CSharedLock lock(shard.cs);
        return shard.setValid.find(std::tie(hash, vchSig, pubKey)) != shard.setValid.end();
    }

    void Set(const uint256& hash, const valtype& vchSig, const CPubKey& pubKey)
    {
        // Read at every insertion, so a changed option takes effect at once.
        const int64 nMaxCacheSize = GetArg("-maxsigcachesize", (int64)50000);
        if (nMaxCacheSize <= 0)
            return;

        CMutexGuard lockInsert(csInsert);
        while ((int64)nSize.load() > nMaxCacheSize) {
            // Evict a random entry: the first at or after a random key in
            // the shard that key falls into, else the first entry of the
            // shards after it.
            const sigdata_type key(GetRandHash(), valtype(), CPubKey());
            const size_t nFirst = ShardIndex(std::get<0>(key));
            for (size_t k = 0; k < nShards; k++) {
                CShard& shard = shards[(nFirst + k) % nShards];
                CExclusiveLock lock(shard.cs);
                set_type::iterator it = k == 0 ? shard.setValid.lower_bound(key) : shard.setValid.begin();
                if (it == shard.setValid.end())
                    continue;
                shard.setValid.erase(it);
                nSize--;
                break;
            }
        }
        CShard& shard = shards[ShardIndex(hash)];
        CExclusiveLock lock(shard.cs);
        if (shard.setValid.insert(sigdata_type(hash, vchSig, pubKey)).second)
            nSize++;
    }

    size_t size() const { return nSize.load(); }
};

// The process's one cache, made on first use (thread-safe static
// initialisation) and destroyed at exit.
CSignatureCache& SignatureCache()
{
    static CSignatureCache cache;
    return cache;
}

} // namespace

uint256 SignatureHash(CScript scriptCode, const CTransaction& txTo, unsigned int nIn, int nHashType)
{
    if (nIn >= txTo.vin.size()) {
        LogPrintf("ERROR: SignatureHash() : nIn=%d out of range\n", nIn);
        return uint256(1);
    }
    if ((nHashType & 0x1f) == SIGHASH_SINGLE && nIn >= txTo.vout.size()) {
        // Peers' signatures commit to this value: it must stay 1.
        LogPrintf("ERROR: SignatureHash() : nOut=%d out of range\n", nIn);
        return uint256(1);
    }

    scriptCode.FindAndDelete(CScript(OP_CODESEPARATOR));

    CHashWriter ss(SER_GETHASH, 0);
    CSignedCopyWriter(txTo, scriptCode, nIn, nHashType).Write(ss);
    ss << nHashType;
    return ss.GetHash();
}

namespace {

// The hash types whose copy is the whole transaction (base neither NONE nor
// SINGLE, no ANYONECANPAY); only the 4-byte value hashed after it differs.
bool CopiesEverything(int nHashType)
{
    const int nBase = nHashType & 0x1f;
    return !(nHashType & SIGHASH_ANYONECANPAY) && nBase != SIGHASH_NONE && nBase != SIGHASH_SINGLE;
}

} // namespace

CSignatureHasher::CSignatureHasher(const CTransaction& txToIn, bool fKeepHashes) : txTo(txToIn)
{
    if (txTo.vin.empty())
        return;
    // The copy for input 0 with an empty script code is the copy for any
    // input with every input script empty.
    const CScript scriptEmpty;
    CDataStream ss(SER_GETHASH, 0);
    CSignedCopyWriter(txTo, scriptEmpty, 0, SIGHASH_ALL).Write(ss);
    vchCopy.assign(ss.begin(), ss.end());
    nInputsPos = 8 + GetSizeOfCompactSize(txTo.vin.size()); // after nVersion, nTime and the count
    KOVRELD_ASSERT_ALWAYS(ScriptPos(txTo.vin.size() - 1) < vchCopy.size());

    vStates.reserve(txTo.vin.size());
    CHashWriter hw(SER_GETHASH, 0);
    size_t nWritten = 0;
    for (unsigned int i = 0; i < txTo.vin.size(); i++) {
        const size_t nPos = ScriptPos(i);
        KOVRELD_ASSERT_ALWAYS(vchCopy[nPos] == 0);
        hw.write((const char*)vchCopy.data() + nWritten, nPos - nWritten);
        nWritten = nPos;
        vStates.push_back(hw);
    }
    if (fKeepHashes)
        vKept.resize(txTo.vin.size());
}

bool CSignatureHasher::OnlyInputScriptsChanged() const
{
    if (txTo.vin.size() != vStates.size())
        return false;
    if (txTo.vin.empty())
        return vchCopy.empty();
    CDataStream ss(SER_GETHASH, 0);
    CSignedCopyWriter(txTo, CScript(), 0, SIGHASH_ALL).Write(ss);
    return ss.size() == vchCopy.size() && memcmp(&ss[0], vchCopy.data(), vchCopy.size()) == 0;
}

uint256 CSignatureHasher::HashOfWholeCopy(const CScript& scriptCode, unsigned int nIn, int nHashType) const
{
    CHashWriter ss = vStates[nIn];
    ss << scriptCode;
    const size_t nAfter = ScriptPos(nIn) + 1;
    ss.write((const char*)vchCopy.data() + nAfter, vchCopy.size() - nAfter);
    ss << nHashType;
    return ss.GetHash();
}

uint256 CSignatureHasher::SignatureHash(CScript scriptCode, unsigned int nIn, int nHashType) const
{
    KOVRELD_ASSERT_ALWAYS(txTo.vin.size() == vStates.size()); // the inputs stayed
#ifdef KOVRELD_DEBUG_CHECKS
    KOVRELD_ASSERT_ALWAYS(OnlyInputScriptsChanged());
#endif
    if (nIn >= vStates.size() || !CopiesEverything(nHashType))
        return ::SignatureHash(std::move(scriptCode), txTo, nIn, nHashType);
    CKeptHash* pkept = vKept.empty() ? nullptr : &vKept[nIn];
    if (pkept && pkept->fSet && pkept->nHashType == nHashType && pkept->scriptCode == scriptCode)
        return pkept->hash;

    CScript scriptCodeAsked;
    if (pkept)
        scriptCodeAsked = scriptCode;
    scriptCode.FindAndDelete(CScript(OP_CODESEPARATOR));
    const uint256 hash = HashOfWholeCopy(scriptCode, nIn, nHashType);
    if (pkept) {
        pkept->scriptCode.swap(scriptCodeAsked);
        pkept->nHashType = nHashType;
        pkept->hash = hash;
        pkept->fSet = true;
    }
    return hash;
}

bool CheckSig(std::vector<unsigned char> vchSig, const std::vector<unsigned char>& vchPubKey,
              const CScript& scriptCode, const CTransaction& txTo, unsigned int nIn, int nHashType,
              unsigned int flags, const CSignatureHasher* phasher)
{
    // A header that does not announce the key's length; whether the point
    // lies on the curve is left to the verification.
    const CPubKey pubkey(vchPubKey);
    if (!pubkey.IsValid())
        return false;

    // The hash type is the last byte of the signature.
    if (vchSig.empty())
        return false;
    if (nHashType == 0)
        nHashType = vchSig.back();
    else if (nHashType != vchSig.back())
        return false;
    vchSig.pop_back();

    KOVRELD_ASSERT_ALWAYS(!phasher || &phasher->Transaction() == &txTo);
    const uint256 sighash =
        phasher ? phasher->SignatureHash(scriptCode, nIn, nHashType) : SignatureHash(scriptCode, txTo, nIn, nHashType);

    CSignatureCache& cache = SignatureCache();
    if (cache.Get(sighash, vchSig, pubkey))
        return true;

    if (!pubkey.Verify(sighash, vchSig))
        return false;

    if (!(flags & SCRIPT_VERIFY_NOCACHE))
        cache.Set(sighash, vchSig, pubkey);
    return true;
}

size_t GetSignatureCacheSize()
{
    return SignatureCache().size();
}

// ---------------------------------------------------------------------------
// Standard templates, destinations and ownership
// ---------------------------------------------------------------------------

namespace {

typedef std::multimap<txnouttype, CScript> TemplateMap;

// The output templates, tried in type order and, within a type, in the
// order inserted. Built once (thread-safe static initialisation).
const TemplateMap& Templates()
{
    static const TemplateMap mTemplates = [] {
        TemplateMap m;
        // Sender provides a public key, receiver a signature.
        m.insert(std::make_pair(TX_PUBKEY, CScript() << OP_PUBKEY << OP_CHECKSIG));
        // Sender provides a key hash, receiver a signature and the key.
        m.insert(std::make_pair(TX_PUBKEYHASH,
                                CScript() << OP_DUP << OP_HASH160 << OP_PUBKEYHASH << OP_EQUALVERIFY << OP_CHECKSIG));
        // m of n keys.
        m.insert(std::make_pair(TX_MULTISIG,
                                CScript() << OP_SMALLINTEGER << OP_PUBKEYS << OP_SMALLINTEGER << OP_CHECKMULTISIG));
        // Unspendable data carriers: OP_RETURN with at most one small push,
        // or alone.
        m.insert(std::make_pair(TX_NULL_DATA, CScript() << OP_RETURN << OP_SMALLDATA));
        m.insert(std::make_pair(TX_NULL_DATA, CScript() << OP_RETURN));
        return m;
    }();
    return mTemplates;
}

inline bool IsKeySize(size_t n)
{
    return n >= 33 && n <= 120;
}

// Whether a store can spend each kind of destination (it holds the key, or
// the script).
class CKeyStoreIsMineVisitor
{
private:
    const CKeyStore* keystore;

public:
    explicit CKeyStoreIsMineVisitor(const CKeyStore* keystoreIn) : keystore(keystoreIn) {}
    bool operator()(const CNoDestination&) const { return false; }
    bool operator()(const CKeyID& keyID) const { return keystore->HaveKey(keyID); }
    bool operator()(const CScriptID& scriptID) const { return keystore->HaveCScript(scriptID); }
};

// Collects the store's keys that an output involves, following the redeem
// scripts the store holds.
class CAffectedKeysVisitor
{
private:
    const CKeyStore& keystore;
    std::vector<CKeyID>& vKeys;

public:
    CAffectedKeysVisitor(const CKeyStore& keystoreIn, std::vector<CKeyID>& vKeysIn)
        : keystore(keystoreIn), vKeys(vKeysIn)
    {
    }

    void Process(const CScript& script)
    {
        txnouttype type;
        std::vector<CTxDestination> vDest;
        int nRequired;
        if (ExtractDestinations(script, type, vDest, nRequired)) {
            for (const CTxDestination& dest : vDest)
                std::visit(*this, dest);
        }
    }

    void operator()(const CKeyID& keyId)
    {
        if (keystore.HaveKey(keyId))
            vKeys.push_back(keyId);
    }

    void operator()(const CScriptID& scriptId)
    {
        CScript script;
        if (keystore.GetCScript(scriptId, script))
            Process(script);
    }

    void operator()(const CNoDestination&) {}
};

} // namespace

const char* GetTxnOutputType(txnouttype t)
{
    switch (t) {
    case TX_NONSTANDARD: return "nonstandard";
    case TX_PUBKEY: return "pubkey";
    case TX_PUBKEYHASH: return "pubkeyhash";
    case TX_SCRIPTHASH: return "scripthash";
    case TX_MULTISIG: return "multisig";
    case TX_NULL_DATA: return "nulldata";
    }
    return nullptr;
}

bool Solver(const CScript& scriptPubKey, txnouttype& typeRet, std::vector<valtype>& vSolutionsRet)
{
    const TemplateMap& mTemplates = Templates();

    // Pay to script hash is recognised by its exact bytes; its solution is
    // appended, as callers have always seen it.
    if (scriptPubKey.IsPayToScriptHash()) {
        typeRet = TX_SCRIPTHASH;
        vSolutionsRet.push_back(valtype(scriptPubKey.begin() + 2, scriptPubKey.begin() + 22));
        return true;
    }

    // Walk the script and each template together, one operation each.
    const CScript& script1 = scriptPubKey;
    for (const TemplateMap::value_type& tplate : mTemplates) {
        const CScript& script2 = tplate.second;
        vSolutionsRet.clear();

        opcodetype opcode1, opcode2;
        valtype vch1, vch2;

        CScript::const_iterator pc1 = script1.begin();
        CScript::const_iterator pc2 = script2.begin();
        for (;;) {
            if (pc1 == script1.end() && pc2 == script2.end()) {
                // Found a match.
                typeRet = tplate.first;
                if (typeRet == TX_MULTISIG) {
                    // The counts must agree with the keys.
                    const unsigned char m = vSolutionsRet.front()[0];
                    const unsigned char n = vSolutionsRet.back()[0];
                    if (m < 1 || n < 1 || m > n || vSolutionsRet.size() - 2 != n)
                        return false;
                }
                return true;
            }
            if (!script1.GetOp(pc1, opcode1, vch1))
                break;
            if (!script2.GetOp(pc2, opcode2, vch2))
                break;

            // Template matching opcodes:
            if (opcode2 == OP_PUBKEYS) {
                while (IsKeySize(vch1.size())) {
                    vSolutionsRet.push_back(vch1);
                    if (!script1.GetOp(pc1, opcode1, vch1))
                        break;
                }
                if (!script2.GetOp(pc2, opcode2, vch2))
                    break;
                // Go on comparing the current script operation with the
                // template operation after OP_PUBKEYS.
            }

            if (opcode2 == OP_PUBKEY) {
                if (!IsKeySize(vch1.size()))
                    break;
                vSolutionsRet.push_back(vch1);
            } else if (opcode2 == OP_PUBKEYHASH) {
                if (vch1.size() != sizeof(uint160))
                    break;
                vSolutionsRet.push_back(vch1);
            } else if (opcode2 == OP_SMALLINTEGER) {
                // Single-byte small integer pushed onto vSolutions.
                if (opcode1 == OP_0 || (opcode1 >= OP_1 && opcode1 <= OP_16)) {
                    const char n = (char)CScript::DecodeOP_N(opcode1);
                    vSolutionsRet.push_back(valtype(1, n));
                } else {
                    break;
                }
            } else if (opcode2 == OP_SMALLDATA) {
                // Any one operation with a small payload (a non-push opcode
                // has none).
                if (vch1.size() > MAX_OP_RETURN_RELAY)
                    break;
            } else if (opcode1 != opcode2 || vch1 != vch2) {
                // Others must match exactly.
                break;
            }
        }
    }

    vSolutionsRet.clear();
    typeRet = TX_NONSTANDARD;
    return false;
}

int ScriptSigArgsExpected(txnouttype t, const std::vector<valtype>& vSolutions)
{
    switch (t) {
    case TX_NONSTANDARD:
    case TX_NULL_DATA:
        return -1;
    case TX_PUBKEY:
        return 1;
    case TX_PUBKEYHASH:
        return 2;
    case TX_MULTISIG:
        if (vSolutions.size() < 1 || vSolutions[0].size() < 1)
            return -1;
        // The signatures and the extra item OP_CHECKMULTISIG consumes.
        return vSolutions[0][0] + 1;
    case TX_SCRIPTHASH:
        return 1; // doesn't include the redeem script's own arguments
    }
    return -1;
}

bool IsStandard(const CScript& scriptPubKey, txnouttype& whichType)
{
    std::vector<valtype> vSolutions;
    if (!Solver(scriptPubKey, whichType, vSolutions))
        return false;

    if (whichType == TX_MULTISIG) {
        const unsigned char m = vSolutions.front()[0];
        const unsigned char n = vSolutions.back()[0];
        // Relay bare multisignature outputs of at most 3 keys.
        if (n < 1 || n > 3)
            return false;
        if (m < 1 || m > n)
            return false;
    }

    return whichType != TX_NONSTANDARD;
}

unsigned int HaveKeys(const std::vector<valtype>& pubkeys, const CKeyStore& keystore)
{
    unsigned int nResult = 0;
    for (const valtype& pubkey : pubkeys) {
        const CKeyID keyID = CPubKey(pubkey).GetID();
        if (keystore.HaveKey(keyID))
            ++nResult;
    }
    return nResult;
}

bool IsMine(const CKeyStore& keystore, const CTxDestination& dest)
{
    return std::visit(CKeyStoreIsMineVisitor(&keystore), dest);
}

bool IsMine(const CKeyStore& keystore, const CScript& scriptPubKey)
{
    std::vector<valtype> vSolutions;
    txnouttype whichType;
    if (!Solver(scriptPubKey, whichType, vSolutions))
        return false;

    CKeyID keyID;
    switch (whichType) {
    case TX_NONSTANDARD:
    case TX_NULL_DATA:
        return false;
    case TX_PUBKEY:
        keyID = CPubKey(vSolutions[0]).GetID();
        return keystore.HaveKey(keyID);
    case TX_PUBKEYHASH:
        keyID = CKeyID(uint160(vSolutions[0]));
        return keystore.HaveKey(keyID);
    case TX_SCRIPTHASH: {
        CScript subscript;
        if (!keystore.GetCScript(CScriptID(uint160(vSolutions[0])), subscript))
            return false;
        return IsMine(keystore, subscript);
    }
    case TX_MULTISIG: {
        // Only when every key is held: a partly owned multisignature output
        // is not the store's to spend.
        const std::vector<valtype> keys(vSolutions.begin() + 1, vSolutions.begin() + vSolutions.size() - 1);
        return HaveKeys(keys, keystore) == keys.size();
    }
    }
    return false;
}

bool ExtractDestination(const CScript& scriptPubKey, CTxDestination& addressRet)
{
    std::vector<valtype> vSolutions;
    txnouttype whichType;
    if (!Solver(scriptPubKey, whichType, vSolutions))
        return false;

    if (whichType == TX_PUBKEY) {
        addressRet = CPubKey(vSolutions[0]).GetID();
        return true;
    }
    if (whichType == TX_PUBKEYHASH) {
        addressRet = CKeyID(uint160(vSolutions[0]));
        return true;
    }
    if (whichType == TX_SCRIPTHASH) {
        addressRet = CScriptID(uint160(vSolutions[0]));
        return true;
    }
    // Multisignature outputs have no single destination.
    return false;
}

bool ExtractDestinations(const CScript& scriptPubKey, txnouttype& typeRet, std::vector<CTxDestination>& addressRet,
                         int& nRequiredRet)
{
    addressRet.clear();
    typeRet = TX_NONSTANDARD;
    std::vector<valtype> vSolutions;
    if (!Solver(scriptPubKey, typeRet, vSolutions))
        return false;
    if (typeRet == TX_NULL_DATA)
        return false;

    if (typeRet == TX_MULTISIG) {
        nRequiredRet = vSolutions.front()[0];
        for (size_t i = 1; i < vSolutions.size() - 1; i++)
            addressRet.push_back(CPubKey(vSolutions[i]).GetID());
    } else {
        nRequiredRet = 1;
        CTxDestination address;
        if (!ExtractDestination(scriptPubKey, address))
            return false;
        addressRet.push_back(address);
    }
    return true;
}

void ExtractAffectedKeys(const CKeyStore& keystore, const CScript& scriptPubKey, std::vector<CKeyID>& vKeys)
{
    CAffectedKeysVisitor(keystore, vKeys).Process(scriptPubKey);
}

// ---------------------------------------------------------------------------
// Signing and combining signatures
// ---------------------------------------------------------------------------

namespace {

// Appends the push of a signature by the store's key for address: DER, then
// the hash type as one byte.
bool Sign1(const CKeyID& address, const CKeyStore& keystore, const uint256& hash, int nHashType,
           CScript& scriptSigRet)
{
    // The key a thread signs with, pinned once for the thread's life. A CKey
    // pins its page while it lives, and pinning a page and releasing it are
    // two system calls that take the process's memory map for writing: the
    // inputs of a payment signed on several threads at once queued on them
    // at every signature. Wiped after each use by copying the empty key over
    // it.
    static thread_local CKey key;
    static thread_local const CKey keyEmpty;
    valtype vchSig;
    const bool fSigned = keystore.GetKey(address, key) && key.Sign(hash, vchSig);
    key = keyEmpty;
    if (!fSigned)
        return false;
    vchSig.push_back((unsigned char)nHashType);
    scriptSigRet << vchSig;
    return true;
}

// Signs with the listed keys the store holds, in key order (the order
// OP_CHECKMULTISIG demands), until m signatures are made.
bool SignN(const std::vector<valtype>& multisigdata, const CKeyStore& keystore, const uint256& hash, int nHashType,
           CScript& scriptSigRet)
{
    int nSigned = 0;
    const int nRequired = multisigdata.front()[0];
    for (size_t i = 1; i < multisigdata.size() - 1 && nSigned < nRequired; i++) {
        const CKeyID keyID = CPubKey(multisigdata[i]).GetID();
        if (Sign1(keyID, keystore, hash, nHashType, scriptSigRet))
            ++nSigned;
    }
    return nSigned == nRequired;
}

// The distinct valid signatures of both lists, each placed with the first
// key (in key order) it verifies against, then OP_0 for every slot still
// missing up to m.
CScript CombineMultisig(const CScript& scriptPubKey, const CTransaction& txTo, unsigned int nIn,
                        const std::vector<valtype>& vSolutions, const std::vector<valtype>& sigs1,
                        const std::vector<valtype>& sigs2)
{
    // Candidates in ascending byte order, duplicates and empty slots out.
    std::set<valtype> allsigs;
    for (const valtype& v : sigs1) {
        if (!v.empty())
            allsigs.insert(v);
    }
    for (const valtype& v : sigs2) {
        if (!v.empty())
            allsigs.insert(v);
    }

    // A multisignature template match always yields m and n.
    if (vSolutions.size() < 2)
        return CScript();
    const unsigned int nSigsRequired = vSolutions.front()[0];
    const unsigned int nPubKeys = (unsigned int)vSolutions.size() - 2;
    std::map<valtype, valtype> sigs; // key -> its signature
    for (const valtype& sig : allsigs) {
        for (unsigned int i = 0; i < nPubKeys; i++) {
            const valtype& pubkey = vSolutions[i + 1];
            if (sigs.count(pubkey))
                continue; // already got a signature for this key
            if (CheckSig(sig, pubkey, scriptPubKey, txTo, nIn, 0, 0)) {
                sigs[pubkey] = sig;
                break;
            }
        }
    }

    // Now build a merged CScript:
    unsigned int nSigsHave = 0;
    CScript result;
    result << OP_0; // the extra item OP_CHECKMULTISIG consumes
    for (unsigned int i = 0; i < nPubKeys && nSigsHave < nSigsRequired; i++) {
        std::map<valtype, valtype>::const_iterator it = sigs.find(vSolutions[i + 1]);
        if (it != sigs.end()) {
            result << it->second;
            ++nSigsHave;
        }
    }
    // Fill any missing with OP_0:
    for (unsigned int i = nSigsHave; i < nSigsRequired; i++)
        result << OP_0;

    return result;
}

CScript CombineSignatures(const CScript& scriptPubKey, const CTransaction& txTo, unsigned int nIn,
                          txnouttype txType, const std::vector<valtype>& vSolutions, std::vector<valtype>& sigs1,
                          std::vector<valtype>& sigs2)
{
    switch (txType) {
    case TX_NONSTANDARD:
    case TX_NULL_DATA:
        // Don't know anything about this, assume bigger one is correct:
        if (sigs1.size() >= sigs2.size())
            return PushAll(sigs1);
        return PushAll(sigs2);
    case TX_PUBKEY:
    case TX_PUBKEYHASH:
        // Signatures are bigger than placeholders or empty scripts:
        if (sigs1.empty() || sigs1[0].empty())
            return PushAll(sigs2);
        return PushAll(sigs1);
    case TX_SCRIPTHASH: {
        if (sigs1.empty() || sigs1.back().empty())
            return PushAll(sigs2);
        if (sigs2.empty() || sigs2.back().empty())
            return PushAll(sigs1);

        // Recurse to combine the signatures of the redeem script:
        const valtype spk = sigs1.back();
        const CScript pubKey2(spk.begin(), spk.end());

        txnouttype txType2;
        std::vector<valtype> vSolutions2;
        Solver(pubKey2, txType2, vSolutions2);
        sigs1.pop_back();
        sigs2.pop_back();
        CScript result = CombineSignatures(pubKey2, txTo, nIn, txType2, vSolutions2, sigs1, sigs2);
        result << spk;
        return result;
    }
    case TX_MULTISIG:
        return CombineMultisig(scriptPubKey, txTo, nIn, vSolutions, sigs1, sigs2);
    }

    return CScript();
}

} // namespace

CScript PushAll(const std::vector<valtype>& values)
{
    CScript result;
    for (const valtype& v : values)
        result << v;
    return result;
}

bool Solver(const CKeyStore& keystore, const CScript& scriptPubKey, const uint256& hash, int nHashType,
            CScript& scriptSigRet, txnouttype& whichTypeRet)
{
    scriptSigRet.clear();

    std::vector<valtype> vSolutions;
    if (!Solver(scriptPubKey, whichTypeRet, vSolutions))
        return false;

    CKeyID keyID;
    switch (whichTypeRet) {
    case TX_NONSTANDARD:
    case TX_NULL_DATA:
        return false;
    case TX_PUBKEY:
        keyID = CPubKey(vSolutions[0]).GetID();
        return Sign1(keyID, keystore, hash, nHashType, scriptSigRet);
    case TX_PUBKEYHASH: {
        keyID = CKeyID(uint160(vSolutions[0]));
        if (!Sign1(keyID, keystore, hash, nHashType, scriptSigRet))
            return false;
        // An absent key pushes the invalid key: a single 00 byte.
        CPubKey vch;
        keystore.GetPubKey(keyID, vch);
        scriptSigRet << vch;
        return true;
    }
    case TX_SCRIPTHASH:
        // The redeem script itself, which SignSignature signs next.
        return keystore.GetCScript(CScriptID(uint160(vSolutions[0])), scriptSigRet);
    case TX_MULTISIG:
        scriptSigRet << OP_0; // the extra item OP_CHECKMULTISIG consumes
        return SignN(vSolutions, keystore, hash, nHashType, scriptSigRet);
    }
    return false;
}

namespace {

// Builds into scriptSig (which may be txTo's own input script: the hashes
// read no input script) the scriptSig of input nIn spending fromPubKey;
// true when it is complete (every key and script found), whether or not it
// verifies.
bool ProduceScriptSig(const CKeyStore& keystore, const CScript& fromPubKey, const CTransaction& txTo,
                      unsigned int nIn, int nHashType, CScript& scriptSig, const CSignatureHasher* phasher = nullptr)
{
    KOVRELD_ASSERT_ALWAYS(nIn < txTo.vin.size());
    KOVRELD_ASSERT_ALWAYS(!phasher || &phasher->Transaction() == &txTo);
    auto signatureHash = [&](const CScript& scriptCode) {
        return phasher ? phasher->SignatureHash(scriptCode, nIn, nHashType)
                       : SignatureHash(scriptCode, txTo, nIn, nHashType);
    };

    // Leave out the signature from the hash, since a signature can't sign
    // itself. The checksig op will also drop the signatures from its hash.
    const uint256 hash = signatureHash(fromPubKey);

    txnouttype whichType;
    if (!Solver(keystore, fromPubKey, hash, nHashType, scriptSig, whichType))
        return false;

    if (whichType == TX_SCRIPTHASH) {
        // Solver returned the redeem script in scriptSig: sign it in its
        // place, then append its push.
        const CScript subscript = scriptSig;

        const uint256 hash2 = signatureHash(subscript);

        txnouttype subType;
        const bool fSolved =
            Solver(keystore, subscript, hash2, nHashType, scriptSig, subType) && subType != TX_SCRIPTHASH;
        // Append the serialized subscript whether or not it is completely
        // signed:
        scriptSig << static_cast<const valtype&>(subscript);
        if (!fSolved)
            return false;
    }
    return true;
}

// The output input nIn of txTo spends, which must be one of txFrom's.
const CScript& SpentScript(const CTransaction& txFrom, const CTransaction& txTo, unsigned int nIn)
{
    KOVRELD_ASSERT_ALWAYS(nIn < txTo.vin.size());
    const CTxIn& txin = txTo.vin[nIn];
    KOVRELD_ASSERT_ALWAYS(txin.prevout.n < txFrom.vout.size());
    KOVRELD_ASSERT_ALWAYS(txin.prevout.hash == txFrom.GetHash());
    return txFrom.vout[txin.prevout.n].scriptPubKey;
}

} // namespace

bool SignSignature(const CKeyStore& keystore, const CScript& fromPubKey, CTransaction& txTo, unsigned int nIn,
                   int nHashType)
{
    KOVRELD_ASSERT_ALWAYS(nIn < txTo.vin.size());
    if (!ProduceScriptSig(keystore, fromPubKey, txTo, nIn, nHashType, txTo.vin[nIn].scriptSig))
        return false;
    // Test solution
    return VerifyScript(txTo.vin[nIn].scriptSig, fromPubKey, txTo, nIn, STANDARD_SCRIPT_VERIFY_FLAGS, 0);
}

bool SignSignature(const CKeyStore& keystore, const CTransaction& txFrom, CTransaction& txTo, unsigned int nIn,
                   int nHashType)
{
    return SignSignature(keystore, SpentScript(txFrom, txTo, nIn), txTo, nIn, nHashType);
}

bool BuildScriptSig(const CKeyStore& keystore, const CTransaction& txFrom, const CTransaction& txTo,
                    unsigned int nIn, CScript& scriptSigRet, int nHashType, const CSignatureHasher* phasher)
{
    return ProduceScriptSig(keystore, SpentScript(txFrom, txTo, nIn), txTo, nIn, nHashType, scriptSigRet, phasher);
}

bool VerifySignature(const CTransaction& txFrom, const CTransaction& txTo, unsigned int nIn, unsigned int flags,
                     int nHashType)
{
    KOVRELD_ASSERT_ALWAYS(nIn < txTo.vin.size());
    const CTxIn& txin = txTo.vin[nIn];
    if (txin.prevout.n >= txFrom.vout.size())
        return false;
    const CTxOut& txout = txFrom.vout[txin.prevout.n];

    if (txin.prevout.hash != txFrom.GetHash())
        return false;

    return VerifyScript(txin.scriptSig, txout.scriptPubKey, txTo, nIn, flags, nHashType);
}

CScript CombineSignatures(const CScript& scriptPubKey, const CTransaction& txTo, unsigned int nIn,
                          const CScript& scriptSig1, const CScript& scriptSig2)
{
    txnouttype txType;
    std::vector<valtype> vSolutions;
    Solver(scriptPubKey, txType, vSolutions);

    // Run each scriptSig alone to get its items; the results do not matter.
    const CTransaction txEmpty;
    std::vector<valtype> stack1;
    EvalScript(stack1, scriptSig1, txEmpty, 0, SCRIPT_VERIFY_NONE, 0);
    std::vector<valtype> stack2;
    EvalScript(stack2, scriptSig2, txEmpty, 0, SCRIPT_VERIFY_NONE, 0);

    return CombineSignatures(scriptPubKey, txTo, nIn, txType, vSolutions, stack1, stack2);
}
