#!/usr/bin/python3
"""Staging benchmark of the launcher under Wine, against a floor program of ours.

    bench/stage.py [--build DIR] [--stage-files N] [--stage-size MIB] [--runs N] [--work DIR] [--keep]

One package of about 1 GiB in about 10,000 files (deflated, about half compressible) is staged three
ways, in alternating rounds:
  - the launcher's "stage-install" of a download queue that holds the archive as a verified item
    in the package store (the archive's signed size and digest checked, extraction with the described
    sizes and digests checked, the inventory "files.json", the cache index, the per-version files and
    the state);
  - tests/tools/stage_floor: the same files inflated with zlib, written with CreateFile/WriteFile and
    hashed with libgcrypt, nothing else, built by the same toolchain and run under the same Wine;
  - native `unzip -q` plus `sha256sum` of every file (context only).

Every figure is the best of --runs wall-clock times; the ratio is launcher time / floor time (target at
most 1.2). The peak resident set of the launcher and of the floor is measured with GNU time (Wine's own
share included) and compared with an idle launcher run ("init"): staging streams, so what it adds stays
small whatever the package's size. The work directory defaults to
/dev/shm so that the disk's write-back does not decide the figures. Also called by bench/run.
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
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

from support.release_builder import ReleaseBuilder  # noqa: E402

sys.path.insert(0, str(REPO / "bench"))
from common import Ratio  # noqa: E402

# What staging may add to the peak resident set of an idle launcher run ("init"): streaming keeps it
# to the fixed buffers plus the package's description and inventory.
RSS_ADDED_LIMIT_MIB = 64
TARGET = 1.2


def wine_path(p: Path) -> str:
    return "Z:" + str(p.resolve()).replace("/", "\\")


class StageBench:
    def __init__(self, build: Path, files: int, size_mib: int, runs: int, work: str, keep: bool):
        self.build = build.resolve()
        self.files = files
        self.size = size_mib * 1024 * 1024
        self.runs = runs
        base = Path(work) if work else Path("/dev/shm" if Path("/dev/shm").is_dir() else tempfile.gettempdir())
        self.dir = Path(tempfile.mkdtemp(prefix="zel27-stage-bench-", dir=base))
        self.keep = keep
        self.env = dict(os.environ, WINEPREFIX=str(self.build / "wineprefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree=;mshtml=")
        self.rss: dict = {}
        self.ratio = None

    # --- set-up -----------------------------------------------------------------------------------

    def make_package(self) -> None:
        """The archive: file sizes spread around the mean, each half random and half repeated."""
        rng = random.Random(27)
        mean = self.size // self.files
        sizes = [rng.randint(mean // 8, 2 * mean - mean // 8) for _ in range(self.files)]
        pattern = hashlib.sha256(b"zel27-stage").digest() * (1 + 2 * mean // 32)
        described, self.total = [], 0
        self.archive = self.dir / "package.zip"
        with zipfile.ZipFile(self.archive, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            entries = []
            for i, n in enumerate(sizes):
                half = n // 2
                data = os.urandom(half) + pattern[: n - half]
                name = f"data/d{i % 100:02}/f{i:05}.bin"
                entries.append((name, data))
                described.append({"source_path": name, "target_path": name, "size": n,
                                  "sha256": hashlib.sha256(data).hexdigest(), "target_prefix": ""})
                self.total += n
                if len(entries) >= 200:  # keep the generator's memory small
                    self._flush(z, entries)
            self._flush(z, entries)
            meta = {"schema_version": 1, "package_id": "core-shell-1.0", "module_id": "core-shell", "version": "1.0",
                    "package_type": "module", "install_root": "", "dependencies": [], "files": described}
            z.writestr("package.json", json.dumps(meta))
        self.sha = hashlib.sha256(self.archive.read_bytes()).hexdigest()

    @staticmethod
    def _flush(z, entries) -> None:
        for name, data in entries:
            z.writestr(name, data)
        entries.clear()

    def write_manifest(self) -> None:
        """A small signed manifest naming the version, so that staging writes its copy from a local file
        instead of asking a server."""
        builder = ReleaseBuilder(self.dir / "release")
        builder.add_package("1.0", "core-shell", {"x": b"x"}, publish=False)
        self.manifest = builder.write("http://127.0.0.1/").path

    def start_wine(self) -> None:
        subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    # --- runs ---------------------------------------------------------------------------------------

    def timed(self, argv, wine: bool = True, rss: str = "", shell: bool = False):
        cmd = argv if shell else (["wine"] if wine else []) + argv
        if rss:
            cmd = ["/usr/bin/time", "-f", "%M"] + cmd
        began = time.monotonic()
        p = subprocess.run(cmd, env=self.env, capture_output=True, timeout=3600, shell=shell)
        took = time.monotonic() - began
        err = p.stderr.decode(errors="replace")
        if p.returncode != 0:
            raise RuntimeError(f"{argv if shell else argv[0]} failed ({p.returncode}): {err}")
        if rss:
            self.rss[rss] = max(self.rss.get(rss, 0), int(err.strip().splitlines()[-1]))
        return took, p.stdout.decode(errors="replace")

    def launcher_stage(self) -> float:
        root = self.dir / "root"
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir()
        exe = str(self.build / "zel27-launcher.exe")
        common = [exe, "-root", wine_path(root), "-manifest-file", wine_path(self.manifest)]
        self.timed(common + ["init"], rss="idle")
        # Staging takes an archive only from its place in the package store (a link: no copy).
        stored = root / "packages" / (self.sha + ".zip")
        stored.parent.mkdir(parents=True, exist_ok=True)
        os.link(self.archive, stored)
        state_file = root / "state" / "state.json"
        state = json.loads(state_file.read_text("utf-8"))
        state["downloads"]["items"] = [{
            "package_id": "core-shell-1.0", "module_id": "core-shell", "target_version": "1.0",
            "package_path": wine_path(stored), "sha256": self.sha, "state": "verified",
            "bytes_total": self.archive.stat().st_size, "bytes_downloaded": self.archive.stat().st_size,
        }]
        state_file.write_text(json.dumps(state), "utf-8")
        took, out = self.timed(common + ["stage-install"], rss="launcher")
        doc = json.loads(out)
        assert doc["staged_files"] == self.files, doc
        inventory = json.loads((root / "versions" / "1.0" / "files.json").read_text("utf-8"))
        assert len(inventory["files"]) == self.files
        shutil.rmtree(root, ignore_errors=True)
        return took

    def floor_stage(self) -> float:
        dest = self.dir / "floor"
        shutil.rmtree(dest, ignore_errors=True)
        dest.mkdir()
        took, text = self.timed([str(self.build / "stage_floor.exe"), wine_path(self.archive), wine_path(dest)],
                                rss="floor")
        doc = json.loads(text)
        assert (doc["files"], doc["bytes"]) == (self.files, self.total), doc
        shutil.rmtree(dest, ignore_errors=True)
        return took

    def native_stage(self) -> float:
        dest = self.dir / "native"
        shutil.rmtree(dest, ignore_errors=True)
        took, _ = self.timed(f"unzip -q '{self.archive}' -d '{dest}' && find '{dest}' -type f -print0 | "
                             "xargs -0 sha256sum > /dev/null", shell=True)
        shutil.rmtree(dest, ignore_errors=True)
        return took

    # --- all ----------------------------------------------------------------------------------------

    def run(self) -> int:
        try:
            began = time.monotonic()
            self.make_package()
            self.write_manifest()
            self.start_wine()
            print(f"package: {self.files} files, {self.total / 2**20:.0f} MiB "
                  f"({self.archive.stat().st_size / 2**20:.0f} MiB deflated), made in {time.monotonic() - began:.0f} s")
            fns = [self.launcher_stage, self.floor_stage, self.native_stage]
            best = [float("inf")] * len(fns)
            for _ in range(self.runs):
                for i, fn in enumerate(fns):
                    best[i] = min(best[i], fn())
            mib = self.total / 2**20
            cell = lambda t: f"{t:6.2f} s {mib / t:5.0f} MiB/s {self.files / t:6.0f} files/s"  # noqa: E731
            print(f"stage, best of {self.runs}, work directory {self.dir.parent}")
            print(f"  launcher stage-install   {cell(best[0])}")
            print(f"  floor (stage_floor)      {cell(best[1])}")
            print(f"  native unzip + sha256sum {cell(best[2])}  (context)")
            ratio = self.ratio = best[0] / best[1]
            rss, idle = self.rss["launcher"] / 1024, self.rss["idle"] / 1024
            print(f"  launcher/floor {ratio:.2f} (target at most {TARGET:.1f})")
            print(f"  peak resident set: launcher {rss:.1f} MiB, of which staging adds {rss - idle:.1f} MiB to an idle "
                  f"run (limit {RSS_ADDED_LIMIT_MIB} MiB); floor {self.rss['floor'] / 1024:.1f} MiB")
            good = ratio <= TARGET and rss - idle <= RSS_ADDED_LIMIT_MIB
            print(f"stage target: {'met' if good else 'NOT met'}")
            return 0 if good else 1
        finally:
            if not self.keep:
                shutil.rmtree(self.dir, ignore_errors=True)


def add_arguments(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--stage-files", type=int, default=10000, help="files in the staged package (default 10000)")
    ap.add_argument("--stage-size", type=int, default=1024, help="size of the staged package in MiB (default 1024)")


def run_from(args, ratios: list | None = None) -> int:
    """The staging benchmark with bench/run's common arguments (build, runs, work, keep); its ratio is
    added to ratios."""
    bench = StageBench(Path(args.build), args.stage_files, args.stage_size, args.runs, args.work, args.keep)
    rc = bench.run()
    if ratios is not None and bench.ratio is not None:
        ratios.append(Ratio("stage", bench.ratio, TARGET))
    return rc


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", str(REPO / "build")), help="build directory")
    ap.add_argument("--runs", type=int, default=3, help="runs per figure; the best counts (default 3)")
    ap.add_argument("--work", default="", help="where the work directory goes (default /dev/shm)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    add_arguments(ap)
    return run_from(ap.parse_args())


if __name__ == "__main__":
    sys.exit(main())
