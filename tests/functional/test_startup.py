"""Start-up of a node as its options shape it: refused options with their
texts, warnings that let it run, the logged parameter interactions, the
wallet switch and each network. Then start-ups that lack a resource: too
few descriptors (each resource of the RPC server failing in turn, after a
kill and after a clean stop), and a data directory where the lock file
cannot be created."""

import contextlib
import os
import re
import shutil
import signal
import subprocess

from harness import READY_LINE, SHUTDOWN_DONE_LINE, SkipTest, cases, files_under, wait_until
from test_wallet_faults import small_tmpfs

SOCKS_ERROR = ("Error: Unsupported argument -socks found. Setting SOCKS version isn't possible "
               "anymore, only SOCKS5 proxies are supported.\n")
WALLET_OUTSIDE = "Error: Wallet %s resides outside data directory {net_dir}.\n"
# A line of the block tree: height, block file and position, hash.
TREE_LINE = r"^0 \(1,\d+\) [0-9a-f]{64}  "


# Each row: the options, the whole error line (with {net_dir} for the
# network's data directory), and whether the refusal comes after the
# data-directory lock.
@cases(("socks", ["-socks=5"], SOCKS_ERROR, False),
       ("socks-without-value", ["-socks"], SOCKS_ERROR, False),
       ("paytxfee", ["-paytxfee=0.1x"], "Error: Invalid amount for -paytxfee=<amount>: '0.1x'\n", False),
       ("paytxfee-negative", ["-paytxfee=-1"], "Error: Invalid amount for -paytxfee=<amount>: '-1'\n", False),
       ("mininput", ["-mininput=abc"], "Error: Invalid amount for -mininput=<amount>: 'abc'\n", False),
       ("wallet-in-subdirectory", ["-wallet=sub/w.dat"], WALLET_OUTSIDE % "sub/w.dat", False),
       ("wallet-absolute", ["-wallet=/tmp/w.dat"], WALLET_OUTSIDE % "/tmp/w.dat", False),
       ("wallet-parent", ["-wallet=.."], WALLET_OUTSIDE % "..", False),
       ("wallet-empty", ["-wallet="], WALLET_OUTSIDE % "", False),
       ("reservebalance", ["-reservebalance=lots"], "Error: Invalid amount for -reservebalance=<amount>\n", True))
def test_refused_option(env, args, error, after_lock):
    node = env.node()
    assert node.run(*args) == 1
    assert node.stderr() == error.format(net_dir=node.net_dir), node.stderr()
    assert node.stdout() == ""
    log = node.log()
    assert error.format(net_dir=node.net_dir) in log
    assert READY_LINE not in log
    # The shutdown sequence still runs, and touches nothing it does not own.
    assert log.endswith(SHUTDOWN_DONE_LINE + "\n")
    assert os.path.exists(os.path.join(node.net_dir, ".lock")) == after_lock
    assert not os.path.exists(node.pid_file)


# Each row: the options and the warning line on standard error (None: none).
@cases(("debugnet", ["-debugnet"],
        "Warning: Deprecated argument -debugnet ignored, use -debug=net\n"),
       ("paytxfee-just-too-high", ["-paytxfee=0.250001"],
        "Warning: -paytxfee is set very high! This is the transaction fee you will pay if you "
        "send a transaction.\n"),
       ("paytxfee-at-limit", ["-paytxfee=0.25"], None),
       ("mininput", ["-mininput=0.5"], None),
       ("reservebalance", ["-reservebalance=12.5"], None),
       ("plain-wallet-name", ["-wallet=other.dat"], None),
       ("timeout-out-of-range", ["-timeout=600000"], None),
       ("cppolicy-not-a-policy", ["-cppolicy=Advisory"], None))
def test_accepted_option(env, args, warning):
    node = env.node()
    node.start(*args)
    node.wait_ready()
    assert node.stderr() == (warning or "")
    if warning:
        assert warning in node.log()
    assert node.stop() == 0


