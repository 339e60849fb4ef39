// Fuzz target: the command-line client (CommandLineRPC) from its words to
// what it prints, against a server of this process on 127.0.0.1 whose side
// of the connection (loopback_peer.h) sends the input's bytes as the reply:
// the conversion of parameter words (RPCConvertValues), the status line
// (ReadHTTPStatus), the headers and body and the reply object (CallRPC), and
// the exit code and output.
//
// Input: byte 0 gives the number of words (its value modulo 6); byte 1 picks
// the method from a list of names, or, past the list, leaves the method to
// the words (leading words that start with "-" are then skipped as options).
// Each word ends at a NUL byte; after the last one, the rest of the input is
// everything the server sends.
//
// Properties, against a reading of the words and of the reply written here
// from the descriptions of the client and of the HTTP readers (rpcclient.h,
// rpcprotocol.h):
//  - the exit code and the text printed: one line on standard output for
//    exit code 0 (nothing for a null or empty result), one line starting
//    with "error: " on standard error otherwise; for a reply that gets that
//    far, the code of its error object, or its result;
//  - a word at a position the conversion table lists is sent as the JSON it
//    reads as, any other as a string; a listed word that is no JSON fails
//    before any connection with "Error parsing JSON:" and the word;
//  - the request sent is "POST / HTTP/1.1" with the credentials, a
//    Content-Length equal to its body, and the body the request object of
//    the method, the parameters and id 1, in compact JSON and a line feed;
//  - the client always ends its connection.
#include "fuzz_check.h"
#include "loopback_peer.h"

#include "json.h"
#include "rpcclient.h"
#include "rpcprotocol.h"
#include "util.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using fuzzcheck::Require;
using fuzzpeer::Bytes;
using namespace json;

