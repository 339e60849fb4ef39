// rpcprotocol.h - the wire format of the node's remote procedure calls:
// JSON-RPC 1.0 objects carried by HTTP/1.x over TCP, in clear or inside TLS.
// Shared by the RPC server and the command-line client.
//
// Owns:
//  - the texts written by the client (HTTPPost, JSONRPCRequest) and by the
//    server (HTTPReply, JSONRPCReplyObj, JSONRPCReply);
//  - the readers of request lines, status lines, headers and bodies, with
//    their limits and the keep-alive defaults;
//  - the error object JSONRPCError, the error codes RPCErrorCode and the
//    HTTP statuses HTTPStatusCode;
//  - SSLIOStreamDevice, the stream device that runs one buffered text stream
//    over a TCP socket either in clear or through TLS.
// No global state, no locks: every function is re-entrant. A device and its
// stream are used by one thread at a time.
//
// Wire format:
//  - JSON bodies are the compact form of json.h, each ending in one line
//    feed. A request is {"method":..,"params":[..],"id":..}; a reply
//    {"result":..,"error":..,"id":..} with a null result whenever the error
//    is not null; an error object {"code":n,"message":".."}.
//  - HTTP lines end in CR LF when written. When read, a line ends at its line
//    feed, which is removed; a carriage return before it stays in the line
//    (header values are trimmed, so it matters only in the request line).
//  - Headers are read into a map from the lower-cased, trimmed name to the
//    trimmed value; a later line with the same name replaces the earlier.
//  - Bodies are framed by Content-Length only (missing: empty body). A
//    length above MAX_HTTP_BODY bytes (2^25), or negative, is refused
//    without reading the body. The "connection" value defaults to
//    "keep-alive" for HTTP/1.1 and later and to "close" for HTTP/1.0 and
//    requests without a version; only the exact words "close" and
//    "keep-alive" are kept as sent.
//
// Limits of what a peer can make the reader hold before anyone has
// authenticated it:
//  - a request, status or header line is at most MAX_HTTP_LINE bytes and a
//    message has at most MAX_HTTP_HEADERS header lines; beyond either the
//    reader stops, marks the stream bad, and the message is refused
//    (ReadHTTPRequestLine: false; ReadHTTPMessage: HTTP_MESSAGE_UNREADABLE),
//    so that the server drops the connection without a reply;
//  - a body is read in chunks of HTTP_BODY_CHUNK bytes and grows only as its
//    bytes arrive. A body cut short by the end of the stream is padded with
//    zero bytes to its declared length, so it never parses as a complete
//    request.
//
// Callers must not:
//  - use one SSLIOStreamDevice (or its stream) from two threads at once;
//  - expect an I/O error to escape the buffered stream: it becomes a failed
//    stream state (a reader then sees an empty line, and output is dropped).
#ifndef KOVRELD_RPCPROTOCOL_H
#define KOVRELD_RPCPROTOCOL_H

#include "json.h"

#include <cstddef>
#include <istream>
#include <map>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/iostreams/concepts.hpp>
#include <boost/system/system_error.hpp>

// HTTP status numbers the server writes, and the readers' answers.
enum HTTPStatusCode {
    HTTP_OK = 200,
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_FORBIDDEN = 403,
    HTTP_NOT_FOUND = 404,
    HTTP_INTERNAL_SERVER_ERROR = 500,
};

// ReadHTTPMessage's answer when there is no message to answer: a header
// line over MAX_HTTP_LINE bytes, more than MAX_HTTP_HEADERS header lines,
// or a read error before the headers ended. Never written to the wire.
static const int HTTP_MESSAGE_UNREADABLE = -1;

// The "code" of every JSON-RPC error object.
enum RPCErrorCode {
    // JSON-RPC's own codes
    RPC_INVALID_REQUEST = -32600,
    RPC_METHOD_NOT_FOUND = -32601,
    RPC_INVALID_PARAMS = -32602, // raised by no operation
    RPC_INTERNAL_ERROR = -32603, // raised by no operation
    RPC_PARSE_ERROR = -32700,

