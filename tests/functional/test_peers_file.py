"""The peers file at start-up: a file the tests build themselves is loaded,
and a missing or damaged one is reported and the node starts with an empty
address manager."""

import hashlib
import os
import re
import struct

import blockbuilder as bb
from harness import cases

RECREATING = "Invalid or missing peers.dat; recreating\n"
NEW_BUCKETS = 1024
CLIENT_VERSION = 1060102


def dsha(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def keyed(data):
    """The first eight bytes of the double SHA-256, little-endian."""
    return struct.unpack("<Q", dsha(data)[:8])[0]


def var(data):
    return bytes([len(data)]) + data


def ipv4(text):
    return bytes(10) + b"\xff\xff" + bytes(int(x) for x in text.split("."))


def group(text):
    a, b = text.split(".")[:2]
    return bytes([1, int(a), int(b)])


def new_bucket(key, addr, source):
    h1 = keyed(key + var(group(addr)) + var(group(source)))
    return keyed(key + var(group(source)) + struct.pack("<Q", h1 % 64)) % NEW_BUCKETS


def record(addr, port, source, seen):
    """One entry as the file stores it: writer version, last seen, services,
    address, port (big-endian), source, last success, attempts."""
    return (struct.pack("<iIQ", CLIENT_VERSION, seen, 1) + ipv4(addr) + struct.pack(">H", port)
            + ipv4(source) + struct.pack("<qi", 0, 0))


def peers_file(network, entries, key=bytes(range(32)), counts=None, checksum=True):
    """A peers file of new entries (address, source) or (address, source,
    port; 15714 when not given), each listed in the bucket its source gives
    it; counts overrides the stored (new, tried)."""
    seen = 1700000000
    body = bytes([1, 32]) + key
    n_new, n_tried = counts or (len(entries), 0)
    body += struct.pack("<iii", n_new, n_tried, NEW_BUCKETS ^ (1 << 30))
    buckets = {}
    for i, (addr, source, *port) in enumerate(entries):
        body += record(addr, port[0] if port else 15714, source, seen)
        buckets.setdefault(new_bucket(key, addr, source), []).append(i)
    for b in range(NEW_BUCKETS):
        listed = buckets.get(b, [])
        body += struct.pack("<i", len(listed)) + b"".join(struct.pack("<i", i) for i in listed)
    data = bb.network(network).magic + body
    return data + (dsha(data) if checksum else bytes(32))


def loaded_count(log):
    found = re.findall(r"^Loaded (\d+) addresses from peers\.dat  \d+ms$", log, re.M)
    assert len(found) == 1, log
    return int(found[0])


def test_a_file_of_our_layout_is_loaded(env):
    node = env.node()
    os.makedirs(node.net_dir)
    entries = [("1.2.3.4", "8.8.8.8"), ("5.6.7.8", "9.9.9.9"), ("60.70.80.90", "8.8.8.8")]
    with open(os.path.join(node.net_dir, "peers.dat"), "wb") as f:
        f.write(peers_file(node.network, entries))
    node.start()
    node.wait_ready()
    log = node.log()
    assert "init message: Loading addresses...\n" in log
    assert loaded_count(log) == 3
    assert RECREATING not in log and "ERROR: CAddrman" not in log, log
    assert node.stop() == 0


@cases(("missing", None, "CAddrman::Read() : open failed"),
       ("too short", lambda net: b"\x00" * 20, "CAddrman::Read() 2 : I/O error or stream data corrupted"),
       ("bad checksum", lambda net: peers_file(net, [("1.2.3.4", "8.8.8.8")], checksum=False),
        "CAddrman::Read() : checksum mismatch; data corrupted"),
       ("other network", lambda net: peers_file("main", [("1.2.3.4", "8.8.8.8")]),
        "CAddrman::Read() : invalid network magic number"),
       ("negative count", lambda net: peers_file(net, [], counts=(-1, 0)),
        "CAddrman::Read() : I/O error or stream data corrupted"),
       ("count beyond the table", lambda net: peers_file(net, [("1.2.3.4", "8.8.8.8")], counts=(70000, 0)),
        "CAddrman::Read() : I/O error or stream data corrupted"),
       ("address listed twice", lambda net: peers_file(net, [("1.2.3.4", "8.8.8.8"), ("1.2.3.4", "9.9.9.9")]),
        "CAddrman::Read() : I/O error or stream data corrupted"))
def test_a_bad_file_is_reported_and_start_up_goes_on(env, content, error):
    node = env.node()
    os.makedirs(node.net_dir)
    if content is not None:
        with open(os.path.join(node.net_dir, "peers.dat"), "wb") as f:
            f.write(content(node.network))
    node.start()
    node.wait_ready()
    log = node.log()
    # The import thread may log in between: the error comes first, then the
    # start-up line.
    assert 0 <= log.find("ERROR: %s\n" % error) < log.find(RECREATING), log
    assert loaded_count(log) == 0
    assert node.stop() == 0
