"""The RPC server of a running node, byte by byte where it matters: the
401 page, credentials, paths, keep-alive, HTTP/1.0, single and batch calls
with their error replies, TLS, clients that misbehave, and the allow list."""

import base64
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import time

from harness import HTTPSocket, RPCError, SkipTest, cases, http_post, wait_until

HELP_STOP = '{"method":"help","params":["stop"],"id":7}'
HELP_STOP_REPLY = b'{"result":"stop\\nStop Kovrel server.","error":null,"id":7}\n'

DATE_RE = r"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} \+0000"

PAGE_401_BODY = (
    b'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN"\r\n'
    b'"http://www.w3.org/TR/1999/REC-html401-19991224/loose.dtd">\r\n'
    b"<HTML>\r\n"
    b"<HEAD>\r\n"
    b"<TITLE>Error</TITLE>\r\n"
    b"<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=ISO-8859-1'>\r\n"
    b"</HEAD>\r\n"
    b"<BODY><H1>401 Unauthorized.</H1></BODY>\r\n"
    b"</HTML>\r\n")


def version_text(env):
    node = env.node()
    assert node.run("--version") == 1
    return re.fullmatch(r"Kovrel Core Daemon version (\S+)\n", node.stdout()).group(1)


def expect_reply(sock, status_line, connection, body):
    reply = sock.read_reply()
    assert reply is not None, "connection ended without a reply"
    assert reply.status_line == status_line, reply.raw
    assert reply.headers["connection"] == connection, reply.raw
    assert reply.headers["content-type"] == "application/json"
    assert reply.body == body, reply.body
    return reply


def test_unauthorized_page_and_credentials(env):
    version = version_text(env)
    node = env.rpc_node()
    expected = re.compile(
        re.escape(b"HTTP/1.0 401 Authorization Required\r\nDate: ") + DATE_RE.encode() +
        re.escape(b"\r\nServer: Kovrel-json-rpc/" + version.encode() + b"\r\n"
                  b'WWW-Authenticate: Basic realm="jsonrpc"\r\n'
                  b"Content-Type: text/html\r\n"
                  b"Content-Length: 296\r\n"
                  b"\r\n" + PAGE_401_BODY) + b"$")
    good = node.rpc_auth.split(" ", 1)[1]
    user, password = node.rpc_user, node.rpc_password
    wrong = [None,                                   # no header at all
             "Basic " + _b64("%s:%s" % (user, password + "x")),
             "Basic " + _b64("%s:%s" % (user.upper(), password)),
             "basic " + good,                        # only "Basic " counts
             "Basic",
             "Bearer " + good]
    for auth in wrong:
        sock = HTTPSocket(node.rpc_port)
        sock.send(http_post(HELP_STOP, auth=auth))
        reply = sock.read_reply()
        assert reply is not None and expected.match(reply.raw), (auth, reply and reply.raw)
        assert sock.closed_silently(), auth
    # Every attempt that carried credentials is logged with the address.
    log = node.log()
    assert log.count("ThreadRPCServer incorrect password attempt from 127.0.0.1\n") == len(wrong) - 1, log
    # White space around the encoded credentials is allowed.
    sock = HTTPSocket(node.rpc_port)
    sock.send(http_post(HELP_STOP, auth="Basic   " + good + "  "))
    expect_reply(sock, "HTTP/1.1 200 OK", "keep-alive", HELP_STOP_REPLY)
    assert node.stop() == 0


def _b64(text):
    return base64.b64encode(text.encode()).decode()


def test_paths_keep_alive_and_http_versions(env):
    node = env.rpc_node()
    # Another path: 404 before any authentication.
    for request in (b"GET /wallet HTTP/1.1\r\n\r\n",
                    http_post(HELP_STOP, path="/x", auth=node.rpc_auth)):
        sock = HTTPSocket(node.rpc_port)
        sock.send(request)
        expect_reply(sock, "HTTP/1.1 404 Not Found", "close", b"")
        assert sock.closed_silently()

    # HTTP/1.1 keeps the connection for request after request until a
    # request says "Connection: close".
    sock = HTTPSocket(node.rpc_port)
    for _ in range(3):
        sock.send(http_post(HELP_STOP, auth=node.rpc_auth))
        reply = expect_reply(sock, "HTTP/1.1 200 OK", "keep-alive", HELP_STOP_REPLY)
        assert re.fullmatch(DATE_RE, reply.headers["date"]), reply.headers
        assert reply.headers["content-length"] == str(len(HELP_STOP_REPLY))
    sock.send(http_post(HELP_STOP, auth=node.rpc_auth, headers=["Connection: close"]))
    expect_reply(sock, "HTTP/1.1 200 OK", "close", HELP_STOP_REPLY)
    assert sock.closed_silently()

    # HTTP/1.0 closes unless asked to keep the connection.
    sock = HTTPSocket(node.rpc_port)
    sock.send(http_post(HELP_STOP, auth=node.rpc_auth, version="HTTP/1.0"))
    expect_reply(sock, "HTTP/1.1 200 OK", "close", HELP_STOP_REPLY)
    assert sock.closed_silently()
    sock = HTTPSocket(node.rpc_port)
    for _ in range(2):
        sock.send(http_post(HELP_STOP, auth=node.rpc_auth, version="HTTP/1.0",
                            headers=["Connection: keep-alive"]))
        expect_reply(sock, "HTTP/1.1 200 OK", "keep-alive", HELP_STOP_REPLY)

    # The harness's own client keeps one connection for its calls.
    rpc = node.rpc
    assert rpc.help("stop") == "stop\nStop Kovrel server."
    first = rpc.conn.sock
    assert rpc.help("help") == "help [command]\nList commands, or get help for a command."
    assert rpc.conn.sock is first
    assert node.stop() == 0


