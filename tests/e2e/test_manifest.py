"""The release manifest against the test release server: the request, verification, the cache and its
fallback, the decision's freshness and the launcher notice. Driven through tests/tools/manifest_probe,
which loads the manifest as every command does and prints what it got."""

from __future__ import annotations

import json
import urllib.parse

import pytest

from conftest import BUILD, cache_value, wine_path
from support.installed_release import leftover_version
from support.release_builder import Decision, rfc3339
from support.release_server import Drop, Redirect, Status

PROBE = BUILD / "manifest_probe.exe"


@pytest.fixture
def probe(launcher):
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is missing: build first")

    def run(url: str | None = None, *args):
        argv = list(args)
        if url is not None:
            argv = ["-manifest-url", url] + argv
        r = launcher.run(*argv, exe=PROBE)
        assert r.code in (0, 1), r.stderr
        doc = r.json()
        assert (r.code == 0) == (doc["error"] == ""), doc
        return doc

    return run


@pytest.fixture
def release(release_builder):
    release_builder.add_package("1.0", "core-shell", {"zelshell.exe": b"MZ 1.0"})
    release_builder.add_package("1.1", "core-shell", {"zelshell.exe": b"MZ 1.1"})
    return release_builder


def publish(builder, server, **fields):
    fields.setdefault("recommended_version", "1.1")
    fields.setdefault("default_version_choice", "1.1")
    return builder.write(server.url, **fields)


def cache_file(launcher):
    return launcher.root / "state" / "manifest-cache.json"


def set_highest_sequence(launcher, n: int) -> None:
    path = launcher.root / "state" / "state.json"
    state = json.loads(path.read_text("utf-8"))
    state["update_policy"]["highest_decision_sequence"] = n
    path.write_text(json.dumps(state, indent=2), "utf-8")


def test_verified_manifest_is_cached_and_the_request_carries_the_installation(launcher, probe, release, release_server):
    leftover_version(launcher.root, "1.0")  # becomes the active version
    rel = publish(release, release_server, decision=Decision(sequence=4))
    doc = probe(rel.url + "?zeta=1&alpha=x+y", "-plan")
    assert doc["from_server"] and not doc["from_cache"] and not doc["network_failure"]
    assert doc["source"] == rel.url + "?zeta=1&alpha=x+y"  # the configured URL, without the added keys
    assert [p["package_id"] for p in doc["manifest"]["packages"]] == ["core-shell-1.0", "core-shell-1.1"]

    state = launcher.state()
    (req,) = release_server.requests(path="/manifest.json")
    assert req.method == "GET"
    keys = [urllib.parse.unquote_plus(kv.split("=", 1)[0]) for kv in req.query.split("&")]
    assert keys == sorted(keys) == ["alpha", "channel", "install_id", "launcher", "version", "zeta"]
    assert req.params == {
        "alpha": ["x y"],
        "channel": ["stable"],
        "install_id": [state["launcher"]["install_id"]],
        "launcher": [cache_value("ZEL27_LAUNCHER_VERSION")],
        "version": ["1.0"],
        "zeta": ["1"],
    }

    # the cache is the parsed record and verifies on its own
    cached = json.loads(cache_file(launcher).read_text("utf-8"))
    assert cached["decision"]["sequence"] == 4
    assert "generated_at" in cached and cached["packages"] == doc["manifest"]["packages"]
    assert state["update_policy"]["highest_decision_sequence"] == 4
    release_server.set_fault("/manifest.json", Status(503))
    doc = probe(rel.url)
    assert doc["from_cache"] and doc["error"] == "" and doc["manifest"] == cached
    assert doc["source"] == launcher.root_win + "\\state\\manifest-cache.json"


def test_fresh_installation_sends_no_version(launcher, probe, release, release_server):
    rel = publish(release, release_server)
    probe(rel.url)
    params = release_server.requests(path="/manifest.json")[0].params
    assert "version" not in params
    # every command loads its state first, so a fresh state's install id is on disk before the request
    assert params["install_id"] == [launcher.state()["launcher"]["install_id"]]


