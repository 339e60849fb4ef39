"""The tests' external miner: it solves the work units a node hands out
through getwork (128 bytes of work data, every 32-bit word byte-reversed,
and a little-endian target) with a plain double SHA-256 nonce search, and
hands the solved data back."""

import hashlib
import struct


def swap_words(data):
    """Work data as the node sends it: every 32-bit word byte-reversed."""
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


def header_of(unit):
    return swap_words(bytes.fromhex(unit["data"]))[:80]


def solve_header(header, target):
    """The header with the first nonce from 0 up whose double SHA-256 is at
    most target."""
    midstate = hashlib.sha256(header[:64])
    tail = header[64:76]
    for nonce in range(1 << 32):
        h = midstate.copy()
        h.update(tail + struct.pack("<I", nonce))
        if int.from_bytes(hashlib.sha256(h.digest()).digest(), "little") <= target:
            return header[:76] + struct.pack("<I", nonce)
    raise RuntimeError("no nonce meets the target")


def solve_unit(unit):
    """The solved work data of a unit, in the node's form."""
    target = int.from_bytes(bytes.fromhex(unit["target"]), "little")
    data = swap_words(bytes.fromhex(unit["data"]))
    return swap_words(solve_header(data[:80], target) + data[80:]).hex()


def mine(rpc):
    """One block on the node's tip, paying the node's wallet: a work unit
    fetched, solved and accepted. Returns the new block's hash (hex)."""
    solved = solve_unit(rpc.getwork())
    if rpc.getwork(solved) is not True:
        raise AssertionError("the node refused its own solved work unit")
    header = swap_words(bytes.fromhex(solved))[:80]
    return hashlib.sha256(hashlib.sha256(header).digest()).digest()[::-1].hex()
