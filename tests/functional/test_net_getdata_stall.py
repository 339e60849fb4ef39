"""A peer whose data requests the node holds back costs the message thread
no CPU, and other peers are still served.

The stalling peer asks for 50,000 blocks the node does not have and then
reads nothing. Every block request served counts towards the pacing of
block answers, and nothing is sent for an unknown block, so after a few
entries its request queue is held back until more bytes leave for it:
that is no work for the message thread, which must wait instead of
passing over the queue again and again. The thread's CPU time is read
from /proc (the per-thread stat under /proc/<pid>/task) over a window in
which the stall lasts."""

import os
import struct
import time

import blockbuilder as bb
import wirepeer as wp
from harness import wait_until

UNKNOWN_BLOCKS = 50000
WINDOW = 3.0           # seconds over which the stalled node's CPU is measured
MAX_CPU_FRACTION = 0.25  # of one core; a thread that never waits uses all of it
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def thread_cpu_seconds(pid, name):
    """User plus system CPU seconds of the first thread (lowest id) named
    name in process pid."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            stat = f.read()
        if stat[stat.index("(") + 1:stat.rindex(")")] == name:
            fields = stat.rsplit(")", 1)[1].split()
            found.append((int(tid), (int(fields[11]) + int(fields[12])) / CLOCK_TICKS))
    assert found, "no thread named %s" % name
    return min(found)[1]


def test_stalled_data_requests_leave_the_message_thread_idle(env):
    node = env.node()
    node.start("-debug=net")
    node.wait_for_rpc()
    node.wait_ready()
    genesis = bb.genesis_block(bb.network(node.network))
    assert node.rpc.getbestblockhash() == genesis.hash_hex

    with wp.WirePeer(node) as staller:
        staller.handshake()
        unknown = [(wp.MSG_BLOCK, os.urandom(32)) for _ in range(UNKNOWN_BLOCKS)]
        staller.send("getdata", wp.inv_payload(unknown))
        node.wait_for_log(r"received getdata \(%d invsz\)$" % UNKNOWN_BLOCKS)
        # Nothing is sent for an unknown block, so the pacing holds the
        # queue after a handful of entries.
        wait_until(lambda: any(p["blocksrequested"] > 0 for p in node.rpc.getpeerinfo()),
                   what="the node to start on the requests")

        pid = node.process.pid
        cpu_start = thread_cpu_seconds(pid, "Kovrel-msghand")
        wall_start = time.monotonic()

        # Meanwhile another peer is served at once: its handshake, a ping
        # and a block it asks for.
        with wp.WirePeer(node) as other:
            other.handshake()
            other.send("ping", struct.pack("<Q", 0xC0FFEE))
            assert other.wait_for("pong") == struct.pack("<Q", 0xC0FFEE)
            other.send("getdata", wp.inv_payload([(wp.MSG_BLOCK, genesis.hash)]))
            assert other.wait_for("block") == genesis.serialize()

            # The measuring window: both peers stay connected throughout.
            wait_until(lambda: time.monotonic() - wall_start >= WINDOW, what="the measuring window")
            cpu = thread_cpu_seconds(pid, "Kovrel-msghand") - cpu_start
            wall = time.monotonic() - wall_start
            assert cpu / wall < MAX_CPU_FRACTION, \
                "the message thread used %.2f s of CPU in %.2f s while a peer's requests were held back" % (cpu, wall)

            peers = node.rpc.getpeerinfo()
            assert len(peers) == 2, peers
            # The stalled queue is still held: far fewer block requests
            # served than asked for.
            assert max(p["blocksrequested"] for p in peers) < UNKNOWN_BLOCKS
            # The other peer is still answered after the window.
            other.sync()
        assert not staller.closed
    assert node.stop() == 0
