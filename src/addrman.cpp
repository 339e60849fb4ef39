// addrman.cpp - the address manager and the peers file; see addrman.h.

#include "addrman.h"

#include "chainparams.h"
#include "hash.h"
#include "version.h"

#include <boost/filesystem/operations.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <ios>
#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

CAddrMan addrman;

// ---------------------------------------------------------------------------
// CAddrInfo: keyed placement and quality

namespace {

// The keyed hash H: the first eight bytes of the double SHA-256 of what was
// written, read as a little-endian integer.
uint64 CheapHash(CHashWriter& ss)
{
    return ss.GetHash().GetLow64();
}

} // namespace

int CAddrInfo::GetTriedBucket(const uint256& nKey) const
{
    CHashWriter ss1(SER_GETHASH, 0);
    ss1 << nKey << GetKey();
    const uint64 hash1 = CheapHash(ss1);
    CHashWriter ss2(SER_GETHASH, 0);
    ss2 << nKey << GetGroup() << uint64(hash1 % ADDRMAN_TRIED_BUCKETS_PER_GROUP);
    return static_cast<int>(CheapHash(ss2) % ADDRMAN_TRIED_BUCKET_COUNT);
}

int CAddrInfo::GetNewBucket(const uint256& nKey, const CNetAddr& src) const
{
    const std::vector<unsigned char> vchSourceGroup = src.GetGroup();
    CHashWriter ss1(SER_GETHASH, 0);
    ss1 << nKey << GetGroup() << vchSourceGroup;
    const uint64 hash1 = CheapHash(ss1);
    CHashWriter ss2(SER_GETHASH, 0);
    ss2 << nKey << vchSourceGroup << uint64(hash1 % ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP);
    return static_cast<int>(CheapHash(ss2) % ADDRMAN_NEW_BUCKET_COUNT);
}

int CAddrInfo::GetBucketPosition(const uint256& nKey, bool fNew, int nBucket) const
{
    CHashWriter ss(SER_GETHASH, 0);
    ss << nKey << static_cast<unsigned char>(fNew ? 'N' : 'K') << static_cast<int32_t>(nBucket) << GetKey();
    return static_cast<int>(CheapHash(ss) % ADDRMAN_BUCKET_SIZE);
}

bool CAddrInfo::IsTerrible(int64 nNow) const
{
    // Tried in the last minute: never discarded.
    if (nLastTry && nLastTry >= nNow - 60)
        return false;
    // Claimed to be seen more than 10 minutes in the future, or never.
    if (nTime == 0 || int64(nTime) > nNow + 10 * 60)
        return true;
    // Not seen within the horizon.
    if (nNow - int64(nTime) > ADDRMAN_HORIZON)
        return true;
    // Tried several times and never a success.
    if (nLastSuccess == 0 && nAttempts >= ADDRMAN_RETRIES)
        return true;
    // Many failures, and no success for a week. (Compared without the
    // difference: a stored nLastSuccess may be any 64-bit value.)
    if (nLastSuccess < nNow - ADDRMAN_MIN_FAIL && nAttempts >= ADDRMAN_MAX_FAILURES)
        return true;
    return false;
}

double CAddrInfo::GetChance(int64 nNow) const
{
    double fChance = 1.0;
    // Each failure since the last success makes the address less likely;
    // beyond 8 they count no more.
    for (int n = 0; n < nAttempts && n < 8; n++)
        fChance *= 0.66;
    // Just tried: mostly left alone for 10 minutes.
    if (nNow - nLastTry < 10 * 60)
        fChance *= 0.01;
    return fChance;
}

// ---------------------------------------------------------------------------
// CAddrMan: table maintenance (cs held)

CAddrMan::CAddrMan()
{
    Clear_();
}

CAddrMan::~CAddrMan()
{
    OPENSSL_cleanse(nKey.begin(), nKey.size());
}

