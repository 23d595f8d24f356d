"""A clock that ran ahead and was put right: the stamps it wrote (a remind time, the last notification, the
start of the telemetry period) silence neither the reminders nor the reports for the length of the skew,
a postponement the user really chose still holds, and no such stamp keeps the game from starting."""

from __future__ import annotations

import datetime as dt
import json

import pytest

from conftest import wine_path
from support.report_server import ReportServer
from test_stage_activate import FAKE_PAYLOAD
from test_update_run import forget_client_registration

NOW = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)


def stamp(delta: dt.timedelta) -> str:
    return (NOW + delta).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse(text: str) -> dt.datetime:
    return dt.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=dt.timezone.utc)


YEAR_AHEAD = stamp(dt.timedelta(days=400))


@pytest.fixture(scope="module", autouse=True)
def clean_registration():
    forget_client_registration()
    yield
    forget_client_registration()


@pytest.fixture
def installed(launcher, release_builder, release_server):
    """Version 1.0.0 (the fake payload) installed and active; the server recommends 1.1.0."""
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": FAKE_PAYLOAD.read_bytes()})
    release_builder.add_version("1.1.0")
    release_builder.add_package("1.1.0", "core-shell", {"zelshell.exe": FAKE_PAYLOAD.read_bytes() + b"\0"})
    first = release_builder.write(release_server.url, default_version_choice="1.0.0")
    r = launcher.run("-manifest-url", first.url, "-target-version", "1.0.0", "update", timeout=120)
    assert r.code == 0, r.stderr
    return release_builder.write(release_server.url, default_version_choice="1.0.0",
                                 client_version_status="recommended_update", recommended_version="1.1.0")


def edit_state(launcher, change) -> None:
    path = launcher.root / "state" / "state.json"
    state = json.loads(path.read_text("utf-8"))
    change(state)
    path.write_text(json.dumps(state, ensure_ascii=False, indent=2), "utf-8")


# (what the memory holds, should_notify, reason). The rule: a remind time further ahead than the longest
# postponement (30 days) plus a day counts as passed; a notification stamped more than a day ahead
# counts as never stamped.
@pytest.mark.parametrize("memory, notify, reason", [
    ({"remind_later_until": YEAR_AHEAD}, True, "new_recommended_version"),
    ({"remind_later_until": stamp(dt.timedelta(days=31, hours=-1))}, False, ""),  # a real postponement
    ({"remind_later_until": stamp(dt.timedelta(hours=2))}, False, ""),
    ({"last_recommended_notified_version": "1.1.0", "last_recommended_notified_at": YEAR_AHEAD}, True,
     "recommended_interval_elapsed"),
    ({"last_recommended_notified_version": "1.1.0", "last_recommended_notified_at": stamp(dt.timedelta(hours=20))},
     False, ""),
    ({"last_recommended_notified_version": "1.1.0", "last_recommended_notified_at": stamp(dt.timedelta(hours=-1))},
     False, ""),
], ids=["remind a year ahead", "remind 31 days ahead", "remind 2 hours ahead", "notified a year ahead",
        "notified 20 hours ahead", "notified an hour ago"])
def test_reminders_come_back_once_the_clock_is_right(memory, notify, reason, launcher, installed, tmp_path):
    edit_state(launcher, lambda s: s["notifications"].update(memory))
    r = launcher.run("-manifest-url", installed.url, "check-manifest")
    assert r.code == 0, r.stderr
    doc = r.json()
    assert (doc["should_notify"], doc["notification_reason"]) == (notify, reason)
    notified_at = launcher.state()["notifications"]["last_recommended_notified_at"]
    if notify:  # stamped anew by the corrected clock: the next reminder follows the interval again
        assert abs(parse(notified_at) - dt.datetime.now(dt.timezone.utc)) < dt.timedelta(minutes=5)

    # Whatever the memory holds, the game starts.
    starts = tmp_path / "starts.jsonl"
    r = launcher.run("-manifest-url", installed.url, "-exec", "launch", env={"ZEL27_FAKE_PAYLOAD_OUT": wine_path(starts)})
    assert r.code == 0, r.stderr
    assert json.loads(starts.read_text("utf-8"))["args"] == ["--profile=zel3x"]


# Counts of a period whose start a clock a year ahead wrote go out at the next run, not a year later;
# the next period then starts at the corrected time. Neither that nor any other stamp from that clock
# keeps the game from starting.
def test_telemetry_of_a_period_started_by_a_clock_ahead_is_sent_at_once(launcher, installed, tmp_path):
    edit_state(launcher, lambda s: s.update(
        telemetry={"period_start_at": YEAR_AHEAD, "runs": 2, "succeeded": 2},
        notifications={**s["notifications"], "remind_later_until": YEAR_AHEAD, "last_recommended_notified_at": YEAR_AHEAD},
        launcher={**s["launcher"], "last_run_at": YEAR_AHEAD}))
    starts = tmp_path / "starts.jsonl"
    r = launcher.run("-manifest-url", installed.url, "-exec", "launch", env={"ZEL27_FAKE_PAYLOAD_OUT": wine_path(starts)})
    assert r.code == 0, r.stderr
    assert json.loads(starts.read_text("utf-8"))["args"] == ["--profile=zel3x"]

    with ReportServer() as reports:
        before = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
        launcher.run("-manifest-url", reports.url_for("/api/client/zel27/manifest.json"), "update", timeout=120)
        posts = reports.requests("POST")
    sent = [json.loads(p.body) for p in posts if p.path.endswith("/reports")]
    assert len(sent) == 1 and (sent[0]["runs"], sent[0]["succeeded"]) == (2, 2)
    assert before <= parse(sent[0]["period_start"]) <= parse(sent[0]["period_end"])
    t = launcher.state()["telemetry"]
    assert t["last_result"] == "sent" and parse(t["period_start_at"]) <= dt.datetime.now(dt.timezone.utc)
