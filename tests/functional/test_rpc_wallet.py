"""The wallet commands of a running node: addresses, accounts and keys
(labels, a 2-of-3 multisignature address, signed messages), maintenance
(key pool, backups, the reserve, check and repair), balances in their three
forms before and after confirmation, received amounts and listings, moves,
transaction listings, and dump and import of keys and wallets. Coins arrive
in blocks built here that pay a key the node imports, delivered by
-loadblock and by a wire peer."""

import decimal
import errno
import os
import stat

import blockbuilder as bb
import wirepeer as wp
from harness import RPCError, SkipTest, expect_rpc_error, wait_until

ACCOUNTS = ("-enableaccounts=1", "-staking=0")
CHAIN_LENGTH = 85
FOREIGN = bb.Key(0x1234567)


def base58_payload(text):
    n = 0
    for c in text:
        n = n * 58 + bb.B58.index(c)
    data = n.to_bytes(25, "big")
    return data[1:21]


def pay_to_address(address):
    """The pay-to-key-hash output script of a key address."""
    return bytes([0x76, 0xA9, 20]) + base58_payload(address) + bytes([0x88, 0xAC])


def coins(n):
    return decimal.Decimal(n).quantize(decimal.Decimal("0.00000001"))


def chain():
    """CHAIN_LENGTH blocks paying the chain's key, built once per run."""
    def build():
        c = bb.Chain("regtest", start_time=int(bb._time.time()) - (CHAIN_LENGTH + 40) * bb.TARGET_SPACING)
        return c.extend(CHAIN_LENGTH)
    return bb.cached("rpc_wallet.chain", build)


def pay(c, coin, outputs, time):
    """A transaction spending the chain key's coin to (script, value) pairs."""
    tx = bb.Transaction([bb.TxIn(coin.outpoint)], [bb.TxOut(v, s) for s, v in outputs], time)
    bb.sign_pay_to_pubkey(tx, 0, c.key, coin.script)
    c.remember(tx)
    return tx


def test_addresses_accounts_and_keys(env):
    node = env.rpc_node()
    rpc = node.rpc

    alpha = rpc.getnewaddress("alpha")
    assert rpc.getaccount(alpha) == "alpha"
    assert rpc.getaccountaddress("alpha") == rpc.getaccountaddress("alpha")
    current = rpc.getaccountaddress("alpha")
    assert current != alpha and sorted(rpc.getaddressesbyaccount("alpha")) == sorted([alpha, current])
    # The current address moved away: the account gets a new one.
    rpc.setaccount(current, "beta")
    assert rpc.getaccountaddress("alpha") not in (alpha, current)
    assert rpc.getaddressesbyaccount("beta") == [current]
    expect_rpc_error(lambda: rpc.getnewaddress("*"), -11, "Invalid account name")
    expect_rpc_error(lambda: rpc.setaccount("nonsense", "x"), -5, "Invalid Kovrel address")

    # 2 of 3: an address of the wallet, a public key of the wallet and one
    # from elsewhere.
    pub = rpc.getnewpubkey()
    other = rpc.validatepubkey(bb.Key(3).pubkey.hex())["address"]
    multi = rpc.addmultisigaddress(2, [alpha, pub, bb.Key(3).pubkey.hex()], "shared")
    assert rpc.validateaddress(multi)["isvalid"] and rpc.getaccount(multi) == "shared"
    expect_rpc_error(lambda: rpc.addmultisigaddress(2, [alpha, pub, bb.Key(3).pubkey.hex()]), -1,
                     "AddCScript() failed")
    expect_rpc_error(lambda: rpc.addmultisigaddress(1, [other]), -1, "no full public key for address " + other)
    # Beyond what the script can state: refused, and the node keeps running.
    expect_rpc_error(lambda: rpc.addmultisigaddress(1, [pub] * 17), -8,
                     "a multisignature address can have at most 16 keys and require at most 16")
    expect_rpc_error(lambda: rpc.addmultisigaddress(17, [pub] * 2), -8,
                     "a multisignature address can have at most 16 keys and require at most 16")
    assert node.process.running()
    assert rpc.getaccount(rpc.addmultisigaddress(15, [pub] * 15)) == ""
    script_address = rpc.addredeemscript("51", "script")
    assert rpc.getaddressesbyaccount("script") == [script_address]

    # Messages signed here verify; on another key they do not.
    signature = rpc.signmessage(alpha, "a message")
    assert rpc.verifymessage(alpha, signature, "a message") is True
    assert rpc.verifymessage(current, signature, "a message") is False
    expect_rpc_error(lambda: rpc.signmessage(multi, "m"), -3, "Address does not refer to key")
    expect_rpc_error(lambda: rpc.signmessage(other, "m"), -4, "Private key not available")

    pair = rpc.makekeypair()
    assert list(pair) == ["PrivateKey", "PublicKey"] and pair["PublicKey"].startswith("04")
    assert rpc.validatepubkey(pair["PublicKey"])["ismine"] is False
    assert node.stop() == 0