void CAddrMan::Clear_()
{
    std::map<int, CAddrInfo>().swap(mapInfo);
    std::map<CNetAddr, int>().swap(mapAddr);
    std::vector<int>().swap(vRandom);
    nKey = GetRandHash();
    for (int b = 0; b < ADDRMAN_NEW_BUCKET_COUNT; b++)
        std::fill(vvNew[b], vvNew[b] + ADDRMAN_BUCKET_SIZE, -1);
    for (int b = 0; b < ADDRMAN_TRIED_BUCKET_COUNT; b++)
        std::fill(vvTried[b], vvTried[b] + ADDRMAN_BUCKET_SIZE, -1);
    nIdCount = 0;
    nTried = 0;
    nNew = 0;
}

CAddrInfo* CAddrMan::Find(const CNetAddr& addr, int* pnId)
{
    std::map<CNetAddr, int>::const_iterator it = mapAddr.find(addr);
    if (it == mapAddr.end())
        return nullptr;
    if (pnId)
        *pnId = it->second;
    std::map<int, CAddrInfo>::iterator it2 = mapInfo.find(it->second);
    if (it2 != mapInfo.end())
        return &it2->second;
    return nullptr;
}

CAddrInfo* CAddrMan::Create(const CAddress& addr, const CNetAddr& addrSource, int* pnId)
{
    // Ids are never reused; after 2^31 of them the live ones are renumbered
    // from 0 instead of letting the counter overflow.
    if (nIdCount == INT_MAX)
        Renumber_();
    const int nId = nIdCount++;
    CAddrInfo& info = mapInfo[nId];
    info = CAddrInfo(addr, addrSource);
    mapAddr[addr] = nId;
    info.nRandomPos = static_cast<int>(vRandom.size());
    vRandom.push_back(nId);
    if (pnId)
        *pnId = nId;
    return &info;
}

void CAddrMan::Renumber_()
{
    // Increasing ids map to increasing ids, so the order of mapInfo (and of
    // the peers file) stays the same.
    std::unordered_map<int, int> mapNewId;
    mapNewId.reserve(mapInfo.size());
    std::map<int, CAddrInfo> mapInfoNew;
    int nNext = 0;
    for (std::map<int, CAddrInfo>::iterator it = mapInfo.begin(); it != mapInfo.end(); ++it) {
        mapNewId[it->first] = nNext;
        mapInfoNew.emplace_hint(mapInfoNew.end(), nNext, it->second);
        nNext++;
    }
    mapInfo.swap(mapInfoNew);
    for (std::map<CNetAddr, int>::iterator it = mapAddr.begin(); it != mapAddr.end(); ++it)
        it->second = mapNewId.at(it->second);
    for (int& nId : vRandom)
        nId = mapNewId.at(nId);
    for (int b = 0; b < ADDRMAN_NEW_BUCKET_COUNT; b++)
        for (int& nId : vvNew[b])
            if (nId != -1)
                nId = mapNewId.at(nId);
    for (int b = 0; b < ADDRMAN_TRIED_BUCKET_COUNT; b++)
        for (int& nId : vvTried[b])
            if (nId != -1)
                nId = mapNewId.at(nId);
    nIdCount = nNext;
}

void CAddrMan::SwapRandom(unsigned int nRndPos1, unsigned int nRndPos2)
{
    if (nRndPos1 == nRndPos2)
        return;
    assert(nRndPos1 < vRandom.size() && nRndPos2 < vRandom.size());

    const int nId1 = vRandom[nRndPos1];
    const int nId2 = vRandom[nRndPos2];
    std::map<int, CAddrInfo>::iterator it1 = mapInfo.find(nId1);
    std::map<int, CAddrInfo>::iterator it2 = mapInfo.find(nId2);
    assert(it1 != mapInfo.end() && it2 != mapInfo.end());

    it1->second.nRandomPos = static_cast<int>(nRndPos2);
    it2->second.nRandomPos = static_cast<int>(nRndPos1);
    vRandom[nRndPos1] = nId2;
    vRandom[nRndPos2] = nId1;
}

void CAddrMan::Delete(int nId)
{
    std::map<int, CAddrInfo>::iterator it = mapInfo.find(nId);
    assert(it != mapInfo.end());
    CAddrInfo& info = it->second;
    assert(!info.fInTried);
    assert(info.nRefCount == 0);

    SwapRandom(info.nRandomPos, static_cast<unsigned int>(vRandom.size() - 1));
    vRandom.pop_back();
    mapAddr.erase(info);
    mapInfo.erase(it);
    nNew--;
    assert(nNew >= 0);
}

