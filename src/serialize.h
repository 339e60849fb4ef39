// serialize.h - the byte encodings of every stored, sent or hashed structure,
// the field-list convention, and the streams CDataStream and CAutoFile.
//
// Owns: no global state. Streams are plain objects used by one thread at a
// time; they take no locks (a shared stream, e.g. a peer's send buffer, is
// guarded by its owner's lock).
//
// Every byte produced here is consensus-relevant: identifiers are digests of
// these bytes, so an encoding must never change.
//
// ---------------------------------------------------------------------------
// Encodings (all integers little-endian, no padding):
//   char / signed char / unsigned char   1 byte
//   16/32/64-bit integers                2/4/8 bytes
//   bool                                 1 byte, 0 or 1; any non-zero reads true
//   compact size n                       n < 253: 1 byte n
//                                        n <= 0xFFFF: 0xFD + 2 bytes
//                                        n <= 0xFFFFFFFF: 0xFE + 4 bytes
//                                        otherwise: 0xFF + 8 bytes
//                                        (readers reject non-minimal forms and
//                                        anything above MAX_SIZE)
//   string, byte vector                  compact size of the length, then bytes
//   vector of other T                    compact size of the count, then each T
//   pair, tuple of three                 the elements in order
//   map, set                             compact size of the count, then each
//                                        entry (key, value) in ascending key order
//   CFlatData                            the raw bytes, no length
//   CDataStream written into a stream    its whole buffer (read part included),
//                                        no length
//   class                                its fields in field-list order
//
// Readers never trust a count for allocation: byte strings and vectors grow
// in steps of at most MAX_READ_CHUNK bytes, so a peer that claims a large
// length but sends few bytes costs at most one step before end-of-data.
//
// Malformed or truncated input throws std::ios_base::failure out of >>, with
// the object partly filled; the caller that started reading discards it.
//
// ---------------------------------------------------------------------------
// Field lists. A class lists its fields once, in SerializationOp; the macro
// ADD_SERIALIZE_METHODS derives GetSerializeSize, Serialize and Unserialize
// from that one list, so size, write and read always walk the same fields in
// the same order:
//
//     class CRecord
//     {
//     public:
//         int nRecordVersion;
//         std::vector<unsigned char> vchData;
//         uint256 hashExtra;
//
//         ADD_SERIALIZE_METHODS
//
//         template <typename Stream, typename Operation>
//         void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
//         {
//             if (!(nType & SER_GETHASH))
//                 READWRITE(nVersion);          // the stream's version, as a prefix
//             READWRITE(nRecordVersion);
//             READWRITE(vchData);
//             if (nRecordVersion >= 2)          // branch on a field already read
//                 READWRITE(hashExtra);
//             else if (ser_action.ForRead())
//                 hashExtra = uint256();        // only when reading
//         }
//     };
//
// Rules for a field list:
//   - READWRITE uses the names s, ser_action, nType and nVersion, so keep the
//     parameter names exactly as above. nVersion is a by-value copy; a list may
//     assign it (e.g. to its own version field) to affect the later fields.
//     A member that is also called nVersion is reached as this->nVersion.
//   - When writing (and sizing) the object is reached through a const_cast:
//     a field list must not modify members unless ser_action.ForRead().
//   - A class derived from a container serializes through its base:
//     READWRITE(static_cast<std::vector<unsigned char>&>(*this)).
//   - Any class may instead define the three members by hand, with exactly
//     these signatures (uint256 does, to write its raw bytes):
//         unsigned int GetSerializeSize(int nType, int nVersion) const;
//         template <typename Stream> void Serialize(Stream& s, int nType, int nVersion) const;
//         template <typename Stream> void Unserialize(Stream& s, int nType, int nVersion);
//     Do not add free Serialize/Unserialize overloads for new types: a class
//     is always reached through its members.
//
// A stream is any class with write(const char*, size_t) and/or
// read(char*, size_t), GetType() and GetVersion() (CDataStream, CAutoFile,
// CHashWriter, CSizeComputer).
#ifndef KOVRELD_SERIALIZE_H
#define KOVRELD_SERIALIZE_H

#include "allocators.h"
#include "version.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <ios>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

/** Serialization type bits (nType). */
enum {
    // primary actions
    SER_NETWORK = (1 << 0),
    SER_DISK = (1 << 1),
    SER_GETHASH = (1 << 2),

    // modifiers
    SER_SKIPSIG = (1 << 16),
    SER_BLOCKHEADERONLY = (1 << 17),
};

/** Largest length or count a reader accepts (32 MiB). */
static const unsigned int MAX_SIZE = 0x02000000;

/** Most bytes a reader adds to a container before the bytes have arrived. */
static const unsigned int MAX_READ_CHUNK = 5000000;

// ---------------------------------------------------------------------------
// Fixed-width little-endian primitives
// ---------------------------------------------------------------------------

