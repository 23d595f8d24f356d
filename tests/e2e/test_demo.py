"""The demo (scripts/demo without its bootstrap and build): the launcher against the demo release served
by nginx, from a fresh install through two upgrades, ending with its summary line and the server stopped."""

from __future__ import annotations

import os
import shlex
import subprocess

import pytest

from conftest import BUILD, REPO, wine_env


def test_demo_runs_green():
    p = subprocess.run(["/usr/bin/python3", str(REPO / "tools" / "demo" / "demo.py"), "--build", str(BUILD)],
                       env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=900)
    out = p.stdout.decode("utf-8", "replace")
    assert p.returncode == 0, out[-4000:] + p.stderr.decode("utf-8", "replace")
    last = out.strip().splitlines()[-1]
    assert last.startswith("== demo passed: installed 1.0.0 and started it, upgraded to 1.1.0 and 1.2.0, removed 1.0.0")
    assert last.endswith("and was stopped)")
    # Each step's output is shown: the clients of the first and the last version reported themselves.
    assert "zel27 demo client 1.0.0\n" in out and "zel27 demo client 1.2.0\n" in out
    assert '"removed_versions": [\n    "1.0.0"\n  ]' in out
    # The default build has no launcher release server: one plain line says so, and no update reports
    # a failed self-update.
    assert out.count("this build has no launcher release server") == 1
    assert "самообновление загрузчика не выполнено" not in out


# scripts/demo ends through its EXIT trap (scripts/wine-env's wine_env_exit_trap), which stops the run's
# wineservers: the demo's own exit code must come through it, on a fresh clone (no copies of the prefix
# made by the end-to-end workers) and after a test run (copies there). scripts/test runs the demo itself
# and checks its exit code; these cases show the trap keeps a failing one too, without Wine.
@pytest.mark.parametrize("copies", [0, 2], ids=["fresh clone", "after a test run"])
@pytest.mark.parametrize("body,code", [("exit 0", 0), ("echo done", 0), ("exit 3", 3), ("false", 1)],
                         ids=["exit 0", "script end", "exit 3", "failed command"])
def test_demo_trap_keeps_exit_code(tmp_path, copies, body, code):
    build = tmp_path / "build"
    build.mkdir()
    for n in range(copies):
        (build / f"wineprefix-gw{n}").mkdir()
    script = (f"set -euo pipefail\nbuild={shlex.quote(str(build))}\n. {shlex.quote(str(REPO / 'scripts' / 'wine-env'))}\n"
              f"trap wine_env_exit_trap EXIT\n{body}\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
    p = subprocess.run(["bash", "-c", script], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert p.returncode == code, p.stderr.decode("utf-8", "replace")
