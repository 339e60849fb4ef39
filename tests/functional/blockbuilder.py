"""Builds blocks and block import files for the functional tests, without
the node: transactions and blocks serialized byte for byte, proof of work,
the targets the node requires, secp256k1 keys with signed spends, and the
block-file record format. Python 3 standard library only.

Byte order: hashes (txids, block hashes, merkle roots) are kept as the 32
bytes that are serialized and hashed ("internal order"); their hex text, as
the node logs it, prints those bytes reversed (hash_hex). Amounts are
integers of base units (COIN = 1,000,000). Times are seconds since 1970.

What the node requires of a proof-of-work block, and where the builder
meets it:
- header: version 7 (blocks timed after the second switch-over time need 7
  or above), the parent's hash, the merkle root of the transactions,
  a time later than the parent's and at most 15 s after the node's clock,
  the exact nBits of next_target (the retarget rule) and a nonce whose
  block hash meets that target (Block.solve);
- first transaction a coinbase whose input script starts with the height
  pushed as a script number (small heights as OP_1..OP_16) and is 2 to 100
  bytes long, with the block's time, paying at most the subsidy plus the
  block's fees;
- every other transaction: time not later than the block's nor earlier than
  the outputs it spends, and a fee of at least MIN_TX_FEE;
- an empty block signature.
Coinbase outputs mature after Network.maturity blocks (80; 10 on the test
network).

Chains are mutable Python objects; build them once and share them between
tests through cached(), which builds each named value once per run even when
tests ask for it from several threads.
"""

import hashlib
import hmac
import os
import re
import struct
import threading
import time as _time

from harness import wait_until

COIN = 1000000
POW_SUBSIDY = 50 * COIN
MIN_TX_FEE = 1000
CURRENT_BLOCK_VERSION = 7
SIGHASH_ALL = 1

# Second switch-over time: from here on (parent time, inclusive) the
# retarget rule is V2 on the main and regression-test networks.
HARDFORK_TIME2 = 1463263200
TARGET_SPACING = 120
TARGET_TIMESPAN = 13823
TARGET_SPACING_WORK_MAX = 12 * TARGET_SPACING

# The fixed key every chain pays to unless told otherwise. Any secret works;
# a fixed one keeps runs reproducible.
TEST_SECRET = 0x4B6F7672656C642066756E6374696F6E616C2074657374206B6579202D203031

# The published secret of the synchronised-checkpoint master key (the main
# network's alert key) and its public key.
MASTER_SECRET = 0xFCB6A8B4FAC3763CCBD04A6EEC340A3A34307AA9AD1F3BBCA546D77845BC050D
MASTER_PUBKEY_HEX = ("04dc14caded511630af1dd18764fd4650c9779b10a4ec6346676809e5fea77bda6"
                     "6ad97be5db74cb6c8c84c394b36294094755cd244dcef4bf04a72e0e8e244b83")


# ---------------------------------------------------------------------------
# Networks
# ---------------------------------------------------------------------------

class Network:
    def __init__(self, name, magic, pow_limit_shift, genesis_time, genesis_nonce, maturity, testnet):
        self.name = name
        self.magic = bytes.fromhex(magic)
        self.pow_limit = ((1 << 256) - 1) >> pow_limit_shift
        self.genesis_time = genesis_time
        self.genesis_nonce = genesis_nonce
        self.maturity = maturity
        # The test network counts as past every switch-over time and has
        # neither hardened nor synchronised checkpoints.
        self.testnet = testnet

    @property
    def pow_limit_bits(self):
        return get_compact(self.pow_limit)


NETWORKS = {
    "main": Network("main", "e4e8e9e5", 20, 1381515983, 138199, 80, False),
    "testnet": Network("testnet", "fec3b9de", 16, 1381515983, 113527, 10, True),
    "regtest": Network("regtest", "fabfb5da", 1, 1459999999, 0, 80, False),
}


def network(name):
    """The Network of a name as the harness uses it ("main" also for None)."""
    return NETWORKS[name or "main"]


# ---------------------------------------------------------------------------
# Serialization and hashing
# ---------------------------------------------------------------------------

def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def var_bytes(data):
    return compact_size(len(data)) + bytes(data)


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def hash_hex(h):
    """The hex text of a hash in internal order, as the node prints it."""
    return h[::-1].hex()


ZERO_HASH = bytes(32)


# ---------------------------------------------------------------------------
# Targets
# ---------------------------------------------------------------------------

def set_compact(bits):
    """The signed target of a compact nBits value."""
    size = bits >> 24
    word = bits & 0x007FFFFF
    if size <= 3:
        value = word >> (8 * (3 - size))
    else:
        value = word << (8 * (size - 3))
    if size >= 1 and bits & 0x00800000:
        value = -value
    return value


