#!/usr/bin/python3
"""Start-up benchmark of the launcher under Wine, against a floor program of ours.

    bench/startup.py [--build DIR] [--startup-runs N] [--work DIR] [--keep]

On a prepared data root (an installed version of a small release, "init" already run) the launcher's
"status" and "init" are timed against tests/tools/startup_floor, which only loads WinHTTP, opens one
session and exits: the least a networked program costs to start under this Wine. The three programs
alternate, each round in another order, so that a busy spell of the machine hits them alike; the best
and the median of N wall-clock times count. Target: at most 1.3 times the floor (best of N), peak
resident set at most 32 MiB (GNU time, Wine's own share included). The floor is timed as a stripped
copy, as the launcher ships. Also called by bench/run.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(REPO / "tests"))
sys.path.insert(0, str(REPO / "bench"))

from common import Ratio, Runner, load, start_wine, stripped, wine_env, wine_path  # noqa: E402
from support.installed_release import install_release  # noqa: E402
from support.release_builder import ReleaseBuilder  # noqa: E402

VERSION = "1.0"
TARGET = 1.3
RSS_LIMIT_MIB = 32


class StartupBench:
    def __init__(self, build: Path, runs: int, work: str, keep: bool):
        self.build = build.resolve()
        self.runs = runs
        base = Path(work) if work else Path("/dev/shm" if Path("/dev/shm").is_dir() else tempfile.gettempdir())
        self.dir = Path(tempfile.mkdtemp(prefix="zel27-bench-startup-", dir=base))
        self.keep = keep
        self.runner = Runner(wine_env(self.build))
        self.ratios: list[Ratio] = []

    def prepare(self) -> None:
        builder = ReleaseBuilder(self.dir / "release")
        builder.add_package(VERSION, "core-shell", {"zelshell.exe": b"MZ shell " * 100, "data/rules.txt": b"rules " * 50})
        builder.add_package(VERSION, "chess", {"games/chess.gm": b"chess " * 100})
        release = builder.write("http://127.0.0.1:9/")
        self.root = self.dir / "root"
        self.root.mkdir()
        install_release(self.root, release, VERSION, cache=False)
        self.floor = stripped(self.build / "startup_floor.exe", self.dir)
        self.exe = self.build / "zel27-launcher.exe"
        self.launcher("init")  # outside the timing: the state is complete from here on

    def launcher(self, command: str, rss: str = "") -> float:
        took, out = self.runner.timed([self.exe, "-root", wine_path(self.root), command], rss=rss)
        doc = json.loads(out)
        if command == "status":
            assert doc["active_version"] == VERSION, doc
        else:
            assert doc["state_path"].endswith("state.json"), doc
        return took

    def floor_run(self) -> float:
        took, out = self.runner.timed([self.floor], rss="floor")
        assert json.loads(out)["session"] is True, out
        return took

    def run(self) -> int:
        try:
            start_wine(self.runner.env)
            self.prepare()
            programs = [("floor", self.floor_run), ("status", lambda: self.launcher("status", rss="status")),
                        ("init", lambda: self.launcher("init", rss="init"))]
            times: dict = {name: [] for name, _ in programs}
            for r in range(self.runs):
                for name, fn in programs[r % 3:] + programs[: r % 3]:
                    times[name].append(fn())
            best = {k: min(v) for k, v in times.items()}
            median = {k: statistics.median(v) for k, v in times.items()}
            print(f"start-up, {self.runs} alternating rounds, {load()}")
            print(f"  {'':26}{'best':>10}{'median':>10}{'best/floor':>12}{'median/floor':>14}{'peak RSS':>12}")
            good = True
            for name, label in (("floor", "floor (startup_floor)"), ("status", "launcher status"),
                                ("init", "launcher init")):
                rss = self.runner.rss[name] / 1024
                cells = f"  {label:26}{best[name]:>8.3f} s{median[name]:>8.3f} s"
                if name == "floor":
                    print(f"{cells}{'':26}{rss:>8.1f} MiB")
                    continue
                ratio = Ratio(f"start-up {name}", best[name] / best["floor"], TARGET)
                self.ratios.append(ratio)
                good = good and ratio.met and rss <= RSS_LIMIT_MIB
                print(f"{cells}{ratio.value:>12.2f}{median[name] / median['floor']:>14.2f}{rss:>8.1f} MiB")
            print(f"  target: best at most {TARGET:.1f} times the floor's, peak resident set at most {RSS_LIMIT_MIB} MiB")
            print(f"start-up target: {'met' if good else 'NOT met'}")
            return 0 if good else 1
        finally:
            if not self.keep:
                shutil.rmtree(self.dir, ignore_errors=True)


def add_arguments(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--startup-runs", type=int, default=15, help="rounds of the start-up benchmark (default 15)")


def bench_from(args) -> StartupBench:
    """The start-up benchmark with bench/run's common arguments (build, work, keep)."""
    return StartupBench(Path(args.build), args.startup_runs, args.work, args.keep)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", str(REPO / "build")), help="build directory")
    ap.add_argument("--work", default="", help="where the work directory goes (default /dev/shm)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    add_arguments(ap)
    return bench_from(ap.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
