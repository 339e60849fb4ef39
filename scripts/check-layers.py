#!/usr/bin/env python3
"""Checks that src/ keeps to its layers.

    python3 scripts/check-layers.py [--src DIR]   check, exit 1 on any fault
    python3 scripts/check-layers.py --graph       also print the module knots
    python3 scripts/check-layers.py --self-test   check the checker itself

LAYERS below is the one table of modules, lowest layer first. A module
includes (quoted #include of a file in src/) only headers of its own layer
and of the layers below. A file belongs to the module of its base name; a
base name that is not a module itself belongs to the module it starts with,
followed by "_" or "-" (net_conn.cpp -> net, wallet_send.cpp -> wallet,
rpcserver-http.cpp -> rpcserver). Faults, one line each:
  - an include of a higher layer's header (file, include, both layers);
  - a file of src/ that belongs to no module (a new module needs a row);
  - an `extern` declaration in a .cpp file: a declaration made beside the
    code that uses it hides the edge to the module that defines it. Only
    `extern "C"` / `extern "C++"` linkage blocks and `extern template` are
    allowed.
--graph prints the strongly connected components (knots) of the module
include graph, larger than one module: a knot is a cycle of includes that
no layering can order.
"""

import argparse
import io
import os
import re
import sys
import tempfile

LAYERS = (
    ("support", "util serialize uint256 bignum hash pbkdf2 allocators sync mruset timedata version "
                "ui_interface noui netbase fileio json checkqueue"),
    ("primitives", "key keystore base58 script core chainparams protocol"),
    ("chain", "main txdb-leveldb kernel checkpoints txmempool"),
    ("peers", "main_net net addrman bloom alert"),
    ("wallet", "db walletdb crypter wallet miner"),
    ("rpc", "rpcserver rpcprotocol rpcclient rpcmisc rpcnet rpcblockchain rpcrawtransaction "
            "rpcmining rpcwallet rpcdump"),
    ("node", "init brenvod"),
)

SOURCE_EXTENSIONS = (".h", ".hpp", ".c", ".cc", ".cpp")


def layer_of_module():
    table = {}
    for number, (name, modules) in enumerate(LAYERS, 1):
        for module in modules.split():
            table[module] = (number, name)
    return table


def module_of(filename, table):
    """The module a file name belongs to, or None."""
    base = os.path.basename(filename).rsplit(".", 1)[0]
    if base in table:
        return base
    owners = [m for m in table if base.startswith(m + "_") or base.startswith(m + "-")]
    if not owners:
        return None
    return max(owners, key=len)


def _in_number(text, i):
    """True if text[i] continues a number (a digit separator), not a character literal:
    the token before it starts with a digit (`1'000`), where a literal's prefix
    (`u8'x'`, `L'x'`) starts with a letter."""
    k = i
    while k > 0 and (text[k - 1].isalnum() or text[k - 1] in "_.'"):
        k -= 1
    return k < i and text[k].isdigit()


def strip_comments(text):
    """Returns (code, blanked): `code` is the text with comments replaced by
    spaces (newlines kept, so line numbers hold); `blanked` is `code` with
    the contents of string and character literals blanked as well, except
    for the linkage strings "C" and "C++"."""
    code, blanked = [], []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            code.append(" " * (j - i)); blanked.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            gap = re.sub(r"[^\n]", " ", text[i:j])
            code.append(gap); blanked.append(gap)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            end = text.find(")" + (m.group(1) if m else "") + '"', i) if m else -1
            if m and end >= 0:
                j = end + len(m.group(1)) + 2
                code.append(text[i:j]); blanked.append(re.sub(r"[^\n]", " ", text[i:j]))
                i = j
            else:
                code.append(c); blanked.append(c)
                i += 1
        elif c == "'" and _in_number(text, i):
            code.append(c); blanked.append(c)  # a digit separator: 1'000, 0xFF'FF
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            literal = text[i:j]
            code.append(literal)
            blanked.append(literal if literal in ('"C"', '"C++"') else c + " " * (len(literal) - 2) + c)
            i = j
        else:
            code.append(c); blanked.append(c)
            i += 1
    return "".join(code), "".join(blanked)


INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
ALLOWED_EXTERN = re.compile(r'\bextern\s+("C"|"C\+\+"|template\b)')
EXTERN = re.compile(r"\bextern\b")


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def scan(src):
    """Returns (faults, edges): fault lines, and module -> set of included modules."""
    table = layer_of_module()
    faults, edges = [], {}
    names = sorted(f for f in os.listdir(src) if f.endswith(SOURCE_EXTENSIONS))
    present = set(names)
    for name in names:
        module = module_of(name, table)
        if module is None:
            faults.append("src/%s: belongs to no module of the layer table" % name)
            continue
        edges.setdefault(module, set())
        with open(os.path.join(src, name), encoding="utf-8", errors="replace") as f:
            code, blanked = strip_comments(f.read())
        layer = table[module]
        for m in INCLUDE.finditer(code):
            target = m.group(1)
            if target not in present:
                continue  # a system or library header reached with quotes
            target_module = module_of(target, table)
            if target_module is None:
                continue  # reported as a file of no module
            if target_module != module:
                edges[module].add(target_module)
            target_layer = table[target_module]
            if target_layer[0] > layer[0]:
                faults.append('src/%s:%d: includes "%s" of %s (layer %d %s) from %s (layer %d %s)' % (
                    name, line_of(code, m.start()), target, target_module, target_layer[0], target_layer[1],
                    module, layer[0], layer[1]))
        if name.endswith(".h") or name.endswith(".hpp"):
            continue
        allowed = {m.start() for m in ALLOWED_EXTERN.finditer(blanked)}
        for m in EXTERN.finditer(blanked):
            if m.start() in allowed:
                continue
            end = blanked.find("\n", m.start())
            statement = blanked[m.start():end if end >= 0 else None].strip()
            faults.append("src/%s:%d: extern declaration in a source file: %s" % (
                name, line_of(blanked, m.start()), statement))
    return faults, edges


