"""The network and alert commands of two running nodes: the peer each sees
after the handshake, a ping answered, traffic totals growing, the added-node
list with and without resolution, a one-shot connection, and a signed alert
accepted by one node and relayed to the other, with both refusals."""

import re
import time

import blockbuilder as bb
from harness import RPCError, expect_rpc_error, wait_until
from test_rpc_chain import call_pairs

# The published secret of the test network's alert key, which the
# regression-test network shares; and the main network's.
TEST_ALERT_SECRET = 0x259B536EAC9CD739B6EC8CBE47625C099604964257DC32420E3C5CAD01197B47
MAIN_ALERT_SECRET = bb.MASTER_SECRET

PEER_MEMBERS = ["addr", "services", "lastsend", "lastrecv", "bytessent", "bytesrecv", "blocksrequested", "conntime",
                "timeoffset", "pingtime", "version", "subver", "inbound", "startingheight", "banscore", "syncnode"]


def members(peer):
    """The member names less the optional ones."""
    return [name for name in peer if name not in ("addrlocal", "pingwait")]


def connected_pair(env, *b_args):
    """a listening; b connected to it, both through the handshake."""
    a = env.node("a")
    b = env.node("b")
    a.start("-debug=net", "-debug=alert")
    a.wait_for_rpc()
    b.start("-debug=net", "-debug=alert", "-connect=127.0.0.1:%d" % a.p2p_port, *b_args)
    b.wait_for_rpc()
    for node in (a, b):
        wait_until(lambda: [p for p in node.rpc.getpeerinfo() if p["version"] == 60012],
                   what="%s's peer to complete the handshake" % node.name)
    return a, b


def test_peers_ping_and_traffic(env):
    before = int(time.time())
    a, b = connected_pair(env)
    assert a.rpc.getconnectioncount() == b.rpc.getconnectioncount() == 1

    [out] = b.rpc.getpeerinfo()
    [inb] = a.rpc.getpeerinfo()
    for peer in (out, inb):
        assert members(peer) == PEER_MEMBERS, peer
        assert peer["services"] == "00000001"
        assert peer["version"] == 60012 and peer["startingheight"] == 0 and peer["banscore"] == 0
        assert re.match(r"^/Kovrel:[^/]+/$", peer["subver"]), peer["subver"]
        assert before <= peer["conntime"] <= time.time() + 1
        assert abs(peer["timeoffset"]) <= 2
        assert peer["bytessent"] > 0 and peer["bytesrecv"] > 0
        assert peer["blocksrequested"] == 0
    assert out["addr"] == "127.0.0.1:%d" % a.p2p_port and out["inbound"] is False
    assert re.match(r"^127\.0\.0\.1:\d+$", inb["addr"]) and inb["inbound"] is True
    # Loopback is no address a peer may tell us about ourselves.
    assert "addrlocal" not in out and "addrlocal" not in inb

    # Pings in both directions are answered; the totals grow by them.
    totals = [node.rpc.getnettotals() for node in (a, b)]
    for t in totals:
        assert list(t) == ["totalbytesrecv", "totalbytessent", "timemillis"], t
        assert abs(t["timemillis"] - time.time() * 1000) < 5000
    assert b.rpc.ping() is None and a.rpc.ping() is None
    for node in (a, b):
        wait_until(lambda: node.rpc.getpeerinfo()[0]["pingtime"] > 0, what="%s's ping answered" % node.name)
    for node, old in zip((a, b), totals):
        # A ping and a pong at least each way; the handshake's own ping may
        # have set the ping time before these were answered.
        def grown():
            new = node.rpc.getnettotals()
            return (new["totalbytesrecv"] >= old["totalbytesrecv"] + 32
                    and new["totalbytessent"] >= old["totalbytessent"] + 32 and new)
        new = wait_until(grown, what="%s's totals to count the pings" % node.name)
        assert new["timemillis"] >= old["timemillis"]
        wait_until(lambda: "pingwait" not in node.rpc.getpeerinfo()[0], what="%s's pings answered" % node.name)
    # The totals count every peer's traffic.
    peer = a.rpc.getpeerinfo()[0]
    assert a.rpc.getnettotals()["totalbytessent"] >= peer["bytessent"]

    assert b.stop() == 0
    wait_until(lambda: a.rpc.getconnectioncount() == 0, what="a to drop b")
    assert a.rpc.getpeerinfo() == []
    assert a.stop() == 0


