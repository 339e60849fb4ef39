"""The executable as the command-line client of a running node (outputs
and exit codes), the same calls as users make them with curl, the "stop"
command, and the refusal to serve RPC without a usable password."""

import json
import os
import re
import shutil
import socket
import subprocess
import time

from harness import SHUTDOWN_DONE_LINE, SkipTest, cases, read_text

USAGE_GETBLOCKCOUNT = "getblockcount\\nReturns the number of blocks in the longest block chain."


def test_outputs_and_exit_codes(env):
    # Without a wallet, whose commands are then disabled.
    node = env.rpc_node("-disablewallet")
    rows = [
        # words, exit code, standard output, standard error
        (["help", "stop"], 0, "stop\nStop Kovrel server.\n", ""),
        # Every word after the method is a parameter, a dash or not.
        (["help", "-x"], 0, "help: unknown command: -x\n", ""),
        (["getblockcount", "x"], 1, "", 'error: {"code":-1,"message":"%s"}\n' % USAGE_GETBLOCKCOUNT),
        # Exit codes keep the low eight bits of the code's absolute value.
        (["nosuchmethod"], 32601 & 0xff, "", 'error: {"code":-32601,"message":"Method not found"}\n'),
        (["getnewaddress"], 32601 & 0xff, "", 'error: {"code":-32601,"message":"Method not found (disabled)"}\n'),
        # Listed parameters must be JSON; the others are strings.
        (["getblockhash", "abc"], 87, "", "error: Error parsing JSON:abc\n"),
        (["getblockhash", "10", "11"], 1, "",
         'error: {"code":-1,"message":"getblockhash <index>\\nReturns the hash of the block in the best block chain at <index>."}\n'),
        (["-rpcpassword=wrong", "help"], 87, "", "error: incorrect rpcuser or rpcpassword (authorization failed)\n"),
    ]
    for words, code, out, err in rows:
        assert node.cli(*words) == (code, out, err), (words, node.cli(*words))
    # The command list: one usage line per command available without a wallet.
    code, out, err = node.cli("help")
    lines = out.splitlines()
    assert code == 0 and err == "" and lines[0] == "addnode <node> <add|remove|onetry>", out
    assert "stop" in lines and not any(l.startswith("getbalance") for l in lines), out
    assert lines == sorted(lines)
    assert node.stop() == 0


def test_credentials_from_configuration_file(env):
    node = env.rpc_node()
    base = ["-datadir=" + node.datadir, "-regtest", "-rpcport=%d" % node.rpc_port]
    conf = os.path.join(node.datadir, "Kovrel.conf")
    # Without a user or password the client does not even connect.
    code, out, err = node.cli(*base, "help", base_args=False)
    assert (code, out) == (87, "")
    assert err == ("error: You must set rpcpassword=<password> in the configuration file:\n%s\n"
                   "If the file does not exist, create it with owner-readable-only file permissions.\n" % conf), err
    with open(conf, "w") as f:
        f.write("rpcuser=%s\nrpcpassword=%s\n" % (node.rpc_user, node.rpc_password))
    assert node.cli(*base, "help", "stop", base_args=False) == (0, "stop\nStop Kovrel server.\n", "")
    # The command line wins over the file.
    code, _, err = node.cli(*base, "-rpcuser=nobody", "help", base_args=False)
    assert (code, err) == (87, "error: incorrect rpcuser or rpcpassword (authorization failed)\n")
    assert node.stop() == 0


def test_rpcwait(env):
    node = env.node()
    # The client starts first and retries once a second until the node's
    # server accepts.
    argv = [env.binary] + node.base_args() + ["-rpcwait", "help", "stop"]
    client = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=env.workdir,
                              env=env.process_env())
    try:
        node.start()
        out, err = client.communicate(timeout=60)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    assert (client.returncode, out, err) == (0, b"stop\nStop Kovrel server.\n", b""), (client.returncode, out, err)
    node.wait_ready()
    assert node.stop() == 0


def test_gives_up_on_a_silent_server(env):
    """A port whose server takes the connection and never answers (a peer
    port given by mistake, a hung node): the client gives up after
    -rpcclienttimeout seconds with its own error and exit code 87."""
    node = env.node()
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)  # the kernel completes the connection; nobody reads
        port = listener.getsockname()[1]
        base = ["-datadir=" + node.datadir, "-regtest", "-rpcport=%d" % port, "-rpcuser=u", "-rpcpassword=p"]
        started = time.monotonic()
        code, out, err = node.cli(*base, "-rpcclienttimeout=2", "getblockcount", base_args=False, timeout=60)
        elapsed = time.monotonic() - started
    assert (code, out, err) == (87, "", "error: no answer from the server within 2 seconds (-rpcclienttimeout)\n"), \
        (code, out, err)
    assert 2 <= elapsed < 30, elapsed


