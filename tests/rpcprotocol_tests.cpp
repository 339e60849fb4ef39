// Tests of the RPC wire format: the request, reply and error texts byte for
// byte (the fixed 401 page included), the readers of request lines, status
// lines, headers and bodies with their limits and keep-alive defaults, and
// the plain-or-TLS stream device over real loopback sockets.
#include "rpcprotocol.h"

#include "util.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/iostreams/stream.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Fixes the clock for the Date headers; restores it afterwards.
struct MockTime {
    explicit MockTime(int64 n) { SetMockTime(n); }
    ~MockTime() { SetMockTime(0); }
};

const char* const DATE_1234567890 = "Fri, 13 Feb 2009 23:31:30 +0000";

TEST(RPCProtocolWriters, HTTPPost)
{
    std::map<std::string, std::string> mapHeaders;
    mapHeaders["Authorization"] = "Basic dTpw";
    mapHeaders["A-First"] = "1";
    const std::string body = "{\"method\":\"getinfo\",\"params\":[],\"id\":1}\n";
    EXPECT_EQ(HTTPPost(body, mapHeaders),
              "POST / HTTP/1.1\r\n"
              "User-Agent: Kovrel-json-rpc/" + FormatFullVersion() + "\r\n"
              "Host: 127.0.0.1\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 40\r\n"
              "Connection: close\r\n"
              "Accept: application/json\r\n"
              "A-First: 1\r\n"
              "Authorization: Basic dTpw\r\n"
              "\r\n" + body);
}

