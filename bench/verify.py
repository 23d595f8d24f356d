#!/usr/bin/python3
"""Verification benchmark of the launcher under Wine, against floor programs of ours.

    bench/verify.py [--build DIR] [--verify-files N] [--verify-big-mib MIB] [--verify-runs N] [--work DIR] [--keep]

An installed version of about 10,000 files in ten packages (nine of small files, one large package of
1,000 files holding --verify-big-mib MiB) is verified two ways, in alternating rounds:
  - fast: "verify-install" of the intact installation, which only asks for each file's metadata,
    against `tests/tools/verify_floor stat` (GetFileAttributesExW over the same files, nothing else);
    for context `verify_floor list` (one directory listing per directory, the way the launcher reads
    them) and native `find -printf %s` over the version directory;
  - exact: "verify-install -verify-repair=false" with one truncated file in the large package, which
    hashes every other file of that package, against `verify_floor hash` (ReadFile into libgcrypt over
    the same files) and native `sha256sum` (context).
The floors are built by the same toolchain and run under the same Wine, so both sides pay Wine's
process start; the launcher runs as it ships (stripped), the floor as a stripped copy. Every figure is
the best of --verify-runs wall-clock times (default 7); the ratio is launcher time / floor time
(target: at most 1.15 for the fast pass, 1.5 for the exact one). The work directory defaults to /dev/shm so that the disk does not
decide the figures. Also called by bench/run. Needs: a build (scripts/build), Wine,
x86_64-w64-mingw32-strip.
"""

from __future__ import annotations

import argparse
import json
import os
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

from common import Ratio, Runner, start_wine, stripped, wine_env, wine_path  # noqa: E402
from support.installed_release import install_release  # noqa: E402
from support.release_builder import STORED, ReleaseBuilder, ZipLayout  # noqa: E402

VERSION = "1.0"
TARGETS = {"fast": 1.15, "exact": 1.5}