void CAddrMan::ClearNew(int nUBucket, int nUBucketPos)
{
    const int nIdDelete = vvNew[nUBucket][nUBucketPos];
    if (nIdDelete == -1)
        return;
    std::map<int, CAddrInfo>::iterator it = mapInfo.find(nIdDelete);
    assert(it != mapInfo.end());
    assert(it->second.nRefCount > 0);
    it->second.nRefCount--;
    vvNew[nUBucket][nUBucketPos] = -1;
    if (it->second.nRefCount == 0)
        Delete(nIdDelete);
}

void CAddrMan::MakeTried(CAddrInfo& info, int nId, int nStartBucket)
{
    // Out of every new slot it holds: the buckets from nStartBucket on, in a
    // circle, until its count is used up (mostly the first one looked at).
    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT && info.nRefCount > 0; n++) {
        const int nBucket = (nStartBucket + n) % ADDRMAN_NEW_BUCKET_COUNT;
        const int nPos = info.GetBucketPosition(nKey, true, nBucket);
        if (vvNew[nBucket][nPos] == nId) {
            vvNew[nBucket][nPos] = -1;
            info.nRefCount--;
        }
    }
    nNew--;
    assert(info.nRefCount == 0);

    const int nKBucket = info.GetTriedBucket(nKey);
    const int nKBucketPos = info.GetBucketPosition(nKey, false, nKBucket);

    // The slot's present holder goes back to the new table, into the slot
    // its own source gives it.
    if (vvTried[nKBucket][nKBucketPos] != -1) {
        const int nIdEvict = vvTried[nKBucket][nKBucketPos];
        std::map<int, CAddrInfo>::iterator it = mapInfo.find(nIdEvict);
        assert(it != mapInfo.end());
        CAddrInfo& infoOld = it->second;

        infoOld.fInTried = false;
        vvTried[nKBucket][nKBucketPos] = -1;
        nTried--;

        const int nUBucket = infoOld.GetNewBucket(nKey);
        const int nUBucketPos = infoOld.GetBucketPosition(nKey, true, nUBucket);
        ClearNew(nUBucket, nUBucketPos);
        assert(vvNew[nUBucket][nUBucketPos] == -1);

        infoOld.nRefCount = 1;
        vvNew[nUBucket][nUBucketPos] = nIdEvict;
        nNew++;
    }
    assert(vvTried[nKBucket][nKBucketPos] == -1);

    vvTried[nKBucket][nKBucketPos] = nId;
    nTried++;
    info.fInTried = true;
}

// ---------------------------------------------------------------------------
// CAddrMan: operations (cs held)

