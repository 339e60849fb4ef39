// Tests of the node status and address utility commands through the command
// table: getinfo's members with and without a wallet and in each lock
// state, validateaddress and validatepubkey of foreign, owned and scripted
// destinations, and verifymessage's checks in their order.
#include "test_state.h"

#include "log_capture.h"
#include "rpc_test_util.h"
#include "rpc_wallet_fixture.h"

#include "base58.h"
#include "hash.h"
#include "key.h"
#include "main.h"
#include "rpcserver.h"
#include "rpcwallet.h"
#include "script.h"
#include "util.h"
#include "wallet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace json;
using rpctest::CallError;
using rpctest::CRPCWalletNode;
using rpctest::ExpectError;
using rpctest::HelpText;
using rpctest::Names;
using namespace rpctest::known;

namespace {

using rpctest::Call;

typedef std::vector<std::string> Strings;

// Members of getinfo in the order it writes them when no wallet is loaded. The test compares whole
// vectors, so a renamed, added, missing or moved member fails, and a new member has to be entered
// at its right place here.
const Strings INFO_NODE = {"version", "protocolversion", "blocks", "timeoffset", "moneysupply", "connections",
                           "proxy", "ip", "difficulty", "testnet", "paytxfee", "mininput", "errors"};

// Google Test builds a new fixture object for each test, so keys, labels and encryption given to
// the wallet in one test do not reach the wallet object of the next.
class RPCMiscTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    CRPCWalletNode wnode;
    // Has to stay below wnode: members are initialised in the order of their declaration, and this
    // reference is bound through wnode's pointer.
    CWallet& wallet = *wnode.pwallet;

    // The signed-message digest of strMessage.
    static uint256 MessageHash(const std::string& strMessage)
    {
        // The magic text goes in before the message, as two separately serialized strings.
        // verifymessage has to hash the same sequence, otherwise the key it recovers from the
        // signature would not belong to the signer's address.
        CHashWriter ss(SER_GETHASH, 0);
        ss << strMessageMagic;
        ss << strMessage;
        return ss.GetHash();
    }
};

} // namespace

TEST_F(RPCMiscTest, GetInfoMembersWithAndWithoutAWallet)
{
    // Clearing the global pointer is what makes the commands see a node without a wallet. The
    // wallet object itself lives on in the fixture, so the pointer can be set back further down.
    pwalletMain = nullptr;
    const Object info = Call("getinfo").get_obj();
    EXPECT_EQ(Names(info), INFO_NODE);
    EXPECT_EQ(find_value(info, "protocolversion"), Value(60012));
    // Compared with the node's own height instead of a literal, so the check does not depend on
    // how long the fixture's chain is.
    EXPECT_EQ(find_value(info, "blocks"), Value(nBestHeight));
    EXPECT_EQ(find_value(info, "testnet"), Value(false)) << "the regression-test network is no test network";
    EXPECT_EQ(find_value(info, "proxy"), Value(""));
    EXPECT_EQ(find_value(info, "ip"), Value("0.0.0.0"));
    EXPECT_EQ(find_value(info, "connections"), Value(0));
    EXPECT_EQ(Names(find_value(info, "difficulty").get_obj()), (Strings{"proof-of-work", "proof-of-stake"}));
    ExpectError(CallError("getinfo", {1}), RPC_MISC_ERROR, HelpText(&getinfo));

    pwalletMain = &wallet;
    // The wallet's members are interleaved with the node's and not appended: four follow
    // "protocolversion" and the two key pool members follow "testnet". That is why the full list
    // is spelled out instead of being built from INFO_NODE.
    Strings vWallet = {"version", "protocolversion", "walletversion", "balance", "newmint", "stake", "blocks",
                       "timeoffset", "moneysupply", "connections", "proxy", "ip", "difficulty", "testnet",
                       "keypoololdest", "keypoolsize", "paytxfee", "mininput", "errors"};
    const Object infoPlain = Call("getinfo").get_obj();
    EXPECT_EQ(Names(infoPlain), vWallet);
    EXPECT_EQ(find_value(infoPlain, "walletversion"), Value((int)FEATURE_LATEST));
    EXPECT_EQ(find_value(infoPlain, "keypoolsize"), Value(4)) << "3 and one more";

    // Encrypted: "unlocked_until" before "errors", 0 while locked.
    wnode.Encrypt("pass");
    vWallet.insert(vWallet.end() - 1, "unlocked_until");
    const Object infoLocked = Call("getinfo").get_obj();
    EXPECT_EQ(Names(infoLocked), vWallet);
    EXPECT_EQ(find_value(infoLocked, "unlocked_until"), Value(0));

    // With the clock held still, the end of the unlock period is exact: 1700000000 plus the 100
    // seconds asked for gives 1700000100.
    SetMockTime(1700000000);
    ASSERT_TRUE(Call("walletpassphrase", {"pass", 100}).is_null());
    EXPECT_EQ(find_value(Call("getinfo").get_obj(), "unlocked_until"), Value(1700000100));
}

