"""A running node: forking into the background, the data-directory lock,
and the signals that stop it or reopen its log."""

import os
import signal

from harness import READY_LINE, SHUTDOWN_DONE_LINE, cases, read_text, wait_until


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


def test_second_node_on_same_datadir_is_refused(env):
    first = env.node()
    owner = first.start_daemon()
    first.wait_ready()
    pid_text = read_text(first.pid_file)

    second = env.node(datadir=first.datadir)
    assert second.run() == 1
    assert ("Error: Cannot obtain a lock on data directory %s. Kovrel is probably already running.\n"
            % first.net_dir) in second.stderr()

    # The refused process leaves the running node and its files alone.
    assert owner.running()
    assert read_text(first.pid_file) == pid_text
    assert first.stop() == 0
    assert not os.path.exists(first.pid_file)


@cases(("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT))
def test_signal_stops_node(env, sig):
    node = env.node()
    node.start()
    node.wait_ready()
    assert node.stop(sig) == 0
    log = node.log()
    assert log.index("Shutdown : In progress...\n") < log.index(SHUTDOWN_DONE_LINE)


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