bool CAddrMan::Add_(const CAddress& addr, const CNetAddr& source, int64 nTimePenalty)
{
    if (!addr.IsRoutable())
        return false;

    bool fNew = false;
    int nId;
    CAddrInfo* pinfo = Find(addr, &nId);

    if (pinfo) {
        // A report of a known address (whatever its port) refreshes the
        // last-seen time, more eagerly for an address seen in the last day.
        const int64 nAddrTime = addr.nTime;
        const bool fCurrentlyOnline = (GetAdjustedTime() - nAddrTime < 24 * 60 * 60);
        const int64 nUpdateInterval = fCurrentlyOnline ? 60 * 60 : 24 * 60 * 60;
        if (nAddrTime && (!pinfo->nTime || int64(pinfo->nTime) < nAddrTime - nUpdateInterval - nTimePenalty))
            pinfo->nTime = static_cast<uint32_t>(std::clamp<int64>(nAddrTime - nTimePenalty, 0, UINT32_MAX));

        pinfo->nServices |= addr.nServices;

        // Nothing newer than what we have: no further slot.
        if (!nAddrTime || (pinfo->nTime && nAddrTime <= int64(pinfo->nTime)))
            return false;
        if (pinfo->fInTried)
            return false;
        if (pinfo->nRefCount == ADDRMAN_NEW_BUCKETS_PER_ADDRESS)
            return false;

        // Each further new slot is twice as hard to gain.
        if (pinfo->nRefCount > 0 && GetRandInt(1 << pinfo->nRefCount) != 0)
            return false;
    } else {
        pinfo = Create(addr, source, &nId);
        pinfo->nTime = static_cast<uint32_t>(std::clamp<int64>(int64(pinfo->nTime) - nTimePenalty, 0, UINT32_MAX));
        nNew++;
        fNew = true;
    }

    const int nUBucket = pinfo->GetNewBucket(nKey, source);
    const int nUBucketPos = pinfo->GetBucketPosition(nKey, true, nUBucket);
    if (vvNew[nUBucket][nUBucketPos] != nId) {
        bool fInsert = vvNew[nUBucket][nUBucketPos] == -1;
        if (!fInsert) {
            // Only a terrible holder, or one that has other slots while this
            // entry has none, gives way.
            const CAddrInfo& infoExisting = mapInfo.at(vvNew[nUBucket][nUBucketPos]);
            if (infoExisting.IsTerrible() || (infoExisting.nRefCount > 1 && pinfo->nRefCount == 0))
                fInsert = true;
        }
        if (fInsert) {
            ClearNew(nUBucket, nUBucketPos);
            pinfo->nRefCount++;
            vvNew[nUBucket][nUBucketPos] = nId;
        } else if (pinfo->nRefCount == 0) {
            Delete(nId);
        }
    }
    return fNew;
}

void CAddrMan::Good_(const CService& addr, int64 nTime)
{
    int nId;
    CAddrInfo* pinfo = Find(addr, &nId);
    // Only the entry itself, port included.
    if (!pinfo || static_cast<const CService&>(*pinfo) != addr)
        return;
    CAddrInfo& info = *pinfo;

    info.nLastSuccess = nTime;
    info.nLastTry = nTime;
    info.nTime = static_cast<uint32_t>(nTime);
    info.nAttempts = 0;

    if (info.fInTried)
        return;

    // Any new slot that holds it will do; start the search at a random one.
    const int nRnd = GetRandInt(ADDRMAN_NEW_BUCKET_COUNT);
    int nUBucket = -1;
    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT; n++) {
        const int nB = (n + nRnd) % ADDRMAN_NEW_BUCKET_COUNT;
        const int nBpos = info.GetBucketPosition(nKey, true, nB);
        if (vvNew[nB][nBpos] == nId) {
            nUBucket = nB;
            break;
        }
    }
    if (nUBucket == -1)
        return;

    LogPrint("addrman", "Moving %s to tried\n", addr.ToString());
    MakeTried(info, nId, nUBucket);
}

void CAddrMan::Attempt_(const CService& addr, int64 nTime)
{
    CAddrInfo* pinfo = Find(addr);
    if (!pinfo || static_cast<const CService&>(*pinfo) != addr)
        return;
    pinfo->nLastTry = nTime;
    // A stored count may already be at the top.
    if (pinfo->nAttempts < INT_MAX)
        pinfo->nAttempts++;
}

void CAddrMan::Connected_(const CService& addr, int64 nTime)
{
    CAddrInfo* pinfo = Find(addr);
    if (!pinfo || static_cast<const CService&>(*pinfo) != addr)
        return;
    if (nTime - int64(pinfo->nTime) > ADDRMAN_CONNECTED_INTERVAL)
        pinfo->nTime = static_cast<uint32_t>(nTime);
}