TEST_F(RPCMiscTest, ValidateAddress)
{
    // This key is made outside the wallet, which therefore has no record of it. The argument true
    // asks for a compressed public key.
    CKey key;
    key.MakeNewKey(true);
    const CKeyID keyID = key.GetPubKey().GetID();
    const std::string strForeign = CBrenvoAddress(keyID).ToString();

    // Not the wallet's; blanks around the text are allowed.
    const Object foreign = Call("validateaddress", {"  " + strForeign + "\n"}).get_obj();
    // Comparing the written JSON pins the order, the types and the absence of further members in
    // one step. The address comes back without the blanks that surrounded the input.
    EXPECT_EQ(Write(foreign), "{\"isvalid\":true,\"address\":\"" + strForeign + "\",\"ismine\":false}");
    // Another network's address, a broken checksum, not a string.
    EXPECT_EQ(Write(Call("validateaddress", {ADDR_G})), "{\"isvalid\":false}");
    std::string strBroken = strForeign;
    // Swaps the sixth character for one that is certain to differ: an 'a' becomes 'b', anything
    // else becomes 'a'. Both letters belong to the Base58 alphabet, so the text still decodes and
    // it is the checksum that fails.
    strBroken[5] = strBroken[5] == 'a' ? 'b' : 'a';
    EXPECT_EQ(Write(Call("validateaddress", {strBroken})), "{\"isvalid\":false}");
    ExpectError(CallError("validateaddress", {1}), RPC_MISC_ERROR, "value is type int, expected str");
    ExpectError(CallError("validateaddress"), RPC_MISC_ERROR, HelpText(&validateaddress));

    // Without a wallet, nothing is the wallet's.
    CPubKey pubOwned;
    {
        LOCK(wallet.cs_wallet);
        pubOwned = wallet.GenerateNewKey();
        wallet.SetAddressBookName(pubOwned.GetID(), "savings");
    }
    const std::string strOwned = CBrenvoAddress(pubOwned.GetID()).ToString();
    pwalletMain = nullptr;
    // The label "savings" is already set at this point, yet no "account" appears, because labels
    // too are looked up in the wallet.
    EXPECT_EQ(Write(Call("validateaddress", {strOwned})),
              "{\"isvalid\":true,\"address\":\"" + strOwned + "\",\"ismine\":false}");
    pwalletMain = &wallet;
    EXPECT_EQ(Write(Call("validateaddress", {strOwned})),
              "{\"isvalid\":true,\"address\":\"" + strOwned + "\",\"ismine\":true,\"isscript\":false,\"pubkey\":\"" +
                  HexStr(pubOwned.begin(), pubOwned.end()) + "\",\"iscompressed\":true,\"account\":\"savings\"}");

    // A labelled address that is not the wallet's still shows its account.
    {
        LOCK(wallet.cs_wallet);
        wallet.SetAddressBookName(keyID, "friend");
    }
    // Only the names are compared here. "isscript" and "pubkey" stay away because they belong to
    // owned addresses, while the label alone is enough for "account".
    EXPECT_EQ(Names(Call("validateaddress", {strForeign}).get_obj()),
              (Strings{"isvalid", "address", "ismine", "account"}));

    // An owned 2-of-2 multisignature script address (both keys the
    // wallet's); then a plain pay-to-key-hash redeem script, which has no
    // "sigsrequired".
    CScript multisig, p2pkh;
    CPubKey pubOwned2;
    {
        LOCK(wallet.cs_wallet);
        pubOwned2 = wallet.GenerateNewKey();
        // The order of the two keys in the script decides the order of "addresses" in the reply
        // below: pubOwned first, then pubOwned2.
        multisig << OP_2 << pubOwned << pubOwned2 << OP_2 << OP_CHECKMULTISIG;
        p2pkh.SetDestination(pubOwned.GetID());
        // A script address holds only the hash of its script. The wallet must store the script
        // itself before the command can report its type, hex and keys.
        ASSERT_TRUE(wallet.AddCScript(multisig));
        ASSERT_TRUE(wallet.AddCScript(p2pkh));
        // Only the multisignature script gets a label, so the reply for p2pkh below ends without
        // "account".
        wallet.SetAddressBookName(multisig.GetID(), "joint");
    }
    const std::string strScript = CBrenvoAddress(multisig.GetID()).ToString();
    EXPECT_EQ(Write(Call("validateaddress", {strScript})),
              "{\"isvalid\":true,\"address\":\"" + strScript + "\",\"ismine\":true,\"isscript\":true,"
              "\"script\":\"multisig\",\"hex\":\"" + HexStr(multisig.begin(), multisig.end()) +
              "\",\"addresses\":[\"" + strOwned + "\",\"" + CBrenvoAddress(pubOwned2.GetID()).ToString() +
              "\"],\"sigsrequired\":2,\"account\":\"joint\"}");
    EXPECT_EQ(Names(Call("validateaddress", {CBrenvoAddress(p2pkh.GetID()).ToString()}).get_obj()),
              (Strings{"isvalid", "address", "ismine", "isscript", "script", "hex", "addresses"}));
}

