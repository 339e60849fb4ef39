// Fuzz target: the server's reading of HTTP requests over arbitrary bytes.
//
// Requests are read one after another as on a kept-alive connection. Each
// read respects the caps: header names lower-case and trimmed, values
// trimmed, no line or header count beyond its limit, a body of exactly the
// declared length (at most the largest accepted) or none at all, and a
// "connection" value of "close" or "keep-alive" on every framed message.
#include "rpcprotocol.h"

#include "fuzz_check.h"
#include "util.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

static bool Trimmed(const std::string& str)
{
    return str.empty() || (!std::isspace(static_cast<unsigned char>(str.front())) &&
                           !std::isspace(static_cast<unsigned char>(str.back())));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using fuzzcheck::Require;
    fuzzcheck::TargetName() = "http_request";
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));

    for (int nRequest = 0; nRequest < 16; nRequest++) {
        int nProto = 0;
        std::string strMethod, strURI;
        if (!ReadHTTPRequestLine(stream, nProto, strMethod, strURI))
            break;
        Require(strMethod == "GET" || strMethod == "POST", "method");
        Require(!strURI.empty() && strURI[0] == '/' && strURI.size() <= MAX_HTTP_LINE, "uri");
        Require(nProto >= 0, "protocol version");

        std::map<std::string, std::string> mapHeaders;
        std::string strBody;
        int nStatus = ReadHTTPMessage(stream, mapHeaders, strBody, nProto);
        Require(nStatus == HTTP_OK || nStatus == HTTP_INTERNAL_SERVER_ERROR || nStatus == HTTP_MESSAGE_UNREADABLE,
                "status");
        Require(mapHeaders.size() <= MAX_HTTP_HEADERS + 1, "header count");
        for (const auto& header : mapHeaders) {
            Require(header.first.size() <= MAX_HTTP_LINE && header.second.size() <= MAX_HTTP_LINE, "header size");
            Require(Trimmed(header.first) && Trimmed(header.second), "header not trimmed");
            for (char c : header.first)
                Require(!(c >= 'A' && c <= 'Z'), "header name not lower case");
        }
        if (nStatus != HTTP_OK) {
            Require(strBody.empty(), "body of a refused message");
            if (nStatus == HTTP_MESSAGE_UNREADABLE)
                Require(stream.bad(), "unreadable message on a good stream");
            break;
        }
        const std::string& strConnection = mapHeaders["connection"];
        Require(strConnection == "close" || strConnection == "keep-alive", "connection value");
        Require(strBody.size() <= MAX_HTTP_BODY, "body beyond the limit");
        auto it = mapHeaders.find("content-length");
        if (it == mapHeaders.end() || strBody.empty())
            continue;
        // The body has exactly the declared length.
        Require(strBody.size() == static_cast<size_t>(atoi64(it->second)), "body length differs from the declared one");
    }
    return 0;
}
