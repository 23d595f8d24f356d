"""Wine's desktop process, kept for as long as a test session or a benchmark runs.

The desktop ends a few seconds after its last client, and the next program that touches it starts a
new one that inherits that program's standard streams. When a long-lived peer (a stand-in launcher, a
held file) is a client too, that desktop stays, and whoever waits for the program's output waits for
the peer instead. A hidden window of our own (tests/tools/instance_peer, on show and shown names no
launcher uses) with closed output streams starts the desktop first and stays its client until stopped."""

from __future__ import annotations

import subprocess
from pathlib import Path


class DesktopKeeper:
    def __init__(self, build: Path, env: dict, name: str = "zel27-desktop-keeper"):
        self.peer = Path(build) / "instance_peer.exe"
        self.env = env
        self.name = name
        self.proc: subprocess.Popen | None = None

    def start(self) -> bool:
        """True once the window, and so the desktop, is there (False without the peer or a window)."""
        if self.running():
            return True
        if not self.peer.exists():
            return False
        self.proc = subprocess.Popen(["wine", str(self.peer), "window", self.name, self.name + "-shown"],
                                     env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        return self.proc.stdout.readline().strip() == b"ready"

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stop(self) -> None:
        proc, self.proc = self.proc, None
        if proc is None:
            return
        if proc.stdin:
            proc.stdin.close()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