template <typename Stream>
inline void ser_writedata8(Stream& s, uint8_t obj)
{
    s.write(reinterpret_cast<const char*>(&obj), 1);
}
template <typename Stream>
inline void ser_writedata16(Stream& s, uint16_t obj)
{
    obj = htole16(obj);
    s.write(reinterpret_cast<const char*>(&obj), 2);
}
template <typename Stream>
inline void ser_writedata32(Stream& s, uint32_t obj)
{
    obj = htole32(obj);
    s.write(reinterpret_cast<const char*>(&obj), 4);
}
template <typename Stream>
inline void ser_writedata64(Stream& s, uint64_t obj)
{
    obj = htole64(obj);
    s.write(reinterpret_cast<const char*>(&obj), 8);
}
template <typename Stream>
inline uint8_t ser_readdata8(Stream& s)
{
    uint8_t obj;
    s.read(reinterpret_cast<char*>(&obj), 1);
    return obj;
}
template <typename Stream>
inline uint16_t ser_readdata16(Stream& s)
{
    uint16_t obj;
    s.read(reinterpret_cast<char*>(&obj), 2);
    return le16toh(obj);
}
template <typename Stream>
inline uint32_t ser_readdata32(Stream& s)
{
    uint32_t obj;
    s.read(reinterpret_cast<char*>(&obj), 4);
    return le32toh(obj);
}
template <typename Stream>
inline uint64_t ser_readdata64(Stream& s)
{
    uint64_t obj;
    s.read(reinterpret_cast<char*>(&obj), 8);
    return le64toh(obj);
}

template <typename Stream, typename I>
inline void ser_writeint(Stream& s, I v)
{
    static_assert(std::is_integral<I>::value, "integers only");
    using U = typename std::make_unsigned<I>::type;
    if constexpr (sizeof(I) == 1) ser_writedata8(s, static_cast<uint8_t>(static_cast<U>(v)));
    else if constexpr (sizeof(I) == 2) ser_writedata16(s, static_cast<uint16_t>(static_cast<U>(v)));
    else if constexpr (sizeof(I) == 4) ser_writedata32(s, static_cast<uint32_t>(static_cast<U>(v)));
    else {
        static_assert(sizeof(I) == 8, "unsupported integer width");
        ser_writedata64(s, static_cast<uint64_t>(static_cast<U>(v)));
    }
}

template <typename I, typename Stream>
inline I ser_readint(Stream& s)
{
    static_assert(std::is_integral<I>::value, "integers only");
    using U = typename std::make_unsigned<I>::type;
    if constexpr (sizeof(I) == 1) return static_cast<I>(static_cast<U>(ser_readdata8(s)));
    else if constexpr (sizeof(I) == 2) return static_cast<I>(static_cast<U>(ser_readdata16(s)));
    else if constexpr (sizeof(I) == 4) return static_cast<I>(static_cast<U>(ser_readdata32(s)));
    else {
        static_assert(sizeof(I) == 8, "unsupported integer width");
        return static_cast<I>(static_cast<U>(ser_readdata64(s)));
    }
}

// ---------------------------------------------------------------------------
// Compact size
// ---------------------------------------------------------------------------

inline unsigned int GetSizeOfCompactSize(uint64_t nSize)
{
    if (nSize < 253) return 1;
    if (nSize <= 0xFFFFu) return 3;
    if (nSize <= 0xFFFFFFFFu) return 5;
    return 9;
}

template <typename Stream>
void WriteCompactSize(Stream& os, uint64_t nSize)
{
    if (nSize < 253) {
        ser_writedata8(os, static_cast<uint8_t>(nSize));
    } else if (nSize <= 0xFFFFu) {
        ser_writedata8(os, 253);
        ser_writedata16(os, static_cast<uint16_t>(nSize));
    } else if (nSize <= 0xFFFFFFFFu) {
        ser_writedata8(os, 254);
        ser_writedata32(os, static_cast<uint32_t>(nSize));
    } else {
        ser_writedata8(os, 255);
        ser_writedata64(os, nSize);
    }
}

/**
 * Read a compact size. Throws std::ios_base::failure (whatever the stream's
 * mask) for a non-minimal encoding or a value above MAX_SIZE.
 */
template <typename Stream>
uint64_t ReadCompactSize(Stream& is)
{
    uint8_t chSize = ser_readdata8(is);
    uint64_t nSizeRet = 0;
    if (chSize < 253) {
        nSizeRet = chSize;
    } else if (chSize == 253) {
        nSizeRet = ser_readdata16(is);
        if (nSizeRet < 253) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    } else if (chSize == 254) {
        nSizeRet = ser_readdata32(is);
        if (nSizeRet < 0x10000u) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    } else {
        nSizeRet = ser_readdata64(is);
        if (nSizeRet < 0x100000000ULL) throw std::ios_base::failure("non-canonical ReadCompactSize()");
    }
    if (nSizeRet > static_cast<uint64_t>(MAX_SIZE)) throw std::ios_base::failure("ReadCompactSize() : size too large");
    return nSizeRet;
}

// ---------------------------------------------------------------------------
// CFlatData: a raw byte range written without a length
// ---------------------------------------------------------------------------

