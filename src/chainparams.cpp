// chainparams.cpp - the networks' parameter objects and their selection.
#include "chainparams.h"

#include "util.h"

#include <cassert>

namespace {

class CMainParams : public CChainParams
{
public:
    CMainParams() {}
    Network NetworkID() const override { return CChainParams::MAIN; }
};

// The test network is the main network with some values changed.
class CTestNetParams : public CMainParams
{
public:
    CTestNetParams() { strDataDir = "testnet"; }
    Network NetworkID() const override { return CChainParams::TESTNET; }
};

// The regression-test network is the test network with some values changed.
class CRegTestParams : public CTestNetParams
{
public:
    CRegTestParams() { strDataDir = "regtest"; }
    Network NetworkID() const override { return CChainParams::REGTEST; }
};

CMainParams mainParams;
CTestNetParams testNetParams;
CRegTestParams regTestParams;

CChainParams* pCurrentParams = &mainParams;

} // namespace

const CChainParams& Params()
{
    return *pCurrentParams;
}

void SelectParams(CChainParams::Network network)
{
    switch (network) {
    case CChainParams::MAIN:
        pCurrentParams = &mainParams;
        break;
    case CChainParams::TESTNET:
        pCurrentParams = &testNetParams;
        break;
    case CChainParams::REGTEST:
        pCurrentParams = &regTestParams;
        break;
    default:
        assert(false && "Unimplemented network");
        return;
    }
    SetDataDirNetwork(pCurrentParams->NetworkID(), pCurrentParams->DataDir());
}

bool SelectParamsFromCommandLine()
{
    bool fRegTest = GetBoolArg("-regtest", false);
    bool fTestNet = GetBoolArg("-testnet", false);

    if (fTestNet && fRegTest)
        return false;

    if (fRegTest)
        SelectParams(CChainParams::REGTEST);
    else if (fTestNet)
        SelectParams(CChainParams::TESTNET);
    else
        SelectParams(CChainParams::MAIN);
    return true;
}
