// Connection Bloom filters, partial merkle trees and filtered blocks: sizes
// and limits, the bits set for known data, the update policies, the tree's
// flags and hashes, extraction and its refusals, and the wire forms.

#include "bloom.h"

#include "core.h"
#include "hash.h"
#include "main.h"
#include "script.h"
#include "serialize.h"
#include "test_values.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <string>
#include <vector>

namespace {

using testutil::Bytes;

template <typename T>
std::string HexOf(const T& obj)
{
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << obj;
    return HexStr(ss.begin(), ss.end());
}

template <typename T>
T FromBytes(const Bytes& bytes)
{
    CDataStream ss(bytes.begin(), bytes.end(), SER_NETWORK, PROTOCOL_VERSION);
    T obj;
    ss >> obj;
    return obj;
}

CBloomFilter LoadedFilter(const std::string& hex)
{
    CBloomFilter filter = FromBytes<CBloomFilter>(ParseHex(hex));
    filter.UpdateEmptyFull();
    return filter;
}

using testutil::HashOf;

Bytes PubKey(unsigned char fill)
{
    Bytes v(33, fill);
    v[0] = 0x02;
    return v;
}

uint160 KeyHash(const Bytes& pubkey)
{
    return Hash160(pubkey.begin(), pubkey.end());
}

Bytes KeyBytes(const uint160& hash)
{
    return Bytes(hash.begin(), hash.end());
}

CScript PayToKeyHash(const uint160& hash)
{
    CScript script;
    script << OP_DUP << OP_HASH160 << hash << OP_EQUALVERIFY << OP_CHECKSIG;
    return script;
}

CScript PayToKey(const Bytes& pubkey)
{
    CScript script;
    script << pubkey << OP_CHECKSIG;
    return script;
}

// A transaction spending prevout with a signature script, paying the given
// output scripts; nTime distinguishes otherwise equal transactions.
CTransaction Tx(const COutPoint& prevout, const CScript& scriptSig, const std::vector<CScript>& outputs,
                unsigned int nTime = 1500000000)
{
    std::vector<CTxIn> vin(1);
    vin[0].prevout = prevout;
    vin[0].scriptSig = scriptSig;
    std::vector<CTxOut> vout;
    for (const CScript& script : outputs) {
        vout.push_back(CTxOut());
        vout.back().nValue = 1000;
        vout.back().scriptPubKey = script;
    }
    return CTransaction(1, nTime, vin, vout, 0, "");
}

std::vector<uint256> Ids(size_t n)
{
    std::vector<uint256> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(HashOf(1000 + i));
    return v;
}

// The root as the block's own tree computes it.
uint256 BlockRoot(const std::vector<uint256>& vTxid)
{
    std::vector<uint256> level = vTxid;
    while (level.size() > 1) {
        std::vector<uint256> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            const uint256& left = level[i];
            const uint256& right = i + 1 < level.size() ? level[i + 1] : left;
            next.push_back(Hash(left.begin(), left.end(), right.begin(), right.end()));
        }
        level = next;
    }
    return level[0];
}

uint256 Pair(const uint256& left, const uint256& right)
{
    return Hash(left.begin(), left.end(), right.begin(), right.end());
}

} // namespace

TEST(BloomFilter, SizedFromElementsAndRate)
{
    struct Case {
        unsigned int nElements;
        double dRate;
        size_t nBytes;
        unsigned int nHashFuncs;
    };
    const Case cases[] = {
        {3, 0.01, 3, 5},
        {1, 0.0001, 2, 11},
        {1000, 0.0001, 2396, 13},
        {20000, 0.001, 35943, 9},
        // Capped at 36,000 bytes and 50 functions.
        {100000, 0.0001, 36000, 1},
        {1, 1e-30, 17, 50},
        // A rate of 1 or more asks for no bits; so does no element at all.
        {10, 1.0, 0, 0},
        {10, 2.0, 0, 0},
        {0, 0.01, 0, 0},
    };
    for (const Case& c : cases) {
        const CBloomFilter filter(c.nElements, c.dRate, 0, BLOOM_UPDATE_NONE);
        EXPECT_EQ(filter.GetData().size(), c.nBytes) << c.nElements << " at " << c.dRate;
        EXPECT_EQ(filter.GetHashFuncs(), c.nHashFuncs) << c.nElements << " at " << c.dRate;
        EXPECT_FALSE(filter.IsFull());
        EXPECT_FALSE(filter.IsEmpty());
        EXPECT_TRUE(filter.IsWithinSizeConstraints());
    }

    // Sized to nothing, a filter cannot tell anything apart: it matches
    // everything rather than dividing by its size of zero.
    CBloomFilter none(10, 1.0, 0, BLOOM_UPDATE_NONE);
    none.insert(ParseHex("00"));
    EXPECT_TRUE(none.contains(ParseHex("01")));
}