class Bench:
    def __init__(self, build: Path, files: int, big_mib: int, runs: int, work: str, keep: bool):
        self.build = build.resolve()
        self.files = files
        self.big_bytes = big_mib * 1024 * 1024
        self.runs = runs
        base = Path(work) if work else Path("/dev/shm" if Path("/dev/shm").is_dir() else tempfile.gettempdir())
        self.dir = Path(tempfile.mkdtemp(prefix="zel27-bench-verify-", dir=base))
        self.keep = keep
        self.ms: dict = {}
        self.runner = Runner(wine_env(self.build))
        self.ratios: list[Ratio] = []

    # --- set-up -----------------------------------------------------------------------------------

    def make_install(self) -> None:
        builder = ReleaseBuilder(self.dir / "release")
        per_package = self.files // 10
        big_file = self.big_bytes // per_package
        seed = os.urandom(2 * max(big_file, 4096) + (1 << 20))
        for n in range(10):
            big = n == 0
            name = "big" if big else f"m{n}"
            size = big_file if big else 4096
            files = {}
            for i in range(per_package):
                # Every file differs from every other one: a name, then a slice of one random block.
                head = f"{name}:{i}:".encode()
                at = (i * 4099) % (len(seed) - size)
                files[f"{name}/d{i // 100:02}/f{i:04}.dat"] = head + seed[at : at + size - len(head)]
            builder.add_package(VERSION, name, files, layout=ZipLayout(method=STORED), publish=False)
        release = builder.write("http://127.0.0.1:9/")
        self.root = self.dir / "root"
        self.root.mkdir()
        # The archives are not needed: repair stays off in the timed runs.
        self.inst = install_release(self.root, release, VERSION, cache=False)
        self.big = self.inst.package("big")
        self.damaged = self.inst.file(self.big.files[len(self.big.files) // 3][0])
        self.damaged_bytes = self.damaged.read_bytes()

        every = [self.inst.file(path) for p in self.inst.packages for path, _ in p.files]
        hashed = [self.inst.file(path) for path, _ in self.big.files if self.inst.file(path) != self.damaged]
        self.all_list = self.dir / "all.txt"
        self.all_list.write_text("".join(wine_path(f) + "\n" for f in every), "utf-8")
        self.hashed_list = self.dir / "hashed.txt"
        self.hashed_list.write_text("".join(wine_path(f) + "\n" for f in hashed), "utf-8")
        self.hashed_host = [str(f) for f in hashed]
        self.total = len(every)
        self.hashed_bytes = sum(f.stat().st_size for f in hashed)

    # --- runs ---------------------------------------------------------------------------------------

    def launcher(self, *args) -> tuple:
        return self.runner.timed([self.build / "zel27-launcher.exe", "-root", wine_path(self.root), *args])

    def launcher_fast(self) -> float:
        took, out = self.launcher("verify-install")
        report = json.loads(out)
        assert report["result"] == "ok" and report["checked_files"] == self.total, report
        self.keep_ms("fast_ms", report["fast_ms"])
        self.keep_ms("fast_total_ms", report["total_ms"])
        return took

    def floor_sizes(self, mode: str) -> float:
        took, out = self.runner.timed([str(self.floor), mode, wine_path(self.all_list)])
        doc = json.loads(out)
        assert doc["files"] == self.total and doc["missing"] == 0, doc
        self.keep_ms(f"{mode}_ms", doc["ms"])
        return took

    def find_stat(self) -> float:
        took, out = self.runner.timed(["find", str(self.inst.version_dir), "-type", "f", "-printf", "%s\n"], wine=False)
        assert len(out.splitlines()) >= self.total
        return took

    def launcher_exact(self) -> float:
        took, out = self.launcher("-verify-repair=false", "verify-install")
        report = json.loads(out)
        assert report["result"] == "diverged" and report["hashed_files"] == len(self.hashed_host), report
        self.keep_ms("exact_total_ms", report["total_ms"])
        return took

    def floor_hash(self) -> float:
        took, out = self.runner.timed([str(self.floor), "hash", wine_path(self.hashed_list)])
        doc = json.loads(out)
        assert doc["bytes"] == self.hashed_bytes and doc["missing"] == 0, doc
        self.keep_ms("hash_ms", doc["ms"])
        return took

    def sha256sum(self) -> float:
        began = time.monotonic()
        p = subprocess.run(["xargs", "-0", "sha256sum"], input="\0".join(self.hashed_host).encode(),
                           capture_output=True, timeout=1800)
        took = time.monotonic() - began
        assert p.returncode == 0 and len(p.stdout.splitlines()) == len(self.hashed_host)
        return took

    def keep_ms(self, key: str, value: int) -> None:
        """The best in-process time of a kind (the programs' own figures, without process start)."""
        self.ms[key] = min(self.ms.get(key, value), value)

    def damage(self) -> None:
        self.damaged.write_bytes(self.damaged_bytes[: len(self.damaged_bytes) // 2])

    def mend(self) -> None:
        self.damaged.write_bytes(self.damaged_bytes)

    # --- all ----------------------------------------------------------------------------------------

    def run(self) -> int:
        try:
            self.make_install()
            self.floor = stripped(self.build / "verify_floor.exe", self.dir)
            start_wine(self.runner.env)
            self.launcher_fast()  # one run outside the timing: the state file is created and stamped
            best = {}

            def keep(key, t):
                best[key] = min(best.get(key, t), t)

            # The rounds alternate the programs, so that a busy spell of the machine hits them alike.
            for _ in range(self.runs):
                for key, fn in (("fast", self.launcher_fast), ("stat", lambda: self.floor_sizes("stat")),
                                ("list", lambda: self.floor_sizes("list")), ("find", self.find_stat)):
                    keep(key, fn())
                self.damage()
                for key, fn in (("exact", self.launcher_exact), ("hash", self.floor_hash), ("sha256sum", self.sha256sum)):
                    keep(key, fn())
                self.mend()

            mib = self.hashed_bytes / (1024 * 1024)
            print(f"{self.total} files, exact pass over {len(self.hashed_host)} files ({mib:.0f} MiB), "
                  f"best of {self.runs}, work directory {self.dir.parent}")
            print(f"{'':8}{'launcher':>12}{'floor':>12}{'native (context)':>26}{'launcher/floor':>16}")
            rows = [("fast", "fast", "stat", "find", "find"), ("exact", "exact", "hash", "sha256sum", "sha256sum")]
            for name, mine, floor, native, tool in rows:
                ratio = Ratio(f"verify {name}", best[mine] / best[floor], TARGETS[name])
                self.ratios.append(ratio)
                print(f"{name:8}{best[mine]:>10.3f} s{best[floor]:>10.3f} s{tool + f' {best[native]:.3f} s':>26}"
                      f"{ratio.value:>16.2f}")
            m = self.ms
            print(f"fast against verify_floor list (one listing per directory, as the launcher reads them): "
                  f"{best['list']:.3f} s, launcher/list {best['fast'] / best['list']:.2f} (context)")
            print(f"inside the processes: fast pass {m['fast_ms']} ms (whole run {m['fast_total_ms']} ms) against "
                  f"{m['stat_ms']} ms of stats ({m['fast_ms'] / max(m['stat_ms'], 1):.2f}) and {m['list_ms']} ms of "
                  f"listings ({m['fast_ms'] / max(m['list_ms'], 1):.2f}); exact run "
                  f"{m['exact_total_ms']} ms against {m['hash_ms']} ms of hashing "
                  f"({m['exact_total_ms'] / max(m['hash_ms'], 1):.2f})")
            good = all(r.met for r in self.ratios)
            print(f"target launcher/floor at most {TARGETS['fast']:.2f} (fast), {TARGETS['exact']:.2f} (exact): "
                  f"{'met' if good else 'NOT met'}")
            return 0 if good else 1
        finally:
            if not self.keep:
                shutil.rmtree(self.dir, ignore_errors=True)


def add_arguments(ap: argparse.ArgumentParser) -> None:
    # Its rounds take seconds, not minutes: more of them than bench/run's --runs keep a busy spell out.
    ap.add_argument("--verify-runs", type=int, default=7, help="rounds of the verification benchmark (default 7)")
    ap.add_argument("--verify-files", type=int, default=10000, help="files of the verified installation (default 10000)")
    ap.add_argument("--verify-big-mib", type=int, default=256,
                    help="size of its large package in MiB (default 256)")


def bench_from(args) -> Bench:
    """The verification benchmark with bench/run's common arguments (build, work, keep)."""
    return Bench(Path(args.build), args.verify_files, args.verify_big_mib, args.verify_runs, args.work, args.keep)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", str(REPO / "build")), help="build directory")
    ap.add_argument("--work", default="", help="where the work directory goes (default /dev/shm)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    add_arguments(ap)
    return bench_from(ap.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