# Error replies: status, body, and the connection always closes.
@cases(("not-json", "{nope", 500, '{"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null}'),
       ("empty-body", "", 500, '{"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null}'),
       ("number", "5", 500,
        '{"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},"id":null}'),
       ("no-method", '{"id":3}', 400,
        '{"result":null,"error":{"code":-32600,"message":"Missing method"},"id":3}'),
       ("params-not-array", '{"method":"help","params":{},"id":"x"}', 400,
        '{"result":null,"error":{"code":-32600,"message":"Params must be an array"},"id":"x"}'),
       ("unknown-method", '{"method":"nosuchmethod","params":[],"id":[1]}', 404,
        '{"result":null,"error":{"code":-32601,"message":"Method not found"},"id":[1]}'),
       ("wallet-method", '{"method":"getbalance","params":[],"id":4}', 404,
        '{"result":null,"error":{"code":-32601,"message":"Method not found (disabled)"},"id":4}'),
       ("usage-text", '{"method":"getblockcount","params":["x"],"id":5}', 500,
        '{"result":null,"error":{"code":-1,"message":"getblockcount\\nReturns the number of blocks in the '
        'longest block chain."},"id":5}'))
def test_error_replies(env, body, status, reply_body):
    # Without a wallet, whose commands are then disabled.
    node = env.rpc_node("-disablewallet")
    sock = HTTPSocket(node.rpc_port)
    sock.send(http_post(body, auth=node.rpc_auth))
    reasons = {400: "Bad Request", 404: "Not Found", 500: "Internal Server Error"}
    expect_reply(sock, "HTTP/1.1 %d %s" % (status, reasons[status]), "close", reply_body.encode() + b"\n")
    assert sock.closed_silently()
    # The harness's client raises error replies with their code and status.
    try:
        request = json.loads(body)
    except ValueError:
        request = None
    if not isinstance(request, dict):
        request = {}
    if "method" in request and isinstance(request.get("params", []), list):
        try:
            node.rpc.call(request["method"], *request.get("params", []))
            raise AssertionError("no error raised")
        except RPCError as e:
            assert (e.http_status, e.code) == (status, json.loads(reply_body)["error"]["code"]), e
    # The RPC server answers before start-up has finished; a signal that early
    # ends the process as a failed start-up, so wait for the ready line.
    node.wait_ready()
    assert node.stop() == 0


def test_batches(env):
    node = env.rpc_node()
    sock = HTTPSocket(node.rpc_port)
    batch = ('[{"method":"help","params":["stop"],"id":1},{"method":"nosuchmethod","params":[],"id":2},'
             '{"method":"getblockcount","params":["x"],"id":3},7]')
    sock.send(http_post(batch, auth=node.rpc_auth))
    # Always 200 whatever the elements report, and the connection stays.
    expect_reply(sock, "HTTP/1.1 200 OK", "keep-alive",
                 b'[{"result":"stop\\nStop Kovrel server.","error":null,"id":1},'
                 b'{"result":null,"error":{"code":-32601,"message":"Method not found"},"id":2},'
                 b'{"result":null,"error":{"code":-1,"message":"getblockcount\\nReturns the number of blocks in '
                 b'the longest block chain."},"id":3},'
                 b'{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null}]\n')
    sock.send(http_post("[]", auth=node.rpc_auth))
    expect_reply(sock, "HTTP/1.1 200 OK", "keep-alive", b"[]\n")
    replies = node.rpc.batch([("help", ["stop"]), ("nosuchmethod", [])])
    assert [r["id"] for r in replies] == [0, 1]
    assert replies[0]["result"] == "stop\nStop Kovrel server." and replies[1]["error"]["code"] == -32601
    assert node.stop() == 0