def test_parameter_interactions_are_logged(env):
    node = env.node()
    node.start("-bind=127.0.0.1", "-connect=127.0.0.1:%d" % node.p2p_port)
    node.wait_ready()
    assert node.stop() == 0
    lines = [l for l in node.log().splitlines() if "parameter interaction" in l]
    # -bind asks for listening first, so -connect no longer turns it off,
    # and listening stays on for port mapping and discovery.
    assert lines == ["AppInit2 : parameter interaction: -bind set -> setting -listen=1",
                     "AppInit2 : parameter interaction: -connect set -> setting -dnsseed=0"], lines


# Start-up on every network, with and without the wallet switch.
@cases(("main", None, []),
       ("main-disablewallet", None, ["-disablewallet"]),
       ("testnet", "testnet", []),
       ("testnet-disablewallet", "testnet", ["-disablewallet"]),
       ("regtest", "regtest", []),
       ("regtest-disablewallet", "regtest", ["-disablewallet"]))
def test_network_start_up(env, network, args):
    node = env.node(network=network)
    node.start(*args)
    node.wait_ready()
    assert node.stop() == 0
    log = node.log()
    assert "Used data directory %s\n" % node.net_dir in log
    assert ("Wallet disabled!\n" in log) == bool(args)
    if args:
        # Without a wallet every wallet count is 0, and no wallet file is made.
        assert "setKeyPool.size() = 0\nmapWallet.size() = 0\nmapAddressBook.size() = 0\n" in log
        assert not os.path.exists(os.path.join(node.net_dir, "wallet.dat"))
    else:
        # A new wallet: a full key pool and the default key's empty label.
        assert "setKeyPool.size() = 100\nmapWallet.size() = 0\nmapAddressBook.size() = 1\n" in log
    assert log.index(READY_LINE) < log.index(SHUTDOWN_DONE_LINE)
    assert node.stderr() == "" and node.stdout() == ""
    if network:
        assert os.listdir(node.datadir) == [network]
    assert ".lock" in files_under(node.net_dir)


def test_staking_switch(env):
    node = env.node()
    node.start("-staking=0")
    node.wait_ready()
    assert node.stop() == 0
    assert "Staking disabled\n" in node.log()


# A node that has stored its chain is started again in a diagnostic mode,
# which prints to the log and ends start-up.
@cases(("printblocktree", ["-printblocktree"], TREE_LINE),
       ("printblockindex", ["-printblockindex"], TREE_LINE),
       ("loadblockindextest", ["-loadblockindextest"], TREE_LINE),
       ("printblock-all", ["-printblock="], r"^CBlock\(hash=[0-9a-f]{64}, "),
       ("printblock-prefix", ["-printblock={genesis_prefix}"], r"^CBlock\(hash=[0-9a-f]{64}, "),
       ("printblock-none", ["-printblock=zz"], r"^No blocks matching zz were found$"))
def test_block_print_modes_end_start_up(env, args, pattern):
    node = env.node()
    node.start()
    node.wait_ready()
    genesis = re.search(r"^SetBestChain: new best=([0-9a-f]{64})", node.log(), re.MULTILINE).group(1)
    assert node.stop() == 0
    os.remove(node.debug_log)

    assert node.run(*[a.format(genesis_prefix=genesis[:5]) for a in args]) == 1
    log = node.log()
    assert READY_LINE not in log and log.endswith(SHUTDOWN_DONE_LINE + "\n")
    assert node.stderr() == ""
    assert len(re.findall(pattern, log, re.MULTILINE)) == 1, log


EMFILE_TEXT = os.strerror(24)  # EMFILE
NEED_RE = re.compile(r"Error: The node needs at least \d+ file descriptors \(open files\), but the system allows "
                     r"it only \d+\. Nothing was opened or changed\.")


def descriptors_in_use(process):
    """The number of descriptors a running process holds."""
    return len(os.listdir("/proc/%d/fd" % process.pid))


