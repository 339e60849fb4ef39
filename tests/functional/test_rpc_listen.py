"""The RPC server's listening steps: one that fails for a reason of the
system fails the start ("Error: ..." and exit code 1) when no other address
of its family listens, so that no node runs with an RPC port some of its
clients cannot reach. Here 127.0.0.1 at the RPC port is taken by another
socket while ::1 is free: the node used to run on ::1 alone, and clients of
127.0.0.1 reached the other socket."""

import socket

from harness import SkipTest


def test_rpc_port_taken_on_ipv4_fails_the_start(env):
    try:
        probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        probe.bind(("::1", 0))
        probe.close()
    except OSError as e:
        raise SkipTest("no IPv6 loopback: %s" % e)
    node = env.node()
    squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # The port may have served an earlier test of this run, whose closed
    # connections linger in TIME_WAIT; without SO_REUSEADDR the squatter's
    # bind fails on them. A listening socket still keeps the node out.
    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        squatter.bind(("127.0.0.1", node.rpc_port))
        squatter.listen(1)
        code = node.run()
        stderr = node.stderr()
        # The fault fired: the IPv4 step met the taken port.
        assert "listening on IPv4" in stderr and "Address already in use" in stderr, stderr
        assert code == 1, (code, stderr)
        assert "Error: Unable to start the RPC server" in stderr, stderr
    finally:
        squatter.close()
    # With the port free the same node starts and answers on 127.0.0.1.
    node.start()
    node.wait_for_rpc()
    assert node.stop() == 0
