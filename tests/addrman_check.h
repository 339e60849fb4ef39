// addrman_check.h - the address manager as tests see it: a fixed key, its
// tables laid open, and a checker of every table invariant.
//
// CAddrManTest is a CAddrMan; CheckInvariants walks all 81,920 slots and
// every entry and names the first broken invariant (empty text when all
// hold). The unit tests run it after every step, the fuzz target after every
// load. Free of GoogleTest so that fuzz targets and benchmarks can use it.
#ifndef KOVRELD_TESTS_ADDRMAN_CHECK_H
#define KOVRELD_TESTS_ADDRMAN_CHECK_H

#include "addrman.h"
#include "netbase.h"
#include "protocol.h"
#include "timedata.h"
#include "util.h"

#include <arpa/inet.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

class CAddrManTest : public CAddrMan
{
public:
    // A manager whose key is fixed, so that placements are known in advance.
    explicit CAddrManTest(const uint256& nKeyIn = uint256(1)) { SetKey(nKeyIn); }

    // Only on an empty manager: every placement depends on the key.
    void SetKey(const uint256& nKeyIn)
    {
        LOCK(cs);
        nKey = nKeyIn;
    }
    uint256 Key() const
    {
        LOCK(cs);
        return nKey;
    }
    int NewCount() const
    {
        LOCK(cs);
        return nNew;
    }
    int TriedCount() const
    {
        LOCK(cs);
        return nTried;
    }
    int IdCount() const
    {
        LOCK(cs);
        return nIdCount;
    }
    void SetIdCount(int n)
    {
        LOCK(cs);
        nIdCount = n;
    }