/** Wraps [pbegin, pend) so it is written/read as exactly those bytes. */
class CFlatData
{
protected:
    char* pbegin;
    char* pend;

public:
    CFlatData(void* pbeginIn, void* pendIn)
        : pbegin(static_cast<char*>(pbeginIn)), pend(static_cast<char*>(pendIn)) {}
    /** A fixed array of bytes (e.g. a 4-byte message start or 16 address bytes). */
    template <typename T, size_t N>
    explicit CFlatData(T (&a)[N])
        : pbegin(reinterpret_cast<char*>(&a[0])), pend(reinterpret_cast<char*>(&a[0]) + sizeof(a)) {}

    char* begin() { return pbegin; }
    const char* begin() const { return pbegin; }
    char* end() { return pend; }
    const char* end() const { return pend; }

    unsigned int GetSerializeSize(int, int) const { return static_cast<unsigned int>(pend - pbegin); }

    template <typename Stream>
    void Serialize(Stream& s, int, int) const
    {
        s.write(pbegin, pend - pbegin);
    }

    template <typename Stream>
    void Unserialize(Stream& s, int, int)
    {
        s.read(pbegin, pend - pbegin);
    }
};

// ---------------------------------------------------------------------------
// Declarations of every free overload, so that templates below (vectors of
// pairs, maps of vectors, ...) see all of them whatever the nesting order.
// ---------------------------------------------------------------------------

/** True for the element types whose vectors are written as one byte block. */
template <typename T>
struct is_serialize_byte
    : std::integral_constant<bool, std::is_same<T, char>::value || std::is_same<T, signed char>::value ||
                                       std::is_same<T, unsigned char>::value> {};

#define KOVRELD_SER_DECLARE_INT(T)                                                \
    inline unsigned int GetSerializeSize(T, int, int) { return sizeof(T); }       \
    template <typename Stream>                                                    \
    inline void Serialize(Stream& s, T a, int, int) { ser_writeint<Stream, T>(s, a); } \
    template <typename Stream>                                                    \
    inline void Unserialize(Stream& s, T& a, int, int) { a = ser_readint<T>(s); }

KOVRELD_SER_DECLARE_INT(char)
KOVRELD_SER_DECLARE_INT(signed char)
KOVRELD_SER_DECLARE_INT(unsigned char)
KOVRELD_SER_DECLARE_INT(short)
KOVRELD_SER_DECLARE_INT(unsigned short)
KOVRELD_SER_DECLARE_INT(int)
KOVRELD_SER_DECLARE_INT(unsigned int)
KOVRELD_SER_DECLARE_INT(long)
KOVRELD_SER_DECLARE_INT(unsigned long)
KOVRELD_SER_DECLARE_INT(long long)
KOVRELD_SER_DECLARE_INT(unsigned long long)
#undef KOVRELD_SER_DECLARE_INT

inline unsigned int GetSerializeSize(bool, int, int) { return 1; }
template <typename Stream>
inline void Serialize(Stream& s, bool a, int, int) { ser_writedata8(s, a ? 1 : 0); }
template <typename Stream>
inline void Unserialize(Stream& s, bool& a, int, int) { a = ser_readdata8(s) != 0; }

// strings (any allocator; 1-byte characters)
template <typename C, typename Tr, typename A>
unsigned int GetSerializeSize(const std::basic_string<C, Tr, A>& str, int, int);
template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& os, const std::basic_string<C, Tr, A>& str, int, int);
template <typename Stream, typename C, typename Tr, typename A>
void Unserialize(Stream& is, std::basic_string<C, Tr, A>& str, int, int);

// vectors: byte elements as one block, others element by element
template <typename T, typename A>
unsigned int GetSerializeSize_impl(const std::vector<T, A>& v, int nType, int nVersion, std::true_type);
template <typename T, typename A>
unsigned int GetSerializeSize_impl(const std::vector<T, A>& v, int nType, int nVersion, std::false_type);
template <typename T, typename A>
unsigned int GetSerializeSize(const std::vector<T, A>& v, int nType, int nVersion);
template <typename Stream, typename T, typename A>
void Serialize_impl(Stream& os, const std::vector<T, A>& v, int nType, int nVersion, std::true_type);
template <typename Stream, typename T, typename A>
void Serialize_impl(Stream& os, const std::vector<T, A>& v, int nType, int nVersion, std::false_type);
template <typename Stream, typename T, typename A>
void Serialize(Stream& os, const std::vector<T, A>& v, int nType, int nVersion);
template <typename Stream, typename T, typename A>
void Unserialize_impl(Stream& is, std::vector<T, A>& v, int nType, int nVersion, std::true_type);
template <typename Stream, typename T, typename A>
void Unserialize_impl(Stream& is, std::vector<T, A>& v, int nType, int nVersion, std::false_type);
template <typename Stream, typename T, typename A>
void Unserialize(Stream& is, std::vector<T, A>& v, int nType, int nVersion);

// pair
template <typename K, typename T>
unsigned int GetSerializeSize(const std::pair<K, T>& item, int nType, int nVersion);
template <typename Stream, typename K, typename T>
void Serialize(Stream& os, const std::pair<K, T>& item, int nType, int nVersion);
template <typename Stream, typename K, typename T>
void Unserialize(Stream& is, std::pair<K, T>& item, int nType, int nVersion);

