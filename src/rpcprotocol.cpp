// rpcprotocol.cpp - HTTP and JSON-RPC framing (see rpcprotocol.h).
#include "rpcprotocol.h"

#include "util.h"

#include <algorithm>
#include <climits>
#include <vector>

// ---------------------------------------------------------------------------
// Writers

std::string HTTPPost(const std::string& strMsg, const std::map<std::string, std::string>& mapRequestHeaders)
{
    std::string str;
    str.reserve(256 + strMsg.size());
    str += "POST / HTTP/1.1\r\n";
    str += "User-Agent: Kovrel-json-rpc/" + FormatFullVersion() + "\r\n";
    str += "Host: 127.0.0.1\r\n";
    str += "Content-Type: application/json\r\n";
    str += "Content-Length: " + std::to_string(strMsg.size()) + "\r\n";
    str += "Connection: close\r\n";
    str += "Accept: application/json\r\n";
    for (const auto& item : mapRequestHeaders)
        str += item.first + ": " + item.second + "\r\n";
    str += "\r\n";
    str += strMsg;
    return str;
}

static std::string HTTPDate()
{
    return DateTimeStrFormat("%a, %d %b %Y %H:%M:%S +0000", GetTime());
}

// The body of the 401 page; its length is the Content-Length written.
static const char STR_401_BODY[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\r\n"
    "\"http://www.w3.org/TR/1999/REC-html401-19991224/loose.dtd\">\r\n"
    "<HTML>\r\n"
    "<HEAD>\r\n"
    "<TITLE>Error</TITLE>\r\n"
    "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=ISO-8859-1'>\r\n"
    "</HEAD>\r\n"
    "<BODY><H1>401 Unauthorized.</H1></BODY>\r\n"
    "</HTML>\r\n";
static_assert(sizeof(STR_401_BODY) - 1 == 296, "the 401 page's body is 296 bytes");

static const char* HTTPReason(int nStatus)
{
    switch (nStatus) {
    case HTTP_OK: return "OK";
    case HTTP_BAD_REQUEST: return "Bad Request";
    case HTTP_FORBIDDEN: return "Forbidden";
    case HTTP_NOT_FOUND: return "Not Found";
    case HTTP_INTERNAL_SERVER_ERROR: return "Internal Server Error";
    }
    return "";
}

std::string HTTPReply(int nStatus, const std::string& strMsg, bool keepalive)
{
    if (nStatus == HTTP_UNAUTHORIZED) {
        return "HTTP/1.0 401 Authorization Required\r\n"
               "Date: " + HTTPDate() + "\r\n"
               "Server: Kovrel-json-rpc/" + FormatFullVersion() + "\r\n"
               "WWW-Authenticate: Basic realm=\"jsonrpc\"\r\n"
               "Content-Type: text/html\r\n"
               "Content-Length: " + std::to_string(sizeof(STR_401_BODY) - 1) + "\r\n"
               "\r\n" +
               std::string(STR_401_BODY, sizeof(STR_401_BODY) - 1);
    }
    std::string str;
    str.reserve(256 + strMsg.size());
    str += "HTTP/1.1 " + std::to_string(nStatus) + " " + HTTPReason(nStatus) + "\r\n";
    str += "Date: " + HTTPDate() + "\r\n";
    str += keepalive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    str += "Content-Length: " + std::to_string(strMsg.size()) + "\r\n";
    str += "Content-Type: application/json\r\n";
    str += "Server: Kovrel-json-rpc/" + FormatFullVersion() + "\r\n";
    str += "\r\n";
    str += strMsg;
    return str;
}

std::string JSONRPCRequest(const std::string& strMethod, const json::Array& params, const json::Value& id)
{
    json::Object request;
    request.reserve(3);
    request.emplace_back("method", strMethod);
    request.emplace_back("params", params);
    request.emplace_back("id", id);
    std::string str = json::Write(request);
    str.push_back('\n');
    return str;
}

json::Object JSONRPCReplyObj(const json::Value& result, const json::Value& error, const json::Value& id)
{
    json::Object reply;
    reply.reserve(3);
    reply.emplace_back("result", error.is_null() ? result : json::Value());
    reply.emplace_back("error", error);
    reply.emplace_back("id", id);
    return reply;
}

std::string JSONRPCReply(const json::Value& result, const json::Value& error, const json::Value& id)
{
    // The text of JSONRPCReplyObj, written member by member so that a large
    // result is not copied into the object first.
    std::string str = "{\"result\":";
    json::Write(error.is_null() ? result : json::Value::null, str);
    str += ",\"error\":";
    json::Write(error, str);
    str += ",\"id\":";
    json::Write(id, str);
    str += "}\n";
    return str;
}

json::Object JSONRPCError(int code, const std::string& message)
{
    json::Object error;
    error.reserve(2);
    error.emplace_back("code", code);
    error.emplace_back("message", message);
    return error;
}

// ---------------------------------------------------------------------------
// Readers

// Reads one line up to its line feed, which is removed; at the end of the
// stream, what came before it (a failed stream gives an empty line). False,
// with the stream marked bad, when the line runs past MAX_HTTP_LINE bytes.
static bool ReadHTTPLine(std::istream& stream, std::string& str)
{
    str.clear();
    char c;
    while (stream.get(c)) {
        if (c == '\n')
            return true;
        if (str.size() >= MAX_HTTP_LINE) {
            stream.setstate(std::ios::badbit);
            return false;
        }
        str.push_back(c);
    }
    return true;
}

// Splits at every single blank; consecutive blanks give empty words.
static std::vector<std::string> SplitWords(const std::string& str)
{
    std::vector<std::string> vWords;
    size_t nStart = 0;
    while (true) {
        size_t nSpace = str.find(' ', nStart);
        if (nSpace == std::string::npos) {
            vWords.push_back(str.substr(nStart));
            return vWords;
        }
        vWords.push_back(str.substr(nStart, nSpace - nStart));
        nStart = nSpace + 1;
    }
}

// The leading decimal integer of str (white space and a sign first; none
// gives 0), clamped to the int range: the content length.
static int ParseIntClamped(const std::string& str)
{
    int64 n = atoi64(str);
    return static_cast<int>(std::max<int64>(INT_MIN, std::min<int64>(INT_MAX, n)));
}

// The decimal digits at the start of str (no white space or sign before
// them; none gives 0), clamped to the int range: the status and the
// protocol minor version. Only the content length takes a sign.
static int LeadingDigitsClamped(const std::string& str)
{
    int64 n = 0;
    for (char c : str) {
        if (c < '0' || c > '9')
            break;
        n = std::min<int64>(INT_MAX, n * 10 + (c - '0'));
    }
    return static_cast<int>(n);
}

// The protocol minor version: the number after the first "HTTP/1." in str.
static int ProtocolMinor(const std::string& str)
{
    size_t nPos = str.find("HTTP/1.");
    if (nPos == std::string::npos)
        return 0;
    return LeadingDigitsClamped(str.substr(nPos + 7));
}

// Reads a request or status line and splits it into words; false for an
// overlong line or one of fewer than two words.
static bool ReadHTTPStartLine(std::istream& stream, std::string& str, std::vector<std::string>& vWords)
{
    if (!ReadHTTPLine(stream, str))
        return false;
    vWords = SplitWords(str);
    return vWords.size() >= 2;
}

bool ReadHTTPRequestLine(std::istream& stream, int& proto, std::string& http_method, std::string& http_uri)
{
    std::string str;
    std::vector<std::string> vWords;
    if (!ReadHTTPStartLine(stream, str, vWords))
        return false;

    http_method = vWords[0];
    if (http_method != "GET" && http_method != "POST")
        return false;

    http_uri = vWords[1];
    if (http_uri.empty() || http_uri[0] != '/')
        return false;

    proto = ProtocolMinor(vWords.size() > 2 ? vWords[2] : std::string());
    return true;
}

int ReadHTTPStatus(std::istream& stream, int& proto)
{
    std::string str;
    std::vector<std::string> vWords;
    if (!ReadHTTPStartLine(stream, str, vWords))
        return HTTP_INTERNAL_SERVER_ERROR;
    proto = ProtocolMinor(str);
    return LeadingDigitsClamped(vWords[1]);
}

static std::string Trim(const std::string& str)
{
    static const char* const WHITE = " \t\r\n\v\f";
    size_t nBegin = str.find_first_not_of(WHITE);
    if (nBegin == std::string::npos)
        return std::string();
    size_t nEnd = str.find_last_not_of(WHITE);
    return str.substr(nBegin, nEnd - nBegin + 1);
}

int ReadHTTPHeaders(std::istream& stream, std::map<std::string, std::string>& mapHeadersRet)
{
    int nLen = 0;
    std::string str;
    for (size_t nLines = 0;; nLines++) {
        if (!ReadHTTPLine(stream, str))
            break;
        if (str.empty() || str == "\r")
            break;
        if (nLines >= MAX_HTTP_HEADERS) {
            stream.setstate(std::ios::badbit);
            break;
        }
        size_t nColon = str.find(':');
        if (nColon == std::string::npos)
            continue;
        std::string strHeader = Trim(str.substr(0, nColon));
        for (char& c : strHeader)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        std::string strValue = Trim(str.substr(nColon + 1));
        if (strHeader == "content-length")
            nLen = ParseIntClamped(strValue);
        mapHeadersRet[strHeader] = std::move(strValue);
    }
    return nLen;
}

// Reads nLen bytes, growing the body one chunk at a time as bytes arrive;
// a stream that ends early leaves the rest zero bytes.
static void ReadHTTPBody(std::istream& stream, size_t nLen, std::string& strMessageRet)
{
    size_t nRead = 0;
    while (nRead < nLen) {
        size_t nChunk = std::min(HTTP_BODY_CHUNK, nLen - nRead);
        strMessageRet.resize(nRead + nChunk);
        stream.read(&strMessageRet[nRead], static_cast<std::streamsize>(nChunk));
        size_t nGot = static_cast<size_t>(stream.gcount());
        nRead += nGot;
        if (nGot < nChunk)
            break;
    }
    strMessageRet.resize(nLen);
}

int ReadHTTPMessage(std::istream& stream, std::map<std::string, std::string>& mapHeadersRet,
                    std::string& strMessageRet, int nProto)
{
    mapHeadersRet.clear();
    strMessageRet.clear();

    int nLen = ReadHTTPHeaders(stream, mapHeadersRet);
    if (stream.bad())
        return HTTP_MESSAGE_UNREADABLE;
    if (static_cast<unsigned int>(nLen) > MAX_HTTP_BODY)
        return HTTP_INTERNAL_SERVER_ERROR;

    if (nLen > 0)
        ReadHTTPBody(stream, static_cast<size_t>(nLen), strMessageRet);

    std::string& strConnection = mapHeadersRet["connection"];
    if (strConnection != "close" && strConnection != "keep-alive")
        strConnection = nProto >= 1 ? "keep-alive" : "close";

    return HTTP_OK;
}
