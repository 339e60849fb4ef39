"""The usage text of "-?" and "--help", compared line by line with the
option reference: the usage lines, every option row in its order, the two
description columns, the free lines after -debug and the section headers."""

from harness import cases

VERSION_PREFIX = "Kovrel version "

USAGE_LINES = [
    "Usage:",
    "  Kovreld [options]                     ",
    "  Kovreld [options] <command> [params]  Send command to -server or Kovreld",
    "  Kovreld [options] help                List commands",
    "  Kovreld [options] help <command>      Get help for a command",
    "",
]

# (option with its placeholder, description); None stands for a line that is
# not an option row (given as the second element).
ROWS = [
    ("-?", "This help message"),
    ("-conf=<file>", "Specify configuration file (default: Kovrel.conf)"),
    ("-pid=<file>", "Specify pid file (default: Kovreld.pid)"),
    ("-datadir=<dir>", "Specify data directory"),
    ("-wallet=<dir>", "Specify wallet file (within data directory)"),
    ("-dbcache=<n>", "Set database cache size in megabytes (default: 25)"),
    ("-dblogsize=<n>", "Set database disk log size in megabytes (default: 100)"),
    ("-timeout=<n>", "Specify connection timeout in milliseconds (default: 5000)"),
    ("-proxy=<ip:port>", "Connect through SOCKS5 proxy"),
    ("-tor=<ip:port>", "Use proxy to reach tor hidden services (default: same as -proxy)"),
    ("-dns", "Allow DNS lookups for -addnode, -seednode and -connect"),
    ("-port=<port>", "Listen for connections on <port> (default: 5556 or testnet: 15556)"),
    ("-maxconnections=<n>", "Maintain at most <n> connections to peers (default: 125)"),
    ("-addnode=<ip>", "Add a node to connect to and attempt to keep the connection open"),
    ("-connect=<ip>", "Connect only to the specified node(s)"),
    ("-seednode=<ip>", "Connect to a node to retrieve peer addresses, and disconnect"),
    ("-externalip=<ip>", "Specify your own public address"),
    ("-onlynet=<net>", "Only connect to nodes in network <net> (IPv4, IPv6, Tor or I2P)"),
    ("-discover", "Discover own IP address (default: 1 when listening and no -externalip)"),
    ("-listen", "Accept connections from outside (default: 1 if no -proxy or -connect)"),
    ("-bind=<addr>", "Bind to given address. Use [host]:port notation for IPv6"),
    ("-dnsseed", "Query for peer addresses via DNS lookup, if low on addresses (default: 1 unless -connect)"),
    ("-forcednsseed", "Always query for peer addresses via DNS lookup (default: 0)"),
    ("-synctime", "Sync time with other nodes. Disable if time on your system is precise e.g. syncing with NTP (default: 1)"),
    ("-cppolicy", "Sync checkpoints policy (default: strict)"),
    ("-banscore=<n>", "Threshold for disconnecting misbehaving peers (default: 100)"),
    ("-bantime=<n>", "Number of seconds to keep misbehaving peers from reconnecting (default: 86400)"),
    ("-maxreceivebuffer=<n>", "Maximum per-connection receive buffer, <n>*1000 bytes (default: 5000)"),
    ("-maxsendbuffer=<n>", "Maximum per-connection send buffer, <n>*1000 bytes (default: 1000)"),
    ("-upnp", "Use UPnP to map the listening port (default: 0)"),
    ("-paytxfee=<amt>", "Fee per KB to add to transactions you send"),
    ("-mininput=<amt>", "When creating transactions, ignore inputs with value less than this (default: 0.01)"),
    # "-server" and "-daemon" belong to a graphical front end only.
    ("-testnet", "Use the test network"),
    ("-debug=<category>", "Output debugging information (default: 0, supplying <category> is optional)"),
    (None, "If <category> is not supplied, output all debugging information."),
    (None, "<category> can be: addrman, alert, db, lock, rand, rpc, selectcoins, mempool, net,"
           " coinage, coinstake, creation, stakemodifier."),
    ("-logtimestamps", "Prepend debug output with timestamp"),
    ("-shrinkdebugfile", "Shrink debug.log file on client startup (default: 1 when no -debug)"),
    ("-printtoconsole", "Send trace/debug info to console instead of debug.log file"),
    ("-regtest", "Enter regression test mode, which uses a special chain in which blocks can be solved"
                 " instantly. This is intended for regression testing tools and app development."),
    ("-rpcuser=<user>", "Username for JSON-RPC connections"),
    ("-rpcpassword=<pw>", "Password for JSON-RPC connections"),
    ("-rpcport=<port>", "Listen for JSON-RPC connections on <port> (default: 6666 or testnet: 16666)"),
    ("-rpcallowip=<ip>", "Allow JSON-RPC connections from specified IP address"),
    ("-rpcconnect=<ip>", "Send commands to node running on <ip> (default: 127.0.0.1)"),
    ("-rpcwait", "Wait for RPC server to start"),
    ("-rpcthreads=<n>", "Set the number of threads to service RPC calls (default: 4)"),
    ("-blocknotify=<cmd>", "Execute command when the best block changes (%s in cmd is replaced by block hash)"),
    ("-walletnotify=<cmd>", "Execute command when a wallet transaction changes (%s in cmd is replaced by TxID)"),
    ("-confchange", "Require a confirmations for change (default: 0)"),
    ("-minimizecoinage", "Minimize weight consumption (experimental) (default: 0)"),
    ("-alertnotify=<cmd>", "Execute command when a relevant alert is received (%s in cmd is replaced by message)"),
    ("-upgradewallet", "Upgrade wallet to latest format"),
    ("-keypool=<n>", "Set key pool size to <n> (default: 100)"),
    ("-rescan", "Rescan the block chain for missing wallet transactions"),
    ("-salvagewallet", "Attempt to recover private keys from a corrupt wallet.dat"),
    ("-checkblocks=<n>", "How many blocks to check at startup (default: 500, 0 = all)"),
    ("-checklevel=<n>", "How thorough the block verification is (0-6, default: 1)"),
    ("-loadblock=<file>", "Imports blocks from external blk000?.dat file"),
    ("-maxorphanblocksmib=<n>", "Keep at most <n> MiB of unconnectable blocks in memory (default: 40)"),
    (None, ""),
    (None, "Block creation options:"),
    ("-blockminsize=<n>", "Set minimum block size in bytes (default: 0)"),
    ("-blockmaxsize=<n>", "Set maximum block size in bytes (default: 250000)"),
    ("-blockprioritysize=<n>", "Set maximum size of high-priority/low-fee transactions in bytes (default: 27000)"),
    (None, ""),
    (None, "SSL options: (see the Brenvo Wiki for SSL setup instructions)"),
]

