// fake_resolver.h - a name resolver for tests: names under ".test" are
// answered from a table (a name with no entry, or an empty one, does not
// resolve) unless the caller allows numeric addresses only (AI_NUMERICHOST),
// which no name resolves under, as with the system's resolver; every other
// text goes to the system's resolver, which the tests give numeric addresses
// only, so nothing is ever asked of the network.
//
// Install with SetAddrInfoFunctions(&FakeGetAddrInfo, &FakeFreeAddrInfo) and
// restore with SetAddrInfoFunctions(nullptr, nullptr). The table and the
// list of names asked are process-wide and unlocked: one test at a time,
// resolving on one thread at a time. Free of GoogleTest.
#ifndef KOVRELD_TESTS_FAKE_RESOLVER_H
#define KOVRELD_TESTS_FAKE_RESOLVER_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testutil {

struct CFakeNames {
    // Name -> IPv4 addresses in dotted form, answered in this order.
    std::map<std::string, std::vector<std::string> > mapAnswers;
    // The ".test" names asked, in order.
    std::vector<std::string> vAsked;
    // Answers handed out and not yet freed.
    std::set<struct addrinfo*> setOutstanding;

    void Clear()
    {
        mapAnswers.clear();
        vAsked.clear();
    }
};

inline CFakeNames& FakeNames()
{
    static CFakeNames names;
    return names;
}

inline bool IsFakeName(const std::string& strNode)
{
    return strNode.size() >= 5 && strNode.compare(strNode.size() - 5, 5, ".test") == 0;
}

inline int FakeGetAddrInfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res)
{
    const std::string strNode = node ? node : "";
    if (!IsFakeName(strNode))
        return getaddrinfo(node, service, hints, res);
    CFakeNames& names = FakeNames();
    names.vAsked.push_back(strNode);
    if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0)
        return EAI_NONAME;
    std::map<std::string, std::vector<std::string> >::const_iterator it = names.mapAnswers.find(strNode);
    if (it == names.mapAnswers.end() || it->second.empty())
        return EAI_NONAME;
    struct addrinfo* pFirst = nullptr;
    struct addrinfo** ppNext = &pFirst;
    for (const std::string& strIp : it->second) {
        // One block per answer: the entry, then its address.
        struct addrinfo* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo) + sizeof(struct sockaddr_in)));
        struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(ai + 1);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, strIp.c_str(), &sin->sin_addr);
        ai->ai_family = AF_INET;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_addrlen = sizeof(*sin);
        ai->ai_addr = reinterpret_cast<struct sockaddr*>(sin);
        *ppNext = ai;
        ppNext = &ai->ai_next;
    }
    *res = pFirst;
    names.setOutstanding.insert(pFirst);
    return 0;
}

inline void FakeFreeAddrInfo(struct addrinfo* ai)
{
    if (!FakeNames().setOutstanding.erase(ai)) {
        freeaddrinfo(ai);
        return;
    }
    while (ai != nullptr) {
        struct addrinfo* next = ai->ai_next;
        free(ai);
        ai = next;
    }
}

} // namespace testutil

#endif // KOVRELD_TESTS_FAKE_RESOLVER_H