CAddress CAddrMan::Select_()
{
    if (vRandom.empty())
        return CAddress();

    // Half the time each table, when both have entries.
    const bool fTried = nTried > 0 && (nNew == 0 || GetRandInt(2) == 0);
    const int nBuckets = fTried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT;
    int (*vvTable)[ADDRMAN_BUCKET_SIZE] = fTried ? vvTried : vvNew;

    // Random slots until an entry is found, then accepted with its chance;
    // the factor grows so that some entry is accepted after a bounded
    // number of rounds. The walk over empty slots uses the cheap generator.
    double fChanceFactor = 1.0;
    while (true) {
        unsigned int nBucket = GetRandInt(nBuckets);
        unsigned int nBucketPos = GetRandInt(ADDRMAN_BUCKET_SIZE);
        while (vvTable[nBucket][nBucketPos] == -1) {
            nBucket = (nBucket + insecure_rand()) % nBuckets;
            nBucketPos = (nBucketPos + insecure_rand()) % ADDRMAN_BUCKET_SIZE;
        }
        const CAddrInfo& info = mapInfo.at(vvTable[nBucket][nBucketPos]);
        if (GetRandInt(1 << 30) < fChanceFactor * info.GetChance() * (1 << 30))
            return info;
        fChanceFactor *= 1.2;
    }
}

void CAddrMan::GetAddr_(std::vector<CAddress>& vAddr)
{
    const unsigned int nSize = vRandom.size();
    const unsigned int nNodes = std::min<unsigned int>(ADDRMAN_GETADDR_MAX_PCT * nSize / 100, ADDRMAN_GETADDR_MAX);

    // A partial Fisher-Yates shuffle of vRandom; terrible entries are
    // skipped but still count as visited.
    const int64 nNow = GetAdjustedTime();
    for (unsigned int n = 0; n < nSize && vAddr.size() < nNodes; n++) {
        const unsigned int nRndPos = n + GetRandInt(nSize - n);
        SwapRandom(n, nRndPos);
        const CAddrInfo& info = mapInfo.at(vRandom[n]);
        if (!info.IsTerrible(nNow))
            vAddr.push_back(info);
    }
}

// ---------------------------------------------------------------------------
// CAddrMan: public operations

void CAddrMan::Clear()
{
    LOCK(cs);
    Clear_();
}

int CAddrMan::size() const
{
    LOCK(cs);
    return static_cast<int>(vRandom.size());
}

bool CAddrMan::Add(const CAddress& addr, const CNetAddr& source, int64 nTimePenalty)
{
    bool fRet;
    int nTriedNow, nNewNow;
    {
        LOCK(cs);
        fRet = Add_(addr, source, nTimePenalty);
        nTriedNow = nTried;
        nNewNow = nNew;
    }
    if (fRet)
        LogPrint("addrman", "Added %s from %s: %i tried, %i new\n", addr.ToStringIPPort(), source.ToString(), nTriedNow, nNewNow);
    return fRet;
}

bool CAddrMan::Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, int64 nTimePenalty)
{
    int nAdd = 0;
    int nTriedNow, nNewNow;
    {
        LOCK(cs);
        for (const CAddress& addr : vAddr)
            nAdd += Add_(addr, source, nTimePenalty) ? 1 : 0;
        nTriedNow = nTried;
        nNewNow = nNew;
    }
    if (nAdd)
        LogPrint("addrman", "Added %i addresses from %s: %i tried, %i new\n", nAdd, source.ToString(), nTriedNow, nNewNow);
    return nAdd > 0;
}

void CAddrMan::Good(const CService& addr, int64 nTime)
{
    LOCK(cs);
    Good_(addr, nTime);
}

void CAddrMan::Attempt(const CService& addr, int64 nTime)
{
    LOCK(cs);
    Attempt_(addr, nTime);
}

void CAddrMan::Connected(const CService& addr, int64 nTime)
{
    LOCK(cs);
    Connected_(addr, nTime);
}

CAddress CAddrMan::Select()
{
    LOCK(cs);
    return Select_();
}

std::vector<CAddress> CAddrMan::GetAddr()
{
    std::vector<CAddress> vAddr;
    LOCK(cs);
    GetAddr_(vAddr);
    return vAddr;
}

// ---------------------------------------------------------------------------
// CAddrMan: the peers file's content

namespace {

const unsigned char ADDRMAN_FILE_VERSION = 1;
const unsigned char ADDRMAN_KEY_SIZE = 32;
// The bucket word marks the current format: the bucket count XOR 2^30.
const int ADDRMAN_BUCKET_WORD_FLAG = 1 << 30;
// Serialized size of one entry record.
const size_t ADDRMAN_RECORD_SIZE = 62;

} // namespace