SSL_ROWS = [
    ("-rpcssl", "Use OpenSSL (https) for JSON-RPC connections"),
    ("-rpcsslcertificatechainfile=<file.cert>", "Server certificate file (default: server.cert)"),
    ("-rpcsslprivatekeyfile=<file.pem>", "Server private key (default: server.pem)"),
    ("-rpcsslciphers=<ciphers>", "Acceptable ciphers (default: TLSv1.2+HIGH:TLSv1+HIGH:!SSLv2:!aNULL:!eNULL:!3DES:@STRENGTH)"),
]


def row(option, description, width):
    # The option column is padded to its width; an option that fills it is
    # followed directly by the description.
    return ("  " + option).ljust(width) + description


def expected_option_lines():
    # 65 rows, each option once.
    options = [o for o, _ in ROWS if o] + [o for o, _ in SSL_ROWS]
    assert len(options) == 65 and len(set(options)) == 65
    lines = ["Options:"]
    for option, text in ROWS:
        lines.append(text if option is None else row(option, text, 25))
    lines += [row(option, text, 43) for option, text in SSL_ROWS]
    return lines


@cases(("question-mark", "-?"), ("two-dash-help", "--help"))
def test_usage_text_line_by_line(env, option):
    node = env.node()
    assert node.run(option) == 1
    out = node.stdout()
    assert out.endswith("\n") and not out.endswith("\n\n"), repr(out[-80:])
    lines = out[:-1].split("\n")

    assert lines[0].startswith(VERSION_PREFIX) and len(lines[0]) > len(VERSION_PREFIX), lines[0]
    assert lines[1] == ""
    expected = [lines[0], ""] + USAGE_LINES + expected_option_lines()
    # The widest ordinary option fills its column: no space before "Keep".
    assert "\n  -maxorphanblocksmib=<n>Keep at most " in out
    for number, (got, want) in enumerate(zip(lines, expected), 1):
        assert got == want, "line %d:\n got  %r\n want %r" % (number, got, want)
    assert len(lines) == len(expected), "%d lines, expected %d; extra: %r" % (
        len(lines), len(expected), lines[len(expected):] or expected[len(lines):])
