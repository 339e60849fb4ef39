// Fuzz target: network address texts (parsed with name lookups refused, so
// nothing leaves the machine) and the serialized forms of CNetAddr, CService
// and CAddress read from arbitrary bytes.
//
// Properties checked besides sanitizer cleanliness:
//  - a parsed valid service prints to a text that parses back to itself;
//  - a deserialized address re-serializes to exactly the bytes it was read
//    from.

#include "netbase.h"
#include "protocol.h"
#include "serialize.h"
#include "version.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <string>
#include <vector>

namespace {

void Check(bool f)
{
    if (!f)
        abort();
}

void Exercise(const CNetAddr& addr)
{
    (void)addr.IsValid();
    (void)addr.IsRoutable();
    (void)addr.IsMulticast();
    (void)addr.GetNetwork();
    (void)addr.GetHash();
    const std::vector<unsigned char> group = addr.GetGroup();
    Check(!group.empty() && group.size() <= 6);
    const int reach = addr.GetReachabilityFrom(&addr);
    Check(reach >= REACH_UNREACHABLE && reach <= REACH_PRIVATE);
    (void)addr.GetReachabilityFrom(nullptr);
    (void)addr.ToStringIP();
}

void ParseText(const std::string& text)
{
    int port = 1;
    std::string host;
    SplitHostPort(text, port, host);
    Check(port >= 1 && port <= 65535);

    const CService serv(text.c_str(), 8333, false);
    Exercise(serv);
    if (serv.IsValid()) {
        // The printed form names the same service.
        const CService again(serv.ToStringIPPort().c_str(), 1, false);
        Check(again == serv);

        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        if (serv.GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len)) {
            CService back;
            Check(back.SetSockAddr(reinterpret_cast<struct sockaddr*>(&ss)));
            Check(back == serv);
        }
    }

    std::vector<CNetAddr> vIP;
    if (LookupHost(text.c_str(), vIP, 2, false))
        Check(!vIP.empty() && vIP.size() <= 2);
}

template <typename T>
void ReadBack(const std::vector<unsigned char>& bytes, int nType, int nVersion)
{
    CDataStream ss(bytes.begin(), bytes.end(), nType, nVersion);
    T obj;
    try {
        ss >> obj;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const size_t nRead = bytes.size() - ss.size();
    CDataStream out(nType, nVersion);
    out << obj;
    Check(out.size() == nRead);
    Check(obj.GetSerializeSize(nType, nVersion) == nRead);
    // A disk form starts with the writer's version word, which is not kept.
    const size_t nSkip = (nType & SER_DISK) ? 4 : 0;
    const std::vector<unsigned char> written(out.begin(), out.end());
    Check(std::equal(written.begin() + nSkip, written.end(), bytes.begin() + nSkip));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Texts stop at the first NUL, as the C-string interfaces see them.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    ParseText(text);

    const std::vector<unsigned char> bytes(data, data + size);
    ReadBack<CNetAddr>(bytes, SER_NETWORK, PROTOCOL_VERSION);
    ReadBack<CService>(bytes, SER_NETWORK, PROTOCOL_VERSION);
    ReadBack<CAddress>(bytes, SER_NETWORK, PROTOCOL_VERSION);
    ReadBack<CAddress>(bytes, SER_NETWORK, 209);
    ReadBack<CAddress>(bytes, SER_DISK, CLIENT_VERSION);
    ReadBack<CInv>(bytes, SER_NETWORK, PROTOCOL_VERSION);
    return 0;
}
