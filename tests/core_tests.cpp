// Tests of the transaction and block data model: byte formats, identifiers,
// classification, value sums, merkle trees and text forms.
#include "core.h"

#include "hash.h"
#include "serialize.h"
#include "timedata.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <ios>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string HexOf(const CDataStream& ss)
{
    return HexStr(ss.begin(), ss.end());
}

// The version is fixed, so nType is the one thing a caller varies; the tests use it to compare the
// network, disk, hash and header-only forms of one object.
template <typename T>
std::string SerializedHex(const T& obj, int nType = SER_NETWORK)
{
    CDataStream ss(nType, PROTOCOL_VERSION);
    ss << obj;
    return HexOf(ss);
}

CScript OpTrue()
{
    return CScript() << OP_TRUE;
}

// A transaction with one input and one output whose bytes are spelled out in
// SampleTxHex below.
CTransaction SampleTx()
{
    // The numbers have unequal bytes so that a wrong byte order shows. The sequence is one below
    // the final value 0xffffffff, which makes the input's text form print it.
    std::vector<CTxIn> vin{CTxIn(uint256(1), 2, OpTrue(), 0xfffffffe)};
    std::vector<CTxOut> vout{CTxOut(COIN, OpTrue())};
    return CTransaction(1, 1577836800, vin, vout, 0x12345678, "hi");
}

// Integers are little-endian: COIN is 1000000 = 0x0f4240, hence 40420f and five zero bytes.
// Scripts and the comment carry a length first, so 0151 is one byte, OP_TRUE.
const char* const SampleTxHex = "01000000"                                                          // nVersion
                                "00e10b5e"                                                          // nTime
                                "01"                                                                // vin count
                                "0100000000000000000000000000000000000000000000000000000000000000" // prevout hash
                                "02000000"                                                          // prevout n
                                "0151"                                                              // scriptSig
                                "feffffff"                                                          // nSequence
                                "01"                                                                // vout count
                                "40420f0000000000"                                                  // nValue
                                "0151"                                                              // scriptPubKey
                                "78563412"                                                          // nLockTime
                                "026869";                                                           // "hi"

// The time is part of the serialized bytes, so a different nTime is enough to give a different
// txid.
CTransaction TxWithTime(unsigned int nTime)
{
    CTransaction tx = SampleTx();
    tx.nTime = nTime;
    return tx;
}

// Times run 1000, 1001 and so on, which gives each transaction its own txid. With equal leaves, a
// merkle branch could also prove a neighbouring position. The header keeps its defaults, so a test
// that needs a merkle root in it must assign one.
CBlock BlockOf(size_t nTx)
{
    CBlock block;
    for (size_t i = 0; i < nTx; i++)
        block.vtx.push_back(TxWithTime(1000 + (unsigned int)i));
    return block;
}

// Hashes the 64 bytes of both values, left one first. Swapping the arguments gives another hash,
// and that is what ties a merkle branch to a position.
uint256 HashPair(const uint256& a, const uint256& b)
{
    return Hash(a.begin(), a.end(), b.begin(), b.end());
}

} // namespace

TEST(CoreTest, OutPointNullFormOrderAndText)
{
    COutPoint null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.n, 0xFFFFFFFFu);
    // Null needs both the zero hash and the index 0xFFFFFFFF; each of these two outpoints has only
    // one of them.
    EXPECT_FALSE(COutPoint(uint256(0), 0).IsNull());
    EXPECT_FALSE(COutPoint(uint256(1), 0xFFFFFFFF).IsNull());

    // Ordered by hash as a number, then by index.
    EXPECT_TRUE(COutPoint(uint256(1), 9) < COutPoint(uint256(2), 0));
    EXPECT_TRUE(COutPoint(uint256(2), 0) < COutPoint(uint256(2), 1));
    EXPECT_FALSE(COutPoint(uint256(2), 1) < COutPoint(uint256(2), 1));

    uint256 hash("0xabcdef0123456789aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    // The text keeps the first ten hex digits, the most significant ones, while the serialized
    // form below starts with the least significant byte.
    EXPECT_EQ(COutPoint(hash, 7).ToString(), "COutPoint(abcdef0123, 7)");
    EXPECT_EQ(SerializedHex(COutPoint(uint256(1), 2)),
              "010000000000000000000000000000000000000000000000000000000000000002000000");
}

