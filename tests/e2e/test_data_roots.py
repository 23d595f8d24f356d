"""Data roots as users give them: relative, long, or with characters the shell and the command interpreter
read as their own. An installation is made by a real "update" of a release whose client is
tests/tools/fake_payload; what it wrote is read back with `wine reg query`, and the written commands are
started word for word (tests/tools/command_line_runner) or through the shell (`wine start` of a zel3x: link).

The tests delete the prod entries in the registry first and afterwards; they run one after another."""

from __future__ import annotations

import json
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import wine_env, wine_path
from test_stage_activate import CLIENT_KEY, FAKE_PAYLOAD, PROTOCOL_KEY, reg_value
from test_uninstall import RUNNER, UNINSTALL_KEY, clean_keys  # noqa: F401  (the fixture)

COMMAND_KEY = PROTOCOL_KEY + "\\shell\\open\\command"


@dataclass
class Done:
    code: int
    stdout: str
    stderr: str


def wine(program: Path | str, *args: str, cwd: Path, env: dict | None = None, stdin: bytes | None = None,
         timeout: float = 120) -> Done:
    p = subprocess.run(["wine", str(program), *args], cwd=cwd, env=wine_env(env), input=stdin, capture_output=True,
                       timeout=timeout)
    return Done(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))


def run_word_for_word(command: str, cwd: Path) -> str:
    """Starts the text as Windows starts an entry's command (CreateProcess of the text); its exit code."""
    done = wine(RUNNER, cwd=cwd, stdin=command.encode("utf-8"), timeout=180)
    assert done.stdout.strip(), (command, done.code, done.stderr)
    return done.stdout.strip()


def gone_soon(path: Path, seconds: float = 60) -> bool:
    deadline = time.time() + seconds
    while path.exists() and time.time() < deadline:
        time.sleep(0.5)
    return not path.exists()


@pytest.fixture
def release(release_builder, release_server):
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": FAKE_PAYLOAD.read_bytes()})
    return release_builder.write(release_server.url, default_version_choice="1.0.0")


def installed_launcher(launcher, directory: Path) -> Path:
    """The launcher copied into its directory, as an installation has it (the uninstall deletes it)."""
    directory.mkdir(parents=True, exist_ok=True)
    exe = directory / "zel27-launcher.exe"
    shutil.copyfile(launcher.exe, exe)
    return exe


def quoted(path: str) -> str:
    return f'"{path}"' if " " in path else path


def protocol_command(root: str) -> str:
    """The command the zel3x: protocol holds: a template of the shell, in which "%%" stands for "%"."""
    client = (root + "\\versions\\1.0.0\\zelshell.exe").replace("%", "%%")
    return f'"{client}" --profile=zel3x "%1"'


SHELL_TEST_SCHEME = "zel27shelltest"


def open_through_the_shell(command: str, rest: str, cwd: Path, env: dict) -> None:
    """Opens a link of a URL protocol with the command the launcher wrote, through the shell (`wine start`,
    ShellExecuteEx). Wine's shell reads only the machine's classes, not the user's Software\\Classes where
    the launcher registers zel3x:, so the command goes word for word under a scheme of the test's own."""
    key = "HKLM\\Software\\Classes\\" + SHELL_TEST_SCHEME
    reg = ["wine", "reg", "add"]
    quiet = dict(env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=True)
    try:
        subprocess.run(reg + [key, "/v", "URL Protocol", "/d", "", "/f"], **quiet)
        subprocess.run(reg + [key + "\\shell\\open\\command", "/ve", "/d", command, "/f"], **quiet)
        r = wine("start", "/wait", f"{SHELL_TEST_SCHEME}:{rest}", cwd=cwd, env=env)
        assert r.code == 0, r.stdout + r.stderr
    finally:
        subprocess.run(["wine", "reg", "delete", key, "/f"], env=wine_env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)


# --- a relative data root --------------------------------------------------------------------------


# -root and -launcher-dir given relative to the current directory: everything written names the absolute
# directories, so the entry's command works from any other directory.
@pytest.mark.parametrize("launcher_dir", [None, "rel launcher"])
def test_relative_directories_are_written_absolute(launcher_dir, launcher, release, clean_keys, tmp_path):
    cwd = tmp_path / "first cwd"
    root = cwd / "relroot2"
    ldir = cwd / launcher_dir if launcher_dir else root
    exe = installed_launcher(launcher, ldir)
    options = ["-root", "relroot2"] + (["-launcher-dir", launcher_dir] if launcher_dir else [])
    r = wine(exe, *options, "-manifest-url", release.url, "update", cwd=cwd)
    assert r.code == 0, r.stderr

    root_win, ldir_win = wine_path(root), wine_path(ldir)
    state = json.loads((root / "state" / "state.json").read_text("utf-8"))
    assert state["install"]["install_root"] == root_win
    assert state["entry_points"]["uninstall_launcher_path"] == wine_path(exe)
    assert reg_value(launcher, CLIENT_KEY, "InstallRoot") == root_win + "\\versions\\1.0.0"
    assert reg_value(launcher, COMMAND_KEY, "") == protocol_command(root_win)
    assert reg_value(launcher, UNINSTALL_KEY, "DisplayIcon") == wine_path(exe)
    assert reg_value(launcher, UNINSTALL_KEY, "InstallLocation") == ldir_win
    quiet = reg_value(launcher, UNINSTALL_KEY, "QuietUninstallString")
    assert quiet == (f'"{wine_path(exe)}" -root {quoted(root_win)}'
                     f'{" -launcher-dir " + quoted(ldir_win) if launcher_dir else ""} -yes uninstall')

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    assert run_word_for_word(quiet, elsewhere) == "0"
    assert not root.exists() and not ldir.exists()
    assert launcher.reg_query(UNINSTALL_KEY) == "" and launcher.reg_query(CLIENT_KEY) == ""