def test_maintenance_commands(env):
    node = env.rpc_node()
    rpc = node.rpc

    assert rpc.keypoolrefill(5) is None
    assert rpc.getinfo()["keypoolsize"] >= 5
    expect_rpc_error(lambda: rpc.keypoolrefill(-1), -8, "Invalid parameter, expected valid size")

    # Backups: to a directory, to a file name; never onto the wallet itself.
    backups = env.path("backups")
    os.mkdir(backups)
    assert rpc.backupwallet(backups) is None
    assert os.path.getsize(os.path.join(backups, "wallet.dat")) > 0
    assert rpc.backupwallet(os.path.join(backups, "copy.dat")) is None
    wallet = os.path.join(node.net_dir, "wallet.dat")
    size = os.path.getsize(wallet)
    itself = "Error: Wallet backup failed! (the destination is the wallet file itself)"
    for dest, message in ((wallet, itself), (node.net_dir, itself),
                          (os.path.join(backups, "missing", "x.dat"),
                           "Error: Wallet backup failed! (No such file or directory)")):
        expect_rpc_error(lambda: rpc.backupwallet(dest), -4, message)
    assert os.path.getsize(wallet) == size

    assert rpc.reservebalance() == {"reserve": False, "amount": 0}
    assert rpc.reservebalance(True, 12.345678) == {"reserve": True, "amount": coins("12.34")}
    assert rpc.reservebalance() == {"reserve": True, "amount": coins("12.34")}
    assert rpc.reservebalance(True, 0.005) == {"reserve": False, "amount": 0}
    expect_rpc_error(lambda: rpc.reservebalance(True), -1, "must provide amount to reserve balance.\n")
    expect_rpc_error(lambda: rpc.reservebalance(False, 1), -1, "cannot specify amount to turn off reserve.\n")
    assert rpc.reservebalance(False) == {"reserve": False, "amount": 0}

    assert rpc.checkwallet() == {"wallet check passed": True}
    assert rpc.repairwallet() == {"wallet check passed": True}
    assert rpc.resendtx() is None
    assert rpc.resendtx({"any": "thing"}) is None
    expect_rpc_error(lambda: rpc.checkwallet(1), -1, "checkwallet\nChecks the wallet for integrity.")
    assert node.stop() == 0


def funded_node(env, *args):
    """A node on the chain with the chain's key imported (labelled with the
    default account), two labelled addresses, and: block 86 holding tx1
    (coinbase 1: 10 to alpha, 5 to beta, 34 elsewhere, fee 1), block 87,
    and tx2 in the pool (coinbase 2: 3 to alpha, 46 elsewhere, fee 1)."""
    c = chain().fork(CHAIN_LENGTH, b"wallet funding")
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    run = bb.Run(node, *ACCOUNTS, *args, imports=[path]).wait_ready()
    assert run.wait_imported() == [CHAIN_LENGTH]
    node.wait_for_rpc()
    rpc = node.rpc
    assert rpc.importprivkey(bb.secret_text(c.key.secret), "") is None
    alpha = rpc.getnewaddress("alpha")
    beta = rpc.getnewaddress("beta")
    elsewhere = bb.pay_to_pubkey(FOREIGN.pubkey)
    tx1 = pay(c, c.coinbase_coin(1), [(pay_to_address(alpha), 10 * bb.COIN), (pay_to_address(beta), 5 * bb.COIN),
                                      (elsewhere, 34 * bb.COIN)], c.next_time())
    c.add([tx1])
    c.add()
    tx2 = pay(c, c.coinbase_coin(2), [(pay_to_address(alpha), 3 * bb.COIN), (elsewhere, 46 * bb.COIN)],
              c.tip.time)
    with wp.WirePeer(node) as peer:
        peer.handshake(height=0)
        for block in c.blocks[CHAIN_LENGTH + 1:]:
            peer.send("block", block.serialize())
        wait_until(lambda: rpc.getblockcount() == CHAIN_LENGTH + 2, what="the pushed blocks")
        peer.send("tx", tx2.serialize())
        wait_until(lambda: rpc.getrawmempool() == [tx2.txid_hex], what="tx2 in the pool")
    return node, c, alpha, beta, tx1, tx2


