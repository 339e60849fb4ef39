"""The connection manager as a running node shows it: the network threads
start and stop, two nodes connect over loopback, inbound connections beyond
-maxconnections are closed, a peer that floods the receive queue is dropped,
a clean stop writes "peers.dat" and the next start reads it, and -upnp with no
gateway (in a network namespace of the test's own) ends its thread."""

import os
import re
import shutil
import socket
import struct
import subprocess

import blockbuilder as bb
from harness import SkipTest, wait_until
from test_peers_file import RECREATING, loaded_count, peers_file

EMPTY_PEERS_FILE_SIZE = 4178


def header(network, command, size):
    """A message header announcing size payload bytes (checksum left zero:
    only the size is checked while bytes arrive)."""
    return bb.network(network).magic + command.encode().ljust(12, b"\0") + struct.pack("<I", size) + bytes(4)


def connect(node):
    s = socket.create_connection(("127.0.0.1", node.p2p_port), timeout=10)
    return s


def closed_by_node(sock):
    """Whether the node closed its end (end of file or a reset)."""
    try:
        sock.settimeout(10)
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def count(pattern, text):
    return len(re.findall(pattern, text, re.MULTILINE))


def test_threads_start_and_stop(env):
    node = env.node()
    node.start("-debug=net")
    node.wait_ready()
    assert node.stop() == 0
    log = node.log()
    # -connect (here to a port nothing listens on) turns DNS seeding off.
    for line in ("DNS seeding disabled", "net thread start", "addcon thread start", "opencon thread start",
                 "msghand thread start", "dumpaddr thread start", "net thread interrupt",
                 "msghand thread interrupt", "opencon thread interrupt", "addcon thread interrupt",
                 "dumpaddr thread stop", "StopNode()"):
        assert count("^%s$" % re.escape(line), log) == 1, (line, log)
    assert "Bound to 127.0.0.1:%d\n" % node.p2p_port in log
    assert "upnp thread" not in log and "dnsseed thread" not in log
    assert log.index("StopNode()") < log.index("Shutdown : done")


def test_two_nodes_connect_over_loopback(env):
    a = env.node("a")
    b = env.node("b")
    a.start("-debug=net")
    a.wait_ready()
    b.start("-debug=net", "-connect=127.0.0.1:%d" % a.p2p_port)
    b.wait_ready()
    b.wait_for_log(r"^connected 127\.0\.0\.1:%d$" % a.p2p_port)
    # b speaks first: its "version" reaches a's new inbound peer.
    b.wait_for_log(r"^send version message: version 60012, blocks=0, ")
    a.wait_for_log(r"^accepted connection 127\.0\.0\.1:\d+$")
    assert b.stop() == 0
    # The two have talked: b may go with a's answers still unread, which
    # resets the connection instead of closing it.
    a.wait_for_log(r"^(socket closed|socket recv error 104)$")
    a.wait_for_log(r"^disconnecting node 127\.0\.0\.1:\d+$")
    assert a.stop() == 0


def test_inbound_connections_beyond_the_limit_are_closed(env):
    node = env.node()
    # 18 connections less 16 outbound slots: two inbound peers.
    node.start("-debug=net", "-maxconnections=18")
    node.wait_ready()
    socks = []
    try:
        for i in range(2):
            socks.append(connect(node))
            wait_until(lambda: count(r"^accepted connection 127\.0\.0\.1:\d+$", node.log()) == i + 1,
                       what="inbound peer %d" % (i + 1))
        extra = connect(node)
        socks.append(extra)
        # Closed at once, and without a log line.
        assert closed_by_node(extra)
        assert count(r"^accepted connection ", node.log()) == 2
        # The two accepted peers stay; an inbound peer is sent nothing
        # before its own "version".
        for s in socks[:2]:
            s.setblocking(False)
            try:
                assert s.recv(1) == b"", "the node sent data to an inbound peer"
                raise AssertionError("the node closed an accepted peer")
            except BlockingIOError:
                pass
    finally:
        for s in socks:
            s.close()
    assert node.stop() == 0


def test_a_peer_flooding_the_receive_queue_is_dropped(env):
    node = env.node()
    node.start("-debug=net", "-maxreceivebuffer=10")
    node.wait_ready()
    sock = connect(node)
    try:
        # One message announced at 1,000,000 bytes: its buffer grows with the
        # bytes that arrive, beyond the 10,000 bytes allowed.
        sock.sendall(header(node.network, "block", 1000000) + bytes(20000))

        def dropped():
            try:
                sock.sendall(bytes(100))
            except (BrokenPipeError, ConnectionResetError):
                return True
            return "socket recv flood control disconnect" in node.log()

        wait_until(dropped, what="the flood disconnect")
        node.wait_for_log(r"^socket recv flood control disconnect \(\d+ bytes\)$")
        assert closed_by_node(sock)
    finally:
        sock.close()
    assert node.stop() == 0


def restart_and_count_loaded(node, expected):
    """Starts the node again and checks that it read its peers file."""
    os.remove(node.debug_log)
    node.start()
    node.wait_ready()
    log = node.log()
    assert loaded_count(log) == expected and RECREATING not in log, log
    assert node.stop() == 0


def test_a_clean_stop_writes_the_peers_file_that_a_restart_reads(env):
    node = env.node()
    os.makedirs(node.net_dir)
    path = os.path.join(node.net_dir, "peers.dat")
    entries = [("1.2.3.4", "8.8.8.8"), ("5.6.7.8", "9.9.9.9"), ("60.70.80.90", "8.8.8.8")]
    with open(path, "wb") as f:
        f.write(peers_file(node.network, entries))
    os.utime(path, (0, 0))

    node.start("-debug=net")
    node.wait_ready()
    assert node.stop() == 0
    log = node.log()
    assert count(r"^Flushed 3 addresses to peers\.dat  \d+ms$", log) == 1, log
    assert os.stat(path).st_mtime > 0
    assert not [f for f in os.listdir(node.net_dir) if f.startswith("peers.dat.")]

    restart_and_count_loaded(node, 3)


def test_a_fresh_node_leaves_an_empty_peers_file(env):
    node = env.node()
    node.start()
    node.wait_ready()
    assert node.stop() == 0
    assert os.path.getsize(os.path.join(node.net_dir, "peers.dat")) == EMPTY_PEERS_FILE_SIZE
    restart_and_count_loaded(node, 0)


def in_own_network_namespace():
    """A command prefix that runs the node in a new network namespace with
    only its loopback up, so that nothing it sends leaves it."""
    if os.geteuid() != 0:
        raise SkipTest("a network namespace needs root")
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            raise SkipTest("%s is not installed" % tool)
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        raise SkipTest("unshare -n fails: %s" % probe.stderr.decode(errors="replace").strip())
    return ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']


def test_upnp_without_a_gateway_ends_its_thread(env):
    prefix = in_own_network_namespace()
    node = env.node()
    node.start("-upnp=1", prefix=prefix)
    node.wait_ready()
    node.wait_for_log(r"^No valid UPnP IGDs found$")
    node.wait_for_log(r"^upnp thread exit$")
    assert node.stop() == 0
    log = node.log()
    assert "UPnP Port Mapping successful" not in log and "UPNP_DeletePortMapping" not in log
    # (The UPnP library reports its failed multicast on standard error.)
