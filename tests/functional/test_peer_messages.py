"""Peer messages as a running node handles them, seen from the tests' own
wire peer (wirepeer.py) and between two real nodes: the handshake and
ping/pong; blocks and transactions pushed to the node, accepted and refused
with their texts; orphan transactions released by their parent; the
memory-pool answer and connection filters; malformed messages that leave
the node serving; chain download by getblocks (inventory batches, the
continuation, the exact block bytes), getheaders, a filtered block with its
transaction, notfound; a ban, in a network namespace of the test's own; and
a node that downloads a chain of several hundred blocks from another."""

import re
import struct

import blockbuilder as bb
import wirepeer as wp
from harness import wait_until
from test_net_conn import in_own_network_namespace

# More than one "getblocks" answer of 500 blocks; block FILTERED_HEIGHT
# holds two spends beside its coinbase.
CHAIN_LENGTH = 620
FILTERED_HEIGHT = 100


def chain():
    def build():
        c = bb.Chain("regtest", start_time=int(bb._time.time()) - (CHAIN_LENGTH + 30) * bb.TARGET_SPACING,
                     tag=b"peer messages")
        for height in range(1, CHAIN_LENGTH + 1):
            txs = []
            if height == FILTERED_HEIGHT:
                txs = [c.spend([c.coinbase_coin(1)]), c.spend([c.coinbase_coin(2)])]
            c.add(txs)
        return c
    return bb.cached(("peer messages chain", CHAIN_LENGTH), build)


def start_with_blocks(env, node, height, *args):
    """Starts node on the chain's blocks up to height (imported) and waits
    until they are its best chain."""
    c = chain()
    path = bb.write_import_file(env.path("blocks-%s-%d.dat" % (node.name, height)), c.net, c.blocks[1:height + 1])
    run = bb.Run(node, "-debug", *args, imports=[path])
    run.wait_ready()
    assert run.wait_imported() == [height]
    wait_until(lambda: run.best() == bb.best_of(c, height), what="the imported best block")
    return run


def count(pattern, text):
    return len(re.findall(pattern, text, re.M))


def test_handshake_and_ping(env):
    node = env.node()
    start_with_blocks(env, node, 3)
    with wp.WirePeer(node) as peer:
        theirs = wp.Reader(peer.handshake(height=0))
        version, services, _ = theirs.unpack("<iQq")
        assert (version, services) == (wp.PROTOCOL_VERSION, wp.NODE_NETWORK)
        theirs.take(26 + 26 + 8)
        assert theirs.var_bytes().startswith(b"/Kovrel:")
        assert theirs.unpack("<i") == (3,)
        node.wait_for_log(r"^receive version message: version 60012, blocks=0, ")
        # Our nonce comes back in the node's "pong".
        peer.send("ping", struct.pack("<Q", 0xDEADBEEF))
        assert peer.wait_for("pong") == struct.pack("<Q", 0xDEADBEEF)
        # The node's own keep-alive ping carries a nonce (answered by the
        # peer as it arrives).
        nonce = peer.wait_for("ping")
        assert len(nonce) == 8 and nonce != bytes(8)
        assert not peer.closed_by_node(timeout=0.5)
    # Past the second switch-over, a version below 60010 is obsolete.
    with wp.WirePeer(node) as old:
        old.send("version", wp.version_payload(version=60009))
        node.wait_for_log(r"^partner 127\.0\.0\.1:\d+ using obsolete version 60009; disconnecting$")
        assert old.closed_by_node()
        assert old.take("version") == []
    assert node.stop() == 0


