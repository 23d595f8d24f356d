"""The commands "plan-download" and "download" against the test release server: the queue and the
stored selection, the package store, resuming and restarting transfers, server faults, the speed limit
and the progress reports (through tests/tools/download_probe)."""

from __future__ import annotations

import json
import time
from pathlib import Path

import pytest

from conftest import BUILD, host_path, noise
from support.installed_release import leftover_version
from support.release_server import IgnoreRange, Slow, Stall, Status, WrongContentRange

PROBE = BUILD / "download_probe.exe"


class Release:
    """Version 1.0: core-shell (large, required), lang-en (small), chess (optional, needs engine),
    engine (optional), checkers (optional)."""

    def __init__(self, launcher, builder, server, core_size: int = 600 * 1024):
        self.launcher, self.builder, self.server = launcher, builder, server
        self.packages = {
            p.module_id: p
            for p in (
                builder.add_package("1.0", "core-shell", {"zelshell.exe": noise(core_size, 1)}),
                builder.add_package("1.0", "lang-en", {"Tags/en/shell.json": b"{}"}, optional=True),
                builder.add_package("1.0", "chess", {"ZELChessDll.gm": noise(3000, 2)}, optional=True,
                                    dependencies=["engine"]),
                builder.add_package("1.0", "engine", {"engine.dll": noise(2000, 3)}, optional=True),
                builder.add_package("1.0", "checkers", {"ZELCheckersDll.gm": b"c"}, optional=True),
            )
        }
        self.release = None

    def publish(self, **fields):
        self.release = self.builder.write(self.server.url, **fields)
        return self.release

    def path(self, module: str) -> str:
        return "/packages/" + self.packages[module].filename

    def run(self, *args, **kw):
        return self.launcher.run("-manifest-url", self.release.url, *args, **kw)

    def stored(self, module: str) -> Path:
        return self.launcher.root / "packages" / (self.packages[module].sha256 + ".zip")

    def partial(self, module: str) -> Path:
        return self.launcher.root / "packages" / "partial" / (self.packages[module].sha256 + ".zip.partial")


@pytest.fixture
def rel(launcher, release_builder, release_server):
    r = Release(launcher, release_builder, release_server)
    r.publish()
    return r


def ok(run):
    assert run.code == 0, run.stderr
    return run.json()


def items_by_module(doc) -> dict:
    return {i["module_id"]: i for i in doc["items"]}


def incomplete(run) -> str:
    """The error line of a download step that left a package of its target version missing: a version
    is installed only whole, so the step fails and prints nothing."""
    assert run.code == 1 and run.stdout == "", run.stdout + run.stderr
    return run.stderr.strip()


# --- the plan --------------------------------------------------------------------------------------


def test_plan_stores_the_closure_and_download_fills_the_store(rel, launcher, release_server):
    plan = ok(rel.run("-selected-modules", "chess", "plan-download"))
    assert plan["target_version"] == "1.0" and plan["requirement"] == "required"
    assert plan["selected_modules"] == ["chess", "engine"]  # the dependency is stored with it
    # The core module comes along although the selection does not name it.
    assert [i["package_id"] for i in plan["items"]] == ["chess-1.0", "core-shell-1.0", "engine-1.0", "lang-en-1.0"]
    assert (plan["queued_count"], plan["verified_count"], plan["skipped_installed"]) == (4, 0, [])
    assert plan["cached_manifest_path"] == launcher.root_win + "\\state\\manifest-cache.json"
    assert (launcher.root / "state" / "manifest-cache.json").is_file()
    state = launcher.state()
    assert state["modules"]["selected"] == ["chess", "engine"]
    assert state["update_policy"]["target_version"] == "1.0"
    assert state["downloads"]["items"] == plan["items"]

    run = ok(rel.run("download"))
    assert (run["processed_count"], run["verified_count"], run["failed_count"]) == (4, 4, 0)
    for module in ("chess", "core-shell", "engine", "lang-en"):
        assert rel.stored(module).read_bytes() == rel.packages[module].archive
    state = launcher.state()
    assert {i["state"] for i in state["downloads"]["items"]} == {"verified"}
    fetched = sum(rel.packages[m].size for m in ("chess", "core-shell", "engine", "lang-en"))
    assert state["telemetry"]["bytes_downloaded"] == fetched

    # A second plan finds everything in the store; its download fetches nothing and counts the cache.
    before = len(release_server.requests())
    plan = ok(rel.run("plan-download"))
    assert (plan["queued_count"], plan["verified_count"]) == (0, 4)
    assert plan["selected_modules"] == ["chess", "engine"]
    run = ok(rel.run("download"))
    assert [i["state"] for i in run["items"]] == ["verified"] * 4
    assert [r.path for r in release_server.requests()[before:]] == ["/manifest.json"]
    assert launcher.state()["telemetry"]["bytes_from_cache"] == fetched