def test_curl(env):
    """The form in which users call a node by hand."""
    if shutil.which("curl") is None:
        raise SkipTest("no curl command")
    node = env.rpc_node()

    def curl(method, params):
        body = json.dumps({"jsonrpc": "1.0", "id": "t", "method": method, "params": params})
        done = subprocess.run(["curl", "-s", "--user", "%s:%s" % (node.rpc_user, node.rpc_password),
                               "--data-binary", body, "-H", "content-type: text/plain;",
                               "-w", "\n%{http_code}", "http://127.0.0.1:%d/" % node.rpc_port],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return done.stdout.rsplit("\n", 1)

    assert curl("getblockcount", ["x"]) == [
        '{"result":null,"error":{"code":-1,"message":"%s"},"id":"t"}\n' % USAGE_GETBLOCKCOUNT, "500"]
    assert curl("help", ["stop"]) == ['{"result":"stop\\nStop Kovrel server.","error":null,"id":"t"}\n', "200"]
    assert curl("stop", []) == ['{"result":"Kovrel server stopping","error":null,"id":"t"}\n', "200"]
    assert node.process.wait() == 0


@cases(("foreground", False), ("daemon", True))
def test_stop_command(env, daemon):
    node = env.node()
    if daemon:
        node.start_daemon()
    else:
        node.start()
    node.wait_for_rpc()
    # The RPC server answers from just before start-up's last steps: a stop
    # before start-up has returned would end a failed start-up.
    node.wait_ready()
    if daemon:
        assert node.cli("stop") == (0, "Kovrel server stopping\n", "")
    else:
        assert node.rpc.stop() == "Kovrel server stopping"
    assert node.process.wait() == 0
    assert node.log().endswith(SHUTDOWN_DONE_LINE + "\n")
    assert not os.path.exists(node.pid_file)


# Networks that require a password refuse to serve RPC without one (or with
# one equal to the user name); the node then stops with exit code 1.
@cases(("testnet-no-password", "testnet", None, [], "To use Kovreld"),
       ("testnet-password-is-user", "testnet", ("same", "same"), [], "To use Kovreld"),
       ("testnet-user-only", "testnet", ("user", ""), [], "To use Kovreld"),
       ("main-server", None, None, ["-server=0"], 'To use the "-server" option'),
       ("testnet-daemon", "testnet", None, ["-daemon"], 'To use the "-daemon" option'))
def test_password_refusal(env, network, credentials, args, opening):
    node = env.node(network=network)
    node.rpc_credentials = False
    extra = ["-rpcuser=" + credentials[0], "-rpcpassword=" + credentials[1]] if credentials else []
    # With -daemon the parent waits for the refusing child to end, and exits
    # with 1 too.
    assert node.run(*extra, *args) == 1
    assert not env.pids_with(node.datadir)
    err = node.stderr()
    conf = os.path.join(node.datadir, "Kovrel.conf")
    m = re.fullmatch(
        re.escape("Error: %s, you must set a rpcpassword in the configuration file:\n%s\n"
                  "It is recommended you use the following random password:\n"
                  "rpcuser=Viziroved\nrpcpassword=" % (opening, conf)) +
        r"([1-9A-HJ-NP-Za-km-z]{40,44})" +
        re.escape("\n(you do not need to remember this password)\n"
                  "The username and password MUST NOT be the same.\n"
                  "If the file does not exist, create it with owner-readable-only file permissions.\n"
                  "It is also recommended to set alertnotify so you are notified of problems;\n"
                  'for example: alertnotify=echo %s | mail -s "Kovrel Alert" admin@example.com\n') + "\n",
        err)
    assert m, err
    # The refusal is logged, the suggested password is not.
    log = node.log()
    assert "you must set a rpcpassword in the configuration file" in log
    assert m.group(1) not in log
    assert log.endswith(SHUTDOWN_DONE_LINE + "\n")
    assert not os.path.exists(node.pid_file)


def test_regtest_needs_no_password(env):
    node = env.node()
    node.rpc_credentials = False
    node.rpc_user = node.rpc_password = ""
    node.start()
    node.wait_for_rpc()
    # Exactly the configured (empty) credentials pass.
    assert node.rpc.help("stop") == "stop\nStop Kovrel server."
    assert node.cli("-rpcpassword=x", "help", "stop")[0] == 87
    assert node.stop() == 0
