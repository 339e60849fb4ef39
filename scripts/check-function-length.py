#!/usr/bin/env python3
"""Checks that no function in src/ is longer than the limit.

    python3 scripts/check-function-length.py [--src DIR] [--limit N]
    python3 scripts/check-function-length.py --self-test

A function's length is the number of lines from the line of its body's
opening brace to the line of its closing brace, both counted: a body of
`{`, one statement and `}` on three lines is 3 lines; a body opened and
closed on one line is 1. The header (return type, name, parameters,
a constructor's initializer list) is not counted.

Every function body in src/*.cpp and src/*.h is measured: each function
defined at namespace or class scope (the classes of `static struct X {...} x;`,
`typedef struct {...} Y;` and `struct alignas(N) Z` included), and each
lambda outside a function body (assigned to a variable, in a data table, a
member's initializer, a default argument), named `lambda in <what it
initializes>` and placed at its `[`. A lambda or local class inside a
function counts as part of that function; a function-try-block is one body,
from its `try` block's brace to its last handler's. Comments, string and
character literals (not digit separators: `1'000`) and preprocessor lines
are ignored when braces are matched. A brace initializer at namespace or
class scope (`const T table[] = {...};`) and an enumeration are data, not
functions, and are not measured themselves. An explicit specialisation
(`template <> int K<int>() {...}`) is a function like any other, named
with its template arguments.

Each function longer than the limit is listed (file:line of its header,
name, length), longest first; the exit status is 1 if any is listed.
ALLOWED names the functions that may stay longer, each with its reason:
only a table of data written as code belongs there.
"""

import argparse
import importlib.util
import io
import os
import re
import sys
import tempfile

LIMIT = 120

# (file name, function name) -> why it may be longer than the limit.
ALLOWED = {
    ("script.cpp", "GetOpName"):
        "a table of data: one `case` line per opcode mapping it to its printed name; cutting it "
        "would split one table in two without naming a step",
}

SOURCE_EXTENSIONS = (".h", ".cpp")