def test_default_plan_prints_no_selection_and_one_slash_before_the_file_name(rel, launcher):
    base = rel.server.url + "packages///"
    plan = ok(rel.run("-package-base-url", base, "plan-download"))
    assert plan["selected_modules"] is None
    for item in plan["items"]:
        assert item["url"] == rel.server.url + "packages/" + item["filename"]
    run = ok(rel.run("download"))
    assert run["failed_count"] == 0


@pytest.mark.parametrize(
    "modules, error",
    [
        ("ghost", "module ghost is not available in target version 1.0"),
        ("needs-ghost", "module ghost is not present in package catalog for version 1.0"),
    ],
)
def test_selection_errors_store_nothing(launcher, release_builder, release_server, modules, error):
    r = Release(launcher, release_builder, release_server, core_size=1000)
    release_builder.add_package("1.0", "needs-ghost", {"x": b"x"}, optional=True, dependencies=["ghost"])
    r.publish()
    ok(launcher.run("init"))
    before = launcher.state()
    run = r.run("-selected-modules", modules, "plan-download")
    assert run.code == 1 and run.stdout == ""
    assert run.stderr.strip() == error
    after = launcher.state()
    for section in ("modules", "downloads", "update_policy"):
        assert after[section] == before[section], section
    assert not (launcher.root / "state" / "manifest-cache.json").exists()


@pytest.mark.parametrize("active", [False, True])
def test_unknown_target(launcher, release_builder, release_server, active):
    if active:
        leftover_version(launcher.root, "1.0")
    r = Release(launcher, release_builder, release_server, core_size=1000)
    r.publish()
    ok(r.run("plan-download"))
    before = launcher.state()["downloads"]
    run = r.run("-target-version", "9.9", "plan-download")
    assert run.code == 1 and run.stdout == ""
    reason = "target version 9.9 is absent in manifest"
    state = launcher.state()
    if active:
        # Beside an active version the target is optional: a plain error, and nothing is saved.
        assert run.stderr.strip() == reason
        assert state["downloads"] == before
    else:
        # Nothing is active: the target is required, and its absence marks it unbuildable.
        assert run.stderr.strip() == "не удалось поставить требуемую версию 9.9: " + reason
        assert state["downloads"]["items"] == []
        assert state["update_policy"]["target_unbuildable"] is True
        assert state["update_policy"]["target_unbuildable_reason"] == reason


def test_required_target_with_nothing_to_download(rel, launcher):
    ok(launcher.run("init"))
    state = launcher.state()
    state["modules"]["installed"] = {"core-shell": "1.0", "lang-en": "1.0", "reversi": "0.9"}
    (launcher.root / "state" / "state.json").write_text(json.dumps(state), "utf-8")
    plan = ok(rel.run("plan-download"))
    assert plan["requirement"] == "required"
    assert plan["items"] == [] and plan["skipped_installed"] == ["core-shell", "lang-en"]
    assert launcher.state()["update_policy"].get("target_unbuildable", False) is False


