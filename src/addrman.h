// addrman.h - the address manager: every peer address the node has learned,
// kept in two fixed tables of buckets, the choice of addresses for outbound
// connections and "getaddr" answers, and the peers file that keeps the
// tables across restarts.
//
// Owns:
//  - CAddrMan, whose one process-wide instance is `addrman`. Addresses start
//    in the "new" table (1024 buckets of 64 slots); an address to which a
//    connection completed its handshake moves to the "tried" table (256
//    buckets of 64 slots). Which buckets and slots an address may occupy is
//    decided by keyed double SHA-256 hashes of its network group, the group
//    of whoever reported it and the address itself (see CAddrInfo), under a
//    secret random key nKey. So the addresses of one group reach at most 8
//    tried buckets, and those reported by one source group at most 64 new
//    buckets: no single network or informant can fill the tables.
//  - CAddrDB, the reader and writer of "peers.dat" (layout below).
//
// Invariants of CAddrMan (all under cs):
//  - one entry per network address: mapAddr maps the address (port ignored)
//    to the entry's id; a later report with another port updates that entry
//    and keeps its port;
//  - every id of mapInfo stands once in vRandom, at the entry's nRandomPos;
//  - a tried entry holds exactly one vvTried slot (the one its key gives),
//    no vvNew slot, has fInTried set and nRefCount 0;
//  - a new entry holds 1 to 8 vvNew slots, each at the position its key
//    gives for that bucket, and nRefCount equals their number; an entry that
//    loses its last new slot is deleted;
//  - nNew and nTried count the new and tried entries; every slot is -1 or
//    the id of an entry; ids lie in [0, nIdCount).
// The tables bound memory: at most 65,536 new and 16,384 tried entries,
// whatever peers send or the peers file claims.
//
// Locks: cs guards everything. Each public operation takes it for its whole
// duration (the protected bodies with a trailing underscore run with it
// held). It is a leaf: while it is held only the peer-adjusted clock's lock
// and the log's are taken, never a network or chain lock, so any thread may
// call in holding any other lock.
//
// Units: times are seconds since 1970-01-01 UTC on the peer-adjusted clock
// (GetAdjustedTime); an address's nTime is its last-seen time.
//
// The peers file "peers.dat" (network data directory; integers
// little-endian, no padding):
//     offset  width
//          0      4  message start of the selected network
//          4      1  format version: 1
//          5      1  key size: 32
//          6     32  nKey, as stored
//         38      4  nNew, int32: new entry records that follow
//         42      4  nTried, int32: tried entry records that follow
//         46      4  bucket word, int32: 1024 ^ (1 << 30) (00 04 00 40)
//         50  62*nNew    new entries, in increasing id order
//          .  62*nTried  tried entries, in increasing id order
//          .   variable  for each of the 1024 new buckets: int32 count of
//                        its occupied slots, then that many int32 indexes
//                        (0 .. nNew-1, the entry's position among the new
//                        records), in slot order
//     end-32     32  Hash (double SHA-256) of every byte before it
//   Entry record (CAddrInfo, SER_DISK, 62 bytes): int32 writer version
//   (1060102; ignored when read), uint32 nTime, uint64 nServices, 16 address
//   bytes, port (2, big-endian), 16 source bytes, int64 nLastSuccess, int32
//   nAttempts. nLastTry, nRefCount, fInTried and nRandomPos are not stored,
//   nor are slot positions: the reader recomputes them from the key. A file
//   of another format version (0: the bucket word without the XOR, any
//   bucket count) or another bucket count is loaded by placing each new
//   entry from its own source; its bucket lists are read and ignored.
//   An empty manager writes 4 + 46 + 1024*4 + 32 = 4178 bytes.
//
// The file is written whole: built in memory, written to "peers.dat.%04x"
// (a random name) beside it, flushed and synced, then renamed over the old
// one, so a crash leaves the old file or the new one. A failed write
// removes its temporary file and keeps the old file.
//
// Reading refuses (the manager is left as it was): a missing file, one
// shorter than its checksum or too large to be ours, a wrong checksum, a
// wrong message start. Content that does not parse (data ending early, a key
// size other than 32, a count outside its table's size, an address listed
// twice) leaves the manager reset to empty.
//
// Callers must not:
//  - hand the manager to CAddrDB::Read while other threads use it (start-up
//    reads it before the network threads run);
//  - copy a CAddrMan (not copyable: it owns its lock).
#ifndef KOVRELD_ADDRMAN_H
#define KOVRELD_ADDRMAN_H

#include "netbase.h"
#include "protocol.h"
#include "serialize.h"
#include "sync.h"
#include "timedata.h"
#include "uint256.h"
#include "util.h"

#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

