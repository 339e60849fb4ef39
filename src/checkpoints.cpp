// checkpoints.cpp - the hardened checkpoint tables and their lookups. See
// checkpoints.h for the contract.
#include "checkpoints.h"

#include "chainparams.h"

namespace Checkpoints {

namespace {

// The main network's table (also used by the regression-test network).
// Row 0 is the main network's genesis block hash. Every other hash is
// the double SHA-256 of the text "Kovrel checkpoint <height>": no block can
// carry one, so the main chain is locked at these heights.
const MapCheckpoints mapCheckpoints = {
    {      0, uint256("0x4db398d7d3ba3d9f0e40c4e1758916717f59a44acdba739f7ed67e6a55f25d41")},
    { 100000, uint256("0xe566cf07e4981d96a9115fd0181adabb1344f38ea3f428a38510078b32c4e5ec")},
    { 200000, uint256("0x9688e2732d01462cad617d1a5868849fbf7428e80c4ae1eb672a434e87b81d69")},
    { 240212, uint256("0x9c85b1a7053d6d97e75ea8cad498f6d82729d704a42875cbb98c36e612c24757")},
    { 300000, uint256("0x2bfc3c2cfea3bfdfa9630e8488587e990e3b4f8ed2f7b30322a39c68d6346fec")},
    { 400001, uint256("0x6a1893a7ce939fdb8770b35c403d2b657663c6a37be49d5504d88a5b1fdde66b")},
    { 500000, uint256("0x7cb708042391985bbdb4357e1e7d82b61c2808a48019bf2293029ef62598482f")},
    { 600000, uint256("0x81c407dc49f754b45e79fb6ace483733f44ec5a5eab924654c6d4119e0114a29")},
    { 700000, uint256("0x4dba6412f907012570978487d212727f45f9443009c22739616b88e4285936bd")},
    { 800000, uint256("0x44b284deccda9a4d97567489151d42d885b8f245519f7b9c437338cb1e0e15f9")},
    { 900000, uint256("0xfe73a5077672fc078bcd6751ed579e2baa6f929580d627631cae6faa27ccc9ab")},
    {1000000, uint256("0x21c96191db32d8f918601f790d549a2e28e4b4ae9ec32ea0fc9c92beab51f297")},
    {1100000, uint256("0xcaa0d9d8f4b5cd471745ddca2a0461cd67718f1f77fd3dd4b3269bb78d23b63d")},
    {1200000, uint256("0x0f3c20662f08c209e2a48bf27f2ae95ccf9dbf9718be7e080e59e5b6488221a4")},
    {1300000, uint256("0x106c2510f42b0faddd19dbe0a7976fa0176858fa5dba06139b00f24039fb4193")},
    {1400003, uint256("0x6316b7c2eb6aa59d2be6a6b7b3ad4e2a0d270b83bf609199f491a363c90b6ad3")},
    {1500000, uint256("0x593aa88af722637e9e02de566df9aa95f775ce080d45deb1453f62cec40d0a0b")},
    {1600000, uint256("0x2a4216f4701ff32ae421a4f1fa369f8ab2f71b954d1e9ca957cadc4544b81819")},
    {1700000, uint256("0x29e304072fa4bf2ffcff667d862a2657ec976dfbb0253af6cc458228ab6c2f90")},
    {1800000, uint256("0xab3c81677db44e403db761c70bb7fad58bfa967ca8504caee1cae8e8d0ac9c2f")},
    {1900120, uint256("0xe4ee7c4047d6c3d9fb0dd63244ab5b57947a2c3fb66313c322467cd903616dac")},
    {2000000, uint256("0xba3a7889551bc32fd8c4a27083c1228282f3ed885bf34624a57682671966c861")},
    {2100000, uint256("0x19ca27282fef6f0f658eabeb0ab6f58c174d11b7bc26c7c6cf76030de26f986e")},
    {2200000, uint256("0x99045ec3ab17b71e7a3ffb752cd2d7af3fc6fbc95c38b2e3ffbf495e84113a93")},
    {2300050, uint256("0x6f86c17bebb4c90f424057ce2c1ca00ab5c4a5a00a192159e61cee9aa52f0120")},
    {2400000, uint256("0x0dc5274aaeca7148ac97c021dd21243a08d25b0a8411910614e3f27900b3ea1f")},
    {2500000, uint256("0x2e52e5d4f637719edc2c5fdcf6016c9afe2bc0f6362bd93619757fa0e1c90d54")},
    {2600000, uint256("0xb24eb4d52ecd8f3992489efc231a9e88d89fbc17d775877d1832554ccc1864dc")},
    {2650000, uint256("0x5e5004b151227e17dc9b74197188ef1d27399be68526ce87bd166b6449936fb0")},
    {2700007, uint256("0x9a0b97941baec78e8aca4dd32cc1afc34ea2d0316875a388ad902eaba05428c1")},
    {2800000, uint256("0xb88ae161afce1f51df64f3f622003e6324cdc7d5732cbe319c02435c2bb53316")},
    {2900000, uint256("0x5de89ec9da139f01fa9078839aad186985e499570eb62da285a8fc522d7c4aab")},
    {3000000, uint256("0x0b991a4de3416d4bfcb883d4fbcc298ddc42e388f5baa28c8a056d39d0d18df5")},
    {3050000, uint256("0x33c330c4925930ad27649aba9890d91c8d67ac6ebb0addcedc12fe1d142107af")},
    {3100000, uint256("0xc59afa2f016f5f8bbc2f1a1cb7badeeae6ed303bdda3642f641ce1cfaf0d1bef")},
    {3137788, uint256("0xcc9b668e2dc4dd400cb1d46b926987eb6c66a88aa39256a01d8ef7ef7c2f92d6")},
};

// The test network locks nothing in.
const MapCheckpoints mapCheckpointsTestnet;

const MapCheckpoints& SelectedTable()
{
    return Params().NetworkID() == CChainParams::TESTNET ? mapCheckpointsTestnet : mapCheckpoints;
}

} // namespace

bool CheckHardened(int nHeight, const uint256& hash)
{
    const MapCheckpoints& checkpoints = SelectedTable();
    MapCheckpoints::const_iterator i = checkpoints.find(nHeight);
    if (i == checkpoints.end())
        return true;
    return hash == i->second;
}

int GetTotalBlocksEstimate()
{
    const MapCheckpoints& checkpoints = SelectedTable();
    if (checkpoints.empty())
        return 0;
    return checkpoints.rbegin()->first;
}

CBlockIndex* GetLastCheckpoint(const std::map<uint256, CBlockIndex*>& mapBlockIndexIn)
{
    const MapCheckpoints& checkpoints = SelectedTable();
    for (MapCheckpoints::const_reverse_iterator i = checkpoints.rbegin(); i != checkpoints.rend(); ++i) {
        std::map<uint256, CBlockIndex*>::const_iterator t = mapBlockIndexIn.find(i->second);
        if (t != mapBlockIndexIn.end())
            return t->second;
    }
    return nullptr;
}

} // namespace Checkpoints
