// Fuzz target: the block import scanner over arbitrary bytes as an import
// file (garbage, truncated records, huge sizes, sizes that do not fit their
// block, bytes that are no block, torn files). It must not crash, must end,
// and must hand on only blocks that are a whole record of the input
// (message start, size, and exactly that many bytes of one block), in file
// order: the scan never goes back. After a refused block, or a record that
// does not decode, the next record may start inside it, from its size field
// on; after an accepted one it starts past the whole record. Damaged records
// never end the scan early: it always reaches the end of the input.
#include "chainparams.h"
#include "core.h"
#include "main.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool fInit = [] {
        fPrintToDebugLog = false;
        SelectParams(CChainParams::MAIN);
        return true;
    }();
    (void)fInit;

    if (size == 0)
        return 0; // fmemopen refuses an empty buffer
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!file)
        return 0;

    const std::string strInput(reinterpret_cast<const char*>(data), size);
    unsigned int nCalls = 0;
    size_t nEarliest = 0;  // where the next record handed on may start, at the earliest
    SetImportBlockFunc([&](CBlock& block) {
        CDataStream ss(SER_DISK, CLIENT_VERSION);
        ss << block;
        std::string strRecord(reinterpret_cast<const char*>(Params().MessageStart()), 4);
        const unsigned int nSize = ss.size();
        for (int i = 0; i < 4; i++)
            strRecord.push_back(static_cast<char>(nSize >> (8 * i)));
        strRecord.append(ss.begin(), ss.end());
        // The first occurrence from nEarliest on lies at or before the
        // record the scanner found, so the bound below never overshoots.
        const size_t nPos = strInput.find(strRecord, nEarliest);
        if (nPos == std::string::npos)
            abort(); // not a whole record of the input, or found out of order
        // Refusing every other block also exercises resuming inside a record.
        const bool fAccept = (nCalls++ % 2) == 0;
        nEarliest = nPos + (fAccept ? strRecord.size() : 4);
        return fAccept;
    });
    bool fReachedEnd = false;
    LoadExternalBlockFile(file, "fuzz input", fReachedEnd);
    SetImportBlockFunc(nullptr);
    if (!fReachedEnd)
        abort();
    return 0;
}