def test_misbehaving_clients(env):
    """Each bad client is dropped or timed out, and a fresh client is served
    right after, by the node's only worker."""
    node = env.rpc_node("-rpcthreads=1")

    def fresh_client_is_served():
        start = time.monotonic()
        client = node.rpc_client(timeout=60)
        assert client.help("stop") == "stop\nStop Kovrel server."
        client.close()
        return time.monotonic() - start

    # A header line of 100 KB, and 1,000 header lines: dropped unanswered.
    for request in (b"POST / HTTP/1.1\r\nX-Long: " + b"a" * 100000 + b"\r\n\r\n",
                    b"POST / HTTP/1.1\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(1000)) + b"\r\n"):
        sock = HTTPSocket(node.rpc_port)
        try:
            sock.send(request)
        except (BrokenPipeError, ConnectionResetError):
            pass  # dropped while still sending
        assert sock.closed_silently()
        assert fresh_client_is_served() < 5

    # A body shorter than its length, then the end of the stream: the
    # missing bytes are zeros, which is no JSON.
    sock = HTTPSocket(node.rpc_port)
    sock.send(http_post(HELP_STOP, auth=node.rpc_auth)[:-5])
    sock.shutdown_write()
    expect_reply(sock, "HTTP/1.1 500 Internal Server Error", "close",
                 b'{"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null}\n')
    assert fresh_client_is_served() < 5

    # Clients that connect and say nothing hold no worker.
    idle = [HTTPSocket(node.rpc_port) for _ in range(5)]
    assert fresh_client_is_served() < 5

    # A body that stops coming holds the worker until the time-out (30 s)
    # ends the connection silently; the client queued behind it is served
    # right after, and the idle clients have been closed meanwhile.
    stalled = HTTPSocket(node.rpc_port)
    stalled.send(http_post(HELP_STOP, auth=node.rpc_auth)[:-5])
    start = time.monotonic()
    assert stalled.closed_silently(timeout=60)
    assert 20 < time.monotonic() - start < 45
    assert fresh_client_is_served() < 5
    for sock in idle:
        assert sock.closed_silently(timeout=15)
    assert node.stop() == 0


def test_stop_with_open_connections(env):
    """A node stops at once, whatever its clients are doing."""
    node = env.rpc_node("-rpcthreads=2")
    idle = HTTPSocket(node.rpc_port)
    kept = HTTPSocket(node.rpc_port)
    kept.send(http_post(HELP_STOP, auth=node.rpc_auth))
    expect_reply(kept, "HTTP/1.1 200 OK", "keep-alive", HELP_STOP_REPLY)
    stalled = HTTPSocket(node.rpc_port)
    stalled.send(http_post(HELP_STOP, auth=node.rpc_auth)[:-5])
    start = time.monotonic()
    assert node.stop(timeout=20) == 0
    assert time.monotonic() - start < 10
    for sock in (idle, kept, stalled):
        assert sock.closed_silently(timeout=5)


def make_certificate(directory, name="server"):
    """A self-signed certificate and its key, made with the openssl command:
    (certificate path, key path)."""
    cert = os.path.join(directory, name + ".cert")
    key = os.path.join(directory, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    return cert, key


def client_tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def test_tls(env):
    if shutil.which("openssl") is None:
        raise SkipTest("no openssl command")
    node = env.node()
    os.makedirs(node.net_dir)
    # The default file names, under the network's data directory.
    make_certificate(node.net_dir)
    node.start("-rpcssl")
    wait_until(lambda: _accepts(node.rpc_port), what="the TLS server to listen")

    rpc = node.rpc_client(tls_context=client_tls_context())
    assert rpc.help("stop") == "stop\nStop Kovrel server."
    first = rpc.conn.sock
    assert rpc.help("stop") == "stop\nStop Kovrel server."
    assert rpc.conn.sock is first, "the TLS connection is kept alive"
    sock = HTTPSocket(node.rpc_port, tls_context=client_tls_context())
    sock.send(http_post("[]", auth=node.rpc_auth))
    expect_reply(sock, "HTTP/1.1 200 OK", "keep-alive", b"[]\n")

    # The executable as client, with and without TLS.
    code, out, err = node.cli("-rpcssl", "help", "stop")
    assert (code, out, err) == (0, "stop\nStop Kovrel server.\n", ""), (code, out, err)
    code, out, err = node.cli("help", "stop")
    assert (code, err) == (87, "error: no response from server\n"), (code, err)
    # A plain request to the TLS server is no handshake: closed unanswered.
    sock = HTTPSocket(node.rpc_port)
    sock.send(http_post(HELP_STOP, auth=node.rpc_auth))
    assert sock.closed_silently()
    assert node.rpc_client(tls_context=client_tls_context()).help("stop") == "stop\nStop Kovrel server."
    assert node.stop() == 0


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


@cases(("missing-certificate", "no-cert", [],
        "Error: Unable to start the RPC server: missing server certificate file {net_dir}/server.cert\n"),
       ("missing-key", "no-key", [],
        "Error: Unable to start the RPC server: missing server private key file {net_dir}/server.pem\n"),
       ("key-of-another-certificate", "other-key", [],
        "Error: Unable to start the RPC server: use_private_key_file: key values mismatch\n"),
       ("not-a-certificate", "garbage-cert", [],
        "Error: Unable to start the RPC server: use_certificate_chain_file: no start line"),
       ("refused-cipher-list", "good", ["-rpcsslciphers=NO-SUCH-CIPHER"],
        "Error: Unable to start the RPC server: OpenSSL accepts no cipher of -rpcsslciphers=NO-SUCH-CIPHER\n"))
def test_tls_refusals(env, files, args, message):
    """A TLS server that could not serve is not started: the node reports
    why and stops, and its start-up ends there: it never reports that it is
    done."""
    if shutil.which("openssl") is None:
        raise SkipTest("no openssl command")
    node = env.node()
    os.makedirs(node.net_dir)
    cert, key = make_certificate(node.net_dir)
    if files == "no-cert":
        os.remove(cert)
    elif files == "no-key":
        os.remove(key)
    elif files == "other-key":
        other_cert, other_key = make_certificate(env.path(), "other")
        shutil.copy(other_key, key)
    elif files == "garbage-cert":
        with open(cert, "w") as f:
            f.write("not a certificate\n")
    assert node.run("-rpcssl", *args) == 1
    # One line, beginning with the message (OpenSSL may add its reason).
    err = node.stderr()
    assert err.startswith(message.format(net_dir=node.net_dir).rstrip("\n")) and err.count("\n") == 1, err
    assert "init message: Done loading" not in node.log()
    assert not _accepts(node.rpc_port)


def own_address():
    """A non-loopback IPv4 address of this machine, or None."""
    try:
        out = subprocess.run(["ip", "-o", "-4", "addr", "show", "scope", "global"],
                             capture_output=True, text=True).stdout
    except OSError:
        return None
    m = re.search(r"\binet (\d+\.\d+\.\d+\.\d+)/", out)
    return m.group(1) if m else None


@cases(("plain", []), ("tls", ["-rpcssl"]))
def test_allow_list(env, args):
    """A client from one of this machine's own non-loopback addresses is not
    loopback: admitted only by a matching -rpcallowip mask; refused with 403
    on a plain server, closed unanswered on a TLS one. The connection never
    leaves the machine."""
    address = own_address()
    if address is None:
        raise SkipTest("this machine has no non-loopback IPv4 address")
    if args and shutil.which("openssl") is None:
        raise SkipTest("no openssl command")
    context = client_tls_context() if args else None
    prefix = address.rsplit(".", 1)[0]
    for masks, allowed in (([prefix + ".*"], True), (["10.*", address + "?", "?" + address], False)):
        node = env.node()
        if args:
            os.makedirs(node.net_dir)
            make_certificate(node.net_dir)
        node.start(*args, *["-rpcallowip=" + m for m in masks])
        wait_until(lambda: _accepts(node.rpc_port), what="the server to listen")
        # With -rpcallowip the server listens on every interface.
        sock = HTTPSocket(node.rpc_port, host=address, source=address, tls_context=context)
        if allowed:
            sock.send(http_post(HELP_STOP, auth=node.rpc_auth))
            expect_reply(sock, "HTTP/1.1 200 OK", "keep-alive", HELP_STOP_REPLY)
        elif args:
            # The handshake meets a closed connection.
            try:
                sock.send(http_post(HELP_STOP, auth=node.rpc_auth))
                assert sock.closed_silently()
            except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
                pass
        else:
            sock.send(http_post(HELP_STOP, auth=node.rpc_auth))
            expect_reply(sock, "HTTP/1.1 403 Forbidden", "close", b"")
            assert sock.closed_silently()
        # Loopback is always admitted, over IPv4 and IPv6.
        for host in ("127.0.0.1", "::1"):
            sock = HTTPSocket(node.rpc_port, host=host, tls_context=context)
            sock.send(http_post(HELP_STOP, auth=node.rpc_auth))
            expect_reply(sock, "HTTP/1.1 200 OK", "keep-alive", HELP_STOP_REPLY)
        if not allowed and not args:
            code, _, err = node.cli("-rpcconnect=" + address, "help")
            assert (code, err) == (87, "error: server returned HTTP error 403\n"), (code, err)
        assert node.stop() == 0
