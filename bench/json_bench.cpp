// Benchmarks of the JSON layer on the largest replies the node sends: a
// block with its transactions in detail, about 1 MB of compact JSON. Bytes
// per second of reading, of compact writing (the wire) and of indented
// writing (the client's output); the independent JSON library reading the
// same text gives a reference ratio in the same run.
#include "json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace json;

namespace {

std::string Hex(uint64_t nSeed, size_t nBytes)
{
    static const char HEX[] = "0123456789abcdef";
    std::string str(2 * nBytes, '0');
    for (size_t i = 0; i < str.size(); i++) {
        nSeed = nSeed * 6364136223846793005ULL + 1442695040888963407ULL;
        str[i] = HEX[nSeed >> 60];
    }
    return str;
}

// A block reply of the chain query commands with transactions in detail:
// inputs with their scripts, outputs with amounts, script texts and
// addresses.
Value BlockReply(size_t nTargetBytes)
{
    Object block;
    block.emplace_back("hash", Hex(1, 32));
    block.emplace_back("confirmations", 12);
    block.emplace_back("size", 999000);
    block.emplace_back("height", 1234567);
    block.emplace_back("version", 7);
    block.emplace_back("merkleroot", Hex(2, 32));
    block.emplace_back("mint", 1.23456789);
    block.emplace_back("time", 1700000000);
    block.emplace_back("nonce", 0);
    block.emplace_back("bits", "1d00ffff");
    block.emplace_back("difficulty", 12345.6789);
    block.emplace_back("previousblockhash", Hex(3, 32));
    block.emplace_back("flags", "proof-of-stake");
    Array txs;
    std::string strSoFar;
    for (uint64_t n = 0; strSoFar.size() < nTargetBytes; n++) {
        Object tx;
        tx.emplace_back("txid", Hex(100 + n, 32));
        tx.emplace_back("version", 1);
        tx.emplace_back("time", 1700000000 + n);
        tx.emplace_back("locktime", 0);
        Array vin;
        for (int i = 0; i < 2; i++) {
            Object in;
            in.emplace_back("txid", Hex(200 + n * 3 + i, 32));
            in.emplace_back("vout", i);
            Object sig;
            sig.emplace_back("asm", Hex(300 + n, 71) + " " + Hex(400 + n, 33));
            sig.emplace_back("hex", Hex(500 + n, 106));
            in.emplace_back("scriptSig", sig);
            in.emplace_back("sequence", 4294967295u);
            vin.push_back(in);
        }
        tx.emplace_back("vin", vin);
        Array vout;
        for (int i = 0; i < 2; i++) {
            Object out;
            out.emplace_back("value", (double)(n * 1000003 % 2100000000) / 1e6);
            out.emplace_back("n", i);
            Object spk;
            spk.emplace_back("asm", "OP_DUP OP_HASH160 " + Hex(600 + n, 20) + " OP_EQUALVERIFY OP_CHECKSIG");
            spk.emplace_back("hex", "76a914" + Hex(600 + n, 20) + "88ac");
            spk.emplace_back("reqSigs", 1);
            spk.emplace_back("type", "pubkeyhash");
            spk.emplace_back("addresses", Array{Value("K" + Hex(700 + n, 16).substr(0, 33))});
            out.emplace_back("scriptPubKey", spk);
            vout.push_back(out);
        }
        tx.emplace_back("vout", vout);
        strSoFar += Write(tx);
        txs.push_back(tx);
    }
    block.emplace_back("tx", txs);
    block.emplace_back("signature", Hex(800, 72));
    return block;
}

const Value& Reply()
{
    static const Value value = BlockReply(1000000);
    return value;
}

// Compact (the wire) or indented (the client's output).
void JsonWriteBlockReply(benchmark::State& state, std::string (*write)(const Value&))
{
    size_t nBytes = 0;
    for (auto _ : state) {
        std::string str = write(Reply());
        nBytes = str.size();
        benchmark::DoNotOptimize(str);
    }
    state.SetBytesProcessed(state.iterations() * nBytes);
}
BENCHMARK_CAPTURE(JsonWriteBlockReply, compact, static_cast<std::string (*)(const Value&)>(&Write))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(JsonWriteBlockReply, indented, &WriteIndented)->Unit(benchmark::kMillisecond);

void JsonReadBlockReply(benchmark::State& state)
{
    const std::string str = Write(Reply());
    for (auto _ : state) {
        Value value;
        if (!Read(str, value))
            state.SkipWithError("reply refused");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * str.size());
}
BENCHMARK(JsonReadBlockReply)->Unit(benchmark::kMillisecond);

// Reference: the independent library reading the same text.
void JsonReadBlockReplyOracle(benchmark::State& state)
{
    const std::string str = Write(Reply());
    for (auto _ : state) {
        nlohmann::json j = nlohmann::json::parse(str);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(state.iterations() * str.size());
}
BENCHMARK(JsonReadBlockReplyOracle)->Unit(benchmark::kMillisecond);

} // namespace
