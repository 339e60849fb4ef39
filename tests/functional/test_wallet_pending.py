"""A payment answered as refused is never sent later. The pool holds a peer's
spend of every coin the wallet may spend, which the wallet never heard of;
a payment is refused. Then the node stops (cleanly, or killed at once) and
starts again: the pool forgot the peer's spend, start-up offers the wallet's
unconfirmed payments again, and the refused one is not among them. Its coin
is spendable again, the check command finds nothing to repair, and the next
payment is accepted."""

import signal

import blockbuilder as bb
from harness import cases
from test_wallet_send import NODE_ARGS, REGTEST_MATURE, amount, refused_payment


@cases(("stopped", signal.SIGTERM), ("killed", signal.SIGKILL))
def test_refused_payment_is_not_sent_after_a_restart(env, sig):
    node, to, received = refused_payment(env)
    rpc = node.rpc
    subsidy = amount(bb.POW_SUBSIDY)

    code = node.stop(sig)
    rpc.close()
    assert code == (-signal.SIGKILL if sig == signal.SIGKILL else 0), code
    bb.Run(node, *NODE_ARGS).wait_ready()
    node.wait_for_rpc()
    assert rpc.getrawmempool() == []
    assert rpc.listtransactions("*", 100) == received
    assert rpc.getbalance() == REGTEST_MATURE * subsidy
    assert rpc.checkwallet() == {"wallet check passed": True}

    txid = rpc.sendtoaddress(to, 1)
    assert rpc.getrawmempool() == [txid]
    fee = -rpc.gettransaction(txid)["fee"]
    assert rpc.getbalance() == REGTEST_MATURE * subsidy - 1 - fee
    assert node.stop() == 0
