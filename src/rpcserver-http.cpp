// rpcserver-http.cpp - the RPC server: listening sockets, admission,
// authentication, the HTTP request loop, the watcher of idle connections
// and time-outs, and the named one-shot timers (see rpcserver.h).
#include "rpcserver.h"

#include "base58.h"
#include "chainparams.h"
#include "netbase.h"
#include "sync.h"
#include "ui_interface.h"
#include "util.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/thread/thread.hpp>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace json;

int64 nRPCTimeoutMillis = 30000;
int nRPCMaxIdleConnections = DEFAULT_RPC_IDLE_CONNECTIONS;

namespace {

// How long a worker waits, after a reply, for the next request of the same
// connection before it hands the connection to the watcher, in
// milliseconds: longer than a local client needs to read a reply and send
// its next request, short enough not to matter to anyone else.
const int RPC_LINGER_MILLIS = 2;

// After an accept failed (no descriptor or memory left), the next attempt
// waits this long, in milliseconds.
const int RPC_ACCEPT_RETRY_MILLIS = 100;

class CRPCWatcher;

// ---------------------------------------------------------------------------
// Connections

// One accepted connection. From the accept until the object is destroyed its
// socket is registered with the watcher; the registration ends before the
// socket closes, so the watcher never acts on a closed (and perhaps reused)
// descriptor.
class AcceptedConnection
{
public:
    virtual ~AcceptedConnection() {}
    // The buffered text stream over the connection (plain or TLS).
    virtual std::iostream& stream() = 0;
    // Writes what the stream holds, then str in one write to the socket (or
    // to TLS), not in pieces of the stream's buffer: a reply of many pieces
    // ends in a small one, which the peer's delayed acknowledgement can hold
    // up. A failure leaves the stream bad.
    virtual void Write(const std::string& str) = 0;
    virtual std::string peer_address_to_string() const = 0;
    // Flushes what is pending; the socket closes when the object goes.
    virtual void close() = 0;
    // Whether bytes of a further request have already been taken off the
    // socket (into the stream's buffer, or into TLS's own buffers), where a
    // wait on the socket would not see them.
    virtual bool HasBufferedInput() = 0;
    virtual int NativeSocket() = 0;

    // When the current phase (waiting for or reading a request, writing a
    // reply) must be over, in GetTimeMillis() time; 0 while a command runs
    // or the connection waits for a worker. Written by whoever holds the
    // connection, read by the watcher's thread.
    std::atomic<int64> nDeadline{0};
    // The watcher it is registered with; null before the accept completes.
    CRPCWatcher* pwatcher = nullptr;
};

template <typename Protocol>
class AcceptedConnectionImpl : public AcceptedConnection
{
public:
    AcceptedConnectionImpl(asio::io_context& io_context, ssl::context& context, bool fUseSSLIn)
        : sslStream(io_context, context), _d(sslStream, fUseSSLIn), _stream(_d), fUseSSL(fUseSSLIn)
    {
        // No implicit flush when the object goes: every reply is flushed
        // when written, and a flush here could block on a client that reads
        // nothing, after the watcher has stopped looking at the socket.
        _stream.set_auto_close(false);
    }
    ~AcceptedConnectionImpl() override;

    std::iostream& stream() override { return _stream; }

    void Write(const std::string& str) override
    {
        if (!_stream.flush())
            return;
        try {
            (*_stream).write(str.data(), (std::streamsize)str.size());
        } catch (const std::exception&) {
            _stream.setstate(std::ios::badbit);
        }
    }

    // IPv4 as a dotted quad; IPv6 as inet_ntop writes it, with "%" and the
    // interface name (link-local) or the scope number when it has a scope.
    std::string peer_address_to_string() const override { return peer.address().to_string(); }

    void close() override { _stream.flush(); }

    bool HasBufferedInput() override
    {
        if (_stream.rdbuf()->in_avail() > 0)
            return true;
        if (!fUseSSL)
            return false;
        // Decrypted or undecrypted record bytes inside TLS, or raw bytes
        // already handed to its input buffer.
        SSL* pssl = sslStream.native_handle();
        return SSL_has_pending(pssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(pssl)) > 0;
    }

    int NativeSocket() override { return sslStream.lowest_layer().native_handle(); }

    typename Protocol::endpoint peer;
    asio::ssl::stream<typename Protocol::socket> sslStream;

private:
    SSLIOStreamDevice<Protocol> _d;
    boost::iostreams::stream<SSLIOStreamDevice<Protocol> > _stream;
    const bool fUseSSL;
};

typedef AcceptedConnectionImpl<tcp> CTCPConnection;

void ServeConnection(std::shared_ptr<AcceptedConnection> pconn);

// ---------------------------------------------------------------------------
// The watcher
//
// Owns the registry of open connections (descriptor -> connection) and the
// idle ones: a connection that waits for its next request is parked here,
// out of every worker's hands, in a level-triggered epoll set, and posted to
// the event loop (any free worker) as soon as bytes arrive. Its thread also
// ends every connection whose deadline has passed: a parked one is dropped;
// one held by a worker has its socket shut down, which makes the worker's
// blocked read or write fail at once.
class CRPCWatcher
{
public:
    // nMaxIdleIn: connections parked at most (1 or more kept); nServedIn:
    // connections the workers hold at most, which with the parked ones
    // bound the open connections.
    CRPCWatcher(asio::io_context& io_contextIn, int64 nTimeoutMillisIn, int nMaxIdleIn, int nServedIn)
        : io_context(io_contextIn), nTimeoutMillis(std::max<int64>(1, nTimeoutMillisIn)),
          nMaxIdle(static_cast<size_t>(std::max(1, nMaxIdleIn))),
          nMaxOpen(nMaxIdle + static_cast<size_t>(std::max(0, nServedIn)))
    {
        fdEpoll = epoll_create1(EPOLL_CLOEXEC);
        fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fdWake;
        if (fdEpoll < 0 || fdWake < 0 || epoll_ctl(fdEpoll, EPOLL_CTL_ADD, fdWake, &ev) != 0) {
            const int nErr = errno;
            CloseDescriptors();
            throw std::runtime_error(strprintf("epoll: %s", strerror(nErr)));
        }
        try {
            thread = boost::thread([this]() { ThreadWatch(); });
        } catch (...) {
            CloseDescriptors();
            throw;
        }
    }