def test_added_nodes_and_a_one_shot_connection(env):
    # b resolves no names (-dns=0), so a name stays unresolved without any
    # look-up leaving the machine.
    a, b = connected_pair(env, "-dns=0")
    a_addr = "127.0.0.1:%d" % a.p2p_port
    dead = "127.0.0.1:%d" % b.dead_port
    rpc = b.rpc

    assert rpc.getaddednodeinfo(False) == {}
    assert rpc.getaddednodeinfo(True) == []
    for name in ("unresolved.example", a_addr, dead):
        assert rpc.addnode(name, "add") is None
    expect_rpc_error(lambda: rpc.addnode(a_addr, "add"), -23, "Error: Node already added")
    # Every pair has the same name.
    assert call_pairs(rpc, "getaddednodeinfo", False) == [
        ("addednode", "unresolved.example"), ("addednode", a_addr), ("addednode", dead)]
    assert rpc.getaddednodeinfo(False, a_addr) == {"addednode": a_addr}
    assert rpc.getaddednodeinfo(True) == [
        {"addednode": "unresolved.example", "connected": False, "addresses": []},
        {"addednode": a_addr, "connected": True, "addresses": [{"address": a_addr, "connected": "outbound"}]},
        {"addednode": dead, "connected": False, "addresses": [{"address": dead, "connected": "false"}]},
    ]
    assert rpc.addnode(a_addr, "remove") is None
    expect_rpc_error(lambda: rpc.addnode(a_addr, "remove"), -24, "Error: Node has not been added.")
    expect_rpc_error(lambda: rpc.getaddednodeinfo(True, a_addr), -24, "Error: Node has not been added.")
    try:
        rpc.addnode(a_addr, "ADD")
        raise AssertionError("ADD accepted")
    except RPCError as e:
        assert e.code == -1 and e.message.startswith("addnode <node> <add|remove|onetry>"), e.error

    # a opens one connection to b: both now see two peers, a's new one
    # outbound under the name it was given. It is not an added node.
    b_addr = "127.0.0.1:%d" % b.p2p_port
    assert a.rpc.addnode(b_addr, "onetry") is None
    wait_until(lambda: a.rpc.getconnectioncount() == 2 and b.rpc.getconnectioncount() == 2,
               what="the one-shot connection")
    peers = a.rpc.getpeerinfo()
    assert [(p["addr"], p["inbound"]) for p in peers][1] == (b_addr, False), peers
    assert a.rpc.getaddednodeinfo(False) == {}
    # One that cannot connect reports nothing either.
    assert a.rpc.addnode(dead, "onetry") is None
    assert a.rpc.getconnectioncount() == 2
    assert b.stop() == 0
    wait_until(lambda: a.rpc.getconnectioncount() == 0, what="a to drop both of b's connections")
    assert a.stop() == 0


def test_an_alert_is_accepted_and_relayed(env):
    a, b = connected_pair(env)
    key = bb.Key(TEST_ALERT_SECRET).ec_private_key_der().hex()
    result = a.rpc.sendalert("Functional alert", key, 0, 999999, 10, 1001, 1000, "ignored")
    assert list(result) == ["strStatusBar", "nVersion", "nMinVer", "nMaxVer", "nPriority", "nID", "nCancel"], result
    assert result == {"strStatusBar": "Functional alert", "nVersion": 60012, "nMinVer": 0, "nMaxVer": 999999,
                      "nPriority": 10, "nID": 1001, "nCancel": 1000}
    a.wait_for_log(r"^accepted alert 1001, AppliesToMe\(\)=1$")
    b.wait_for_log(r"^accepted alert 1001, AppliesToMe\(\)=1$")

    # Refused: a key that does not load, a key that is not the network's, and
    # an id that the stored alert cancels. Nothing more reaches b.
    bad_key = key[:40]
    expect_rpc_error(lambda: a.rpc.sendalert("x", bad_key, 0, 1, 1, 5), -1, "Unable to sign alert, check private key?\n")
    expect_rpc_error(lambda: a.rpc.sendalert("x", "not hex", 0, 1, 1, 5), -1,
                     "Unable to sign alert, check private key?\n")
    main_key = bb.Key(MAIN_ALERT_SECRET).ec_private_key_der().hex()
    expect_rpc_error(lambda: a.rpc.sendalert("x", main_key, 0, 1, 1, 5), -1, "Failed to process alert.\n")
    expect_rpc_error(lambda: a.rpc.sendalert("x", key, 0, 1, 1, 999), -1, "Failed to process alert.\n")
    # Without cancelupto the result has no "nCancel"; this one reaches b too.
    result = a.rpc.sendalert("Second", key, 0, 999999, 5, 1002)
    assert "nCancel" not in result
    b.wait_for_log(r"^accepted alert 1002, AppliesToMe\(\)=1$")
    assert len(re.findall(r"^accepted alert ", b.log(), re.M)) == 2
    assert b.stop() == 0
    assert a.stop() == 0