TEST(BloomFilter, BitsOfKnownData)
{
    // The bits were computed independently from the published MurmurHash3
    // and the seed rule n * 0xFBA4C795 + tweak.
    struct Case {
        unsigned int nTweak;
        const char* serialized;
    };
    const Case cases[] = {
        {0, "03614e9b050000000000000001"},
        {2147483649u, "03ce4299050000000100008001"},
    };
    for (const Case& c : cases) {
        CBloomFilter filter(3, 0.01, c.nTweak, BLOOM_UPDATE_ALL);
        filter.insert(ParseHex("99108ad8ed9bb6274d3980bab5a85c048f0950c8"));
        EXPECT_TRUE(filter.contains(ParseHex("99108ad8ed9bb6274d3980bab5a85c048f0950c8")));
        // One bit different: another set of positions.
        EXPECT_FALSE(filter.contains(ParseHex("19108ad8ed9bb6274d3980bab5a85c048f0950c8")));
        filter.insert(ParseHex("b5a2c786d9ef4658287ced5914b37a1b4aa32eee"));
        filter.insert(ParseHex("b9300670b4c5366e95b2699e8b18bc75e5f729c5"));
        EXPECT_EQ(HexOf(filter), c.serialized) << c.nTweak;

        // Read back, it answers the same.
        const CBloomFilter back = LoadedFilter(c.serialized);
        EXPECT_EQ(HexOf(back), c.serialized);
        EXPECT_TRUE(back.contains(ParseHex("b9300670b4c5366e95b2699e8b18bc75e5f729c5")));
        EXPECT_FALSE(back.contains(ParseHex("19108ad8ed9bb6274d3980bab5a85c048f0950c8")));
    }
}

TEST(BloomFilter, KeyForms)
{
    // An outpoint is looked up as its 36 serialized bytes, a hash as its 32
    // stored bytes.
    CBloomFilter filter(10, 0.000001, 5, BLOOM_UPDATE_NONE);
    const COutPoint outpoint(HashOf(1), 0x01020304);
    filter.insert(outpoint);
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << outpoint;
    EXPECT_TRUE(filter.contains(Bytes(ss.begin(), ss.end())));
    EXPECT_FALSE(filter.contains(COutPoint(HashOf(1), 0x01020305)));

    const uint256 hash = HashOf(2);
    filter.insert(hash);
    EXPECT_TRUE(filter.contains(Bytes(hash.begin(), hash.end())));
    EXPECT_TRUE(filter.contains(hash));
    EXPECT_FALSE(filter.contains(HashOf(3)));
}

TEST(BloomFilter, SizeConstraints)
{
    struct Case {
        size_t nBytes;
        unsigned int nHashFuncs;
        bool fWithin;
    };
    const Case cases[] = {
        {0, 0, true},
        {36000, 50, true},
        {36001, 50, false},
        {36000, 51, false},
        {1, 0xffffffff, false},
    };
    for (const Case& c : cases) {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << Bytes(c.nBytes, 0x5a) << c.nHashFuncs << uint32_t(0) << uint8_t(0);
        CBloomFilter filter;
        ss >> filter;
        EXPECT_TRUE(ss.empty());
        EXPECT_EQ(filter.IsWithinSizeConstraints(), c.fWithin) << c.nBytes << "/" << c.nHashFuncs;
    }
}