TEST_F(RPCMiscTest, ValidatePubKey)
{
    // A 33-byte key whose first byte announces 65 bytes, and no key at all.
    EXPECT_EQ(Write(Call("validatepubkey", {"04" + G.substr(2)})), "{\"isvalid\":false}");
    EXPECT_EQ(Write(Call("validatepubkey", {""})), "{\"isvalid\":false}");
    // A valid key behind two characters that are not hex digits is refused with a plain "isvalid"
    // of false, not with an error.
    EXPECT_EQ(Write(Call("validatepubkey", {"zz" + G})), "{\"isvalid\":false}");

    // A foreign key, with a second parameter that is not read.
    const std::string strAddrG = CBrenvoAddress(CPubKey(ParseHex(G)).GetID()).ToString();
    EXPECT_EQ(Write(Call("validatepubkey", {G, 5})),
              "{\"isvalid\":true,\"address\":\"" + strAddrG + "\",\"iscompressed\":true,\"ismine\":false}");
    // Two parameters are accepted above, while a third brings the help text.
    ExpectError(CallError("validatepubkey", {G, 1, 2}), RPC_MISC_ERROR, HelpText(&validatepubkey));

    // An owned key: "iscompressed" twice.
    CPubKey pubOwned;
    {
        LOCK(wallet.cs_wallet);
        pubOwned = wallet.GenerateNewKey();
    }
    const std::string strHex = HexStr(pubOwned.begin(), pubOwned.end());
    const Object owned = Call("validatepubkey", {strHex}).get_obj();
    EXPECT_EQ(Names(owned),
              (Strings{"isvalid", "address", "iscompressed", "ismine", "isscript", "pubkey", "iscompressed"}));
    // Read by position because a lookup by name stops at the first match and would miss the second
    // "iscompressed". Counting from 0, the pair sits at 2 and 6, and "pubkey" at 5.
    EXPECT_EQ(owned[2].second, Value(true));
    EXPECT_EQ(owned[6].second, Value(true));
    EXPECT_EQ(owned[5].second, Value(strHex));
}

TEST_F(RPCMiscTest, VerifyMessage)
{
    CKey key;
    key.MakeNewKey(true);
    const std::string strAddress = CBrenvoAddress(key.GetPubKey().GetID()).ToString();
    std::vector<unsigned char> vchSig;
    // A compact signature lets the verifier recover the public key from signature and digest. No
    // key is passed to verifymessage; the recovered key's ID is compared with the one in the
    // address.
    ASSERT_TRUE(key.SignCompact(MessageHash("hello"), vchSig));
    const std::string strSig = EncodeBase64(vchSig.data(), vchSig.size());

    EXPECT_EQ(Call("verifymessage", {strAddress, strSig, "hello"}), Value(true));
    // A changed message changes the digest, so the signer's key is not recovered. The command
    // answers false and raises no error.
    EXPECT_EQ(Call("verifymessage", {strAddress, strSig, "hello!"}), Value(false));
    CKey other;
    other.MakeNewKey(false);
    // The signature is sound but leads back to the first key, whose ID is not the one in this
    // address.
    EXPECT_EQ(Call("verifymessage", {CBrenvoAddress(other.GetPubKey().GetID()).ToString(), strSig, "hello"}),
              Value(false));
    // 64 bytes recover nothing.
    EXPECT_EQ(Call("verifymessage", {strAddress, EncodeBase64(vchSig.data(), 64), "hello"}), Value(false));

    // The address is judged first, then the Base64.
    CScript script;
    script << OP_1;
    const std::string strScriptAddr = CBrenvoAddress(script.GetID()).ToString();
    // Both arguments are bad here: a script address and a signature that is not Base64. Getting
    // the address error shows which check runs first.
    ExpectError(CallError("verifymessage", {strScriptAddr, "!!!", "hello"}), RPC_TYPE_ERROR,
                "Address does not refer to key");
    ExpectError(CallError("verifymessage", {"nonsense", strSig, "hello"}), RPC_TYPE_ERROR, "Invalid address");
    // The address is good this time, so the check reaches the signature. Its length of four fits
    // Base64, but '!' is outside the alphabet.
    ExpectError(CallError("verifymessage", {strAddress, "ab!d", "hello"}), RPC_INVALID_ADDRESS_OR_KEY,
                "Malformed base64 encoding");
    ExpectError(CallError("verifymessage", {strAddress, strSig}), RPC_MISC_ERROR, HelpText(&verifymessage));
    ExpectError(CallError("verifymessage", {strAddress, strSig, 5}), RPC_MISC_ERROR,
                "value is type int, expected str");
}
