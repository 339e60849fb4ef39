"""What the executable does with its command line before a node runs:
usage and version output, client mode, refused option combinations and
data directories."""

import os

from harness import READY_LINE, cases, files_under, read_text

@cases(("question-mark", ["-?"], "usage"),
       ("help", ["--help"], "usage"),
       ("v", ["-v"], "version"),
       ("version", ["--version"], "version"),
       ("help-wins-over-version", ["-v", "--help"], "usage"),
       ("help-before-client-mode", ["-?", "getinfo"], "usage"))
def test_help_and_version(env, args, kind):
    node = env.node()
    assert node.run(*args) == 1
    out = node.stdout()
    if kind == "usage":
        assert out.startswith("Kovrel version "), out
        assert "\nUsage:\n  Kovreld [options]                     \n" in out
        assert "\nOptions:\n  -?                     This help message\n" in out
        assert "\n  -regtest               Enter regression test mode" in out
        # Rows that belong to a graphical front end only.
        assert "  -server" not in out and "  -daemon" not in out
    else:
        assert out.startswith("Kovrel Core Daemon version ") and out.count("\n") == 1, out
    assert node.stderr() == ""
    assert files_under(node.datadir) == []


@cases(("command", ["getinfo"]),
       ("daemon-and-command", ["-daemon", "getinfo"]),
       ("empty-argument", [""]),
       ("prefix-without-colon", ["Kovrel"]),
       ("uri-then-command", ["Kovrel:x", "getinfo"]))
def test_client_mode_starts_no_node(env, args):
    # Nothing listens on the node's RPC port: the client's own error.
    node = env.node()
    assert node.run(*args) == 87
    assert node.stderr() == "error: couldn't connect to server\n", node.stderr()
    assert node.stdout() == ""
    # Client mode wins over -daemon: no fork, no pid file, no node files.
    assert files_under(node.datadir) == []


@cases(("upper-case", "KOVREL:abc"), ("lower-case", "kovrel:"))
def test_uri_argument_runs_the_node(env, uri):
    node = env.node()
    node.start(uri)
    node.wait_ready()
    assert node.stop() == 0


def test_client_mode_refuses_both_test_networks(env):
    node = env.node(network=None)
    assert node.run("-testnet", "-regtest", "getinfo") == 1
    assert node.stderr() == "Error: invalid combination of -regtest and -testnet.\n"


# With -daemon the forked child refuses them; its parent exits with 0 once
# the child has given up.
@cases(("foreground", [], 1), ("daemon", ["-daemon"], 0))
def test_both_test_networks_refused(env, args, code):
    node = env.node(network=None)
    assert node.run("-testnet", "-regtest", *args) == code
    assert "Error: Invalid combination of -testnet and -regtest.\n" in node.stderr()
    # Refused before the data directory is locked: no pid file either.
    present = files_under(node.datadir)
    assert not [f for f in present if f.endswith((".lock", ".pid")) or f in ("testnet", "regtest")], present
    assert READY_LINE not in node.log()


@cases(("regular-file", "file", []),
       ("missing", "missing", []),
       ("missing-with-daemon", "missing", ["-daemon"]),
       ("named-by-config-file", "conf", []))
def test_datadir_that_is_not_a_directory(env, kind, args):
    node = env.node()
    target = env.path("not-a-datadir")
    if kind == "file":
        with open(target, "w") as f:
            f.write("keep me\n")
    if kind == "conf":
        # No -datadir: the default directory's configuration file names one.
        default_dir = os.path.join(env.home, ".Kovrel")
        os.mkdir(default_dir)
        with open(os.path.join(default_dir, "Kovrel.conf"), "w") as f:
            f.write("datadir=%s\n" % target)
        argv = ["-regtest"]
    else:
        argv = ["-datadir=" + target, "-regtest"]
    assert node.run(*argv, *args, base_args=False) == 1
    assert node.stderr() == "Error: Specified directory does not exist\n"
    assert node.stdout() == ""
    # Nothing was created: not the directory, not a file relative to the
    # working directory, nothing in the default directory.
    assert os.listdir(env.workdir) == []
    if kind == "file":
        assert open(target).read() == "keep me\n"
    else:
        assert not os.path.exists(target)
    expected = [".Kovrel", os.path.join(".Kovrel", "Kovrel.conf")] if kind == "conf" else []
    assert files_under(env.home) == expected


def test_malformed_configuration_file(env):
    # A line without "=" is reported as an exception of start-up; the node
    # does not start.
    node = env.node()
    with open(os.path.join(node.datadir, "Kovrel.conf"), "w") as f:
        f.write("logtimestamps=1\nthis line has no equals sign\n")
    assert node.run() == 1
    err = node.stderr()
    assert "************************\nEXCEPTION: " in err, err
    assert "this line has no equals sign" in err
    assert "Kovrel in AppInit()" in err
    assert not [f for f in files_under(node.datadir) if f.endswith(".lock")]
    # Before the network is selected the log lies in the base directory.
    log = read_text(os.path.join(node.datadir, "debug.log"))
    assert "Kovrel in AppInit()" in log and READY_LINE not in log