def _load_comment_stripper():
    # The layer checker already strips comments and blanks literals
    # (raw strings included); one stripper serves both checks.
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location("check_layers", os.path.join(here, "check-layers.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.strip_comments


strip_comments = _load_comment_stripper()


def blank_preprocessor(text):
    """Blanks preprocessor lines (with their continuation lines), newlines kept."""
    out = []
    continued = False
    for line in text.split("\n"):
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.rstrip().endswith("\\")
        out.append(" " * len(line) if directive else line)
    return "\n".join(out)


LEADING_TEMPLATE = re.compile(r"^template\s*<")
# What may stand before a class key or a namespace without changing what
# the braces open: specifiers, and the access label that ends a section.
SPECIFIER = re.compile(r"(?:static|inline|constexpr|const|volatile|typedef|thread_local|extern|friend|mutable)\b\s*")
ACCESS_LABEL = re.compile(r"(?:[\w:]+\s+)?(?:public|private|protected)\s*:(?!:)\s*")
CLASS_KEY = re.compile(r"(class|struct|union|enum(?:\s+(?:class|struct)\b)?)\b\s*")
# A class's name, after the attribute macros that may stand before it
# (`class LOCKABLE CMutex`).
CLASS_NAME = re.compile(r"(?:(?:::\s*)?[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*\s*)+")
ATTRIBUTE = re.compile(r"\[\[|\b(?:alignas|__attribute__|__declspec)\s*\(")
CATCH = re.compile(r"\s*catch\s*\(")
OPEN_BRACE = re.compile(r"\s*\{")
OPEN_PAREN = re.compile(r"\s*\(")
# After a lambda's captures and parameters: its specifiers and trailing
# return type, up to the brace of its body.
LAMBDA_TAIL = re.compile(r"\s*(?:(?:mutable|constexpr|noexcept(?:\s*\([^()]*\))?)\s*)*(?:->[^{};]*?)?\{")


def _match(code, open_pos, opening, closing):
    """Position of the bracket that closes the one at open_pos (the end if none)."""
    depth = 0
    for j in range(open_pos, len(code)):
        if code[j] == opening:
            depth += 1
        elif code[j] == closing:
            depth -= 1
            if depth == 0:
                return j
    return len(code) - 1


def _match_brace(code, open_pos):
    return _match(code, open_pos, "{", "}")


def _blank_attributes(decl):
    """`decl` with its attributes (`[[...]]`, `alignas(...)`, `__attribute__((...))`)
    blanked, offsets and newlines kept: `struct alignas(16) S` is a class head."""
    out = list(decl)
    for m in ATTRIBUTE.finditer(decl):
        if m.group(0) == "[[":
            close = _match(decl, m.start(), "[", "]")
        else:
            close = _match(decl, m.end() - 1, "(", ")")
        for k in range(m.start(), close + 1):
            if out[k] != "\n":
                out[k] = " "
    return "".join(out)


def _strip_template_head(decl):
    """`template <...> rest` -> `rest` (angle brackets balanced outside parentheses,
    so a default argument `(N > 4)` does not close the list)."""
    if not LEADING_TEMPLATE.match(decl):
        return decl
    depth = 0
    i = 0
    while i < len(decl):
        c = decl[i]
        if c == "(":
            i = _match(decl, i, "(", ")")
        elif c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
            if depth == 0:
                return _strip_template_head(decl[i + 1:].lstrip())
        i += 1
    return decl


def _scope_kind(decl):
    """What the braces after a declaration open, if not a function or data:
    "body" for a namespace, a class, struct or union (whose functions count),
    "enum" for an enumeration, None otherwise. `struct X f()` (a function
    returning a struct) is not a class head: a class key is followed by at
    most its name, `final` and its bases."""
    d = _strip_template_head(_blank_attributes(decl).strip())
    while True:
        m = ACCESS_LABEL.match(d) or SPECIFIER.match(d)
        if not m or not m.end():
            break
        d = d[m.end():]
    if re.match(r"namespace\b[\w\s:]*$", d) or re.match(r'"C(?:\+\+)?"\s*$', d):
        return "body"  # `extern "C" {` lost its `extern` to the specifiers
    m = CLASS_KEY.match(d)
    if not m:
        return None
    rest = d[m.end():]
    name = CLASS_NAME.match(rest)
    if name:
        rest = rest[name.end():]
        if rest.startswith("<"):  # a specialization's arguments
            depth = 0
            for i, c in enumerate(rest):
                depth += c == "<"
                depth -= c == ">"
                if depth == 0:
                    rest = rest[i + 1:].lstrip()
                    break
    rest = re.sub(r"^final\b\s*", "", rest)
    if rest and not (rest.startswith(":") and not rest.startswith("::")):
        return None
    return "enum" if m.group(1).startswith("enum") else "body"


def _template_args_start(head):
    """Offset of the `<` that opens the template argument list closing
    `head` (which ends with `>`), or None when the angle brackets do not
    balance."""
    depth = 0
    for j in range(len(head) - 1, -1, -1):
        depth += head[j] == ">"
        depth -= head[j] == "<"
        if depth == 0:
            return j
    return None


def _function_name(decl):
    """(name, offset of its parameter list in `decl`) of a declaration, or
    (None, None) if it has none (then the braces open data, not a function body)."""
    whole = decl
    decl = _strip_template_head(decl)
    skipped = len(whole) - len(decl)
    depth = 0
    for i, c in enumerate(decl):
        if c == "(" and depth == 0 and ("operator" in decl[:i] or decl.count("<", 0, i) <= decl.count(">", 0, i)):
            head = decl[:i].rstrip()
            args = ""
            if head.endswith(">") and "operator" not in head:
                # An explicit specialisation names its template arguments:
                # `K<int>` of `template <> int K<int>()`.
                opened = _template_args_start(head)
                if opened is not None:
                    head, args = head[:opened].rstrip(), re.sub(r"\s+", "", head[opened:])
            m = re.search(r"((?:[A-Za-z_~][\w]*\s*::\s*)*(?:operator\s*(?:\(\)|[^\s\w(]+|[\w\s:<>]+?)|~?[A-Za-z_]\w*))$", head)
            if not m:
                return None, None
            name = re.sub(r"\s+", "", m.group(1)) + args
            before = head[:m.start()]
            if "=" in before:  # `auto f = [](...)`, `T x = T(...)`: an initializer
                return None, None
            return name, skipped + i
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == "=" and depth == 0 and "operator" not in decl[:i]:
            return None, None
    return None, None


def _declared_name(decl):
    """The name a declaration or initializer declares (`table` of
    `const T table[] = {`, `f` of `auto f = []`), for naming its lambdas."""
    decl = _strip_template_head(_blank_attributes(decl).strip())
    depth = 0
    for i, c in enumerate(decl):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "=" and depth == 0:
            decl = decl[:i]
            break
    decl = re.sub(r"(?:\s*\[[^\]]*\])+\s*$", "", decl.rstrip())
    m = re.search(r"((?:[A-Za-z_]\w*\s*::\s*)*[A-Za-z_]\w*)\s*[({]?$", decl)
    return re.sub(r"\s+", "", m.group(1)) if m else "?"


def _has_ctor_initializers(decl):
    """True if the declaration's parameter list is followed by a member
    initializer list (`) : member(...)`), whose members may be brace-initialized."""
    depth, closed = 0, False
    i = 0
    while i < len(decl):
        c = decl[i]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            closed = depth == 0
        elif closed and depth == 0 and c == ":" and decl[i:i + 2] != "::" and decl[i - 1:i + 1] != "::":
            return True
        i += 1
    return False


def _lambdas(code, start, end, owner, found):
    """Measures each lambda in code[start:end], text outside any function body
    (an initializer, a data table, a default argument, a constructor's
    initializer list); a lambda inside a lambda counts in the outer one.
    A `[` opens a lambda where no operand comes before it (`a[i]`, `f()[0]`
    and `operator[]` are subscripts) and a body follows its captures and
    parameters."""
    j = start
    while j < end:
        if code[j] != "[":
            j += 1
            continue
        if code.startswith("[[", j):  # an attribute
            j = _match(code, j, "[", "]") + 1
            continue
        k = j - 1
        while k >= 0 and code[k].isspace():
            k -= 1
        if k >= 0 and (code[k].isalnum() or code[k] in "_)]\"'"):
            j += 1
            continue
        after = _match(code, j, "[", "]") + 1
        params = OPEN_PAREN.match(code, after)
        if params:
            after = _match(code, params.end() - 1, "(", ")") + 1
        tail = LAMBDA_TAIL.match(code, after)
        if not tail or tail.end() > end:
            j += 1
            continue
        open_pos = tail.end() - 1
        close = _match_brace(code, open_pos)
        found.append((code.count("\n", 0, j) + 1, "lambda in " + owner, code.count("\n", open_pos, close) + 1))
        j = close + 1


def _function_try_end(code, close, end):
    """The closing brace of the last handler of a function-try-block whose
    try block closes at `close`: the handlers are part of the function."""
    while True:
        m = CATCH.match(code, close + 1, end)
        if not m:
            return close
        body = OPEN_BRACE.match(code, _match(code, m.end() - 1, "(", ")") + 1, end)
        if not body:
            return close
        close = _match_brace(code, body.end() - 1)


def functions_in(text):
    """[(line of its name, name, length in lines)] of every function in a C++
    text, and of every lambda outside a function body (line of its `[`)."""
    code = blank_preprocessor(strip_comments(text)[1])
    found = []

    def scan(start, end):
        decl_start = start
        paren = 0
        i = start
        while i < end:
            c = code[i]
            if c in "([":
                paren += 1
            elif c in ")]":
                paren -= 1
            elif c in ";}" and paren == 0:
                _lambdas(code, decl_start, i, _declared_name(code[decl_start:i]), found)
                decl_start = i + 1
            elif c == "{" and paren == 0:
                decl = code[decl_start:i]
                close = _match_brace(code, i)
                stripped = decl.strip()
                kind = _scope_kind(stripped)
                if kind == "body":
                    scan(i + 1, close)  # a namespace or class body: its functions count
                    decl_start = close + 1
                    i = close + 1
                    continue
                if kind == "enum":
                    _lambdas(code, decl_start, close + 1, _declared_name(stripped), found)
                    decl_start = close + 1
                    i = close + 1
                    continue
                name, paren_at = _function_name(_blank_attributes(stripped))
                if name is not None and _has_ctor_initializers(stripped) and re.search(r"[\w>]\s*$", stripped):
                    i = close + 1  # `member{...}` in an initializer list: still the header
                    continue
                if name is not None:
                    # Default arguments and the initializer list are the header,
                    # but a lambda there is a body of its own.
                    _lambdas(code, decl_start, i, name, found)
                    if re.search(r"\btry\b\s*(?::(?!:)[\s\S]*)?$", stripped[paren_at:]):
                        close = _function_try_end(code, close, end)
                    header_line = code.count("\n", 0, decl_start + len(decl) - len(decl.lstrip()) + paren_at) + 1
                    length = code.count("\n", i, close) + 1
                    found.append((header_line, name, length))
                else:
                    _lambdas(code, decl_start, close + 1, _declared_name(stripped), found)
                decl_start = close + 1
                i = close + 1
                continue
            i += 1
        _lambdas(code, decl_start, end, _declared_name(code[decl_start:end]), found)

    scan(0, len(code))
    return found


def long_functions(src, limit):
    """Returns [(length, "src/file:line", name, allowed reason or None)], longest first."""
    result = []
    for filename in sorted(os.listdir(src)):
        if not filename.endswith(SOURCE_EXTENSIONS):
            continue
        with open(os.path.join(src, filename), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, name, length in functions_in(text):
            if length > limit:
                short_name = name.split("::")[-1] if (filename, name) not in ALLOWED else name
                reason = ALLOWED.get((filename, name)) or ALLOWED.get((filename, short_name))
                result.append((length, "src/%s:%d" % (filename, line), name, reason))
    result.sort(key=lambda r: (-r[0], r[1]))
    return result


def check(src, limit=LIMIT, out=sys.stdout):
    found = long_functions(src, limit)
    faults = [r for r in found if r[3] is None]
    for length, where, name, reason in found:
        if reason is None:
            print("%s: %s is %d lines (limit %d)" % (where, name, length, limit), file=out)
    for length, where, name, reason in found:
        if reason is not None:
            print("%s: %s is %d lines, allowed: %s" % (where, name, length, reason), file=out)
    if faults:
        print("check-function-length: %d function(s) longer than %d lines" % (len(faults), limit), file=out)
        return 1
    print("check-function-length: passed: no function longer than %d lines" % limit, file=out)
    return 0


def _body(lines):
    return "{\n" + "".join("    x%d();\n" % k for k in range(lines - 2)) + "}\n"


SELF_TEST_CASES = (
    # (name, {file: text}, limit, expected [(where, name, length)] over the limit, exit status)
    ("short functions pass", {
        "a.cpp": "int f(int x)\n" + _body(5) + "namespace {\nvoid g() {}\n}\n",
    }, 5, [], 0),
    ("the limit itself passes, one more line fails", {
        "a.cpp": "void f()\n" + _body(5) + "\nvoid g()\n" + _body(6),
    }, 5, [("src/a.cpp:8", "g", 6)], 1),
    ("members, qualified names, const, templates, operators", {
        "a.h": "class C : public B {\npublic:\n    int Get() const\n" + _body(7)
               + "    bool operator<(const C& o) const\n" + _body(8) + "};\n",
        "a.cpp": "template <typename T = int>\nvoid C::Set(T v)\n" + _body(9)
                 + "enum Net C::GetNet() const\n" + _body(7)
                 + "namespace n { namespace {\nstatic void h() noexcept\n" + _body(10) + "} }\n",
    }, 6, [("src/a.cpp:21", "h", 10), ("src/a.cpp:2", "C::Set", 9), ("src/a.h:11", "operator<", 8),
           ("src/a.cpp:12", "C::GetNet", 7), ("src/a.h:3", "Get", 7)], 1),
    ("braces in comments, strings, characters and macros are not counted", {
        "a.cpp": "#define OPEN {\\\n  {\nvoid f()\n{\n    // }}}\n    /* { */ const char* s = \"}}\";\n"
                 "    char c = '}';\n    auto r = R\"(})\";\n}\nvoid g()\n" + _body(7),
    }, 6, [("src/a.cpp:10", "g", 7)], 1),
    ("data tables and enumerations are not functions", {
        "a.cpp": "static const int table[] = {\n" + "1,\n" * 20 + "};\n"
                 "enum E {\n" + "A,\n" * 20 + "};\n"
                 "enum class F : uint8_t {\n" + "B,\n" * 20 + "};\n",
    }, 5, [], 0),
    ("a lambda outside a function body is measured: at namespace scope, in a table, a member, a default", {
        "a.cpp": "auto f = [](int x) {\n" + "    x++;\n" * 6 + "};\n"
                 "const Cmd table[] = {\n    {\"a\", [](int x) -> int {\n" + "        x++;\n" * 6 + "    }},\n"
                 "    {\"b\", [] { return 1; }},\n};\n"
                 "struct S {\n    std::function<void()> cb = [this]() mutable {\n" + "        x++;\n" * 6
                 + "    };\n};\n"
                 "void g(std::function<void()> h = [] {\n" + "    x++;\n" * 6 + "})\n{\n}\n"
                 "void k()\n{\n    auto l = [] {\n" + "        x++;\n" * 6 + "    };\n}\n",
    }, 7, [("src/a.cpp:40", "k", 10), ("src/a.cpp:1", "lambda in f", 8), ("src/a.cpp:10", "lambda in table", 8),
           ("src/a.cpp:21", "lambda in cb", 8), ("src/a.cpp:30", "lambda in g", 8)], 1),
    ("members of a static, typedef'd or aligned struct are measured; an aligned class is no function", {
        "a.h": "static struct X {\n    void f()\n" + _body(7) + "} x;\n"
               "typedef struct {\n    int g()\n" + _body(7) + "} Y;\n"
               "struct alignas(16) Z {\n    int a;\n    int b;\n    void h()\n" + _body(7) + "};\n"
               "class LOCKABLE W : public B {\n    void k()\n" + _body(7) + "};\n",
    }, 6, [("src/a.h:12", "g", 7), ("src/a.h:2", "f", 7), ("src/a.h:24", "h", 7), ("src/a.h:34", "k", 7)], 1),
    ("a digit separator is no character literal", {
        "a.cpp": "const int n = 1'000;\nvoid f()\n" + _body(7)
                 + "void g()\n{\n    int m = 0x7FFF'FFFF; char c = '}';\n" + "    x();\n" * 4 + "}\n",
    }, 6, [("src/a.cpp:10", "g", 7), ("src/a.cpp:2", "f", 7)], 1),
    ("a template default argument with parentheses", {
        "a.h": "template <typename T, bool fBig = (sizeof(T) > 4)>\nvoid f(T t)\n" + _body(7)
               + "template <int N = (1 > 0)> struct S {\n    void g()\n" + _body(7) + "};\n",
    }, 6, [("src/a.h:11", "g", 7), ("src/a.h:2", "f", 7)], 1),
    ("a function-try-block is one function, its handlers included", {
        "a.cpp": "void f()\ntry {\n" + "    x();\n" * 3 + "} catch (const std::exception& e) {\n"
                 + "    y();\n" * 3 + "} catch (...) {\n    z();\n}\n"
                 "C::C(int a) try : x{a}, y(a) {\n    x();\n    x();\n} catch (...) {\n    y();\n}\n",
    }, 5, [("src/a.cpp:1", "f", 11), ("src/a.cpp:13", "C::C", 6)], 1),
    ("an explicit specialisation is measured, named with its arguments", {
        "a.h": "template <typename T> int K();\ntemplate <>\nint K<int>()\n" + _body(7)
               + "template <> inline std::string K< std::pair<int, int> >() " + _body(8)
               + "template <> void S<int>::f() " + _body(7),
    }, 6, [("src/a.h:11", "K<std::pair<int,int>>", 8), ("src/a.h:19", "f", 7), ("src/a.h:3", "K<int>", 7)],
     1),
    ("nested blocks and lambdas count in their function", {
        "a.cpp": "void f()\n{\n    for (;;) {\n        auto l = [&]() {\n            g();\n        };\n    }\n}\n",
    }, 5, [("src/a.cpp:1", "f", 7)], 1),
    ("a constructor's brace-initialized members are its header", {
        "a.cpp": "C::C(int a) : x{a}, y(a), z{}\n" + _body(6),
    }, 5, [("src/a.cpp:1", "C::C", 6)], 1),
    ("an allowed table passes and is listed with its reason", {
        "script.cpp": "const char* GetOpName(int op)\n" + _body(9) + "void Other()\n" + _body(3),
    }, 5, [("src/script.cpp:1", "GetOpName", 9)], 0),
)


def self_test():
    failures = 0
    for name, files, limit, expected, status in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as src:
            for filename, text in files.items():
                with open(os.path.join(src, filename), "w") as f:
                    f.write(text)
            got = [(where, fname, length) for length, where, fname, _ in long_functions(src, limit)]
            out = io.StringIO()
            got_status = check(src, limit, out=out)
            problems = []
            if got != expected:
                problems.append("found %s, expected %s" % (got, expected))
            if got_status != status:
                problems.append("exit status %d, expected %d" % (got_status, status))
            last = out.getvalue().splitlines()[-1:]
            faults = sum(1 for line in out.getvalue().splitlines() if "(limit" in line)
            want = (["check-function-length: %d function(s) longer than %d lines" % (faults, limit)] if status
                    else ["check-function-length: passed: no function longer than %d lines" % limit])
            if last != want:
                problems.append("reported as %r" % out.getvalue())
            if problems:
                failures += 1
                print("self-test %s: FAILED" % name)
                for p in problems:
                    print("  " + p)
    print("check-function-length self-test: %d of %d cases passed"
          % (len(SELF_TEST_CASES) - failures, len(SELF_TEST_CASES)))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--src", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    parser.add_argument("--limit", type=int, default=LIMIT, help="the longest a function may be, in lines")
    parser.add_argument("--self-test", action="store_true", help="check the checker on small trees")
    opts = parser.parse_args()
    if opts.self_test:
        return self_test()
    return check(opts.src, opts.limit)


if __name__ == "__main__":
    sys.exit(main())