def test_required_target_without_packages_is_unbuildable(rel, launcher):
    rel.builder.add_version("2.0")
    rel.publish()
    run = rel.run("-target-version", "2.0", "plan-download")
    assert run.code == 1 and run.stdout == ""
    assert run.stderr.strip() == "не удалось поставить требуемую версию 2.0: в канале нет ни одного пакета версии 2.0"
    assert launcher.state()["update_policy"]["target_unbuildable"] is True


def test_package_without_a_usable_digest_is_refused(launcher, release_builder, release_server):
    r = Release(launcher, release_builder, release_server, core_size=1000)
    release_builder.add_package("1.0", "fragile", {"x": b"x"}, entry_sha256="", dependencies=[])
    r.publish()
    run = r.run("plan-download")
    assert run.code == 1
    assert "пакет испорчен: у пакета fragile-1.0 нет годного SHA-256" in run.stderr
    assert launcher.state()["downloads"]["items"] == []
    assert not any(req.path.startswith("/packages/") for req in release_server.requests())


# --- transfers ---------------------------------------------------------------------------------------


def test_killed_download_resumes_with_a_range(rel, launcher, release_server):
    ok(rel.run("plan-download"))
    release_server.set_fault(rel.path("core-shell"), Slow(bytes_per_second=200 * 1024), times=1)
    proc = launcher.start("-manifest-url", rel.release.url, "download")
    try:
        deadline = time.monotonic() + 30
        partial = rel.partial("core-shell")
        while not (partial.exists() and partial.stat().st_size >= 100 * 1024):
            assert time.monotonic() < deadline, "the transfer did not start"
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.communicate(timeout=30)
    (item,) = [i for i in launcher.state()["downloads"]["items"] if i["module_id"] == "core-shell"]
    assert item["state"] == "downloading"
    have = partial.stat().st_size
    assert 0 < have < rel.packages["core-shell"].size

    run = ok(rel.run("download"))
    core = items_by_module(run)["core-shell"]
    assert core["state"] == "verified" and core["resume_from_bytes"] == have
    last = release_server.requests(path=rel.path("core-shell"))[-1]
    assert last.header("Range") == f"bytes={have}-" and last.status == 206
    assert rel.stored("core-shell").read_bytes() == rel.packages["core-shell"].archive
    assert not partial.exists()


@pytest.mark.parametrize(
    "partial, fault, statuses",
    [
        # the server ignores the range and sends everything: start again from byte 0
        ("head", IgnoreRange(), [200]),
        # it sends the whole file as 206 for the range asked: another range, fetched again without one
        ("head", WrongContentRange(), [206, 200]),
        # a partial of full size but wrong bytes: nothing after its end, so fetched again whole
        ("garbage", None, [416, 200]),
    ],
)
def test_transfer_restarts_from_the_first_byte(rel, launcher, release_server, partial, fault, statuses):
    ok(rel.run("plan-download"))
    archive = rel.packages["core-shell"].archive
    body = archive[:1000] if partial == "head" else bytes(len(archive))
    rel.partial("core-shell").parent.mkdir(parents=True, exist_ok=True)
    rel.partial("core-shell").write_bytes(body)
    if fault is not None:
        release_server.set_fault(rel.path("core-shell"), fault, times=1)
    run = ok(rel.run("download"))
    core = items_by_module(run)["core-shell"]
    assert core["state"] == "verified" and core["resume_from_bytes"] == 0
    reqs = release_server.requests(path=rel.path("core-shell"))
    assert [r.status for r in reqs] == statuses
    assert reqs[0].header("Range") == f"bytes={len(body)}-"
    assert all(r.header("Range") is None for r in reqs[1:])
    assert rel.stored("core-shell").read_bytes() == archive