    // Failures of a command
    RPC_MISC_ERROR = -1,              // a command failed; also a std::exception escaping one
    RPC_FORBIDDEN_BY_SAFE_MODE = -2,  // refused while a safe-mode warning is active
    RPC_TYPE_ERROR = -3,              // a value of the wrong type or out of range
    RPC_INVALID_ADDRESS_OR_KEY = -5,  // invalid address or key
    RPC_OUT_OF_MEMORY = -7,           // out of memory
    RPC_INVALID_PARAMETER = -8,       // invalid, missing or duplicate parameter
    RPC_DATABASE_ERROR = -20,         // database error
    RPC_DESERIALIZATION_ERROR = -22,  // data that does not decode
    RPC_SERVER_NOT_STARTED = -18,     // the RPC server was not started

    // The peer network's state
    RPC_CLIENT_NOT_CONNECTED = -9,        // the node has no peer connections
    RPC_CLIENT_IN_INITIAL_DOWNLOAD = -10, // still in the initial block download
    RPC_CLIENT_NODE_ALREADY_ADDED = -23,  // peer already added
    RPC_CLIENT_NODE_NOT_ADDED = -24,      // peer not added

    // The wallet
    RPC_WALLET_ERROR = -4,                 // unspecified wallet failure
    RPC_WALLET_INSUFFICIENT_FUNDS = -6,    // insufficient funds
    RPC_WALLET_INVALID_ACCOUNT_NAME = -11, // invalid account name
    RPC_WALLET_KEYPOOL_RAN_OUT = -12,      // the key pool ran out
    RPC_WALLET_UNLOCK_NEEDED = -13,        // the wallet must be unlocked first
    RPC_WALLET_PASSPHRASE_INCORRECT = -14, // wrong passphrase
    RPC_WALLET_WRONG_ENC_STATE = -15,      // not valid in the wallet's encryption state
    RPC_WALLET_ENCRYPTION_FAILED = -16,    // encrypting the wallet failed
    RPC_WALLET_ALREADY_UNLOCKED = -17,     // raised by no operation
};

// Largest accepted body, in bytes (2^25, the serialization size limit).
static const unsigned int MAX_HTTP_BODY = 33554432;
// Longest request, status or header line, in bytes without its line feed.
static const size_t MAX_HTTP_LINE = 8192;
// Most header lines in one message (the blank line ending them not counted).
static const size_t MAX_HTTP_HEADERS = 100;
// A body is read and grown this many bytes at a time.
static const size_t HTTP_BODY_CHUNK = 65536;

// ---------------------------------------------------------------------------
// Writers (no I/O)

// The client's request: fixed headers, then one "key: value" line per entry
// of mapRequestHeaders in key order (the client's Authorization), a blank
// line and the body.
std::string HTTPPost(const std::string& strMsg, const std::map<std::string, std::string>& mapRequestHeaders);

// The server's response with status nStatus and body strMsg; for 401 the
// fixed "Authorization Required" page, which ignores strMsg and keepalive.
// The Date header is GetTime() in UTC.
std::string HTTPReply(int nStatus, const std::string& strMsg, bool keepalive);

// Compact JSON of {"method","params","id"} and a line feed.
std::string JSONRPCRequest(const std::string& strMethod, const json::Array& params, const json::Value& id);
// {"result","error","id"}; result is null unless error is null.
json::Object JSONRPCReplyObj(const json::Value& result, const json::Value& error, const json::Value& id);
// Compact JSON of JSONRPCReplyObj and a line feed.
std::string JSONRPCReply(const json::Value& result, const json::Value& error, const json::Value& id);
// {"code","message"}. Commands throw the returned object itself (by value;
// it is no std::exception) and the server catches it as json::Object.
json::Object JSONRPCError(int code, const std::string& message);

// ---------------------------------------------------------------------------
// Readers

// The request line: method (exactly "GET" or "POST"), URI (starting with
// "/") and the protocol minor version (the digits right after "HTTP/1." in
// the third word, never negative; 0 without them). Words are split at every
// single blank. False for a malformed or overlong line.
bool ReadHTTPRequestLine(std::istream& stream, int& proto, std::string& http_method, std::string& http_uri);

