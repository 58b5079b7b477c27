#!/usr/bin/env bash
# Checks the layer rules of src/ and fails with a list of every breach:
#   - an include that reaches a layer above the file's own, or across to a feature folder beside it;
#   - a cycle in the include graph between folders;
#   - sqlite3.h, SQL text (SELECT, PRAGMA, INSERT INTO, ...), sqlite3_ calls or quoted table names outside src/store;
#   - a source file longer than 1,000 lines.
#   tools/check-layers.sh [ROOT]   (default: this repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
exec python3 - "$root" <<'PY'
import os
import re
import sys

# The layers, lowest first. Folders of one rank (the views and the feature folders beside them) sit above the store,
# the sync and the platform and below the application, and include each other only along an edge listed here.
RANK = {
    "store": 0,
    "sync": 1,
    "platform": 2,
    "ViewControllers": 3,
    "smartfolders": 3,
    "location": 3,
    "quickentry": 3,
    "preferences": 3,
    "app": 4,
}
PEER_EDGES = set()  # {("quickentry", "smartfolders"), ...}: from, to
TOP = "main"  # files directly in src/ (the thin main.cpp) sit above everything
MAX_LINES = 1000
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".c", ".cc")

root = os.path.abspath(sys.argv[1])
src = os.path.join(root, "src")
problems = {}  # rule -> [message]


def report(rule, message):
    problems.setdefault(rule, []).append(message)


def rel(path):
    return os.path.relpath(path, root)


def layer_of(path):
    parts = os.path.relpath(path, src).split(os.sep)
    return TOP if len(parts) == 1 else parts[0]


def lex(text):
    """Splits C++ text into code without comments and string literals (newlines kept, so line numbers hold) and
    the string literals with the line each starts on."""
    code = []
    literals = []
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            newlines = text.count("\n", i, j)
            code.append("\n" * newlines)
            line += newlines
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                           or text[i - 1] in "uUL8"):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                code.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j
            literals.append((line, text[i + m.end():j]))
            newlines = text.count("\n", i, j)
            code.append('""' + "\n" * newlines)
            line += newlines
            i = j + len(end)
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isdigit())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if c == '"':
                literals.append((line, text[i + 1:j]))
            code.append(c + c)
            i = j + 1
        else:
            if c == "\n":
                line += 1
            code.append(c)
            i += 1
    return "".join(code), literals


SQL_WORDS = [
    (re.compile(r"\bSELECT\b"), "SELECT"),
    (re.compile(r"\bPRAGMA\b"), "PRAGMA"),
    (re.compile(r"\bINSERT\s+(OR\s+[A-Z]+\s+)?INTO\b"), "INSERT INTO"),
    (re.compile(r"\bDELETE\s+FROM\b"), "DELETE FROM"),
    (re.compile(r"\bUPDATE\s+\S+\s+SET\b"), "UPDATE … SET"),
    (re.compile(r"\bCREATE\s+(TABLE|INDEX|TRIGGER|VIEW)\b"), "CREATE"),
    (re.compile(r"\bWHERE\b"), "WHERE"),
    (re.compile(r"\bNOT INDEXED\b"), "NOT INDEXED"),
    (re.compile(r"\bEXPLAIN\b"), "EXPLAIN"),
]
# A quoted table or key column inside a string literal: \"Tasks\", \"Z_PK\".
QUOTED_TABLE = re.compile(r'\\"(Tasks|Folders|Contexts|States|Priorities|Tags|SmartFolder|Z_[A-Z0-9_]+)\\"')
SQLITE_API = re.compile(r"\b(sqlite3_\w+|sqlite3\b|SQLITE_[A-Z0-9_]+)")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)


def resolve(including_file, name):
    for base in (os.path.dirname(including_file), src):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate) and candidate.startswith(src + os.sep):
            return candidate
    return None


edges = {}  # (from folder, to folder) -> first "file:line: include" seen
files = []
for dirpath, dirnames, filenames in os.walk(src):
    dirnames.sort()
    for f in sorted(filenames):
        if f.endswith(SOURCE_SUFFIXES):
            files.append(os.path.join(dirpath, f))