@pytest.mark.parametrize(
    "fault, error, code",
    [
        (Status(503), "manifest request failed with status 503 Service Unavailable", "update_failed"),
        (Status(304), "manifest request failed with status 304 Not Modified", "update_failed"),
        (Status(204), "manifest request failed with status 204 No Content", "update_failed"),
        (Drop(send_headers=False), None, "update_no_network"),
    ],
    ids=["503", "304", "204", "dropped"],
)
def test_server_failure_falls_back_to_the_cache(launcher, probe, release, release_server, fault, error, code):
    network = code == "update_no_network"
    rel = publish(release, release_server)
    release_server.set_fault("/manifest.json", fault)
    doc = probe(rel.url)
    assert doc["manifest"] is None and doc["code"] == code and doc["network_failure"] == network
    if error is not None:
        assert doc["error"] == error

    release_server.clear_faults()
    assert probe(rel.url, "-plan")["from_server"]
    release_server.set_fault("/manifest.json", fault)
    doc = probe(rel.url)
    assert doc["error"] == "" and doc["from_cache"] and not doc["from_server"]
    # only a server that could not be reached makes the run one without network
    assert doc["fetch_network_failure"] == network and doc["network_failure"] == network


def test_unreachable_server_is_a_network_failure(launcher, probe, release, release_server):
    rel = publish(release, release_server)
    assert probe(rel.url, "-plan")["from_server"]
    port = release_server.port
    release_server.stop()
    url = f"http://127.0.0.1:{port}/manifest.json"
    doc = probe(url)
    assert doc["from_cache"] and doc["fetch_network_failure"] and doc["network_failure"]
    cache_file(launcher).unlink()
    doc = probe(url)
    assert doc["code"] == "update_no_network" and doc["network_failure"]


def test_broken_package_signature_falls_back_and_is_not_no_network(launcher, probe, release, release_server):
    rel = publish(release, release_server)
    assert probe(rel.url, "-plan")["from_server"]
    good_cache = cache_file(launcher).read_bytes()
    release.packages[1].after_sign = {"size": release.packages[1].size + 1}
    rel = publish(release, release_server)

    doc = probe(rel.url, "-plan")
    assert doc["error"] == "" and doc["from_cache"]
    assert not doc["fetch_network_failure"] and not doc["network_failure"]
    assert cache_file(launcher).read_bytes() == good_cache  # a fallback never rewrites the cache

    cache_file(launcher).unlink()
    doc = probe(rel.url)
    assert doc["code"] == "update_bad_signature" and not doc["network_failure"]
    assert doc["error"] == "пакет core-shell-1.1: подпись выпуска не сошлась: ни один доверенный ключ не подошёл"


def test_missing_signatures_are_unsigned(launcher, probe, release_builder, release_server):
    release_builder.add_package("1.0", "core-shell", {"zelshell.exe": b"MZ"}, signature="omitted")
    rel = release_builder.write(release_server.url)
    doc = probe(rel.url)
    assert doc["error"] == "подпись выпуска не сошлась: подписи нет (пакет core-shell-1.0)"
    assert doc["code"] == "update_unsigned"


