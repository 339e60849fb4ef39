// Fuzz target: hex, Base64, Base32, money text, the shell-safe filter and the
// wildcard matcher, with the round trips that must hold.
#include "util.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void Check(bool f)
{
    if (!f) std::abort();
}

// Straightforward matcher used as the reference for small inputs.
static bool ReferenceMatch(const char* psz, const char* mask)
{
    if (*mask == '\0') return *psz == '\0';
    if (*mask == '*') return ReferenceMatch(psz, mask + 1) || (*psz && ReferenceMatch(psz + 1, mask));
    if (*psz == '\0') return false;
    if (*mask != '?' && *mask != *psz) return false;
    return ReferenceMatch(psz + 1, mask + 1);
}

static std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> bytes(data, data + size);
    // The text forms stop at the first NUL, as C strings do.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    // Hex.
    std::string hex = HexStr(bytes);
    Check(ParseHex(hex) == bytes);
    Check(IsHex(hex) == !bytes.empty());
    Check(HexStr(bytes, true).size() == (bytes.empty() ? 0 : bytes.size() * 3 - 1));
    std::vector<unsigned char> parsed = ParseHex(text);
    Check(parsed.size() <= text.size() / 2);
    Check(ParseHex(HexStr(parsed, true)) == parsed);
    if (IsHex(text)) Check(HexStr(parsed) == Lower(text));

    // Base64 and Base32: bytes survive a round trip; a text decoded without
    // the invalid flag is the canonical encoding of its result.
    std::string b64 = EncodeBase64(bytes.data(), bytes.size());
    bool fInvalid = true;
    Check(DecodeBase64(b64.c_str(), &fInvalid) == bytes && !fInvalid);
    std::vector<unsigned char> dec = DecodeBase64(text.c_str(), &fInvalid);
    if (!fInvalid) {
        std::string enc = EncodeBase64(dec.data(), dec.size());
        Check(text.compare(0, enc.size(), enc) == 0);
    }
    std::string b32 = EncodeBase32(bytes.data(), bytes.size());
    fInvalid = true;
    Check(DecodeBase32(b32.c_str(), &fInvalid) == bytes && !fInvalid);
    dec = DecodeBase32(text.c_str(), &fInvalid);
    if (!fInvalid) {
        std::string enc = EncodeBase32(dec.data(), dec.size());
        Check(Lower(text).compare(0, enc.size(), enc) == 0);
    }

    // Money text.
    int64 n = 0;
    if (ParseMoney(text, n)) {
        Check(n >= 0);
        int64 n2 = -1;
        Check(ParseMoney(FormatMoney(n), n2) && n2 == n);
    }
    if (size >= 8) {
        int64 nAmount;
        memcpy(&nAmount, data, 8);
        std::string str = FormatMoney(nAmount, true);
        Check(str.find('.') != std::string::npos);
        Check((str[0] == '-') == (nAmount < 0));
        if (nAmount >= 0 && nAmount < 9999999999LL * COIN) {
            int64 n3 = -1;
            Check(ParseMoney(FormatMoney(nAmount), n3) && n3 == nAmount);
        }
    }

    // Shell-safe filter: only safe characters, and filtering twice changes nothing.
    std::string safe = SanitizeString(text);
    Check(SanitizeString(safe) == safe);
    for (char c : safe)
        Check(isalnum((unsigned char)c) || strchr(" .,;_/:?@", c) != nullptr);

    // Wildcards: text and mask are the two halves around the first NUL.
    const char* pszText = reinterpret_cast<const char*>(data);
    size_t nText = text.size();
    if (nText < size) {
        std::string strText = text;
        std::string strMask(pszText + nText + 1, strnlen(pszText + nText + 1, size - nText - 1));
        bool fMatch = WildcardMatch(strText, strMask);
        if (strText.size() <= 24 && std::count(strMask.begin(), strMask.end(), '*') <= 4)
            Check(fMatch == ReferenceMatch(strText.c_str(), strMask.c_str()));
    }
    return 0;
}