def test_404_is_recorded_the_other_packages_still_download_and_the_step_fails(rel, launcher, release_server):
    ok(rel.run("plan-download"))
    release_server.set_fault(rel.path("lang-en"), Status(404, body="  " + "n" * 700 + "\n"))
    line = incomplete(rel.run("download"))
    state = launcher.state()
    items = {i["module_id"]: i for i in state["downloads"]["items"]}
    assert items["core-shell"]["state"] == "verified"
    item = items["lang-en"]
    assert item["state"] == "failed"
    assert item["error_message"] == "сервер обновлений ответил отказом: статус 404 Not Found: " + "n" * 510
    assert item["bytes_downloaded"] == 0
    assert rel.stored("core-shell").is_file() and not rel.stored("lang-en").exists()
    # The line leaves the server's answer out; the state keeps it.
    assert line == ("не удалось поставить требуемую версию 1.0: не загрузились пакеты версии 1.0: lang-en-1.0: "
                    "сервер обновлений ответил отказом: статус 404 Not Found")
    # The channel has the version, only a package was refused: not a version it cannot build.
    assert not state["update_policy"].get("target_unbuildable")


ERROR_PAGE = """<!DOCTYPE HTML>
<html lang="en">
<head><title>Error response</title></head>
<body><h1>Error response</h1><p>Error code: 404</p></body>
</html>
"""


def test_an_error_page_fails_an_optional_target_with_one_line(rel, launcher, release_server):
    leftover_version(launcher.root, "0.9")  # beside an active version the target is not required
    plan = ok(rel.run("-target-version", "1.0", "plan-download"))
    assert plan["requirement"] == "optional"
    release_server.set_fault(rel.path("core-shell"), Status(404, body=ERROR_PAGE))
    run = rel.run("download")
    line = incomplete(run)
    assert run.stderr.count("\n") == 1 and "<" not in line, run.stderr
    assert line.startswith("не удалось поставить версию 1.0: ") and line.endswith(
        "core-shell-1.0: сервер обновлений ответил отказом: статус 404 Not Found"), line
    item = {i["module_id"]: i for i in launcher.state()["downloads"]["items"]}["core-shell"]
    assert item["error_message"].startswith("сервер обновлений ответил отказом: статус 404 Not Found: <!DOCTYPE HTML>\n")


def test_digest_mismatch_fails_and_the_next_run_fetches_the_whole_archive(rel, launcher, release_server):
    ok(rel.run("plan-download"))
    published = rel.packages["lang-en"].path
    good = published.read_bytes()
    published.write_bytes(good[:-1] + bytes([good[-1] ^ 0xFF]))  # same size, other bytes
    incomplete(rel.run("download"))
    item = {i["module_id"]: i for i in launcher.state()["downloads"]["items"]}["lang-en"]
    assert item["state"] == "failed"
    assert item["error_message"] == "пакет испорчен: sha256 mismatch for lang-en-1.0"
    assert not rel.partial("lang-en").exists() and not rel.stored("lang-en").exists()

    published.write_bytes(good)
    run = ok(rel.run("download"))
    lang = items_by_module(run)["lang-en"]
    assert lang["state"] == "verified" and lang["resume_from_bytes"] == 0
    assert release_server.requests(path=rel.path("lang-en"))[-1].header("Range") is None
    assert rel.stored("lang-en").read_bytes() == good


def test_a_resumed_archive_is_checked_with_the_part_an_earlier_run_wrote(rel, launcher, release_server):
    ok(rel.run("plan-download"))
    archive = rel.packages["core-shell"].archive
    rel.partial("core-shell").parent.mkdir(parents=True, exist_ok=True)
    rel.partial("core-shell").write_bytes(bytes(1000))  # the right length, the wrong bytes
    incomplete(rel.run("download"))
    assert {i["module_id"]: i for i in launcher.state()["downloads"]["items"]}["core-shell"]["state"] == "failed"
    assert release_server.requests(path=rel.path("core-shell"))[-1].header("Range") == "bytes=1000-"
    assert not rel.partial("core-shell").exists() and not rel.stored("core-shell").exists()

    ok(rel.run("download"))
    assert rel.stored("core-shell").read_bytes() == archive


