// Fuzz target: Base58 and Base58Check decoding of arbitrary texts, and the
// address and secret classes built on them.
//
// Properties checked besides sanitizer cleanliness:
//  - a text that decodes is the canonical form of its bytes: encoding them
//    again gives the text without its surrounding white space (with and
//    without the checksum);
//  - any bytes encode to a text that decodes back to them;
//  - a valid address or secret prints back to the text it was read from.

#include "base58.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool f)
{
    if (!f)
        abort();
}

std::string Trimmed(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
        b++;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
        e--;
    return s.substr(b, e - b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The conversions are quadratic; real texts are under 60 characters.
    if (size > 1024)
        return 0;

    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str(); // the C-string interfaces stop at the first NUL
    const std::string trimmed = Trimmed(text);

    std::vector<unsigned char> vch;
    if (DecodeBase58(text.c_str(), vch))
        Check(EncodeBase58(vch) == trimmed);

    if (DecodeBase58Check(text.c_str(), vch)) {
        Check(EncodeBase58Check(vch) == trimmed);
    } else {
        Check(vch.empty());
    }

    const std::vector<unsigned char> raw(data, data + size);
    std::vector<unsigned char> back;
    Check(DecodeBase58(EncodeBase58(raw), back) && back == raw);
    Check(DecodeBase58Check(EncodeBase58Check(raw), back) && back == raw);

    CBase58Data value;
    const unsigned int nVersionBytes = size > 0 ? data[0] % 5 : 1;
    if (value.SetString(text, nVersionBytes))
        Check(value.ToString() == trimmed);
    else
        Check(value == CBase58Data());

    const CBrenvoAddress addr(text);
    if (addr.IsValid()) {
        Check(addr.ToString() == trimmed);
        Check(CBrenvoAddress(addr.Get()).ToString() == trimmed);
    } else {
        Check(addr.Get().index() == 0); // CNoDestination
    }

    CBrenvoSecret secret;
    if (secret.SetString(text)) {
        const CKey key = secret.GetKey();
        if (key.IsValid())
            Check(CBrenvoSecret(key).ToString() == trimmed);
    }
    return 0;
}