TEST(RPCProtocolWriters, HTTPReply)
{
    MockTime mock(1234567890);
    const std::string strServer = "Server: Kovrel-json-rpc/" + FormatFullVersion() + "\r\n";
    EXPECT_EQ(HTTPReply(HTTP_OK, "abcd", true),
              std::string("HTTP/1.1 200 OK\r\n") + "Date: " + DATE_1234567890 + "\r\n" +
                  "Connection: keep-alive\r\n"
                  "Content-Length: 4\r\n"
                  "Content-Type: application/json\r\n" +
                  strServer + "\r\nabcd");
    EXPECT_EQ(HTTPReply(HTTP_NOT_FOUND, "", false),
              std::string("HTTP/1.1 404 Not Found\r\n") + "Date: " + DATE_1234567890 + "\r\n" +
                  "Connection: close\r\n"
                  "Content-Length: 0\r\n"
                  "Content-Type: application/json\r\n" +
                  strServer + "\r\n");
    const struct {
        int nStatus;
        const char* statusLine;
    } cases[] = {
        {400, "HTTP/1.1 400 Bad Request\r\n"},
        {403, "HTTP/1.1 403 Forbidden\r\n"},
        {500, "HTTP/1.1 500 Internal Server Error\r\n"},
        {418, "HTTP/1.1 418 \r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTTPReply(c.nStatus, "x", false).substr(0, strlen(c.statusLine)), c.statusLine);
}

TEST(RPCProtocolWriters, UnauthorizedPage)
{
    MockTime mock(1234567890);
    const std::string strBody =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\r\n"
        "\"http://www.w3.org/TR/1999/REC-html401-19991224/loose.dtd\">\r\n"
        "<HTML>\r\n"
        "<HEAD>\r\n"
        "<TITLE>Error</TITLE>\r\n"
        "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=ISO-8859-1'>\r\n"
        "</HEAD>\r\n"
        "<BODY><H1>401 Unauthorized.</H1></BODY>\r\n"
        "</HTML>\r\n";
    const std::string strExpected = std::string("HTTP/1.0 401 Authorization Required\r\n") +
                                    "Date: " + DATE_1234567890 + "\r\n" +
                                    "Server: Kovrel-json-rpc/" + FormatFullVersion() + "\r\n" +
                                    "WWW-Authenticate: Basic realm=\"jsonrpc\"\r\n"
                                    "Content-Type: text/html\r\n"
                                    "Content-Length: 296\r\n"
                                    "\r\n" +
                                    strBody;
    // Body and keep-alive flag are ignored.
    EXPECT_EQ(HTTPReply(HTTP_UNAUTHORIZED, "ignored", true), strExpected);
    EXPECT_EQ(HTTPReply(HTTP_UNAUTHORIZED, "", false), strExpected);

    // The declared length is the number of body bytes, as the page's own
    // headers say when read back.
    std::istringstream in(strExpected);
    int proto = -1;
    EXPECT_EQ(ReadHTTPStatus(in, proto), 401);
    EXPECT_EQ(proto, 0);
    std::map<std::string, std::string> mapHeaders;
    std::string strMessage;
    EXPECT_EQ(ReadHTTPMessage(in, mapHeaders, strMessage, proto), HTTP_OK);
    EXPECT_EQ(strMessage, strBody);
    EXPECT_EQ(strMessage.size(), 296u);
    EXPECT_EQ(mapHeaders.count("connection"), 1u); // the reader's default
    EXPECT_EQ(mapHeaders["connection"], "close");
    EXPECT_EQ(mapHeaders["www-authenticate"], "Basic realm=\"jsonrpc\"");
}

TEST(RPCProtocolWriters, JSONRPCObjects)
{
    EXPECT_EQ(JSONRPCRequest("getinfo", json::Array(), 1), "{\"method\":\"getinfo\",\"params\":[],\"id\":1}\n");
    EXPECT_EQ(JSONRPCRequest("getblock", json::Array{json::Value("00ab"), json::Value(true)}, "x"),
              "{\"method\":\"getblock\",\"params\":[\"00ab\",true],\"id\":\"x\"}\n");

    EXPECT_EQ(JSONRPCReply(2.5, json::Value(), 1), "{\"result\":2.50000000,\"error\":null,\"id\":1}\n");
    const json::Object error = JSONRPCError(RPC_METHOD_NOT_FOUND, "Method not found");
    EXPECT_EQ(json::Write(error), "{\"code\":-32601,\"message\":\"Method not found\"}");
    // With an error the result is null whatever was passed.
    EXPECT_EQ(JSONRPCReply(2.5, error, json::Value()),
              "{\"result\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":null}\n");
    EXPECT_EQ(json::Write(JSONRPCReplyObj("r", json::Value(), json::Array())),
              "{\"result\":\"r\",\"error\":null,\"id\":[]}");
    // The reply text is the reply object's text and a line feed.
    for (const json::Value& err : {json::Value(), json::Value(error)})
        EXPECT_EQ(JSONRPCReply(json::Object{{"a", 1}}, err, "i"),
                  json::Write(JSONRPCReplyObj(json::Object{{"a", 1}}, err, "i")) + "\n");

    // The error object is thrown by value and is no std::exception.
    try {
        throw JSONRPCError(RPC_MISC_ERROR, "boom");
    } catch (const std::exception&) {
        ADD_FAILURE() << "caught as std::exception";
    } catch (const json::Object& obj) {
        EXPECT_EQ(json::find_value(obj, "code").get_int(), -1);
        EXPECT_EQ(json::find_value(obj, "message").get_str(), "boom");
    }
}

TEST(RPCProtocolReaders, RequestLine)
{
    const struct {
        std::string line;
        bool fOk;
        const char* method;
        const char* uri;
        int proto;
    } cases[] = {
        {"POST / HTTP/1.1\r\n", true, "POST", "/", 1},
        {"GET /x?y HTTP/1.0\n", true, "GET", "/x?y", 0},
        {"POST / HTTP/1.12 extra\r\n", true, "POST", "/", 12},
        {"POST / HTTP/2.0\r\n", true, "POST", "/", 0},
        {"POST / junk\r\n", true, "POST", "/", 0},
        // The minor version is the digits that follow "HTTP/1.": no sign, no
        // white space, and a value beyond the int range stops at its top.
        {"POST / HTTP/1.-1\r\n", true, "POST", "/", 0},
        {"POST / HTTP/1.+1\r\n", true, "POST", "/", 0},
        {"POST / HTTP/1.\t1\r\n", true, "POST", "/", 0},
        {"POST / HTTP/1.007x\r\n", true, "POST", "/", 7},
        {"POST / HTTP/1.99999999999999999999\r\n", true, "POST", "/", INT_MAX},
        // Two words: the carriage return stays in the URI.
        {"POST /\r\n", true, "POST", "/\r", 0},
        {"POST /", true, "POST", "/", 0},
        {"POST  / HTTP/1.1\r\n", false, "", "", 0},
        {"post / HTTP/1.1\r\n", false, "", "", 0},
        {"PUT / HTTP/1.1\r\n", false, "", "", 0},
        {"POST x HTTP/1.1\r\n", false, "", "", 0},
        {"POST\r\n", false, "", "", 0},
        {"\r\n", false, "", "", 0},
        {"", false, "", "", 0},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.line);
        int proto = -1;
        std::string method, uri;
        EXPECT_EQ(ReadHTTPRequestLine(in, proto, method, uri), c.fOk) << c.line;
        if (!c.fOk)
            continue;
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(uri, c.uri);
        EXPECT_EQ(proto, c.proto) << c.line;
    }
    // The longest line accepted is MAX_HTTP_LINE bytes before its line feed;
    // a longer one leaves the stream bad.
    std::string strLong = "POST /" + std::string(MAX_HTTP_LINE - 6, 'a');
    ASSERT_EQ(strLong.size(), MAX_HTTP_LINE);
    std::istringstream in1(strLong + "\n");
    int proto;
    std::string method, uri;
    EXPECT_TRUE(ReadHTTPRequestLine(in1, proto, method, uri));
    std::istringstream in2(strLong + "a\n");
    EXPECT_FALSE(ReadHTTPRequestLine(in2, proto, method, uri));
    EXPECT_TRUE(in2.bad());
}

TEST(RPCProtocolReaders, StatusLine)
{
    const struct {
        const char* line;
        int nStatus;
        int proto;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200, 1},
        {"HTTP/1.0 401 Authorization Required\r\n", 401, 0},
        {"HTTP/1.1 404\r\n", 404, 1},
        {"XYZ abc HTTP/1.7\r\n", 0, 7},
        // The status is the digits at the start of the second word, the
        // version the digits after the first "HTTP/1." of the line.
        {"HTTP/1.1 +200 OK\r\n", 0, 1},
        {"HTTP/1.1 -404 Not Found\r\n", 0, 1},
        {"HTTP/1.1 \t200 OK\r\n", 0, 1},
        {"HTTP/1.1 99999999999 OK\r\n", INT_MAX, 1},
        {"HTTP/1.-1 200 OK\r\n", 200, 0},
        {"HTTP/1. 1 200\r\n", 1, 0},
        {"HTTP/1.1\r\n", 500, -1},
        {"", 500, -1},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.line);
        int proto = -1;
        EXPECT_EQ(ReadHTTPStatus(in, proto), c.nStatus) << c.line;
        EXPECT_EQ(proto, c.proto) << c.line;
    }
}