def test_balances_received_and_moves(env):
    node, c, alpha, beta, tx1, tx2 = funded_node(env)
    rpc = node.rpc
    key_address = rpc.validatepubkey(c.key.pubkey.hex())["address"]

    # tx2 came from a peer; it spends the wallet's confirmed coinbase 2, so
    # it is the wallet's own payment and trusted (the wallet's record of
    # the coin it spends is confirmed). Coins: the mature coinbases 3 to 7,
    # tx1's 10 and 5, tx2's 3. Flows: mature coinbases 1 to 7, tx1's 15
    # (and tx2's 3 at depth 0), less what tx1 and tx2 sent and paid (50
    # each).
    assert rpc.getbalance() == coins(268)
    assert rpc.getbalance("*") == coins(350 + 15 - 50 - 50)
    assert rpc.getbalance("*", 0) == coins(268)
    # An account counts every send, trusted or not.
    assert rpc.getbalance("alpha") == coins(10)
    assert rpc.getbalance("alpha", 0) == coins(13)
    assert rpc.getbalance("") == coins(250)

    assert rpc.getreceivedbyaddress(alpha) == coins(10)
    assert rpc.getreceivedbyaddress(alpha, 0) == coins(13)
    assert rpc.getreceivedbyaddress(key_address, 0) == 0  # coinbases are no receipts
    assert rpc.getreceivedbyaccount("alpha", 0) == coins(13)
    listed = rpc.listreceivedbyaddress()
    assert sorted(listed, key=lambda o: o["address"]) == sorted(
        [{"address": alpha, "account": "alpha", "amount": coins(10), "confirmations": 2},
         {"address": beta, "account": "beta", "amount": coins(5), "confirmations": 2}], key=lambda o: o["address"])
    received = {o["address"]: o for o in rpc.listreceivedbyaddress(0)}
    assert received[alpha] == {"address": alpha, "account": "alpha", "amount": coins(13), "confirmations": 0}
    assert received[beta]["confirmations"] == 2 and key_address not in received
    assert {o["address"] for o in rpc.listreceivedbyaddress(0, True)} >= {alpha, beta, key_address}
    assert rpc.listreceivedbyaccount(0) == [
        {"account": "alpha", "amount": coins(13), "confirmations": 0},
        {"account": "beta", "amount": coins(5), "confirmations": 2}]
    groups = rpc.listaddressgroupings()
    entries = {e[0]: e for g in groups for e in g}
    assert entries[alpha][2] == "alpha" and entries[key_address][2] == ""

    assert rpc.listaccounts() == {"": coins(250), "alpha": coins(10), "beta": coins(5)}
    assert rpc.move("", "alpha", 7, 1, "to alpha") is True
    assert rpc.listaccounts() == {"": coins(243), "alpha": coins(17), "beta": coins(5)}
    expect_rpc_error(lambda: rpc.move("", "alpha", 0), -3, "Invalid amount")
    assert rpc.listtransactions("*", 2) == [
        {"account": "", "category": "move", "time": rpc.listtransactions("*", 2)[0]["time"], "amount": coins(-7),
         "otheraccount": "alpha", "comment": "to alpha"},
        {"account": "alpha", "category": "move", "time": rpc.listtransactions("*", 2)[0]["time"],
         "amount": coins(7), "otheraccount": "", "comment": "to alpha"}]
    assert node.stop() == 0

    # Without the accounts API the account forms are refused, the others not.
    node.start()
    node.wait_for_rpc()
    rpc = node.rpc
    expect_rpc_error(lambda: rpc.listaccounts(), -1,
                     "Accounting API is deprecated and will be removed in future.\nIt can easily result in negative "
                     "or odd balances if misused or misunderstood, which has happened in the field.\nIf you still "
                     "want to enable it, add to your config file enableaccounts=1\n")
    # (The start offered tx2, a record of the wallet, to the pool again.)
    assert rpc.getbalance("*", 0) == coins(268)
    assert node.stop() == 0