def get_compact(value):
    """The compact form of a signed target (the mantissa keeps its first
    three bytes; a leading byte with bit 7 set gets a zero byte before it)."""
    magnitude = abs(value)
    if magnitude == 0:
        return 0
    raw = magnitude.to_bytes((magnitude.bit_length() + 7) // 8, "big")
    if raw[0] & 0x80:
        raw = b"\x00" + raw
    bits = (len(raw) << 24) | int.from_bytes((raw + b"\x00\x00\x00")[:3], "big")
    if value < 0:
        bits |= 0x00800000
    return bits


def block_trust(bits):
    """The trust one block of this target adds to its chain."""
    target = set_compact(bits)
    if target <= 0:
        return 0
    return (1 << 256) // (target + 1)


def _tdiv(a, b):
    """Integer division truncating towards zero, as the big-number library
    divides."""
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def next_target(net, times, bits):
    """nBits required for the next proof-of-work block on a chain of
    proof-of-work blocks whose times and nBits (genesis first) are given."""
    limit = net.pow_limit
    last = len(times) - 1
    # The previous block of the same kind is the tip itself (every block is
    # proof of work); the rule needs two of them above the genesis block.
    if last < 2:
        return get_compact(limit)
    actual = times[last] - times[last - 1]
    if not net.testnet and times[last] < HARDFORK_TIME2:
        # V1: the proof-of-work spacing stretches over proof-of-stake blocks
        # in between, which these chains never have.
        spacing = min(TARGET_SPACING_WORK_MAX, TARGET_SPACING)
        interval = TARGET_TIMESPAN // spacing
        new = _tdiv(set_compact(bits[last]) * ((interval - 1) * spacing + 2 * actual),
                    (interval + 1) * spacing)
        if new > limit:
            new = limit
        return get_compact(new)
    if actual < 0:
        actual = TARGET_SPACING
    interval = TARGET_TIMESPAN // TARGET_SPACING
    new = set_compact(bits[last]) * ((interval - 1) * TARGET_SPACING + 2 * actual) \
        // ((interval + 1) * TARGET_SPACING)
    if new <= 0 or new > limit:
        new = limit
    return get_compact(new)


# ---------------------------------------------------------------------------
# Scripts
# ---------------------------------------------------------------------------

OP_PUSHDATA1 = 0x4C
OP_PUSHDATA2 = 0x4D
OP_PUSHDATA4 = 0x4E
OP_1 = 0x51
OP_CHECKSIG = 0xAC


def push_data(data):
    """A push of the bytes in its shortest form."""
    n = len(data)
    if n < OP_PUSHDATA1:
        head = bytes([n])
    elif n <= 0xFF:
        head = bytes([OP_PUSHDATA1, n])
    elif n <= 0xFFFF:
        head = bytes([OP_PUSHDATA2]) + struct.pack("<H", n)
    else:
        head = bytes([OP_PUSHDATA4]) + struct.pack("<I", n)
    return head + bytes(data)


def script_num(n):
    """Little-endian sign-magnitude bytes of a script number (0 is empty)."""
    magnitude = abs(n)
    out = bytearray()
    while magnitude:
        out.append(magnitude & 0xFF)
        magnitude >>= 8
    if out and out[-1] & 0x80:
        out.append(0x80 if n < 0 else 0)
    elif out and n < 0:
        out[-1] |= 0x80
    return bytes(out)


def push_int(n):
    """A number as a script pushes it: -1 and 1..16 as their opcodes, every
    other value (0 included) as the push of its script-number bytes."""
    if n == -1 or 1 <= n <= 16:
        return bytes([n + (OP_1 - 1)])
    return push_data(script_num(n))


def pay_to_pubkey(pubkey):
    return push_data(pubkey) + bytes([OP_CHECKSIG])


# ---------------------------------------------------------------------------
# secp256k1
# ---------------------------------------------------------------------------

_P = 2 ** 256 - 2 ** 32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
_G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
      0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
_INFINITY = (0, 1, 0)  # Jacobian coordinates; z = 0 is the point at infinity


def _double(p):
    x, y, z = p
    if z == 0 or y == 0:
        return _INFINITY
    ysq = y * y % _P
    s = 4 * x * ysq % _P
    m = 3 * x * x % _P
    nx = (m * m - 2 * s) % _P
    ny = (m * (s - nx) - 8 * ysq * ysq) % _P
    return nx, ny, 2 * y * z % _P


def _add(p, q):
    if p[2] == 0:
        return q
    if q[2] == 0:
        return p
    x1, y1, z1 = p
    x2, y2, z2 = q
    z1sq, z2sq = z1 * z1 % _P, z2 * z2 % _P
    u1, u2 = x1 * z2sq % _P, x2 * z1sq % _P
    s1, s2 = y1 * z2sq * z2 % _P, y2 * z1sq * z1 % _P
    if u1 == u2:
        return _double(p) if s1 == s2 else _INFINITY
    h, r = (u2 - u1) % _P, (s2 - s1) % _P
    hsq = h * h % _P
    hcu = h * hsq % _P
    u1hsq = u1 * hsq % _P
    nx = (r * r - hcu - 2 * u1hsq) % _P
    ny = (r * (u1hsq - nx) - s1 * hcu) % _P
    return nx, ny, h * z1 * z2 % _P


def _multiply(k, point):
    result = _INFINITY
    addend = (point[0], point[1], 1)
    for bit in bin(k)[2:]:
        result = _double(result)
        if bit == "1":
            result = _add(result, addend)
    return result


def _affine(p):
    if p[2] == 0:
        return None
    zinv = pow(p[2], -1, _P)
    zinv2 = zinv * zinv % _P
    return p[0] * zinv2 % _P, p[1] * zinv2 * zinv % _P


def encode_point(point, compressed=True):
    x, y = point
    if compressed:
        return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def decode_point(data):
    """The affine point of a 33- or 65-byte public key; None when it is not
    one on the curve."""
    if len(data) == 33 and data[0] in (2, 3):
        x = int.from_bytes(data[1:], "big")
        if x >= _P:
            return None
        ysq = (pow(x, 3, _P) + 7) % _P
        y = pow(ysq, (_P + 1) // 4, _P)
        if y * y % _P != ysq:
            return None
        if y & 1 != data[0] & 1:
            y = _P - y
        return x, y
    if len(data) == 65 and data[0] == 4:
        x, y = int.from_bytes(data[1:33], "big"), int.from_bytes(data[33:], "big")
        if x >= _P or y >= _P or (y * y - x ** 3 - 7) % _P:
            return None
        return x, y
    return None


def _der_int(v):
    raw = v.to_bytes((v.bit_length() + 8) // 8, "big")  # room for a sign bit
    return b"\x02" + bytes([len(raw)]) + raw


def der_encode(r, s):
    body = _der_int(r) + _der_int(s)
    return b"\x30" + bytes([len(body)]) + body


def der_decode(sig):
    """(r, s) of a strict DER signature; None when the bytes are not one."""
    try:
        if sig[0] != 0x30 or sig[1] != len(sig) - 2:
            return None
        values, pos = [], 2
        for _ in range(2):
            if sig[pos] != 0x02:
                return None
            n = sig[pos + 1]
            raw = sig[pos + 2:pos + 2 + n]
            if n == 0 or len(raw) != n or raw[0] & 0x80 or (n > 1 and raw[0] == 0 and not raw[1] & 0x80):
                return None
            values.append(int.from_bytes(raw, "big"))
            pos += 2 + n
        return tuple(values) if pos == len(sig) else None
    except IndexError:
        return None


def _rfc6979_nonces(secret, digest):
    """The deterministic nonce candidates of RFC 6979 with HMAC-SHA256."""
    x = secret.to_bytes(32, "big")
    h = (int.from_bytes(digest, "big") % N).to_bytes(32, "big")
    k, v = b"\x00" * 32, b"\x01" * 32
    k = hmac.new(k, v + b"\x00" + x + h, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + x + h, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        candidate = int.from_bytes(v, "big")
        if 1 <= candidate < N:
            yield candidate
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


class Key:
    """A secp256k1 secret with its compressed public key. Signatures use
    deterministic nonces (RFC 6979), so equal inputs give equal bytes."""

    def __init__(self, secret=TEST_SECRET):
        if not 1 <= secret < N:
            raise ValueError("secret out of range")
        self.secret = secret
        self.point = _affine(_multiply(secret, _G))
        self.pubkey = encode_point(self.point, compressed=True)

    @property
    def pubkey_uncompressed(self):
        return encode_point(self.point, compressed=False)

    def sign(self, digest):
        """DER signature of a 32-byte digest (the bytes as hashed, read as a
        big-endian number), with s in the lower half of the group order."""
        e = int.from_bytes(digest, "big")
        for k in _rfc6979_nonces(self.secret, digest):
            r = _affine(_multiply(k, _G))[0] % N
            if r == 0:
                continue
            s = pow(k, -1, N) * (e + r * self.secret) % N
            if s == 0:
                continue
            if s > N // 2:
                s = N - s
            return der_encode(r, s)

    def ec_private_key_der(self):
        """The DER ECPrivateKey (RFC 5915: version 1, the secret, the named
        curve secp256k1 and the uncompressed public key): the form in which
        the node takes a checkpoint signing key, as hex text."""
        secp256k1_oid = bytes.fromhex("06052b8104000a")
        body = (b"\x02\x01\x01" + b"\x04\x20" + self.secret.to_bytes(32, "big")
                + b"\xa0" + bytes([len(secp256k1_oid)]) + secp256k1_oid
                + b"\xa1\x44\x03\x42\x00" + self.pubkey_uncompressed)
        return b"\x30" + bytes([len(body)]) + body


def verify(pubkey, digest, sig):
    """Whether a strict DER signature over the digest verifies under the
    public key (either half of s is accepted, as the node does)."""
    point = decode_point(pubkey)
    rs = der_decode(sig)
    if point is None or rs is None:
        return False
    r, s = rs
    if not (1 <= r < N and 1 <= s < N):
        return False
    e = int.from_bytes(digest, "big")
    w = pow(s, -1, N)
    total = _add(_multiply(e * w % N, _G), _multiply(r * w % N, point))
    result = _affine(total)
    return result is not None and result[0] % N == r


def is_low_s(sig):
    rs = der_decode(sig)
    return rs is not None and rs[1] <= N // 2


# ---------------------------------------------------------------------------
# Transactions
# ---------------------------------------------------------------------------

NULL_INDEX = 0xFFFFFFFF


class OutPoint:
    def __init__(self, txid=ZERO_HASH, n=NULL_INDEX):
        self.txid = txid
        self.n = n

    def is_null(self):
        return self.txid == ZERO_HASH and self.n == NULL_INDEX

    def serialize(self):
        return self.txid + struct.pack("<I", self.n)


class TxIn:
    def __init__(self, prevout, script_sig=b"", sequence=0xFFFFFFFF):
        self.prevout = prevout
        self.script_sig = script_sig
        self.sequence = sequence

    def serialize(self):
        return self.prevout.serialize() + var_bytes(self.script_sig) + struct.pack("<I", self.sequence)


class TxOut:
    def __init__(self, value, script):
        self.value = value
        self.script = script

    def serialize(self):
        return struct.pack("<q", self.value) + var_bytes(self.script)


class Transaction:
    """Version and time first, a free-text comment last; the comment is part
    of the txid."""

    def __init__(self, vin, vout, time, version=1, locktime=0, comment=b""):
        self.version = version
        self.time = time
        self.vin = list(vin)
        self.vout = list(vout)
        self.locktime = locktime
        self.comment = comment.encode() if isinstance(comment, str) else comment

    def serialize(self):
        return (struct.pack("<iI", self.version, self.time)
                + compact_size(len(self.vin)) + b"".join(i.serialize() for i in self.vin)
                + compact_size(len(self.vout)) + b"".join(o.serialize() for o in self.vout)
                + struct.pack("<I", self.locktime) + var_bytes(self.comment))

    @property
    def txid(self):
        return sha256d(self.serialize())

    @property
    def txid_hex(self):
        return hash_hex(self.txid)

    def is_coinbase(self):
        return len(self.vin) == 1 and self.vin[0].prevout.is_null() and len(self.vout) >= 1

    def outpoint(self, n):
        return OutPoint(self.txid, n)


def signature_hash(tx, n_in, script_code, hash_type=SIGHASH_ALL):
    """The digest an input's signature commits to, for SIGHASH_ALL: every
    input script blanked, the spent output's script in place of the
    signing input's, the hash type appended as four bytes. Script codes
    handed in here carry no OP_CODESEPARATOR."""
    if hash_type & 0x1F in (2, 3) or hash_type & 0x80:
        raise NotImplementedError("only SIGHASH_ALL")
    copy = Transaction([TxIn(i.prevout, b"", i.sequence) for i in tx.vin], tx.vout, tx.time,
                       tx.version, tx.locktime, tx.comment)
    copy.vin[n_in].script_sig = script_code
    return sha256d(copy.serialize() + struct.pack("<i", hash_type))


def sign_pay_to_pubkey(tx, n_in, key, spent_script):
    """Fills input n_in with the signature that spends a pay-to-pubkey
    output of the key."""
    sig = key.sign(signature_hash(tx, n_in, spent_script)) + bytes([SIGHASH_ALL])
    tx.vin[n_in].script_sig = push_data(sig)


# ---------------------------------------------------------------------------
# Blocks
# ---------------------------------------------------------------------------

def merkle_root(txids):
    """Root over txids in internal order; an odd last entry of a level is
    paired with itself. Zero for no transactions."""
    level = list(txids)
    if not level:
        return ZERO_HASH
    while len(level) > 1:
        level = [sha256d(level[i] + level[min(i + 1, len(level) - 1)])
                 for i in range(0, len(level), 2)]
    return level[0]


class Block:
    def __init__(self, prev, time, bits, txs, version=CURRENT_BLOCK_VERSION, nonce=0,
                 merkle=None, signature=b""):
        self.version = version
        self.prev = prev
        self.txs = list(txs)
        self.merkle = merkle_root([t.txid for t in self.txs]) if merkle is None else merkle
        self.time = time
        self.bits = bits
        self.nonce = nonce
        self.signature = signature

    def header(self):
        return (struct.pack("<i", self.version) + self.prev + self.merkle
                + struct.pack("<III", self.time, self.bits, self.nonce))

    def serialize(self):
        return (self.header() + compact_size(len(self.txs)) + b"".join(t.serialize() for t in self.txs)
                + var_bytes(self.signature))

    @property
    def hash(self):
        return sha256d(self.header())

    @property
    def hash_hex(self):
        return hash_hex(self.hash)

    def meets_target(self):
        target = set_compact(self.bits)
        return target > 0 and int.from_bytes(self.hash, "little") <= target

    def solve(self):
        """Finds the first nonce from 0 up whose hash meets the block's own
        nBits (the header's first 64 bytes are hashed once)."""
        target = set_compact(self.bits)
        if target <= 0:
            raise ValueError("nBits 0x%08x is no target" % self.bits)
        target_be = min(target, (1 << 256) - 1).to_bytes(32, "big")
        header = self.header()
        midstate = hashlib.sha256(header[:64])
        tail = header[64:76]
        sha256 = hashlib.sha256
        pack = struct.Struct("<I").pack
        for nonce in range(1 << 32):
            h = midstate.copy()
            h.update(tail + pack(nonce))
            if sha256(h.digest()).digest()[::-1] <= target_be:
                self.nonce = nonce
                return self
        raise RuntimeError("no nonce meets the target")


def genesis_block(net):
    """The network's genesis block, as the node builds it."""
    script = push_int(486604799) + push_data(script_num(9999)) + push_data(b"Halvern Kovrel")
    coinbase = Transaction([TxIn(OutPoint(), script)], [TxOut(0, b"")], time=1381515983,
                           comment=b"text:Kovrel genesis block")
    return Block(ZERO_HASH, net.genesis_time, net.pow_limit_bits, [coinbase], version=1,
                 nonce=net.genesis_nonce)


# ---------------------------------------------------------------------------
# Chains
# ---------------------------------------------------------------------------

class Coin:
    """An output the chain's key can spend."""

    def __init__(self, outpoint, value, script):
        self.outpoint = outpoint
        self.value = value
        self.script = script


class Chain:
    """One branch of proof-of-work blocks from the genesis block, all paying
    to one key. Blocks get times start_time, then + spacing(height) each;
    spacing is a number of seconds or a function of the new block's height.
    tag goes into every coinbase script, so branches built with different
    tags never share a transaction.

    Times must stay in the past: the node refuses a block more than 15 s
    ahead of its clock, and with an average spacing below 120 s the target
    keeps falling. Start a chain of n blocks about n * 120 s ago."""

    def __init__(self, network_name, key=None, start_time=None, spacing=TARGET_SPACING, tag=b"chain"):
        self.net = network(network_name)
        self.key = key or Key()
        self.start_time = int(_time.time()) - 7200 if start_time is None else start_time
        self.spacing = spacing if callable(spacing) else (lambda height, s=spacing: s)
        self.tag = tag
        self.blocks = [genesis_block(self.net)]
        # Every output built for any branch of this chain, by (txid, n):
        # inputs' values, for the fees a coinbase may claim.
        self.outputs = {}

    # -- the branch ---------------------------------------------------------
    @property
    def tip(self):
        return self.blocks[-1]

    @property
    def height(self):
        return len(self.blocks) - 1

    def fork(self, height, tag):
        """A branch sharing this one's blocks up to height."""
        branch = Chain.__new__(Chain)
        branch.__dict__.update(self.__dict__)
        branch.blocks = self.blocks[:height + 1]
        branch.tag = tag
        return branch

    def trust(self, height=None):
        """The chain trust the node computes for the block at height."""
        blocks = self.blocks if height is None else self.blocks[:height + 1]
        return sum(block_trust(b.bits) for b in blocks)

    def next_time(self):
        if self.height == 0:
            return self.start_time
        return self.tip.time + self.spacing(self.height + 1)

    def next_bits(self):
        return next_target(self.net, [b.time for b in self.blocks], [b.bits for b in self.blocks])

    # -- transactions --------------------------------------------------------
    def pay_to_key(self):
        return pay_to_pubkey(self.key.pubkey)

    def coinbase(self, height, time, value, script_sig=None):
        """The coinbase for a block at height: the height push, then the
        branch tag."""
        if script_sig is None:
            script_sig = push_int(height) + push_data(self.tag)
        return Transaction([TxIn(OutPoint(), script_sig)], [TxOut(value, self.pay_to_key())], time)

    def coinbase_coin(self, height):
        tx = self.blocks[height].txs[0]
        return Coin(tx.outpoint(0), tx.vout[0].value, tx.vout[0].script)

    def coins(self, tx):
        return [Coin(tx.outpoint(n), out.value, out.script) for n, out in enumerate(tx.vout)]

    def spend(self, coins, values=None, fee=MIN_TX_FEE, time=None, comment=b""):
        """A signed transaction spending coins of the chain's key to it:
        one output of the input total less fee, or one output per value."""
        if values is None:
            values = [sum(c.value for c in coins) - fee]
        tx = Transaction([TxIn(c.outpoint) for c in coins], [TxOut(v, self.pay_to_key()) for v in values],
                         self.next_time() if time is None else time, comment=comment)
        for n, coin in enumerate(coins):
            sign_pay_to_pubkey(tx, n, self.key, coin.script)
        self.remember(tx)
        return tx

    def remember(self, tx):
        for n, out in enumerate(tx.vout):
            self.outputs[(tx.txid, n)] = out

    def fee(self, tx):
        value_in = sum(self.outputs[(i.prevout.txid, i.prevout.n)].value for i in tx.vin)
        return value_in - sum(o.value for o in tx.vout)

    # -- blocks --------------------------------------------------------------
    def build(self, txs=(), time=None, bits=None, version=CURRENT_BLOCK_VERSION,
              coinbase_value=None, coinbase_script=None):
        """A solved block on the tip (not appended). The coinbase claims the
        subsidy and the fees unless coinbase_value says otherwise."""
        height = self.height + 1
        if time is None:
            time = self.next_time()
            if time > _time.time() + 15:
                raise ValueError("block %d would lie in the future; start the chain earlier" % height)
        if coinbase_value is None:
            coinbase_value = POW_SUBSIDY + sum(self.fee(tx) for tx in txs)
        coinbase = self.coinbase(height, time, coinbase_value, coinbase_script)
        block = Block(self.tip.hash, time, self.next_bits() if bits is None else bits,
                      [coinbase] + list(txs), version=version)
        return block.solve()

    def append(self, block):
        if block.prev != self.tip.hash:
            raise ValueError("block does not extend the tip")
        for tx in block.txs:
            self.remember(tx)
        self.blocks.append(block)
        return block

    def add(self, txs=(), **kwargs):
        return self.append(self.build(txs, **kwargs))

    def extend(self, count):
        """Appends count blocks holding only their coinbase."""
        for _ in range(count):
            self.add()
        return self


# ---------------------------------------------------------------------------
# Synchronised checkpoints
# ---------------------------------------------------------------------------

def sync_checkpoint(key, block_hash):
    """A signed synchronised checkpoint of a block: (message, signature).
    The message is version 1 (4 bytes) and the block hash (32 bytes,
    internal order); the signature is the key's DER signature of its
    double SHA-256. The peer message "checkpoint" carries both, each as a
    length and its bytes."""
    message = struct.pack("<i", 1) + block_hash
    return message, key.sign(sha256d(message))


# ---------------------------------------------------------------------------
# Block files and import files
# ---------------------------------------------------------------------------

def record(net, block):
    """One record of a block file or import file: the network's message
    start, the block's size (4 bytes, little-endian), the block."""
    data = block.serialize()
    return net.magic + struct.pack("<I", len(data)) + data


def write_import_file(path, net, blocks, prefix=b""):
    """Writes the blocks' records back to back after prefix; returns path."""
    with open(path, "wb") as f:
        f.write(prefix)
        for block in blocks:
            f.write(record(net, block))
    return path


def disk_positions(blocks):
    """Where a node that wrote these blocks to an empty "blk0001.dat", in
    this order, keeps them: each block's position (the offset of its first
    header byte, 8 bytes into its record)."""
    positions, offset = [], 0
    for block in blocks:
        positions.append(offset + 8)
        offset += 8 + len(block.serialize())
    return positions


def tx_position(block, block_pos, index):
    """The file offset of transaction index of a block stored at block_pos."""
    return (block_pos + 80 + len(compact_size(len(block.txs)))
            + sum(len(tx.serialize()) for tx in block.txs[:index]))


# ---------------------------------------------------------------------------
# Sharing built chains within a run
# ---------------------------------------------------------------------------

_cache = {}
_cache_lock = threading.Lock()


def cached(name, build):
    """build() once per run under this name; later callers, also from other
    threads, get the same value (they wait while it is being built)."""
    with _cache_lock:
        entry = _cache.setdefault(name, {"lock": threading.Lock()})
    with entry["lock"]:
        if "value" not in entry:
            entry["value"] = build()
        return entry["value"]


def recent_chain(network_name, length, tag, margin=40):
    """length blocks paying the chain's key, the last one margin target
    spacings (plus length) before now, built once per run for these
    arguments."""
    def build():
        c = Chain(network_name, start_time=int(_time.time()) - (length + margin) * TARGET_SPACING, tag=tag)
        return c.extend(length)
    return cached(("recent chain", network_name, length, tag, margin), build)


# Base58 text with a four-byte double-SHA-256 check, as addresses and key
# secrets are written.
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
REGTEST_SECRET_PREFIX = 239


def base58check(payload):
    data = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    n = int.from_bytes(data, "big")
    text = ""
    while n:
        n, r = divmod(n, 58)
        text = B58[r] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


def secret_text(n):
    """The secret n of a compressed key as the regression-test network's
    importprivkey takes it."""
    return base58check(bytes([REGTEST_SECRET_PREFIX]) + n.to_bytes(32, "big") + b"\x01")


def spending_chain(network_name, length, tag=b"spends"):
    """A chain of length blocks with signed spends, built once per run for
    these arguments. From the first height at which a coinbase has matured,
    every block spends the coinbase that many blocks below it into two
    outputs (and pays the minimum fee); every 7th block also spends one of
    those again within the block; every 5th gathers three older outputs into
    one transaction with a comment. Regression-test chains alternate fast
    and slow blocks, so their targets move; test-network chains keep the
    limit (mining stays cheap there). Blocks start (length + 30) * 120 s
    ago."""
    def build():
        net = network(network_name)
        spacing = TARGET_SPACING if net.testnet else (lambda h: 60 if h % 3 == 0 else 150)
        chain = Chain(network_name, start_time=int(_time.time()) - (length + 30) * TARGET_SPACING,
                      spacing=spacing, tag=tag)
        pool = []
        for height in range(1, length + 1):
            txs = []
            if height > net.maturity:
                coin = chain.coinbase_coin(height - net.maturity)
                split = chain.spend([coin], values=[20 * COIN, coin.value - 20 * COIN - MIN_TX_FEE])
                txs.append(split)
                coins = chain.coins(split)
                if height % 7 == 0:
                    child = chain.spend(coins[:1])
                    txs.append(child)
                    coins = coins[1:] + chain.coins(child)
                if height % 5 == 0 and len(pool) >= 3:
                    gathered, pool = pool[:3], pool[3:]
                    txs.append(chain.spend(gathered, comment="gathers three outputs"))
                    coins += chain.coins(txs[-1])
                pool.extend(coins)
            chain.add(txs)
        return chain

    return cached(("spending_chain", network_name, length, tag), build)


# A wallet's keys: secrets from WALLET_SECRET_BASE on, imported into a
# node's wallet with importprivkey (secret_text), paid with pay-to-public-key.
WALLET_SECRET_BASE = 0x57A11E7000


def wallet_keys(count):
    """count keys, built once per run."""
    return cached(("wallet keys", count),
                  lambda: [Key(WALLET_SECRET_BASE + i) for i in range(count)])


def wallet_file_with_keys(node, keys, timeout=60):
    """Starts the node on a new wallet, gives it the keys (importprivkey,
    no rescan) and stops it cleanly; returns the wallet file's path."""
    node.start()
    node.wait_for_rpc(timeout=timeout)
    node.wait_ready(timeout)
    for key in keys:
        assert node.rpc.importprivkey(secret_text(key.secret), "", False) is None
    assert node.stop(timeout=timeout) == 0
    return os.path.join(node.net_dir, "wallet.dat")


def payment_value(i):
    """What payment i of payments_chain pays, in base units: a distinct
    amount each, so that a record merged into the wrong one shows."""
    return 10000 + i


def payments_chain(network_name, payments, key_count, per_block=100, tag=b"payments"):
    """A chain of separate payments to the wallet_keys(key_count), per_block
    a block, built once per run for these arguments: (chain, [(txid hex,
    value)] in chain order). Payment i pays payment_value(i) to key i modulo
    key_count. Nothing needs a signature: the coinbases pay to OP_1 (any
    input script that leaves a true value spends them), and each payment
    block first splits a coinbase that has matured into per_block outputs
    to OP_1, then spends each in a payment of its own, within the block.
    Blocks start (length + 30) * 120 s ago, 120 s apart; the chain ends
    with its last payment block."""
    def build():
        keys = wallet_keys(key_count)
        net = network(network_name)
        blocks = net.maturity + (payments + per_block - 1) // per_block
        chain = Chain(network_name, start_time=int(_time.time()) - (blocks + 30) * TARGET_SPACING, tag=tag)
        anyone = bytes([OP_1])
        chain.pay_to_key = lambda: anyone
        chain.extend(net.maturity)
        paid = []
        height = 1
        while len(paid) < payments:
            count = min(per_block, payments - len(paid))
            time = chain.next_time()
            coin = chain.coinbase_coin(height)
            height += 1
            share = (coin.value - MIN_TX_FEE) // count
            split = Transaction([TxIn(coin.outpoint)], [TxOut(share, anyone)] * count, time)
            chain.remember(split)
            txs = [split]
            for n in range(count):
                i = len(paid)
                tx = Transaction([TxIn(split.outpoint(n))],
                                 [TxOut(payment_value(i), pay_to_pubkey(keys[i % key_count].pubkey))], time)
                chain.remember(tx)
                txs.append(tx)
                paid.append((tx.txid_hex, payment_value(i)))
            chain.add(txs, time=time)
        return chain, paid

    return cached(("payments chain", network_name, payments, key_count, per_block, tag), build)


# ---------------------------------------------------------------------------
# Running a node over its log
# ---------------------------------------------------------------------------

class Run:
    """One start of a node (a harness Node), seen through the part of its
    debug log that this start wrote: a data directory keeps one log over
    all its starts. imports are block files given with -loadblock, in
    order."""

    def __init__(self, node, *args, imports=()):
        self.node = node
        self.offset = len(node.log())
        self.imports = list(imports)
        node.start(*["-loadblock=" + path for path in self.imports], *args)

    def log(self):
        return self.node.log()[self.offset:]

    def wait_ready(self, timeout=60):
        self.node.wait_ready(timeout, source=self.log)
        return self

    def wait_imported(self, timeout=120):
        """Waits until every import file has been read; returns the number
        of blocks loaded from each."""
        if not self.imports:
            return []

        def counts():
            found = [int(n) for n in re.findall(LOADED_RE, self.log(), re.M)]
            if len(found) >= len(self.imports):
                return found
            if not self.node.process.running():
                raise AssertionError("%s exited before reading its import files" % self.node.name)
            return None
        return wait_until(counts, timeout, "%d import files to be read" % len(self.imports))

    def best(self):
        switches = best_chain_switches(self.log())
        return switches[-1] if switches else None

    def errors(self):
        return error_lines(self.log())


# ---------------------------------------------------------------------------
# The node's chain log lines
# ---------------------------------------------------------------------------

BEST_RE = re.compile(r"^SetBestChain: new best=([0-9a-f]{64})  height=(-?\d+)  trust=(\d+)  "
                     r"blocktrust=(\d+)  date=.*$", re.M)
LOADED_RE = r"^Loaded (\d+) blocks from external file in \d+ms$"
LOADED_INDEX_RE = re.compile(r"^LoadBlockIndex\(\): hashBestChain=([0-9a-f]{64})  height=(-?\d+)  "
                             r"trust=(\d+)  date=.*$", re.M)


class Best:
    """A best block as a log line names it."""

    def __init__(self, hash_hex_, height, trust):
        self.hash = hash_hex_
        self.height = int(height)
        self.trust = int(trust)

    def __eq__(self, other):
        return (self.hash, self.height, self.trust) == (other.hash, other.height, other.trust)

    def __repr__(self):
        return "Best(%s, height=%d, trust=%d)" % (self.hash, self.height, self.trust)


def best_of(chain, height=None):
    """The Best a node logs for a chain's block at height (the tip by
    default)."""
    height = chain.height if height is None else height
    return Best(chain.blocks[height].hash_hex, height, chain.trust(height))


def best_chain_switches(log):
    """Every best block of "SetBestChain: new best=" lines, in order."""
    return [Best(m.group(1), m.group(2), m.group(3)) for m in BEST_RE.finditer(log)]


def loaded_best(log):
    """The best blocks that "LoadBlockIndex(): hashBestChain=" lines report,
    one per start-up that had a best chain."""
    return [Best(m.group(1), m.group(2), m.group(3)) for m in LOADED_INDEX_RE.finditer(log)]


# Every start on a data directory without a peers file reports it missing.
NO_PEERS_FILE = "CAddrman::Read() : open failed"


def error_lines(log):
    """The texts of the log's "ERROR: " lines, apart from the missing peers
    file of a fresh data directory."""
    return [e for e in re.findall(r"^ERROR: (.*)$", log, re.M) if e != NO_PEERS_FILE]