def test_stall_ends_within_the_idle_time_out(launcher, release_builder, release_server):
    builder = release_builder
    pkg = builder.add_package("1.0", "core-shell", {"zelshell.exe": noise(200 * 1024, 4)})
    release = builder.write(release_server.url)
    ok(launcher.run("-manifest-url", release.url, "plan-download"))
    release_server.set_fault("/packages/" + pkg.filename, Stall(after_bytes=64 * 1024))
    began = time.monotonic()
    run = launcher.run("-manifest-url", release.url, "download", env={"ZEL27_TEST_HTTP_IDLE_TIMEOUT_MS": "1500"})
    took = time.monotonic() - began
    assert took < 20
    # The only package of a required target failed: the step fails as a whole; the target stays
    # buildable (the next run fetches it again).
    assert run.code == 1 and run.stdout == ""
    state = launcher.state()
    (item,) = state["downloads"]["items"]
    assert item["state"] == "failed" and "нет данных от сервера" in item["error_message"]
    # The player reads which step failed and, for the request, its server and what happened; the
    # state keeps the request's own text.
    assert run.stderr.strip() == (
        "не удалось поставить требуемую версию 1.0: ни один пакет версии 1.0 не удалось загрузить: "
        f"127.0.0.1:{release_server.port} did not answer in time"
    )
    assert not state["update_policy"].get("target_unbuildable")
    assert 0 < Path(host_path(item["partial_path"])).stat().st_size < pkg.size  # kept for a resume


def test_speed_limit_holds_the_average(launcher, release_builder, release_server):
    # 256 KiB at 64 KiB/s: at least 4 s from the start of the body.
    pkg = release_builder.add_package("1.0", "core-shell", {"zelshell.exe": noise(256 * 1024, 5)})
    release = release_builder.write(release_server.url)
    ok(launcher.run("-manifest-url", release.url, "plan-download"))
    began = time.monotonic()
    run = ok(launcher.run("-manifest-url", release.url, "-throttle-kbps", "64", "download"))
    took = time.monotonic() - began
    assert run["items"][0]["state"] == "verified" and pkg.size >= 256 * 1024
    assert 4.0 <= took < 30, took
    assert (run["throttle_mode"], run["throttle_kbps"]) == ("custom", 64)
    # -1 keeps the stored limit, 0 switches it off.
    assert ok(launcher.run("-throttle-kbps", "-1", "download"))["throttle_mode"] == "custom"
    assert ok(launcher.run("-throttle-kbps", "0", "download"))["throttle_kbps"] == 0


def test_progress_reports_arrive_in_order(rel, launcher, release_server):
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is missing: build first")
    plan = ok(rel.run("plan-download"))
    total = sum(i["bytes_total"] for i in plan["items"])
    core, lang = rel.packages["core-shell"].size, rel.packages["lang-en"].size
    release_server.set_fault(rel.path("core-shell"), Slow(bytes_per_second=500 * 1024))  # about 1.2 s
    run = launcher.run(exe=PROBE)
    assert run.code == 0, run.stderr
    reports = [json.loads(line) for line in run.stderr.splitlines()]
    assert all(r["stage"] == "download" and r["total"] == total and r["items"] == 2 for r in reports)
    first, *during, second, closing = reports
    assert (first["item"], first["module"], first["done"]) == (1, "core-shell", 0)
    assert len(during) >= 3  # the transfer takes over a second: about five reports a second
    assert all(r["item"] == 1 and r["module"] == "core-shell" for r in during)
    dones = [r["done"] for r in during]
    # The count is of bytes on disk: on a busy machine the first report may come before the writer
    # has written any.
    assert dones == sorted(dones) and 0 < dones[-1] <= core
    assert during[0]["ms"] - first["ms"] >= 195  # nothing in the first 200 ms of the transfer
    assert all(b["ms"] - a["ms"] >= 195 for a, b in zip(during, during[1:]))
    assert (second["item"], second["module"], second["done"]) == (2, "lang-en", core)
    assert (closing["item"], closing["module"], closing["done"]) == (2, "", core + lang)
