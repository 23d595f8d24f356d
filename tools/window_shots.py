#!/usr/bin/python3
"""Screenshots of the launcher's window as a user sees it, for a reviewer's eyes (not golden images).

    tools/window_shots.py [--build BUILD_DIR] [--out DIR] [--langs en,ru,de] [--views a,b,...]

Runs the built launcher under Wine on an X server of its own (Xvfb, whose screen it reads from the
frame-buffer file Xvfb keeps), in a Wine prefix of its own (DIR/prefix, made once), against the test
release server of tests/support, and writes one PNG per language and view to DIR (default
BUILD_DIR/window-shots):

    failure     no connection to the update server: the failure view with "Try again"
    progress    a slow download: the step headline, the progress line and the bar
    consent     an optional update: the question with its size and three buttons
    final       an up-to-date installation: Close and Play, the language box, the footer
    languages   the same with the language list open
    tray        the same closed to the tray: the hint balloon
    uninstall   "uninstall" without a console: the question about the player's data, whose path holds
                an "&"

The interface language comes from the client's registry value CurrentLang, as on a player's machine.
Prints one line per picture; exits 1 when a view never appeared.
"""

from __future__ import annotations

import argparse
import os
import shutil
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
VIEWS = ["failure", "progress", "consent", "final", "languages", "tray", "uninstall"]
LANGUAGE_MODULES = ["en", "ru", "de", "fr"]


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
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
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

    def grab(self) -> Tuple[int, int, bytes]:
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
    def __init__(self, prefix: Path, display: str, build: Path) -> None:
        self.prefix, self.display, self.build = prefix, display, build

    def env(self) -> Dict[str, str]:
        env = dict(os.environ)
        for k in list(env):
            if k.lower() in ("http_proxy", "https_proxy", "no_proxy", "all_proxy"):
                del env[k]
        env.update({"WINEPREFIX": str(self.prefix), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree=;mshtml=",
                    "WINEARCH": "win64", "DISPLAY": self.display})
        return env

    def prepare(self) -> None:
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not (self.prefix / "system.reg").exists():
            subprocess.run(["wineboot", "-i"], env=self.env(), timeout=600, **quiet)
            subprocess.run(["wineserver", "-w"], env=self.env(), timeout=600, **quiet)
        # Wine's desktop takes the display of the process that starts it: ours.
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

    def poke(self, *args: str) -> str:
        return self.run(str(self.build / "window_poke.exe"), *args).stdout.decode(errors="replace").strip()

    def quit_launcher(self) -> None:
        self.run(str(self.build / "instance_peer.exe"), "broadcast", "ZelLauncherQuit.prod")


# --- one view ------------------------------------------------------------------------------------------


def settled(screen: Screen, ready: Callable[[], bool], limit: float, still: float = 1.5
            ) -> Optional[Tuple[int, int, bytes]]:
    """The screen once `ready` holds and the picture has not changed for `still` seconds (or, when it
    keeps changing, the last picture at the time limit); None when nothing was ever shown."""
    until = time.monotonic() + limit
    last, since = None, time.monotonic()
    while time.monotonic() < until:
        if ready():
            shot = screen.grab()
            if last is None or shot[2] != last[2]:
                last, since = shot, time.monotonic()
            elif time.monotonic() - since >= still and content_box(*shot) is not None:
                return shot
        time.sleep(0.3)
    if last is not None and content_box(*last) is not None:
        return last
    return None


