"""The tests' own peer: a wire-protocol connection to a running node, in the
Python standard library. It frames and reads messages (24-byte header:
message start, command padded to 12 bytes, payload size, the first four
bytes of the payload's double SHA-256), builds the payloads the tests send
and reads the ones the node answers with.

A WirePeer keeps every message it receives in order; wait_for takes the
first one of a command (answering the node's pings on the way unless told
not to) and leaves the others queued for later waits.
"""

import ctypes
import os
import socket
import struct
import threading
import time

import blockbuilder as bb
from harness import DEFAULT_TIMEOUT

PROTOCOL_VERSION = 60012
NODE_NETWORK = 1
MSG_TX, MSG_BLOCK, MSG_FILTERED_BLOCK = 1, 2, 3
HEADER_SIZE = 24


# ---------------------------------------------------------------------------
# Payloads
# ---------------------------------------------------------------------------

def checksum(payload):
    return bb.sha256d(payload)[:4]


def frame(net, command, payload=b"", check=None, magic=None):
    """One message; check and magic replace the right ones when given."""
    return ((net.magic if magic is None else magic) + command.encode().ljust(12, b"\0")
            + struct.pack("<I", len(payload)) + (checksum(payload) if check is None else check) + payload)


def address(ip="0.0.0.0", port=0, services=NODE_NETWORK, with_time=None):
    """A network-form address: (time,) services, IPv4-mapped address, port."""
    data = struct.pack("<Q", services) + bytes(10) + b"\xff\xff" + socket.inet_aton(ip) + struct.pack(">H", port)
    return data if with_time is None else struct.pack("<I", with_time) + data


def version_payload(version=PROTOCOL_VERSION, nonce=0x1234567890ABCDEF, subver=b"/wirepeer:0.1/",
                    height=0, timestamp=None):
    return (struct.pack("<iQq", version, NODE_NETWORK, int(time.time()) if timestamp is None else timestamp)
            + address() + address() + struct.pack("<Q", nonce) + bb.var_bytes(subver) + struct.pack("<i", height))


def inv_payload(entries, count=None):
    """A vector of (type, hash) entries; count overrides its announced size."""
    return bb.compact_size(len(entries) if count is None else count) + b"".join(
        struct.pack("<i", t) + h for t, h in entries)


def locator_payload(hashes, stop=bb.ZERO_HASH, version=PROTOCOL_VERSION):
    """The payload of "getblocks" and "getheaders"."""
    return struct.pack("<i", version) + bb.compact_size(len(hashes)) + b"".join(hashes) + stop


