// rpc_test_util.h - calling commands through the command table in tests:
// the result of a call, the error object a failing call throws, the member
// names of a result in order; known keys, addresses and a known transaction.
#ifndef KOVRELD_TESTS_RPC_TEST_UTIL_H
#define KOVRELD_TESTS_RPC_TEST_UTIL_H

#include "json.h"
#include "rpcserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// Failures show values as their JSON text.
namespace json {
inline void PrintTo(const Value& value, std::ostream* os)
{
    *os << Write(value);
}
} // namespace json

namespace rpctest {

// The command's result, called through the command table as the server
// calls it (a failure throws its JSON error object).
inline json::Value Call(const std::string& strMethod, const json::Array& params = json::Array())
{
    return tableRPC.execute(strMethod, params);
}

// The JSON error object a call fails with; fails the test when it returns.
inline json::Object CallError(const std::string& strMethod, const json::Array& params = json::Array())
{
    try {
        tableRPC.execute(strMethod, params);
    } catch (const json::Object& error) {
        return error;
    }
    ADD_FAILURE() << strMethod << " did not fail";
    return json::Object();
}

inline void ExpectError(const json::Object& error, int nCode, const std::string& strMessage)
{
    EXPECT_EQ(json::find_value(error, "code").get_int(), nCode);
    EXPECT_EQ(json::find_value(error, "message").get_str(), strMessage);
}

// The help text a handler throws when asked for help.
inline std::string HelpText(rpcfn_type actor)
{
    try {
        actor(json::Array(), true);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The member names of an object, in order, repeated names included.
inline std::vector<std::string> Names(const json::Object& obj)
{
    std::vector<std::string> vNames;
    for (const json::Pair& pair : obj)
        vNames.push_back(pair.first);
    return vNames;
}

// The object without the named members (every occurrence).
inline json::Object Without(json::Object obj, const std::vector<std::string>& vNames)
{
    json::Object result;
    for (json::Pair& pair : obj)
        if (std::find(vNames.begin(), vNames.end(), pair.first) == vNames.end())
            result.push_back(std::move(pair));
    return result;
}

// Known values, worked out independently of this code from the serialized
// forms (main network prefixes): three public keys (the generator point
// and its double and triple) with their addresses, and one transaction with
// its bytes and its view.
namespace known {

inline const std::string G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
inline const std::string G2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
inline const std::string G3 = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
inline const std::string ADDR_G = "NWbEjugszdRCVHaaX1mDXVqgUr6Yk1uQ8U";
inline const std::string ADDR_G2 = "NLXKsmpPv1mAHQXAApEdymaqJjHzyC2iWF";
inline const std::string ADDR_G3 = "NXPLQwXpUmLUJyqE1i1hQDkB4obp2s6bTy";

// A transaction with a multisignature, a script-hash, a data-carrier and a
// key-hash output, whose input spends output 4294967295.
inline const std::string KNOWN_TX_HEX =
    "01000000102f6859013333333333333333333333333333333333333333333333333333333333333333ffffffff04510105000500000004"
    "a0252600000000004751210279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f817982102c6047f9441ed7d6d"
    "3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee552ae010000000000000017a9144c72901bbfedcb86eef17d0e94b36dbc3c9f"
    "3912870000000000000000066a04deadbeef301b0f00000000001976a91406afd46bcdfd22ef94ac122aa11f241244a37ecc88ac4d0000"
    "0000";
inline const std::string KNOWN_TX_JSON =
    "{\"txid\":\"9143364c1729f3bea8cbc7c66abf24b4c8ed84b3b24814dcad99b613edc38933\",\"version\":1,"
    "\"time\":1500000016,\"locktime\":77,"
    "\"vin\":[{\"txid\":\"3333333333333333333333333333333333333333333333333333333333333333\",\"vout\":4294967295,"
    "\"scriptSig\":{\"asm\":\"1 5 0\",\"hex\":\"51010500\"},\"sequence\":5}],"
    "\"vout\":[{\"value\":2.50000000,\"n\":0,\"scriptPubKey\":{\"asm\":\"1 " + G + " " + G2 + " 2 OP_CHECKMULTISIG\","
    "\"reqSigs\":1,\"type\":\"multisig\",\"addresses\":[\"" + ADDR_G + "\",\"" + ADDR_G2 + "\"]}},"
    "{\"value\":0.00000100,\"n\":1,\"scriptPubKey\":{\"asm\":"
    "\"OP_HASH160 4c72901bbfedcb86eef17d0e94b36dbc3c9f3912 OP_EQUAL\",\"reqSigs\":1,\"type\":\"scripthash\","
    "\"addresses\":[\"DC7K8osnvgwgGjXxD6ESTthghbJSkzbTxj\"]}},"
    "{\"value\":0.00000000,\"n\":2,\"scriptPubKey\":{\"asm\":\"OP_RETURN -1874767326\",\"type\":\"nulldata\"}},"
    "{\"value\":0.99000000,\"n\":3,\"scriptPubKey\":{\"asm\":"
    "\"OP_DUP OP_HASH160 06afd46bcdfd22ef94ac122aa11f241244a37ecc OP_EQUALVERIFY OP_CHECKSIG\",\"reqSigs\":1,"
    "\"type\":\"pubkeyhash\",\"addresses\":[\"" + ADDR_G2 + "\"]}}],\"tx-comment\":\"\"}";

} // namespace known

} // namespace rpctest

#endif // KOVRELD_TESTS_RPC_TEST_UTIL_H
