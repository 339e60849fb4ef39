"""Starts real Kovreld processes for the functional tests.

Every test case gets a TestEnv: a temporary directory holding the nodes' data
directories, a working directory and a HOME of its own, so a node never
touches anything outside it. Ports come from a block drawn from a per-run
seed and reserved for the run, so parallel runs on one machine do not
collide.

Waiting is always for a condition (a log line, a file, an exit) with a
deadline; nothing sleeps for a fixed time. Cleanup kills every process whose
command line names the environment's directory, daemonised children included,
and removes the directory.

Exit codes of daemonised children: the runner makes itself a child
subreaper (see become_subreaper), so a child whose forking parent has exited
is re-parented to the runner and its exit status can be collected.

RPC: every node is started with credentials of its own (Node.rpc_user,
Node.rpc_password) unless its rpc_credentials flag is cleared, so that its
RPC server starts on every network. Node.rpc is a JSON-RPC client on one
persistent connection (RPCClient: amounts come back as Decimal, errors are
raised as RPCError); Node.wait_for_rpc waits until the server answers, and
Node.cli runs the executable as the command-line client of the node.
"""

import base64
import ctypes
import decimal
import http.client
import json
import os
import random
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

DEFAULT_TIMEOUT = 30.0
POLL_INTERVAL = 0.02

READY_LINE = "init message: Done loading"
SHUTDOWN_DONE_LINE = "Shutdown : done"

# "YYYY-MM-DD HH:MM:SS " at the start of a line of a time-stamped log.
TIMESTAMP_RE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ")

NETWORK_SUBDIRS = {"main": "", "testnet": "testnet", "regtest": "regtest"}


class SkipTest(Exception):
    """Raised by a test that cannot run here; the text says why."""


def become_subreaper():
    """Adopts orphaned descendants (PR_SET_CHILD_SUBREAPER), so the exit
    status of a node that forked into the background can be collected."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(err))


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, what="condition"):
    """Polls predicate until it returns a true value, which is returned;
    fails with AssertionError when the deadline passes first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(POLL_INTERVAL)


def signal_parent(sig):
    """A shell command, for a node's notification options, that sends sig
    (a name: "KILL", "STOP") to the node that runs it: the shell's parent.
    A node runs each notification on a thread and a shell of its own, so
    one shell may have been forked when the node ends and start only after:
    it starts as an orphan, adopted by the runner (the subreaper), and its
    $PPID is the runner's pid. The runner is never signalled: a SIGKILL
    would end the whole run, a SIGSTOP would hang it. Builtins only: no
    fork slows the signal."""
    return "test $PPID = %d || kill -s %s $PPID" % (os.getpid(), sig)


def freeze_at(txid):
    """The -walletnotify option that stops the node (SIGSTOP) once its
    wallet has added the transaction txid (run by the node's shell, whose
    parent is the node). The command runs for every transaction the wallet
    adds, each on a thread and a shell of its own: a start with it is
    slower. The node freezes a few milliseconds after the moment however
    fast it goes, where a test polling its log could see the moment only
    long after it."""
    return "-walletnotify=test %%s != %s || %s" % (txid, signal_parent("STOP"))


def kill_inside(node, start, moments, unfinished):
    """Starts the node with start(txid), which returns the run, and kills it
    (SIGKILL) at the first of the moments (payments) that lands inside the
    operation: the node stops itself once the payment is in and is killed
    there only while unfinished(run) still holds. A moment that came after
    the operation's end is drawn again, the next one (an earlier one), from
    a copy of the data directory taken before the start. Returns the killed
    run."""
    saved = node.datadir + ".before-start"
    shutil.rmtree(saved, ignore_errors=True)
    shutil.copytree(node.datadir, saved)
    for txid in moments:
        run = start(txid)
        frozen = wait_until(lambda: "ended" if not node.process.running()
                            else "frozen" if node.process.main_thread_state() == "T"
                            else "finished" if not unfinished(run) else None,
                            120, "the node to stop at the kill moment") == "frozen"
        if frozen and unfinished(run):
            node.stop(signal.SIGKILL)
            return run
        if node.process.running():
            node.stop(signal.SIGKILL)
        else:
            node.process.wait(60, "the node to end")
        shutil.rmtree(node.datadir)
        shutil.copytree(saved, node.datadir)
    raise AssertionError("every kill moment came after the operation's end")


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def _signal_bit(mask_line, sig):
    return (int(mask_line.split()[1], 16) >> (int(sig) - 1)) & 1