TEST(CoreTest, TransactionBytesAndTxid)
{
    CTransaction tx = SampleTx();
    EXPECT_EQ(SerializedHex(tx), SampleTxHex);
    // Every serialization type writes the same bytes.
    EXPECT_EQ(SerializedHex(tx, SER_DISK), SampleTxHex);
    EXPECT_EQ(SerializedHex(tx, SER_GETHASH), SampleTxHex);
    // 4 + 4 for version and time, 1 + 32 + 4 + 2 + 4 for the input, 1 + 8 + 2 for the output, 4
    // for the lock time and 3 for the comment make 69.
    EXPECT_EQ(tx.GetSerializeSize(SER_NETWORK, PROTOCOL_VERSION), 69u);
    // Double SHA-256 of the bytes above, computed independently.
    EXPECT_EQ(tx.GetHash().GetHex(), "109505851a9a66d774a819951a14eeb767cf9a6bf50b1f34d0838acb7ae57507");

    std::vector<unsigned char> bytes = ParseHex(SampleTxHex);
    CDataStream ss(bytes, SER_NETWORK, PROTOCOL_VERSION);
    CTransaction read;
    // Set to a nonzero value first, so that the later check for 0 proves that reading resets the
    // score, which the bytes don't carry.
    read.nDoS = 5;
    ss >> read;
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(read, tx);
    // Checked apart from the equality above, because operator== does not look at the comment.
    EXPECT_EQ(read.strTxComment, "hi");
    EXPECT_EQ(read.nDoS, 0);
    EXPECT_EQ(read.GetHash(), tx.GetHash());

    // No inputs, outputs or comment: 12 bytes of integers and three 1-byte counts.
    CTransaction empty(1, 0, {}, {}, 0, "");
    EXPECT_EQ(SerializedHex(empty), "01000000" "00000000" "00" "00" "00000000" "00");
    EXPECT_EQ(empty.GetSerializeSize(SER_NETWORK, PROTOCOL_VERSION), 15u);
    EXPECT_TRUE(empty.IsNull());
}

TEST(CoreTest, TruncatedTransactionThrows)
{
    std::vector<unsigned char> bytes = ParseHex(SampleTxHex);
    // Covers each proper prefix, 0 to 68 bytes. The comment comes last, so 66 bytes lack only its
    // length byte and text, and that must throw too rather than read as a transaction with no
    // comment.
    for (size_t n = 0; n < bytes.size(); n++) {
        CDataStream ss(bytes.begin(), bytes.begin() + n, SER_NETWORK, PROTOCOL_VERSION);
        CTransaction tx;
        EXPECT_THROW(ss >> tx, std::ios_base::failure) << "length " << n;
    }
}

TEST(CoreTest, CommentIsInTxidButNotInEquality)
{
    CTransaction a = SampleTx();
    CTransaction b = SampleTx();
    b.strTxComment = "something else";
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    // Two transactions can thus be equal and still have different txids, so operator== can't
    // replace a comparison of hashes.
    EXPECT_NE(a.GetHash(), b.GetHash());

    // Every other field takes part in both.
    CTransaction c = SampleTx();
    c.nTime++;
    EXPECT_TRUE(a != c);
    EXPECT_NE(a.GetHash(), c.GetHash());

    // nDoS is in neither.
    CTransaction d = SampleTx();
    d.DoS(10, false);
    EXPECT_EQ(d.nDoS, 10);
    EXPECT_TRUE(a == d);
    EXPECT_EQ(a.GetHash(), d.GetHash());
}