TEST(BloomFilter, EmptyAndFullStates)
{
    const Bytes key = ParseHex("0102030405");
    CTransaction tx = Tx(COutPoint(HashOf(1), 0), CScript(), {PayToKey(PubKey(7))});

    // The default filter: no bits, full.
    CBloomFilter def;
    EXPECT_TRUE(def.IsFull());
    EXPECT_TRUE(def.contains(key));
    EXPECT_TRUE(def.IsRelevantAndUpdate(tx));
    def.insert(key);
    EXPECT_TRUE(def.GetData().empty());
    EXPECT_EQ(HexOf(def), "00" "00000000" "00000000" "00");

    struct Case {
        const char* name;
        Bytes vData;
        bool fFull, fEmpty;
    };
    const Case cases[] = {
        {"no bits", {}, true, true},
        {"all bits set", Bytes(10, 0xff), true, false},
        {"no bit set", Bytes(10, 0), false, true},
        {"some bits", Bytes{0xff, 0x00, 0x01}, false, false},
    };
    for (const Case& c : cases) {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << c.vData << uint32_t(3) << uint32_t(0) << uint8_t(BLOOM_UPDATE_ALL);
        CBloomFilter filter;
        ss >> filter;
        // Read from the wire, a filter is full until its bits are looked at.
        EXPECT_TRUE(filter.IsFull()) << c.name;
        filter.UpdateEmptyFull();
        EXPECT_EQ(filter.IsFull(), c.fFull) << c.name;
        EXPECT_EQ(filter.IsEmpty(), c.fEmpty) << c.name;
        if (c.fFull) {
            // Matches everything and ignores insertions.
            EXPECT_TRUE(filter.IsRelevantAndUpdate(tx)) << c.name;
            filter.insert(key);
            EXPECT_EQ(filter.GetData(), c.vData) << c.name;
        }
    }

    // An empty filter matches nothing until something is inserted.
    CBloomFilter empty = LoadedFilter("0a00000000000000000000" "03000000" "00000000" "00");
    ASSERT_TRUE(empty.IsEmpty());
    EXPECT_FALSE(empty.contains(key));
    EXPECT_FALSE(empty.IsRelevantAndUpdate(tx));
    empty.insert(key);
    EXPECT_FALSE(empty.IsEmpty());
    EXPECT_TRUE(empty.contains(key));
    EXPECT_FALSE(empty.contains(ParseHex("0102030406")));
}

TEST(BloomFilter, WhatMakesATransactionRelevant)
{
    const Bytes pubkey = PubKey(1);
    const Bytes pushed = ParseHex("abcdef0123");
    const Bytes other = ParseHex("1111111111");
    const COutPoint prevout(HashOf(50), 3);
    const CTransaction tx = Tx(prevout, CScript() << other << pushed,
                               {PayToKeyHash(uint160(7)),
                                PayToKeyHash(KeyHash(pubkey))});

    struct Case {
        const char* name;
        std::function<void(CBloomFilter&)> load;
        bool fRelevant;
    };
    const Case cases[] = {
        {"nothing in the filter", [](CBloomFilter&) {}, false},
        {"the transaction id", [&](CBloomFilter& f) { f.insert(tx.GetHash()); }, true},
        {"a key hash an output pays", [&](CBloomFilter& f) { f.insert(KeyBytes(KeyHash(pubkey))); }, true},
        {"the spent outpoint", [&](CBloomFilter& f) { f.insert(prevout); }, true},
        {"another output of the spent transaction", [&](CBloomFilter& f) { f.insert(COutPoint(HashOf(50), 2)); },
         false},
        {"a push of the signature script", [&](CBloomFilter& f) { f.insert(pushed); }, true},
        {"an unrelated key", [&](CBloomFilter& f) { f.insert(KeyBytes(KeyHash(PubKey(2)))); }, false},
        // Empty pushes are never looked up, even when the empty key is in.
        {"the empty key", [&](CBloomFilter& f) { f.insert(Bytes()); }, false},
    };
    for (const Case& c : cases) {
        CBloomFilter filter(10, 0.000001, 0, BLOOM_UPDATE_NONE);
        filter.insert(ParseHex("ffff")); // not empty, so the filter is consulted
        c.load(filter);
        EXPECT_EQ(filter.IsRelevantAndUpdate(tx), c.fRelevant) << c.name;
    }

    // An output script that stops parsing is read up to its damage.
    CScript broken = CScript() << pushed;
    broken.push_back(OP_PUSHDATA1); // announces a length byte that is missing
    CScript hidden = CScript() << OP_PUSHDATA1;
    hidden.insert(hidden.end(), pushed.begin(), pushed.end());
    const CTransaction damaged = Tx(COutPoint(HashOf(60), 0), CScript(), {broken});
    const CTransaction unread = Tx(COutPoint(HashOf(61), 0), CScript(), {hidden});
    CBloomFilter filter(10, 0.000001, 0, BLOOM_UPDATE_NONE);
    filter.insert(pushed);
    EXPECT_TRUE(filter.IsRelevantAndUpdate(damaged));
    EXPECT_FALSE(filter.IsRelevantAndUpdate(unread));
}