namespace {

// The methods the conversion table names, and two it does not.
const char* const METHODS[] = {
    "stop", "getaddednodeinfo", "sendtoaddress", "settxfee", "getreceivedbyaddress", "getreceivedbyaccount",
    "listreceivedbyaddress", "listreceivedbyaccount", "getbalance", "getblock", "getblockbynumber",
    "getblockhash", "move", "sendfrom", "listtransactions", "listaccounts", "walletpassphrase",
    "getblocktemplate", "listsinceblock", "sendalert", "sendmany", "reservebalance", "addmultisigaddress",
    "listunspent", "getrawtransaction", "createrawtransaction", "signrawtransaction", "keypoolrefill",
    "importprivkey", "checkkernel", "getinfo", "help",
};
const size_t NMETHODS = sizeof(METHODS) / sizeof(METHODS[0]);

// "u:p" in Base64.
const char* const AUTHORIZATION = "Basic dTpw";

// What the client should do.
struct CExpected {
    bool fConnects = false;
    int nExit = -1;        // -1: not settled by the model
    std::string strText;   // the line printed (without its line feed)
    bool fTextKnown = false;
    std::string strRequestBody;
};

// The server's reply as the client reads it from a socket: a line ends at
// its line feed; the end of the stream, or a line over MAX_HTTP_LINE bytes,
// leaves the stream bad, and a bad stream after the headers means no body.
struct CReply {
    int nStatus = 0;
    std::string strBody;
};

CReply ReadReply(const Bytes& r)
{
    size_t nPos = 0;
    bool fBad = false;
    // False for an overlong line.
    auto ReadLine = [&](std::string& str) {
        str.clear();
        while (!fBad) {
            if (nPos == r.size()) {
                fBad = true;
                break;
            }
            const char c = static_cast<char>(r[nPos++]);
            if (c == '\n')
                return true;
            if (str.size() >= MAX_HTTP_LINE) {
                fBad = true;
                return false;
            }
            str.push_back(c);
        }
        return true;
    };
    // Decimal digits at the start, clamped to the int range.
    auto Digits = [](const std::string& str, size_t nStart) {
        int64_t n = 0;
        for (size_t i = nStart; i < str.size() && str[i] >= '0' && str[i] <= '9'; i++)
            n = std::min<int64_t>(INT_MAX, n * 10 + (str[i] - '0'));
        return static_cast<int>(n);
    };

    CReply reply;
    std::string strLine;
    if (!ReadLine(strLine)) {
        reply.nStatus = HTTP_INTERNAL_SERVER_ERROR;
    } else {
        const size_t nSpace = strLine.find(' ');
        if (nSpace == std::string::npos)
            reply.nStatus = HTTP_INTERNAL_SERVER_ERROR;
        else
            reply.nStatus = Digits(strLine, nSpace + 1);
    }

    int64_t nLen = 0;
    for (size_t nLines = 0; !fBad; nLines++) {
        if (!ReadLine(strLine) || strLine.empty() || strLine == "\r")
            break;
        if (nLines >= MAX_HTTP_HEADERS) {
            fBad = true;
            break;
        }
        const size_t nColon = strLine.find(':');
        if (nColon == std::string::npos)
            continue;
        auto Trim = [](const std::string& str) {
            const char* const WHITE = " \t\r\n\v\f";
            const size_t nBegin = str.find_first_not_of(WHITE);
            return nBegin == std::string::npos
                       ? std::string()
                       : str.substr(nBegin, str.find_last_not_of(WHITE) - nBegin + 1);
        };
        std::string strName = Trim(strLine.substr(0, nColon));
        for (char& c : strName)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (strName != "content-length")
            continue;
        // An optional sign and decimal digits, up to a NUL or any other
        // byte; beyond the int range, the nearest int.
        const std::string strValue = Trim(strLine.substr(nColon + 1));
        size_t i = 0;
        const bool fNegative = i < strValue.size() && strValue[i] == '-';
        if (i < strValue.size() && (strValue[i] == '-' || strValue[i] == '+'))
            i++;
        nLen = 0;
        for (; i < strValue.size() && strValue[i] >= '0' && strValue[i] <= '9'; i++)
            nLen = std::min<int64_t>(int64_t{INT_MAX} + 1, nLen * 10 + (strValue[i] - '0'));
        nLen = fNegative ? std::max<int64_t>(INT_MIN, -nLen) : std::min<int64_t>(INT_MAX, nLen);
    }
    if (!fBad && nLen > 0 && nLen <= MAX_HTTP_BODY) {
        reply.strBody.assign(reinterpret_cast<const char*>(r.data()) + nPos,
                             std::min<size_t>(nLen, r.size() - nPos));
        reply.strBody.resize(nLen, '\0');
    }
    return reply;
}

CExpected Expect(const std::vector<std::string>& vArgs, const Bytes& vReply)
{
    CExpected e;
    auto Fail = [&](const std::string& strError) {
        e.nExit = 87;
        e.strText = "error: " + strError;
        e.fTextKnown = true;
        return e;
    };
    size_t nMethod = 0;
    while (nMethod < vArgs.size() && !vArgs[nMethod].empty() && vArgs[nMethod][0] == '-')
        nMethod++;
    if (nMethod == vArgs.size())
        return Fail("too few parameters");
    const std::string& strMethod = vArgs[nMethod];
    Array params;
    for (size_t i = nMethod + 1; i < vArgs.size(); i++) {
        if (!rpcCvtTable.convert(strMethod, static_cast<int>(i - nMethod - 1))) {
            params.push_back(vArgs[i]);
            continue;
        }
        Value value;
        if (!Read(vArgs[i], value))
            return Fail("Error parsing JSON:" + vArgs[i]);
        params.push_back(value);
    }
    Object request;
    request.emplace_back("method", strMethod);
    request.emplace_back("params", params);
    request.emplace_back("id", 1);
    e.fConnects = true;
    e.strRequestBody = Write(request) + "\n";

    const CReply reply = ReadReply(vReply);
    if (reply.nStatus == HTTP_UNAUTHORIZED)
        return Fail("incorrect rpcuser or rpcpassword (authorization failed)");
    if (reply.nStatus > HTTP_BAD_REQUEST && reply.nStatus != HTTP_NOT_FOUND &&
        reply.nStatus != HTTP_INTERNAL_SERVER_ERROR)
        return Fail("server returned HTTP error " + std::to_string(reply.nStatus));
    if (reply.strBody.empty())
        return Fail("no response from server");
    Value valReply;
    if (!Read(reply.strBody, valReply))
        return Fail("couldn't parse reply from server");
    if (valReply.type() != obj_type) {
        e.nExit = 87; // the JSON library's type error
        return e;
    }
    if (valReply.get_obj().empty())
        return Fail("expected reply to have result, error and id properties");
    const Value& result = find_value(valReply.get_obj(), "result");
    const Value& error = find_value(valReply.get_obj(), "error");
    if (!error.is_null()) {
        const Value code = error.type() == obj_type ? find_value(error.get_obj(), "code") : Value();
        if (code.type() != int_type || code.is_uint64() || code.get_int64() < INT_MIN || code.get_int64() > INT_MAX) {
            e.nExit = 87; // a type or range error of the JSON library
            return e;
        }
        const int64_t nCode = code.get_int64();
        e.nExit = nCode == INT_MIN ? INT_MAX : static_cast<int>(nCode < 0 ? -nCode : nCode);
        e.strText = "error: " + Write(error);
        e.fTextKnown = true;
        return e;
    }
    e.nExit = 0;
    e.fTextKnown = true;
    if (result.type() == str_type)
        e.strText = result.get_str();
    else if (!result.is_null())
        e.strText = WriteIndented(result);
    return e;
}

// Checks the request text the server received.
void CheckRequest(const std::string& strRequest, const std::string& strBody)
{
    const size_t nEnd = strRequest.find("\r\n\r\n");
    Require(nEnd != std::string::npos, "request without the end of its headers");
    const std::string strHead = strRequest.substr(0, nEnd + 2);
    Require(strHead.compare(0, 17, "POST / HTTP/1.1\r\n") == 0, "request line");
    Require(strHead.find(std::string("\r\nAuthorization: ") + AUTHORIZATION + "\r\n") != std::string::npos,
            "credentials");
    Require(strHead.find("\r\nContent-Length: " + std::to_string(strRequest.size() - nEnd - 4) + "\r\n") !=
                std::string::npos,
            "Content-Length differs from the body");
    Require(strRequest.substr(nEnd + 4) == strBody, "request body");
}

// Captures what a call writes to standard output and standard error (the
// stdio streams, not the descriptors: the sanitizers' reports still show).
class CCaptureStdio
{
public:
    CCaptureStdio() : savedOut(stdout), savedErr(stderr)
    {
        stdout = open_memstream(&pOut, &nOut);
        stderr = open_memstream(&pErr, &nErr);
        Require(stdout != nullptr && stderr != nullptr, "cannot capture the output");
    }
    void Finish(std::string& strOut, std::string& strErr)
    {
        fclose(stdout);
        fclose(stderr);
        stdout = savedOut;
        stderr = savedErr;
        strOut.assign(pOut, nOut);
        strErr.assign(pErr, nErr);
        free(pOut);
        free(pErr);
    }

private:
    FILE* savedOut;
    FILE* savedErr;
    char* pOut = nullptr;
    char* pErr = nullptr;
    size_t nOut = 0;
    size_t nErr = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "rpc_client";
    // Never destroyed: its thread runs until the process ends.
    static fuzzpeer::CLoopbackPeer* pserver = [] {
        fuzzpeer::CLoopbackPeer* p = new fuzzpeer::CLoopbackPeer();
        mapArgs["-rpcuser"] = "u";
        mapArgs["-rpcpassword"] = "p";
        mapArgs["-rpcconnect"] = "127.0.0.1";
        mapArgs["-rpcport"] = std::to_string(p->Service().GetPort());
        return p;
    }();
    if (size < 2)
        return 0;