// tuple of three
template <typename T0, typename T1, typename T2>
unsigned int GetSerializeSize(const std::tuple<T0, T1, T2>& item, int nType, int nVersion);
template <typename Stream, typename T0, typename T1, typename T2>
void Serialize(Stream& os, const std::tuple<T0, T1, T2>& item, int nType, int nVersion);
template <typename Stream, typename T0, typename T1, typename T2>
void Unserialize(Stream& is, std::tuple<T0, T1, T2>& item, int nType, int nVersion);

// map
template <typename K, typename T, typename Pred, typename A>
unsigned int GetSerializeSize(const std::map<K, T, Pred, A>& m, int nType, int nVersion);
template <typename Stream, typename K, typename T, typename Pred, typename A>
void Serialize(Stream& os, const std::map<K, T, Pred, A>& m, int nType, int nVersion);
template <typename Stream, typename K, typename T, typename Pred, typename A>
void Unserialize(Stream& is, std::map<K, T, Pred, A>& m, int nType, int nVersion);

// set
template <typename K, typename Pred, typename A>
unsigned int GetSerializeSize(const std::set<K, Pred, A>& m, int nType, int nVersion);
template <typename Stream, typename K, typename Pred, typename A>
void Serialize(Stream& os, const std::set<K, Pred, A>& m, int nType, int nVersion);
template <typename Stream, typename K, typename Pred, typename A>
void Unserialize(Stream& is, std::set<K, Pred, A>& m, int nType, int nVersion);

// classes: through their members
template <typename T, typename std::enable_if<std::is_class<T>::value, int>::type = 0>
inline unsigned int GetSerializeSize(const T& a, int nType, int nVersion)
{
    return a.GetSerializeSize(nType, nVersion);
}
template <typename Stream, typename T, typename std::enable_if<std::is_class<T>::value, int>::type = 0>
inline void Serialize(Stream& os, const T& a, int nType, int nVersion)
{
    a.Serialize(os, nType, nVersion);
}
template <typename Stream, typename T, typename std::enable_if<std::is_class<T>::value, int>::type = 0>
inline void Unserialize(Stream& is, T& a, int nType, int nVersion)
{
    a.Unserialize(is, nType, nVersion);
}

// ---------------------------------------------------------------------------
// Growth of containers while reading
// ---------------------------------------------------------------------------

/**
 * Set a container's size to exactly n, keeping its capacity at n when it has
 * to grow (no geometric over-allocation), so a reader's memory use stays
 * within what it has read plus one step.
 */
template <typename T, typename A>
inline void ser_grow_exact(std::vector<T, A>& v, size_t n)
{
    v.reserve(n);
    v.resize(n);
}
template <typename C, typename Tr, typename A>
inline void ser_grow_exact(std::basic_string<C, Tr, A>& str, size_t n)
{
    if (n > str.capacity()) {
        // basic_string::reserve may round up to twice the old capacity; a
        // fresh string reserves exactly.
        std::basic_string<C, Tr, A> tmp(str.get_allocator());
        tmp.reserve(n);
        tmp.assign(str);
        str.swap(tmp);
    }
    str.resize(n);
}

/** Read nSize bytes into a byte container, growing it by at most MAX_READ_CHUNK per step. */
template <typename Stream, typename Container>
inline void ser_read_bytes_chunked(Stream& is, Container& c, uint64_t nSize)
{
    size_t i = 0;
    while (i < nSize) {
        size_t blk = static_cast<size_t>(std::min<uint64_t>(nSize - i, MAX_READ_CHUNK));
        ser_grow_exact(c, i + blk);
        is.read(reinterpret_cast<char*>(&c[i]), blk);
        i += blk;
    }
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

template <typename C, typename Tr, typename A>
unsigned int GetSerializeSize(const std::basic_string<C, Tr, A>& str, int, int)
{
    static_assert(sizeof(C) == 1, "strings of 1-byte characters only");
    return GetSizeOfCompactSize(str.size()) + static_cast<unsigned int>(str.size());
}

template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& os, const std::basic_string<C, Tr, A>& str, int, int)
{
    static_assert(sizeof(C) == 1, "strings of 1-byte characters only");
    WriteCompactSize(os, str.size());
    if (!str.empty()) os.write(reinterpret_cast<const char*>(str.data()), str.size());
}

template <typename Stream, typename C, typename Tr, typename A>
void Unserialize(Stream& is, std::basic_string<C, Tr, A>& str, int, int)
{
    static_assert(sizeof(C) == 1, "strings of 1-byte characters only");
    str.clear();
    uint64_t nSize = ReadCompactSize(is);
    // Grown in steps like byte vectors: the length comes from the peer.
    ser_read_bytes_chunked(is, str, nSize);
}

// ---------------------------------------------------------------------------
// Vectors
// ---------------------------------------------------------------------------

template <typename T, typename A>
unsigned int GetSerializeSize_impl(const std::vector<T, A>& v, int, int, std::true_type)
{
    return GetSizeOfCompactSize(v.size()) + static_cast<unsigned int>(v.size() * sizeof(T));
}

