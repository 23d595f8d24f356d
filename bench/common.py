"""What the benchmarks share: the Wine environment of a build, timed runs with their peak resident set,
stripped copies of the floor programs, and the ratios a run reports."""

from __future__ import annotations

import os
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from support.wine_desktop import DesktopKeeper


def wine_path(p: Path) -> str:
    return "Z:" + str(p.resolve()).replace("/", "\\")


def wine_env(build: Path) -> dict:
    env = dict(os.environ, WINEPREFIX=str(build / "wineprefix"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree=;mshtml=")
    for k in list(env):
        if k.lower() in ("http_proxy", "https_proxy", "no_proxy", "all_proxy"):
            del env[k]
    return env


def start_wine(env: dict) -> None:
    """Brings the prefix and Wine's services up before the first timed run; the wineserver stays
    between the runs, which follow each other closely."""
    subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


def stripped(program: Path, into: Path) -> Path:
    """A copy of a floor program without its debug information, as the launcher ships: debug
    information costs start-up time under Wine, which would flatter the launcher."""
    out = into / program.name
    subprocess.run(["x86_64-w64-mingw32-strip", "-o", str(out), str(program)], check=True)
    return out


class Runner:
    """Runs programs to their end and keeps the highest peak resident set (KiB) seen under each name."""

    def __init__(self, env: dict):
        self.env = env
        self.rss: dict = {}

    def timed(self, argv, wine: bool = True, rss: str = "", ok=(0,), timeout: int = 1800):
        """(wall seconds, standard output) of one run; with rss, its peak resident set is measured
        through GNU time (Wine's own share included)."""
        cmd = (["wine"] if wine else []) + [str(a) for a in argv]
        if rss:
            cmd = ["/usr/bin/time", "-f", "%M"] + cmd
        began = time.monotonic()
        p = subprocess.run(cmd, env=self.env, capture_output=True, timeout=timeout)
        took = time.monotonic() - began
        err = p.stderr.decode(errors="replace")
        if p.returncode not in ok:
            raise RuntimeError(f"{argv[0]} failed ({p.returncode}): {err}")
        if rss:
            self.rss[rss] = max(self.rss.get(rss, 0), int(err.strip().splitlines()[-1]))
        return took, p.stdout.decode(errors="replace")


@dataclass
class Ratio:
    """One figure of a benchmark against its floor. launcher/floor figures have a ceiling (at most
    target), floor/launcher figures a floor (at least target)."""

    name: str
    value: float
    target: float
    floor_over_launcher: bool = False

    @property
    def met(self) -> bool:
        return self.value >= self.target if self.floor_over_launcher else self.value <= self.target

    def line(self) -> str:
        kind, cmp = ("floor/launcher", ">=") if self.floor_over_launcher else ("launcher/floor", "<=")
        return f"{self.name:24}{kind:>16}{self.value:7.2f}   target {cmp} {self.target:.2f}   {'met' if self.met else 'NOT met'}"


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


class Desktop:
    """An X server of its own (Xvfb on a free display) and the prefix's Wine session restarted on it, for a
    benchmark that opens the launcher's window. Wine's desktop takes the display of the process that starts it
    and inherits that process's standard streams: a desktop that a timed run started would hold the run's
    output pipes, and the run would seem to last until the desktop ended. So a hidden window of our own
    (tests/tools/instance_peer), with closed streams, starts the desktop first and keeps it to the end."""

    def __init__(self, build: Path, env: dict):
        self.build, self.base_env = build, env
        self.xvfb: subprocess.Popen | None = None
        self.keeper: DesktopKeeper | None = None
        self.env = env

    def start(self) -> dict:
        """The Wine environment on the new display."""
        for n in range(150, 200):
            if Path(f"/tmp/.X11-unix/X{n}").exists() or Path(f"/tmp/.X{n}-lock").exists():
                continue
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            if proc.poll() is None:
                self.xvfb = proc
                self.env = dict(self.base_env, DISPLAY=f":{n}")
                break
        else:
            raise RuntimeError("no X server could be started (is Xvfb installed?)")
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for step in (["wineserver", "-k"], ["wineserver", "-w"], ["wineserver", "-p"]):
            subprocess.run(step, env=self.env, timeout=60, **quiet)
        start_wine(self.env)
        self.keeper = DesktopKeeper(self.build, self.env, "ZelBenchDesktop")
        self.keeper.start()
        return self.env

    def stop(self) -> None:
        if self.keeper is not None:
            self.keeper.stop()
        # The session belongs to the display that goes now.
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.xvfb is not None:
            self.xvfb.terminate()
            self.xvfb.wait(timeout=10)
