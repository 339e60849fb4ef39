// script.cpp - script encoding, opcodes and standard builders (see script.h
// for the contract and the byte format).
#include "script.h"

#include "util.h"

#include <algorithm>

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