def test_blocks_and_transactions_pushed(env):
    c = chain()
    node = env.node()
    run = start_with_blocks(env, node, CHAIN_LENGTH - 1)
    rpc = node.rpc
    with wp.WirePeer(node) as peer:
        peer.handshake(height=0)

        # The next block is accepted; sent again, it is refused.
        tip = c.blocks[CHAIN_LENGTH]
        peer.send("block", tip.serialize())
        wait_until(lambda: rpc.getblockcount() == CHAIN_LENGTH, what="the pushed block")
        assert rpc.getbestblockhash() == tip.hash_hex
        peer.send("block", tip.serialize())
        node.wait_for_log(r"^ERROR: ProcessBlock\(\) : already have block %d %s$" % (CHAIN_LENGTH, tip.hash_hex),
                          source=run.log)
        # A block whose merkle root is wrong is refused by its checks.
        bad = bb.Block(tip.hash, tip.time + 60, tip.bits, tip.txs, merkle=bytes(32)).solve()
        peer.send("block", bad.serialize())
        node.wait_for_log(r"^ERROR: ProcessBlock\(\) : CheckBlock FAILED$", source=run.log)
        assert rpc.getbestblockhash() == tip.hash_hex

        # A child before its parent waits as an orphan; the parent brings it
        # into the pool.
        parent = c.spend([c.coinbase_coin(10)], time=tip.time)
        child = c.spend(c.coins(parent), time=tip.time)
        peer.send("tx", child.serialize())
        node.wait_for_log(r"^stored orphan tx %s \(mapsz 1\)$" % child.txid_hex, source=run.log)
        assert rpc.getrawmempool() == []
        peer.send("tx", parent.serialize())
        node.wait_for_log(r"^   accepted orphan tx %s$" % child.txid_hex, source=run.log)
        assert sorted(rpc.getrawmempool()) == sorted([parent.txid_hex, child.txid_hex])

        # A spend of an immature coinbase is refused.
        immature = c.spend([c.coinbase_coin(CHAIN_LENGTH - 5)], time=tip.time)
        peer.send("tx", immature.serialize())
        node.wait_for_log(r"^ERROR: AcceptToMemoryPool : ConnectInputs failed %s$" % immature.txid_hex,
                          source=run.log)
        assert len(rpc.getrawmempool()) == 2

        # The memory-pool answer, and what filters let through.
        pooled = {(wp.MSG_TX, parent.txid), (wp.MSG_TX, child.txid)}
        peer.send("mempool")
        assert set(wp.read_inv(peer.wait_for("inv"))) == pooled
        peer.send("filterload", wp.filter_payload([child.txid]))
        peer.send("mempool")
        assert wp.read_inv(peer.wait_for("inv")) == [(wp.MSG_TX, child.txid)]
        peer.send("filteradd", bb.var_bytes(parent.txid))
        peer.send("mempool")
        assert set(wp.read_inv(peer.wait_for("inv"))) == pooled
        peer.send("filterload", wp.filter_payload(fill=0))
        peer.send("mempool")
        peer.sync()
        assert peer.take("inv") == []
        peer.send("filterclear")
        peer.send("mempool")
        assert set(wp.read_inv(peer.wait_for("inv"))) == pooled
    assert node.stop() == 0