# The node is started with one descriptor fewer at each try, from the number
# a running node holds, 16 times. Each try either runs (and stops with 0) or
# ends with 1 and an error that names the system's reason or the
# descriptors a start needs; none ends on a signal. The next start with
# every descriptor has what the wallet held.
@cases(("after-a-kill", signal.SIGKILL), ("after-a-clean-stop", signal.SIGTERM))
def test_start_short_of_descriptors(env, sig):
    node = env.node()
    node.start()
    node.wait_ready()
    node.wait_for_rpc()
    address = node.rpc.getnewaddress("kept")
    in_use = descriptors_in_use(node.process)
    node.rpc.close()
    node.stop(sig)
    saved = env.path("saved-datadir")
    shutil.copytree(node.datadir, saved)
    # Each try's log is its own.
    os.remove(os.path.join(saved, "regtest", "debug.log"))

    refusals = []
    for limit in range(in_use + 1, in_use - 16, -1):
        shutil.rmtree(node.datadir)
        shutil.copytree(saved, node.datadir)
        node.start(prefix=["prlimit", "--nofile=%d" % limit])
        wait_until(lambda: not node.process.running() or READY_LINE in node.log(), 60,
                   "the node to start or end with %d descriptors" % limit)
        if node.process.running():
            node.wait_ready()
            code = node.stop()
        else:
            code = node.process.returncode
        errors = [l for l in node.stderr().splitlines() if l.startswith("Error: ")]
        assert code in (0, 1), (limit, code, node.stderr())
        if code == 1:
            assert errors and (EMFILE_TEXT in errors[0] or NEED_RE.match(errors[0])), (limit, node.stderr())
        if READY_LINE not in node.log():
            refusals.append(errors[0])
    # A start short of what it needs is refused before it opens anything
    # (an idle node holds fewer than a start needs: peers and RPC clients).
    assert refusals and all(NEED_RE.match(r) for r in refusals), refusals

    node.start()
    node.wait_ready()
    node.wait_for_rpc()
    assert node.rpc.getaddressesbyaccount("kept") == [address]
    assert node.stop() == 0


def as_root_without_file_permission_override():
    """The command prefix that runs the node as root without the capability
    to override file permissions: a mode then binds it as any user."""
    if os.geteuid() != 0:
        raise SkipTest("needs root to drop the permission override")
    prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"]
    if subprocess.run(prefix + ["true"], stdin=subprocess.DEVNULL).returncode != 0:
        raise SkipTest("setpriv cannot drop capabilities here")
    return prefix


@contextlib.contextmanager
def read_only_by_mode(env, node):
    prefix = as_root_without_file_permission_override()
    mode = os.stat(node.datadir).st_mode & 0o7777
    os.chmod(node.datadir, 0o555)
    try:
        yield prefix, "Permission denied"
    finally:
        os.chmod(node.datadir, mode)


@contextlib.contextmanager
def read_only_file_system(env, node):
    with small_tmpfs(env, "8m", path=node.datadir):
        done = subprocess.run(["mount", "-o", "remount,ro", node.datadir], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise SkipTest("cannot remount a tmpfs read-only here: %s" % done.stdout.decode(errors="replace"))
        yield [], "Read-only file system"


# A data directory in which the lock file cannot be created: the start is
# refused with the file and the reason, and nothing is written there.
@cases(("mode", read_only_by_mode), ("file-system", read_only_file_system))
def test_data_directory_where_the_lock_cannot_be_made(env, make_read_only):
    node = env.node(network=None)
    with make_read_only(env, node) as (prefix, reason):
        node.start(prefix=prefix)
        assert node.process.wait(30, "the node to exit") == 1
        assert node.stderr() == "Error: Cannot create the lock file %s: %s.\n" % (
            os.path.join(node.net_dir, ".lock"), reason), node.stderr()
        assert node.stdout() == ""
        assert files_under(node.datadir) == []
    node.start()
    node.wait_ready()
    assert node.stop() == 0