for path in files:
    layer = layer_of(path)
    where = rel(path)
    if layer != TOP and layer not in RANK:
        report("layers", f"{where}: src/{layer} is not a known layer; give it its place in tools/check-layers.sh")
        continue
    with open(path, encoding="utf-8", errors="replace") as fh:
        text = fh.read()

    lines = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
    if lines > MAX_LINES:
        report("length", f"{where}: {lines} lines, more than {MAX_LINES}; split it by responsibility")

    code, literals = lex(text)
    for m in INCLUDE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        name = m.group(2)
        if os.path.basename(name) in ("sqlite3.h", "sqlite3ext.h") and layer != "store":
            report("sql", f"{where}:{line}: includes {name}; only src/store speaks to SQLite")
            continue
        target = resolve(path, name)
        if not target:
            continue
        to = layer_of(target)
        if to == layer or to not in RANK:
            continue
        edges.setdefault((layer, to), f"{where}:{line}: #include {m.group(0).split('include', 1)[1].strip()}")
        if layer == TOP:
            continue
        if RANK[to] > RANK[layer]:
            report("layers", f"{where}:{line}: includes {name}: {layer} may not include {to}, a layer above it "
                             f"(what a lower layer needs from above comes to it as a signal or a function)")
        elif RANK[to] == RANK[layer] and (layer, to) not in PEER_EDGES:
            report("layers", f"{where}:{line}: includes {name}: {layer} and {to} sit side by side and may not "
                             f"include each other")

    if layer == "store":
        continue
    api = {}  # name -> first line
    for number, code_line in enumerate(code.split("\n"), start=1):
        if re.match(r"[ \t]*#[ \t]*include\b", code_line):
            continue  # judged above
        for m in SQLITE_API.finditer(code_line):
            api.setdefault(m.group(1), number)
    if api:
        names = sorted(api, key=api.get)
        shown = ", ".join(names[:6]) + (f" and {len(names) - 6} more" if len(names) > 6 else "")
        report("sql", f"{where}:{min(api.values())}: uses the SQLite C API ({shown}); only src/store speaks to "
                      f"SQLite")
    for line, literal in literals:
        for pattern, word in SQL_WORDS:
            if pattern.search(literal):
                report("sql", f"{where}:{line}: SQL text ({word}) in \"{literal.strip()[:60]}\"; only src/store "
                              f"writes SQL")
                break
        else:
            m = QUOTED_TABLE.search(literal)
            if m:
                report("sql", f"{where}:{line}: quoted table or column {m.group(0)} in a string; only src/store "
                              f"names tables")

# Cycles between folders (Tarjan's strongly connected components over the include graph).
graph = {}
for (a, b) in edges:
    graph.setdefault(a, set()).add(b)
    graph.setdefault(b, set())
index, low, stack, on_stack, counter = {}, {}, [], set(), [0]


def connect(v):
    index[v] = low[v] = counter[0]
    counter[0] += 1
    stack.append(v)
    on_stack.add(v)
    for w in sorted(graph[v]):
        if w not in index:
            connect(w)
            low[v] = min(low[v], low[w])
        elif w in on_stack:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        component = []
        while True:
            w = stack.pop()
            on_stack.discard(w)
            component.append(w)
            if w == v:
                break
        if len(component) > 1:
            members = sorted(component)
            inner = [f"    {a} -> {b}: {edges[(a, b)]}" for (a, b) in sorted(edges) if a in members and b in members]
            report("cycles", "include cycle between " + ", ".join(members) + ":\n" + "\n".join(inner))


for v in sorted(graph):
    if v not in index:
        connect(v)

titles = {
    "layers": "Includes that reach up or across (order: store < sync < platform < views and feature folders < app)",
    "cycles": "Include cycles between folders",
    "sql": "SQLite or SQL outside src/store",
    "length": "Source files over the length limit",
}
if not problems:
    print("check-layers: src/ keeps its layers")
    sys.exit(0)
total = 0
for rule in ("layers", "cycles", "sql", "length"):
    if rule in problems:
        print(f"{titles[rule]}:")
        for message in problems[rule]:
            print(f"  {message}")
        total += len(problems[rule])
print(f"check-layers: {total} problem(s)")
sys.exit(1)
PY