template <typename T, typename A>
unsigned int GetSerializeSize_impl(const std::vector<T, A>& v, int nType, int nVersion, std::false_type)
{
    unsigned int nSize = GetSizeOfCompactSize(v.size());
    for (const T& elem : v) nSize += GetSerializeSize(elem, nType, nVersion);
    return nSize;
}

template <typename T, typename A>
inline unsigned int GetSerializeSize(const std::vector<T, A>& v, int nType, int nVersion)
{
    return GetSerializeSize_impl(v, nType, nVersion, is_serialize_byte<T>());
}

template <typename Stream, typename T, typename A>
void Serialize_impl(Stream& os, const std::vector<T, A>& v, int, int, std::true_type)
{
    WriteCompactSize(os, v.size());
    if (!v.empty()) os.write(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

template <typename Stream, typename T, typename A>
void Serialize_impl(Stream& os, const std::vector<T, A>& v, int nType, int nVersion, std::false_type)
{
    WriteCompactSize(os, v.size());
    for (const T& elem : v) Serialize(os, elem, nType, nVersion);
}

template <typename Stream, typename T, typename A>
inline void Serialize(Stream& os, const std::vector<T, A>& v, int nType, int nVersion)
{
    Serialize_impl(os, v, nType, nVersion, is_serialize_byte<T>());
}

template <typename Stream, typename T, typename A>
void Unserialize_impl(Stream& is, std::vector<T, A>& v, int, int, std::true_type)
{
    v.clear();
    uint64_t nSize = ReadCompactSize(is);
    ser_read_bytes_chunked(is, v, nSize);
}

template <typename Stream, typename T, typename A>
void Unserialize_impl(Stream& is, std::vector<T, A>& v, int nType, int nVersion, std::false_type)
{
    v.clear();
    uint64_t nSize = ReadCompactSize(is);
    // Elements are default-constructed one batch (at most MAX_READ_CHUNK bytes
    // of memory) ahead of the bytes that fill them.
    const size_t nBatch = std::max<size_t>(1, MAX_READ_CHUNK / sizeof(T));
    size_t i = 0;
    size_t nMid = 0;
    while (nMid < nSize) {
        nMid = static_cast<size_t>(std::min<uint64_t>(nMid + nBatch, nSize));
        ser_grow_exact(v, nMid);
        for (; i < nMid; i++) Unserialize(is, v[i], nType, nVersion);
    }
}

template <typename Stream, typename T, typename A>
inline void Unserialize(Stream& is, std::vector<T, A>& v, int nType, int nVersion)
{
    Unserialize_impl(is, v, nType, nVersion, is_serialize_byte<T>());
}

// ---------------------------------------------------------------------------
// pair, tuple of three
// ---------------------------------------------------------------------------

template <typename K, typename T>
unsigned int GetSerializeSize(const std::pair<K, T>& item, int nType, int nVersion)
{
    return GetSerializeSize(item.first, nType, nVersion) + GetSerializeSize(item.second, nType, nVersion);
}

template <typename Stream, typename K, typename T>
void Serialize(Stream& os, const std::pair<K, T>& item, int nType, int nVersion)
{
    Serialize(os, item.first, nType, nVersion);
    Serialize(os, item.second, nType, nVersion);
}

template <typename Stream, typename K, typename T>
void Unserialize(Stream& is, std::pair<K, T>& item, int nType, int nVersion)
{
    Unserialize(is, item.first, nType, nVersion);
    Unserialize(is, item.second, nType, nVersion);
}

template <typename T0, typename T1, typename T2>
unsigned int GetSerializeSize(const std::tuple<T0, T1, T2>& item, int nType, int nVersion)
{
    return GetSerializeSize(std::get<0>(item), nType, nVersion) + GetSerializeSize(std::get<1>(item), nType, nVersion) +
           GetSerializeSize(std::get<2>(item), nType, nVersion);
}

template <typename Stream, typename T0, typename T1, typename T2>
void Serialize(Stream& os, const std::tuple<T0, T1, T2>& item, int nType, int nVersion)
{
    Serialize(os, std::get<0>(item), nType, nVersion);
    Serialize(os, std::get<1>(item), nType, nVersion);
    Serialize(os, std::get<2>(item), nType, nVersion);
}

template <typename Stream, typename T0, typename T1, typename T2>
void Unserialize(Stream& is, std::tuple<T0, T1, T2>& item, int nType, int nVersion)
{
    Unserialize(is, std::get<0>(item), nType, nVersion);
    Unserialize(is, std::get<1>(item), nType, nVersion);
    Unserialize(is, std::get<2>(item), nType, nVersion);
}

// ---------------------------------------------------------------------------
// map, set. Reading never pre-allocates: each entry is built only once its
// bytes have been read. A key that repeats keeps its first value.
// ---------------------------------------------------------------------------

template <typename K, typename T, typename Pred, typename A>
unsigned int GetSerializeSize(const std::map<K, T, Pred, A>& m, int nType, int nVersion)
{
    unsigned int nSize = GetSizeOfCompactSize(m.size());
    for (const auto& entry : m) nSize += GetSerializeSize(entry, nType, nVersion);
    return nSize;
}

template <typename Stream, typename K, typename T, typename Pred, typename A>
void Serialize(Stream& os, const std::map<K, T, Pred, A>& m, int nType, int nVersion)
{
    WriteCompactSize(os, m.size());
    for (const auto& entry : m) Serialize(os, entry, nType, nVersion);
}

template <typename Stream, typename K, typename T, typename Pred, typename A>
void Unserialize(Stream& is, std::map<K, T, Pred, A>& m, int nType, int nVersion)
{
    m.clear();
    uint64_t nSize = ReadCompactSize(is);
    auto mi = m.begin();
    for (uint64_t i = 0; i < nSize; i++) {
        std::pair<K, T> item;
        Unserialize(is, item, nType, nVersion);
        mi = m.insert(mi, std::move(item));
    }
}

template <typename K, typename Pred, typename A>
unsigned int GetSerializeSize(const std::set<K, Pred, A>& m, int nType, int nVersion)
{
    unsigned int nSize = GetSizeOfCompactSize(m.size());
    for (const K& key : m) nSize += GetSerializeSize(key, nType, nVersion);
    return nSize;
}

template <typename Stream, typename K, typename Pred, typename A>
void Serialize(Stream& os, const std::set<K, Pred, A>& m, int nType, int nVersion)
{
    WriteCompactSize(os, m.size());
    for (const K& key : m) Serialize(os, key, nType, nVersion);
}

template <typename Stream, typename K, typename Pred, typename A>
void Unserialize(Stream& is, std::set<K, Pred, A>& m, int nType, int nVersion)
{
    m.clear();
    uint64_t nSize = ReadCompactSize(is);
    auto it = m.begin();
    for (uint64_t i = 0; i < nSize; i++) {
        K key;
        Unserialize(is, key, nType, nVersion);
        it = m.insert(it, std::move(key));
    }
}

// ---------------------------------------------------------------------------
// Field lists
// ---------------------------------------------------------------------------

/** Action tags passed to SerializationOp. */
struct CSerActionSerialize {
    constexpr bool ForRead() const { return false; }
};
struct CSerActionUnserialize {
    constexpr bool ForRead() const { return true; }
};

/** One field step: write (or size) the field, or read it. */
template <typename Stream, typename T>
inline void SerReadWrite(Stream& s, const T& obj, int nType, int nVersion, CSerActionSerialize)
{
    Serialize(s, obj, nType, nVersion);
}
template <typename Stream, typename T>
inline void SerReadWrite(Stream& s, T&& obj, int nType, int nVersion, CSerActionUnserialize)
{
    // Forwarding reference: also accepts a temporary wrapper such as CFlatData.
    Unserialize(s, obj, nType, nVersion);
}

#define READWRITE(obj) (::SerReadWrite(s, (obj), nType, nVersion, ser_action))

/** Counts the bytes that writing would produce; the sizing "stream". */
class CSizeComputer
{
protected:
    size_t nSize;
    const int nType;
    const int nVersion;

public:
    CSizeComputer(int nTypeIn, int nVersionIn) : nSize(0), nType(nTypeIn), nVersion(nVersionIn) {}

    void write(const char*, size_t nBytes) { nSize += nBytes; }

    template <typename T>
    CSizeComputer& operator<<(const T& obj)
    {
        ::Serialize(*this, obj, nType, nVersion);
        return *this;
    }

    size_t size() const { return nSize; }
    int GetType() const { return nType; }
    int GetVersion() const { return nVersion; }
};

/**
 * Derives GetSerializeSize, Serialize and Unserialize from the class's
 * SerializationOp field list (see the top of this file).
 */
#define ADD_SERIALIZE_METHODS                                                                      \
    unsigned int GetSerializeSize(int nType, int nVersion) const                                   \
    {                                                                                              \
        CSizeComputer s(nType, nVersion);                                                          \
        const_cast<std::remove_const_t<std::remove_pointer_t<decltype(this)>>*>(this)->SerializationOp( \
            s, CSerActionSerialize(), nType, nVersion);                                            \
        return static_cast<unsigned int>(s.size());                                                \
    }                                                                                              \
    template <typename Stream>                                                                     \
    void Serialize(Stream& s, int nType, int nVersion) const                                       \
    {                                                                                              \
        const_cast<std::remove_const_t<std::remove_pointer_t<decltype(this)>>*>(this)->SerializationOp( \
            s, CSerActionSerialize(), nType, nVersion);                                            \
    }                                                                                              \
    template <typename Stream>                                                                     \
    void Unserialize(Stream& s, int nType, int nVersion)                                           \
    {                                                                                              \
        SerializationOp(s, CSerActionUnserialize(), nType, nVersion);                              \
    }

// ---------------------------------------------------------------------------
// CDataStream
// ---------------------------------------------------------------------------

/** Buffer of a CDataStream: wiped when freed, since it may carry secrets. */
typedef std::vector<char, zero_after_free_allocator<char>> CSerializeData;

/**
 * Growable byte buffer with a read position.
 *
 * The unread content is vch[nReadPos, end); begin/end/size/empty/[] see only
 * that part. Writes append at the end; reads take from nReadPos. When a read
 * consumes the last byte the buffer is emptied and nReadPos reset to 0.
 * A short read sets fail; since every stream is created with bad and fail in
 * exceptmask, it throws std::ios_base::failure("CDataStream::read() : end of
 * data"). The buffer length stays below 4 GiB (nReadPos is 32-bit).
 */
class CDataStream
{
protected:
    typedef CSerializeData vector_type;
    vector_type vch;
    unsigned int nReadPos;
    short state;
    short exceptmask;

public:
    int nType;
    int nVersion;

    typedef vector_type::allocator_type allocator_type;
    typedef vector_type::size_type size_type;
    typedef vector_type::difference_type difference_type;
    typedef vector_type::reference reference;
    typedef vector_type::const_reference const_reference;
    typedef vector_type::value_type value_type;
    typedef vector_type::iterator iterator;
    typedef vector_type::const_iterator const_iterator;
    typedef vector_type::reverse_iterator reverse_iterator;

    explicit CDataStream(int nTypeIn, int nVersionIn) { Init(nTypeIn, nVersionIn); }

    /** From a range of bytes (character pointers or byte-container iterators). */
    template <typename InputIt,
              typename std::enable_if<sizeof(typename std::iterator_traits<InputIt>::value_type) == 1, int>::type = 0>
    CDataStream(InputIt first, InputIt last, int nTypeIn, int nVersionIn) : vch(first, last)
    {
        Init(nTypeIn, nVersionIn);
    }

    CDataStream(const vector_type& vchIn, int nTypeIn, int nVersionIn) : vch(vchIn.begin(), vchIn.end())
    {
        Init(nTypeIn, nVersionIn);
    }

    CDataStream(const std::vector<char>& vchIn, int nTypeIn, int nVersionIn) : vch(vchIn.begin(), vchIn.end())
    {
        Init(nTypeIn, nVersionIn);
    }

    CDataStream(const std::vector<unsigned char>& vchIn, int nTypeIn, int nVersionIn)
        : vch(vchIn.begin(), vchIn.end())
    {
        Init(nTypeIn, nVersionIn);
    }

    void Init(int nTypeIn, int nVersionIn)
    {
        nReadPos = 0;
        nType = nTypeIn;
        nVersion = nVersionIn;
        state = 0;
        exceptmask = std::ios::badbit | std::ios::failbit;
    }

    /** The unread content as a string. */
    std::string str() const { return std::string(begin(), end()); }

    //
    // Vector subset, over the unread content
    //
    const_iterator begin() const { return vch.begin() + nReadPos; }
    iterator begin() { return vch.begin() + nReadPos; }
    const_iterator end() const { return vch.end(); }
    iterator end() { return vch.end(); }
    size_type size() const { return vch.size() - nReadPos; }
    bool empty() const { return vch.size() == nReadPos; }
    void resize(size_type n, value_type c = 0) { vch.resize(n + nReadPos, c); }
    void reserve(size_type n) { vch.reserve(n + nReadPos); }
    // Bytes allocated, the read part included (what the buffer costs).
    size_type capacity() const { return vch.capacity(); }
    const_reference operator[](size_type pos) const { return vch[pos + nReadPos]; }
    reference operator[](size_type pos) { return vch[pos + nReadPos]; }
    void clear()
    {
        vch.clear();
        nReadPos = 0;
    }
    iterator insert(iterator it, const char& x = char()) { return vch.insert(it, x); }
    void insert(iterator it, size_type n, const char& x) { vch.insert(it, n, x); }

    /**
     * Insert a byte range (random-access iterators or pointers). Inserting at the read position when at least that
     * many bytes have already been read reuses that space: the bytes go just
     * before the read position and nReadPos moves back, with no reallocation.
     * The range must not come from this stream's own buffer.
     */
    template <typename InputIt,
              typename std::enable_if<sizeof(typename std::iterator_traits<InputIt>::value_type) == 1, int>::type = 0>
    void insert(iterator it, InputIt first, InputIt last)
    {
        KOVRELD_ASSERT_ALWAYS(last - first >= 0);
        const auto nLen = last - first;
        if (it == vch.begin() + nReadPos && static_cast<unsigned long long>(nLen) <= nReadPos) {
            nReadPos -= static_cast<unsigned int>(nLen);
            std::copy(first, last, vch.begin() + nReadPos);
        } else {
            vch.insert(it, first, last);
        }
    }

    //
    // Stream subset
    //
    bool eof() const { return size() == 0; }
    short rdstate() const { return state; }
    short exceptions() const { return exceptmask; }
    /** Change the mask; like the standard streams, throws if a now-masked bit is already set. */
    void exceptions(short mask)
    {
        exceptmask = mask;
        setstate(0, "CDataStream::exceptions()");
    }

    void setstate(short bits, const char* psz)
    {
        state |= bits;
        if (state & exceptmask) throw std::ios_base::failure(psz);
    }

    void SetType(int n) { nType = n; }
    int GetType() const { return nType; }
    void SetVersion(int n) { nVersion = n; }
    int GetVersion() const { return nVersion; }

    /**
     * Take nSize bytes from the read position. The request is compared with
     * the bytes remaining (no 32-bit sum that could wrap).
     */
    void read(char* pch, size_t nSize)
    {
        assert(nReadPos <= vch.size());
        const size_t nAvail = vch.size() - nReadPos;
        if (nSize < nAvail) {
            std::memcpy(pch, &vch[nReadPos], nSize);
            nReadPos += static_cast<unsigned int>(nSize);
            return;
        }
        if (nSize > nAvail) {
            setstate(std::ios::failbit, "CDataStream::read() : end of data");
            // Only reached when fail is not in the mask.
            std::memset(pch, 0, nSize);
            nSize = nAvail;
        }
        if (nSize > 0) std::memcpy(pch, &vch[nReadPos], nSize);
        // Fully read: release the content.
        nReadPos = 0;
        vch.clear();
    }

    void write(const char* pch, size_t nSize) { vch.insert(vch.end(), pch, pch + nSize); }

    /** Written into another stream, a CDataStream contributes its whole buffer. */
    unsigned int GetSerializeSize(int, int) const { return static_cast<unsigned int>(vch.size()); }

    template <typename Stream>
    void Serialize(Stream& s, int, int) const
    {
        if (!vch.empty()) s.write(vch.data(), vch.size());
    }

    template <typename T>
    CDataStream& operator<<(const T& obj)
    {
        ::Serialize(*this, obj, nType, nVersion);
        return *this;
    }

    template <typename T>
    CDataStream& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj, nType, nVersion);
        return *this;
    }
};