def test_malformed_messages_leave_the_node_serving(env):
    node = env.node()
    run = start_with_blocks(env, node, 3)
    with wp.WirePeer(node) as peer:
        peer.handshake()
        # A bad checksum drops that message only.
        peer.send("ping", bytes(8), check=b"\0\0\0\0")
        node.wait_for_log(r"^ProcessMessages\(ping, 8 bytes\) : CHECKSUM ERROR nChecksum=[0-9a-f]{8} "
                          r"hdr\.nChecksum=00000000$", source=run.log)
        peer.sync()
        # An unknown command is ignored.
        peer.send("nosuchthing", b"abc")
        peer.sync()
        # Counts the payload does not hold, up to the largest a compact size
        # may carry: messages shorter than their stated length, read in
        # bounded batches, with no points and no size error.
        for command in ("inv", "getdata", "addr"):
            for claimed in (bb.compact_size(33554432), bb.compact_size(50001) + bytes(36)):
                peer.send(command, claimed)
                node.wait_for_log(r"^ProcessMessages\(%s, %d bytes\) : Exception '.*end of data.*' caught, "
                                  r"normally caused by a message being shorter than its stated length$"
                                  % (command, len(claimed)), source=run.log)
        peer.sync()
        assert not re.search(r"misbehaving|ERROR: message \w+ size", run.log()), run.log()
        # Complete lists beyond the limits: nothing is requested or queued
        # (a loopback peer is not scored), the connection stays.
        unknown = [(wp.MSG_TX, bytes([n % 256, n // 256]) + bytes(30)) for n in range(50001)]
        peer.send("inv", wp.inv_payload(unknown))
        peer.send("getdata", wp.inv_payload(unknown))
        peer.send("addr", bb.compact_size(1001) + wp.address("1.2.3.4", 8333, with_time=0) * 1001)
        peer.sync()
        assert peer.take("getdata") == [] and peer.take("notfound") == []
        assert count(r"^Warning: Local node 127\.0\.0\.1:\d+ misbehaving \(delta: 20\)!$", run.log()) == 3
        for command, size in (("inv", 50001), ("getdata", 50001), ("addr", 1001)):
            assert "ERROR: message %s size() = %d\n" % (command, size) in run.log()

    # A "version" cut off inside its mandatory fields commits nothing: the
    # peer has no version yet, and a whole one completes the handshake.
    with wp.WirePeer(node) as peer:
        peer.send("version", wp.version_payload()[:30])
        node.wait_for_log(r"^ProcessMessages\(version, 30 bytes\) : Exception '.*end of data.*' caught, normally "
                          r"caused by a message being shorter than its stated length$", source=run.log)
        # (With a version kept from the cut one, this "version" would cost a
        # point and go unanswered.)
        peer.handshake()
        peer.sync()

    # The node still serves a fresh peer.
    with wp.WirePeer(node) as peer:
        peer.handshake()
        peer.sync()
    assert node.process.running()
    assert node.stop() == 0


def test_chain_served_by_getblocks_and_getheaders(env):
    c = chain()
    node = env.node()
    start_with_blocks(env, node, CHAIN_LENGTH)
    genesis = c.blocks[0].hash
    with wp.WirePeer(node) as peer:
        peer.handshake(height=0)
        # The first 500 blocks after the locator, in one announcement.
        peer.send("getblocks", wp.locator_payload([genesis]))
        first = wp.read_inv(peer.wait_for("inv", lambda p: len(wp.read_inv(p)) > 1))
        assert first == [(wp.MSG_BLOCK, b.hash) for b in c.blocks[1:501]]
        # Asking for the last of them brings it and our best block's
        # announcement, to continue from.
        peer.send("getdata", wp.inv_payload([first[-1]]))
        assert peer.wait_for("block") == c.blocks[500].serialize()
        assert wp.read_inv(peer.wait_for("inv")) == [(wp.MSG_BLOCK, c.tip.hash)]
        peer.send("getblocks", wp.locator_payload([c.blocks[500].hash]))
        second = wp.read_inv(peer.wait_for("inv"))
        assert second == [(wp.MSG_BLOCK, b.hash) for b in c.blocks[501:]]
        # Blocks come one by one, byte for byte, in the order asked.
        wanted = [1, 2, FILTERED_HEIGHT, CHAIN_LENGTH]
        peer.send("getdata", wp.inv_payload([(wp.MSG_BLOCK, c.blocks[h].hash) for h in wanted]))
        for h in wanted:
            assert peer.wait_for("block") == c.blocks[h].serialize(), h

        # Headers from the locator on, up to a stop block.
        peer.send("getheaders", wp.locator_payload([genesis], stop=c.blocks[300].hash))
        assert wp.read_headers(peer.wait_for("headers")) == [b.header() for b in c.blocks[1:301]]
        peer.send("getheaders", wp.locator_payload([c.blocks[600].hash]))
        assert wp.read_headers(peer.wait_for("headers")) == [b.header() for b in c.blocks[601:]]

        # A filtered block: the header with a partial tree, then the one
        # matching transaction.
        block = c.blocks[FILTERED_HEIGHT]
        matching = block.txs[2]
        peer.send("filterload", wp.filter_payload([matching.txid]))
        peer.send("getdata", wp.inv_payload([(wp.MSG_FILTERED_BLOCK, block.hash)]))
        header, total, hashes, _ = wp.read_merkle_block(peer.wait_for("merkleblock"))
        assert (header, total) == (block.header(), 3)
        assert matching.txid in hashes
        assert peer.wait_for("tx") == matching.serialize()
        peer.sync()
        assert peer.take("tx") == []

        # Transactions the node does not have are named in one "notfound";
        # a block it has never heard of is passed over in silence.
        unknown_txs = [(wp.MSG_TX, bytes([7]) * 32), (wp.MSG_TX, bytes([9]) * 32)]
        peer.send("getdata", wp.inv_payload(unknown_txs[:1] + [(wp.MSG_BLOCK, bytes([8]) * 32)] + unknown_txs[1:]))
        assert wp.read_inv(peer.wait_for("notfound")) == unknown_txs[:1]
        assert wp.read_inv(peer.wait_for("notfound")) == unknown_txs[1:]
        peer.sync()
        assert peer.take("notfound") == [] and peer.take("block") == []
    assert node.stop() == 0


def test_a_node_downloads_the_chain_of_another(env):
    c = chain()
    a = env.node("a")
    b = env.node("b")
    run_a = start_with_blocks(env, a, CHAIN_LENGTH)
    b.start("-debug=net", "-connect=127.0.0.1:%d" % a.p2p_port)
    b.wait_ready()
    rpc_b = b.rpc
    wait_until(lambda: rpc_b.getblockcount() == CHAIN_LENGTH, timeout=120, what="b to download a's chain")
    assert rpc_b.getbestblockhash() == a.rpc.getbestblockhash() == c.tip.hash_hex
    # More than one round of "getblocks": the first, from the genesis
    # block on, stops at 500 blocks and the next starts after them.
    rounds = re.findall(r"^getblocks (-?\d+) to [0-9a-f]{64} limit 500$", run_a.log(), re.M)
    assert rounds[:2] == ["1", "501"], rounds
    assert b.stop() == 0
    assert a.stop() == 0


NS_NODE, NS_PEER, NS_OTHER = "10.77.0.1", "10.77.0.2", "10.77.0.3"


def test_a_misbehaving_peer_is_banned(env):
    # Loopback peers are never scored: the node and its peers get private
    # addresses in a network namespace of their own.
    prefix = in_own_network_namespace()
    setup = " && ".join("ip addr add %s/32 dev lo" % ip for ip in (NS_NODE, NS_PEER, NS_OTHER))
    prefix = prefix[:-1] + ['ip link set lo up && %s && exec "$0" "$@"' % setup]
    node = env.node()
    node.start("-debug=net", "-bind=%s" % NS_NODE, prefix=prefix)
    node.wait_ready()

    def peer_from(source):
        return wp.WirePeer(node, wp.connect_in_namespace(node.process.pid, NS_NODE, node.p2p_port, source))

    with peer_from(NS_PEER) as peer:
        peer.handshake()
        # A version twice costs one point.
        peer.send("version", wp.version_payload())
        node.wait_for_log(r"^Misbehaving: %s:\d+ \(0 -> 1\)$" % re.escape(NS_PEER))
        # Data too long for any script: a ban.
        peer.send("filteradd", bb.var_bytes(bytes(521)))
        node.wait_for_log(r"^Misbehaving: %s:\d+ \(1 -> 101\) DISCONNECTING$" % re.escape(NS_PEER))
        assert peer.closed_by_node()
    with peer_from(NS_PEER) as again:
        assert again.closed_by_node()
    node.wait_for_log(r"^connection from %s:\d+ dropped \(banned\)$" % re.escape(NS_PEER))
    with peer_from(NS_OTHER) as other:
        other.handshake()
        other.sync()
    assert node.stop() == 0