TEST(BloomFilter, UpdatePolicies)
{
    const Bytes pubkey = PubKey(3);
    const Bytes vKeyHash = KeyBytes(KeyHash(pubkey));

    struct Case {
        const char* name;
        unsigned char nFlags;
        CScript matching; // the second output's script; it holds the filtered element
        bool fOutpointAdded;
    };
    CScript multisig;
    multisig << OP_1 << pubkey << PubKey(4) << OP_2 << OP_CHECKMULTISIG;
    const Case cases[] = {
        {"none, key hash", BLOOM_UPDATE_NONE, PayToKeyHash(KeyHash(pubkey)), false},
        {"all, key hash", BLOOM_UPDATE_ALL, PayToKeyHash(KeyHash(pubkey)), true},
        {"all plus unknown high bits", BLOOM_UPDATE_ALL | 0x84, PayToKeyHash(KeyHash(pubkey)), true},
        {"bare keys only, key hash", BLOOM_UPDATE_P2PUBKEY_ONLY, PayToKeyHash(KeyHash(pubkey)), false},
        {"bare keys only, bare key", BLOOM_UPDATE_P2PUBKEY_ONLY, PayToKey(pubkey), true},
        {"bare keys only, multisignature", BLOOM_UPDATE_P2PUBKEY_ONLY, multisig, true},
        {"mask value 3 adds nothing", BLOOM_UPDATE_MASK, PayToKey(pubkey), false},
    };
    for (const Case& c : cases) {
        CBloomFilter filter(10, 0.000001, 0, c.nFlags);
        filter.insert(vKeyHash);
        filter.insert(pubkey);

        const CTransaction funding = Tx(COutPoint(HashOf(70), 0), CScript(), {PayToKey(PubKey(9)), c.matching});
        EXPECT_TRUE(filter.IsRelevantAndUpdate(funding)) << c.name;
        EXPECT_EQ(filter.contains(COutPoint(funding.GetHash(), 1)), c.fOutpointAdded) << c.name;
        EXPECT_FALSE(filter.contains(COutPoint(funding.GetHash(), 0))) << c.name;

        // A later spend of the output matches through its outpoint alone.
        const CTransaction spend = Tx(COutPoint(funding.GetHash(), 1), CScript(), {PayToKey(PubKey(10))});
        EXPECT_EQ(filter.IsRelevantAndUpdate(spend), c.fOutpointAdded) << c.name;
    }
}

TEST(PartialMerkleTree, OneTransaction)
{
    const std::vector<uint256> ids = Ids(1);
    for (bool fMatch : {true, false}) {
        CPartialMerkleTree tree(ids, {fMatch});
        EXPECT_EQ(tree.GetBits(), std::vector<bool>{fMatch});
        EXPECT_EQ(tree.GetHashes(), ids);
        std::vector<uint256> vMatch;
        EXPECT_EQ(tree.ExtractMatches(vMatch), ids[0]); // the id is the root
        EXPECT_EQ(vMatch, fMatch ? ids : std::vector<uint256>());
    }
}