    ~CRPCWatcher()
    {
        Stop();
        CloseDescriptors();
    }

    CRPCWatcher(const CRPCWatcher&) = delete;
    CRPCWatcher& operator=(const CRPCWatcher&) = delete;

    int64 Timeout() const { return nTimeoutMillis; }
    bool Stopping() const { return fStopping; }
    // Connections handed to the event loop that no worker has taken yet.
    int Queued() const { return nQueued; }
    void Dequeued() { nQueued--; }

    void Register(AcceptedConnection* pconn)
    {
        LOCK(cs);
        pconn->pwatcher = this;
        mapConnections[pconn->NativeSocket()].pconn = pconn;
    }

    void Unregister(AcceptedConnection* pconn)
    {
        LOCK(cs);
        std::map<int, CEntry>::iterator it = mapConnections.find(pconn->NativeSocket());
        if (it != mapConnections.end() && it->second.pconn == pconn)
            mapConnections.erase(it);
    }

    // Holds the connection until its next request starts to arrive, its idle
    // time runs out or the server stops. While the server stops, or when the
    // socket cannot be watched, the connection is dropped (and closes).
    void Park(std::shared_ptr<AcceptedConnection> pconn)
    {
        std::shared_ptr<AcceptedConnection> pdrop; // released after cs
        LOCK(cs);
        const int fd = pconn->NativeSocket();
        std::map<int, CEntry>::iterator it = mapConnections.find(fd);
        if (fStopping || it == mapConnections.end()) {
            pdrop = std::move(pconn);
            return;
        }
        if (setParked.size() >= nMaxIdle)
            pdrop = UnparkLocked(OldestParkedLocked());
        epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (epoll_ctl(fdEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            pdrop = std::move(pconn);
            return;
        }
        pconn->nDeadline = GetTimeMillis() + nTimeoutMillis;
        it->second.pparked = std::move(pconn);
        it->second.nParkedAt = ++nParkCount;
        setParked.insert(fd);
    }

    // Whether another connection may be accepted: fewer than the most open
    // connections are open, or room was made by closing the one parked
    // longest (after cs, through pdropRet). False while every open
    // connection is being served.
    bool MakeRoomForAccept(std::shared_ptr<AcceptedConnection>& pdropRet)
    {
        LOCK(cs);
        if (mapConnections.size() < nMaxOpen)
            return true;
        if (setParked.empty())
            return false;
        pdropRet = UnparkLocked(OldestParkedLocked());
        return true;
    }

    // The first step of stopping: nothing is parked any more, and every open
    // connection stops reading, so that a worker blocked on a request
    // returns at once. Writing goes on: a reply being written (the "stop"
    // command's own) still leaves, within its deadline.
    void StopReading()
    {
        LOCK(cs);
        fStopping = true;
        for (const auto& item : mapConnections)
            ::shutdown(item.first, SHUT_RD);
    }

    // Ends the thread and drops the parked connections. Idempotent.
    void Stop()
    {
        {
            LOCK(cs);
            fStopping = true;
            fThreadStop = true;
        }
        const uint64_t nOne = 1;
        if (write(fdWake, &nOne, sizeof(nOne)) < 0) {
            // Only a full counter fails, and then a wake-up is pending anyway.
        }
        if (thread.joinable())
            thread.join();
        std::vector<std::shared_ptr<AcceptedConnection> > vDrop;
        LOCK(cs);
        while (!setParked.empty())
            vDrop.push_back(UnparkLocked(*setParked.begin()));
        // vDrop is released after cs (declared before the lock).
    }

private:
    struct CEntry {
        AcceptedConnection* pconn = nullptr;
        // Set while the connection is parked: the watcher owns it then.
        std::shared_ptr<AcceptedConnection> pparked;
        // When it was parked last, in parkings (nParkCount).
        uint64_t nParkedAt = 0;
    };

    asio::io_context& io_context;
    const int64 nTimeoutMillis;
    const size_t nMaxIdle;
    const size_t nMaxOpen;
    int fdEpoll = -1;
    int fdWake = -1;
    boost::thread thread;

    CCriticalSection cs;
    uint64_t nParkCount GUARDED_BY(cs) = 0;
    std::map<int, CEntry> mapConnections GUARDED_BY(cs);
    std::set<int> setParked GUARDED_BY(cs);
    std::atomic<bool> fStopping{false}; // written under cs
    std::atomic<int> nQueued{0};
    bool fThreadStop GUARDED_BY(cs) = false;

    void CloseDescriptors()
    {
        if (fdEpoll >= 0)
            ::close(fdEpoll);
        if (fdWake >= 0)
            ::close(fdWake);
        fdEpoll = fdWake = -1;
    }

    // Takes a parked connection out of the epoll set and returns it; the
    // caller releases it outside cs (its destructor unregisters) or hands it
    // on.
    std::shared_ptr<AcceptedConnection> UnparkLocked(int fd) EXCLUSIVE_LOCKS_REQUIRED(cs)
    {
        setParked.erase(fd);
        epoll_ctl(fdEpoll, EPOLL_CTL_DEL, fd, nullptr);
        std::map<int, CEntry>::iterator it = mapConnections.find(fd);
        if (it == mapConnections.end())
            return nullptr;
        std::shared_ptr<AcceptedConnection> pconn = std::move(it->second.pparked);
        if (pconn)
            pconn->nDeadline = 0;
        return pconn;
    }

    // The parked connection whose idle time ends first: the one parked
    // longest ago.
    int OldestParkedLocked() EXCLUSIVE_LOCKS_REQUIRED(cs)
    {
        // By the order of parking, not by deadline: many are parked within
        // one millisecond under a flood, and the one that came last (whose
        // request may be on its way) must not go first.
        int fdOldest = *setParked.begin();
        uint64_t nOldest = UINT64_MAX;
        for (int fd : setParked) {
            const uint64_t nParkedAt = mapConnections[fd].nParkedAt;
            if (nParkedAt < nOldest) {
                nOldest = nParkedAt;
                fdOldest = fd;
            }
        }
        return fdOldest;
    }

    // One epoll wait lasts at most a tenth of the time-out, between 10 ms and
    // a second, so that deadlines are kept to within about 10%.
    int TickMillis() const
    {
        return static_cast<int>(std::min<int64>(1000, std::max<int64>(10, nTimeoutMillis / 10)));
    }

    void ThreadWatch()
    {
        std::vector<epoll_event> vEvents(64);
        while (true) {
            const int nEvents = epoll_wait(fdEpoll, vEvents.data(), static_cast<int>(vEvents.size()), TickMillis());
            std::vector<std::shared_ptr<AcceptedConnection> > vReady, vDrop; // released after cs
            {
                LOCK(cs);
                if (fThreadStop)
                    return;
                for (int i = 0; i < nEvents; i++) {
                    const int fd = vEvents[i].data.fd;
                    if (fd == fdWake) {
                        uint64_t nCount;
                        if (read(fdWake, &nCount, sizeof(nCount)) < 0) {
                            // Already drained.
                        }
                    } else if (setParked.count(fd)) {
                        if (std::shared_ptr<AcceptedConnection> pconn = UnparkLocked(fd))
                            vReady.push_back(std::move(pconn));
                    }
                }
                const int64 nNow = GetTimeMillis();
                std::vector<int> vExpired;
                for (auto& item : mapConnections) {
                    const int64 nDeadline = item.second.pconn->nDeadline;
                    if (nDeadline == 0 || nNow < nDeadline)
                        continue;
                    if (item.second.pparked) {
                        vExpired.push_back(item.first);
                    } else {
                        // Held by a worker: its blocked read or write fails.
                        item.second.pconn->nDeadline = 0;
                        ::shutdown(item.first, SHUT_RDWR);
                    }
                }
                for (int fd : vExpired)
                    vDrop.push_back(UnparkLocked(fd));
            }
            for (std::shared_ptr<AcceptedConnection>& pconn : vReady) {
                nQueued++;
                asio::post(io_context, [this, pconn]() mutable {
                    Dequeued();
                    ServeConnection(std::move(pconn));
                });
            }
        }
    }
};

template <typename Protocol>
AcceptedConnectionImpl<Protocol>::~AcceptedConnectionImpl()
{
    if (pwatcher)
        pwatcher->Unregister(this);
}

// ---------------------------------------------------------------------------
// Server state: created by StartRPCThreads, released by StopRPCThreads, both
// on the start-up/shutdown thread while no worker runs (before the workers
// start, after they are joined). Workers only read it.

// "-rpcuser:-rpcpassword", the credentials every request must present.
std::string strRPCUserColonPass;
// Whether a failed authentication pauses the worker (short password).
bool fRPCPauseOnFailedAuth = true;
std::unique_ptr<asio::io_context> rpc_io_service;
std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type> > rpc_io_work;
std::unique_ptr<ssl::context> rpc_ssl_context;
std::unique_ptr<boost::thread_group> rpc_worker_group;
std::unique_ptr<CRPCWatcher> rpc_watcher;
// The listening sockets' descriptors, for the workers to see a client
// waiting to be accepted.
std::vector<int> vRPCListenSockets;

// The named one-shot timers. Workers (through commands) and the stopping
// thread use the table, hence its lock; fRPCTimersOpen is true from the
// server's start to the beginning of its stop.
CCriticalSection cs_rpcTimers;
std::map<std::string, std::shared_ptr<asio::steady_timer> > deadlineTimers GUARDED_BY(cs_rpcTimers);
bool fRPCTimersOpen GUARDED_BY(cs_rpcTimers) = false;

// ---------------------------------------------------------------------------
// Requests

bool HTTPAuthorized(const std::map<std::string, std::string>& mapHeaders)
{
    std::map<std::string, std::string>::const_iterator it = mapHeaders.find("authorization");
    if (it == mapHeaders.end() || it->second.compare(0, 6, "Basic ") != 0)
        return false;
    const std::string strUserPass = DecodeBase64(boost::algorithm::trim_copy(it->second.substr(6)));
    return TimingResistantEqual(strUserPass, strRPCUserColonPass);
}

// Writes a whole reply under the write deadline; a failure leaves the
// stream bad, which ends the connection.
void WriteReply(AcceptedConnection& conn, const std::string& strReply)
{
    conn.nDeadline = GetTimeMillis() + rpc_watcher->Timeout();
    // A request whose body the client cut short by ending its side leaves
    // the stream failed for reading; the reply may still go out.
    conn.stream().clear();
    conn.Write(strReply);
    conn.nDeadline = 0;
}

void ErrorReply(AcceptedConnection& conn, const Object& objError, const Value& id)
{
    // 400 and 404 for the two request errors, 500 for everything else.
    int nStatus = HTTP_INTERNAL_SERVER_ERROR;
    const Value& code = find_value(objError, "code");
    if (code.type() == int_type && !code.is_uint64()) {
        if (code.get_int64() == RPC_INVALID_REQUEST)
            nStatus = HTTP_BAD_REQUEST;
        else if (code.get_int64() == RPC_METHOD_NOT_FOUND)
            nStatus = HTTP_NOT_FOUND;
    }
    WriteReply(conn, HTTPReply(nStatus, JSONRPCReply(Value::null, objError, id), false));
}

// Serves one request of the connection; returns whether the connection stays
// open for the next one.
bool ServiceRequest(AcceptedConnection& conn)
{
    std::iostream& stream = conn.stream();
    int nProto = 0;
    std::map<std::string, std::string> mapHeaders;
    std::string strRequest, strMethod, strURI;

    // Read the request under the read deadline.
    conn.nDeadline = GetTimeMillis() + rpc_watcher->Timeout();
    if (!ReadHTTPRequestLine(stream, nProto, strMethod, strURI))
        return false;
    // A refused Content-Length leaves the body empty, which fails to parse
    // below; a message that cannot be read at all is not answered.
    if (ReadHTTPMessage(stream, mapHeaders, strRequest, nProto) == HTTP_MESSAGE_UNREADABLE)
        return false;
    conn.nDeadline = 0;
    // A request cut short because the server stops reading is not answered.
    if (!stream.good() && rpc_watcher->Stopping())
        return false;

    if (strURI != "/") {
        WriteReply(conn, HTTPReply(HTTP_NOT_FOUND, "", false));
        return false;
    }
    if (mapHeaders.count("authorization") == 0) {
        WriteReply(conn, HTTPReply(HTTP_UNAUTHORIZED, "", false));
        return false;
    }
    if (!HTTPAuthorized(mapHeaders)) {
        LogPrintf("ThreadRPCServer incorrect password attempt from %s\n", conn.peer_address_to_string());
        // Slows down guessing of a short password, at the cost of a worker.
        if (fRPCPauseOnFailedAuth)
            MilliSleep(250);
        WriteReply(conn, HTTPReply(HTTP_UNAUTHORIZED, "", false));
        return false;
    }

    const bool fKeepAlive = mapHeaders["connection"] != "close";

    JSONRequest jreq;
    Value valRequest;
    // Whatever the outcome, the request's text goes once it is dispatched
    // (a command's passphrase or keys among it).
    struct CWipeOnExit {
        std::string& strBody;
        Value& valRequest;
        Array& params;
        ~CWipeOnExit()
        {
            WipeRequest(strBody);
            WipeRequest(valRequest);
            WipeRequest(params);
        }
    } wipe{strRequest, valRequest, jreq.params};
    try {
        if (!Read(strRequest, valRequest))
            throw JSONRPCError(RPC_PARSE_ERROR, "Parse error");
        std::string strReply;
        if (valRequest.type() == obj_type) {
            jreq.parse(valRequest);
            const Value result = tableRPC.execute(jreq.strMethod, jreq.params);
            strReply = JSONRPCReply(result, Value::null, jreq.id);
        } else if (valRequest.type() == array_type) {
            strReply = JSONRPCExecBatch(valRequest.get_array());
        } else {
            throw JSONRPCError(RPC_PARSE_ERROR, "Top-level object parse error");
        }
        WriteReply(conn, HTTPReply(HTTP_OK, strReply, fKeepAlive));
    } catch (const Object& objError) {
        ErrorReply(conn, objError, jreq.id);
        return false;
    } catch (const std::exception& e) {
        ErrorReply(conn, JSONRPCError(RPC_PARSE_ERROR, e.what()), jreq.id);
        return false;
    }
    return fKeepAlive && stream.good();
}

// Whether the connection's next request starts to arrive within nMillis
// while nobody else needs a worker: false as soon as a new client waits to
// be accepted (the accept runs on a worker), or when another connection
// waits for a worker.
bool NextRequestWithin(AcceptedConnection& conn, int nMillis)
{
    if (rpc_watcher->Queued() != 0)
        return false;
    std::vector<pollfd> vPoll(1 + vRPCListenSockets.size());
    vPoll[0] = {conn.NativeSocket(), POLLIN, 0};
    for (size_t i = 0; i < vRPCListenSockets.size(); i++)
        vPoll[i + 1] = {vRPCListenSockets[i], POLLIN, 0};
    if (poll(vPoll.data(), vPoll.size(), nMillis) <= 0)
        return false;
    for (size_t i = 1; i < vPoll.size(); i++) {
        if (vPoll[i].revents != 0)
            return false;
    }
    return vPoll[0].revents != 0;
}

// Serves the connection's requests while they keep coming; parks it with the
// watcher when it waits for the next one. The connection closes when the
// last reference to it goes.
//
// A client that sends its next request as soon as it has the reply (a
// script, a miner, a wallet front end) is served by the same worker without
// a trip through the watcher: the worker waits a moment for that request,
// but not while another client waits for a worker.
void ServeConnection(std::shared_ptr<AcceptedConnection> pconn)
{
    while (ServiceRequest(*pconn)) {
        if (pconn->HasBufferedInput() || NextRequestWithin(*pconn, RPC_LINGER_MILLIS))
            continue;
        rpc_watcher->Park(std::move(pconn));
        return;
    }
    pconn->close();
}

// ---------------------------------------------------------------------------
// Accepting

void RPCListen(std::shared_ptr<tcp::acceptor> acceptor, ssl::context& context, bool fUseSSL);

// Arms the next accept once the open connections leave room for it (see
// CRPCWatcher::MakeRoomForAccept); until then it is tried again every
// RPC_ACCEPT_RETRY_MILLIS, and the client waits in the backlog.
void ArmAccept(std::shared_ptr<tcp::acceptor> acceptor, ssl::context& context, bool fUseSSL)
{
    std::shared_ptr<AcceptedConnection> pdrop; // closes outside the watcher's lock
    if (rpc_watcher->MakeRoomForAccept(pdrop)) {
        RPCListen(acceptor, context, fUseSSL);
        return;
    }
    std::shared_ptr<asio::steady_timer> timer =
        std::make_shared<asio::steady_timer>(*rpc_io_service, std::chrono::milliseconds(RPC_ACCEPT_RETRY_MILLIS));
    timer->async_wait([timer, acceptor, &context, fUseSSL](const boost::system::error_code& err) {
        if (!err && acceptor->is_open())
            ArmAccept(acceptor, context, fUseSSL);
    });
}

void RPCAcceptHandler(std::shared_ptr<tcp::acceptor> acceptor, ssl::context& context, bool fUseSSL,
                      std::shared_ptr<CTCPConnection> conn, const boost::system::error_code& error)
{
    if (error == asio::error::operation_aborted || !acceptor->is_open())
        return;
    if (error) {
        // Out of descriptors or memory: the waiting client stays in the
        // backlog, and an accept armed again at once would fail again at
        // once, keeping a worker spinning. Try again later; the failures
        // are logged once a minute.
        static CAcceptFailures rpcAcceptFailures("RPC client");
        const bool fBackOff = rpcAcceptFailures.Failed(error.value());
        std::shared_ptr<asio::steady_timer> timer = std::make_shared<asio::steady_timer>(
            *rpc_io_service,
            std::chrono::milliseconds(fBackOff ? CAcceptFailures::ACCEPT_BACKOFF_MILLIS : RPC_ACCEPT_RETRY_MILLIS));
        timer->async_wait([timer, acceptor, &context, fUseSSL](const boost::system::error_code& err) {
            if (!err && acceptor->is_open())
                RPCListen(acceptor, context, fUseSSL);
        });
        return;
    }
    // Arm the next accept first, so that another worker accepts while this
    // one goes on; this connection counts among the open ones by then.
    rpc_watcher->Register(conn.get());
    ArmAccept(acceptor, context, fUseSSL);

    // A reply, or its last piece, leaves at once instead of waiting for the
    // acknowledgement of what went before (which a client may delay).
    boost::system::error_code ecNoDelay;
    conn->sslStream.lowest_layer().set_option(tcp::no_delay(true), ecNoDelay);

    if (!ClientAllowed(conn->peer.address())) {
        // A TLS server writes nothing: no handshake is started.
        if (!fUseSSL)
            WriteReply(*conn, HTTPReply(HTTP_FORBIDDEN, "", false));
        return;
    }
    // The first request is awaited like any later one: a client that
    // connects and sends nothing holds no worker.
    rpc_watcher->Park(std::move(conn));
}

// Connection objects not yet freed (RPCConnectionsAlive). Counted by the
// allocator of the one block that holds a connection and its shared count,
// so that the count drops only once that block, after everything the
// connection owned, is freed.
std::atomic<int> nConnectionsAlive{0};

template <typename T>
struct CCountingAllocator {
    typedef T value_type;
    CCountingAllocator() = default;
    template <typename U>
    CCountingAllocator(const CCountingAllocator<U>&)
    {
    }
    T* allocate(size_t n)
    {
        T* p = std::allocator<T>().allocate(n);
        nConnectionsAlive++;
        return p;
    }
    void deallocate(T* p, size_t n)
    {
        std::allocator<T>().deallocate(p, n);
        nConnectionsAlive--;
    }
    template <typename U>
    bool operator==(const CCountingAllocator<U>&) const
    {
        return true;
    }
    template <typename U>
    bool operator!=(const CCountingAllocator<U>&) const
    {
        return false;
    }
};

void RPCListen(std::shared_ptr<tcp::acceptor> acceptor, ssl::context& context, bool fUseSSL)
{
    std::shared_ptr<CTCPConnection> conn =
        std::allocate_shared<CTCPConnection>(CCountingAllocator<CTCPConnection>(), *rpc_io_service, context, fUseSSL);
    tcp::socket::lowest_layer_type& socket = conn->sslStream.lowest_layer();
    tcp::endpoint& peer = conn->peer;
    acceptor->async_accept(socket, peer,
                           [acceptor, &context, fUseSSL, conn](const boost::system::error_code& error) {
                               RPCAcceptHandler(acceptor, context, fUseSSL, conn, error);
                           });
}

// Opens, binds and listens on one endpoint and arms the first accept. Throws
// the system error of the step that failed; v6_only_error (IPv6 only) says
// whether the IPv6-only switch could not be set.
void ListenOn(const tcp::endpoint& endpoint, bool fUseSSL, bool fV6Only, boost::system::error_code& v6_only_error)
{
    std::shared_ptr<tcp::acceptor> acceptor = std::make_shared<tcp::acceptor>(*rpc_io_service);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    if (endpoint.address().is_v6())
        acceptor->set_option(asio::ip::v6_only(fV6Only), v6_only_error);
    acceptor->bind(endpoint);
    acceptor->listen(128);
    RPCListen(acceptor, *rpc_ssl_context, fUseSSL);
    vRPCListenSockets.push_back(acceptor->native_handle());
}

// ---------------------------------------------------------------------------
// Start-up refusals

// The refusal for a missing password, or one equal to the user name. The
// suggested password is shown (on standard error) but never logged.
void RefuseWithoutPassword()
{
    unsigned char rand_pwd[32];
    GetRandBytes(rand_pwd, sizeof(rand_pwd));
    const std::string strPassword = EncodeBase58(&rand_pwd[0], &rand_pwd[0] + sizeof(rand_pwd));
    OPENSSL_cleanse(rand_pwd, sizeof(rand_pwd));

    std::string strWhatAmI = _("To use Kovreld");
    if (mapArgs.count("-server"))
        strWhatAmI = strprintf(_("To use the %s option"), "\"-server\"");
    else if (mapArgs.count("-daemon"))
        strWhatAmI = strprintf(_("To use the %s option"), "\"-daemon\"");

    const std::string strTemplate = _(
        "%s, you must set a rpcpassword in the configuration file:\n"
        "%s\n"
        "It is recommended you use the following random password:\n"
        "rpcuser=Viziroved\n"
        "rpcpassword=%s\n"
        "(you do not need to remember this password)\n"
        "The username and password MUST NOT be the same.\n"
        "If the file does not exist, create it with owner-readable-only file permissions.\n"
        "It is also recommended to set alertnotify so you are notified of problems;\n"
        "for example: alertnotify=echo %%s | mail -s \"Kovrel Alert\" admin@example.com\n");
    const std::string strConfig = GetConfigFile().string();
    uiInterface.ThreadSafeMessageBox(strprintf(strTemplate, strWhatAmI, strConfig, strPassword), "",
                                     CClientUIInterface::MSG_ERROR | CClientUIInterface::SECURE);
    LogPrintf("%s: %s\n", _("Error"),
              strprintf(strTemplate, strWhatAmI, strConfig, _("(shown on standard error only)")));
    StartShutdown();
}

// Shows why the server cannot start and asks for a shutdown.
void RefuseToStart(const std::string& strError)
{
    uiInterface.ThreadSafeMessageBox(strError, "", CClientUIInterface::MSG_ERROR);
    StartShutdown();
}

// A TLS file option: a relative path is taken under the network's data
// directory.
boost::filesystem::path TLSFilePath(const std::string& strOption, const std::string& strDefault)
{
    boost::filesystem::path path(GetArg(strOption, strDefault));
    if (!path.is_absolute())
        path = GetDataDir() / path;
    return path;
}

// Loads the certificate chain and the private key (which must belong to the
// certificate) and sets the cipher list. Every failure is a refusal
// (strError says why): a server without them, or with ciphers OpenSSL chose
// in place of the configured ones, would start and then fail every
// handshake, or serve something not asked for.
bool SetUpTLS(ssl::context& context, std::string& strError)
{
    context.set_options(ssl::context::no_sslv2);

    const boost::filesystem::path pathCertFile =
        TLSFilePath("-rpcsslcertificatechainfile", "server.cert");
    if (!boost::filesystem::exists(pathCertFile)) {
        LogPrintf("ThreadRPCServer ERROR: missing server certificate file %s\n", pathCertFile.string());
        strError = strprintf(_("Unable to start the RPC server: missing server certificate file %s"),
                             pathCertFile.string());
        return false;
    }
    const boost::filesystem::path pathPKFile = TLSFilePath("-rpcsslprivatekeyfile", "server.pem");
    if (!boost::filesystem::exists(pathPKFile)) {
        LogPrintf("ThreadRPCServer ERROR: missing server private key file %s\n", pathPKFile.string());
        strError = strprintf(_("Unable to start the RPC server: missing server private key file %s"),
                             pathPKFile.string());
        return false;
    }
    try {
        context.use_certificate_chain_file(pathCertFile.string());
        context.use_private_key_file(pathPKFile.string(), ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        strError = strprintf(_("Unable to start the RPC server: %s"), e.what());
        return false;
    }
    const std::string strCiphers =
        GetArg("-rpcsslciphers", "TLSv1.2+HIGH:TLSv1+HIGH:!SSLv2:!aNULL:!eNULL:!3DES:@STRENGTH");
    if (SSL_CTX_set_cipher_list(context.native_handle(), strCiphers.c_str()) != 1) {
        strError = strprintf(_("Unable to start the RPC server: OpenSSL accepts no cipher of -rpcsslciphers=%s"),
                             strCiphers);
        return false;
    }
    return true;
}

void RPCRunHandler(const boost::system::error_code& err, const std::function<void()>& func)
{
    // Cancelled (re-armed, or the server stops): the function does not run.
    if (err)
        return;
    try {
        func();
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "RPCRunHandler()");
    }
}

// Releases everything StartRPCThreads created; the workers must be joined.
void ReleaseServerState()
{
    {
        LOCK(cs_rpcTimers);
        fRPCTimersOpen = false;
        // Destroying a timer cancels its wait; with the event loop stopped
        // the cancelled completion is never run, only destroyed below.
        deadlineTimers.clear();
    }
    if (rpc_watcher)
        rpc_watcher->Stop();
    // Destroys what waits in the event loop: pending accepts with their
    // acceptors (the listening sockets close) and posted connections. A
    // connection unregisters from the watcher, so the watcher goes after.
    rpc_io_work.reset();
    vRPCListenSockets.clear();
    rpc_io_service.reset();
    rpc_watcher.reset();
    rpc_ssl_context.reset();
}

// The event loop, the TLS context (made even without TLS) and the watcher.
// Throws, with the system's reason, when one cannot be made (the watcher
// needs two descriptors); what was made stays for StopRPCThreads.
void CreateServerState()
{
    rpc_io_service.reset(new asio::io_context());
    rpc_io_work.reset(new asio::executor_work_guard<asio::io_context::executor_type>(rpc_io_service->get_executor()));
    rpc_ssl_context.reset(new ssl::context(ssl::context::sslv23));
    rpc_ssl_context->set_options(ssl::context::no_compression);
    const int nServed = static_cast<int>(
        std::max<int64>(0, std::min<int64>(GetArg("-rpcthreads", (int64)4), MAX_RPC_SERVED_CONNECTIONS)));
    rpc_watcher.reset(new CRPCWatcher(*rpc_io_service, nRPCTimeoutMillis, nRPCMaxIdleConnections, nServed));
    LOCK(cs_rpcTimers);
    fRPCTimersOpen = true;
}

// Whether a listening step failed because this host does not offer the
// family or address at all (no IPv6, say): then the other family serves
// alone. Any other failure (no descriptor or memory left, the port taken)
// is the system's, and leaves the family's clients without a server.
bool FamilyUnavailable(const boost::system::system_error& e)
{
    const int nErr = e.code().value();
    return e.code().category() == boost::system::system_category() &&
           (nErr == EAFNOSUPPORT || nErr == EPROTONOSUPPORT || nErr == EADDRNOTAVAIL);
}

// Without -rpcallowip only loopback: ::1 alone, then 127.0.0.1. With it,
// every interface: :: in dual-stack mode, and 0.0.0.0 only when dual-stack
// mode could not be set (or IPv6 failed). False, with the error in
// strError, when a step failed for a reason of the system (a family no
// other address serves would refuse or strand its clients), or when
// neither family listens. A family the host does not offer is skipped.
bool ListenOnRPCPort(bool fUseSSL, std::string& strError)
{
    const bool fLoopback = !mapArgs.count("-rpcallowip");
    const unsigned short nPort = static_cast<unsigned short>(GetArg("-rpcport", (int64)Params().RPCPort()));
    bool fListening = false;
    bool fListeningV6 = false;
    boost::system::error_code v6_only_error;
    try {
        ListenOn(tcp::endpoint(fLoopback ? asio::ip::address(asio::ip::address_v6::loopback())
                                         : asio::ip::address(asio::ip::address_v6::any()),
                               nPort),
                 fUseSSL, fLoopback, v6_only_error);
        fListening = fListeningV6 = true;
    } catch (const boost::system::system_error& e) {
        strError = strprintf(_("An error occurred while setting up the RPC port %u for listening on IPv6, falling back to IPv4: %s"),
                             nPort, e.what());
        if (!FamilyUnavailable(e)) {
            strError = strprintf(_("Unable to start the RPC server: the RPC port %u could not be set up for listening "
                                   "on IPv6: %s"),
                                 nPort, e.what());
            return false;
        }
        LogPrintf("%s\n", strError);
    }
    try {
        if (!fListening || fLoopback || v6_only_error) {
            boost::system::error_code unused;
            ListenOn(tcp::endpoint(fLoopback ? asio::ip::address(asio::ip::address_v4::loopback())
                                             : asio::ip::address(asio::ip::address_v4::any()),
                                   nPort),
                     fUseSSL, false, unused);
            fListening = true;
        }
    } catch (const boost::system::system_error& e) {
        strError = strprintf(_("An error occurred while setting up the RPC port %u for listening on IPv4: %s"),
                             nPort, e.what());
        // IPv4 clients would be refused: no other address serves them.
        if (!FamilyUnavailable(e)) {
            strError = strprintf(_("Unable to start the RPC server: the RPC port %u could not be set up for listening "
                                   "on IPv4: %s"),
                                 nPort, e.what());
            return false;
        }
        // The server runs on IPv6 alone: say so, as IPv4 clients are refused.
        if (fListeningV6)
            LogPrintf("%s\n", strError);
    }
    return fListening;
}

// The workers, -rpcthreads of them, each running the event loop. Throws
// when a thread cannot be made; those made are joined by StopRPCThreads.
void StartWorkers()
{
    rpc_worker_group.reset(new boost::thread_group());
    const int64 nThreads = GetArg("-rpcthreads", (int64)4);
    asio::io_context* pio = rpc_io_service.get();
    for (int64 i = 0; i < nThreads; i++)
        rpc_worker_group->create_thread([pio]() { pio->run(); });
}

} // namespace

// ---------------------------------------------------------------------------
// Admission

bool ClientAllowed(const asio::ip::address& address)
{
    if (address.is_v6()) {
        // IPv4-compatible (::a.b.c.d other than :: and ::1) and IPv4-mapped
        // (::ffff:a.b.c.d) addresses are judged as their IPv4 address.
        const asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
        bool fZero80 = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char c) { return c == 0; });
        const asio::ip::address_v4 v4(asio::ip::address_v4::bytes_type{{bytes[12], bytes[13], bytes[14], bytes[15]}});
        if (fZero80 && bytes[10] == 0xff && bytes[11] == 0xff)
            return ClientAllowed(v4);
        if (fZero80 && bytes[10] == 0 && bytes[11] == 0 && v4.to_uint() > 1)
            return ClientAllowed(v4);
    }

    if (address.is_v4() && (address.to_v4().to_uint() & 0xff000000u) == 0x7f000000u)
        return true;
    if (address == asio::ip::address(asio::ip::address_v6::loopback()))
        return true;

    const std::string strAddress = address.to_string();
    std::map<std::string, std::vector<std::string> >::const_iterator it = mapMultiArgs.find("-rpcallowip");
    if (it == mapMultiArgs.end())
        return false;
    for (const std::string& strAllow : it->second) {
        if (WildcardMatch(strAddress, strAllow))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Batches

Object JSONRPCExecOne(const Value& req)
{
    JSONRequest jreq;
    // The batch's own value is wiped by its caller; this is the copy.
    struct CWipeOnExit {
        Array& params;
        ~CWipeOnExit() { WipeRequest(params); }
    } wipe{jreq.params};
    try {
        jreq.parse(req);
        const Value result = tableRPC.execute(jreq.strMethod, jreq.params);
        return JSONRPCReplyObj(result, Value::null, jreq.id);
    } catch (const Object& objError) {
        return JSONRPCReplyObj(Value::null, objError, jreq.id);
    } catch (const std::exception& e) {
        return JSONRPCReplyObj(Value::null, JSONRPCError(RPC_PARSE_ERROR, e.what()), jreq.id);
    }
}

std::string JSONRPCExecBatch(const Array& vReq)
{
    Array ret;
    ret.reserve(vReq.size());
    for (const Value& req : vReq)
        ret.push_back(JSONRPCExecOne(req));
    std::string str = Write(ret);
    str.push_back('\n');
    return str;
}

int RPCConnectionsAlive()
{
    return nConnectionsAlive;
}

// ---------------------------------------------------------------------------
// Start and stop

void StartRPCThreads()
{
    assert(rpc_io_service == nullptr);

    const std::string strUser = GetArg("-rpcuser", "");
    const std::string strPassword = GetArg("-rpcpassword", "");
    strRPCUserColonPass = strUser + ":" + strPassword;
    fRPCPauseOnFailedAuth = strPassword.size() < 20;
    if ((strPassword.empty() || strPassword == strUser) && Params().RequireRPCPassword()) {
        RefuseWithoutPassword();
        return;
    }

    // Each of these may fail for lack of a resource (descriptors, memory,
    // threads): the server then refuses to start with the system's reason,
    // and StopRPCThreads releases whatever was made.
    try {
        CreateServerState();
        const bool fUseSSL = GetBoolArg("-rpcssl", false);
        std::string strError;
        if (fUseSSL && !SetUpTLS(*rpc_ssl_context, strError)) {
            RefuseToStart(strError);
            return;
        }
        if (!ListenOnRPCPort(fUseSSL, strError)) {
            RefuseToStart(strError);
            return;
        }
        StartWorkers();
    } catch (const std::exception& e) {
        RefuseToStart(strprintf(_("Unable to start the RPC server: %s"), e.what()));
    }
}

void StopRPCThreads()
{
    if (rpc_io_service == nullptr)
        return;

    // Blocked reads return at once; requests already being answered finish.
    // A start that failed may have made no watcher.
    if (rpc_watcher)
        rpc_watcher->StopReading();
    rpc_io_service->stop();
    if (rpc_worker_group) {
        rpc_worker_group->join_all();
        rpc_worker_group.reset();
    }
    ReleaseServerState();
}
void RPCRunLater(const std::string& strName, std::function<void()> func, int64 nSeconds)
{
    // The steady clock counts nanoseconds in 64 bits: a delay beyond about
    // 290 years would overflow it.
    static const int64 MAX_DELAY = 100LL * 365 * 24 * 60 * 60;
    nSeconds = std::max<int64>(0, std::min(nSeconds, MAX_DELAY));

    LOCK(cs_rpcTimers);
    if (!fRPCTimersOpen)
        return;
    std::shared_ptr<asio::steady_timer>& timer = deadlineTimers[strName];
    if (!timer)
        timer = std::make_shared<asio::steady_timer>(*rpc_io_service);
    // Setting the expiry cancels the wait pending on the timer: the earlier
    // function's completion reports cancellation and it does not run.
    timer->expires_after(std::chrono::seconds(nSeconds));
    timer->async_wait([func](const boost::system::error_code& err) { RPCRunHandler(err, func); });
}