TEST(CoreTest, DefaultTransactionTakesAdjustedTime)
{
    // The constructor reads the clock, so the mock time only has to cover that one line. It is
    // cleared at once because it is global and would otherwise carry over into later tests.
    SetMockTime(1600000000);
    CTransaction tx;
    SetMockTime(0);
    EXPECT_EQ(tx.nVersion, 1);
    // The offset is added here so that the test holds whatever offset the process has at this
    // point.
    EXPECT_EQ(tx.nTime, 1600000000u + (unsigned int)GetTimeOffset());
    EXPECT_TRUE(tx.IsNull());
    EXPECT_EQ(tx.nLockTime, 0u);
    EXPECT_EQ(tx.nDoS, 0);

    CTxIn in;
    EXPECT_TRUE(in.prevout.IsNull());
    EXPECT_TRUE(in.IsFinal());
    // Null and empty are separate states: a default output is null, and SetEmpty moves it from one
    // to the other. A coinstake is marked by an empty output, so a default one would not do.
    CTxOut out;
    EXPECT_TRUE(out.IsNull());
    EXPECT_FALSE(out.IsEmpty());
    out.SetEmpty();
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_FALSE(out.IsNull());
}

TEST(CoreTest, CoinbaseAndCoinstakeClassification)
{
    const CTxIn nullIn;                     // null outpoint
    const CTxIn spendIn(uint256(7), 0);     // a real outpoint
    CTxOut emptyOut;
    emptyOut.SetEmpty();
    const CTxOut payOut(5 * COIN, OpTrue());

    // A coinbase has exactly one input, a null one, and at least one output. A coinstake has a
    // first input that is not null and at least two outputs, the first of them empty. The rows
    // that are neither miss one of these conditions, and a null input decides for coinbase even
    // when the first output is empty.
    struct {
        const char* name;
        std::vector<CTxIn> vin;
        std::vector<CTxOut> vout;
        bool fCoinBase, fCoinStake;
        const char* word;
    } const cases[] = {
        {"null input, no outputs", {nullIn}, {}, false, false, "CTransaction"},
        {"coinbase", {nullIn}, {payOut}, true, false, "Coinbase"},
        {"two inputs, first null", {nullIn, spendIn}, {payOut}, false, false, "CTransaction"},
        {"coinstake", {spendIn}, {emptyOut, payOut}, false, true, "Coinstake"},
        {"coinstake of two inputs", {spendIn, spendIn}, {emptyOut, payOut, payOut}, false, true, "Coinstake"},
        {"empty first output alone", {spendIn}, {emptyOut}, false, false, "CTransaction"},
        {"first output not empty", {spendIn}, {payOut, emptyOut}, false, false, "CTransaction"},
        {"null first input, empty first output", {nullIn}, {emptyOut, payOut}, true, false, "Coinbase"},
        {"no inputs", {}, {emptyOut, payOut}, false, false, "CTransaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTransaction tx(1, 0, c.vin, c.vout, 0, "");
        EXPECT_EQ(tx.IsCoinBase(), c.fCoinBase);
        EXPECT_EQ(tx.IsCoinStake(), c.fCoinStake);
        // Cuts the text at its first parenthesis, so only the kind word is compared and not the
        // hash after it.
        EXPECT_EQ(tx.ToString().substr(0, tx.ToString().find('(')), c.word);
    }
}

TEST(CoreTest, GetValueOutRange)
{
    // Each value and the running sum must stay within 0 to MAX_MONEY, both ends included:
    // MAX_MONEY - 1 plus 1 passes, MAX_MONEY plus 1 throws. In rows that throw, nSum is not used.
    struct {
        std::vector<int64_t> values;
        bool fThrows;
        int64_t nSum;
    } const cases[] = {
        {{}, false, 0},
        {{0}, false, 0},
        {{MAX_MONEY}, false, MAX_MONEY},
        {{MAX_MONEY - 1, 1}, false, MAX_MONEY},
        {{3 * COIN, 4 * COIN}, false, 7 * COIN},
        {{-1}, true, 0},                          // the null output
        {{MAX_MONEY + 1}, true, 0},
        {{MAX_MONEY, 1}, true, 0},                // the sum leaves the range
        {{MAX_MONEY, MAX_MONEY}, true, 0},
        {{1, INT64_MIN}, true, 0},
        {{INT64_MAX, INT64_MAX}, true, 0},        // no signed overflow on the way
    };
    for (const auto& c : cases) {
        CTransaction tx(1, 0, {}, {}, 0, "");
        for (int64_t v : c.values)
            tx.vout.push_back(CTxOut(v, CScript()));
        if (c.fThrows) {
            // Caught by hand because EXPECT_THROW checks the type but not the message. ADD_FAILURE
            // reports the case where nothing is thrown.
            try {
                tx.GetValueOut();
                ADD_FAILURE() << "no exception for " << c.values.size() << " outputs";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "CTransaction::GetValueOut() : value out of range");
            }
        } else {
            EXPECT_EQ(tx.GetValueOut(), c.nSum);
        }
    }
}

