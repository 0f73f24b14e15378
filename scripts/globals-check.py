#!/usr/bin/env python3
"""Lets the count of mutable globals declared in the daemon's headers only shrink.

A mutable global is an `extern` declaration of a non-const object, or a
non-const object at namespace scope with external linkage (an `inline`
variable, a definition outside any anonymous namespace, without `static`,
`const` or `constexpr`). Class members, functions, types and constants do
not count. Headers under a tests/ folder are the tests' own and do not count.

The allowed count is the number in scripts/globals-allowed.txt. The check
fails (exit 1) with the list when the count grows, and when it shrinks, so
that the number is lowered in the change that removed a global and cannot
grow back unseen. A header it cannot read or a root without headers fails
it too (exit 2): a gate that cannot look must not pass.

  scripts/globals-check.py [--root DIR] [--allowed FILE] [--list]
"""

import argparse
import os
import re
import sys

CLASS_KEYS = ("class", "struct", "union", "enum")
SKIP_FIRST = {
    "using", "typedef", "template", "friend", "static_assert", "namespace", "return", "public", "private",
    "protected", "case", "default",
}


def strip_code(text):
    """The text without comments, string and character literals, and
    preprocessor lines; line breaks are kept, so that offsets map to lines."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        if c == "/" and text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
            continue
        if c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                close = ")" + m.group(1) + '"'
                end = text.find(close, i + m.end())
                end = n if end < 0 else end + len(close)
                out.append('""' + "\n" * text.count("\n", i, end))
                i = end
                continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        if c == "\n":
            line_start = True
        elif not c.isspace():
            line_start = False
        out.append(c)
        i += 1
    return "".join(out)


def words(s):
    return re.findall(r"[A-Za-z_]\w*", s)


def is_const_object(decl):
    """Whether the declared object itself is const: `const` among the
    specifiers of a non-pointer, or after the last `*` of a pointer."""
    d = re.sub(r"\{.*\}|=.*$", "", decl, flags=re.S)  # the initialiser
    d = re.sub(r"\[[^\]]*\]", "", d)
    # Template arguments say nothing of the object's own constness.
    while True:
        e = re.sub(r"<[^<>]*>", "", d)
        if e == d:
            break
        d = e
    if "*" in d or "&" in d:
        tail = d[max(d.rfind("*"), d.rfind("&")) + 1:]
        return "const" in words(tail)
    return "const" in words(d) or "constexpr" in words(d)


def classify(stmt):
    """The declaration when `stmt` (a statement at namespace scope, braces of
    bodies removed) declares a mutable object with external linkage."""
    s = " ".join(stmt.split())
    if not s:
        return None
    w = words(s)
    if not w:
        return None
    first = w[0]
    if first in SKIP_FIRST or first == "extern" and s.startswith('extern ""'):
        return None
    if first in CLASS_KEYS or (first in ("inline", "extern") and len(w) > 1 and w[1] in CLASS_KEYS):
        # A type; a variable only when a declarator follows its body.
        if "{}" not in s or not re.search(r"\}\s*\**\s*[A-Za-z_]", s):
            return None
        s = first + s[s.rfind("}") + 1:]
        w = words(s)
    ws = set(w)
    if ws & {"static", "constexpr", "consteval", "constinit_const", "operator", "typedef"}:
        return None
    head = re.sub(r"(\{.*\}|=.*)$", "", s)
    # A function, unless the parenthesis is a pointer's declarator.
    paren = head.find("(")
    if paren >= 0 and not re.match(r"\(\s*[*&]\s*\w+\s*(\[[^\]]*\])*\)", head[paren:]):
        return None
    if is_const_object(s):
        return None
    if len(words(head)) < 2:
        return None  # an expression or a macro's use, not a declaration
    return s


def declared_name(decl):
    """The name a declaration found by classify() declares."""
    head = re.sub(r"(\{.*\}|=.*)$", "", decl)
    m = re.search(r"\(\s*[*&]\s*(\w+)", head)
    if m:
        return m.group(1)
    return words(re.sub(r"\[[^\]]*\]", "", head))[-1]


def scan(path):
    """(line, declaration) of each mutable global of one header."""
    with open(path, encoding="utf-8", errors="strict") as f:
        return scan_text(f.read(), path)


def scan_text(source, path):
    text = strip_code(source)
    found = []
    # Kinds on the stack: 'ns' namespace or linkage block, 'anon' anonymous
    # namespace, 'body' a class, enum or function body, 'init' a brace
    # initialiser inside the statement.
    stack = []
    stmt = []
    stmt_line = None
    line = 1
    i, n = 0, len(text)

    def at_namespace():
        return all(k == "ns" for k in stack)

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
        if stack and stack[-1] in ("body", "anon") and c not in "{}":
            i += 1
            continue
        if c == "{":
            before = " ".join("".join(stmt).split())
            if stack and stack[-1] in ("body", "anon"):
                stack.append("body")
            elif stack and stack[-1] == "init":
                stack.append("init")
                stmt.append(c)
            elif re.match(r"^(inline\s+)?namespace\b", before):
                stack.append("ns" if words(before)[-1] != "namespace" else "anon")
                stmt, stmt_line = [], None
            elif before.startswith('extern ""'):
                stack.append("ns")
                stmt, stmt_line = [], None
            elif re.search(r"\b(class|struct|union|enum)\b", re.sub(r"\(.*", "", before)) and not re.search(
                    r"=\s*$", before):
                stack.append("body")
                stmt.append("{}")
            elif "=" in re.sub(r"\(.*", "", before) and "operator" not in words(before):
                stack.append("init")  # an initialiser (a lambda's body too)
                stmt.append(c)
            elif re.search(r"(\)|\bconst|\bnoexcept|\boverride|\bfinal|->\s*[\w:<>,\s*&]+)\s*$", before) and not (
                    re.search(r"\(\s*[*&]\s*\w+\s*\)\s*\([^()]*\)\s*$", before)):
                # A function body: the statement ends with it.
                stack.append("body")
                stmt, stmt_line = ["<function>"], None
            else:
                stack.append("init")
                stmt.append(c)
            i += 1
            continue
        if c == "}":
            if not stack:
                raise ValueError(f"{path}:{line}: unbalanced closing brace")
            kind = stack.pop()
            if kind == "init":
                stmt.append(c)
            elif kind in ("ns", "anon"):
                stmt, stmt_line = [], None
            elif kind == "body" and stmt == ["<function>"] and at_namespace():
                stmt, stmt_line = [], None
            i += 1
            continue
        if c == ";" and at_namespace() and not (stack and stack[-1] == "init"):
            decl = classify("".join(stmt))
            if decl is not None:
                found.append((stmt_line or line, decl))
            stmt, stmt_line = [], None
            i += 1
            continue
        if stack and stack[-1] == "body":
            i += 1
            continue
        if stmt == ["<function>"]:
            stmt = []
        if stmt_line is None and not c.isspace():
            stmt_line = line
        stmt.append(c)
        i += 1
    if stack:
        raise ValueError(f"{path}: {len(stack)} braces left open")
    return found


# What the scanner must find (a name) or pass over (None), one header each.
SELF_TEST = [
    ("extern int gCount;", "gCount"),
    ("extern std::atomic<Node*> gpSelf;", "gpSelf"),
    ("extern const char* gName;", "gName"),  # the pointer itself is not const
    ("extern char gBuf[16];", "gBuf"),
    ("inline std::atomic<bool> gFlag{false};", "gFlag"),
    ("namespace a::b { inline int gIn = 0; }", "gIn"),
    ('extern "C" { extern int gC; }', "gC"),
    ("extern void (*gHook)(int);", "gHook"),
    ("inline auto gLambda = [](int x) { return x; };", "gLambda"),
    ("struct S { int a; } gS;", "gS"),
    ("int gPlain;", "gPlain"),
    ("thread_local int gTl;", "gTl"),
    ("extern const int kLimit;", None),
    ("extern char* const gFixed;", None),
    ("extern const std::vector<Node*> gConstList;", None),
    ("extern const Item gTable[4];", None),
    ("inline constexpr int kN = 3;", None),
    ("static int sCount;", None),
    ("namespace { int gHidden; }", None),
    ("extern int f(int);", None),
    ("void g(Node* (*find)(int));", None),
    ("inline int h(int x) { int local = x; return local; }", None),
    ("bool operator==(const A& a, const A& b) { return a.v == b.v; }", None),
    ("class C { public: static int sMember; int member; };", None),
    ("struct Fwd; enum E : int; enum class F { A, B };", None),
    ("template <class T> struct W { T t; };", None),
    ("using L = std::list<int>; typedef int I;", None),
    ("// extern int gCommented;\n/* extern int gBlock; */", None),
    ('#define X extern int gMacro;\nconst char* const kText = "extern int gString;";', None),
]


def self_test():
    bad = 0
    for source, name in SELF_TEST:
        got = scan_text(source, "<case>")
        names = [declared_name(d) for _, d in got]
        want = [name] if name is not None else []
        if names != want:
            print(f"globals-check self-test: {source!r}: found {names}, expected {want}")
            bad += 1
    return bad


def headers(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d != "tests")
        for name in sorted(filenames):
            if name.endswith((".h", ".hpp")):
                yield os.path.join(dirpath, name)


def read_allowed(path):
    with open(path, encoding="utf-8") as f:
        for raw in f:
            text = raw.split("#", 1)[0].strip()
            if text:
                return int(text)
    raise ValueError(f"{path}: no number")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.join(top, "daemon"))
    ap.add_argument("--allowed", default=os.path.join(here, "globals-allowed.txt"))
    ap.add_argument("--list", action="store_true", help="print every global found")
    ap.add_argument("--self-test", action="store_true", help="check the scanner on its own cases first")
    args = ap.parse_args()
    if args.self_test and self_test() != 0:
        return 2
    try:
        allowed = read_allowed(args.allowed)
        files = list(headers(args.root))
        if not files:
            print(f"globals-check: no header under {args.root}")
            return 2
        found = []
        for path in files:
            for line, decl in scan(path):
                found.append((os.path.relpath(path, top), line, decl))
    except (OSError, ValueError, UnicodeDecodeError) as e:
        print(f"globals-check: {e}")
        return 2
    count = len(found)
    if args.list or count > allowed:
        for path, line, decl in found:
            print(f"{path}:{line}: {decl}")
    rel = os.path.relpath(args.allowed, top)
    if count > allowed:
        print(f"globals-check: {count} mutable globals in the daemon's headers, {allowed} allowed ({rel}).")
        print("  Hand the new object to its users (a constructor's argument, a port) instead of a global.")
        return 1
    if count < allowed:
        print(f"globals-check: {count} mutable globals in the daemon's headers, fewer than the {allowed} "
              f"allowed: lower the number in {rel} to {count}.")
        return 1
    print(f"globals-check: {count} mutable globals in the daemon's headers, as allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