# --- a long data root ------------------------------------------------------------------------------


def dir_of_length(base: Path, chars: int) -> Path:
    """A directory below base whose Windows path has exactly chars characters (in names Linux accepts)."""
    left, path = chars - len(wine_path(base)), base
    assert left >= 2
    while left > 0:
        take = min(100, left - 1)
        if left - (take + 1) == 1:
            take -= 1
        path, left = path / ("d" * take), left - (take + 1)
    assert len(wine_path(path)) == chars
    return path


# Up to 200 characters the installation works end to end: the client starts, and the entry's command
# removes it. Longer ones (Windows starts nothing from a path above 259 characters, and 59 are kept for
# what lies below) are refused before anything is fetched or written, with the limit in the message.
def test_a_data_root_of_200_characters_works_end_to_end(launcher, release, clean_keys, tmp_path):
    root = dir_of_length(tmp_path, 200)
    exe = installed_launcher(launcher, root)
    r = wine(exe, "-root", wine_path(root), "-manifest-url", release.url, "update", cwd=tmp_path)
    assert r.code == 0, r.stderr
    starts = tmp_path / "starts.jsonl"
    r = wine(exe, "-root", wine_path(root), "-manifest-url", release.url, "-exec", "launch", cwd=tmp_path,
             env={"ZEL27_FAKE_PAYLOAD_OUT": wine_path(starts)})
    assert r.code == 0, r.stderr
    start = json.loads(starts.read_text("utf-8"))
    assert start["args"] == ["--profile=zel3x"]
    assert start["cwd"].rstrip("\\").lower() == (wine_path(root) + "\\versions\\1.0.0").lower()

    assert run_word_for_word(reg_value(launcher, UNINSTALL_KEY, "QuietUninstallString"), tmp_path) == "0"
    assert not root.exists()


# (data root, launcher directory, what is refused, why); None: a short directory of the test.
@pytest.mark.parametrize("root, launcher_dir, refused, why", [
    (201, None, "каталог данных", "длиннее 200 знаков (201)"),
    (245, None, "каталог данных", "длиннее 200 знаков (245)"),
    (300, None, "каталог данных", "длиннее 200 знаков (300)"),
    (None, 240, "каталог загрузчика", "длиннее 200 знаков (240)"),
    ("x %OS% 100%", None, "каталог данных", "больше одного знака %"),
])
def test_a_directory_windows_cannot_start_from_is_refused_before_anything_happens(
        root, launcher_dir, refused, why, launcher, release, release_server, clean_keys, tmp_path):
    def directory(spec, name: str) -> Path:
        if spec is None:
            return tmp_path / name
        return dir_of_length(tmp_path / name, spec) if isinstance(spec, int) else tmp_path / spec
    root_dir = directory(root, "root")
    options = ["-root", wine_path(root_dir)]
    if launcher_dir:
        options += ["-launcher-dir", wine_path(directory(launcher_dir, "launcher"))]
    release_server.clear_log()
    for command in ("update", "status"):
        r = launcher.run(*options, "-manifest-url", release.url, command, root=False)
        assert r.code == 1 and r.stdout == ""
        assert refused + " " in r.stderr and why in r.stderr, r.stderr
    assert release_server.requests() == []
    assert not (root_dir / "state").exists()
    assert launcher.reg_query(UNINSTALL_KEY) == "" and launcher.reg_query(CLIENT_KEY) == ""


# --- "%" and other characters of the shell in the data root ----------------------------------------


# One "%" (two would frame a variable the shell expands in a shortcut: refused above), and the command
# interpreter's "&", "^" and "!".
PERCENT_ROOT = "x 100% &^!"


