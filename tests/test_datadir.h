// test_datadir.h - a throw-away data directory on a chosen network, and
// proof-of-work solving for test blocks.
//
// CTempDataDir selects the network, makes a fresh directory under the
// system's temporary directory, points -datadir at it and starts block
// files again at number 1 (closing the one kept open for appending). Its
// destructor closes that file again, puts back all the process-wide state as
// it found it (test_state.h) and deletes the directory, so it must outlive
// every handle on files inside it: declare it before the members that open
// them. Not for concurrent use: the values it sets are process-wide. Free of
// GoogleTest so that benchmarks can use it too.
#ifndef KOVRELD_TESTS_TEST_DATADIR_H
#define KOVRELD_TESTS_TEST_DATADIR_H

#include "bignum.h"
#include "chainparams.h"
#include "core.h"
#include "main.h"
#include "test_state.h"
#include "util.h"

#include <boost/filesystem.hpp>

#include <string>

namespace testutil {

class CTempDataDir
{
    CStateGuard state; // first made, last put back
public:
    boost::filesystem::path dir;

    explicit CTempDataDir(CChainParams::Network network, const std::string& strName = "kovrel-test")
    {
        SelectParams(network);
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(strName + "-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(dir);
        mapArgs["-datadir"] = dir.string();
        ClearDatadirCache();
        CloseBlockFiles();
        nCurrentBlockFile = 1;
    }
    ~CTempDataDir()
    {
        CloseBlockFiles();
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    CTempDataDir(const CTempDataDir&) = delete;
    CTempDataDir& operator=(const CTempDataDir&) = delete;
};

// Raises the nonce until the header's hash meets its own nBits (the merkle
// root is left as it is).
inline void MeetTarget(CBlockHeader& block)
{
    CBigNum bnTarget;
    bnTarget.SetCompact(block.nBits);
    const uint256 target = bnTarget.getuint256();
    while (block.GetHash() > target)
        block.nNonce++;
}

// Sets the merkle root from the block's transactions, then meets the target.
inline void SolveBlock(CBlock& block)
{
    block.hashMerkleRoot = block.BuildMerkleTree();
    MeetTarget(block);
}

} // namespace testutil

#endif // KOVRELD_TESTS_TEST_DATADIR_H
