"""Reports of a headless update run: the client's crash texts and the telemetry reach the report
endpoints derived from the manifest address, in that order and once per run; the minidump sender
tidies the client's dump folder and writes its journal."""

from __future__ import annotations

import datetime
import json
import re
import subprocess

import pytest

from conftest import wine_env, wine_path
from support.report_server import ReportServer

CLIENT_KEY = "HKCU\\SOFTWARE\\Dunmere\\Zel2.live\\client"


def reg(*args: str) -> None:
    subprocess.run(["wine", "reg", *args], env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                   check=True)


@pytest.fixture
def client_dir(tmp_path):
    """The client's data folder, registered as its "Path" (the folder every report sender reads)."""
    d = tmp_path / "client"
    (d / "core.tmp").mkdir(parents=True)
    (d / "crash.dmp").mkdir()
    reg("add", CLIENT_KEY, "/v", "Path", "/d", wine_path(d), "/f")
    yield d
    subprocess.run(["wine", "reg", "delete", CLIENT_KEY, "/v", "Path", "/f"], env=wine_env(),
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


@pytest.fixture
def reports():
    with ReportServer() as server:
        yield server


# Two days ago: due for a report, not yet too old to send.
PERIOD_START = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=2)).strftime("%Y-%m-%dT%H:%M:%SZ")


def counted_state(launcher, **telemetry) -> dict:
    """Creates the state and gives it telemetry counts of a period that is due. (Every run here also counts
    its failed self-update, which would start a fresh period when none had begun.)"""
    telemetry.setdefault("period_start_at", PERIOD_START)
    assert launcher.run("init").code == 0
    path = launcher.root / "state" / "state.json"
    state = json.loads(path.read_text(encoding="utf-8"))
    state["telemetry"] = telemetry
    state["install"]["active_version"] = "1.2.0"
    (launcher.root / "versions" / "1.2.0").mkdir(parents=True)
    path.write_text(json.dumps(state, indent=2), encoding="utf-8")
    return state


def update(launcher, reports):
    return launcher.run("-manifest-url", reports.url_for("/api/client/zel27/manifest.json"), "update", timeout=120)


def test_update_run_sends_crash_texts_then_telemetry(launcher, client_dir, reports):
    state = counted_state(launcher, runs=2, succeeded=1, failures={"update_no_network": 1})
    (client_dir / "core.tmp" / "cd1.tmp").write_bytes("сбой <1>".encode("utf-8"))
    (client_dir / "core.tmp" / "cd2.tmp").write_bytes(b"\xc0\xe1")  # Windows-1251
    (client_dir / "core.tmp" / "cd-empty.tmp").write_bytes(b"")

    r = update(launcher, reports)
    assert r.code == 1, r.stderr  # the manifest is not there: the run fails after its reports

    posts = reports.requests("POST")
    assert [p.path for p in posts] == ["/api/client/zel27/crashes", "/api/client/zel27/reports"]
    install_id = state["launcher"]["install_id"]

    crash = json.loads(posts[0].body)
    assert posts[0].headers["content-type"] == "application/json"
    assert crash["install_id"] == install_id and crash["client_version"] == "1.2.0"
    assert sorted(d["text"] for d in crash["dumps"]) == ["Аб", "сбой <1>"]
    assert b"\\u003c1\\u003e" in posts[0].body and b'","' in posts[0].body and b'", "' not in posts[0].body
    assert sorted(p.name for p in (client_dir / "core.tmp").iterdir()) == ["cd-empty.tmp"]

    report = json.loads(posts[1].body)
    assert report["install_id"] == install_id
    assert (report["runs"], report["succeeded"], report["failures"]) == (2, 1, {"update_no_network": 1})
    assert report["period_start"] == PERIOD_START and report["period_end"] > PERIOD_START

    after = launcher.state()
    assert after["crashes"]["last_result"] == "sent" and after["crashes"]["total_sent"] == 2
    assert after["crashes"]["skipped"] == 1
    assert after["telemetry"]["total_sent"] == 1 and after["telemetry"]["last_result"] == "sent"
    # The run's own failure (the missing manifest) is counted after the report went out.
    assert after["telemetry"]["runs"] == 1 and "succeeded" not in after["telemetry"]


def test_refused_telemetry_keeps_the_counts(launcher, client_dir, reports):
    counted_state(launcher, runs=3, succeeded=3)
    reports.reply("/api/client/zel27/reports", 503, b"later")
    assert update(launcher, reports).code == 1
    t = launcher.state()["telemetry"]
    assert t["last_result"] == "failed"
    assert t["last_error"] == "служба сводок ответила 503 Service Unavailable"
    assert t["succeeded"] == 3


def test_minidump_sender_tidies_and_keeps_a_journal(launcher, client_dir, reports):
    counted_state(launcher)
    dumps = client_dir / "crash.dmp"
    (dumps / "md-empty.dmp").write_bytes(b"")
    (dumps / "md-empty.json").write_text("{}")
    r = update(launcher, reports)
    assert r.code == 1
    assert not (dumps / "md-empty.dmp").exists() and not (dumps / "md-empty.json").exists()
    lines = (client_dir / "logs" / "launcher.log").read_text(encoding="utf-8").splitlines()
    prefix = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[launcher\] \[pid \d+\] "
    assert len(lines) == 2, lines
    assert re.fullmatch(prefix + r"\[warn\] минидамп md-empty\.dmp удалён: пуст, 0 Б", lines[0]), lines[0]
    assert re.fullmatch(prefix + r"\[info\] минидампы: найдено 0, отправлено 0, удалено 1, оставлено 0, осталось 0",
                        lines[1]), lines[1]
    # Nothing of the minidumps goes into the state, and no secret goes into the journal.
    assert "sentry_key" not in "\n".join(lines)