// Table geometry.
static const int ADDRMAN_TRIED_BUCKET_COUNT = 256;
static const int ADDRMAN_NEW_BUCKET_COUNT = 1024;
static const int ADDRMAN_BUCKET_SIZE = 64;
// Tried buckets the addresses of one network group can reach.
static const int ADDRMAN_TRIED_BUCKETS_PER_GROUP = 8;
// New buckets the addresses reported by one source group can reach.
static const int ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP = 64;
// New-table slots one address may hold at most.
static const int ADDRMAN_NEW_BUCKETS_PER_ADDRESS = 8;
// Largest numbers of entries the tables can hold.
static const int ADDRMAN_NEW_MAX = ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE;     // 65,536
static const int ADDRMAN_TRIED_MAX = ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE; // 16,384

// Quality: an address not seen for longer than the horizon is terrible.
static const int64 ADDRMAN_HORIZON = 30 * 24 * 60 * 60;
// Attempts without any success after which an address is terrible.
static const int ADDRMAN_RETRIES = 3;
// Failures within the failure window after which an address is terrible.
static const int ADDRMAN_MAX_FAILURES = 10;
static const int64 ADDRMAN_MIN_FAIL = 7 * 24 * 60 * 60;

// "getaddr" answers: this percentage of all entries, at most this many.
static const int ADDRMAN_GETADDR_MAX_PCT = 23;
static const int ADDRMAN_GETADDR_MAX = 2500;

// A connected address's nTime is refreshed at most this often (seconds).
static const int64 ADDRMAN_CONNECTED_INTERVAL = 20 * 60;

// One entry of the address manager: the address with its last-seen time and
// services, who reported it first, and its connection history.
class CAddrInfo : public CAddress
{
public:
    CNetAddr source;      // whoever told us of the address (first report)
    int64 nLastSuccess;   // last successful connection; 0 never
    int nAttempts;        // connection attempts since the last success

    // Memory only.
    int nRefCount;        // new-table slots that hold this entry
    bool fInTried;        // the entry is in the tried table
    int nRandomPos;       // index of the entry's id in vRandom; -1 before

    CAddrInfo(const CAddress& addrIn, const CNetAddr& addrSource) : CAddress(addrIn), source(addrSource)
    {
        Init();
    }
    CAddrInfo() : CAddress(), source() { Init(); }

    void Init()
    {
        nLastSuccess = 0;
        nLastTry = 0;
        nAttempts = 0;
        nRefCount = 0;
        fInTried = false;
        nRandomPos = -1;
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(static_cast<CAddress&>(*this));
        READWRITE(source);
        READWRITE(nLastSuccess);
        READWRITE(nAttempts);
    }

    // The tried bucket (0..255): H(key, address with port) picks one of the
    // 8 buckets that H(key, group, that choice) allows the address's group.
    int GetTriedBucket(const uint256& nKey) const;
    // The new bucket (0..1023) for a report by src: H(key, group, source
    // group) picks one of the 64 buckets that H(key, source group, that
    // choice) allows the source's group.
    int GetNewBucket(const uint256& nKey, const CNetAddr& src) const;
    // The same for the stored source.
    int GetNewBucket(const uint256& nKey) const { return GetNewBucket(nKey, source); }
    // The slot (0..63) of the entry in bucket nBucket of the new table
    // (fNew) or the tried table.
    int GetBucketPosition(const uint256& nKey, bool fNew, int nBucket) const;

    // Whether the entry is bad enough to be replaced or withheld at nNow.
    bool IsTerrible(int64 nNow = GetAdjustedTime()) const;
    // Relative weight for selection at nNow: 0.66 per failed attempt (at
    // most 8 counted), times 0.01 when tried in the last 10 minutes.
    double GetChance(int64 nNow = GetAdjustedTime()) const;
};

// The address manager; see the top of this file.
class CAddrMan
{
protected:
    mutable CCriticalSection cs;

    uint256 nKey GUARDED_BY(cs);                     // secret bucketing key
    int nIdCount GUARDED_BY(cs);                     // next id to hand out
    std::map<int, CAddrInfo> mapInfo GUARDED_BY(cs); // entries by id
    std::map<CNetAddr, int> mapAddr GUARDED_BY(cs);  // id by network address (no port)
    std::vector<int> vRandom GUARDED_BY(cs);         // every id once; GetAddr shuffles it
    int nTried GUARDED_BY(cs);
    int vvTried[ADDRMAN_TRIED_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE] GUARDED_BY(cs); // id or -1
    int nNew GUARDED_BY(cs);
    int vvNew[ADDRMAN_NEW_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE] GUARDED_BY(cs); // id or -1

    // The entry for addr's network address (port ignored) and its id.
    CAddrInfo* Find(const CNetAddr& addr, int* pnId = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs);
    // A new entry with the next id, in mapInfo, mapAddr and vRandom; the
    // caller gives it slots and counts it.
    CAddrInfo* Create(const CAddress& addr, const CNetAddr& addrSource, int* pnId) EXCLUSIVE_LOCKS_REQUIRED(cs);
    // Renumbers all ids 0..size-1 (when nIdCount would overflow).
    void Renumber_() EXCLUSIVE_LOCKS_REQUIRED(cs);
    // Exchanges two positions of vRandom and the entries' nRandomPos.
    void SwapRandom(unsigned int nRndPos1, unsigned int nRndPos2) EXCLUSIVE_LOCKS_REQUIRED(cs);
    // Removes an entry that is neither tried nor in any new slot.
    void Delete(int nId) EXCLUSIVE_LOCKS_REQUIRED(cs);
    // Empties a new slot; its entry is deleted when that was its last slot.
    void ClearNew(int nUBucket, int nUBucketPos) EXCLUSIVE_LOCKS_REQUIRED(cs);
    // Moves a new entry to its tried slot, sending any entry found there
    // back to the new table. nStartBucket: a new bucket that holds it.
    void MakeTried(CAddrInfo& info, int nId, int nStartBucket) EXCLUSIVE_LOCKS_REQUIRED(cs);
    // Forgets everything and draws a new key.
    void Clear_() EXCLUSIVE_LOCKS_REQUIRED(cs);