def test_transaction_listings(env):
    node, c, alpha, beta, tx1, tx2 = funded_node(env)
    rpc = node.rpc

    details = rpc.gettransaction(tx1.txid_hex)
    assert details["amount"] == coins(-34) and details["fee"] == coins(-1)
    assert details["confirmations"] == 2 and details["blockhash"] == c.blocks[CHAIN_LENGTH + 1].hash_hex
    assert [(d["category"], d["amount"]) for d in details["details"]] == [
        ("send", coins(-10)), ("send", coins(-5)), ("send", coins(-34)), ("receive", coins(10)),
        ("receive", coins(5))]
    assert all(d["fee"] == coins(-1) for d in details["details"] if d["category"] == "send")
    received = rpc.gettransaction(c.blocks[5].txs[0].txid_hex)
    assert "fee" not in received and received["amount"] == coins(50) and received["generated"] is True
    expect_rpc_error(lambda: rpc.gettransaction("00" * 32), -5, "No information available about transaction")

    # The newest entries, oldest first: tx2's entries in the reverse of the
    # order they were made in (sends, then the receive).
    newest = rpc.listtransactions("*", 3)
    assert [(e["category"], e["amount"]) for e in newest] == [
        ("receive", coins(3)), ("send", coins(-46)), ("send", coins(-3))], newest
    assert all(e["txid"] == tx2.txid_hex and e["confirmations"] == 0 for e in newest)
    assert rpc.listtransactions("*", 2, 1) == newest[:2]
    assert rpc.listtransactions("*", 0) == [] and rpc.listtransactions("*", 5, 10 ** 6) == []
    # The window is counted in 64 bits: the largest count and from do not wrap.
    assert rpc.listtransactions("*", 2 ** 31 - 1, 2 ** 31 - 1) == []
    assert len(rpc.listtransactions("*", 2 ** 31 - 1)) == len(rpc.listtransactions("*", 10 ** 6))
    alpha_entries = rpc.listtransactions("alpha")
    assert [(e["category"], e["amount"]) for e in alpha_entries] == [("receive", coins(10)), ("receive", coins(3))]
    assert rpc.listtransactions("nobody") == []
    expect_rpc_error(lambda: rpc.listtransactions("*", -1, -1), -8, "Negative count")
    expect_rpc_error(lambda: rpc.listtransactions("*", 1, -1), -8, "Negative from")

    since = rpc.listsinceblock(c.blocks[CHAIN_LENGTH + 1].hash_hex)
    assert since["lastblock"] == c.tip.hash_hex
    assert {e["txid"] for e in since["transactions"]} == {tx2.txid_hex, c.tip.txs[0].txid_hex}
    assert {e["category"] for e in since["transactions"] if e["txid"] == c.tip.txs[0].txid_hex} == {"immature"}
    assert rpc.listsinceblock(c.tip.hash_hex, 3)["lastblock"] == c.blocks[CHAIN_LENGTH].hash_hex
    assert rpc.listsinceblock(c.tip.hash_hex, CHAIN_LENGTH + 10)["lastblock"] == "00" * 32
    expect_rpc_error(lambda: rpc.listsinceblock(c.tip.hash_hex, 0), -8, "Invalid parameter")
    everything = rpc.listsinceblock("nonsense")
    assert len({e["txid"] for e in everything["transactions"]}) == CHAIN_LENGTH + 2 + 2
    assert node.stop() == 0