TEST(CoreTest, TextForms)
{
    CTxOut emptyOut;
    emptyOut.SetEmpty();
    EXPECT_EQ(emptyOut.ToString(), "CTxOut(empty)");
    // 150 hundredths print as 1.50, and the script's OP_TRUE prints as the number 1.
    EXPECT_EQ(CTxOut(150 * CENT, OpTrue()).ToString(), "CTxOut(nValue=1.50, scriptPubKey=1)");

    // A coinbase input shows its whole script in hex; others its short text,
    // and the sequence only when it is not final.
    CTxIn coinbaseIn(COutPoint(), CScript() << valtype(30, 0xab));
    std::string abs;
    for (int i = 0; i < 30; i++)
        abs += "ab";
    // 1e is the push length, 30 in hex, followed by the 30 bytes themselves. The null outpoint's
    // index prints as 4294967295, which is 0xFFFFFFFF.
    EXPECT_EQ(coinbaseIn.ToString(), "CTxIn(COutPoint(0000000000, 4294967295), coinbase 1e" + abs + ")");
    CTxIn spendIn(uint256(0x1234), 1, CScript() << valtype(20, 0x11), 5);
    // The 20-byte push would take 40 hex digits, so the script text is cut short. The hash shows
    // only zeros because 0x1234 sits in its lowest digits and the text keeps the highest ten.
    EXPECT_EQ(spendIn.ToString(), "CTxIn(COutPoint(0000000000, 1), scriptSig=111111111111111111111111, nSequence=5)");

    CTransaction tx = SampleTx();
    // 31 characters, one more than the text form prints, so the X must be missing from the
    // expected string.
    tx.strTxComment = std::string(30, 'c') + "X";
    // The hash is taken after the comment was changed, since the comment is part of the txid. The
    // lock time 0x12345678 prints in decimal as 305419896.
    std::string expected = "CTransaction(hash=" + tx.GetHash().ToString() +
                           ", nTime=1577836800, ver=1, vin.size=1, vout.size=1, nLockTime=305419896, strTxComment=" +
                           std::string(30, 'c') + ")\n"
                           "    CTxIn(COutPoint(0000000000, 2), scriptSig=1, nSequence=4294967294)\n"
                           "    CTxOut(nValue=1.00, scriptPubKey=1)\n";
    EXPECT_EQ(tx.ToString(), expected);
}

