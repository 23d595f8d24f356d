"""The commands "policy-status", "remind-later" and "ignore-version" through the real executable: their
JSON (golden files), what they store, and their failures."""

from __future__ import annotations

import datetime as dt
import json
import re

import pytest

from conftest import REPO, wine_path
from support.installed_release import leftover_version
from support.release_builder import Decision

GOLDEN = REPO / "tests" / "fixtures" / "golden"


def golden(name: str, stdout: str, **placeholders: str) -> None:
    """Compares the output byte for byte with a golden file after replacing run-specific texts."""
    text = stdout
    for name_, value in placeholders.items():
        text = text.replace(json.dumps(value, ensure_ascii=False)[1:-1], "<" + name_.upper() + ">")
    assert text == (GOLDEN / name).read_text("utf-8")


def parse_time(text: str) -> dt.datetime:
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", text), text
    return dt.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=dt.timezone.utc)


@pytest.fixture
def release(launcher, release_builder, release_server):
    leftover_version(launcher.root, "1.0")  # the active version
    for v in ("1.0", "1.1", "1.10"):
        release_builder.add_package(v, "core-shell", {"zelshell.exe": b"MZ " + v.encode()})
    release_builder.add_version("2.0", status="blocked")
    return release_builder.write(
        release_server.url,
        client_version_status="recommended_update",
        recommended_version="1.10",
        default_version_choice="1.1",
        decision=Decision(sequence=2),
    )


def test_policy_status_prints_the_decision(launcher, release):
    r = launcher.run("-manifest-url", release.url, "policy-status")
    assert r.code == 0, r.stderr
    golden("policy_status.json", r.stdout, state_path=launcher.root_win + "\\state\\state.json", source=release.url)
    assert not (launcher.root / "state").exists()  # nothing stored: it only shows


def test_remind_later_postpones_the_recommendation(launcher, release):
    before = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    r = launcher.run("-remind-hours", "2", "remind-later")
    assert r.code == 0, r.stderr
    until = r.json()["remind_later_until"]
    assert before + dt.timedelta(hours=2) <= parse_time(until) <= before + dt.timedelta(hours=2, minutes=1)
    golden("policy_remind_later.json", r.stdout, state_path=launcher.root_win + "\\state\\state.json", time=until)
    state = launcher.state()
    assert state["notifications"]["remind_later_until"] == until
    assert parse_time(state["launcher"]["last_run_at"]) >= before

    decision = launcher.run("-manifest-url", release.url, "policy-status").json()["decision"]
    assert (decision["decision"], decision["should_notify"], decision["notification_reason"]) == ("silent_launch", False, "")
    assert decision["remind_later_until"] == until

    r = launcher.run("-remind-hours", "0", "remind-later")
    assert r.code == 0 and r.json()["remind_later_until"] == "" == launcher.state()["notifications"]["remind_later_until"]


# A remind time further ahead than 30 days (and a day of clock skew) reads as set by a clock that ran
# ahead, so remind-later postpones by 30 days at most; "ignore-version" is for longer.
@pytest.mark.parametrize("hours, days", [("720", 30), ("721", 30), ("9223372036854775807", 30), ("48", 2)])
def test_remind_later_is_held_to_30_days(launcher, release, hours, days):
    r = launcher.run("-remind-hours", hours, "remind-later")
    assert r.code == 0, r.stderr
    ahead = parse_time(r.json()["remind_later_until"]) - dt.datetime.now(dt.timezone.utc)
    assert dt.timedelta(days=days, minutes=-1) < ahead <= dt.timedelta(days=days)
    decision = launcher.run("-manifest-url", release.url, "policy-status").json()["decision"]
    assert decision["should_notify"] is False  # the postponement holds


def test_ignore_version_infers_adds_and_sorts(launcher, release):
    root_state = launcher.root_win + "\\state\\state.json"
    # nothing stored yet: the manifest's recommended version
    r = launcher.run("-manifest-url", release.url, "ignore-version")
    assert r.code == 0, r.stderr
    assert r.json()["ignored_versions"] == ["1.10"]
    r = launcher.run("-ignore-version-value", " 1.9 ", "ignore-version")
    assert r.code == 0, r.stderr
    golden("policy_ignore_version.json", r.stdout, state_path=root_state)
    r = launcher.run("-ignore-version-value", "1.9", "ignore-version")
    assert r.json()["ignored_versions"] == ["1.10", "1.9"] == launcher.state()["notifications"]["ignored_versions"]

    # the ignored recommendation no longer notifies
    decision = launcher.run("-manifest-url", release.url, "policy-status").json()["decision"]
    assert decision["should_notify"] is False and decision["ignored_versions"] == ["1.10", "1.9"]


def test_ignore_version_prefers_the_stored_recommendation(launcher, release):
    launcher.run("init")
    path = launcher.root / "state" / "state.json"
    state = json.loads(path.read_text("utf-8"))
    state["update_policy"]["recommended_version"] = "1.1"
    path.write_text(json.dumps(state), "utf-8")
    r = launcher.run("-manifest-url", release.url, "ignore-version")
    assert r.code == 0, r.stderr
    assert r.json()["ignored_versions"] == ["1.1"]


@pytest.mark.parametrize(
    "args, error",
    [
        # A request the network failed: the server and what happened, in the interface's words.
        (["-manifest-url", "http://127.0.0.1:1/manifest.json", "policy-status"], "127.0.0.1:1 refused the connection"),
        (["-manifest-url", "http://127.0.0.1:1/manifest.json", "ignore-version"],
         "ignore version is not provided and cannot be inferred"),
    ],
    ids=["policy-status unreachable", "ignore-version nothing to infer"],
)
def test_failures_print_nothing_on_stdout(launcher, args, error):
    r = launcher.run(*args, timeout=120)
    assert r.code == 1
    assert r.stdout == ""
    assert error in r.stderr and r.stderr.count("\n") == 1


def test_policy_status_without_any_manifest_fails(launcher, tmp_path):
    r = launcher.run("-manifest-file", wine_path(tmp_path / "missing.json"), "policy-status")
    assert r.code == 1 and r.stdout == "" and r.stderr.strip()


@pytest.mark.parametrize(
    "status, decision, dialog, allowed",
    [
        ("blocked", "block_launch", "blocked", False),
        ("required_update", "show_required_dialog", "required", False),
        ("allowed", "silent_launch", "none", True),
    ],
)
def test_policy_status_from_a_local_file(launcher, release_builder, tmp_path, status, decision, dialog, allowed):
    release_builder.add_package("1.0", "core-shell", {"zelshell.exe": b"MZ"})
    rel = release_builder.write(client_version_status=status, manifest_path="local/manifest.json")
    r = launcher.run("-manifest-file", wine_path(rel.path), "policy-status")
    assert r.code == 0, r.stderr
    doc = r.json()
    assert doc["manifest_source"] == wine_path(rel.path)
    d = doc["decision"]
    assert (d["decision"], d["dialog_kind"], d["launch_allowed"]) == (decision, dialog, allowed)
    assert d["allowed_versions"] == ["1.0"] and d["ignored_versions"] is None