void CAddrMan::Serialize(CDataStream& s, int, int) const
{
    LOCK(cs);

    int nSlots = 0;
    for (const std::pair<const int, CAddrInfo>& item : mapInfo)
        nSlots += item.second.nRefCount;
    s.reserve(s.size() + 50 + ADDRMAN_RECORD_SIZE * mapInfo.size() + 4 * (ADDRMAN_NEW_BUCKET_COUNT + nSlots));

    s << ADDRMAN_FILE_VERSION << ADDRMAN_KEY_SIZE << nKey << nNew << nTried
      << int(ADDRMAN_NEW_BUCKET_COUNT ^ ADDRMAN_BUCKET_WORD_FLAG);

    // New entries in id order; an entry's index is its position among them.
    std::unordered_map<int, int> mapUnkIds;
    mapUnkIds.reserve(nNew);
    int nIds = 0;
    for (const std::pair<const int, CAddrInfo>& item : mapInfo) {
        if (item.second.nRefCount) {
            assert(nIds != nNew); // more new entries than counted
            s << item.second;
            mapUnkIds[item.first] = nIds;
            nIds++;
        }
    }
    assert(nIds == nNew);
    nIds = 0;
    for (const std::pair<const int, CAddrInfo>& item : mapInfo) {
        if (item.second.fInTried) {
            assert(nIds != nTried); // more tried entries than counted
            s << item.second;
            nIds++;
        }
    }
    assert(nIds == nTried);

    for (int nBucket = 0; nBucket < ADDRMAN_NEW_BUCKET_COUNT; nBucket++) {
        int nSize = 0;
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++)
            if (vvNew[nBucket][i] != -1)
                nSize++;
        s << nSize;
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
            if (vvNew[nBucket][i] != -1) {
                const int nIndex = mapUnkIds.at(vvNew[nBucket][i]);
                s << nIndex;
            }
        }
    }
}

