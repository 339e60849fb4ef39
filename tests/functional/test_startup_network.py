"""Start-up of a node as its network options shape it: every refused
network option with its text (all refused after the data-directory lock,
so the shutdown that follows owns the directory), and an explicit listening
address that cannot be bound beside one that can, which is reported while
the node starts on the other one. Nothing here leaves the machine: -dns=0
keeps the address options from name lookups, and the address that cannot
be bound is one of the documentation range, which no interface of a test
machine holds."""

import os
import re

from harness import READY_LINE, SHUTDOWN_DONE_LINE, cases

# An address of the documentation range (192.0.2.0/24).
UNBINDABLE = "192.0.2.1"
UNBINDABLE_ERROR = ("Error: Unable to bind to %s:{port} on this computer (bind returned error 99, "
                    "Cannot assign requested address)\n" % UNBINDABLE)
NOTHING_BOUND = "Error: Failed to listen on any port. Use -listen=0 if you want this.\n"


# Each row: the options and the whole of standard error ({port}: the node's
# peer port).
@cases(("onlynet", ["-onlynet=mars"], "Error: Unknown network specified in -onlynet: 'mars'\n"),
       ("onlynet-second-value", ["-onlynet=ipv4", "-onlynet=ipv5"],
        "Error: Unknown network specified in -onlynet: 'ipv5'\n"),
       ("proxy", ["-dns=0", "-proxy=no proxy"], "Error: Invalid -proxy address: 'no proxy'\n"),
       ("tor", ["-dns=0", "-tor=no-onion-proxy"], "Error: Invalid -tor address: 'no-onion-proxy'\n"),
       ("tor-beside-proxy", ["-dns=0", "-proxy=127.0.0.1:9", "-tor=nowhere"],
        "Error: Invalid -tor address: 'nowhere'\n"),
       ("bind-not-numeric", ["-bind=localhost"], "Error: Cannot resolve -bind address: 'localhost'\n"),
       ("bind-nothing-bound", ["-bind=" + UNBINDABLE], UNBINDABLE_ERROR + NOTHING_BOUND),
       ("externalip", ["-dns=0", "-externalip=my.own.name"],
        "Error: Cannot resolve -externalip address: 'my.own.name'\n"))
def test_refused_network_option(env, args, error):
    node = env.node()
    assert node.run(*args) == 1
    expected = error.format(port=node.p2p_port)
    assert node.stderr() == expected, node.stderr()
    assert node.stdout() == ""
    log = node.log()
    for line in expected.splitlines():
        assert line + "\n" in log, line
    assert READY_LINE not in log
    assert log.endswith(SHUTDOWN_DONE_LINE + "\n")
    # Refused after the lock: the directory is this process's.
    assert os.path.exists(os.path.join(node.net_dir, ".lock"))
    assert not os.path.exists(node.pid_file)


def test_one_unbindable_address_beside_a_good_one(env):
    node = env.node()
    node.start("-bind=%s" % UNBINDABLE, "-bind=127.0.0.1")
    node.wait_ready()
    assert node.stderr() == UNBINDABLE_ERROR.format(port=node.p2p_port), node.stderr()
    assert node.stop() == 0
    log = node.log()
    assert re.search(r"^Bound to 127\.0\.0\.1:%d$" % node.p2p_port, log, re.M), log
    assert log.index(READY_LINE) < log.index(SHUTDOWN_DONE_LINE)
