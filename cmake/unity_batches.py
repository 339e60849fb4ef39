#!/usr/bin/env python3
"""Packs C++ sources into batches that the build compiles one batch per
compiler run (a unity build), so that the headers every file includes are
parsed once per batch instead of once per file.

    python3 cmake/unity_batches.py --out DIR --prefix NAME [--lines N]
                                   [--rename NAME] [--solo FILE ...] FILE ...
    python3 cmake/unity_batches.py --self-test

Writes DIR/NAME_<n>.cpp, one per batch, each including its sources by
absolute path (so __FILE__, and with it GoogleTest's file of a test, stays
the source's own), and DIR/NAME.cmake, which sets NAME_BATCHES (the batch
files), NAME_ALONE (the sources compiled on their own) and NAME_MACROS
(those of them whose macros must come before the headers they include). A file is
rewritten only when its text changes, so an unchanged packing rebuilds
nothing.

In one translation unit the file-local names of all its sources meet: two
files with a helper of the same name in an unnamed namespace no longer
compile, and worse, overloads of one name from two files would silently
call each other's. So two files share a batch only when this scan finds
no name that one declares at namespace scope and the other declares or
refers to without qualification, and their `using namespace` directives
(which reach every later file of the batch) can be ordered so that each
file sees only directives it makes itself. The scan is a tokenizer, not a
compiler: it errs towards keeping files apart. A file it cannot follow
(unbalanced braces), one with a #define or #undef before any of its
#includes (the macro would not reach a header that an earlier file of the
batch already included: include guards keep it from being read again;
only a KOVRELD_ macro before a library's <header> is harmless), one
whose #pragma is not inside a diagnostic push/pop, and every file named
with --solo is compiled alone. Macros a file defines are #undef'd after it.

--rename NAME: every file defines NAME (the fuzz targets' entry point);
the build renames it per file (-DNAME=kovreld_fuzz_<stem>), so here it is
no shared name; the batch defines the rename around each include.
--lines N: a batch holds sources of at most about N lines together (a
source larger than that is a batch of its own). There are as many batches
as the lines need, filled evenly, and more only where clashes demand.
"""

import argparse
import os
import re
import sys
import tempfile

KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t
class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend
goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq final override
""".split())

CLASS_KEYS = ("class", "struct", "union", "enum")

# Why a file whose macros reach a later #include is compiled alone; such a
# file also takes no precompiled header (its macro must come before every
# header it includes).
MACRO_REASON = "a #define or #undef before an #include"

# The lock annotations of src/sync.h (x GUARDED_BY(cs), f() LOCKS_EXCLUDED(cs)).
# Any other upper-case name before a bracket is what it looks like: the
# name of a function (uint32_t LE32(...)) or of a variable initialised in
# brackets (const CService ONION_DEST(...)).
ANNOTATION_RE = re.compile(r"[A-Z][A-Z0-9_]*_(BY|AFTER|BEFORE|REQUIRED|EXCLUDED|RETURNED|FUNCTION|LOCK|ANNOTATION)")

TOKEN_RE = re.compile(r"""
    (?P<ws>[ \t\r\f\v]+)
  | (?P<nl>\n)
  | (?P<lcomment>//[^\n]*)
  | (?P<bcomment>/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\ \n]{0,16})\()
  | (?P<str>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<chr>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)+')
  | (?P<num>\.?[0-9](?:[0-9A-Za-z_.]|'[0-9A-Za-z_]|[eEpP][+-])*)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<scope>::)
  | (?P<arrow>->)
  | (?P<punct>.)
""", re.S | re.X)


class Scan:
    """What one source declares and uses, as far as the batching cares."""

    def __init__(self, path):
        self.path = path
        self.declared = {}        # name -> kinds: "int", "ext", "cls", "using:<target>", "alias:<target>"
        self.uses = set()         # identifiers not after ".", "->" or "::"
        self.directives = set()   # namespaces of `using namespace` outside function bodies
        self.macros = []          # names the file #defines
        self.alone = None         # why the file must be compiled alone, or None


def tokenize(text, scan):
    """Tokens of the file without comments, literals and preprocessor lines
    (which are noted in scan)."""
    tokens = []
    pos = 0
    line_start = True
    defined = []          # macros #defined or #undef'd so far
    pragma_depth = 0
    n = len(text)
    while pos < n:
        if line_start:
            m = re.match(r"[ \t]*#", text[pos:pos + 256])
            if m:
                end = pos
                while True:
                    nl = text.find("\n", end)
                    if nl < 0:
                        nl = n
                    if nl > 0 and text[nl - 1] == "\\" and nl < n:
                        end = nl + 1
                        continue
                    break
                directive = re.sub(r"/\*.*?\*/|//.*", "", text[pos:nl].replace("\\\n", " "))
                words = directive.strip()[1:].split()
                if words:
                    if words[0] == "include":
                        # A header that an earlier file of the batch included
                        # is not read again (include guards), so it would
                        # never see the macro. A library's header (<...>)
                        # knows none of the project's own KOVRELD_ macros.
                        system = len(words) > 1 and words[1].startswith("<")
                        if any(not (system and m.startswith("KOVRELD_")) for m in defined) and \
                                scan.alone is None:
                            scan.alone = MACRO_REASON
                    elif words[0] in ("define", "undef") and len(words) > 1:
                        name = re.match(r"[A-Za-z_][A-Za-z_0-9]*", words[1])
                        if name:
                            defined.append(name.group(0))
                            if words[0] == "define":
                                scan.macros.append(name.group(0))
                    elif words[0] == "pragma":
                        if words[1:3] == ["GCC", "diagnostic"] or words[1:3] == ["clang", "diagnostic"]:
                            if words[3:4] == ["push"]:
                                pragma_depth += 1
                            elif words[3:4] == ["pop"]:
                                pragma_depth -= 1
                            elif pragma_depth <= 0 and scan.alone is None:
                                scan.alone = "a #pragma outside a diagnostic push/pop"
                        elif words[1:2] != ["once"] and scan.alone is None:
                            scan.alone = "a #pragma other than a diagnostic one"
                pos = nl
                line_start = False
                continue
        m = TOKEN_RE.match(text, pos)
        kind = m.lastgroup
        if kind == "raw":
            end = text.find(")" + m.group("delim") + '"', m.end())
            if end < 0:
                scan.alone = scan.alone or "an unterminated raw string"
                return tokens
            tokens.append(("str", '""'))
            line_start = False
            pos = end + len(m.group("delim")) + 2
            continue
        pos = m.end()
        if kind == "nl":
            line_start = True
            continue
        if kind in ("ws", "lcomment"):
            continue
        if kind == "bcomment":
            if "\n" in m.group(0):
                line_start = False
            continue
        line_start = False
        if kind in ("str", "chr"):
            tokens.append(("str", '""'))
        elif kind == "num":
            tokens.append(("num", m.group(0)))
        elif kind == "id":
            tokens.append(("id", m.group(0)))
        else:
            tokens.append(("p", m.group(0)))
    if pragma_depth != 0 and scan.alone is None:
        scan.alone = "unbalanced #pragma diagnostic push/pop"
    return tokens


def strip_prefixes(head):
    """The statement without attributes and template headers."""
    out = []
    i = 0
    while i < len(head):
        t = head[i]
        if t == ("p", "[") and i + 1 < len(head) and head[i + 1] == ("p", "["):
            i = skip_group(head, i) + 1
            continue
        if t[0] == "id" and t[1] in ("alignas", "__attribute__", "__declspec") and \
                i + 1 < len(head) and head[i + 1] == ("p", "("):
            i = skip_group(head, i + 1) + 1
            continue
        if t == ("id", "template") and i + 1 < len(head) and head[i + 1] == ("p", "<"):
            depth = 0
            i += 1
            while i < len(head):
                if head[i] == ("p", "<"):
                    depth += 1
                elif head[i] == ("p", ">"):
                    depth -= 1
                    if depth == 0:
                        break
                elif head[i] == ("p", "("):
                    i = skip_group(head, i)
                i += 1
            i += 1
            continue
        out.append(t)
        i += 1
    return out


def skip_group(tokens, i):
    """Index of the bracket closing the one at tokens[i] ("(" or "[")."""
    opening = tokens[i][1]
    closing = {"(": ")", "[": "]", "{": "}"}[opening]
    depth = 0
    while i < len(tokens):
        if tokens[i] == ("p", opening):
            depth += 1
        elif tokens[i] == ("p", closing):
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return len(tokens) - 1


def qualified(head, i):
    """The name ending at head[i] with the X:: qualifiers before it."""
    name = head[i][1]
    while i >= 2 and head[i - 1] == ("p", "::") and head[i - 2][0] == "id":
        name = head[i - 2][1] + "::" + name
        i -= 2
    return name


def is_name(t):
    return t[0] == "id" and t[1] not in KEYWORDS


def declarations(head, ends_with_body, internal):
    """What a namespace-scope statement (or the head of a braced part,
    ends_with_body) declares: ([(name, kind)], directive, enum_body).
    kind is "int" for a name of internal linkage (internal: the statement
    stands in an unnamed namespace), "cls" for a class, "ext" for other
    names of external linkage, "using:<target>" or "alias:<target>";
    directive the namespace of a `using namespace`; enum_body whether the
    braces hold the enumerators of an unscoped enum."""
    head = strip_prefixes(head)
    while head and head[0] == ("p", ";"):
        head = head[1:]
    if not head:
        return [], None, False
    first = head[0]
    if first == ("id", "using"):
        if len(head) > 1 and head[1] == ("id", "namespace"):
            return [], "".join(t[1] for t in head[2:]), False
        if ("p", "=") in head and len(head) > 1 and head[1][0] == "id":
            return [(head[1][1], "int" if internal else "cls")], None, False
        names = [t for t in head[1:] if t[0] == "id" and t[1] != "typename"]
        if names:
            target = "".join(t[1] for t in head[1:] if t[1] != "typename")
            return [(names[-1][1], "using:" + target)], None, False
        return [], None, False
    if first == ("id", "namespace"):
        # namespace alias: namespace fs = boost::filesystem;
        if len(head) > 3 and head[2] == ("p", "=") and head[1][0] == "id":
            return [(head[1][1], "alias:" + "".join(t[1] for t in head[3:]))], None, False
        return [], None, False
    if first == ("id", "static_assert"):
        return [], None, False
    if first[0] == "id" and first[1] not in KEYWORDS and len(head) > 1 and head[1] == ("p", "("):
        return [], None, False  # a macro at namespace scope: TEST(...), INSTANTIATE_...(...)
    if first == ("id", "extern"):
        if not ends_with_body:
            return [], None, False  # declares what another file defines
        head = [t for t in head[1:] if t[0] != "str"]
        if not head:
            return [], None, False
    words = [t[1] for t in head if t[0] == "id"]
    linkage = "int" if internal or "static" in words else "ext"
    # a const variable at namespace scope has internal linkage
    var_linkage = "int" if ("const" in words or "constexpr" in words) and "extern" not in words else linkage
    if first == ("id", "typedef"):
        kind = "int" if internal else "cls"
        for i in range(len(head) - 3):
            if head[i] == ("p", "(") and head[i + 1] == ("p", "*") and is_name(head[i + 2]):
                return [(head[i + 2][1], kind)], None, False
        names = [t for t in head if is_name(t)]
        return ([(names[-1][1], kind)] if names else []), None, False
    # class, struct, union, enum: a definition when its body follows
    for i, t in enumerate(head):
        if t in (("p", "("), ("p", "=")):
            break
        if t[0] == "id" and t[1] in CLASS_KEYS:
            j = i + 1
            scoped = False
            if t[1] == "enum" and j < len(head) and head[j][1] in ("class", "struct"):
                j += 1
                scoped = True
            while j < len(head) and head[j] == ("p", "["):
                j = skip_group(head, j) + 1
            rest = head[j + 1:] if j < len(head) else []
            enum_body = t[1] == "enum" and not scoped and ends_with_body
            kind = "int" if internal else "cls"
            if j >= len(head) and ends_with_body:
                return [], None, enum_body  # unnamed: struct { ... } x; enum { A, B };
            definition = ends_with_body and (not rest or rest[0] in (("p", ":"), ("id", "final")))
            if is_name(head[j]) and definition:
                return [(qualified(head, j), kind)], None, enum_body
            if j + 1 >= len(head) and not ends_with_body:
                return [], None, False  # forward declaration
            break
    # operators: the parameters are part of the name
    for i, t in enumerate(head):
        if t == ("id", "operator"):
            j = i + 1
            if j < len(head) and head[j] == ("p", "("):
                j += 2  # operator()
            while j < len(head) and head[j] != ("p", "("):
                j += 1
            params = head[j:skip_group(head, j) + 1] if j < len(head) else []
            name = "".join(x[1] for x in head[i:j]) + "".join(x[1] for x in params)
            prefix = qualified(head, i - 2) + "::" if i >= 2 and head[i - 1] == ("p", "::") else ""
            return [(prefix + name, linkage)], None, False
    # functions and variables
    names = []
    functions = set()
    depth = 0
    angle = 0
    after_init = False
    last = None
    i = 0
    while i < len(head):
        t = head[i]
        if t in (("p", "("), ("p", "[")):
            if depth == 0 and angle == 0 and not after_init and last is not None:
                names.append(last)
                last = None
                if t == ("p", "("):
                    functions.add(names[-1])
                    if ends_with_body:
                        break  # a function definition: the rest is parameters and initializers
                    after_init = True  # parameters, or the initializer
            depth += 1
        elif t in (("p", ")"), ("p", "]")):
            depth -= 1
        elif depth == 0 and t == ("p", "<") and not after_init:
            angle += 1
        elif depth == 0 and t == ("p", ">") and not after_init and angle > 0:
            angle -= 1
        elif depth == 0 and angle == 0 and t == ("p", "="):
            if last is not None and not after_init:
                names.append(last)
            last = None
            after_init = True
        elif depth == 0 and angle == 0 and t == ("p", ","):
            if last is not None and not after_init:
                names.append(last)
            last = None
            after_init = False
        elif depth == 0 and angle == 0 and is_name(t) and not after_init:
            if last is not None and ANNOTATION_RE.fullmatch(t[1]) and \
                    i + 1 < len(head) and head[i + 1] == ("p", "("):
                i = skip_group(head, i + 1) + 1  # an annotation: x GUARDED_BY(cs)
                continue
            last = qualified(head, i)
        i += 1
    if last is not None and not after_init:
        names.append(last)
    return [(n, linkage if n in functions else var_linkage) for n in names if n], None, False


def scan_file(path, text=None, renamed=()):
    scan = Scan(path)
    if text is None:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    tokens = tokenize(text, scan)
    prev = None
    for t in tokens:
        if t[0] == "id" and prev not in (("p", "."), ("p", "->"), ("p", "::")) and t[1] not in KEYWORDS:
            scan.uses.add(t[1])
        prev = t
    stack = []          # "ns", "anon" (unnamed namespace), "body" or "enum"
    head = []
    for t in tokens:
        top = stack[-1] if stack else "ns"
        if top == "body":
            if t == ("p", "{"):
                stack.append("body")
            elif t == ("p", "}"):
                stack.pop()
            continue
        internal = "anon" in stack
        if top == "enum":
            if t == ("p", "{"):
                stack.append("body")
            elif t == ("p", "}"):
                stack.pop()
                head = []
            elif t == ("p", ","):
                head = []
            elif is_name(t) and not head:
                declare(scan, t[1], "int" if internal else "cls")
                head = [t]
            else:
                head.append(t)
            continue
        if t == ("p", "{"):
            words = [x[1] for x in head if x[0] == "id"]
            if words[:1] == ["namespace"] or words[:2] == ["inline", "namespace"]:
                stack.append("anon" if words in (["namespace"], ["inline", "namespace"]) else "ns")
            elif words == ["extern"] and all(x[0] in ("id", "str") for x in head):
                stack.append("ns")
            else:
                found, _, enum_body = declarations(head, True, internal)
                for name, kind in found:
                    declare(scan, name, kind)
                stack.append("enum" if enum_body else "body")
            head = []
        elif t == ("p", "}"):
            if not stack:
                scan.alone = scan.alone or "unbalanced braces"
                return scan
            stack.pop()
            head = []
        elif t == ("p", ";"):
            found, directive, _ = declarations(head, False, internal)
            for name, kind in found:
                declare(scan, name, kind)
            if directive:
                scan.directives.add(directive)
            head = []
        else:
            head.append(t)
    if stack:
        scan.alone = scan.alone or "unbalanced braces"
    for name in renamed:
        scan.declared.pop(name, None)
        scan.uses.discard(name)
    return scan


def declare(scan, name, kind):
    scan.declared.setdefault(name, set()).add(kind)


def clash(a, b, exempt=frozenset()):
    """A name that keeps a and b out of one batch, or None: one that both
    declare (unless both name one entity: the same using-declaration or
    alias), or one that either declares and the other refers to without
    qualification. Names in `exempt` (those the library's headers declare),
    when of external linkage, are one entity wherever they are defined."""
    def shared(name, kinds):
        return name in exempt and kinds <= {"ext", "cls"}
    for name, kinds in a.declared.items():
        other = b.declared.get(name)
        if other is None:
            continue
        both = kinds | other
        if len(both) == 1 and next(iter(both)).startswith(("using:", "alias:")):
            continue
        if shared(name, both):
            continue
        return name
    for x, y in ((a, b), (b, a)):
        for name, kinds in x.declared.items():
            # X::y defines a member declared elsewhere: not found unqualified
            if "::" in name or shared(name, kinds):
                continue
            # A namespace alias binds no call to another overload: where the
            # other file means another namespace by the name, the compiler
            # reports the clash.
            if all(k.startswith("alias:") for k in kinds):
                continue
            if name in y.uses and name not in y.declared:
                return name
    return None


def chain_order(scans):
    """The batch's files in an order where each file's directives include
    those of every file before it, or None when there is none."""
    ordered = sorted(scans, key=lambda s: (len(s.directives), s.path))
    for x, y in zip(ordered, ordered[1:]):
        if not x.directives <= y.directives:
            return None
    return ordered


def pack(scans, limit, lines, exempt=frozenset()):
    """Batches of at most `limit` lines (a larger source is one of its own),
    as even as the clashes allow: as many batches as the lines need, the
    largest source first into the least full batch it fits, a new batch
    only for a source that fits none."""
    total = sum(lines[s.path] for s in scans)
    batches = [[] for _ in range(max(1, -(-total // limit)))]
    load = [0] * len(batches)
    for s in sorted(scans, key=lambda s: (-lines[s.path], s.path)):
        for n in sorted(range(len(batches)), key=lambda n: (load[n], n)):
            batch = batches[n]
            if batch and load[n] + lines[s.path] > limit:
                continue
            if any(clash(s, x, exempt) for x in batch):
                continue
            if chain_order(batch + [s]) is None:
                continue
            break
        else:
            batches.append([])
            load.append(0)
            n = len(batches) - 1
        batches[n].append(s)
        load[n] += lines[s.path]
    return [chain_order(b) for b in batches if b]


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def cmake_list(items):
    return " ".join('"%s"' % i for i in items)


def header_names(headers):
    """Every identifier of the given headers."""
    names = set()
    for path in headers:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        names.update(t[1] for t in tokenize(text, Scan(path)) if t[0] == "id")
    return names


def run(files, out, prefix, limit, renamed, solo, headers=()):
    exempt = header_names(headers)
    lines = {}
    scans = []
    alone = []
    for path in sorted(os.path.abspath(f) for f in files):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines[path] = text.count("\n") + 1
        scan = scan_file(path, text, renamed)
        if os.path.basename(path) in solo:
            scan.alone = "listed as compiled alone"
        if scan.alone:
            alone.append((path, scan.alone))
        else:
            scans.append(scan)
    batches = pack(scans, limit, lines, exempt)
    # A batch of one is a source compiled alone, under its own name.
    for b in batches:
        if len(b) == 1:
            alone.append((b[0].path, None))
    batches = [b for b in batches if len(b) > 1]
    os.makedirs(out, exist_ok=True)
    names = []
    for n, batch in enumerate(batches):
        body = ["// Generated by cmake/unity_batches.py; compiled as one unit. A name",
                "// clash reported here means the scan missed one: put the file on the",
                "// SOLO list of its kovreld_unity_sources call (cmake/KovreldUnity.cmake).", ""]
        for s in batch:
            stem = os.path.splitext(os.path.basename(s.path))[0]
            for name in renamed:
                body.append("#define %s kovreld_fuzz_%s" % (name, stem))
            body.append('#include "%s"' % s.path)
            for name in list(renamed) + sorted(set(s.macros)):
                body.append("#undef %s" % name)
        name = os.path.join(out, "%s_%d.cpp" % (prefix, n))
        write_if_changed(name, "\n".join(body) + "\n")
        names.append(name)
    for stale in os.listdir(out):
        path = os.path.join(out, stale)
        if re.fullmatch(re.escape(prefix) + r"_\d+\.cpp", stale) and path not in names:
            os.remove(path)
    cm = ["set(%s_BATCHES %s)" % (prefix, cmake_list(names)),
          "set(%s_ALONE %s)" % (prefix, cmake_list(sorted(p for p, _ in alone))),
          "set(%s_REASONS %s)" % (prefix, cmake_list(sorted("%s: %s" % (os.path.basename(p), r)
                                                           for p, r in alone if r))),
          "set(%s_MACROS %s)" % (prefix, cmake_list(sorted(p for p, r in alone if r == MACRO_REASON)))]
    write_if_changed(os.path.join(out, prefix + ".cmake"), "\n".join(cm) + "\n")
    return batches, alone


SELF_TESTS = [
    # (name, file a, file b, should clash)
    ("same helper in unnamed namespaces",
     "namespace {\nint Helper(int x) { return x; }\n}\n",
     "namespace {\nint Helper(unsigned char c) { return c; }\n}\n", True),
    ("a helper the other file calls unqualified",
     "namespace {\nCKey FixedKey(int n) { return CKey(); }\n}\n",
     "#include \"key.h\"\nTEST(A, B) { CKey k = FixedKey(3); }\n", True),
    ("member calls are not unqualified uses",
     "static int Size() { return 1; }\n",
     "TEST(A, B) { std::vector<int> v; EXPECT_EQ(v.size(), 0u); x->Size(); y.Size(); }\n", False),
    ("fixtures of different names",
     "namespace {\nclass AlphaTest : public ::testing::Test {\n};\n}\nTEST_F(AlphaTest, X) {}\n",
     "namespace {\nclass BetaTest : public ::testing::Test {\n};\n}\nTEST_F(BetaTest, X) {}\n", False),
    ("fixtures of one name",
     "class WalletTest : public ::testing::Test {\n};\n",
     "namespace {\nstruct WalletTest {\n};\n}\n", True),
    ("the same using-declaration twice",
     "using testutil::CLogCapture;\n", "using testutil::CLogCapture;\n", False),
    ("one name from two namespaces",
     "using testutil::CLogCapture;\n", "using txtest::CLogCapture;\n", True),
    ("constants and arrays",
     "namespace {\nconst int64_t FUZZ_NOW = 1700000000;\nconst char* const apsz[] = {\"a\"};\n}\n",
     "namespace {\nconst int64_t FUZZ_NOW = 2;\n}\n", True),
    ("second declarator",
     "static int a = 1, b = 2;\n", "namespace { int b; }\n", True),
    ("enumerators",
     "namespace {\nenum Kind { KIND_A, KIND_B = 2 };\n}\n", "namespace {\nconst int KIND_B = 3;\n}\n", True),
    ("names inside function bodies and classes are local",
     "namespace {\nvoid F() { int nCount = 0; (void)nCount; }\nstruct S { int nCount; };\n}\n",
     "namespace {\nvoid G() { int nCount = 1; (void)nCount; }\n}\n", False),
    ("comments and strings hide nothing and add nothing",
     "// void Helper();\nconst char* psz = \"Helper(\";\n/* int Helper; */\n",
     "static void Helper() {}\n", False),
    ("operators on different types",
     "namespace {\nbool operator==(const A& x, const A& y) { return true; }\n}\n",
     "namespace {\nbool operator==(const B& x, const B& y) { return true; }\n}\n", False),
    ("template helpers",
     "namespace {\ntemplate <typename T, int N = 3>\nstd::vector<T> Repeat(const T& t) { return {}; }\n}\n",
     "namespace {\ntemplate <typename T>\nT Repeat(T t, int n) { return t; }\n}\n", True),
    ("raw strings",
     "const char* psz = R\"(void Hidden() {)\";\n", "static void Hidden() {}\n", False),
    ("a variable initialised in brackets",
     "namespace {\nconst CService ONION_DEST(std::string(\"x\") + \":9050\");\n}\n",
     "static CService Other() { return CService(); }\n", False),
    ("an upper-case function name",
     "namespace {\nCScript P2SH(const CScript& redeem) { return redeem; }\n}\n",
     "static CScript P2SH(const CScript& s, int n) { return s; }\n", True),
    ("a lock annotation",
     "static int nCount GUARDED_BY(cs) = 0;\n", "static int F() { return nCount; }\n", True),
    ("namespace aliases",
     "namespace fs = boost::filesystem;\n", "void F() { namespace fs = boost::filesystem; fs::path p; }\n", False),
    ("digit separators",
     "const int64_t nBig = 1'000'000;\nstatic int Tail() { return 0; }\n", "static int Tail2() { return 0; }\n", False),
]


def self_test():
    failures = 0
    for name, a, b, expected in SELF_TESTS:
        sa = scan_file("a.cpp", a)
        sb = scan_file("b.cpp", b)
        got = clash(sa, sb) is not None
        if sa.alone or sb.alone or got != expected:
            failures += 1
            print("FAIL %s: clash %s, expected %s (a: %s %s; b: %s %s)" % (
                name, got, expected, sorted(sa.declared), sa.alone, sorted(sb.declared), sb.alone))
    # Files kept alone, and the directive order within a batch.
    cases = [
        ("#define X 1\n#include \"a.h\"\n", MACRO_REASON),
        # a header that an earlier file of the batch included never sees X
        ("#include \"a.h\"\n#define X 1\n#include \"b.h\"\n", MACRO_REASON),
        ("#include <a.h>\n#undef X\n#include <b.h>\n", MACRO_REASON),
        ("#include <a.h>\n#if defined(__SANITIZE_ADDRESS__)\n#define KOVRELD_LEAKS 1\n#endif\n"
         "#ifdef KOVRELD_LEAKS\n#include <sanitizer/lsan_interface.h>\n#endif\n", None),
        ("#include \"a.h\"\n#define KOVRELD_X 1\n#include \"b.h\"\n", MACRO_REASON),
        ("#include \"a.h\"\n#pragma GCC diagnostic ignored \"-Wfoo\"\n", "a #pragma outside a diagnostic push/pop"),
        ("#include \"a.h\"\n#pragma GCC diagnostic push\n#pragma GCC diagnostic ignored \"-Wx\"\n"
         "#pragma GCC diagnostic pop\n#define Y 2\n", None),
        ("namespace {\nvoid F() {\n}\n", "unbalanced braces"),
    ]
    for text, expected in cases:
        got = scan_file("c.cpp", text).alone
        if got != expected:
            failures += 1
            print("FAIL %r: alone %r, expected %r" % (text, got, expected))
    # A library's function that its header declares is one entity in every
    # file; a static function of the same name is not.
    exempt = {"GetArg"}
    lib = scan_file("util.cpp", "std::string GetArg(const std::string& s) { return s; }\n")
    user = scan_file("init.cpp", "void Init() { GetArg(\"-x\"); }\n")
    own = scan_file("main.cpp", "static std::string GetArg(int n) { return \"\"; }\n")
    if clash(lib, user, exempt) or not clash(lib, user) or not clash(own, user, exempt):
        failures += 1
        print("FAIL names the headers declare")
    x = scan_file("x.cpp", "using namespace json;\n")
    y = scan_file("y.cpp", "static int Y;\n")
    z = scan_file("z.cpp", "using namespace txtest;\n")
    order = chain_order([x, y])
    if order is None or [s.path for s in order] != ["y.cpp", "x.cpp"] or chain_order([x, z]) is not None:
        failures += 1
        print("FAIL directive order")
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for stem, text in (("a_tests", "namespace {\nint Shared() { return 1; }\n}\n"),
                           ("b_tests", "namespace {\nint Shared() { return 2; }\n}\n"),
                           ("c_tests", "#include \"c.h\"\n#define HELPER 1\nstatic int C() { return HELPER; }\n"),
                           ("d_tests", "int LLVMFuzzerTestOneInput() { return 0; }\n")):
            path = os.path.join(tmp, stem + ".cpp")
            with open(path, "w") as f:
                f.write(text)
            files.append(path)
        # a and b clash; the four share two batches evenly
        batches, alone = run(files, os.path.join(tmp, "out"), "t", 1000, ["LLVMFuzzerTestOneInput"], [])
        got = sorted(sorted(os.path.basename(s.path) for s in b) for b in batches)
        if got != [["a_tests.cpp", "c_tests.cpp"], ["b_tests.cpp", "d_tests.cpp"]] or alone:
            failures += 1
            print("FAIL packing: %s, alone %s" % (got, alone))
        with open(os.path.join(tmp, "out", "t_0.cpp")) as f:
            text = f.read()
        with open(os.path.join(tmp, "out", "t_1.cpp")) as f:
            text += f.read()
        if "#undef HELPER" not in text or "#define LLVMFuzzerTestOneInput kovreld_fuzz_d_tests" not in text:
            failures += 1
            print("FAIL batch text:\n" + text)
        # the lines are spread, not the first batches filled: seven sources
        # of two lines, room for six lines a batch: three batches of 3, 2 and
        # 2 (first fit made 3, 3 and 1)
        even = []
        for n in range(7):
            path = os.path.join(tmp, "e%d.cpp" % n)
            with open(path, "w") as f:
                f.write("static int E%d() { return %d; }\n" % (n, n))
            even.append(path)
        batches, alone = run(even, os.path.join(tmp, "even"), "e", 6, [], [])
        if sorted(len(b) for b in batches) != [2, 2, 3] or alone:
            failures += 1
            print("FAIL spread batches: %s" % [len(b) for b in batches])
    total = len(SELF_TESTS) + len(cases) + 5
    print("unity_batches self-test: %d of %d cases passed" % (total - failures, total))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--out")
    parser.add_argument("--prefix")
    parser.add_argument("--lines", type=int, default=14000)
    parser.add_argument("--rename", action="append", default=[])
    parser.add_argument("--solo", action="append", default=[])
    parser.add_argument("--headers", nargs="*", default=[],
                        help="headers declaring the names of external linkage the files define")
    parser.add_argument("--explain", action="store_true", help="print the batches")
    parser.add_argument("files", nargs="*")
    opts = parser.parse_args()
    if opts.self_test:
        return self_test()
    if not opts.out or not opts.prefix:
        parser.error("--out and --prefix are needed")
    batches, alone = run(opts.files, opts.out, opts.prefix, opts.lines, opts.rename, opts.solo, opts.headers)
    if opts.explain:
        for n, b in enumerate(batches):
            print("batch %d: %s" % (n, " ".join(os.path.basename(s.path) for s in b)))
        for p, r in alone:
            print("alone: %s%s" % (os.path.basename(p), " (%s)" % r if r else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
