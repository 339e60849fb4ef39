// Fuzz target: the payload of the peer message "checkpoint". Reads it as a
// peer's message is read, then checks the signature the way a received
// checkpoint is checked. The unsigned fields may only change after a
// signature verified, must then come from the first 36 signed bytes, and a
// shorter signed message must fail with the stream's end-of-data error and
// change nothing.
#include "checkpoints.h"

#include "serialize.h"
#include "uint256.h"
#include "version.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CDataStream ss(data, data + size, SER_NETWORK, PROTOCOL_VERSION);
    CSyncCheckpoint checkpoint;
    try {
        ss >> checkpoint;
    } catch (const std::ios_base::failure&) {
        return 0;
    }

    // What was read writes back to the same bytes.
    CDataStream ssOut(SER_NETWORK, PROTOCOL_VERSION);
    ssOut << checkpoint;
    if (ssOut.size() + ss.size() != size || !std::equal(ssOut.begin(), ssOut.end(), (const char*)data))
        std::abort();
    if (!checkpoint.IsNull() || checkpoint.nVersion != 1)
        std::abort(); // nothing is taken from the wire before the signature check

    bool fVerified = false;
    bool fThrew = false;
    try {
        fVerified = checkpoint.CheckSignature();
    } catch (const std::ios_base::failure&) {
        fThrew = true;
    }
    const std::vector<unsigned char>& vchMsg = checkpoint.vchMsg;
    if (fThrew && (vchMsg.size() >= 36 || !checkpoint.IsNull() || checkpoint.nVersion != 1))
        std::abort();
    if (fVerified) {
        if (vchMsg.size() < 36)
            std::abort();
        int32_t nVersion;
        memcpy(&nVersion, vchMsg.data(), 4); // little-endian host
        if (checkpoint.nVersion != nVersion || memcmp(checkpoint.hashCheckpoint.begin(), &vchMsg[4], 32) != 0)
            std::abort();
    } else if (!fThrew && (!checkpoint.IsNull() || checkpoint.nVersion != 1)) {
        std::abort();
    }
    return 0;
}
