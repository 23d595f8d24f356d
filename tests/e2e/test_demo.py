"""The demo (scripts/demo without its bootstrap and build): the launcher against the demo release served
by nginx, from a fresh install through two upgrades, ending with its summary line and the server stopped."""

from __future__ import annotations

import subprocess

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
