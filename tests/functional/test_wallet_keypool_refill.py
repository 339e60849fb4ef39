"""keypoolrefill while other clients take keys from the pool: every refill
that filled the pool answers success. The refill runs without the
dispatcher's locks, so others take keys between its last store and its
answer; a refill judged by the pool's size at its answer (rather than by
the size its own top-up reached) answered "Error refreshing keypool." for
a refill that worked."""

import threading

from harness import RPCError

REFILLS = 40
TAKERS = 3


def test_refill_under_concurrent_key_takers(env):
    node = env.rpc_node()
    stop = threading.Event()
    taken = []
    errors = []

    def take():
        rpc = node.rpc_client()
        try:
            while not stop.is_set():
                taken.append(rpc.getnewaddress())
        except RPCError as e:
            errors.append(("getnewaddress", e.error))
        finally:
            rpc.close()

    takers = [threading.Thread(target=take) for _ in range(TAKERS)]
    for t in takers:
        t.start()
    refill = node.rpc_client()
    answers = []
    try:
        # Sizes that grow, so that each refill makes keys (and others take
        # keys while it does).
        for i in range(REFILLS):
            try:
                answers.append(refill.keypoolrefill(110 + 5 * i))
            except RPCError as e:
                answers.append(e.error)
    finally:
        stop.set()
        for t in takers:
            t.join(60)
        refill.close()
    assert not errors, errors
    # The takers ran alongside the refills.
    assert len(taken) > REFILLS, len(taken)
    failed = [a for a in answers if a is not None]
    assert not failed, "%d of %d refills answered %r" % (len(failed), REFILLS, failed[:3])
    assert node.rpc.getinfo()["keypoolsize"] >= 1
    assert node.stop() == 0
