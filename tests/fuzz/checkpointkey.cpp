// Fuzz target: the value of -checkpointkey as start-up hands it to
// SetCheckpointPrivKey: text read as hexadecimal digits, the bytes as a DER
// private key, a test signature with it.
//
// Properties: the key is taken exactly when the text's bytes load as a
// private key whose public key is the checkpoint master key (checked here
// apart, from the key the text holds and the master key's published text),
// and the node then keeps exactly that text; any other text leaves the node
// without a master key.
#include "fuzz_check.h"

#include "checkpoints.h"
#include "key.h"
#include "util.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using fuzzcheck::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "checkpointkey";
    const std::string strText(reinterpret_cast<const char*>(data), size);

    const std::vector<unsigned char> vchBytes = ParseHex(strText);
    CKey key;
    bool fMaster = false;
    if (key.SetPrivKey(CPrivKey(vchBytes.begin(), vchBytes.end()), false)) {
        const CPubKey pubkey = key.GetPubKey();
        fMaster = HexStr(pubkey.begin(), pubkey.end()) == CSyncCheckpoint::strMasterPubKey;
    }

    CSyncCheckpoint::strMasterPrivKey.clear();
    const bool fTaken = Checkpoints::SetCheckpointPrivKey(strText);
    Require(fTaken == fMaster, "a key taken that is not the master key, or the master key refused");
    Require(CSyncCheckpoint::strMasterPrivKey == (fTaken ? strText : std::string()), "the kept key text");
    CSyncCheckpoint::strMasterPrivKey.clear();
    return 0;
}