// The status line: returns the status, the digits that start the second
// word (0 without them; 500 for a line with fewer than two words), and sets
// the protocol minor version (the digits right after the line's first
// "HTTP/1.").
int ReadHTTPStatus(std::istream& stream, int& proto);

// Header lines up to a blank line (or the end of the stream) into
// mapHeadersRet; returns the last Content-Length (0 when absent), clamped
// to the 32-bit signed range. Past the line or header cap the stream is
// marked bad.
int ReadHTTPHeaders(std::istream& stream, std::map<std::string, std::string>& mapHeadersRet);

// Headers and body of one message whose start line gave protocol minor
// version nProto. Returns HTTP_OK, HTTP_INTERNAL_SERVER_ERROR for a refused
// Content-Length (the body is then neither read nor defaulted, and the
// connection default is not applied), or HTTP_MESSAGE_UNREADABLE.
int ReadHTTPMessage(std::istream& stream, std::map<std::string, std::string>& mapHeadersRet,
                    std::string& strMessageRet, int nProto);

// ---------------------------------------------------------------------------
// Plain-or-TLS stream device

// A bidirectional character device over a TLS stream on a socket of
// Protocol (TCP here). With fUseSSL the first operation fixes the TLS role
// and shakes hands once: a first read makes it the server (a TLS server
// reads first), a first write the client. Without fUseSSL the TLS layer is
// never touched and bytes pass straight to the socket. Errors are thrown as
// boost::system::system_error whose text begins "resolve", "handshake",
// "read_some" or "write"; the end of the stream is a "read_some" error.
// The device owns nothing: the TLS stream (and its socket) outlive it.
template <typename Protocol>
class SSLIOStreamDevice : public boost::iostreams::device<boost::iostreams::bidirectional>
{
public:
    typedef boost::asio::ssl::stream<typename Protocol::socket> SSLStream;

    SSLIOStreamDevice(SSLStream& streamIn, bool fUseSSLIn)
        : fNeedHandshake(fUseSSLIn), fUseSSL(fUseSSLIn), stream(streamIn)
    {
    }

    void handshake(boost::asio::ssl::stream_base::handshake_type role)
    {
        if (!fNeedHandshake)
            return;
        fNeedHandshake = false;
        stream.handshake(role);
    }

    std::streamsize read(char* s, std::streamsize n)
    {
        handshake(boost::asio::ssl::stream_base::server);
        if (fUseSSL)
            return stream.read_some(boost::asio::buffer(s, n));
        return stream.next_layer().read_some(boost::asio::buffer(s, n));
    }

    std::streamsize write(const char* s, std::streamsize n)
    {
        handshake(boost::asio::ssl::stream_base::client);
        if (fUseSSL)
            return boost::asio::write(stream, boost::asio::buffer(s, n));
        return boost::asio::write(stream.next_layer(), boost::asio::buffer(s, n));
    }

    // Resolves server:port (any family configured on this host) and
    // connects to the first endpoint that accepts, in the resolver's order,
    // blocking without a time-out of its own. False when none accepts.
    bool connect(const std::string& server, const std::string& port)
    {
        typename Protocol::resolver resolver(GetExecutor());
        typename Protocol::resolver::results_type endpoints =
            resolver.resolve(server, port, Protocol::resolver::address_configured);
        for (const auto& entry : endpoints) {
            boost::system::error_code ec;
            stream.lowest_layer().close(ec);
            ec.clear();
            stream.lowest_layer().connect(entry.endpoint(), ec);
            if (!ec) {
                // The request leaves at once, whatever its size.
                stream.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
                return true;
            }
        }
        return false;
    }

private:
    bool fNeedHandshake;
    bool fUseSSL;
    SSLStream& stream;

    auto GetExecutor() { return stream.lowest_layer().get_executor(); }
};

#endif // KOVRELD_RPCPROTOCOL_H