class Reader:
    """Reads a payload front to back."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("payload ends early")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))

    def compact_size(self):
        n = self.take(1)[0]
        if n < 253:
            return n
        return self.unpack({253: "<H", 254: "<I", 255: "<Q"}[n])[0]

    def var_bytes(self):
        return self.take(self.compact_size())

    def at_end(self):
        return self.pos == len(self.data)


def read_inv(payload):
    r = Reader(payload)
    entries = [(r.unpack("<i")[0], r.take(32)) for _ in range(r.compact_size())]
    assert r.at_end(), "bytes after the inventory"
    return entries


def read_headers(payload):
    """The 80-byte headers of a "headers" message (each followed by an
    empty transaction vector and an empty signature)."""
    r = Reader(payload)
    headers = []
    for _ in range(r.compact_size()):
        headers.append(r.take(80))
        assert r.compact_size() == 0 and r.var_bytes() == b"", "a header with transactions or a signature"
    assert r.at_end()
    return headers


def read_merkle_block(payload):
    """(header, transaction count, hashes, flag bytes) of a "merkleblock"."""
    r = Reader(payload)
    header = r.take(80)
    total = r.unpack("<I")[0]
    hashes = [r.take(32) for _ in range(r.compact_size())]
    flags = r.var_bytes()
    assert r.at_end()
    return header, total, hashes, flags


# Connection filters: a murmur-hashed bit field, as the node tests it.
def _murmur3(seed, data):
    c1, c2 = 0xCC9E2D51, 0x1B873593
    h = seed & 0xFFFFFFFF
    n = len(data) // 4
    for i in range(n):
        k = struct.unpack_from("<I", data, 4 * i)[0]
        k = (k * c1) & 0xFFFFFFFF
        k = ((k << 15) | (k >> 17)) & 0xFFFFFFFF
        k = (k * c2) & 0xFFFFFFFF
        h ^= k
        h = ((h << 13) | (h >> 19)) & 0xFFFFFFFF
        h = (h * 5 + 0xE6546B64) & 0xFFFFFFFF
    tail = data[4 * n:]
    k = 0
    for i, b in enumerate(tail):
        k |= b << (8 * i)
    if tail:
        k = (k * c1) & 0xFFFFFFFF
        k = ((k << 15) | (k >> 17)) & 0xFFFFFFFF
        k = (k * c2) & 0xFFFFFFFF
        h ^= k
    h ^= len(data)
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & 0xFFFFFFFF
    h ^= h >> 16
    return h


def filter_payload(items=(), size=64, hash_funcs=5, tweak=0, flags=0, fill=None):
    """A "filterload" payload holding items (byte strings), or every byte
    set to fill."""
    bits = bytearray([fill] * size if fill is not None else size)
    for item in items:
        for i in range(hash_funcs):
            bit = _murmur3(i * 0xFBA4C795 + tweak, item) % (size * 8)
            bits[bit >> 3] |= 1 << (bit & 7)
    return bb.var_bytes(bytes(bits)) + struct.pack("<IIB", hash_funcs, tweak, flags)


# ---------------------------------------------------------------------------
# The connection
# ---------------------------------------------------------------------------

def _libc_setns(fd):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "setns")


def connect_in_namespace(pid, host, port, source=None, timeout=DEFAULT_TIMEOUT):
    """A TCP connection made inside the network namespace of process pid
    (needs root). Only a thread of our own enters it; the socket stays
    usable from any thread."""
    result = {}

    def run():
        try:
            with open("/proc/%d/ns/net" % pid) as ns:
                _libc_setns(ns.fileno())
            result["sock"] = socket.create_connection(
                (host, port), timeout=timeout, source_address=None if source is None else (source, 0))
        except BaseException as e:  # handed to the caller
            result["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["sock"]


class PeerClosed(Exception):
    pass


class WirePeer:
    def __init__(self, node, sock=None, timeout=DEFAULT_TIMEOUT):
        """Connects to node (a harness Node) over loopback, or wraps sock."""
        self.node = node
        self.net = bb.network(node.network)
        self.sock = sock or socket.create_connection(("127.0.0.1", node.p2p_port), timeout=timeout)
        self.timeout = timeout
        self.buffer = b""
        self.received = []  # (command, payload) not yet taken
        self.closed = False
        self.answer_pings = True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- sending ---------------------------------------------------------------
    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, command, payload=b"", **kwargs):
        self.send_raw(frame(self.net, command, payload, **kwargs))

    # -- receiving -------------------------------------------------------------
    def _read_some(self, deadline):
        self.sock.settimeout(max(0.01, min(1.0, deadline - time.monotonic())))
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            raise PeerClosed("the node closed the connection")
        self.buffer += data
        while len(self.buffer) >= HEADER_SIZE:
            magic, command, size, check = struct.unpack("<4s12sI4s", self.buffer[:HEADER_SIZE])
            assert magic == self.net.magic, "a message with the wrong message start"
            if len(self.buffer) < HEADER_SIZE + size:
                break
            payload = self.buffer[HEADER_SIZE:HEADER_SIZE + size]
            self.buffer = self.buffer[HEADER_SIZE + size:]
            assert checksum(payload) == check, "a message with a wrong checksum"
            command = command.rstrip(b"\0").decode()
            if command == "ping" and self.answer_pings and len(payload) == 8:
                self.send("pong", payload)
            self.received.append((command, payload))

    def wait_for(self, command, predicate=None, timeout=None):
        """Takes the first received message of command (whose payload
        predicate accepts) and returns its payload."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            for i, (cmd, payload) in enumerate(self.received):
                if cmd == command and (predicate is None or predicate(payload)):
                    del self.received[i]
                    return payload
            if time.monotonic() >= deadline:
                raise AssertionError("no %r from the node; received %s"
                                     % (command, [c for c, _ in self.received]))
            self._read_some(deadline)

    def take(self, command):
        """Every message of command received so far, taken."""
        found = [p for c, p in self.received if c == command]
        self.received = [(c, p) for c, p in self.received if c != command]
        return found

    def sync(self, timeout=None):
        """A ping round trip: everything the node sent in answer to earlier
        messages has arrived once its "pong" has."""
        nonce = os.urandom(8)
        self.send("ping", nonce)
        self.wait_for("pong", lambda p: p == nonce, timeout)

    def closed_by_node(self, timeout=None):
        """Waits until the node closes the connection; false if it stays open."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        try:
            while time.monotonic() < deadline:
                self._read_some(deadline)
        except PeerClosed:
            return True
        return False

    def handshake(self, **version_args):
        """Sends our "version", takes the node's "version" and "verack",
        answers with ours; returns the node's version payload."""
        self.send("version", version_payload(**version_args))
        theirs = self.wait_for("version")
        self.wait_for("verack")
        self.send("verack")
        return theirs