void CAddrMan::Unserialize(CDataStream& s, int, int)
{
    LOCK(cs);
    Clear_();
    try {
        unsigned char nVersion, nKeySize;
        s >> nVersion >> nKeySize;
        if (nKeySize != ADDRMAN_KEY_SIZE)
            throw std::ios_base::failure("Incorrect keysize in addrman deserialization");
        int nNewStored, nTriedStored, nUBuckets;
        s >> nKey >> nNewStored >> nTriedStored >> nUBuckets;
        if (nVersion != 0)
            nUBuckets ^= ADDRMAN_BUCKET_WORD_FLAG;
        // The tables bound the counts; anything else is a damaged file.
        if (nNewStored < 0 || nNewStored > ADDRMAN_NEW_MAX)
            throw std::ios_base::failure("addrman deserialization: new count out of range");
        if (nTriedStored < 0 || nTriedStored > ADDRMAN_TRIED_MAX)
            throw std::ios_base::failure("addrman deserialization: tried count out of range");
        // Stored slot lists are used only in the current format; otherwise
        // every new entry is placed from its own source.
        const bool fPositions = nVersion == ADDRMAN_FILE_VERSION && nUBuckets == ADDRMAN_NEW_BUCKET_COUNT;

        // The new entries by index, for the bucket lists (map nodes stay
        // put); grown as records arrive, never by the claimed count.
        std::vector<CAddrInfo*> vNewInfo;
        for (int n = 0; n < nNewStored; n++) {
            CAddrInfo& info = mapInfo[n];
            vNewInfo.push_back(&info);
            s >> info;
            if (!mapAddr.emplace(info, n).second)
                throw std::ios_base::failure("addrman deserialization: address listed twice");
            info.nRandomPos = static_cast<int>(vRandom.size());
            vRandom.push_back(n);
            nNew++;
            if (!fPositions) {
                const int nUBucket = info.GetNewBucket(nKey);
                const int nUBucketPos = info.GetBucketPosition(nKey, true, nUBucket);
                if (vvNew[nUBucket][nUBucketPos] == -1) {
                    vvNew[nUBucket][nUBucketPos] = n;
                    info.nRefCount++;
                }
            }
        }
        nIdCount = nNewStored;

        // Tried entries take the slot their key gives; a record whose slot
        // is taken already is dropped.
        int nLostTried = 0;
        for (int n = 0; n < nTriedStored; n++) {
            CAddrInfo info;
            s >> info;
            if (mapAddr.count(info))
                throw std::ios_base::failure("addrman deserialization: address listed twice");
            const int nKBucket = info.GetTriedBucket(nKey);
            const int nKBucketPos = info.GetBucketPosition(nKey, false, nKBucket);
            if (vvTried[nKBucket][nKBucketPos] != -1) {
                nLostTried++;
                continue;
            }
            info.nRandomPos = static_cast<int>(vRandom.size());
            info.fInTried = true;
            vRandom.push_back(nIdCount);
            mapInfo[nIdCount] = info;
            mapAddr[info] = nIdCount;
            vvTried[nKBucket][nKBucketPos] = nIdCount;
            nIdCount++;
            nTried++;
        }

        // The bucket lists: each index takes its slot in that bucket when
        // the slot is free and the entry has fewer than 8 slots.
        for (int nBucket = 0; nBucket < nUBuckets; nBucket++) {
            int nSize = 0;
            s >> nSize;
            for (int n = 0; n < nSize; n++) {
                int nIndex = 0;
                s >> nIndex;
                if (!fPositions || nIndex < 0 || nIndex >= nNewStored)
                    continue;
                CAddrInfo& info = *vNewInfo[nIndex];
                const int nUBucketPos = info.GetBucketPosition(nKey, true, nBucket);
                if (vvNew[nBucket][nUBucketPos] == -1 && info.nRefCount < ADDRMAN_NEW_BUCKETS_PER_ADDRESS) {
                    info.nRefCount++;
                    vvNew[nBucket][nUBucketPos] = nIndex;
                }
            }
        }

        // New entries that found no slot (collisions) are dropped.
        int nLostUnk = 0;
        for (std::map<int, CAddrInfo>::iterator it = mapInfo.begin(); it != mapInfo.end();) {
            if (!it->second.fInTried && it->second.nRefCount == 0) {
                const int nId = (it++)->first;
                Delete(nId);
                nLostUnk++;
            } else {
                ++it;
            }
        }
        if (nLostUnk > 0 || nLostTried > 0)
            LogPrint("addrman", "addrman lost %i new and %i tried addresses due to collisions\n", nLostUnk, nLostTried);
    } catch (...) {
        // Never leave a half-read manager behind.
        Clear_();
        throw;
    }
}

// ---------------------------------------------------------------------------
// CAddrDB

namespace {

CAddrDBFileOps& FileOps()
{
    static CAddrDBFileOps ops = DefaultAddrDBFileOps();
    return ops;
}

const size_t CHECKSUM_SIZE = 32;

// Removes a temporary file left by a failed write; a failure to do so is
// only logged (the write has failed already).
void RemoveTemporary(const fs::path& path)
{
    boost::system::error_code ec;
    fs::remove(path, ec);
    if (ec)
        LogPrintf("CAddrman::Write() : cannot remove %s: %s\n", path.string(), ec.message());
}

} // namespace

CAddrDBFileOps DefaultAddrDBFileOps()
{
    CAddrDBFileOps ops;
    ops.Open = [](const fs::path& path, const char* pszMode) { return fopen(path.string().c_str(), pszMode); };
    ops.Write = [](const unsigned char* pch, size_t nSize, FILE* file) { return fwrite(pch, 1, nSize, file); };
    ops.Commit = [](FILE* file) { return fflush(file) == 0 && fsync(fileno(file)) == 0; };
    ops.Rename = [](const fs::path& src, const fs::path& dest) { return RenameOver(src, dest); };
    return ops;
}

CAddrDBFileOps SetAddrDBFileOps(const CAddrDBFileOps& ops)
{
    CAddrDBFileOps old = FileOps();
    FileOps() = ops;
    return old;
}

CAddrDB::CAddrDB()
{
    pathAddr = GetDataDir() / "peers.dat";
}

