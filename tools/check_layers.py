#!/usr/bin/env python3
"""The layering check: every #include "<package>/..." under src/ must stay inside its own package or follow
an edge of src/LAYERS, and LAYERS itself must name only packages listed above (so there are no cycles).
A package's code lies in the namespace of its folder: another package's namespace may only be opened to
declare its classes ahead. And every repository path that a comment names must exist, so that a file
moved or renamed takes the comments that point at it along.

    check_layers.py [SRC_DIR]      (default: the src/ beside this script's tools/)

Exit code 0 when the tree keeps its layers; 1 with one line per fault on standard error.
"""
import glob
import io
import os
import re
import sys
import tokenize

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


# --- paths named in comments -------------------------------------------------------------------------

# The folders of the repository's top besides src/ whose files are read, and whose names begin a path
# taken from the top ("tests/unit/support/testing.h"). A path that begins with a package of src/
# ("model/policy.h") is taken from src/.
TOP_FOLDERS = ("tests", "tools", "scripts", "cmake", "bench")
TOP_FILES = ("CMakeLists.txt",)
C_LIKE = (".h", ".cpp", ".in", ".rc")
HASH_COMMENTS = (".cmake", ".txt", ".sh")
# A source file in a folder that is neither a top folder nor a package cannot exist either (a package
# renamed or gone); other slashed words ("text/html", "Add/Remove") are no paths.
SOURCE_FILE = re.compile(r"\.(?:h|cpp|py)$")
PATH = re.compile(r"(?<![\w.:/\\<>*{}$%@-])((?:[\w.<>*{}-]+/)+[\w.<>*{}-]*)")
PLACEHOLDER = re.compile(r"<[^<>/]*>|\{[^{}/]*\}")


def c_comments(text):
    """(line, text) of every // and /* */ comment of C++ source, outside string and character literals."""
    out, i, n, line = [], 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append((line, text[i + 2:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end
            for k, part in enumerate(text[i + 2:end].split("\n")):
                out.append((line + k, part))
            line += text.count("\n", i, end)
            i = end + 2
        elif c == '"' and i > 0 and text[i - 1] == "R":
            # A raw string: R"delim( ... )delim".
            open_paren = text.find("(", i)
            close = text.find(")" + text[i + 1:open_paren] + '"', open_paren)
            end = n if open_paren < 0 or close < 0 else close + open_paren - i + 1
            line += text.count("\n", i, end)
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A string or character literal (a ' after a digit or letter separates digits).
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i += 1
    return out


QUOTED = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')


def hash_comments(text):
    """(line, text) of every # comment of a shell or CMake file: a # that begins a word, outside quotes."""
    out = []
    for number, raw in enumerate(text.split("\n"), 1):
        code = QUOTED.sub('""', raw)
        m = re.search(r"(?:^|\s)#", code)
        if m:
            out.append((number, code[m.end():]))
    return out


def python_comments(text):
    """(line, text) of every comment and every docstring (a string that is a statement of its own) of
    Python source; a file that does not tokenize gives none."""
    out = []
    statement_start = True
    try:
        for tok in tokenize.generate_tokens(io.StringIO(text).readline):
            if tok.type == tokenize.COMMENT:
                out.append((tok.start[0], tok.string[1:]))
            elif tok.type == tokenize.STRING and statement_start:
                out.extend((tok.start[0] + k, part) for k, part in enumerate(tok.string.split("\n")))
            if tok.type not in (tokenize.COMMENT, tokenize.NL):
                statement_start = tok.type in (tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT)
    except (tokenize.TokenError, SyntaxError):
        return []
    return out


def comments_of(path):
    name = os.path.basename(path)
    ext = os.path.splitext(name)[1]
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (UnicodeDecodeError, OSError):
        return []
    if ext in C_LIKE:
        return c_comments(text)
    if ext == ".py":
        return python_comments(text)
    if ext in HASH_COMMENTS or name == "LAYERS":
        return hash_comments(text)
    if not ext and text.startswith("#"):
        # A script without a suffix: Python when its first line says so, else the shell.
        return python_comments(text) if "python" in text.split("\n", 1)[0] else hash_comments(text)
    return []


def path_exists(root, path):
    pattern = PLACEHOLDER.sub("*", path)
    full = os.path.join(root, *pattern.split("/"))
    if "*" in pattern:
        return bool(glob.glob(full))
    # A program or module is often named without its suffix ("tests/tools/fake_payload").
    return os.path.exists(full) or bool(glob.glob(glob.escape(full) + ".*"))


def comment_path_faults(src):
    """Faults of paths named in the comments of src/ and of the repository's other folders."""
    top = os.path.dirname(src)
    src_name = os.path.basename(src)
    packages = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    files = [os.path.join(top, f) for f in TOP_FILES if os.path.isfile(os.path.join(top, f))]
    for folder in (src,) + tuple(os.path.join(top, d) for d in TOP_FOLDERS):
        for dirpath, dirnames, names in os.walk(folder):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "__")))
            files.extend(os.path.join(dirpath, name) for name in sorted(names))
    faults = []
    for path in files:
        rel = os.path.relpath(path, top)
        for number, comment in comments_of(path):
            for m in PATH.finditer(comment):
                named = m.group(1).rstrip(".,:;)")
                first = named.split("/", 1)[0]
                if first in TOP_FOLDERS or first == src_name:
                    found = path_exists(top, named)
                elif first in packages:
                    found = path_exists(src, named)
                elif re.fullmatch(r"[a-z0-9_]+", first) and SOURCE_FILE.search(named):
                    found = False
                else:
                    continue
                if not found:
                    faults.append(f"{rel}:{number}: the comment names {named}, which is no path of the repository")
    return faults


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    faults = check(src) + comment_path_faults(src)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layering: {len(faults)} fault(s) in {src}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
