// Fuzz target: the block import scanner over arbitrary bytes as an import
// file (garbage, truncated records, huge sizes, torn files). It must not
// crash, must end, and must hand on only blocks that are a whole record of
// the input: message start, size, and exactly that many bytes of one block.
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
    SetImportBlockFunc([&](CBlock& block) {
        CDataStream ss(SER_DISK, CLIENT_VERSION);
        ss << block;
        std::string strRecord(reinterpret_cast<const char*>(Params().MessageStart()), 4);
        const unsigned int nSize = ss.size();
        for (int i = 0; i < 4; i++)
            strRecord.push_back(static_cast<char>(nSize >> (8 * i)));
        strRecord.append(ss.begin(), ss.end());
        if (strInput.find(strRecord) == std::string::npos)
            abort(); // a block that is not a whole record of the input
        // Refusing every other block also exercises resuming inside a record.
        return (nCalls++ % 2) == 0;
    });
    LoadExternalBlockFile(file);
    SetImportBlockFunc(nullptr);
    return 0;
}