TEST(CoreTest, HeaderBytesAndBlockHash)
{
    CBlockHeader null;
    EXPECT_EQ(null.nVersion, 7);
    EXPECT_EQ(null.nTime, 0u);

    CBlock block = BlockOf(2);
    block.nVersion = 7;
    block.hashPrevBlock = uint256(0x0102);
    // BuildMerkleTree fills the cache and returns the root but does not write it to the header, so
    // the caller has to assign it before hashing the block.
    block.hashMerkleRoot = block.BuildMerkleTree();
    block.nTime = 1600000000;
    block.nBits = 0x1e0fffff;
    block.nNonce = 42;
    block.vchBlockSig = {0x30, 0x01, 0x02};

    CDataStream header(SER_NETWORK, PROTOCOL_VERSION);
    header << block.GetBlockHeader();
    // 4 + 32 + 32 + 4 + 4 + 4 bytes. This is an ASSERT because the lines below index into the
    // stream and would run past the end of a shorter one.
    ASSERT_EQ(header.size(), 80u);
    // Version 7, then the low bytes of the previous hash 0x0102, both little-endian.
    EXPECT_EQ(HexStr(header.begin(), header.begin() + 8), "0700000002010000");
    // Offset 68 is 4 + 32 + 32, where the time starts. 1600000000 is 0x5f5e1000 and is written
    // 00105e5f; the bits and the nonce 42 = 0x2a follow.
    EXPECT_EQ(HexStr(header.begin() + 68, header.end()), "00105e5fffff0f1e2a000000");
    EXPECT_EQ(block.GetHash(), Hash(header.begin(), header.end()));
    EXPECT_EQ(block.GetPoWHash(), block.GetHash());
    EXPECT_EQ(block.GetBlockTime(), 1600000000);

    // The hash form is the header alone: transactions and signature are out.
    EXPECT_EQ(SerializedHex(block, SER_GETHASH), HexOf(header));
    EXPECT_EQ(SerializedHex(block, SER_NETWORK | SER_BLOCKHEADERONLY), HexOf(header));
    CBlock resigned = block;
    resigned.vchBlockSig = {0x31};
    EXPECT_EQ(resigned.GetHash(), block.GetHash());

    // The full form: header, transactions, signature.
    std::string full = SerializedHex(block);
    // 02 is the transaction count and 03 the length of the signature 300102.
    EXPECT_EQ(full, HexOf(header) + "02" + SerializedHex(block.vtx[0]) + SerializedHex(block.vtx[1]) + "03300102");
    EXPECT_EQ(block.GetSerializeSize(SER_NETWORK, PROTOCOL_VERSION), full.size() / 2);

    std::vector<unsigned char> bytes = ParseHex(full);
    CBlock read;
    read.nDoS = 3;
    // The bytes were written with the network type and the protocol version, so this also shows
    // that the block format depends on neither.
    CDataStream ss(bytes, SER_DISK, CLIENT_VERSION);
    ss >> read;
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(read.GetHash(), block.GetHash());
    ASSERT_EQ(read.vtx.size(), 2u);
    EXPECT_EQ(read.vtx[1].GetHash(), block.vtx[1].GetHash());
    EXPECT_EQ(read.vchBlockSig, block.vchBlockSig);
    EXPECT_EQ(read.nDoS, 0);
    // The merkle cache is not serialized, so a block that was just read has none until it is
    // built.
    EXPECT_TRUE(read.vMerkleTree.empty());

    // A header-only stream reads the header and leaves the rest empty, even
    // into a block that held transactions.
    CDataStream hs(bytes, SER_NETWORK | SER_BLOCKHEADERONLY, PROTOCOL_VERSION);
    // The stream holds the whole block, but only the 80 header bytes are consumed. The target
    // still has two transactions and a signature from the read above, and these must be cleared.
    hs >> read;
    EXPECT_EQ(hs.size(), bytes.size() - 80);
    EXPECT_EQ(read.GetHash(), block.GetHash());
    EXPECT_TRUE(read.vtx.empty());
    EXPECT_TRUE(read.vchBlockSig.empty());

    CBlock fromHeader(block.GetBlockHeader());
    EXPECT_EQ(fromHeader.GetHash(), block.GetHash());
    EXPECT_TRUE(fromHeader.vtx.empty());
}

