// Reads every basic serialized form from arbitrary bytes, through CDataStream
// and CAutoFile. Properties: no crash or read past the end (the sanitizers
// watch), failures only as std::ios_base::failure, no container grown beyond
// the input plus one read step, and every form whose encoding is canonical
// re-serializes to exactly the bytes it consumed.
//
// Cost: a length claim the input cannot back (a few bytes claiming 32 MiB)
// makes a reader allocate and zero one read step, MAX_READ_CHUNK bytes,
// before it fails; under the sanitizers that costs tens of milliseconds. The
// forms mostly start with the same claim, so once one read failed holding
// more memory than the input could fill, the forms after it would only
// repeat that costly failure: they are skipped for that input.
#include "serialize.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

size_t g_nInput = 0;
// The most memory one container held in the current form, in bytes.
size_t g_nHeld = 0;

void Require(bool f, const char* what)
{
    if (!f) {
        std::fprintf(stderr, "deserialize fuzz: %s\n", what);
        std::abort();
    }
}

/** Memory a container may hold after a read attempt: what was there to read plus one step. */
void CheckBound(size_t nBytes, const char* what)
{
    g_nHeld = std::max(g_nHeld, nBytes);
    Require(nBytes <= g_nInput + MAX_READ_CHUNK, what);
}

// No element of the forms takes more memory than a std::string per byte on
// the wire (each takes at least one byte there).
const size_t MAX_HELD_PER_BYTE = sizeof(std::string);

template <typename T, typename A>
void CheckCapacity(const std::vector<T, A>& v)
{
    CheckBound(v.capacity() * sizeof(T), "vector capacity beyond input + one chunk");
}
template <typename T, typename A>
void CheckCapacity(const std::vector<std::vector<T>, A>& v)
{
    CheckBound(v.capacity() * sizeof(v[0]), "outer vector capacity beyond input + one chunk");
    for (const auto& inner : v) CheckCapacity(inner);
}
void CheckCapacity(const std::string& str) { CheckBound(str.capacity(), "string capacity beyond input + one chunk"); }

/**
 * Reads one T from the input, then checks bounds; if the read succeeded and
 * fCanonical, the object must write back to exactly the consumed bytes.
 * Returns false when the read failed on a length claim the input cannot
 * back: it held more memory than the input's bytes could have filled.
 */
template <typename T, typename Check>
bool TryRead(const uint8_t* data, size_t size, bool fCanonical, Check check)
{
    CDataStream ss(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, SER_NETWORK,
                   PROTOCOL_VERSION);
    T obj{};
    bool fOk = false;
    try {
        ss >> obj;
        fOk = true;
    } catch (const std::ios_base::failure&) {
    }
    g_nHeld = 0;
    check(obj);
    if (!fOk) return g_nHeld <= MAX_HELD_PER_BYTE * size;

    const size_t nConsumed = size - ss.size();
    Require(GetSerializeSize(obj, SER_NETWORK, PROTOCOL_VERSION) <= nConsumed, "size larger than bytes consumed");
    if (fCanonical) {
        CDataStream out(SER_NETWORK, PROTOCOL_VERSION);
        out << obj;
        Require(out.size() == nConsumed, "re-serialized size differs");
        Require(out.str() == std::string(reinterpret_cast<const char*>(data), nConsumed), "re-serialized bytes differ");
    }
    return true;
}

/** The same bytes through a file: a byte vector then a string. Returns false
 *  as TryRead does. */
bool ReadThroughFile(const uint8_t* data, size_t size)
{
    if (size == 0)
        return true; // fmemopen refuses an empty buffer
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f)
        return true;
    CAutoFile af(f, SER_DISK, CLIENT_VERSION);
    std::vector<unsigned char> v;
    std::string s;
    bool fOk = false;
    try {
        af >> v >> s;
        fOk = true;
    } catch (const std::ios_base::failure&) {
    }
    g_nHeld = 0;
    CheckCapacity(v);
    CheckCapacity(s);
    return fOk || g_nHeld <= MAX_HELD_PER_BYTE * size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_nInput = size;

    // compact size alone
    {
        CDataStream ss(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, SER_NETWORK,
                       PROTOCOL_VERSION);
        try {
            uint64_t n = ReadCompactSize(ss);
            Require(n <= MAX_SIZE, "compact size above MAX_SIZE accepted");
            CDataStream out(SER_NETWORK, PROTOCOL_VERSION);
            WriteCompactSize(out, n);
            Require(out.size() == size - ss.size(), "compact size not canonical");
            Require(out.str() == std::string(reinterpret_cast<const char*>(data), out.size()), "compact size differs");
        } catch (const std::ios_base::failure&) {
        }
    }

    // Each read runs only while no earlier one failed on a claim the input
    // cannot back (see the cost note at the top). The file takes its turn
    // first for inputs of odd size, last for the others, so that both kinds
    // of stream meet such claims.
    const bool fFileFirst = size % 2 == 1;
    const bool fAllRead =
        (!fFileFirst || ReadThroughFile(data, size)) &&
        TryRead<std::string>(data, size, true, [](const std::string& s) { CheckCapacity(s); }) &&
        TryRead<std::vector<unsigned char>>(data, size, true,
                                            [](const std::vector<unsigned char>& v) { CheckCapacity(v); }) &&
        TryRead<std::vector<char>>(data, size, true, [](const std::vector<char>& v) { CheckCapacity(v); }) &&
        TryRead<std::vector<uint32_t>>(data, size, true, [](const std::vector<uint32_t>& v) { CheckCapacity(v); }) &&
        TryRead<std::vector<std::vector<unsigned char>>>(
            data, size, true, [](const std::vector<std::vector<unsigned char>>& v) { CheckCapacity(v); }) &&
        TryRead<std::vector<std::vector<std::vector<uint16_t>>>>(
            data, size, true,
            [](const std::vector<std::vector<std::vector<uint16_t>>>& v) {
                CheckBound(v.capacity() * sizeof(v[0]), "outermost vector capacity beyond input + one chunk");
                for (const auto& mid : v) CheckCapacity(mid);
            }) &&
        TryRead<std::vector<std::string>>(data, size, true,
                                          [](const std::vector<std::string>& v) {
                                              CheckBound(v.capacity() * sizeof(std::string),
                                                         "vector of strings beyond input + one chunk");
                                              for (const auto& s : v) CheckCapacity(s);
                                          }) &&
        // Maps and sets drop repeated keys and reorder, so they need not re-encode identically.
        TryRead<std::map<std::string, std::vector<unsigned char>>>(
            data, size, false,
            [](const std::map<std::string, std::vector<unsigned char>>& m) {
                Require(m.size() <= g_nInput, "more map entries than input bytes");
                for (const auto& e : m) {
                    CheckCapacity(e.first);
                    CheckCapacity(e.second);
                }
            }) &&
        TryRead<std::set<uint64_t>>(data, size, false,
                                    [](const std::set<uint64_t>& s) {
                                        Require(s.size() * 8 <= g_nInput, "more set entries than input allows");
                                    }) &&
        // bool reads any non-zero byte, so the tuple need not re-encode identically.
        TryRead<std::tuple<std::string, int64_t, bool>>(
            data, size, false, [](const std::tuple<std::string, int64_t, bool>& t) { CheckCapacity(std::get<0>(t)); }) &&
        TryRead<std::pair<uint8_t, std::vector<int64_t>>>(
            data, size, true, [](const std::pair<uint8_t, std::vector<int64_t>>& p) { CheckCapacity(p.second); });

    if (!fFileFirst && fAllRead)
        ReadThroughFile(data, size);
    return 0;
}
