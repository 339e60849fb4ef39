"""What the executable does with its command line before a node runs:
usage and version output, client mode, refused option combinations and
data directories."""

import os
import socket
import subprocess

from harness import READY_LINE, SHUTDOWN_DONE_LINE, Process, SkipTest, cases, files_under, read_text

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


# With -daemon the forked child refuses them; its parent waits for that and
# exits with 1 as well.
@cases(("foreground", []), ("daemon", ["-daemon"]))
def test_both_test_networks_refused(env, args):
    node = env.node(network=None)
    assert node.run("-testnet", "-regtest", *args) == 1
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


# A line the configuration file reader refuses stops the process before it
# writes anything, with the file, the line and the reason.
@cases(("no-equals-sign", "logtimestamps=1\nthis line has no equals sign\n", 2,
        "the options configuration file contains an invalid line 'this line has no equals sign'"),
       ("bare-word-after-a-section", "# for the test network\n[main]\nrpcport=1\ntestnet\n", 4,
        "the options configuration file contains an invalid line 'testnet'"),
       ("no-name", "=1\n", 1, "no option name before '='"))
def test_malformed_configuration_file(env, text, line, reason):
    node = env.node()
    conf = os.path.join(node.datadir, "Kovrel.conf")
    with open(conf, "w") as f:
        f.write(text)
    assert node.run() == 1
    assert node.stderr() == "Error: configuration file %s, line %d: %s\n" % (conf, line, reason)
    assert node.stdout() == ""
    assert files_under(node.datadir) == ["Kovrel.conf"]


def test_daemon_lets_its_caller_go(env):
    # A caller that reads the daemon's output to its end, as out=$(...) or a
    # remote shell does, gets start-up's text and is let go once start-up
    # has ended, while the node runs on with /dev/null as its standard
    # input, output and error.
    node = env.node()
    argv = [env.binary] + node.base_args() + node.network_args(["-daemon"]) + ["-daemon"]
    env.note("%s: %s" % (node.name, " ".join(argv)))
    done = subprocess.run(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=env.workdir, env=env.process_env(), timeout=60)
    text = read_text(node.pid_file)
    child = Process(pid=int(text))
    env.processes.append(child)
    node.process = child
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"Kovrel server starting\n"
    assert done.stderr == b""
    # Start-up has ended before the caller was let go.
    assert READY_LINE in node.log()
    for fd in (0, 1, 2):
        assert os.readlink("/proc/%d/fd/%d" % (child.pid, fd)) == "/dev/null"
    assert child.running()
    assert node.stop() == 0
    assert not os.path.exists(node.pid_file)


def rpc_port_taken(env, node):
    """Something else listens on the node's RPC port, on both loopback
    addresses the server tries."""
    blockers = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        s = socket.socket(family, socket.SOCK_STREAM)
        # A connection of an earlier test on this port may still be in
        # TIME_WAIT; a listener blocks the node's bind all the same.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, node.rpc_port))
        except OSError:
            s.close()
            if family == socket.AF_INET:
                raise
            continue  # no IPv6 here: the node cannot listen there either
        s.listen(1)
        blockers.append(s)
    # The first family whose port is taken refuses the start (IPv6 first;
    # a host without IPv6 goes on to IPv4).
    family = "IPv6" if len(blockers) == 2 else "IPv4"
    error = "Unable to start the RPC server: the RPC port %d could not be set up for listening on %s: " % (
        node.rpc_port, family)
    return error, None, lambda: [s.close() for s in blockers]


def data_directory_held(env, node):
    owner = env.node(datadir=node.datadir)
    owner.start_daemon()
    owner.wait_ready()
    error = ("Error: Cannot obtain a lock on data directory %s. Kovrel is probably already running.\n"
             % node.net_dir)
    return error, owner, lambda: None


# A start-up that fails in the forked child is the parent's failure too: it
# waits until the child has ended and exits with 1; the caller has seen the
# error. Nothing of the child is left running, and the pid file is the
# owner's, or (once the child had written its own) gone again.
@cases(("rpc-port-taken", rpc_port_taken), ("data-directory-held", data_directory_held))
def test_daemon_reports_a_failed_start_up(env, make_failure):
    node = env.node()
    error, owner, release = make_failure(env, node)
    pid_text = read_text(node.pid_file) if owner else None
    assert node.run("-daemon") == 1
    assert error in node.stderr(), node.stderr()
    assert node.stdout() in ("", "Kovrel server starting\n")
    assert env.pids_with(node.datadir) == ([owner.process.pid] if owner else [])
    if owner:
        assert read_text(node.pid_file) == pid_text
    else:
        assert not os.path.exists(node.pid_file)
        assert node.log().endswith(SHUTDOWN_DONE_LINE + "\n")
    release()
    if owner:
        assert owner.stop() == 0


# A configuration file that is there but cannot be read stops the process
# before anything is written, with the file and the reason; a node meant to
# run with its settings does not run on defaults.
def unreadable_for_the_user(env, node, conf):
    if os.geteuid() != 0:
        raise SkipTest("needs root to run the node as another user")
    with open(conf, "w") as f:
        f.write("rpcuser=someone\n")
    os.chmod(conf, 0o600)
    # The node runs as nobody: it may enter the directories, not read the file.
    os.chmod(env.root, 0o711)
    os.chmod(node.datadir, 0o777)
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], "Permission denied"


def a_directory(env, node, conf):
    os.mkdir(conf)
    return [], "Is a directory"


@cases(("unreadable-for-the-user", unreadable_for_the_user), ("a-directory", a_directory))
def test_configuration_file_that_cannot_be_read(env, make_file):
    node = env.node()
    conf = os.path.join(node.datadir, "Kovrel.conf")
    prefix, reason = make_file(env, node, conf)
    node.start(prefix=prefix)
    assert node.process.wait(30, "the node to exit") == 1
    assert node.stderr() == "Error: Cannot read configuration file %s: %s\n" % (conf, reason)
    assert node.stdout() == ""
    assert files_under(node.datadir) == ["Kovrel.conf"]