class Shots:
    def __init__(self, args: argparse.Namespace) -> None:
        self.build = Path(args.build).resolve()
        self.exe = self.build / "zel27-launcher.exe"
        self.out = Path(args.out).resolve() if args.out else self.build / "window-shots"
        self.out.mkdir(parents=True, exist_ok=True)
        self.tmp = Path(tempfile.mkdtemp(prefix="window-shots-"))
        self.screen = Screen(self.tmp).start()
        self.wine = Wine(self.out / "prefix", self.screen.display, self.build)
        self.failures: List[str] = []

    def close(self) -> None:
        self.wine.stop()
        self.screen.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # A release: 1.0.0 and the optional 1.1.0 (about 6 MB), with language modules.
    def release(self, name: str, *, newer: bool, slow: bool = False) -> Tuple[ReleaseServer, str]:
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
        r = self.tmp / "Tom & Jerry" / name / "root"
        r.mkdir(parents=True)
        return r

    def shoot(self, lang: str, view: str) -> None:
        self.wine.set_language(lang)
        target = self.out / f"{lang}-{view}.png"
        shot = getattr(self, "view_" + view)(lang)
        if shot is None:
            self.failures.append(f"{lang} {view}")
            print(f"{target.name}: the view never appeared")
            return
        box = content_box(*shot) or (0, 0, shot[0], shot[1])
        write_png(target, shot[0], shot[1], shot[2], box)
        print(target)

    def ui(self, root: Path, manifest_url: str, then: Optional[Callable[[], None]] = None,
           ready: Callable[[], bool] = lambda: True, limit: float = 60) -> Optional[Tuple[int, int, bytes]]:
        proc = self.wine.start(str(self.exe), "-root", win_path(root), "-manifest-url", manifest_url, "ui")
        try:
            if not self.appeared(60):
                return None
            shot = settled(self.screen, ready, limit)
            if then is not None and shot is not None:
                then()
                shot = settled(self.screen, lambda: True, 15, still=2.5)
            return shot
        finally:
            self.wine.quit_launcher()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()

    def appeared(self, limit: float) -> bool:
        """The launcher's window exists and something is on the screen."""
        until = time.monotonic() + limit
        while time.monotonic() < until:
            if self.wine.poke("find") == "found" and content_box(*self.screen.grab()) is not None:
                return True
            time.sleep(0.3)
        return False

    def installed(self, name: str, lang: str, *, newer: bool) -> Tuple[ReleaseServer, str, Path]:
        server, rel = self.release(name + "-" + lang, newer=newer)
        root = self.root(name + "-" + lang)
        install_release(root, rel, "1.0.0", lang=lang)
        return server, rel.url, root

    def view_failure(self, lang: str) -> Optional[Tuple[int, int, bytes]]:
        import socket
        with socket.socket() as s:  # a port nobody listens on: the server is down
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        root = self.root("failure-" + lang)
        return self.ui(root, f"http://127.0.0.1:{port}/manifest.json?install_id=demo")

    def view_progress(self, lang: str) -> Optional[Tuple[int, int, bytes]]:
        server, rel = self.release("progress-" + lang, newer=False, slow=True)
        try:
            root = self.root("progress-" + lang)
            # A few seconds into the download (the picture keeps changing: taken at the limit).
            return self.ui(root, rel.url, limit=8)
        finally:
            server.stop()

    def view_consent(self, lang: str) -> Optional[Tuple[int, int, bytes]]:
        server, url, root = self.installed("consent", lang, newer=True)
        try:
            return self.ui(root, url)
        finally:
            server.stop()

    def view_final(self, lang: str) -> Optional[Tuple[int, int, bytes]]:
        server, url, root = self.installed("final", lang, newer=False)
        try:
            return self.ui(root, url)
        finally:
            server.stop()

    def view_languages(self, lang: str) -> Optional[Tuple[int, int, bytes]]:
        server, url, root = self.installed("languages", lang, newer=False)
        try:
            # Tab puts the focus on the language box, Down opens its list.
            return self.ui(root, url, then=lambda: self.wine.poke("keys", "9", "40"))
        finally:
            server.stop()

    def view_tray(self, lang: str) -> Optional[Tuple[int, int, bytes]]:
        server, url, root = self.installed("tray", lang, newer=False)
        try:
            return self.ui(root, url, then=lambda: (self.wine.poke("close"), time.sleep(3)))
        finally:
            server.stop()

    def view_uninstall(self, lang: str) -> Optional[Tuple[int, int, bytes]]:
        server, url, root = self.installed("uninstall", lang, newer=False)
        server.stop()
        profiles = root / "versions" / "0.9" / "profiles"
        profiles.mkdir(parents=True)
        (profiles / "anna.dat").write_bytes(noise(3 * 1024 * 1024 // 2, 3))
        proc = self.wine.start(str(self.exe), "-root", win_path(root), "uninstall")
        try:
            if not self.appeared(60):
                return None
            return settled(self.screen, lambda: True, 30)
        finally:
            self.wine.poke("close")
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(REPO / "build"))
    ap.add_argument("--out", default="")
    ap.add_argument("--langs", default="en,ru,de")
    ap.add_argument("--views", default=",".join(VIEWS))
    args = ap.parse_args()
    shots = Shots(args)
    try:
        print(f"X display {shots.screen.display}, Wine prefix {shots.wine.prefix} (made once)")
        shots.wine.prepare()
        for lang in args.langs.split(","):
            for view in args.views.split(","):
                shots.shoot(lang.strip(), view.strip())
    finally:
        shots.close()
    if shots.failures:
        print("never appeared: " + ", ".join(shots.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
