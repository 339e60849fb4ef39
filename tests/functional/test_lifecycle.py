"""A running node: forking into the background, the data-directory lock,
and the signals that stop it or reopen its log, also while one of its
notification commands runs."""

import os
import signal

import blockbuilder as bb
from harness import READY_LINE, SHUTDOWN_DONE_LINE, Process, cases, read_text, wait_until


def test_daemon_writes_and_removes_pid_file(env):
    node = env.node()
    child = node.start_daemon()
    # The pid file lies in the network's directory, where the child's
    # shutdown looks for it, and nowhere else.
    assert read_text(node.pid_file) == "%d\n" % child.pid
    assert not os.path.exists(os.path.join(node.datadir, "Kovreld.pid"))
    node.wait_ready()
    assert "Kovrel server starting\n" in node.stdout()
    assert node.stop() == 0
    assert not os.path.exists(node.pid_file)
    assert node.log().endswith(SHUTDOWN_DONE_LINE + "\n")


def test_foreground_node_does_not_announce_itself(env):
    node = env.node()
    node.start()
    node.wait_ready()
    assert node.stop() == 0
    assert node.stdout() == ""
    assert not os.path.exists(node.pid_file)


def directory_contents(path):
    """Every file under path, by relative name, with its bytes."""
    contents = {}
    for dirpath, _, names in os.walk(path):
        for name in names:
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                contents[os.path.relpath(full, path)] = f.read()
    return contents


def all_threads_stopped(pid):
    """Whether every thread of the process is stopped by a signal."""
    states = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            pass
    return bool(states) and all(state in ("T", "t") for state in states)


# The second node runs in the foreground, or forks: its parent then exits
# with 1 once the child has given up. The refused process writes nothing
# into the running node's directory: not its log, not a pid file, no
# database file; the running node's files stay byte for byte as they were.
@cases(("foreground", []), ("daemon", ["-daemon"]))
def test_second_node_on_same_datadir_is_refused(env, args):
    first = env.node()
    owner = first.start_daemon()
    first.wait_ready()
    peers_file = os.path.join(first.net_dir, "peers.dat")
    with open(peers_file, "wb") as f:
        f.write(b"addresses of the running node")
    # The running node is held still meanwhile (it keeps its lock), so that
    # every change would be the refused process's.
    owner.send(signal.SIGSTOP)
    wait_until(lambda: all_threads_stopped(owner.pid), what="the running node to stop")
    try:
        before = directory_contents(first.datadir)
        assert {"debug.log", "Kovreld.pid", "wallet.dat"} <= set(os.listdir(first.net_dir))

        second = env.node(datadir=first.datadir)
        assert second.run(*args) == 1
        assert second.stderr() == ("Error: Cannot obtain a lock on data directory %s. Kovrel is probably "
                                   "already running.\n" % first.net_dir)
        assert second.stdout() == ""
        if args:
            wait_until(lambda: env.pids_with(first.datadir) == [owner.pid], what="the refused child to end")
        after = directory_contents(first.datadir)
    finally:
        owner.send(signal.SIGCONT)
    assert sorted(after) == sorted(before)
    changed = [name for name in before if after[name] != before[name]]
    assert changed == [], changed
    assert owner.running()
    assert first.stop() == 0
    assert not os.path.exists(first.pid_file)


def test_daemon_reports_pid_file_it_cannot_create(env):
    node = env.node()
    pid_file = env.path("missing", "Kovreld.pid")
    assert node.run("-daemon", "-pid=" + pid_file) == 0
    assert node.stderr() == "Error: Unable to create pid file %s: No such file or directory\n" % pid_file
    # The node runs on without it.
    pids = env.pids_with(node.datadir)
    assert len(pids) == 1, pids
    node.process = Process(pid=pids[0])
    env.processes.append(node.process)
    node.wait_ready()
    assert node.stop() == 0
    assert not os.path.exists(os.path.dirname(pid_file))


