// Fuzz target: host and port texts (SplitHostPort, the numeric lookups with
// name resolution refused, so nothing leaves the machine) and network names
// (ParseNetwork).
//
// Properties checked besides sanitizer cleanliness:
//  - a port is taken only from 1 to 65535, and the host is part of the text;
//  - a host without colons joined to a port with ":", and any host without
//    brackets joined as "[host]:port", split back into exactly those parts;
//  - a lookup limited to one solution gives the first of the unlimited one.

#include "netbase.h"

#include <algorithm>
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

void SplitProperties(const std::string& text, int portSeed)
{
    int port = 0;
    std::string host;
    SplitHostPort(text, port, host);
    Check(port == 0 || (port >= 1 && port <= 65535));
    Check(text.find(host) != std::string::npos);
    if (port != 0)
        Check(text.find(':') != std::string::npos);

    const int p = 1 + portSeed % 65535;
    if (text.find(':') == std::string::npos && (text.empty() || text[0] != '[')) {
        int portOut = 0;
        std::string hostOut;
        SplitHostPort(text + ":" + std::to_string(p), portOut, hostOut);
        Check(hostOut == text && portOut == p);
    }
    if (text.find_first_of("[]") == std::string::npos) {
        int portOut = 0;
        std::string hostOut;
        SplitHostPort("[" + text + "]:" + std::to_string(p), portOut, hostOut);
        Check(hostOut == text && portOut == p);
        // Brackets alone are removed and leave the port unchanged.
        portOut = 7;
        SplitHostPort("[" + text + "]", portOut, hostOut);
        Check(hostOut == text && portOut == 7);
    }
}

void LookupProperties(const std::string& text)
{
    std::vector<CService> vAll;
    std::vector<CService> vOne;
    const bool fAll = Lookup(text.c_str(), vAll, 8333, false, 0);
    const bool fOne = Lookup(text.c_str(), vOne, 8333, false, 1);
    Check(fAll == fOne);
    if (fAll) {
        Check(!vAll.empty() && vOne.size() == 1 && vOne[0] == vAll[0]);
        CService serv;
        Check(LookupNumeric(text.c_str(), serv, 8333) && serv == vAll[0]);
    }

    std::vector<CNetAddr> vIP;
    if (LookupHost(text.c_str(), vIP, 0, false))
        Check(!vIP.empty());
}

void ParseNetworkProperties(const std::string& text)
{
    const Network net = ParseNetwork(text);
    Check(net >= NET_UNROUTABLE && net < NET_MAX);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool fKnown = lower == "ipv4" || lower == "ipv6" || lower == "tor" || lower == "i2p";
    Check(fKnown == (net != NET_UNROUTABLE));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Texts stop at the first NUL, as the C-string interfaces see them.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    int portSeed = 0;
    for (size_t i = 0; i < size; i++)
        portSeed = (portSeed * 31 + data[i]) % 65536;

    SplitProperties(text, portSeed);
    LookupProperties(text);
    ParseNetworkProperties(text);
    return 0;
}
