// Fuzz target: parsing and measuring scripts of arbitrary bytes.
// Input layout: byte 0 is the length L of a fragment, the next L bytes (or
// fewer, at the end of the input) are the fragment, the rest is the script.
// Checks that every reader stays inside the script and that the readers
// agree with one another: the operation walk, ToString's "[error]",
// IsPushOnly, canonical pushes re-encoding to the same bytes, the two
// signature-operation counts, FindAndDelete's size accounting, and the
// compact encoding round trip.
#include "script.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t nFragment = std::min<size_t>(data[0], size - 1);
    const CScript fragment(data + 1, data + 1 + nFragment);
    const CScript script(data + 1 + nFragment, data + size);

    // Walk every operation; remember whether the walk reached the end.
    bool fParsed = true;
    bool fOnlyPushes = true;
    bool fRoundTrips = true;
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        const CScript::const_iterator pcOp = pc;
        opcodetype opcode;
        valtype vch;
        if (!script.GetOp(pc, opcode, vch)) {
            fParsed = false;
            if (opcode != OP_INVALIDOPCODE || !vch.empty() || pc > script.end())
                std::abort();
            break;
        }
        if (pc <= pcOp || pc > script.end() || opcode < 0 || opcode > 0xff)
            std::abort();
        if (opcode > OP_16)
            fOnlyPushes = false;
        if (opcode <= OP_PUSHDATA4) {
            // The payload is the operation's tail.
            if (vch.size() > (size_t)(pc - pcOp) || !std::equal(vch.begin(), vch.end(), pc - vch.size()))
                std::abort();
            const CScript reencoded = CScript() << vch;
            if (!std::equal(reencoded.begin(), reencoded.end(), pcOp, pc) ||
                reencoded.size() != (size_t)(pc - pcOp))
                fRoundTrips = false;
        } else if (pc != pcOp + 1) {
            std::abort();
        }
    }

    const std::string str = script.ToString();
    const std::string strShort = script.ToString(true);
    const bool fError = str.size() >= 7 && str.compare(str.size() - 7, 7, "[error]") == 0;
    if (fError == fParsed || strShort.size() > str.size())
        std::abort();

    if (script.IsPushOnly() != (fParsed && fOnlyPushes))
        std::abort();

    // Canonical pushes are exactly the ones `<<` would write.
    if (script.HasCanonicalPushes() && !(fParsed && fRoundTrips))
        std::abort();

    const unsigned int nAccurate = script.GetSigOpCount(true);
    const unsigned int nInaccurate = script.GetSigOpCount(false);
    if (nAccurate > nInaccurate)
        std::abort();

    // As an output script spent by the fragment, and as a scriptSig.
    (void)script.GetSigOpCount(fragment);
    CScript p2sh;
    p2sh.SetDestination(fragment.GetID());
    if (p2sh.GetSigOpCount(script) > 20 * script.size())
        std::abort();

    CScript edited = script;
    const int nFound = edited.FindAndDelete(fragment);
    if (nFound < 0 || edited.size() + (size_t)nFound * fragment.size() != script.size())
        std::abort();
    if (fragment.empty() && (nFound != 0 || edited != script))
        std::abort();

    CScript target = script;
    std::vector<unsigned char> compressed;
    if (CScriptCompressor(target).Compress(compressed)) {
        if (compressed.empty() || compressed.size() != 1 + CScriptCompressor::GetSpecialSize(compressed[0]))
            std::abort();
        CScript rebuilt;
        const std::vector<unsigned char> payload(compressed.begin() + 1, compressed.end());
        if (!CScriptCompressor(rebuilt).Decompress(compressed[0], payload) || rebuilt != script)
            std::abort();
    }
    return 0;
}