@cases(("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT))
def test_signal_stops_node(env, sig):
    node = env.node()
    node.start()
    node.wait_ready()
    assert node.stop(sig) == 0
    log = node.log()
    assert log.index("Shutdown : In progress...\n") < log.index(SHUTDOWN_DONE_LINE)


def notify_on_a_wallet_payment(env, command):
    """A regtest node whose wallet notification runs command(), and the
    payments that make it run: blocks paying a key the wallet then imports
    (the import's rescan finds them)."""
    c = bb.recent_chain("regtest", 3, b"notify while interrupted")
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    node = env.node()
    run = bb.Run(node, "-walletnotify=" + command(), imports=[path]).wait_ready()
    assert run.wait_imported() == [3]
    node.wait_for_rpc()
    assert node.rpc.importprivkey(bb.secret_text(c.key.secret), "") is None
    return node


def notify_on_a_new_block(env, command):
    """A test-network node (which leaves its initial download on a recent
    chain) whose block notification runs command(hash) for the last block
    of a chain given to it once it runs (the blocks before notify too, but
    their commands end at once)."""
    c = bb.recent_chain("testnet", 24, b"notify while interrupted", margin=30)
    node = env.node(network="testnet")
    node.start("-staking=0", "-blocknotify=" + command(c.blocks[-1].hash_hex))
    node.wait_for_rpc()
    node.wait_ready()
    for block in c.blocks[1:]:
        assert node.rpc.submitblock(block.serialize().hex()) is None
    return node


def waiting_command(started, release):
    """A notification command factory: the command writes its shell's pid
    to started, then waits until release exists (ten minutes at most: past
    any test's own time, so that the pid the test reads stays the shell's
    and is not taken by another process); with awaited, it waits only when
    "%s" is that id."""
    def command(awaited=None):
        wait = "echo $$ > '%s'; i=0; while [ ! -e '%s' ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done" % (
            started, release)
        return wait if awaited is None else "test %%s != %s || { %s; }" % (awaited, wait)
    return command


@cases(("-walletnotify", notify_on_a_wallet_payment), ("-blocknotify", notify_on_a_new_block))
def test_sigint_stops_node_while_a_notify_command_runs(env, notify):
    """SIGINT (Ctrl-C, or a service manager's interrupt) sent while a
    notification command runs stops the node as at any other time: the
    command leaves the node's signal handling alone. The command says it
    runs, then waits for the test."""
    started, release = env.path("started"), env.path("release")
    try:
        node = notify(env, waiting_command(started, release))
        wait_until(lambda: os.path.exists(started), what="the notification command to run")
        assert node.stop(signal.SIGINT, timeout=20) == 0
        log = node.log()
        assert log.index("Shutdown : In progress...\n") < log.index(SHUTDOWN_DONE_LINE)
    finally:
        open(release, "w").close()


@cases(("-walletnotify", notify_on_a_wallet_payment), ("-blocknotify", notify_on_a_new_block))
def test_a_notify_command_that_outlives_the_node_holds_none_of_its_files(env, notify):
    """A notification command still running when the node stops holds only
    its standard streams: the node starts again on the same ports and data
    directory while it runs."""
    started, release = env.path("started"), env.path("release")
    try:
        node = notify(env, waiting_command(started, release))
        shell = int(wait_until(lambda: read_text(started).strip(), what="the notification command to run"))
        assert node.stop() == 0
        # The command outlived the node.
        assert os.path.exists("/proc/%d" % shell), "the notification command ended with the node"
        node.start()
        node.wait_ready()
        assert os.path.exists("/proc/%d" % shell), "the notification command ended before the new start"
        with open("/proc/%d/cmdline" % shell, "rb") as f:
            assert release.encode() in f.read(), "process %d is no longer the notification command" % shell
        fds = {}
        for fd in os.listdir("/proc/%d/fd" % shell):
            try:
                fds[int(fd)] = os.readlink("/proc/%d/fd/%s" % (shell, fd))
            except FileNotFoundError:
                pass  # closed while listed
        assert sorted(fds) == [0, 1, 2], fds
        assert node.stop() == 0
    finally:
        open(release, "w").close()


def test_sighup_reopens_log(env):
    node = env.node()
    node.start()
    node.wait_ready()
    old_log = node.debug_log + ".old"
    os.rename(node.debug_log, old_log)

    node.process.send(signal.SIGHUP)
    # The signal has been taken by the process and did not end it.
    wait_until(lambda: not node.process.signal_pending(signal.SIGHUP), what="SIGHUP to be delivered")
    assert node.process.running()

    assert node.stop() == 0
    fresh = node.log()
    assert "Shutdown : In progress...\n" in fresh and SHUTDOWN_DONE_LINE in fresh
    old = read_text(old_log)
    assert READY_LINE in old and "Shutdown" not in old


# A start-up that fails before it has read the peers file leaves the stored
# file as it was: the empty address manager is not written over it. A stale
# pid file is removed only by a process that holds the data-directory lock.
@cases(("before-the-lock", ["-socks"], True),
       ("after-the-lock", ["-reservebalance=lots"], False),
       ("block-print-mode", ["-printblocktree"], False))
def test_failed_start_up_keeps_the_peers_file(env, args, pid_file_kept):
    node = env.node()
    os.makedirs(node.net_dir)
    peers_file = os.path.join(node.net_dir, "peers.dat")
    with open(peers_file, "wb") as f:
        f.write(b"addresses of an earlier run")
    with open(node.pid_file, "w") as f:
        f.write("12345\n")

    assert node.run(*args) == 1
    assert node.log().endswith(SHUTDOWN_DONE_LINE + "\n")
    assert open(peers_file, "rb").read() == b"addresses of an earlier run"
    assert os.path.exists(node.pid_file) == pid_file_kept