// ---------------------------------------------------------------------------
// CAutoFile
// ---------------------------------------------------------------------------

/**
 * Owns a standard-I/O FILE handle and serializes straight to or from it, one
 * fread/fwrite per field. Closes the handle on destruction, except the
 * process's stdin, stdout and stderr, which it never closes. Not copyable.
 */
class CAutoFile
{
protected:
    FILE* file;
    short state;
    short exceptmask;

public:
    int nType;
    int nVersion;

    CAutoFile(FILE* filenew, int nTypeIn, int nVersionIn)
        : file(filenew), state(0), exceptmask(std::ios::badbit | std::ios::failbit), nType(nTypeIn),
          nVersion(nVersionIn)
    {
    }

    ~CAutoFile() { fclose(); }

    CAutoFile(const CAutoFile&) = delete;
    CAutoFile& operator=(const CAutoFile&) = delete;

    void fclose()
    {
        if (file != nullptr && file != stdin && file != stdout && file != stderr) ::fclose(file);
        file = nullptr;
    }

    /** Give up ownership without closing. */
    FILE* release()
    {
        FILE* ret = file;
        file = nullptr;
        return ret;
    }

    operator FILE*() { return file; }
    FILE* operator->() { return file; }
    FILE& operator*() { return *file; }
    bool operator!() const { return file == nullptr; }

