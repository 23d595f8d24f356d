"""The screenshot tool (tools/window_shots.py) against the built launcher at one language, so that it
keeps working: every view it names comes (the tool waits for the window's own word on what it shows
and fails when a view does not come), and each picture holds the window."""

from __future__ import annotations

import shutil
import struct
import subprocess
import sys

import pytest

from conftest import BUILD, REPO

TOOL = REPO / "tools" / "window_shots.py"
sys.path.insert(0, str(TOOL.parent))
import window_shots  # noqa: E402


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_every_view_comes_and_is_pictured():
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    out = BUILD / "window-shots-check"
    for old in out.glob("*.png"):
        old.unlink()
    # The tool's Wine prefix stays in `out` between runs (made once), apart from the tests' own.
    run = subprocess.run([sys.executable, str(TOOL), "--build", str(BUILD), "--out", str(out), "--langs", "en"],
                         capture_output=True, text=True, timeout=1500)
    assert run.returncode == 0, run.stdout + run.stderr
    for view in window_shots.VIEWS:
        picture = out / f"en-{view}-96.png"
        assert picture.is_file(), run.stdout
        width, height = png_size(picture.read_bytes())
        if view != "tray":  # the balloon alone
            assert width >= 520 and height >= 320, (view, width, height)