TEST(CoreTest, MerkleTreeOfThree)
{
    CBlock one = BlockOf(1);
    // With one transaction the leaf is already the root, so the root is the txid and the branch
    // has no siblings.
    EXPECT_EQ(one.BuildMerkleTree(), one.vtx[0].GetHash());
    EXPECT_EQ(one.vMerkleTree.size(), 1u);
    EXPECT_TRUE(one.GetMerkleBranch(0).empty());

    // A block without transactions has no leaf to hash; its root is zero.
    EXPECT_EQ(CBlock().BuildMerkleTree(), uint256(0));

    CBlock block = BlockOf(3);
    const uint256 t1 = block.vtx[0].GetHash(), t2 = block.vtx[1].GetHash(), t3 = block.vtx[2].GetHash();
    // A level with an odd count pairs its last node with itself, so t3 is hashed with t3.
    const uint256 root = HashPair(HashPair(t1, t2), HashPair(t3, t3));
    EXPECT_EQ(block.BuildMerkleTree(), root);
    // The cache holds the levels from the leaves up in one vector, 3 + 2 + 1 = 6 entries, with the
    // root last.
    std::vector<uint256> expectedTree{t1, t2, t3, HashPair(t1, t2), HashPair(t3, t3), root};
    EXPECT_EQ(block.vMerkleTree, expectedTree);

    std::vector<uint256> branch = block.GetMerkleBranch(2);
    // Index 2 has no right neighbour, so its sibling is t3 itself. One level up it is at index 1,
    // whose sibling is the node over t1 and t2.
    EXPECT_EQ(branch, (std::vector<uint256>{t3, HashPair(t1, t2)}));
    // The index bits pick the side at each level. For 2, binary 10, the low bit 0 keeps the
    // running hash on the left, and the next bit 1 puts it on the right of HashPair(t1, t2).
    EXPECT_EQ(CBlock::CheckMerkleBranch(t3, branch, 2), root);
    // A position of -1 yields zero instead of a hash, so it can't match a real root.
    EXPECT_EQ(CBlock::CheckMerkleBranch(t3, branch, -1), uint256(0));
    // Index 0 would keep the running hash on the left at the second level as well, and the swapped
    // pair gives another root.
    EXPECT_NE(CBlock::CheckMerkleBranch(t3, branch, 0), root);
}

// Every position of trees of many shapes proves itself against the root, and
// only at its own position.
TEST(CoreTest, MerkleBranchesOfEveryShape)
{
    // Sizes 1 to 17 take in full trees, odd counts on several levels, and the step from 16 to 17
    // that adds a level: 17, 9, 5, 3, 2, 1 nodes make a branch of five.
    for (size_t nTx = 1; nTx <= 17; nTx++) {
        CBlock block = BlockOf(nTx);
        const uint256 root = block.BuildMerkleTree();
        for (size_t i = 0; i < nTx; i++) {
            SCOPED_TRACE(testing::Message() << nTx << " transactions, index " << i);
            std::vector<uint256> branch = block.GetMerkleBranch((int)i);
            const uint256 txid = block.vtx[i].GetHash();
            EXPECT_EQ(CBlock::CheckMerkleBranch(txid, branch, (int)i), root);
            // The last index is left out because a self-paired leaf proves the next position too:
            // with three transactions, t3 gives the same root at index 2 and at index 3.
            if (i + 1 < nTx) {
                EXPECT_NE(CBlock::CheckMerkleBranch(txid, branch, (int)i + 1), root);
            }
        }
    }
}

TEST(CoreTest, MerkleBranchOutsideBlockOrWithStaleCache)
{
    CBlock block = BlockOf(3);
    block.BuildMerkleTree();
    // Indexes outside 0 to 2 give an empty branch. A block of one transaction gives the same for
    // index 0, so emptiness alone does not tell a caller that the index was bad.
    EXPECT_TRUE(block.GetMerkleBranch(-1).empty());
    EXPECT_TRUE(block.GetMerkleBranch(3).empty());
    EXPECT_TRUE(block.GetMerkleBranch(1 << 30).empty());

    // Transactions added after the tree was built: the branch is taken from a
    // rebuilt tree, not read past the old one.
    block.vtx.push_back(TxWithTime(5000));
    block.vtx.push_back(TxWithTime(5001));
    // Taken before BuildMerkleTree is called again below, so GetMerkleBranch itself has to notice
    // that the cache covers three transactions and the block has five.
    std::vector<uint256> branch = block.GetMerkleBranch(4);
    EXPECT_EQ(CBlock::CheckMerkleBranch(block.vtx[4].GetHash(), branch, 4), block.BuildMerkleTree());
}