def _proc_status(pid):
    """Fields of /proc/<pid>/status, or None when the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = {}
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = line
            return fields
    except (FileNotFoundError, ProcessLookupError):
        return None


class PortAllocator:
    """Hands out loopback ports from one block of 200, below the kernel's
    ephemeral range. The block is drawn from a per-run seed (the environment
    variable KOVRELD_PORT_SEED, else a random one; the runner prints it, so a
    run can be repeated on the same ports). The block's first port stays
    bound by the runner for the whole run: a parallel run that drew the same
    block finds it taken and moves on to the next free block. Thread-safe."""

    BLOCK = 200
    BLOCKS = 90
    FIRST = 11000

    def __init__(self, seed=None):
        if seed is None:
            text = os.environ.get("KOVRELD_PORT_SEED", "")
            seed = int(text) if text else random.SystemRandom().randrange(1 << 31)
        self.seed = seed
        self.reservation = None
        for i in range(self.BLOCKS):
            base = self.FIRST + ((seed + i) % self.BLOCKS) * self.BLOCK
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                sock.bind(("127.0.0.1", base))
            except OSError:
                sock.close()
                continue
            self.reservation = sock
            self.base = base
            break
        if self.reservation is None:
            raise RuntimeError("no free block of %d loopback ports from %d" % (self.BLOCK, self.FIRST))
        self.used = 1  # the reservation
        self.held = set()  # ports of tests still running
        self.lock = threading.Lock()

    def take(self, count):
        """count consecutive ports that no running test holds; they stay
        held until released. The search goes on from the last port handed
        out and wraps to the block's start, where ports of finished tests
        are free again (a long test keeps its own)."""
        with self.lock:
            for _ in range(2):
                while self.used + count <= self.BLOCK:
                    first = self.base + self.used
                    ports = list(range(first, first + count))
                    self.used += count
                    if not self.held.intersection(ports):
                        self.held.update(ports)
                        return ports
                self.used = 1  # wrap
            raise RuntimeError("no %d free loopback ports left in %d-%d" % (count, self.base, self.base + self.BLOCK - 1))

    def release(self, ports):
        with self.lock:
            self.held.difference_update(ports)

    def close(self):
        if self.reservation is not None:
            self.reservation.close()
            self.reservation = None


_dead_port_socket = None
_dead_port_lock = threading.Lock()


def dead_port():
    """A loopback port on which nothing listens, for the whole run: the
    runner keeps it bound without listening, so no other process can take
    it and a connection to it is refused at once."""
    global _dead_port_socket
    with _dead_port_lock:
        if _dead_port_socket is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            _dead_port_socket = s
        return _dead_port_socket.getsockname()[1]


class RPCError(Exception):
    """A JSON-RPC error reply: the error object's code and message, and the
    HTTP status it came with."""

    def __init__(self, error, http_status):
        self.error = error
        self.code = error.get("code") if isinstance(error, dict) else None
        self.message = error.get("message") if isinstance(error, dict) else None
        self.http_status = http_status
        super().__init__("RPC error %r (HTTP %d)" % (error, http_status))


def expect_rpc_error(call, code, message):
    """Calls call() and checks that it fails with this RPC error."""
    try:
        call()
    except RPCError as e:
        assert (e.code, e.message) == (code, message), e.error
        return
    raise AssertionError("no error, expected %d %r" % (code, message))


def _json_default(value):
    if isinstance(value, decimal.Decimal):
        return float(value)
    raise TypeError("%r is not JSON serializable" % (value,))


class RPCClient:
    """JSON-RPC 1.0 over one persistent HTTP connection (reopened when the
    server has closed it). Results are decoded with reals as Decimal, so
    that amounts keep their eight decimals; call() raises RPCError for an
    error reply; any method name works as an attribute: rpc.help("stop")."""

    def __init__(self, port, user, password, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, tls_context=None):
        self.host = host
        self.port = port
        self.timeout = timeout
        self.tls_context = tls_context
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.conn = None
        self.next_id = 0

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def post(self, body, headers=None):
        """Sends one POST to "/" with the credentials; returns the response
        (status, headers, body bytes). A kept-alive connection that the
        server has closed meanwhile is reopened once: a request that never
        reached a server is safe to send again."""
        if isinstance(body, str):
            body = body.encode()
        all_headers = {"Authorization": self.auth, "Content-Type": "application/json"}
        all_headers.update(headers or {})
        for attempt in (0, 1):
            reused = self.conn is not None
            if self.conn is None and self.tls_context is not None:
                self.conn = http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout,
                                                        context=self.tls_context)
            elif self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            try:
                self.conn.request("POST", "/", body, all_headers)
                response = self.conn.getresponse()
                data = response.read()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.close()
                if reused and attempt == 0:
                    continue
                raise
            if response.will_close:
                self.close()
            return response.status, response.headers, data

    def call(self, method, *params):
        self.next_id += 1
        body = json.dumps({"method": method, "params": list(params), "id": self.next_id},
                          default=_json_default)
        status, _, data = self.post(body)
        reply = json.loads(data, parse_float=decimal.Decimal)
        if reply.get("error") is not None:
            raise RPCError(reply["error"], status)
        assert status == 200, "HTTP %d with a result: %r" % (status, reply)
        assert reply["id"] == self.next_id, reply
        return reply["result"]

    def batch(self, requests):
        """Sends a list of (method, params) as one batch; returns the list of
        reply objects (each with result, error and id)."""
        body = [{"method": m, "params": list(p), "id": i} for i, (m, p) in enumerate(requests)]
        status, _, data = self.post(json.dumps(body, default=_json_default))
        assert status == 200, status
        return json.loads(data, parse_float=decimal.Decimal)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *params: self.call(name, *params)


def http_post(body, auth=None, headers=(), version="HTTP/1.1", path="/"):
    """The bytes of a POST request: the request line, the Authorization
    header when auth ("Basic ..." text) is given, the further header lines,
    Content-Length and the body."""
    if isinstance(body, str):
        body = body.encode()
    lines = ["POST %s %s" % (path, version), "Host: 127.0.0.1"]
    if auth is not None:
        lines.append("Authorization: " + auth)
    lines += list(headers)
    lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class HTTPReply:
    def __init__(self, raw, status_line, headers, body):
        self.raw = raw
        self.status_line = status_line
        self.status = int(status_line.split(" ")[1])
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body, parse_float=decimal.Decimal)


class HTTPSocket:
    """One raw connection to an RPC port, for tests that need the exact
    bytes: send what they like, read one reply framed by its Content-Length,
    or see the server end the connection. tls_context wraps it in TLS;
    source binds the local end to another address."""

    def __init__(self, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, tls_context=None, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        if tls_context is not None:
            # The handshake happens with the first send or receive.
            self.sock = tls_context.wrap_socket(self.sock, do_handshake_on_connect=False)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()

    def _fill(self):
        """Reads more bytes; False when the connection has ended."""
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise
        except OSError:  # a reset, or TLS ended without its closing alert
            return False
        if not data:
            return False
        self.buffer += data
        return True

    def read_reply(self):
        """One reply, or None when the connection ends before it is whole."""
        while b"\r\n\r\n" not in self.buffer:
            if not self._fill():
                return None
        head = self.buffer[:self.buffer.index(b"\r\n\r\n")]
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            headers[name.lower()] = value
        end = len(head) + 4 + int(headers.get("content-length", "0"))
        while len(self.buffer) < end:
            if not self._fill():
                return None
        raw, self.buffer = self.buffer[:end], self.buffer[end:]
        return HTTPReply(raw, lines[0], headers, raw[len(head) + 4:])

    def closed_silently(self, timeout=DEFAULT_TIMEOUT):
        """Whether the server ends the connection within timeout without
        sending anything more (an orderly close or a reset)."""
        self.sock.settimeout(timeout)
        before = len(self.buffer)
        try:
            while self._fill():
                pass
        except socket.timeout:
            return False
        return len(self.buffer) == before


class Process:
    """A node process: either started by the harness (a Popen) or adopted by
    pid (a daemonised child, re-parented to the runner)."""

    def __init__(self, popen=None, pid=None):
        self.popen = popen
        self.pid = popen.pid if popen is not None else pid
        self.returncode = None

    def poll(self):
        if self.returncode is not None:
            return self.returncode
        if self.popen is not None:
            self.returncode = self.popen.poll()
            return self.returncode
        try:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            raise AssertionError("process %d is not a child of the runner; its exit code "
                                 "cannot be collected" % self.pid)
        if pid == 0:
            return None
        self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def running(self):
        return self.poll() is None

    def wait(self, timeout=DEFAULT_TIMEOUT, what=None):
        wait_until(lambda: self.poll() is not None, timeout,
                   what or "process %d to exit" % self.pid)
        return self.returncode

    def send(self, sig):
        if self.poll() is None:
            os.kill(self.pid, sig)

    def cmdline(self):
        """The process's arguments (empty once it is gone)."""
        try:
            with open("/proc/%d/cmdline" % self.pid, "rb") as f:
                return [a.decode(errors="replace") for a in f.read().split(b"\0")[1:-1]]
        except (FileNotFoundError, ProcessLookupError):
            return []

    def thread_names(self):
        """The names of the process's threads (empty once it is gone)."""
        names = []
        try:
            tids = os.listdir("/proc/%d/task" % self.pid)
        except (FileNotFoundError, ProcessLookupError):
            return names
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/comm" % (self.pid, tid)) as f:
                    names.append(f.read().strip())
            except (FileNotFoundError, ProcessLookupError):
                pass
        return names

    def main_thread_state(self):
        """The main thread's scheduler state letter ("R", "S", ...), or None
        once the process is gone."""
        try:
            with open("/proc/%d/task/%d/stat" % (self.pid, self.pid)) as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return None

    def handles_signals(self, *sigs):
        """Whether the process has handlers installed for all of sigs."""
        status = _proc_status(self.pid)
        return status is not None and all(_signal_bit(status["SigCgt"], s) for s in sigs)

    def signal_pending(self, sig):
        status = _proc_status(self.pid)
        if status is None:
            return False
        return bool(_signal_bit(status["ShdPnd"], sig) or _signal_bit(status["SigPnd"], sig))