std::vector<unsigned char> CAddrDB::Build(const CAddrMan& addr)
{
    CDataStream ssPeers(SER_DISK, CLIENT_VERSION);
    ssPeers.write(reinterpret_cast<const char*>(Params().MessageStart()), sizeof(MessageStartChars));
    ssPeers << addr;
    const uint256 hash = Hash(ssPeers.begin(), ssPeers.end());
    ssPeers << hash;
    return std::vector<unsigned char>(ssPeers.begin(), ssPeers.end());
}

bool CAddrDB::Load(CAddrMan& addr, const std::vector<unsigned char>& vchFile)
{
    if (vchFile.size() < CHECKSUM_SIZE || vchFile.size() > MAX_FILE_SIZE)
        return error("CAddrman::Read() 2 : I/O error or stream data corrupted");

    const size_t nDataSize = vchFile.size() - CHECKSUM_SIZE;
    uint256 hashIn;
    std::memcpy(hashIn.begin(), vchFile.data() + nDataSize, CHECKSUM_SIZE);
    if (Hash(vchFile.begin(), vchFile.begin() + nDataSize) != hashIn)
        return error("CAddrman::Read() : checksum mismatch; data corrupted");

    CDataStream ssPeers(vchFile.begin(), vchFile.begin() + nDataSize, SER_DISK, CLIENT_VERSION);
    try {
        MessageStartChars pchMsgTmp;
        ssPeers >> CFlatData(pchMsgTmp);
        if (std::memcmp(pchMsgTmp, Params().MessageStart(), sizeof(pchMsgTmp)) != 0)
            return error("CAddrman::Read() : invalid network magic number");
        ssPeers >> addr;
    } catch (const std::exception&) {
        addr.Clear();
        return error("CAddrman::Read() : I/O error or stream data corrupted");
    }
    return true;
}

bool CAddrDB::Write(const CAddrMan& addr)
{
    unsigned char rnd[2];
    GetRandBytes(rnd, sizeof(rnd));
    const unsigned int nRandom = rnd[0] | (rnd[1] << 8);
    const fs::path pathTmp = pathAddr.parent_path() / strprintf("peers.dat.%04x", nRandom);

    const std::vector<unsigned char> vchFile = Build(addr);

    const CAddrDBFileOps& ops = FileOps();
    FILE* file = ops.Open(pathTmp, "wb");
    if (file == nullptr)
        return error("CAddrman::Write() : open failed");

    // A short write, or a flush or sync that fails (a full disk shows up in
    // any of them), leaves no temporary file behind and the old file as it
    // was.
    const bool fWritten = ops.Write(vchFile.data(), vchFile.size(), file) == vchFile.size();
    const bool fCommitted = fWritten && ops.Commit(file);
    const bool fClosed = fclose(file) == 0;
    if (!fWritten || !fCommitted || !fClosed) {
        RemoveTemporary(pathTmp);
        return error("CAddrman::Write() : I/O error");
    }

    if (!ops.Rename(pathTmp, pathAddr)) {
        RemoveTemporary(pathTmp);
        return error("CAddrman::Write() : Rename-into-place failed");
    }
    return true;
}

bool CAddrDB::Read(CAddrMan& addr)
{
    FILE* file = FileOps().Open(pathAddr, "rb");
    CAutoFile filein(file, SER_DISK, CLIENT_VERSION);
    if (!filein)
        return error("CAddrman::Read() : open failed");

    // The whole file, checksum included; its size is checked before
    // anything is allocated for it.
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(CHECKSUM_SIZE) ||
        static_cast<uint64>(st.st_size) > MAX_FILE_SIZE)
        return error("CAddrman::Read() 2 : I/O error or stream data corrupted");
    std::vector<unsigned char> vchFile(static_cast<size_t>(st.st_size));
    try {
        filein.read(reinterpret_cast<char*>(vchFile.data()), vchFile.size());
    } catch (const std::exception&) {
        return error("CAddrman::Read() 2 : I/O error or stream data corrupted");
    }
    filein.fclose();

    return Load(addr, vchFile);
}
