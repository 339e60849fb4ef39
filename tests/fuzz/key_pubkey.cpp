// Fuzz target: public keys, as raw bytes and in their serialized form.
// Checks the header/length rule, that the decoding rule (IsFullyValid) agrees
// with OpenSSL's point decoding, that Decompress keeps the point, and that a
// serialized key reads back to the bytes it was read from.
#include "key.h"
#include "serialize.h"
#include "version.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <vector>

namespace {

bool OpenSSLDecodes(const unsigned char* p, size_t len)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    EC_POINT* point = EC_POINT_new(group);
    bool ok = EC_POINT_oct2point(group, point, p, len, nullptr) == 1 && !EC_POINT_is_at_infinity(group, point);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    ERR_clear_error();
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> input(data, data + size);

    CPubKey pubkey(input);
    unsigned int expectedLen = 0;
    if (size > 0 && (data[0] == 2 || data[0] == 3))
        expectedLen = 33;
    if (size > 0 && (data[0] == 4 || data[0] == 6 || data[0] == 7))
        expectedLen = 65;
    if (pubkey.IsValid() != (expectedLen != 0 && size == expectedLen))
        std::abort();

    if (pubkey.IsValid()) {
        bool fully = pubkey.IsFullyValid();
        if (fully != OpenSSLDecodes(data, size))
            std::abort();
        CPubKey decompressed = pubkey;
        if (decompressed.Decompress() != fully)
            std::abort();
        if (fully) {
            if (decompressed.size() != 65 || decompressed[0] != 4 || !decompressed.IsFullyValid())
                std::abort();
            // Same point: the x coordinate is kept.
            for (int i = 1; i < 33; i++)
                if (decompressed[i] != pubkey[i])
                    std::abort();
        }
    }

    CDataStream ss(input.begin(), input.end(), SER_NETWORK, PROTOCOL_VERSION);
    CPubKey read;
    try {
        ss >> read;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    if (read.IsValid()) {
        CDataStream out(SER_NETWORK, PROTOCOL_VERSION);
        out << read;
        if (out.size() > size || !std::equal(out.begin(), out.end(), input.begin(),
                                             [](char a, unsigned char b) { return (unsigned char)a == b; }))
            std::abort(); // a valid key must write back what it was read from
    }
    return 0;
}