class Node:
    """One node's data directory and command line. A Node may be started
    several times (one process at a time); several Nodes may share a data
    directory."""

    def __init__(self, env, name, datadir, network, ports):
        self.env = env
        self.name = name
        self.datadir = datadir
        self.network = network
        self.p2p_port, self.rpc_port = ports
        # The -connect target of a node that is to have no peer.
        self.dead_port = dead_port()
        self.process = None
        self.runs = 0
        self.stdout_path = None
        self.stderr_path = None
        # Passed on the command line unless rpc_credentials is cleared; the
        # password is long enough that a failed attempt costs no pause.
        self.rpc_credentials = True
        self.rpc_user = "rpc-" + name
        self.rpc_password = secrets.token_hex(16)
        self._rpc = None
        # Environment variables the node's processes get besides the
        # environment's own.
        self.extra_env = {}

    # -- paths -----------------------------------------------------------
    @property
    def net_dir(self):
        """The data directory of the node's network."""
        sub = NETWORK_SUBDIRS[self.network or "main"]
        return os.path.join(self.datadir, sub) if sub else self.datadir

    @property
    def debug_log(self):
        return os.path.join(self.net_dir, "debug.log")

    @property
    def pid_file(self):
        return os.path.join(self.net_dir, "Kovreld.pid")

    def base_args(self):
        args = ["-datadir=" + self.datadir,
                "-port=%d" % self.p2p_port,
                "-rpcport=%d" % self.rpc_port]
        if self.network in ("testnet", "regtest"):
            args.append("-" + self.network)
        if self.rpc_credentials:
            args += ["-rpcuser=" + self.rpc_user, "-rpcpassword=" + self.rpc_password]
        return args

    def network_args(self, extra_args):
        """Keeps the node on loopback: no DNS seeds, no discovery of our
        own addresses, listening on 127.0.0.1 only, and outbound connections
        only to a -connect list (the dead port unless the test gives its
        own). An option the test gives itself (or its -no form) is left to
        the test; with its own -connect the seeding is already off by the
        parameter interaction, which the test may want to see. Listening is
        asked for explicitly beside the default -bind, so that the defaults
        add no logged parameter interaction of their own."""
        given = {a.split("=", 1)[0].replace("-no", "-", 1) for a in extra_args if a.startswith("-")}
        defaults = [("-dnsseed", "-dnsseed=0"),
                    ("-discover", "-discover=0"),
                    ("-bind", "-bind=127.0.0.1"),
                    ("-listen", "-listen=1"),
                    ("-connect", "-connect=127.0.0.1:%d" % self.dead_port)]
        args = []
        for name, arg in defaults:
            if name in given or (name == "-dnsseed" and "-connect" in given) \
                    or (name == "-listen" and "-bind" in given):
                continue
            args.append(arg)
        return args

    # -- processes -------------------------------------------------------
    def start(self, *extra_args, base_args=True, prefix=()):
        """Starts the executable with the base arguments (unless base_args is
        false) followed by extra_args; standard output and error go to files
        of the environment. prefix: a command line that runs the executable
        in its place (it must exec it, so that the process stays the one
        started, e.g. in a network namespace of its own)."""
        if self.process is not None and self.process.running():
            raise AssertionError("%s is already running" % self.name)
        self.runs += 1
        stem = os.path.join(self.env.logdir, "%s.%d" % (self.name, self.runs))
        self.stdout_path = stem + ".stdout"
        self.stderr_path = stem + ".stderr"
        argv = list(prefix) + [self.env.binary] \
            + (self.base_args() + self.network_args(extra_args) if base_args else []) + list(extra_args)
        self.env.note("%s: %s" % (self.name, " ".join(argv)))
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     cwd=self.env.workdir, env=dict(self.env.process_env(), **self.extra_env))
        self.process = Process(popen=popen)
        self.env.processes.append(self.process)
        if self._rpc is not None:
            self._rpc.close()
        return self.process

    def run(self, *extra_args, base_args=True, timeout=DEFAULT_TIMEOUT):
        """Starts the executable and waits for it to exit; returns its exit code."""
        self.start(*extra_args, base_args=base_args)
        return self.process.wait(timeout, "%s to exit" % self.name)

    def start_daemon(self, *extra_args, timeout=DEFAULT_TIMEOUT):
        """Starts with -daemon: waits for the forking parent to exit with 0,
        then adopts the child named by the pid file."""
        code = self.run("-daemon", *extra_args, timeout=timeout)
        assert code == 0, "forking parent exited with %r" % code
        text = read_text(self.pid_file)
        assert re.fullmatch(r"\d+\n", text), "pid file holds %r" % text
        self.process = Process(pid=int(text))
        self.env.processes.append(self.process)
        return self.process

    def cli(self, *words, base_args=True, timeout=DEFAULT_TIMEOUT):
        """Runs the executable as the command-line client of this node (the
        base arguments, then words); returns (exit code, stdout, stderr)."""
        argv = [self.env.binary] + (self.base_args() if base_args else []) + list(words)
        self.env.note("%s cli: %s" % (self.name, " ".join(argv)))
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                              cwd=self.env.workdir, env=self.env.process_env(), timeout=timeout)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    # -- RPC -------------------------------------------------------------
    @property
    def rpc_auth(self):
        """The node's credentials as an Authorization header value."""
        return "Basic " + base64.b64encode(("%s:%s" % (self.rpc_user, self.rpc_password)).encode()).decode()

    def rpc_client(self, user=None, password=None, timeout=DEFAULT_TIMEOUT, tls_context=None):
        """A new client with its own connection (the node's credentials
        unless others are given)."""
        return RPCClient(self.rpc_port, self.rpc_user if user is None else user,
                         self.rpc_password if password is None else password, timeout=timeout,
                         tls_context=tls_context)

    @property
    def rpc(self):
        """The node's client, one persistent connection."""
        if self._rpc is None:
            self._rpc = self.rpc_client()
        return self._rpc

    def wait_for_rpc(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the RPC server answers a call; fails at once when the
        process exits first."""
        def answered():
            if self.process is not None and not self.process.running():
                raise AssertionError("%s exited with %r before its RPC server answered"
                                     % (self.name, self.process.returncode))
            client = self.rpc_client(timeout=5)
            try:
                client.call("help", "stop")
                return True
            except (ConnectionRefusedError, ConnectionResetError, socket.timeout,
                    http.client.RemoteDisconnected):
                return False
            finally:
                client.close()

        wait_until(answered, timeout, "%s's RPC server to answer" % self.name)
        # The server answers from just before start-up's last steps; a stop
        # before start-up has returned would end a failed start-up.
        if self.process is not None:
            self._wait_start_up_returned(timeout)

    def stop_rpc(self, timeout=DEFAULT_TIMEOUT):
        """Stops the node with the "stop" command; returns its exit code."""
        assert self.rpc.stop() == "Kovrel server stopping"
        self.rpc.close()
        return self.process.wait(timeout, "%s to exit after stop" % self.name)

    def stdout(self):
        return read_text(self.stdout_path) if self.stdout_path else ""

    def stderr(self):
        return read_text(self.stderr_path) if self.stderr_path else ""

    def log(self):
        return read_text(self.debug_log)

    # -- conditions ------------------------------------------------------
    def wait_for_log(self, pattern, timeout=DEFAULT_TIMEOUT, path=None, source=None):
        """Waits until the debug log (or another text, given as a callable
        source) matches the regular expression; returns the match. Fails at
        once when the process has exited without producing it."""
        regex = re.compile(pattern, re.MULTILINE)
        read = source or (lambda: read_text(path or self.debug_log))

        def check():
            m = regex.search(read())
            if m:
                return m
            if self.process is not None and not self.process.running():
                m = regex.search(read())
                if m:
                    return m
                raise AssertionError("%s exited with %r before logging %r"
                                     % (self.name, self.process.returncode, pattern))
            return None

        return wait_until(check, timeout, "%r in %s's log" % (pattern, self.name))

    def _wait_start_up_returned(self, timeout):
        """Waits until start-up has returned, or the process has ended. Once
        the RPC server runs, start-up only starts the staking thread, writes
        its ready line, starts the wallet flush thread and returns; nothing
        on that path sleeps, so the main thread asleep (in
        its wait for a shutdown request) once the flush thread runs shows
        that start-up has returned."""
        args = set(self.process.cmdline())
        with_flush_thread = not ({"-disablewallet", "-disablewallet=1", "-flushwallet=0"} & args)

        def returned():
            if not self.process.running():
                return True
            if with_flush_thread and "Kovrel-wallet" not in self.process.thread_names():
                return False
            return self.process.main_thread_state() == "S"
        wait_until(returned, timeout, "%s's start-up to return" % self.name)

    def wait_ready(self, timeout=DEFAULT_TIMEOUT, source=None):
        """Waits until start-up has finished: its last progress message, then
        its return (a stop signal before start-up has returned makes it fail,
        and the process exit with 1)."""
        self.wait_for_log(re.escape(READY_LINE), timeout, source=source)
        self._wait_start_up_returned(timeout)
        # Start-up installs the signal handlers before it finishes.
        assert self.process.handles_signals(signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

    def stop(self, sig=signal.SIGTERM, timeout=DEFAULT_TIMEOUT):
        """Asks the node to shut down with a signal; returns its exit code."""
        self.process.send(sig)
        return self.process.wait(timeout, "%s to exit after signal %d" % (self.name, sig))


class TestEnv:
    """Everything one test case owns: a temporary directory, its nodes and
    their processes."""

    def __init__(self, binary, name, ports):
        self.binary = binary
        self.name = name
        self.ports = ports
        self.root = tempfile.mkdtemp(prefix="kovreld-%s-" % re.sub(r"[^A-Za-z0-9_.-]", "_", name))
        self.workdir = self._mkdir("cwd")
        self.home = self._mkdir("home")
        self.logdir = self._mkdir("output")
        self.nodes = []
        self.processes = []
        self.taken_ports = []
        self.notes = []

    def _mkdir(self, name):
        path = os.path.join(self.root, name)
        os.mkdir(path)
        return path

    def note(self, text):
        self.notes.append(text)

    def process_env(self):
        env = dict(os.environ)
        env["HOME"] = self.home
        return env

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def rpc_node(self, *args, network="regtest"):
        """A new node, started with args, once its RPC server answers and
        start-up has returned (so that "stop" or "encryptwallet" ends a run,
        not a start-up)."""
        node = self.node(network=network)
        node.start(*args)
        node.wait_for_rpc()
        node.wait_ready()
        return node

    def node(self, name=None, network="regtest", datadir=None):
        """A node with its own data directory (created empty) unless datadir
        is given; network is "regtest", "testnet" or None (the main network,
        no network option passed)."""
        name = name or "node%d" % len(self.nodes)
        if datadir is None:
            datadir = self._mkdir("data-" + name)
        ports = self.ports.take(2)
        self.taken_ports += ports
        node = Node(self, name, datadir, network, ports)
        self.nodes.append(node)
        return node

    # -- diagnostics -----------------------------------------------------
    def report(self, max_lines=200):
        """The commands run, the nodes' output and every debug log under the
        environment, for a failed test."""
        out = ["---- commands"] + self.notes
        for name in sorted(os.listdir(self.logdir)):
            text = read_text(os.path.join(self.logdir, name))
            if text:
                out.append("---- " + name)
                out.append(_tail(text, max_lines))
        for dirpath, _, files in os.walk(self.root):
            for f in sorted(files):
                if f.startswith("debug.log"):
                    path = os.path.join(dirpath, f)
                    out.append("---- " + os.path.relpath(path, self.root))
                    out.append(_tail(read_text(path), max_lines))
        return "\n".join(out)

    # -- cleanup ---------------------------------------------------------
    def _stray_pids(self):
        """Processes whose command line names this environment's directory."""
        return self.pids_with(self.root)

    def pids_with(self, text):
        """Live processes (other than the runner) whose command line holds
        text, e.g. a daemonised child found by its data directory."""
        needle = text.encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if needle in f.read():
                        pids.append(int(entry))
            except OSError:
                pass
        return [p for p in pids if p != os.getpid()]

    def cleanup(self):
        """Kills whatever is left (daemonised children included), collects
        the exit statuses, and removes the directory."""
        for node in self.nodes:
            if node._rpc is not None:
                node._rpc.close()
        victims = set(self._stray_pids())
        victims.update(p.pid for p in self.processes if p.returncode is None)
        for pid in victims:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in self.processes:
            if p.popen is not None:
                p.popen.wait()
                victims.discard(p.pid)
        # A killed process that was re-parented to the runner stays a zombie
        # until collected here (its command line is empty by then, so the
        # scan above would no longer find it).
        deadline = time.monotonic() + 10
        while victims and time.monotonic() < deadline:
            victims = {pid for pid in victims if _is_alive(pid)}
            if victims:
                time.sleep(POLL_INTERVAL)
        shutil.rmtree(self.root, ignore_errors=True)
        # Nothing of this test listens any more: its ports may serve others.
        self.ports.release(self.taken_ports)
        self.taken_ports = []


def reap_orphans():
    """Collects every exited child of the runner; call only when no test runs
    (it would take statuses that a running test waits for)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def _is_alive(pid):
    """False for a process that is gone or a zombie (which is reaped here when
    it is the runner's child)."""
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return False
    except ChildProcessError:
        pass
    status = _proc_status(pid)
    return status is not None and not status.get("State", "").split(":", 1)[-1].strip().startswith("Z")


def _tail(text, max_lines):
    lines = text.splitlines()
    if len(lines) > max_lines:
        return "[... %d lines left out ...]\n" % (len(lines) - max_lines) + "\n".join(lines[-max_lines:])
    return "\n".join(lines)


def cases(*rows):
    """Runs a test once per row; each row is (label, argument, ...) and the
    test is called as test(env, argument, ...). Every row gets its own
    environment and is reported on its own."""
    def decorate(fn):
        fn.cases = rows
        return fn
    return decorate


def files_under(path):
    """Relative paths of every file and directory under path."""
    found = []
    for dirpath, dirs, files in os.walk(path):
        for n in dirs + files:
            found.append(os.path.relpath(os.path.join(dirpath, n), path))
    return sorted(found)