    //
    // Stream subset
    //
    short rdstate() const { return state; }
    short exceptions() const { return exceptmask; }
    void exceptions(short mask)
    {
        exceptmask = mask;
        setstate(0, "CAutoFile::exceptions()");
    }

    void setstate(short bits, const char* psz)
    {
        state |= bits;
        if (state & exceptmask) throw std::ios_base::failure(psz);
    }

    void SetType(int n) { nType = n; }
    int GetType() const { return nType; }
    void SetVersion(int n) { nVersion = n; }
    int GetVersion() const { return nVersion; }

    void read(char* pch, size_t nSize)
    {
        if (!file) throw std::ios_base::failure("CAutoFile::read : file handle is NULL");
        if (std::fread(pch, 1, nSize, file) != nSize)
            setstate(std::ios::failbit, std::feof(file) ? "CAutoFile::read : end of file" : "CAutoFile::read : fread failed");
    }

    void write(const char* pch, size_t nSize)
    {
        if (!file) throw std::ios_base::failure("CAutoFile::write : file handle is NULL");
        if (std::fwrite(pch, 1, nSize, file) != nSize) setstate(std::ios::failbit, "CAutoFile::write : write failed");
    }

    template <typename T>
    unsigned int GetSerializeSize(const T& obj) const
    {
        return ::GetSerializeSize(obj, nType, nVersion);
    }

    template <typename T>
    CAutoFile& operator<<(const T& obj)
    {
        if (!file) throw std::ios_base::failure("CAutoFile::operator<< : file handle is NULL");
        ::Serialize(*this, obj, nType, nVersion);
        return *this;
    }

    template <typename T>
    CAutoFile& operator>>(T&& obj)
    {
        if (!file) throw std::ios_base::failure("CAutoFile::operator>> : file handle is NULL");
        ::Unserialize(*this, obj, nType, nVersion);
        return *this;
    }
};

#endif // KOVRELD_SERIALIZE_H