int ReadMessage(const std::string& str, std::map<std::string, std::string>& mapHeaders, std::string& strBody,
                int nProto = 1)
{
    std::istringstream in(str);
    return ReadHTTPMessage(in, mapHeaders, strBody, nProto);
}

TEST(RPCProtocolReaders, Headers)
{
    std::map<std::string, std::string> mapHeaders;
    std::string strBody;
    EXPECT_EQ(ReadMessage("  Content-TYPE  :  text/plain  \r\n"
                          "X-No-Space:value\r\n"
                          "no colon line\r\n"
                          "X-Empty:\r\n"
                          "X-Colons: a:b: c\r\n"
                          "x-dup: 1\r\n"
                          "X-Dup: 2\r\n"
                          "\r\n"
                          "ignored",
                          mapHeaders, strBody),
              HTTP_OK);
    const std::map<std::string, std::string> expected = {
        {"content-type", "text/plain"}, {"x-no-space", "value"}, {"x-empty", ""},
        {"x-colons", "a:b: c"},         {"x-dup", "2"},          {"connection", "keep-alive"},
    };
    EXPECT_EQ(mapHeaders, expected);
    EXPECT_EQ(strBody, "");

    // A bare line feed also ends the headers.
    std::istringstream in("Content-Length: 12abc\nA: b\n\nrest");
    std::map<std::string, std::string> map2;
    EXPECT_EQ(ReadHTTPHeaders(in, map2), 12);
    EXPECT_EQ(map2.size(), 2u);
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "rest");
}

