"""Where a running node keeps its files and how it writes its log."""

import os
import re

from harness import SHUTDOWN_DONE_LINE, TIMESTAMP_RE, cases, files_under, read_text


@cases(("testnet", "testnet"), ("regtest", "regtest"))
def test_network_subdirectory_holds_log_and_lock(env, network):
    node = env.node(network=network)
    node.start()
    node.wait_ready()
    net_dir = os.path.join(node.datadir, network)
    assert node.net_dir == net_dir
    assert os.path.isfile(os.path.join(net_dir, "debug.log"))
    assert os.path.isfile(os.path.join(net_dir, ".lock"))
    # Nothing of the node's own lands in the base directory.
    assert sorted(os.listdir(node.datadir)) == [network], os.listdir(node.datadir)
    assert "Used data directory %s\n" % net_dir in node.log()
    assert node.stop() == 0
    assert SHUTDOWN_DONE_LINE in node.log()


def test_printtoconsole_writes_no_log_file(env):
    node = env.node()
    # Console lines carry no time stamp even when -logtimestamps asks for them.
    node.start("-printtoconsole", "-logtimestamps")
    node.wait_ready(source=node.stdout)
    assert node.stop() == 0
    out = node.stdout()
    assert re.search(r"^Kovrel version \S+ \(.*\)$", out, re.MULTILINE), out
    assert SHUTDOWN_DONE_LINE in out
    assert not TIMESTAMP_RE.search(out)
    assert not [f for f in files_under(node.datadir) if "debug.log" in f], files_under(node.datadir)


@cases(("stamped", ["-logtimestamps"], True),
       ("plain", [], False))
def test_logtimestamps(env, args, stamped):
    node = env.node()
    node.start(*args)
    node.wait_ready()
    assert node.stop() == 0
    lines = [l for l in node.log().splitlines() if l]
    assert len(lines) > 5
    if stamped:
        bad = [l for l in lines if not TIMESTAMP_RE.match(l)]
        assert not bad, bad
        # The start-up time would only repeat the stamps.
        assert not any("Startup time: " in l for l in lines)
    else:
        assert not any(TIMESTAMP_RE.match(l) for l in lines)
        assert any(l.startswith("Startup time: ") for l in lines)


# The file selects the network and asks for time stamps; the command line
# turns the stamps off again, in both of its spellings.
@cases(("false-value", ["-logtimestamps=0"], False),
       ("negated", ["-nologtimestamps"], False),
       ("file-only", [], True))
def test_command_line_overrides_configuration_file(env, args, stamped):
    node = env.node(network=None)
    with open(os.path.join(node.datadir, "Kovrel.conf"), "w") as f:
        f.write("# options of this node\nregtest=1\nlogtimestamps=1\n")
    node.start(*args)
    log_path = os.path.join(node.datadir, "regtest", "debug.log")
    node.wait_ready(source=lambda: read_text(log_path))
    assert node.stop() == 0
    first = next(l for l in open(log_path).read().splitlines() if l)
    assert bool(TIMESTAMP_RE.match(first)) == stamped, first
    assert not os.path.exists(os.path.join(node.datadir, "debug.log"))


# The default of -shrinkdebugfile is the opposite of the debug switch, so the
# table also shows which -debug spellings turn debugging on.
@cases(("default", [], True),
       ("debug", ["-debug"], False),
       ("debug-category", ["-debug=net"], False),
       ("debug-and-shrink", ["-debug", "-shrinkdebugfile"], True),
       ("debug-value-zero", ["-debug=net", "-debug=0"], True),
       ("nodebug", ["-debug", "-nodebug"], True),
       ("two-dash-debug", ["--debug"], True))
def test_shrink_debug_file(env, args, shrunk):
    # One byte over the limit: the log is cut to its last 200,000 bytes
    # before the first line of this run is written.
    node = env.node()
    os.makedirs(node.net_dir)
    head, tail = b"h" * (10000001 - 200000), b"t" * 200000
    with open(node.debug_log, "wb") as f:
        f.write(head + tail)
    node.start(*args)
    node.wait_ready()
    assert node.stop() == 0
    with open(node.debug_log, "rb") as f:
        data = f.read()
    if shrunk:
        assert data.startswith(tail) and not data.startswith(tail + b"t")
        assert len(data) < 1000000
    else:
        assert data.startswith(head + tail)
    assert data.endswith((SHUTDOWN_DONE_LINE + "\n").encode())