    bool Add_(const CAddress& addr, const CNetAddr& source, int64 nTimePenalty) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void Good_(const CService& addr, int64 nTime) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void Attempt_(const CService& addr, int64 nTime) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void Connected_(const CService& addr, int64 nTime) EXCLUSIVE_LOCKS_REQUIRED(cs);
    CAddress Select_() EXCLUSIVE_LOCKS_REQUIRED(cs);
    void GetAddr_(std::vector<CAddress>& vAddr) EXCLUSIVE_LOCKS_REQUIRED(cs);

public:
    CAddrMan();
    // Wipes the key.
    ~CAddrMan();
    CAddrMan(const CAddrMan&) = delete;
    CAddrMan& operator=(const CAddrMan&) = delete;

    // The manager's part of the peers file: everything between the message
    // start and the checksum (see the top of this file). Both hold cs.
    // Unserialize starts with a reset; on any error it throws
    // std::ios_base::failure, leaving the manager in an unspecified but
    // consistent state that the caller resets with Clear.
    void Serialize(CDataStream& s, int nType, int nVersion) const;
    void Unserialize(CDataStream& s, int nType, int nVersion);

    // Empty, with a new key: as constructed.
    void Clear();

    // Number of entries.
    int size() const;

    // Adds addr as reported by source, its nTime lowered by nTimePenalty
    // seconds. True when it became a new entry. Unroutable addresses are
    // refused. Logged (category "addrman") when true.
    bool Add(const CAddress& addr, const CNetAddr& source, int64 nTimePenalty = 0);
    // The same for each; true when at least one became a new entry.
    bool Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, int64 nTimePenalty = 0);
    // A connection to addr (port included) completed its handshake: success
    // recorded and the entry moved to the tried table.
    void Good(const CService& addr, int64 nTime = GetAdjustedTime());
    // A connection to addr (port included) is being tried.
    void Attempt(const CService& addr, int64 nTime = GetAdjustedTime());
    // addr (port included) is connected and active: its nTime is refreshed
    // when older than 20 minutes.
    void Connected(const CService& addr, int64 nTime = GetAdjustedTime());
    // An address to connect to, tried and new tables alike, weighted by
    // GetChance; a default CAddress (all zero) when there is none.
    CAddress Select();
    // A random 23% of the entries that are not terrible, at most 2500.
    std::vector<CAddress> GetAddr();
};

extern CAddrMan addrman;

// File operations of the peers-file writer, replaceable by tests (a full
// disk, a failed sync or rename). Set them before the writer runs and put
// the defaults back afterwards; they are read without a lock.
struct CAddrDBFileOps {
    std::function<FILE*(const boost::filesystem::path&, const char* pszMode)> Open; // fopen
    std::function<size_t(const unsigned char* pch, size_t nSize, FILE* file)> Write; // fwrite
    // Flushes and syncs the file to disk; false when either fails.
    std::function<bool(FILE* file)> Commit;
    std::function<bool(const boost::filesystem::path& src, const boost::filesystem::path& dest)> Rename; // RenameOver
};
// The real operations.
CAddrDBFileOps DefaultAddrDBFileOps();
// Replaces the operations; returns the previous ones.
CAddrDBFileOps SetAddrDBFileOps(const CAddrDBFileOps& ops);

// Reader and writer of "peers.dat" in the network's data directory. Every
// failure is logged through error() and returns false.
class CAddrDB
{
private:
    boost::filesystem::path pathAddr;

public:
    // Largest file Read accepts: several times what the tables can fill
    // (about 5.3 MB), so that a stray huge file is refused before it is read
    // into memory.
    static constexpr size_t MAX_FILE_SIZE = 16 * 1024 * 1024;

    CAddrDB();

    // The whole file content for addr: message start, the manager, checksum.
    static std::vector<unsigned char> Build(const CAddrMan& addr);
    // Loads file content into addr: checks its size, checksum and message
    // start (failing with addr untouched), then deserializes it (failing with
    // addr reset to empty).
    static bool Load(CAddrMan& addr, const std::vector<unsigned char>& vchFile);

    // Replaces the file with addr's content; true when it was replaced.
    bool Write(const CAddrMan& addr);
    // Reads the file into addr; true when it was loaded.
    bool Read(CAddrMan& addr);
};

#endif // KOVRELD_ADDRMAN_H