TEST(RPCProtocolReaders, HeaderCaps)
{
    std::map<std::string, std::string> mapHeaders;
    std::string strBody;
    auto Headers = [](size_t nCount) {
        std::string str;
        for (size_t i = 0; i < nCount; i++)
            str += "h" + std::to_string(i) + ": v\r\n";
        return str + "\r\n";
    };
    EXPECT_EQ(ReadMessage(Headers(MAX_HTTP_HEADERS), mapHeaders, strBody), HTTP_OK);
    EXPECT_EQ(mapHeaders.size(), MAX_HTTP_HEADERS + 1);
    EXPECT_EQ(ReadMessage(Headers(MAX_HTTP_HEADERS + 1), mapHeaders, strBody), HTTP_MESSAGE_UNREADABLE);

    const std::string strName = "X-Long: ";
    EXPECT_EQ(ReadMessage(strName + std::string(MAX_HTTP_LINE - strName.size(), 'v') + "\n\n", mapHeaders, strBody),
              HTTP_OK);
    EXPECT_EQ(mapHeaders["x-long"].size(), MAX_HTTP_LINE - strName.size());
    EXPECT_EQ(ReadMessage(strName + std::string(MAX_HTTP_LINE - strName.size() + 1, 'v') + "\n\n", mapHeaders,
                          strBody),
              HTTP_MESSAGE_UNREADABLE);
    // A line that never ends is cut off at the cap, not read to its end.
    std::istringstream in(std::string(10 * MAX_HTTP_LINE, 'x'));
    EXPECT_EQ(ReadHTTPMessage(in, mapHeaders, strBody, 1), HTTP_MESSAGE_UNREADABLE);
    EXPECT_TRUE(in.bad());
    EXPECT_EQ(in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in), std::streamoff(MAX_HTTP_LINE + 1));
}

