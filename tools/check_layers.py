#!/usr/bin/env python3
"""The layering check: every #include "<package>/..." under src/ must stay inside its own package or follow
an edge of src/LAYERS, and LAYERS itself must name only packages listed above (so there are no cycles).
A package's code lies in the namespace of its folder: another package's namespace may only be opened to
declare its classes ahead.

    check_layers.py [SRC_DIR]      (default: the src/ beside this script's tools/)

Exit code 0 when the tree keeps its layers; 1 with one line per fault on standard error.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp", ".rc", ".in")
# Namespaces are opened at the start of a line (they are not indented), nested ones too.
NAMESPACE = re.compile(r"^namespace\s+([A-Za-z_][\w:]*)\s*\{")
FORWARD = re.compile(r"^\s*(?:(?:class|struct|enum class|enum struct)\s+\w+(?:\s*:\s*[\w:]+)?;)?\s*(?://.*)?$")
# The folder "register" is a C++ keyword, so that package's namespace is "reg".
NAMESPACE_OF = {"register": "reg"}


def namespace_of(pkg):
    return NAMESPACE_OF.get(pkg, pkg)


def only_forward_declarations(lines, start):
    """Whether the namespace block opened on lines[start] holds nothing but declarations ahead."""
    for line in lines[start + 1:]:
        if line.startswith("}"):
            return True
        if not FORWARD.match(line):
            return False
    return False


def namespace_faults(pkg, lines, rel, namespaces):
    """Named namespaces of one file: its package's own first, others only to declare classes ahead."""
    own, seen_own, faults = namespace_of(pkg), False, []
    for index, line in enumerate(lines):
        m = NAMESPACE.match(line)
        if not m:
            continue
        name = m.group(1)
        first = name.split("::", 1)[0]
        if first == own:
            seen_own = True
            continue
        if (first in namespaces or not seen_own) and not only_forward_declarations(lines, index):
            faults.append(f"{rel}:{index + 1}: {pkg} code in namespace {name}, but its folder's namespace is {own}")
    return faults


def read_layers(path, shown):
    """The packages in their order and the allowed edges of each, plus the faults of the file itself."""
    order, edges, faults = [], {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, colon, rest = line.partition(":")
            name = name.strip()
            where = f"{shown}:{number}"
            if not colon or not name:
                faults.append(f"{where}: expected '<package>: <packages it uses>'")
                continue
            if name in edges:
                faults.append(f"{where}: {name} is listed twice")
                continue
            uses = rest.split()
            for dep in uses:
                if dep == name:
                    faults.append(f"{where}: {name} names itself")
                elif dep not in edges:
                    # Only a package listed above may be used: that keeps every edge pointing down.
                    faults.append(f"{where}: {name} uses {dep}, which is not listed above it")
            order.append(name)
            edges[name] = set(uses)
    return order, edges, faults


def check(src):
    top = os.path.dirname(src)
    layers = os.path.relpath(os.path.join(src, "LAYERS"), top)
    order, edges, faults = read_layers(os.path.join(src, "LAYERS"), layers)
    packages = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for pkg in packages:
        if pkg not in edges:
            faults.append(f"{layers}: the folder {pkg} has no line")
    for pkg in order:
        if pkg not in packages:
            faults.append(f"{layers}: {pkg} has no folder")
    namespaces = {namespace_of(pkg) for pkg in packages}
    for pkg in packages:
        allowed = edges.get(pkg, set())
        for dirpath, _, files in os.walk(os.path.join(src, pkg)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, top)
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines = f.read().splitlines()
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    target = m.group(1).split("/", 1)[0]
                    if target == pkg or target not in packages or target in allowed:
                        continue
                    faults.append(f'{rel}:{number}: {pkg} includes "{m.group(1)}", '
                                  f"but LAYERS gives {pkg} no edge to {target}")
                if name.endswith((".h", ".cpp")):
                    faults.extend(namespace_faults(pkg, lines, rel, namespaces))
    return faults


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    faults = check(src)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layering: {len(faults)} fault(s) in {src}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