def test_expired_decision_is_refused_from_the_server_and_from_the_cache(launcher, probe, release, release_server):
    expired = rfc3339(seconds_from_now=-3600)
    rel = publish(release, release_server, decision=Decision(sequence=1, expires_at=expired))
    doc = probe(rel.url, "-plan")
    assert doc["error"] == f"манифест отвергнут: решение просрочено: годно до {expired}"
    assert doc["source"] == "" and not cache_file(launcher).exists()

    # a refused server manifest does not fall back to a good cache either
    rel = publish(release, release_server, decision=Decision(sequence=1))
    assert probe(rel.url, "-plan")["from_server"]
    rel = publish(release, release_server, decision=Decision(sequence=2, expires_at=expired))
    assert probe(rel.url)["error"] == f"манифест отвергнут: решение просрочено: годно до {expired}"

    # an expired decision in the cache is refused although the cache was only a fallback
    release_server.set_fault("/manifest.json", Status(503))
    assert probe(rel.url)["from_cache"]  # the good cache of sequence 1
    cache_file(launcher).write_bytes(rel.data)
    doc = probe(rel.url)
    assert doc["error"] == f"манифест отвергнут: решение просрочено: годно до {expired}"


def test_replayed_lower_sequence_is_refused_from_the_server_and_from_the_cache(launcher, probe, release, release_server):
    rel = publish(release, release_server, decision=Decision(sequence=4))
    assert probe(rel.url, "-plan")["from_server"]
    assert launcher.state()["update_policy"]["highest_decision_sequence"] == 4
    assert probe(rel.url)["error"] == ""  # an equal sequence is accepted

    set_highest_sequence(launcher, 5)
    assert probe(rel.url)["error"] == "манифест отвергнут: решение с номером 4 старше уже виденного 5"
    release_server.set_fault("/manifest.json", Status(503))
    doc = probe(rel.url)
    assert doc["error"] == "манифест отвергнут: решение с номером 4 старше уже виденного 5"
    assert doc["code"] == "update_failed" and not doc["network_failure"]


def test_local_file_needs_no_server_and_skips_freshness(launcher, probe, release, release_server):
    rel = publish(release, release_server, decision=Decision(sequence=1, expires_at=rfc3339(seconds_from_now=-60)))
    doc = probe(None, "-manifest-file", wine_path(rel.path), "-manifest-url", rel.url)
    assert doc["error"] == "" and not doc["from_server"] and not doc["from_cache"]
    assert release_server.requests(path="/manifest.json") == []


def test_oversized_answer_is_an_error_not_a_crash(launcher, probe, release, release_server):
    rel = publish(release, release_server, mutate=lambda m: m.update(padding="x" * (16 * 1024 * 1024)))
    doc = probe(rel.url)
    assert doc["error"].endswith("длиннее 16777216 байт"), doc["error"]
    assert doc["code"] == "update_failed" and not doc["network_failure"]


def test_redirect_is_followed(launcher, probe, release, release_server):
    rel = publish(release, release_server)
    release_server.set_fault("/old/manifest.json", Redirect("/manifest.json", 301))
    doc = probe(release_server.url + "old/manifest.json")
    assert doc["from_server"] and doc["source"] == release_server.url + "old/manifest.json"
    assert release_server.requests(path="/old/manifest.json")[0].params["channel"] == ["stable"]
    assert len(release_server.requests(path="/manifest.json")) == 1


@pytest.mark.parametrize(
    "notice, shown_url",
    [
        ({"code": "outdated", "version": "0.3.0", "download_url": "https://get.example/{lang}/launcher"},
         "https://get.example/{lang}/launcher"),
        ({"code": "outdated", "version": "0.3.0", "download_url": "http://get.example/launcher"}, ""),
        ({"code": "moved", "download_url": "file:///C:/Windows/System32/calc.exe", "text": "Скачайте"}, ""),
    ],
    ids=["https kept", "http dropped", "file dropped"],
)
def test_launcher_notice_of_the_fetch_is_remembered(launcher, probe, release, release_server, notice, shown_url):
    rel = publish(release, release_server, launcher_notice=notice)
    doc = probe(rel.url)
    assert doc["launcher_notice"]["code"] == notice["code"]
    assert doc["launcher_notice"]["download_url"] == shown_url
    # only a server fetch fills the store: a run served from the cache has no notice
    probe(rel.url, "-plan")
    release_server.set_fault("/manifest.json", Status(503))
    assert probe(rel.url)["launcher_notice"] is None