TEST(RPCProtocolReaders, ConnectionDefaults)
{
    const struct {
        const char* headers;
        int nProto;
        const char* connection;
    } cases[] = {
        {"\r\n", 1, "keep-alive"},
        {"\r\n", 0, "close"},
        {"Connection: keep-alive\r\n\r\n", 0, "keep-alive"},
        {"Connection: close\r\n\r\n", 1, "close"},
        {"Connection: Close\r\n\r\n", 1, "keep-alive"},
        {"Connection: KEEP-ALIVE\r\n\r\n", 0, "close"},
        {"Connection: close\r\nConnection: keep-alive\r\n\r\n", 0, "keep-alive"},
        {"Connection: upgrade\r\n\r\n", 2, "keep-alive"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> mapHeaders;
        std::string strBody;
        EXPECT_EQ(ReadMessage(c.headers, mapHeaders, strBody, c.nProto), HTTP_OK);
        EXPECT_EQ(mapHeaders["connection"], c.connection) << c.headers << c.nProto;
    }
}

TEST(RPCProtocolReaders, BodyLengths)
{
    std::map<std::string, std::string> mapHeaders;
    std::string strBody;

    EXPECT_EQ(ReadMessage("Content-Length: 5\r\n\r\nhello world", mapHeaders, strBody), HTTP_OK);
    EXPECT_EQ(strBody, "hello");

    // Cut short: padded with zero bytes to the declared length.
    EXPECT_EQ(ReadMessage("Content-Length: 8\r\n\r\nabc", mapHeaders, strBody), HTTP_OK);
    EXPECT_EQ(strBody, std::string("abc\0\0\0\0\0", 8));

    // Refused lengths: no body read, no connection default.
    for (const char* len : {"33554433", "-1", "99999999999999999999", "-99999999999999999999"}) {
        std::istringstream in(std::string("Content-Length: ") + len + "\r\n\r\nbody");
        EXPECT_EQ(ReadHTTPMessage(in, mapHeaders, strBody, 1), HTTP_INTERNAL_SERVER_ERROR) << len;
        EXPECT_EQ(strBody, "");
        EXPECT_EQ(mapHeaders.count("connection"), 0u);
        std::string rest;
        std::getline(in, rest);
        EXPECT_EQ(rest, "body");
    }

    // The largest length is accepted.
    const std::string strLarge(MAX_HTTP_BODY, 'z');
    EXPECT_EQ(ReadMessage("Content-Length: 33554432\r\n\r\n" + strLarge, mapHeaders, strBody), HTTP_OK);
    EXPECT_TRUE(strBody == strLarge);

    // The stream is left at the next message.
    std::istringstream in("Content-Length: 2\r\n\r\nabPOST / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadHTTPMessage(in, mapHeaders, strBody, 1), HTTP_OK);
    EXPECT_EQ(strBody, "ab");
    int proto;
    std::string method, uri;
    EXPECT_TRUE(ReadHTTPRequestLine(in, proto, method, uri));
    EXPECT_EQ(method, "POST");
}

// Serves a text a few bytes at a time and records, on every refill, how much
// memory the body being read holds at that moment.
class CDripBuf : public std::streambuf
{
public:
    CDripBuf(const std::string& strIn, const std::string& strWatchedIn) : str(strIn), strWatched(strWatchedIn) {}
    size_t nMaxCapacity = 0;

protected:
    int_type underflow() override
    {
        nMaxCapacity = std::max(nMaxCapacity, strWatched.capacity());
        if (nPos >= str.size())
            return traits_type::eof();
        size_t n = std::min<size_t>(16, str.size() - nPos);
        std::copy(str.data() + nPos, str.data() + nPos + n, buf);
        nPos += n;
        setg(buf, buf, buf + n);
        return traits_type::to_int_type(buf[0]);
    }

private:
    const std::string str;
    const std::string& strWatched;
    size_t nPos = 0;
    char buf[16];
};

TEST(RPCProtocolReaders, BodyGrowsOnlyAsBytesArrive)
{
    // A client that declares the largest body and sends 100 bytes of it: the
    // reader never holds more than a chunk ahead of what arrived.
    std::string strBody;
    std::map<std::string, std::string> mapHeaders;
    const std::string strWire = "Content-Length: 33554432\r\n\r\n" + std::string(100, 'q');
    CDripBuf buf(strWire, strBody);
    std::istream in(&buf);
    EXPECT_EQ(ReadHTTPMessage(in, mapHeaders, strBody, 1), HTTP_OK);
    EXPECT_LE(buf.nMaxCapacity, 2 * HTTP_BODY_CHUNK);
    // What never came is zero bytes.
    ASSERT_EQ(strBody.size(), MAX_HTTP_BODY);
    EXPECT_EQ(strBody.substr(0, 100), std::string(100, 'q'));
    EXPECT_EQ(strBody.find_first_not_of('\0', 100), std::string::npos);

    // Bytes that arrive in small pieces are all read.
    std::string strBody2;
    const std::string strPayload(3 * HTTP_BODY_CHUNK + 7, 'p');
    CDripBuf buf2("Content-Length: " + std::to_string(strPayload.size()) + "\r\n\r\n" + strPayload, strBody2);
    std::istream in2(&buf2);
    EXPECT_EQ(ReadHTTPMessage(in2, mapHeaders, strBody2, 1), HTTP_OK);
    EXPECT_TRUE(strBody2 == strPayload);
}

// ---------------------------------------------------------------------------
// The stream device over loopback sockets

typedef SSLIOStreamDevice<tcp> Device;
typedef Device::SSLStream SSLStream;

// A self-signed certificate and key for the TLS server side.
struct TestCertificate {
    EVP_PKEY* pkey = nullptr;
    X509* x509 = nullptr;
    TestCertificate()
    {
        pkey = EVP_EC_gen("P-256");
        x509 = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
        X509_gmtime_adj(X509_getm_notBefore(x509), 0);
        X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
        X509_set_pubkey(x509, pkey);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                                   -1, -1, 0);
        X509_set_issuer_name(x509, name);
        X509_sign(x509, pkey, EVP_sha256());
    }
    ~TestCertificate()
    {
        X509_free(x509);
        EVP_PKEY_free(pkey);
    }
};

// Two connected TLS-capable streams: `near` is the device's, `far` the
// peer's. nearIsServer says which of the two holds the certificate.
struct SocketPair {
    asio::io_context io;
    TestCertificate cert;
    asio::ssl::context serverCtx{asio::ssl::context::tls_server};
    asio::ssl::context clientCtx{asio::ssl::context::tls_client};
    std::unique_ptr<SSLStream> near, far;

    explicit SocketPair(bool nearIsServer)
    {
        SSL_CTX_use_certificate(serverCtx.native_handle(), cert.x509);
        SSL_CTX_use_PrivateKey(serverCtx.native_handle(), cert.pkey);
        near.reset(new SSLStream(io, nearIsServer ? serverCtx : clientCtx));
        far.reset(new SSLStream(io, nearIsServer ? clientCtx : serverCtx));
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        near->lowest_layer().connect(acceptor.local_endpoint());
        acceptor.accept(far->lowest_layer());
    }
};

TEST(SSLIOStreamDevice, FirstWriteShakesHandsAsClient)
{
    SocketPair pair(false);
    std::future<std::string> peer = std::async(std::launch::async, [&]() {
        pair.far->handshake(asio::ssl::stream_base::server);
        std::string str(6, '\0');
        asio::read(*pair.far, asio::buffer(&str[0], str.size()));
        return str;
    });
    boost::iostreams::stream<Device> stream(Device(*pair.near, true));
    stream << "hello\n" << std::flush;
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(peer.get(), "hello\n");
}

TEST(SSLIOStreamDevice, FirstReadShakesHandsAsServer)
{
    SocketPair pair(true);
    std::future<void> peer = std::async(std::launch::async, [&]() {
        pair.far->handshake(asio::ssl::stream_base::client);
        asio::write(*pair.far, asio::buffer(std::string("line one\r\nline two\n")));
    });
    boost::iostreams::stream<Device> stream(Device(*pair.near, true));
    std::string line;
    std::getline(stream, line);
    EXPECT_EQ(line, "line one\r");
    std::getline(stream, line);
    EXPECT_EQ(line, "line two");
    peer.get();
    // The reply travels through TLS too (the role stays the server's).
    std::future<std::string> peerRead = std::async(std::launch::async, [&]() {
        std::string str(3, '\0');
        asio::read(*pair.far, asio::buffer(&str[0], str.size()));
        return str;
    });
    stream << "ok\n" << std::flush;
    EXPECT_EQ(peerRead.get(), "ok\n");
}

TEST(SSLIOStreamDevice, PlainDeviceNeverTouchesTLS)
{
    SocketPair pair(false);
    boost::iostreams::stream<Device> stream(Device(*pair.near, false));
    stream << "POST / HTTP/1.1\r\n" << std::flush;
    // The peer sees the bare bytes (a TLS client would start with a record
    // header, byte 0x16).
    std::string str(17, '\0');
    asio::read(pair.far->next_layer(), asio::buffer(&str[0], str.size()));
    EXPECT_EQ(str, "POST / HTTP/1.1\r\n");

    asio::write(pair.far->next_layer(), asio::buffer(std::string("HTTP/1.1 200 OK\r\n")));
    int proto = -1;
    EXPECT_EQ(ReadHTTPStatus(stream, proto), 200);
    EXPECT_EQ(proto, 1);
}

TEST(SSLIOStreamDevice, ErrorsBecomeAFailedStream)
{
    SocketPair pair(false);
    pair.far->next_layer().close();

    // On the device itself: the end of the stream is a "read_some" error.
    Device device(*pair.near, false);
    char c;
    try {
        device.read(&c, 1);
        ADD_FAILURE() << "no error at the end of the stream";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, 9), "read_some");
    }

    // Inside the buffered stream: a failed state and an empty line.
    boost::iostreams::stream<Device> stream(Device(*pair.near, false));
    std::string line = "x";
    std::getline(stream, line);
    EXPECT_TRUE(stream.fail());
    EXPECT_EQ(line, "");
    int proto = -1;
    EXPECT_EQ(ReadHTTPStatus(stream, proto), HTTP_INTERNAL_SERVER_ERROR);
}

TEST(SSLIOStreamDevice, Connect)
{
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string strPort = std::to_string(acceptor.local_endpoint().port());

    SSLStream s(io, ctx);
    Device device(s, false);
    EXPECT_TRUE(device.connect("127.0.0.1", strPort));
    EXPECT_TRUE(s.lowest_layer().is_open());

    // A port nobody listens on any more.
    acceptor.close();
    SSLStream s2(io, ctx);
    Device device2(s2, false);
    EXPECT_FALSE(device2.connect("127.0.0.1", strPort));
}

} // namespace
