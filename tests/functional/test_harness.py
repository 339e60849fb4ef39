"""The harness's own hazards, shown without a node.

A node's notification command that signals its parent (harness.signal_parent)
may run in a shell that starts only after the node has ended: that shell is
an orphan, adopted by the runner, and its $PPID is the runner's pid. Such a
shell once killed a whole run (SIGKILL to the runner). Here a small runner
of the test's own (a subreaper, like run.py) starts a stand-in for the node
whose notification shell starts either while its parent lives or only after
the parent has ended."""

import os
import signal
import subprocess
import sys

from harness import cases, read_text, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))

# The stand-in runner: a subreaper whose child (the stand-in node) forks
# the shell of a notification and either waits for it or ends before the
# shell starts. Prints its own pid first; ends with status 0 when nothing
# signalled it.
RUNNER = r"""
import os, sys, time
sys.path.insert(0, sys.argv[1])
import harness
harness.become_subreaper()
runner = os.getpid()
print(runner, flush=True)
command = "echo $PPID > %s; " % sys.argv[2] + harness.signal_parent("KILL")
orphan = sys.argv[3] == "orphan"
node = os.fork()
if node == 0:
    if os.fork() == 0:
        while orphan and os.getppid() != runner:  # starts once the node has ended
            time.sleep(0.001)
        os.execv("/bin/sh", ["sh", "-c", command])
    if not orphan:
        time.sleep(60)  # the live node: the shell's signal ends this
    os._exit(0)
statuses = {}
while True:
    try:
        pid, status = os.wait()
    except ChildProcessError:
        break
    statuses[pid] = os.waitstatus_to_exitcode(status)
print(statuses[node], flush=True)
"""


@cases(("shell of a live node", "live"), ("orphaned shell", "orphan"))
def test_a_notification_signals_only_its_node(env, when):
    ppid_file = env.path("ppid")
    runner = subprocess.Popen([sys.executable, "-c", RUNNER, HERE, ppid_file, when],
                              stdout=subprocess.PIPE, text=True)
    try:
        runner_pid = int(runner.stdout.readline())
    except ValueError:
        runner.kill()
        raise
    # The rest through the same buffer as the first line: under load both
    # lines can arrive in one read, and communicate() reads the pipe itself,
    # past what the buffer already holds.
    out = runner.stdout.read()
    runner.wait(60)
    shell_parent = int(wait_until(lambda: read_text(ppid_file).strip(), what="the shell's $PPID"))
    if when == "orphan":
        # The fault's condition held: the shell started as the runner's.
        assert shell_parent == runner_pid, (shell_parent, runner_pid)
        assert runner.returncode == 0, "the runner ended by signal %d" % -runner.returncode
        assert out.split() == ["0"], out
    else:
        assert shell_parent != runner_pid
        assert runner.returncode == 0, runner.returncode
        assert out.split() == [str(-signal.SIGKILL)], "the node was not killed: %r" % out
