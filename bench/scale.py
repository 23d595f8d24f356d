#!/usr/bin/python3
"""Scale benchmark of the launcher under Wine: how each step grows with the number of installed files.

    bench/scale.py [--build DIR] [--runs N] [--work DIR] [--keep] [--no-window] [N ...]

For each N (default 1000 10000 30000; 100000 on request) a signed release of one version with four
packages holding N files of 1-8 KiB together (deflated, half of each file random) is served from
127.0.0.1 and measured as a user with a game of that size meets it:
  - a fresh install, step by step as "update" runs them: plan-download, download, stage-install,
    activate-version, each with its peak resident set;
  - an "update" with nothing to do (its checks of the installed files included) as the start after an
    earlier run has kept the Windows entry points (one untimed "update" first), and the window ("ui")
    from its start to an enabled Play button, read from the view the window writes (the test setting
    ZEL27_TEST_VIEW_FILE) under an X server of the script's own (Xvfb; --no-window leaves it out);
  - "verify-install" of the intact installation (fast pass) and, with one file of one package
    damaged, "verify-install -verify-repair=false" (exact pass over that package);
  - "launch" without -exec (the dry run) and "status";
  - the size of the file inventory (files.json), the state file and the cache index;
  - the floors, built by the same toolchain and run under the same Wine: tests/tools/stage_floor
    (inflate, create, write and hash the same files from the same archives, in one process) and
    tests/tools/verify_floor stat (GetFileAttributesExW of every file) and hash (the damaged package's
    other files read into SHA-256).
Every figure is the best of --runs wall-clock times (default 3). At the end a table gives, per step, the
time at 10,000 files and at the largest N and the growth against linear growth: (t(N) / t(10k)) / (N /
10k), 1.0 being linear. Target: no step above 1.3. Then, at the largest N, the time to play: the no-op
"update" at most 2.0 times one fast "verify-install", and the window's enabled Play button at most 0.3 s
after the no-op "update" would have ended. The work directory defaults to /dev/shm. Not run by
bench/run. Needs: a build (scripts/build), Wine, GNU time, x86_64-w64-mingw32-strip, Xvfb for the
window.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(REPO / "tests"))
sys.path.insert(0, str(REPO / "bench"))

from common import Desktop, Runner, load, start_wine, stripped, wine_env, wine_path  # noqa: E402
from support.release_builder import ReleaseBuilder  # noqa: E402
from support.release_server import ReleaseServer  # noqa: E402

VERSION = "1.0.0"
MODULES = ("core-shell", "maps", "sounds", "textures")
GROWTH_TARGET = 1.3
# Time to play: the no-op update against one fast check, the window's Play button against the no-op update.
NOOP_TARGET = 2.0
PLAY_MARGIN = 0.3
CLIENT_KEY = "HKCU\\SOFTWARE\\Dunmere\\Zel2.live\\client"
# Steps of the growth table, in the order printed: (key, label).
STEPS = (
    ("plan", "install: plan-download"),
    ("download", "install: download"),
    ("stage", "install: stage-install"),
    ("activate", "install: activate-version"),
    ("install", "install: all four steps"),
    ("noop", "update, nothing to do"),
    ("window", "ui: start to enabled Play"),
    ("fast", "verify-install fast"),
    ("exact", "verify-install exact"),
    ("launch", "launch (dry run)"),
    ("status", "status"),
    ("floor_stage", "floor: create+write+hash"),
    ("floor_stat", "floor: stat every file"),
    ("floor_hash", "floor: hash one package"),
)


class Scale:
    def __init__(self, build: Path, n: int, runs: int, base: Path, floors: dict, env: dict, window: bool):
        self.build = build
        self.n = n
        self.runs = runs
        self.dir = Path(tempfile.mkdtemp(prefix=f"zel27-scale-{n}-", dir=base))
        self.runner = Runner(env)
        self.window = window
        self.floors = floors
        self.best: dict = {}
        self.sizes: dict = {}

    def keep(self, key: str, t: float) -> None:
        self.best[key] = min(self.best.get(key, t), t)

    # --- set-up -----------------------------------------------------------------------------------

    def make_release(self) -> None:
        rng = random.Random(self.n)
        pattern = hashlib.sha256(b"zel27-scale").digest() * 256
        builder = ReleaseBuilder(self.dir / "release")
        builder.add_version(VERSION)
        self.packages = []
        per = [self.n // len(MODULES) + (1 if i < self.n % len(MODULES) else 0) for i in range(len(MODULES))]
        for module, count in zip(MODULES, per):
            files = {}
            if module == "core-shell":
                files["zelshell.exe"] = b"MZ" + os.urandom(4094)
                count -= 1
            for i in range(count):
                size = rng.randint(1024, 8192)
                half = size // 2
                files[f"{module}/d{i // 100:04}/f{i:06}.dat"] = os.urandom(half) + pattern[: size - half]
            self.packages.append(builder.add_package(VERSION, module, files))
        self.server = ReleaseServer(self.dir / "release").start()
        self.release = builder.write(self.server.url, default_version_choice=VERSION)
        # The floors read the same archives.
        self.archives = [p.path for p in self.packages]
        for p in self.packages:
            p.archive = b""  # the builder's copy in memory is not needed any more

    # --- runs ---------------------------------------------------------------------------------------

    def launcher(self, root: Path, *args, rss: str = "", ok=(0,)) -> tuple:
        return self.runner.timed([self.build / "zel27-launcher.exe", "-root", wine_path(root),
                                  "-manifest-url", self.release.url, *args], rss=rss, ok=ok)

    def fresh_install(self) -> Path:
        root = self.dir / "root"
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir()
        total = 0.0
        for key, command in (("plan", "plan-download"), ("download", "download"), ("stage", "stage-install"),
                             ("activate", "activate-version")):
            took, out = self.launcher(root, command, rss=f"{self.n}:{key}")
            total += took
            self.keep(key, took)
            if key == "stage":
                doc = json.loads(out)
                assert doc["staged_files"] == self.n, doc
        self.keep("install", total)
        return root

    def play_time(self, root: Path) -> float:
        """Seconds from the start of "ui" to an enabled Play button in the view the window writes."""
        self.runner.timed(["reg", "add", CLIENT_KEY, "/v", "CurrentLang", "/t", "REG_SZ", "/d", "en", "/f"])
        view = self.dir / "view.json"
        view.unlink(missing_ok=True)
        env = dict(self.runner.env, ZEL27_TEST_VIEW_FILE=wine_path(view))
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        began = time.monotonic()
        proc = subprocess.Popen(["wine", str(self.build / "zel27-launcher.exe"), "-root", wine_path(root),
                                 "-manifest-url", self.release.url, "ui"], env=env, **quiet)
        try:
            while True:
                took = time.monotonic() - began
                try:
                    buttons = json.loads(view.read_text("utf-8")).get("buttons") or []
                except (FileNotFoundError, ValueError):
                    buttons = []
                if any(b.get("label") == "Play" and not b.get("disabled") for b in buttons):
                    return took
                if proc.poll() is not None or took > 300:
                    raise RuntimeError(f"no enabled Play button (launcher exit code {proc.poll()}, buttons {buttons})")
                time.sleep(0.02)
        finally:
            # What the uninstaller sends a running launcher: the quit message.
            self.runner.timed([self.build / "instance_peer.exe", "broadcast", "ZelLauncherQuit.prod"])
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def measure(self, root: Path) -> None:
        # The install went step by step, so no run has kept the Windows entry points yet (the first one
        # registers them and measures the whole data root); the run timed is the next start's.
        self.launcher(root, "update")
        took, _ = self.launcher(root, "update", rss=f"{self.n}:noop")
        self.keep("noop", took)
        if self.window:
            self.keep("window", self.play_time(root))
        took, out = self.launcher(root, "verify-install", rss=f"{self.n}:fast")
        doc = json.loads(out)
        assert doc["result"] == "ok" and doc["checked_files"] == self.n, doc
        self.keep("fast", took)
        self.damaged.write_bytes(self.damaged_bytes[: len(self.damaged_bytes) // 2])
        took, out = self.launcher(root, "-verify-repair=false", "verify-install", ok=(0, 1))
        self.damaged.write_bytes(self.damaged_bytes)
        doc = json.loads(out)
        assert doc["result"] == "diverged", doc
        self.keep("exact", took)
        took, out = self.launcher(root, "launch", rss=f"{self.n}:launch")
        assert json.loads(out)["mode"] == "dry-run", out
        self.keep("launch", took)
        took, _ = self.launcher(root, "status")
        self.keep("status", took)

    def floor_runs(self) -> None:
        pairs = []
        for i, a in enumerate(self.archives):
            dest = self.dir / "floor" / str(i)
            pairs += [wine_path(a), wine_path(dest)]
        shutil.rmtree(self.dir / "floor", ignore_errors=True)
        for i in range(len(self.archives)):
            (self.dir / "floor" / str(i)).mkdir(parents=True)
        took, out = self.runner.timed([self.floors["stage"], *pairs], rss=f"{self.n}:floor_stage")
        doc = json.loads(out)
        assert doc["files"] == self.n, doc
        self.keep("floor_stage", took)
        shutil.rmtree(self.dir / "floor", ignore_errors=True)
        took, out = self.runner.timed([self.floors["verify"], "stat", wine_path(self.all_list)])
        assert json.loads(out)["files"] == self.n, out
        self.keep("floor_stat", took)
        took, out = self.runner.timed([self.floors["verify"], "hash", wine_path(self.hashed_list)])
        assert json.loads(out)["missing"] == 0, out
        self.keep("floor_hash", took)

    def lists(self, root: Path) -> None:
        version_dir = root / "versions" / VERSION
        every = [version_dir / path for p in self.packages for path, _ in p.files]
        self.all_list = self.dir / "all.txt"
        self.all_list.write_text("".join(wine_path(f) + "\n" for f in every), "utf-8")
        # The exact pass hashes the package of the damaged file: the largest data package.
        damaged_pkg = self.packages[1]
        self.damaged = version_dir / damaged_pkg.files[len(damaged_pkg.files) // 2][0]
        self.damaged_bytes = self.damaged.read_bytes()
        hashed = [version_dir / path for path, _ in damaged_pkg.files if version_dir / path != self.damaged]
        self.hashed_list = self.dir / "hashed.txt"
        self.hashed_list.write_text("".join(wine_path(f) + "\n" for f in hashed), "utf-8")
        self.sizes = {
            "inventory": (version_dir / "files.json").stat().st_size,
            "state": (root / "state" / "state.json").stat().st_size,
            "index": (root / "packages" / "index.json").stat().st_size,
        }

    def run(self, keep_dir: bool) -> None:
        try:
            self.make_release()
            root = None
            for r in range(self.runs):
                root = self.fresh_install()
                if r == 0:
                    self.lists(root)
                self.measure(root)
                self.floor_runs()
        finally:
            if getattr(self, "server", None):
                self.server.stop()
            if not keep_dir:
                shutil.rmtree(self.dir, ignore_errors=True)

    def print(self) -> None:
        b, rss = self.best, self.runner.rss
        mib = lambda key: rss.get(f"{self.n}:{key}", 0) / 1024  # noqa: E731
        print(f"N = {self.n} files, best of {self.runs}")
        for key, label in STEPS:
            if key not in b:
                continue
            extra = f"   peak {mib(key):6.1f} MiB" if f"{self.n}:{key}" in rss else ""
            print(f"  {label:30}{b[key]:9.3f} s{extra}")
        print(f"  stage / floor create+write+hash {b['stage'] / b['floor_stage']:.2f}; fast verify / stat floor "
              f"{b['fast'] / b['floor_stat']:.2f}; exact verify / hash floor {b['exact'] / b['floor_hash']:.2f}")
        peak = max(mib(k) for k in ("plan", "download", "stage", "activate"))
        print(f"  peak resident set of the fresh install {peak:.1f} MiB; files.json {self.sizes['inventory'] / 1e6:.2f} MB, "
              f"state.json {self.sizes['state'] / 1e3:.1f} KB, packages/index.json {self.sizes['index'] / 1e3:.1f} KB")
        sys.stdout.flush()

    def peak(self) -> float:
        return max(self.runner.rss.get(f"{self.n}:{k}", 0) for k in ("plan", "download", "stage", "activate")) / 1024


def growth_table(results: list) -> bool:
    base = next((r for r in results if r.n == 10000), None)
    top = max(results, key=lambda r: r.n)
    if base is None or top is base:
        print("growth table: needs N = 10000 and a larger N")
        return True
    fold = top.n / base.n
    print(f"growth from {base.n} to {top.n} files ({fold:.0f}-fold), against linear growth (target at most "
          f"{GROWTH_TARGET:.1f})")
    print(f"  {'step':30}{'at ' + str(base.n):>12}{'at ' + str(top.n):>12}{'growth':>9}{'vs linear':>11}")
    good = True
    for key, label in STEPS:
        if key not in top.best:
            continue
        t0, t1 = base.best[key], top.best[key]
        g = t1 / t0
        vs = g / fold
        if not key.startswith("floor"):
            good = good and vs <= GROWTH_TARGET
        print(f"  {label:30}{t0:10.3f} s{t1:10.3f} s{g:8.1f}x{vs:10.2f}")
    print(f"  peak resident set of the fresh install: {base.peak():.1f} MiB -> {top.peak():.1f} MiB; files.json "
          f"{base.sizes['inventory'] / 1e6:.2f} MB -> {top.sizes['inventory'] / 1e6:.2f} MB")
    print(f"growth target: {'met' if good else 'NOT met'}")
    return good


def play_targets(results: list) -> bool:
    """Time to play at the largest N: the no-op update against one fast check of the installed files, and
    the window's enabled Play button against the no-op update."""
    top = max(results, key=lambda r: r.n)
    b = top.best
    ratio = b["noop"] / b["fast"]
    good = ratio <= NOOP_TARGET
    print(f"time to play at {top.n} files:")
    print(f"  update with nothing to do {b['noop']:.3f} s / verify-install fast {b['fast']:.3f} s = {ratio:.2f}   "
          f"target <= {NOOP_TARGET:.1f}   {'met' if good else 'NOT met'}")
    if "window" in b:
        over = b["window"] - b["noop"]
        met = over <= PLAY_MARGIN
        good = good and met
        print(f"  ui: start to enabled Play {b['window']:.3f} s = update with nothing to do {over:+.3f} s   "
              f"target <= +{PLAY_MARGIN:.1f} s   {'met' if met else 'NOT met'}")
    return good


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("counts", nargs="*", type=int, default=[1000, 10000, 30000], help="file counts (default 1000 10000 30000)")
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", str(REPO / "build")), help="build directory")
    ap.add_argument("--runs", type=int, default=3, help="runs per figure; the best counts (default 3)")
    ap.add_argument("--work", default="", help="where the work directory goes (default /dev/shm)")
    ap.add_argument("--keep", action="store_true", help="keep the work directories")
    ap.add_argument("--no-window", action="store_true", help="leave out the window (which needs Xvfb)")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    base = Path(args.work) if args.work else Path("/dev/shm" if Path("/dev/shm").is_dir() else tempfile.gettempdir())
    tools = Path(tempfile.mkdtemp(prefix="zel27-scale-tools-", dir=base))
    print(load())
    desktop = None
    try:
        floors = {"stage": stripped(build / "stage_floor.exe", tools), "verify": stripped(build / "verify_floor.exe", tools)}
        env = wine_env(build)
        start_wine(env)
        if not args.no_window:
            # Every figure in the one Wine session on the window's display, so that they compare.
            desktop = Desktop(build, env)
            env = desktop.start()
        results = []
        for n in sorted(args.counts):
            s = Scale(build, n, args.runs, base, floors, env, window=desktop is not None)
            s.run(args.keep)
            s.print()
            results.append(s)
        good = growth_table(results)
        good = play_targets(results) and good
        print(load())
        return 0 if good else 1
    finally:
        if desktop is not None:
            desktop.stop()
        shutil.rmtree(tools, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