TEST(PartialMerkleTree, ThreeTransactionsThirdMatched)
{
    const std::vector<uint256> ids = Ids(3);
    CPartialMerkleTree tree(ids, {false, false, true});
    // Root, the left pair (not descended), the right node, the third leaf.
    EXPECT_EQ(tree.GetBits(), (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(tree.GetHashes(), (std::vector<uint256>{Pair(ids[0], ids[1]), ids[2]}));

    // Wire form: count, hashes, the four flags packed into 0b1101.
    const std::string hex = HexOf(tree);
    EXPECT_EQ(hex, "03000000" "02" + HexOf(Pair(ids[0], ids[1])) + HexOf(ids[2]) + "01" "0d");

    CPartialMerkleTree back = FromBytes<CPartialMerkleTree>(ParseHex(hex));
    std::vector<uint256> vMatch;
    const uint256 root = back.ExtractMatches(vMatch);
    EXPECT_EQ(root, Pair(Pair(ids[0], ids[1]), Pair(ids[2], ids[2])));
    EXPECT_EQ(root, BlockRoot(ids));
    EXPECT_EQ(vMatch, std::vector<uint256>{ids[2]});
}

TEST(PartialMerkleTree, RoundTripsForManyShapes)
{
    seed_insecure_rand(true);
    for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 100, 1000, 4095}) {
        const std::vector<uint256> ids = Ids(n);
        const uint256 root = BlockRoot(ids);
        // No match, every match, and random ones of about 1 in 2 and 1 in 64.
        for (unsigned int nPattern = 0; nPattern < 4; nPattern++) {
            std::vector<bool> vMatch(n);
            std::vector<uint256> expected;
            for (size_t i = 0; i < n; i++) {
                vMatch[i] = nPattern == 1 || (nPattern == 2 && (insecure_rand() & 1)) ||
                            (nPattern == 3 && insecure_rand() % 64 == 0);
                if (vMatch[i])
                    expected.push_back(ids[i]);
            }
            const CPartialMerkleTree tree(ids, vMatch);
            CPartialMerkleTree back = FromBytes<CPartialMerkleTree>(ParseHex(HexOf(tree)));
            std::vector<uint256> vExtracted;
            EXPECT_EQ(back.ExtractMatches(vExtracted), root) << n << "/" << nPattern;
            EXPECT_EQ(vExtracted, expected) << n << "/" << nPattern;
            EXPECT_LE(back.GetHashes().size(), n);
        }
    }
}

TEST(PartialMerkleTree, ExtractionRefusals)
{
    const std::vector<uint256> ids = Ids(3);
    const CPartialMerkleTree good(ids, {false, false, true});
    const std::string hashes = HexOf(Pair(ids[0], ids[1])) + HexOf(ids[2]);
    const std::string extra = HexOf(ids[0]);

    struct Case {
        const char* name;
        std::string hex; // a serialized tree
        bool fAccepted;
    };
    const Case cases[] = {
        {"as built", "03000000" "02" + hashes + "01" "0d", true},
        // Bits past the last one read are accepted while they stay in its byte.
        {"unused bits in the last byte", "03000000" "02" + hashes + "01" "fd", true},
        {"unused bits in a further byte", "03000000" "02" + hashes + "02" "0d00", false},
        {"no transactions", "00000000" "00" "00", false},
        {"more hashes than transactions", "01000000" "02" + hashes + "01" "03", false},
        {"fewer flags than hashes", "03000000" "02" + hashes + "00", false},
        {"a hash left over", "03000000" "03" + hashes + extra + "01" "0d", false},
        {"the hashes run out", "03000000" "01" + HexOf(ids[2]) + "01" "0d", false},
        {"the flags run out", "09000000" "02" + hashes + "01" "ff", false},
        {"more transactions than a block holds", "1b410000" "01" + HexOf(ids[0]) + "01" "00", false},
    };
    for (const Case& c : cases) {
        CPartialMerkleTree tree = FromBytes<CPartialMerkleTree>(ParseHex(c.hex));
        std::vector<uint256> vMatch{HashOf(99)};
        const uint256 root = tree.ExtractMatches(vMatch);
        if (c.fAccepted) {
            EXPECT_EQ(root, BlockRoot(ids)) << c.name;
            EXPECT_EQ(vMatch, std::vector<uint256>{ids[2]}) << c.name;
        } else {
            EXPECT_EQ(root, uint256(0)) << c.name;
            EXPECT_TRUE(vMatch.empty()) << c.name; // no partial answer
        }
    }

    // The largest count a block can hold is still extracted.
    const std::vector<uint256> many = Ids(16666);
    CPartialMerkleTree largest = FromBytes<CPartialMerkleTree>(ParseHex(HexOf(CPartialMerkleTree(many, std::vector<bool>(16666)))));
    std::vector<uint256> vMatch;
    EXPECT_EQ(largest.ExtractMatches(vMatch), BlockRoot(many));

    // A default tree and one built from no ids give nothing.
    CPartialMerkleTree blank;
    EXPECT_TRUE(blank.IsBad());
    EXPECT_EQ(blank.ExtractMatches(vMatch), uint256(0));
    CPartialMerkleTree none((std::vector<uint256>()), std::vector<bool>());
    EXPECT_EQ(none.ExtractMatches(vMatch), uint256(0));
}