def test_dump_and_import(env):
    node, c, alpha, beta, tx1, tx2 = funded_node(env)
    rpc = node.rpc
    label = "a b%d #x"
    gamma = rpc.getnewaddress(label)
    secret = rpc.dumpprivkey(alpha)
    dump = env.path("wallet.dump")
    assert rpc.dumpwallet(dump) is None
    text = open(dump, encoding="utf-8").read()
    assert text.endswith("\n# End of dump\n")
    assert "label=a%20b%25d%20#x # addr=" + gamma + "\n" in text
    assert "%s " % secret in text
    balance = rpc.getbalance("*", 0)

    # A dump where nothing can be written, or no file can be made, fails.
    if os.path.exists("/dev/full") and stat.S_ISCHR(os.stat("/dev/full").st_mode):
        expect_rpc_error(lambda: rpc.dumpwallet("/dev/full"), -4, "Error writing wallet dump file")
        # The failed dump takes away its own short file, never the device.
        assert stat.S_ISCHR(os.stat("/dev/full").st_mode)
    # The answer names why the file could not be opened.
    expect_rpc_error(lambda: rpc.dumpwallet(env.path("missing", "x.dump")), -8,
                     "Cannot open wallet dump file: " + os.strerror(errno.ENOENT))
    locked = env.path("read-only")
    os.mkdir(locked)
    os.chmod(locked, stat.S_IRUSR | stat.S_IXUSR)
    if not os.access(locked, os.W_OK):  # (root writes there all the same)
        expect_rpc_error(lambda: rpc.dumpwallet(os.path.join(locked, "x.dump")), -8,
                         "Cannot open wallet dump file: " + os.strerror(errno.EACCES))
    assert os.path.getsize(dump) == len(text)
    assert node.stop() == 0

    # A fresh node on the same chain takes every key, label and balance.
    fresh = env.node()
    path = bb.write_import_file(env.path("all.dat"), c.net, c.blocks[1:])
    run = bb.Run(fresh, *ACCOUNTS, imports=[path]).wait_ready()
    assert run.wait_imported() == [CHAIN_LENGTH + 2]
    fresh.wait_for_rpc()
    frpc = fresh.rpc
    assert frpc.getbalance("*", 0) == 0
    assert frpc.importwallet(dump) is None
    assert frpc.getaccount(gamma) == label and frpc.getaccount(alpha) == "alpha"
    assert frpc.dumpprivkey(alpha) == secret
    # tx2 never reached this node, so coinbase 2 is unspent here: the flows
    # there less tx2's (50 sent and paid, 3 back to alpha).
    assert frpc.getbalance("*", 0) == balance + 50 - 3
    assert frpc.getbalance() == coins(315)
    assert frpc.getreceivedbyaddress(alpha) == coins(10)

    # One key, without and with the rescan.
    key = bb.Key(0xABCDEF)
    assert frpc.importprivkey(bb.secret_text(key.secret), "solo", False) is None
    assert frpc.getaddressesbyaccount("solo") == [frpc.validatepubkey(key.pubkey.hex())["address"]]
    assert fresh.stop() == 0


def test_sends_between_two_nodes(env):
    node, c, alpha, beta, tx1, tx2 = funded_node(env)
    rpc = node.rpc
    try:
        rpc.sendtoaddress("nonsense", 1)
    except RPCError as e:
        if e.code == -1:
            node.stop()
            raise SkipTest("sendtoaddress is not built yet: the two-node sends wait for it")
    other = env.node()
    path = bb.write_import_file(env.path("all.dat"), c.net, c.blocks[1:])
    run = bb.Run(other, *ACCOUNTS, "-connect=127.0.0.1:%d" % node.p2p_port, imports=[path]).wait_ready()
    assert run.wait_imported() == [CHAIN_LENGTH + 2]
    other.wait_for_rpc()
    orpc = other.rpc
    # A payment is relayed only to the peers connected when it is made: the
    # other node must have been welcomed first.
    wait_until(lambda: any(p["version"] for p in orpc.getpeerinfo()), what="the other node's handshake")
    to = orpc.getnewaddress("from the other node")
    before = rpc.getbalance("*", 0)
    txid = rpc.sendtoaddress(to, 2.5, "a comment", "its receiver")
    wait_until(lambda: orpc.getreceivedbyaddress(to, 0) == coins(2.5), what="the payment at the other node")
    assert orpc.gettransaction(txid)["amount"] == coins(2.5)
    sent = rpc.gettransaction(txid)
    assert sent["comment"] == "a comment" and sent["to"] == "its receiver"
    assert rpc.getbalance("*", 0) == before - coins(2.5) + sent["fee"]
    assert orpc.listtransactions()[-1]["category"] == "receive"
    assert other.stop() == 0
    assert node.stop() == 0