    // A copy of the entry for addr's network address; false when none.
    bool Info(const CNetAddr& addr, CAddrInfo& infoOut, int* pnId = nullptr)
    {
        LOCK(cs);
        const CAddrInfo* pinfo = Find(addr, pnId);
        if (pinfo == nullptr)
            return false;
        infoOut = *pinfo;
        return true;
    }
    // The (bucket, slot) pairs of the new table that hold addr's entry.
    std::vector<std::pair<int, int>> NewSlots(const CNetAddr& addr)
    {
        LOCK(cs);
        std::vector<std::pair<int, int>> v;
        int nId;
        if (Find(addr, &nId) == nullptr)
            return v;
        for (int b = 0; b < ADDRMAN_NEW_BUCKET_COUNT; b++)
            for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++)
                if (vvNew[b][i] == nId)
                    v.push_back(std::make_pair(b, i));
        return v;
    }
    // The (bucket, slot) of the tried table that holds addr's entry, or
    // (-1, -1).
    std::pair<int, int> TriedSlot(const CNetAddr& addr)
    {
        LOCK(cs);
        int nId;
        if (Find(addr, &nId) != nullptr)
            for (int b = 0; b < ADDRMAN_TRIED_BUCKET_COUNT; b++)
                for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++)
                    if (vvTried[b][i] == nId)
                        return std::make_pair(b, i);
        return std::make_pair(-1, -1);
    }
    // Capacity of the shuffle vector (for memory bounds).
    size_t RandomCapacity() const
    {
        LOCK(cs);
        return vRandom.capacity();
    }

    // Everything observable of the tables, for comparing two managers: the
    // key, the counts, and per slot the address (with port) and the stored
    // fields of its entry. Ids are left out: a reload renumbers them.
    std::string Describe() const
    {
        LOCK(cs);
        std::string s = strprintf("key %s new %d tried %d size %d\n", nKey.GetHex(), nNew, nTried, (int)vRandom.size());
        const auto entry = [&](int nId) {
            const CAddrInfo& info = mapInfo.at(nId);
            return strprintf("%s t=%u s=%d src=%s ok=%d att=%d ref=%d", info.ToStringIPPort(), info.nTime,
                             (int64)info.nServices, info.source.ToString(), info.nLastSuccess, info.nAttempts,
                             info.nRefCount);
        };
        for (int b = 0; b < ADDRMAN_NEW_BUCKET_COUNT; b++)
            for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++)
                if (vvNew[b][i] != -1)
                    s += strprintf("N %d %d %s\n", b, i, entry(vvNew[b][i]));
        for (int b = 0; b < ADDRMAN_TRIED_BUCKET_COUNT; b++)
            for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++)
                if (vvTried[b][i] != -1)
                    s += strprintf("K %d %d %s\n", b, i, entry(vvTried[b][i]));
        return s;
    }

    // The first broken invariant, or "" when the tables are consistent.
    std::string CheckInvariants() const
    {
        LOCK(cs);
        if (vRandom.size() != mapInfo.size() || mapAddr.size() != mapInfo.size())
            return strprintf("sizes differ: vRandom %d, mapInfo %d, mapAddr %d", (int)vRandom.size(),
                             (int)mapInfo.size(), (int)mapAddr.size());
        if (nNew < 0 || nNew > ADDRMAN_NEW_MAX || nTried < 0 || nTried > ADDRMAN_TRIED_MAX)
            return strprintf("counts out of range: new %d tried %d", nNew, nTried);

        std::map<int, int> mapNewSlots, mapTriedSlots; // id -> slots holding it
        for (int b = 0; b < ADDRMAN_TRIED_BUCKET_COUNT; b++) {
            for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
                const int nId = vvTried[b][i];
                if (nId == -1)
                    continue;
                std::map<int, CAddrInfo>::const_iterator it = mapInfo.find(nId);
                if (it == mapInfo.end())
                    return strprintf("tried slot %d/%d holds unknown id %d", b, i, nId);
                if (!it->second.fInTried)
                    return strprintf("tried slot %d/%d holds new entry %d", b, i, nId);
                const int nBucket = it->second.GetTriedBucket(nKey);
                if (nBucket != b || it->second.GetBucketPosition(nKey, false, b) != i)
                    return strprintf("tried entry %d in slot %d/%d, its key gives %d/%d", nId, b, i, nBucket,
                                     it->second.GetBucketPosition(nKey, false, nBucket));
                mapTriedSlots[nId]++;
            }
        }
        for (int b = 0; b < ADDRMAN_NEW_BUCKET_COUNT; b++) {
            for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
                const int nId = vvNew[b][i];
                if (nId == -1)
                    continue;
                std::map<int, CAddrInfo>::const_iterator it = mapInfo.find(nId);
                if (it == mapInfo.end())
                    return strprintf("new slot %d/%d holds unknown id %d", b, i, nId);
                if (it->second.fInTried)
                    return strprintf("new slot %d/%d holds tried entry %d", b, i, nId);
                if (it->second.GetBucketPosition(nKey, true, b) != i)
                    return strprintf("new entry %d in bucket %d slot %d, its key gives slot %d", nId, b, i,
                                     it->second.GetBucketPosition(nKey, true, b));
                mapNewSlots[nId]++;
            }
        }

        int nCountNew = 0, nCountTried = 0;
        for (const std::pair<const int, CAddrInfo>& item : mapInfo) {
            const int nId = item.first;
            const CAddrInfo& info = item.second;
            if (nId < 0 || nId >= nIdCount)
                return strprintf("id %d outside [0, %d)", nId, nIdCount);
            if (info.nRandomPos < 0 || info.nRandomPos >= (int)vRandom.size() || vRandom[info.nRandomPos] != nId)
                return strprintf("entry %d not at its nRandomPos %d", nId, info.nRandomPos);
            std::map<CNetAddr, int>::const_iterator itAddr = mapAddr.find(info);
            if (itAddr == mapAddr.end() || itAddr->second != nId)
                return strprintf("entry %d (%s) not mapped to its id", nId, info.ToStringIPPort());
            const int nNewSlots = mapNewSlots.count(nId) ? mapNewSlots.at(nId) : 0;
            const int nTriedSlots = mapTriedSlots.count(nId) ? mapTriedSlots.at(nId) : 0;
            if (info.fInTried) {
                nCountTried++;
                if (nTriedSlots != 1 || nNewSlots != 0 || info.nRefCount != 0)
                    return strprintf("tried entry %d: %d tried slots, %d new slots, nRefCount %d", nId, nTriedSlots,
                                     nNewSlots, info.nRefCount);
            } else {
                nCountNew++;
                if (nTriedSlots != 0 || nNewSlots < 1 || nNewSlots > ADDRMAN_NEW_BUCKETS_PER_ADDRESS ||
                    info.nRefCount != nNewSlots)
                    return strprintf("new entry %d: %d tried slots, %d new slots, nRefCount %d", nId, nTriedSlots,
                                     nNewSlots, info.nRefCount);
            }
        }
        if (nCountNew != nNew || nCountTried != nTried)
            return strprintf("counted %d new and %d tried entries, nNew %d nTried %d", nCountNew, nCountTried, nNew,
                             nTried);
        return "";
    }
};

// An address from "ip" or "ip:port" text (no name lookup), port 8333 when
// none is given, last seen at nTime (default: now).
inline CAddress MakeAddr(const std::string& str, int64 nTime = GetAdjustedTime())
{
    CAddress addr(CService(str, 8333, false));
    addr.nTime = static_cast<uint32_t>(nTime);
    return addr;
}

// Distinct routable IPv4 addresses over many /16 groups, for n from 0 to
// 2,621,439: the first byte one of 40 public ones, the others n's digits.
inline CAddress SpreadAddr(int n, int64 nTime)
{
    static const int vFirst[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41};
    struct in_addr in4;
    in4.s_addr = htonl((uint32_t)vFirst[n % 40] << 24 | (uint32_t)((n / 40) % 256) << 16 |
                       (uint32_t)((n / 10240) % 256) << 8 | (uint32_t)(1 + n % 250));
    CAddress addr(CService(in4, 8333));
    addr.nTime = static_cast<uint32_t>(nTime);
    return addr;
}

} // namespace testutil

#endif // KOVRELD_TESTS_ADDRMAN_CHECK_H