TEST(PartialMerkleTree, HugeCountsAllocateOnlyWhatArrives)
{
    // Counts of hashes and flag bytes far beyond the bytes that follow end
    // in end-of-data, not in an allocation of their claimed size.
    for (const char* hex : {"03000000" "fe00000002", "03000000" "00" "fe00000002" "ff"}) {
        CDataStream ss(ParseHex(hex), SER_NETWORK, PROTOCOL_VERSION);
        CPartialMerkleTree tree;
        EXPECT_THROW(ss >> tree, std::ios_base::failure) << hex;
        EXPECT_LE(tree.GetHashes().capacity() * sizeof(uint256), MAX_READ_CHUNK) << hex;
    }
}

TEST(MerkleBlock, MatchesAndWireForm)
{
    const Bytes pubkey = PubKey(5);
    CBlock block;
    block.nTime = 1500000000;
    block.nBits = 0x1d00ffff;
    block.nNonce = 42;
    block.hashPrevBlock = HashOf(7);
    block.vtx.push_back(Tx(COutPoint(), CScript() << OP_1, {PayToKey(PubKey(6))}));                   // coinbase
    block.vtx.push_back(Tx(COutPoint(HashOf(80), 0), CScript(), {PayToKeyHash(KeyHash(pubkey))}));    // pays the key
    block.vtx.push_back(Tx(COutPoint(HashOf(81), 0), CScript(), {PayToKey(PubKey(7))}));              // unrelated
    block.vtx.push_back(Tx(COutPoint(block.vtx[1].GetHash(), 0), CScript(), {PayToKey(PubKey(8))})); // spends 1
    block.hashMerkleRoot = block.BuildMerkleTree();

    CBloomFilter filter(10, 0.000001, 0, BLOOM_UPDATE_ALL);
    filter.insert(KeyBytes(KeyHash(pubkey)));
    const CMerkleBlock merkle(block, filter);

    // The spend matched through the outpoint added while matching its parent.
    ASSERT_EQ(merkle.vMatchedTxn.size(), 2u);
    EXPECT_EQ(merkle.vMatchedTxn[0], std::make_pair(1u, block.vtx[1].GetHash()));
    EXPECT_EQ(merkle.vMatchedTxn[1], std::make_pair(3u, block.vtx[3].GetHash()));
    EXPECT_EQ(merkle.header.GetHash(), block.GetHash());

    // On the wire: the 80-byte header, then the tree; the matches stay here.
    const std::string hex = HexOf(merkle);
    CDataStream header(SER_NETWORK, PROTOCOL_VERSION);
    header << block.GetBlockHeader();
    ASSERT_EQ(header.size(), 80u);
    EXPECT_EQ(hex, HexStr(header.begin(), header.end()) + HexOf(merkle.txn));

    CMerkleBlock back = FromBytes<CMerkleBlock>(ParseHex(hex));
    EXPECT_TRUE(back.vMatchedTxn.empty());
    std::vector<uint256> vMatch;
    EXPECT_EQ(back.txn.ExtractMatches(vMatch), back.header.hashMerkleRoot);
    EXPECT_EQ(vMatch, (std::vector<uint256>{block.vtx[1].GetHash(), block.vtx[3].GetHash()}));

    // The default filter matches every transaction.
    CBloomFilter all;
    const CMerkleBlock full(block, all);
    EXPECT_EQ(full.vMatchedTxn.size(), 4u);
    EXPECT_EQ(full.txn.GetHashes().size(), 4u);
}
