"""The manual keeps up with the program.

The command words are read from the command table in src/app/commands.cpp and the options from the option
table in src/model/cli.cpp, so a word or an option added to the program and not to the README's command table
or to the usage listing fails here.
"""

from __future__ import annotations

import re

from conftest import REPO

README = REPO / "README.md"


def table_rows(source: str, start: str) -> str:
    """The text of the initializer list that begins at `start`, up to the "};" line indented as its first line
    (the lambdas inside end with indented "};" lines of their own)."""
    begin = source.index(start)
    indent = begin - (source.rindex("\n", 0, begin) + 1)
    return source[begin:source.index("\n" + " " * indent + "};", begin)]


def command_words() -> list[str]:
    """The words of the command table, as main dispatches them."""
    rows = table_rows((REPO / "src/app/commands.cpp").read_text(encoding="utf-8"), "const command kCommands[]")
    return re.findall(r'^\s*\{"([^"]+)",', rows, re.M)


# One option definition: TEXT_OPT/INT_OPT/FLAG_OPT("name", member, "usage", ...) or
# option{"name", kind::text, "usage", ...}.
OPTION = re.compile(r'(?:\b(TEXT|INT|FLAG)_OPT\(\s*"([^"]+)",\s*(?:args->)?\w+,|\boption\{\s*"([^"]+)",\s*kind::(\w+),)\s*"([^"]*)"')
HELP_TYPE = {"text": " string", "integer": " int", "flag": ""}


def defined_options() -> list[tuple[str, str, str]]:
    """(name, kind, usage text) of every option the command line defines, in definition order."""
    rows = table_rows((REPO / "src/model/cli.cpp").read_text(encoding="utf-8"), "static const std::vector<option> opts")
    out = []
    for macro, macro_name, plain_name, kind, usage in OPTION.findall(rows):
        if macro:
            out.append((macro_name, {"TEXT": "text", "INT": "integer", "FLAG": "flag"}[macro], usage))
        else:
            out.append((plain_name, kind, usage))
    return out


def readme_command_table() -> list[list[str]]:
    """The cells of every row of the README's command table (the table whose first column is "Command")."""
    lines = README.read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if re.match(r"\|\s*Command\s*\|", line))
    rows = []
    for line in lines[start + 2:]:  # past the header and its separator
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]])
    return rows


def test_every_command_word_has_a_row_in_the_readme():
    words = command_words()
    assert len(words) >= 20 and len(set(words)) == len(words), words  # the table was found and read
    documented = {}  # word: the row's first cell
    for cells in readme_command_table():
        m = re.match(r"`([^`]+)`", cells[0])
        assert m, f"a command row without a command word: {cells[0]!r}"
        documented[m.group(1)] = cells[0]
    assert sorted(documented) == sorted(words), "the README's command table and src/app/commands.cpp differ"
    for word in ("ui", "agent", "uninstall"):
        assert "*window*" in documented[word], word
    for word in ("install-self", "remove-self"):
        assert "*elevated only*" in documented[word], word


def help_listing(launcher) -> dict[str, tuple[str, str]]:
    """-help as {name: (type word, usage line)}."""
    r = launcher.run("-help", root=False)
    assert r.code == 0 and r.stdout == "", r.stderr
    lines = r.stderr.splitlines()
    assert lines[0] == "Usage of zel27-launcher.exe:"
    out = {}
    for head, usage in zip(lines[1::2], lines[2::2]):
        m = re.fullmatch(r"  -([a-z][a-z-]*)( string| int)?", head)
        assert m and usage.startswith("    \t"), (head, usage)
        out[m.group(1)] = (m.group(2) or "", usage[len("    \t"):])
    return out


def test_help_lists_every_option_of_the_command_line(launcher):
    options = defined_options()
    assert len(options) == 29, [name for name, _, _ in options]
    listed = help_listing(launcher)
    assert list(listed) == [name for name, _, _ in options]
    for name, kind, usage in options:
        type_word, text = listed[name]
        assert type_word == HELP_TYPE[kind], name
        assert text.startswith(usage), (name, text)


def test_the_readme_names_only_real_options_and_every_one_of_them(launcher):
    listed = help_listing(launcher)
    readme = README.read_text(encoding="utf-8")
    mentioned = set(re.findall(r"`-([a-z][a-z-]*)", readme))
    assert sorted(set(listed) - mentioned) == [], "options the README never names"
    in_table = {name for cells in readme_command_table() for name in re.findall(r"`-([a-z][a-z-]*)", cells[2])}
    assert sorted(in_table - set(listed)) == [], "the command table names options the launcher does not have"