def test_a_root_with_a_percent_sign_works_through_the_shell_and_the_entry(launcher, release, clean_keys, tmp_path):
    root = tmp_path / PERCENT_ROOT
    exe = installed_launcher(launcher, root)
    r = wine(exe, "-root", wine_path(root), "-manifest-url", release.url, "update", cwd=tmp_path)
    assert r.code == 0, r.stderr
    root_win = wine_path(root)
    assert reg_value(launcher, CLIENT_KEY, "InstallRoot") == root_win + "\\versions\\1.0.0"

    # The zel3x: protocol, through the shell: a plain text value (the shell would expand REG_EXPAND_SZ
    # values itself) in which the shell reads "%%" as "%".
    assert " REG_SZ " in launcher.reg_query(COMMAND_KEY, None)
    command = reg_value(launcher, COMMAND_KEY, "")
    assert command == protocol_command(root_win)
    starts = tmp_path / "starts.jsonl"
    open_through_the_shell(command, "join/7?t=1", tmp_path, {"ZEL27_FAKE_PAYLOAD_OUT": wine_path(starts)})
    start = json.loads(starts.read_text("utf-8"))
    assert start["args"] == ["--profile=zel3x", SHELL_TEST_SCHEME + ":join/7?t=1"]

    # The entry's commands name the root as it is (CreateProcess expands nothing).
    plain = reg_value(launcher, UNINSTALL_KEY, "UninstallString")
    quiet = reg_value(launcher, UNINSTALL_KEY, "QuietUninstallString")
    assert plain == f'"{wine_path(exe)}" -root "{root_win}" uninstall'
    assert quiet == f'"{wine_path(exe)}" -root "{root_win}" -yes uninstall'
    assert run_word_for_word(quiet, tmp_path) == "0"
    assert not root.exists()
    assert launcher.reg_query(UNINSTALL_KEY) == "" and launcher.reg_query(PROTOCOL_KEY) == ""


def test_the_launcher_file_left_in_a_percent_root_is_deleted_after_the_uninstall(launcher, release, clean_keys,
                                                                               tmp_path):
    root = tmp_path / PERCENT_ROOT
    exe = installed_launcher(launcher, root)
    assert wine(exe, "-root", wine_path(root), "-manifest-url", release.url, "update", cwd=tmp_path).code == 0
    # With no usable temporary folder the running launcher is renamed in place; the command interpreter
    # started to delete it must find it there, whatever the folder's name holds.
    command = tmp_path / "command.txt"
    command.write_text(reg_value(launcher, UNINSTALL_KEY, "QuietUninstallString"), encoding="utf-8")
    script = tmp_path / "no-temp.cmd"
    script.write_text("@set TMP=C:\\no-such-temp\r\n@set TEMP=C:\\no-such-temp\r\n"
                      f'@"{wine_path(RUNNER)}" < "{wine_path(command)}"\r\n', encoding="utf-8")
    assert wine("cmd", "/d", "/c", wine_path(script), cwd=tmp_path, timeout=180).stdout.strip() == "0"
    assert not exe.exists()
    left = root / "zel27-launcher.exe.uninstalled"
    assert gone_soon(left), sorted(p.name for p in root.iterdir())
    assert list(root.iterdir()) == []


# --- the uninstall entry of one of two installations -----------------------------------------------


def test_the_uninstall_entry_comes_back_and_never_takes_another_installations(launcher, release, clean_keys,
                                                                            tmp_path):
    def install(name: str) -> tuple:
        root = tmp_path / name
        exe = installed_launcher(launcher, root)
        r = wine(exe, "-root", wine_path(root), "-manifest-url", release.url, "update", cwd=tmp_path)
        assert r.code == 0, r.stderr
        return root, exe

    def owner() -> str:
        return reg_value(launcher, UNINSTALL_KEY, "QuietUninstallString")

    a, a_exe = install("a root")
    a_quiet = owner()
    assert a_quiet == f'"{wine_path(a_exe)}" -root "{wine_path(a)}" -yes uninstall'
    # A cleaner took the entry away: the next update puts it back.
    launcher.reg_delete(UNINSTALL_KEY)
    install("a root")
    assert owner() == a_quiet

    # A second prod installation on a root of its own leaves that entry alone, and so does its uninstall.
    b, b_exe = install("b root")
    assert owner() == a_quiet
    b_state = json.loads((b / "state" / "state.json").read_text("utf-8"))
    assert wine_path(a) in b_state["entry_points"]["uninstall_note"]
    r = wine(b_exe, "-root", wine_path(b), "-yes", "uninstall", cwd=tmp_path)
    assert r.code == 0, r.stderr
    report = json.loads(r.stdout)["report"]
    assert UNINSTALL_KEY not in report["removed_registry"]
    assert any(UNINSTALL_KEY in k and wine_path(a) in k for k in report["kept_registry"]), report
    assert owner() == a_quiet

    # Once the owner is uninstalled, another installation takes the entry at its next update.
    assert run_word_for_word(a_quiet, tmp_path) == "0"
    assert owner() == "" and not a.exists()
    c, c_exe = install("c root")
    assert owner() == f'"{wine_path(c_exe)}" -root "{wine_path(c)}" -yes uninstall'
