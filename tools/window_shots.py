#!/usr/bin/python3
"""Screenshots of the launcher's window as a user sees it, for a reviewer's eyes (not golden images).

    tools/window_shots.py [--build BUILD_DIR] [--out DIR] [--langs en,ru,de] [--views a,b,...]
                          [--dpi 96,144,192]

Runs the built launcher under Wine on an X server of its own (Xvfb, whose screen it reads from the
frame-buffer file Xvfb keeps), in a Wine prefix of its own (DIR/prefix, made once), against the test
release server of tests/support, and writes one PNG per DPI, language and view to DIR (default
BUILD_DIR/window-shots), named <lang>-<view>-<dpi>.png:

    failure     no connection to the update server: the failure view with "Try again"
    progress    a slow download: the step headline, the progress line and the bar
    consent     an optional update: the question with its size and three buttons
    final       an up-to-date installation: Close and Play, the language box, the footer
    languages   the same with the language list open
    tray        the same closed to the tray: the hint balloon
    uninstall   "uninstall" without a console: the question about the player's data, whose path holds
                an "&"
    outcome     the same after "Keep my data": what was removed and kept, more than fits (the details
                scroll)

A picture is taken only once the window says it shows the view the picture is named after: the
launcher writes what it shows (headline, rows, buttons, bars) to a file given by the test setting
ZEL27_TEST_VIEW_FILE, and each view waits for its own signs there (a failure view with buttons, a
bar part way, three buttons, ...). A view that does not come within its time is a failure: the
script names it with the last view the window showed and exits 1. The window must also run at the
DPI asked for.

The interface language comes from the client's registry value CurrentLang, as on a player's machine;
the DPI from the prefix's LogPixels.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

from support.installed_release import install_release  # noqa: E402
from support.release_builder import ReleaseBuilder  # noqa: E402
from support.release_server import ReleaseServer, Slow  # noqa: E402

CLIENT_KEY = "HKCU\\SOFTWARE\\Dunmere\\Zel2.live\\client"
DESKTOP_KEY = "HKCU\\Control Panel\\Desktop"
VIEWS = ["failure", "progress", "consent", "final", "languages", "tray", "uninstall", "outcome"]
LANGUAGE_MODULES = ["en", "ru", "de", "fr"]

View = Dict[str, object]
Shot = Tuple[int, int, bytes]


class ViewMissing(Exception):
    """The window did not show the view a picture is named after."""


def win_path(p: Path) -> str:
    return "Z:" + str(p.resolve()).replace("/", "\\")


def noise(n: int, seed: int) -> bytes:
    import hashlib
    out, block = bytearray(), hashlib.sha256(str(seed).encode()).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


# --- the screen ------------------------------------------------------------------------------------


class Screen:
    """Xvfb on a free display, keeping its frame buffer in a file that is read as it is."""

    def __init__(self, workdir: Path) -> None:
        self.fbdir = workdir / "fb"
        self.fbdir.mkdir(parents=True, exist_ok=True)
        self.proc: Optional[subprocess.Popen] = None
        self.display = ""

    def start(self) -> "Screen":
        for n in range(150, 200):
            if Path(f"/tmp/.X11-unix/X{n}").exists() or Path(f"/tmp/.X{n}-lock").exists():
                continue
            # Room for the window at 192 DPI (1040 x 640) and its language list.
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                                     "-fbdir", str(self.fbdir)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            if proc.poll() is None:
                self.proc, self.display = proc, f":{n}"
                return self
        raise SystemExit("no X server could be started (is Xvfb installed?)")

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def grab(self) -> Shot:
        """The screen as (width, height, RGB bytes)."""
        data = (self.fbdir / "Xvfb_screen0").read_bytes()
        header = struct.unpack(">25I", data[:100])
        header_size, width, height, bytes_per_line, ncolors = header[0], header[4], header[5], header[12], header[19]
        pixels = data[header_size + ncolors * 12:]
        rgb = bytearray()
        for y in range(height):
            row = pixels[y * bytes_per_line:y * bytes_per_line + width * 4]
            rgb += bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i]))
        return width, height, bytes(rgb)


def write_png(path: Path, width: int, height: int, rgb: bytes, box: Tuple[int, int, int, int]) -> None:
    x0, y0, x1, y1 = box
    rows = b"".join(b"\x00" + rgb[(y * width + x0) * 3:(y * width + x1) * 3] for y in range(y0, y1))

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def content_box(width: int, height: int, rgb: bytes, margin: int = 12) -> Optional[Tuple[int, int, int, int]]:
    """The bounding box of everything that is not the black root window, with a margin."""
    xs, ys = [], []
    for y in range(0, height, 2):
        row = rgb[y * width * 3:(y + 1) * width * 3]
        for x in range(0, width, 2):
            if row[x * 3] | row[x * 3 + 1] | row[x * 3 + 2]:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return (max(0, min(xs) - margin), max(0, min(ys) - margin), min(width, max(xs) + margin),
            min(height, max(ys) + margin))


# --- Wine --------------------------------------------------------------------------------------------


class Wine:
    def __init__(self, prefix: Path, display: str, build: Path, view_file: Path) -> None:
        self.prefix, self.display, self.build, self.view_file = prefix, display, build, view_file

    def env(self) -> Dict[str, str]:
        env = dict(os.environ)
        for k in list(env):
            if k.lower() in ("http_proxy", "https_proxy", "no_proxy", "all_proxy"):
                del env[k]
        env.update({"WINEPREFIX": str(self.prefix), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree=;mshtml=",
                    "WINEARCH": "win64", "DISPLAY": self.display, "ZEL27_TEST_VIEW_FILE": win_path(self.view_file)})
        return env

    def restart(self) -> None:
        """A wineserver of this display (Wine's desktop takes the display of the process that starts it:
        ours) that has read the prefix's settings afresh."""
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not (self.prefix / "system.reg").exists():
            subprocess.run(["wineboot", "-i"], env=self.env(), timeout=600, **quiet)
            subprocess.run(["wineserver", "-w"], env=self.env(), timeout=600, **quiet)
        subprocess.run(["wineserver", "-k"], env=self.env(), timeout=60, **quiet)
        subprocess.run(["wineserver", "-w"], env=self.env(), timeout=60, **quiet)
        subprocess.run(["wineserver", "-p"], env=self.env(), timeout=60, **quiet)
        subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=self.env(), timeout=300, **quiet)

    def stop(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.env(), timeout=60, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
        return subprocess.run(["wine", *args], env=self.env(), capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def start(self, *args: str) -> subprocess.Popen:
        return subprocess.Popen(["wine", *args], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def set_language(self, code: str) -> None:
        self.run("reg", "add", CLIENT_KEY, "/v", "CurrentLang", "/t", "REG_SZ", "/d", code, "/f")

    def set_dpi(self, dpi: int) -> None:
        if not (self.prefix / "system.reg").exists():
            self.restart()
        self.run("reg", "add", DESKTOP_KEY, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")
        self.restart()

    def poke(self, *args: str) -> str:
        return self.run(str(self.build / "window_poke.exe"), *args).stdout.decode(errors="replace").strip()

    def quit_launcher(self) -> None:
        self.run(str(self.build / "instance_peer.exe"), "broadcast", "ZelLauncherQuit.prod")


# --- what the window shows -------------------------------------------------------------------------------


def bar_fill(v: View) -> Tuple[int, int]:
    """The bar's filled pixels and its inner width; (0, 0) without a bar."""
    bar = v.get("progress")
    if not bar:
        return 0, 0
    left, _, right, _ = bar["rect"]
    return bar["filled"], right - left - 2


def shown(v: View) -> bool:
    return not v.get("hidden") and bool(v.get("headline_rows"))


def failure_view(v: View) -> bool:
    return shown(v) and bool(v.get("failed")) and len(v["buttons"]) >= 1


def progress_view(v: View) -> bool:
    filled, width = bar_fill(v)
    return shown(v) and not v["buttons"] and 0 < filled < width and bool(v.get("detail_rows"))


def question_view(v: View) -> bool:
    return shown(v) and not v.get("failed") and len(v["buttons"]) == 3


def final_view(v: View) -> bool:
    filled, width = bar_fill(v)
    return (shown(v) and not v.get("failed") and len(v["buttons"]) >= 2 and width > 0 and filled == width
            and v.get("language") is not None)


def list_open(v: View) -> bool:
    return final_view(v) and v.get("language_list") is not None


def in_tray(v: View) -> bool:
    return bool(v.get("hidden")) and bool(v.get("balloon"))


def outcome_view(v: View) -> bool:
    filled, width = bar_fill(v)
    return shown(v) and len(v["buttons"]) == 1 and width > 0 and filled == width


def describe(v: Optional[View]) -> str:
    if v is None:
        return "no view was written (did the window open?)"
    labels = [b["label"] for b in v.get("buttons", [])]
    return (f"headline {v.get('headline')!r}, buttons {labels}, failed {v.get('failed')}, hidden {v.get('hidden')}, "
            f"bar {bar_fill(v)}")


# --- one view ------------------------------------------------------------------------------------------


class Shots:
    def __init__(self, args: argparse.Namespace) -> None:
        self.build = Path(args.build).resolve()
        self.exe = self.build / "zel27-launcher.exe"
        self.out = Path(args.out).resolve() if args.out else self.build / "window-shots"
        self.out.mkdir(parents=True, exist_ok=True)
        self.tmp = Path(tempfile.mkdtemp(prefix="window-shots-"))
        self.screen = Screen(self.tmp).start()
        self.view_file = self.tmp / "view.json"
        self.wine = Wine(self.out / "prefix", self.screen.display, self.build, self.view_file)
        self.dpi = 96
        self.failures: List[str] = []
        self.last: Optional[View] = None

    def close(self) -> None:
        self.wine.stop()
        self.screen.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # A release: 1.0.0 and the optional 1.1.0 (about 6 MB), with language modules.
    def release(self, name: str, *, newer: bool, slow: bool = False) -> Tuple[ReleaseServer, object]:
        d = self.tmp / ("release-" + name)
        d.mkdir()
        b = ReleaseBuilder(d)
        versions = ["1.0.0", "1.1.0"] if newer else ["1.0.0"]
        for v in versions:
            b.add_version(v)
            # The version to download is about 6 MB: its size is shown with the language's separator.
            size = 4096 if newer and v == "1.0.0" else 6 * 1024 * 1024
            b.add_package(v, "core-shell", {"zelshell.exe": noise(size, 1)})
            for code in LANGUAGE_MODULES:
                b.add_package(v, "lang-" + code, {f"Tags/{code}/shell.json": b"{}"}, optional=True)
        server = ReleaseServer(d).start()
        rel = b.write(server.url, default_version_choice="1.0.0", recommended_version=versions[-1])
        if slow:
            for p in rel.packages:
                server.set_fault("packages/" + p.filename, Slow(bytes_per_second=150_000))
        return server, rel

    def root(self, name: str) -> Path:
        # The player's folder has an "&" in it: every path shown must keep it.
        r = self.tmp / "Tom & Jerry" / f"{name}-{self.dpi}" / "root"
        r.mkdir(parents=True)
        return r

    def shoot(self, lang: str, view: str) -> None:
        self.wine.set_language(lang)
        target = self.out / f"{lang}-{view}-{self.dpi}.png"
        self.last = None
        try:
            shot = getattr(self, "view_" + view)(lang)
        except ViewMissing as e:
            self.failures.append(f"{lang} {view} {self.dpi} DPI: {e}")
            print(f"{target.name}: {e}")
            return
        box = content_box(*shot) or (0, 0, shot[0], shot[1])
        write_png(target, shot[0], shot[1], shot[2], box)
        print(target)

    # --- the window's own word ------------------------------------------------------------------

    def view(self) -> Optional[View]:
        try:
            return json.loads(self.view_file.read_text("utf-8"))
        except (FileNotFoundError, ValueError):
            return None

    def wait_view(self, ready: Callable[[View], bool], what: str, limit: float,
                  proc: Optional[subprocess.Popen] = None) -> View:
        """The window's view once `ready` holds; ViewMissing when it does not within `limit` seconds or
        the launcher ended first."""
        until = time.monotonic() + limit
        while time.monotonic() < until:
            v = self.view()
            if v is not None:
                self.last = v
                if v.get("dpi") != self.dpi:
                    raise ViewMissing(f"the window runs at {v.get('dpi')} DPI, not {self.dpi}")
                if ready(v):
                    return v
            if proc is not None and proc.poll() is not None:
                raise ViewMissing(f"the launcher ended (exit code {proc.returncode}) before the {what}; "
                                  f"last: {describe(self.last)}")
            time.sleep(0.1)
        raise ViewMissing(f"the {what} did not come within {limit:.0f} s; last: {describe(self.last)}")

    def picture(self, ready: Callable[[View], bool], what: str, settle: bool = True) -> Shot:
        """The screen showing that view. A settled view is taken once the window has drawn nothing new
        for a moment (so the screen has the last paint); a view that keeps changing (the bar) is taken
        as it is."""
        if settle:
            until = time.monotonic() + 10
            while time.monotonic() < until:
                before = self.view()
                time.sleep(0.7)
                after = self.view()
                if before and after and before.get("sequence") == after.get("sequence") and ready(after):
                    break
            else:
                raise ViewMissing(f"the {what} did not hold still; last: {describe(self.view())}")
        else:
            time.sleep(0.3)
        shot = self.screen.grab()
        if content_box(*shot) is None:
            raise ViewMissing(f"the {what} was written but the screen is empty")
        return shot

    def ui(self, root: Path, manifest_url: str, ready: Callable[[View], bool], what: str, *,
           then: Optional[Callable[[View], None]] = None, then_ready: Optional[Callable[[View], bool]] = None,
           then_what: str = "", settle: bool = True, limit: float = 90) -> Shot:
        self.view_file.unlink(missing_ok=True)
        proc = self.wine.start(str(self.exe), "-root", win_path(root), "-manifest-url", manifest_url, "ui")
        try:
            v = self.wait_view(ready, what, limit, proc)
            if then is None:
                return self.picture(ready, what, settle)
            then(v)
            self.wait_view(then_ready, then_what, 20, proc)
            return self.picture(then_ready, then_what)
        finally:
            self.wine.quit_launcher()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()

    def installed(self, name: str, lang: str, *, newer: bool) -> Tuple[ReleaseServer, str, Path]:
        server, rel = self.release(f"{name}-{lang}-{self.dpi}", newer=newer)
        root = self.root(name + "-" + lang)
        install_release(root, rel, "1.0.0", lang=lang)
        return server, rel.url, root

    # --- the views ----------------------------------------------------------------------------

    def view_failure(self, lang: str) -> Shot:
        with socket.socket() as s:  # a port nobody listens on: the server is down
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        root = self.root("failure-" + lang)
        return self.ui(root, f"http://127.0.0.1:{port}/manifest.json?install_id=demo", failure_view,
                       "failure view with its buttons")

    def view_progress(self, lang: str) -> Shot:
        server, rel = self.release(f"progress-{lang}-{self.dpi}", newer=False, slow=True)
        try:
            return self.ui(self.root("progress-" + lang), rel.url, progress_view, "download with its bar part way",
                           settle=False)
        finally:
            server.stop()

    def view_consent(self, lang: str) -> Shot:
        server, url, root = self.installed("consent", lang, newer=True)
        try:
            return self.ui(root, url, question_view, "consent question with three buttons")
        finally:
            server.stop()

    def view_final(self, lang: str) -> Shot:
        server, url, root = self.installed("final", lang, newer=False)
        try:
            return self.ui(root, url, final_view, "final view with a full bar, its buttons and the language box")
        finally:
            server.stop()

    def view_languages(self, lang: str) -> Shot:
        server, url, root = self.installed("languages", lang, newer=False)
        try:
            # Tab puts the focus on the language box, Down opens its list.
            return self.ui(root, url, final_view, "final view", then=lambda v: self.wine.poke("keys", "9", "40"),
                           then_ready=list_open, then_what="open language list")
        finally:
            server.stop()

    def view_tray(self, lang: str) -> Shot:
        server, url, root = self.installed("tray", lang, newer=False)
        try:
            # The window asks for the balloon; the shell shows it a moment later.
            balloon = lambda v: in_tray(v) and self.wine.poke("shown", "tooltips_class32") == "found"
            return self.ui(root, url, final_view, "final view", then=lambda v: self.wine.poke("close"),
                           then_ready=balloon, then_what="hidden window with the hint balloon")
        finally:
            server.stop()

    def uninstall_root(self, lang: str, name: str, versions: int) -> Path:
        server, url, root = self.installed(name, lang, newer=False)
        server.stop()
        # The player's data in older versions' folders (the root's path holds an "&").
        for i in range(versions):
            profiles = root / "versions" / f"0.{9 - i}" / "profiles"
            profiles.mkdir(parents=True)
            (profiles / "anna.dat").write_bytes(noise(3 * 1024 * 1024 // 2, 3 + i))
        return root

    def uninstall(self, root: Path, ready: Callable[[View], bool], what: str,
                  then: Optional[Callable[[View], None]] = None, then_ready: Optional[Callable[[View], bool]] = None,
                  then_what: str = "") -> Shot:
        self.view_file.unlink(missing_ok=True)
        proc = self.wine.start(str(self.exe), "-root", win_path(root), "uninstall")
        try:
            v = self.wait_view(ready, what, 60, proc)
            if then is None:
                return self.picture(ready, what)
            then(v)
            self.wait_view(then_ready, then_what, 60, proc)
            return self.picture(then_ready, then_what)
        finally:
            self.wine.poke("close")
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()

    def view_uninstall(self, lang: str) -> Shot:
        return self.uninstall(self.uninstall_root(lang, "uninstall", 1), question_view,
                              "question about the player's data")

    def view_outcome(self, lang: str) -> Shot:
        def keep(v: View) -> None:
            left, top, right, bottom = v["buttons"][0]["rect"]  # "Keep my data"
            self.wine.poke("click", str((left + right) // 2), str((top + bottom) // 2))
        return self.uninstall(self.uninstall_root(lang, "outcome", 4), question_view,
                              "question about the player's data", then=keep, then_ready=outcome_view,
                              then_what="outcome with its Close button")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(REPO / "build"))
    ap.add_argument("--out", default="")
    ap.add_argument("--langs", default="en,ru,de")
    ap.add_argument("--views", default=",".join(VIEWS))
    ap.add_argument("--dpi", default="96")
    args = ap.parse_args()
    unknown = [v for v in args.views.split(",") if v.strip() not in VIEWS]
    if unknown:
        ap.error(f"unknown views {unknown}; known: {', '.join(VIEWS)}")
    shots = Shots(args)
    try:
        print(f"X display {shots.screen.display}, Wine prefix {shots.wine.prefix} (made once)")
        for dpi in [int(d) for d in args.dpi.split(",")]:
            shots.dpi = dpi
            shots.wine.set_dpi(dpi)
            for lang in args.langs.split(","):
                for view in args.views.split(","):
                    shots.shoot(lang.strip(), view.strip())
    finally:
        shots.close()
    if shots.failures:
        print("views that did not come:\n  " + "\n  ".join(shots.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
