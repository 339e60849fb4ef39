// Serialization throughput for a block's worth of transaction-sized records.
#include "serialize.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

/** Shaped like a small transaction: a few integers, a 32-byte hash and two scripts. */
struct CBenchRecord {
    int32_t nVersion = 1;
    uint32_t nTime = 0;
    unsigned char hashPrev[32] = {};
    uint32_t nIndex = 0;
    std::vector<unsigned char> vchScriptIn;
    int64_t nValue = 0;
    std::vector<unsigned char> vchScriptOut;
    uint32_t nLockTime = 0;

    // One SerializationOp body serves sizing, writing and reading, so the order of its lines is
    // the record's byte layout in both directions.
    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        // The parameter nVersion hides the field of the same name; without this-> the stream's
        // version would be serialized instead.
        READWRITE(this->nVersion);
        READWRITE(nTime);
        // Goes out as 32 raw bytes with no length prefix, unlike the two script vectors.
        READWRITE(CFlatData(hashPrev));
        READWRITE(nIndex);
        READWRITE(vchScriptIn);
        READWRITE(nValue);
        READWRITE(vchScriptOut);
        READWRITE(nLockTime);
    }
};

std::vector<CBenchRecord> MakeRecords()
{
    std::vector<CBenchRecord> v(1000);
    for (size_t i = 0; i < v.size(); i++) {
        CBenchRecord& r = v[i];
        r.nTime = 1400000000u + static_cast<uint32_t>(i);
        // The cast wraps modulo 256: for record 40, 40 * 7 = 280, so its hash starts at byte 24.
        for (size_t j = 0; j < sizeof(r.hashPrev); j++) r.hashPrev[j] = static_cast<unsigned char>(i * 7 + j);
        r.nIndex = static_cast<uint32_t>(i % 3);
        r.vchScriptIn.assign(106, static_cast<unsigned char>(i));
        r.nValue = static_cast<int64_t>(i) * 1000000;
        // Lengths cycle through 100 to 107: record 9 gets 101 bytes of value 4.
        r.vchScriptOut.assign(100 + i % 8, static_cast<unsigned char>(i >> 1));
    }
    return v;
}

void SerializeRecords(benchmark::State& state)
{
    const std::vector<CBenchRecord> records = MakeRecords();
    // Computed once, outside the timed loop. A record takes 264 to 271 bytes, so 1,000 records and
    // their 3-byte count come to 267,503.
    const size_t nSize = GetSerializeSize(records, SER_NETWORK, PROTOCOL_VERSION);
    for (auto _ : state) {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        // Keeps buffer regrowth out of the measured time.
        ss.reserve(nSize);
        ss << records;
        benchmark::DoNotOptimize(ss.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}
BENCHMARK(SerializeRecords);

void DeserializeRecords(benchmark::State& state)
{
    CDataStream src(SER_NETWORK, PROTOCOL_VERSION);
    src << MakeRecords();
    const size_t nSize = src.size();
    for (auto _ : state) {
        // Reading consumes the stream, so each pass needs its own copy of src; that copy is timed
        // too.
        CDataStream ss(src.begin(), src.end(), SER_NETWORK, PROTOCOL_VERSION);
        std::vector<CBenchRecord> records;
        ss >> records;
        benchmark::DoNotOptimize(records.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSize));
}
BENCHMARK(DeserializeRecords);

void SizeOfRecords(benchmark::State& state)
{
    const std::vector<CBenchRecord> records = MakeRecords();
    for (auto _ : state) benchmark::DoNotOptimize(GetSerializeSize(records, SER_NETWORK, PROTOCOL_VERSION));
}
BENCHMARK(SizeOfRecords);

} // namespace