TEST(CoreTest, ProofOfStakeAndTransactionTimes)
{
    CBlock pow = BlockOf(0);
    // With no transactions there is no time to compare, and the maximum is 0.
    EXPECT_EQ(pow.GetMaxTransactionTime(), 0);

    std::vector<CTxOut> coinbaseOut{CTxOut(0, CScript())};
    pow.vtx.push_back(CTransaction(1, 300, {CTxIn()}, coinbaseOut, 0, ""));
    EXPECT_TRUE(pow.IsProofOfWork());
    EXPECT_FALSE(pow.IsProofOfStake());
    // A proof-of-work block answers with a null outpoint and time 0 rather than failing, so
    // callers must test for the null outpoint.
    EXPECT_TRUE(pow.GetProofOfStake().first.IsNull());
    EXPECT_EQ(pow.GetProofOfStake().second, 0u);

    CBlock pos = pow;
    CTxOut emptyOut;
    emptyOut.SetEmpty();
    const COutPoint stake(uint256(99), 3);
    // The coinstake must be the second transaction, after the coinbase copied from pow. Its time
    // of 200 is lower than the coinbase's 300, which lets the checks below tell the two apart.
    pos.vtx.push_back(CTransaction(1, 200, {CTxIn(stake)}, {emptyOut, CTxOut(COIN, OpTrue())}, 0, ""));
    EXPECT_TRUE(pos.IsProofOfStake());
    EXPECT_FALSE(pos.IsProofOfWork());
    EXPECT_EQ(pos.GetProofOfStake().first, stake);
    // The time is the coinstake's own, not the coinbase's or the header's.
    EXPECT_EQ(pos.GetProofOfStake().second, 200u);
    // The largest time wins, not the last one: 300 from the coinbase over 200.
    EXPECT_EQ(pos.GetMaxTransactionTime(), 300);

    // A coinstake in any place but the second is not a proof of stake.
    CBlock third = pow;
    // An ordinary transaction takes the second place and pushes the coinstake to the third. Its
    // time of 1577836800 is then the largest in the block.
    third.vtx.push_back(SampleTx());
    third.vtx.push_back(pos.vtx[1]);
    EXPECT_TRUE(third.IsProofOfWork());
    EXPECT_EQ(third.GetMaxTransactionTime(), 1577836800);
}

TEST(CoreTest, BlockText)
{
    CBlock block = BlockOf(1);
    block.nVersion = 7;
    block.nTime = 5;
    block.nBits = 0xabc;
    block.nNonce = 9;
    block.vchBlockSig = {0xde, 0xad};

    // Used for both expectations below: building the tree leaves the header alone, so the merkle
    // root stays zero and the block hash doesn't change. The bits are padded to eight hex digits,
    // so 0xabc prints as 00000abc.
    const std::string head = "CBlock(hash=" + block.GetHash().ToString() + ", ver=7, hashPrevBlock=" +
                             std::string(64, '0') + ", hashMerkleRoot=" + std::string(64, '0') +
                             ", nTime=5, nBits=00000abc, nNonce=9, vtx=1, vchBlockSig=dead)\n" + "  " +
                             block.vtx[0].ToString() + "\n";
    // The cache is printed as it stands: empty before the tree is built.
    EXPECT_EQ(block.ToString(), head + "  vMerkleTree: \n");
    block.BuildMerkleTree();
    // Each cached hash is printed with a space before it, hence two spaces after the colon. A
    // one-transaction tree has a single entry, the txid.
    EXPECT_EQ(block.ToString(), head + "  vMerkleTree:  " + block.vtx[0].GetHash().ToString() + "\n");
}
