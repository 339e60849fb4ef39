"""Nodes that sync with each other over loopback: three nodes in a line take
a chain of several hundred blocks from the first, a heavier branch given to
the last one spreads back to the first as a reorganisation, and a node
restarted from its peers file (no -connect) finds its peer again and takes
the blocks it missed."""

import os
import re

import blockbuilder as bb
import wirepeer as wp
from harness import wait_until
from test_peers_file import loaded_count, peers_file

LENGTH = 450
FORK = 440  # the heavier branch leaves the chain after this height
BRANCH = 14


def chains():
    def build():
        main = bb.Chain("regtest", start_time=int(bb._time.time()) - (LENGTH + BRANCH + 30) * bb.TARGET_SPACING,
                        tag=b"net sync")
        main.extend(LENGTH)
        branch = main.fork(FORK, b"net sync branch")
        branch.extend(BRANCH)
        return main, branch
    return bb.cached("net sync chains", build)


def start_with_blocks(env, node, blocks, *args):
    path = bb.write_import_file(env.path("blocks-%s.dat" % node.name), bb.network(node.network), blocks)
    run = bb.Run(node, "-debug=net", *args, imports=[path])
    run.wait_ready()
    assert run.wait_imported() == [len(blocks)]
    return run


def at_tip(node, chain):
    return node.rpc.getbestblockhash() == chain.tip.hash_hex


def line_of_three(env):
    """a holding the chain; b connected to a, c connected to b only."""
    main, _ = chains()
    a, b, c = env.node("a"), env.node("b"), env.node("c")
    start_with_blocks(env, a, main.blocks[1:])
    b.start("-debug=net", "-connect=127.0.0.1:%d" % a.p2p_port)
    b.wait_ready()
    c.start("-debug=net", "-connect=127.0.0.1:%d" % b.p2p_port)
    c.wait_ready()
    for node in (b, c):
        wait_until(lambda: at_tip(node, main), timeout=180, what="%s to sync the chain" % node.name)
    return a, b, c


def test_three_nodes_sync_a_long_chain(env):
    main, _ = chains()
    a, b, c = line_of_three(env)
    for node in (a, b, c):
        rpc = node.rpc
        assert rpc.getblockcount() == LENGTH
        for height in (1, 250, 251, LENGTH - 1):
            assert rpc.getblockhash(height) == main.blocks[height].hash_hex
    # c never spoke to a: its only peer is b.
    assert [p["addr"] for p in c.rpc.getpeerinfo()] == ["127.0.0.1:%d" % b.p2p_port]
    for node in (a, b, c):
        assert bb.error_lines(node.log()) == [], node.name
    for node in (c, b, a):
        assert node.stop() == 0


def test_a_reorganisation_spreads_along_the_line(env):
    main, branch = chains()
    assert branch.trust() > main.trust()
    a, b, c = line_of_three(env)
    # The branch reaches c from a peer of its own; c switches and passes it
    # to b, which passes it to a.
    with wp.WirePeer(c) as peer:
        peer.handshake(height=LENGTH)
        for block in branch.blocks[FORK + 1:]:
            peer.send("block", block.serialize())
        peer.sync()
        wait_until(lambda: at_tip(c, branch), what="c to take the branch")
    for node in (b, a):
        wait_until(lambda: at_tip(node, branch), timeout=60, what="%s to take the branch" % node.name)
    reorganize = ("REORGANIZE: Disconnect %d blocks; %s..%s\n" % (
        LENGTH - FORK, branch.blocks[FORK].hash_hex, main.tip.hash_hex))
    for node in (a, b, c):
        log = node.log()
        assert reorganize in log and "REORGANIZE: done\n" in log, node.name
        assert node.rpc.getblockcount() == FORK + BRANCH
        # The abandoned blocks are still known, off the best chain.
        assert node.rpc.getblock(main.tip.hash_hex)["confirmations"] == -1
    for node in (c, b, a):
        assert node.stop() == 0


def test_a_restarted_node_reconnects_from_its_peers_file(env):
    main, _ = chains()
    a, b = env.node("a"), env.node("b")
    start_with_blocks(env, a, main.blocks[1:300])
    # b knows a only from its peers file, and makes no other connection.
    os.makedirs(b.net_dir)
    with open(os.path.join(b.net_dir, "peers.dat"), "wb") as f:
        f.write(peers_file(b.network, [("127.0.0.1", "127.0.0.1", a.p2p_port)]))
    no_connect = ("-debug=net", "-noconnect", "-dnsseed=0")
    b.start(*no_connect)
    b.wait_ready()
    assert loaded_count(b.log()) == 1
    wait_until(lambda: b.rpc.getblockcount() == 299, timeout=120, what="b to sync from a")
    assert b.stop() == 0
    assert re.search(r"^Flushed 1 addresses to peers\.dat  \d+ms$", b.log(), re.M), b.log()

    # a goes on while b is away; b starts again from the file it wrote.
    a.stop()
    start_with_blocks(env, a, main.blocks[300:])
    os.remove(b.debug_log)
    b.start(*no_connect)
    b.wait_ready()
    assert loaded_count(b.log()) == 1
    wait_until(lambda: at_tip(b, main), timeout=120, what="b to reconnect and sync")
    assert b.rpc.getpeerinfo()[0]["addr"] == "127.0.0.1:%d" % a.p2p_port
    assert b.stop() == 0
    assert a.stop() == 0
