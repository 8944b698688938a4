#!/usr/bin/env python3
"""Checks that includes and links follow the layers of the code base.

    Platform  <-  Sonorin, Keelward  <-  Tessaro  <-  Voxelle

A file may include (and a library may link) only its own layer or a layer below it;
Sonorin and Keelward are peers and stay apart. Besides:
  - the test stand-ins (Platform/Testing) and anything under tests/ are for tests and
    benchmarks only;
  - Qt appears only in Voxelle and in Platform's Qt folders (Platform/<name>/Qt/);
  - nothing outside Voxelle/App includes Voxelle/App (the program sits on top);
  - no two components (a header with its source) include each other, directly or
    through others, and no two library folders do;
  - nothing under Platform names the application or its toolkits, not even in a macro
    or a comment: Platform is the ground they stand on and knows none of them.

Usage: check_layering.py ROOT [LINKS_FILE]
LINKS_FILE holds one "FROM_DIR TO_DIR" line per library link, both relative to ROOT,
as the build writes it when it is configured.
"""
import os
import re
import sys

ROOTS = {"Platform": 0, "Sonorin": 1, "Keelward": 1, "Tessaro": 2, "Voxelle": 3}
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
UPPER_NAMES = re.compile(r"voxelle|sonorin|tessaro|keelward", re.I)
QT_HEADER = re.compile(r"^(Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*$|Qt[A-Z][A-Za-z]*$)")


def top(path):
    return path.split("/", 1)[0]


def is_testing(path):
    return path.startswith("Platform/Testing/") or path == "Platform/Testing" or top(path) in ("tests", "bench")


def qt_allowed(path):
    parts = path.split("/")
    if parts[0] == "Voxelle":
        return True
    return parts[0] == "Platform" and len(parts) > 2 and parts[2] == "Qt"


def dependency_fault(src, dst):
    """Why a file or library at src may not depend on one at dst, or None."""
    s, d = top(src), top(dst)
    if s not in ROOTS:
        return None  # tests and benchmarks may use anything
    if is_testing(dst) and not is_testing(src):
        return "shipped code depends on test code"
    if d not in ROOTS:
        return None
    if s != d and ROOTS[d] >= ROOTS[s]:
        return f"{s} may not depend on {d}"
    if dst.startswith("Voxelle/App/") and not src.startswith("Voxelle/App/"):
        return "only the program itself depends on Voxelle/App"
    return None


def source_files(root):
    for base in list(ROOTS) + ["tests", "bench"]:
        for folder, dirs, files in os.walk(os.path.join(root, base)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_EXT):
                    full = os.path.join(folder, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/")


def platform_files(root):
    """Every file under Platform: sources, build files and scripts alike."""
    for folder, dirs, files in os.walk(os.path.join(root, "Platform")):
        dirs.sort()
        for name in sorted(files):
            yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def strongly_connected(graph):
    """Tarjan's algorithm, iterative; returns the components with more than one node."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return result


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    faults = []
    components, folders = {}, {}

    for path in source_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        line_of = lambda pos: text.count("\n", 0, pos) + 1
        for match in INCLUDE.finditer(text):
            kind, target = match.group(1), match.group(2)
            where = f"{path}:{line_of(match.start())}"
            if kind == "<":
                if QT_HEADER.match(target) and top(path) in ROOTS and not qt_allowed(path):
                    faults.append(f"{where}: includes <{target}>: Qt belongs to Voxelle and Platform's Qt folders")
                continue
            if top(target) not in ROOTS and top(target) not in ("tests", "bench"):
                continue  # a file beside it, or a third-party header
            why = dependency_fault(path, target)
            if why:
                faults.append(f'{where}: includes "{target}": {why}')
            if top(path) in ROOTS and top(target) in ROOTS:
                a, b = os.path.splitext(path)[0], os.path.splitext(target)[0]
                if a != b:
                    components.setdefault(a, set()).add(b)
                fa, fb = os.path.dirname(path), os.path.dirname(target)
                if fa != fb:
                    folders.setdefault(fa, set()).add(fb)

    for path in platform_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                found = UPPER_NAMES.search(line)
                if found:
                    faults.append(f'{path}:{number}: names "{found.group(0)}": Platform knows no application or toolkit')

    for cycle in strongly_connected(components):
        faults.append("components include each other: " + " <-> ".join(cycle))
    for cycle in strongly_connected(folders):
        faults.append("folders include each other: " + " <-> ".join(cycle))

    if len(argv) > 2:
        with open(argv[2], encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                parts = line.split()
                if len(parts) != 2:
                    continue
                why = dependency_fault(parts[0] + "/", parts[1] + "/")
                if why:
                    faults.append(f"{parts[0]} links {parts[1]}: {why}")

    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} fault(s)")
        return 1
    print("layering: includes and links follow Platform <- Sonorin, Keelward <- Tessaro <- Voxelle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