def knots(edges):
    """Strongly connected components with more than one module, largest first."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        # Iterative Tarjan: the graph is small, but recursion limits are not ours to rely on.
        work = [(v, iter(sorted(edges.get(v, ()))))]
        index[v] = low[v] = counter[0]; counter[0] += 1
        stack.append(v); on_stack.add(v)
        while work:
            node, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter[0]; counter[0] += 1
                    stack.append(w); on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop(); on_stack.discard(w); component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return sorted(found, key=lambda c: (-len(c), c))


def check(src, graph=False, out=sys.stdout):
    faults, edges = scan(src)
    for line in faults:
        print(line, file=out)
    if graph:
        found = knots(edges)
        print("knots: %d" % len(found), file=out)
        for component in found:
            print("knot of %d: %s" % (len(component), " ".join(component)), file=out)
    if faults:
        print("check-layers: %d fault(s)" % len(faults), file=out)
    else:
        print("check-layers: passed: %d modules in %d layers, no fault" % (len(edges), len(LAYERS)), file=out)
    return 1 if faults else 0


SELF_TEST_CASES = (
    # (name, {file: text}, expected fault fragments (empty: passes), expected knots)
    ("clean tree", {
        "util.h": "#pragma once\n",
        "util.cpp": '#include "util.h"\n#include <vector>\nextern "C" { int f(); }\n',
        "main.h": '#include "util.h"\n#include "core.h"\n',
        "core.h": '#include "util.h"\n',
        "net_conn.cpp": '#include "net.h"\n#include "main.h"\n// extern int hidden;\nconst char* s = "extern x";\n',
        "net.h": '#include "main.h"\n',
        "wallet_send.cpp": '#include "wallet.h"\n#include "net.h"\nextern template class std::vector<int>;\n',
        "wallet.h": "",
        "rpcserver-http.cpp": '#include "rpcserver.h"\n#include "leveldb/db.h"\n',
        "rpcserver.h": '#include "wallet.h"\n',
    }, (), []),
    ("upward include", {
        "util.h": "",
        "main.h": '#include "util.h"\n',
        "main.cpp": '#include "main.h"\n/* #include "init.h" in a comment is no edge */\n#include "init.h"\n',
        "init.h": '#include "main.h"\n',
    }, ('src/main.cpp:3: includes "init.h" of init (layer 7 node) from main (layer 3 chain)',), [["init", "main"]]),
    ("upward include from a part of a module", {
        "wallet.h": "",
        "wallet_stake.cpp": '#include "wallet.h"\n  #  include "rpcserver.h"\n',
        "rpcserver.h": "",
    }, ('src/wallet_stake.cpp:2: includes "rpcserver.h" of rpcserver (layer 6 rpc) from wallet (layer 5 wallet)',), []),
    ("file of no module", {
        "util.h": "",
        "gadget.cpp": '#include "util.h"\n',
    }, ("src/gadget.cpp: belongs to no module of the layer table",), []),
    ("extern in a source file", {
        "net.h": "extern int nBestHeight;\n",
        "net.cpp": '#include "net.h"\n\nextern bool fImporting;\nextern "C" int g();\n',
    }, ("src/net.cpp:3: extern declaration in a source file: extern bool fImporting;",), []),
)


def self_test():
    failures = 0
    for name, files, expected, expected_knots in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as src:
            for filename, text in files.items():
                with open(os.path.join(src, filename), "w") as f:
                    f.write(text)
            faults, edges = scan(src)
            found = knots(edges)
            problems = []
            if len(faults) != len(expected):
                problems.append("expected %d fault(s), got %d" % (len(expected), len(faults)))
            for fragment in expected:
                if not any(fragment in line for line in faults):
                    problems.append("missing fault: %s" % fragment)
            if found != expected_knots:
                problems.append("knots %s, expected %s" % (found, expected_knots))
            out = io.StringIO()
            status = check(src, out=out)
            if status != (1 if expected else 0):
                problems.append("exit status %d" % status)
            # A pass says so in one line of its own; a failure ends with the
            # count of its faults.
            last = out.getvalue().splitlines()[-1:]
            if not expected and last != ["check-layers: passed: %d modules in %d layers, no fault"
                                         % (len(edges), len(LAYERS))]:
                problems.append("pass reported as %r" % out.getvalue())
            if expected and last != ["check-layers: %d fault(s)" % len(expected)]:
                problems.append("faults reported as %r" % out.getvalue())
            if problems:
                failures += 1
                print("self-test %s: FAILED" % name)
                for p in problems:
                    print("  " + p)
                for line in faults:
                    print("  got: " + line)
    print("check-layers self-test: %d of %d cases passed" % (len(SELF_TEST_CASES) - failures, len(SELF_TEST_CASES)))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--src", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    parser.add_argument("--graph", action="store_true", help="print the module include graph's knots")
    parser.add_argument("--self-test", action="store_true", help="check the checker on small trees")
    opts = parser.parse_args()
    if opts.self_test:
        return self_test()
    return check(opts.src, graph=opts.graph)


if __name__ == "__main__":
    sys.exit(main())