    std::vector<std::string> vArgs;
    if (data[1] < NMETHODS)
        vArgs.push_back(METHODS[data[1]]);
    size_t nPos = 2;
    for (int n = data[0] % 6; n > 0; n--) {
        size_t nEnd = nPos;
        while (nEnd < size && data[nEnd] != 0)
            nEnd++;
        vArgs.emplace_back(reinterpret_cast<const char*>(data) + nPos, nEnd - nPos);
        nPos = std::min(size, nEnd + 1);
    }
    const Bytes vReply(data + nPos, data + size);
    const CExpected expected = Expect(vArgs, vReply);

    std::vector<char*> argv;
    std::string strProgram = "Kovreld";
    argv.push_back(&strProgram[0]);
    for (std::string& str : vArgs)
        argv.push_back(&str[0]);
    argv.push_back(nullptr);

    pserver->Start(vReply);
    std::string strOut, strErr;
    CCaptureStdio capture;
    const int nExit = CommandLineRPC(static_cast<int>(argv.size() - 1), argv.data());
    capture.Finish(strOut, strErr);
    const fuzzpeer::CSession session = pserver->Finish();

    Require(session.fConnected == expected.fConnects, "connected when it should not, or the other way round");
    if (session.fConnected) {
        Require(session.fEnded, "the client left its connection open");
        // After a reset (the client closed with reply bytes it did not read)
        // the end of its request may be lost on the way.
        if (!session.fReset)
            CheckRequest(std::string(session.vReceived.begin(), session.vReceived.end()), expected.strRequestBody);
    }
    if (expected.nExit >= 0)
        Require(nExit == expected.nExit, "exit code");
    const std::string& strPrinted = nExit == 0 ? strOut : strErr;
    Require((nExit == 0 ? strErr : strOut).empty(), "output on the wrong stream");
    if (nExit != 0)
        Require(strPrinted.compare(0, 7, "error: ") == 0, "a failure without \"error: \"");
    if (expected.fTextKnown) {
        // Printed with "%s\n": a NUL byte ends the text.
        const std::string strText = expected.strText.substr(0, expected.strText.find('\0'));
        Require(strPrinted == (expected.strText.empty() ? std::string() : strText + "\n"), "printed text");
    } else {
        Require(!strPrinted.empty() && strPrinted.back() == '\n' &&
                    strPrinted.find('\n') == strPrinted.size() - 1,
                "not one line");
    }
    return 0;
}
