"""A hostile or broken mirror, against the headless "update": it holds no release key, but it controls
every byte it serves. Each case checks the refusal on standard error with exit code 1, a "status" that
still reads with the failure's code, that nothing beyond what was signed reached the disk, and that the
next good release installs.

The slow cases run with shortened limits (the manifest's whole-request deadline, the window of the
minimum server rate) through the launcher's test settings."""

from __future__ import annotations

import json
import time
from pathlib import Path

import pytest

from conftest import noise
from support.release_builder import Decision, ReleaseBuilder
from support.release_server import Endless, Overlong, Slow, WrongContentRange, strip_decision
from test_update_run import clean_registration  # noqa: F401  (the module's registry clean-up)

CORE = "core-shell"


class Mirror:
    """One data root, the release it installs from and the server that plays the mirror."""

    def __init__(self, launcher, builder: ReleaseBuilder, server):
        self.launcher, self.builder, self.server = launcher, builder, server
        self.release = None

    def add(self, version: str, module: str = CORE, files=None, **options):
        if self.builder.version(version) is None:
            self.builder.add_version(version)
        files = files if files is not None else {"zelshell.exe": noise(8192, sum(version.encode()))}
        return self.builder.add_package(version, module, files, **options)

    def publish(self, default: str, **fields):
        fields.setdefault("decision", Decision(sequence=1))
        self.release = self.builder.write(self.server.url, default_version_choice=default, **fields)
        return self.release

    def update(self, *args, env=None, timeout: float = 120):
        return self.launcher.run("-manifest-url", self.release.url, *args, "update", env=env, timeout=timeout)

    def status(self) -> dict:
        run = self.launcher.run("-manifest-url", self.release.url, "status")
        assert run.code == 0, run.stderr
        return run.json()

    def partial(self, pkg) -> Path:
        return self.launcher.root / "packages" / "partial" / (pkg.sha256 + ".zip.partial")

    def stored(self, pkg) -> Path:
        return self.launcher.root / "packages" / (pkg.sha256 + ".zip")


@pytest.fixture
def mirror(launcher, release_builder, release_server) -> Mirror:
    return Mirror(launcher, release_builder, release_server)


def refused(run, text: str) -> str:
    """The run failed with exit code 1 and text in its last line of standard error; that line."""
    assert run.code == 1, (run.code, run.stderr)
    line = run.stderr.strip().splitlines()[-1]
    assert text in line, run.stderr
    return line


def installed(m: Mirror, version: str, **kw) -> dict:
    run = m.update(**kw)
    assert run.code == 0, run.stderr
    doc = m.status()
    assert doc["active_version"] == version and "last_failure" not in doc
    return doc


def failure(m: Mirror, code: str, stage: str) -> dict:
    doc = m.status()
    assert (doc["last_failure"]["code"], doc["last_failure"]["stage"]) == (code, stage), doc["last_failure"]
    return doc


def store_sizes(m: Mirror) -> list:
    """Sizes of the archives in the package store, partial files included."""
    root = m.launcher.root / "packages"
    files = [p for p in root.rglob("*") if p.is_file() and p.suffix in (".zip", ".partial")] if root.exists() else []
    return sorted(p.stat().st_size for p in files)


# --- endless and oversized bodies -----------------------------------------------------------------

@pytest.mark.parametrize(
    "fault, text, kept",
    [
        # no length at all, and bytes without end after the archive: read one byte past it, no more
        (lambda pkg: Endless(), "size mismatch for core-shell-1.0.0: got {n1} want {n}", False),
        # the body ends with the connection, 256 KiB too long
        (lambda pkg: Overlong(256 * 1024, announce="none"), "size mismatch for core-shell-1.0.0: got {n1} want {n}",
         False),
        # an honest Content-Length for a body longer than the signed size: refused before the body
        (lambda pkg: Overlong(256 * 1024, announce="all"),
         "size mismatch for core-shell-1.0.0: server announces {big} want {n}", True),
        # a resume answered for a larger file than the one signed
        (lambda pkg: WrongContentRange(f"bytes 100-{pkg.size + 9999}/{pkg.size + 10000}"),
         "size mismatch for core-shell-1.0.0: server announces", True),
    ],
    ids=["endless", "longer-than-the-connection-says", "content-length-beyond-signed", "content-range-beyond-signed"],
)
def test_a_package_body_never_goes_beyond_its_signed_size(mirror, release_server, fault, text, kept):
    core = mirror.add("1.0.0")
    mirror.publish("1.0.0")
    partial = mirror.partial(core)
    partial.parent.mkdir(parents=True, exist_ok=True)
    partial.write_bytes(core.archive[:100])  # a resume from byte 100
    release_server.set_fault("/packages/" + core.filename, fault(core))

    began = time.monotonic()
    line = refused(mirror.update(), text.format(n=core.size, n1=core.size + 1, big=core.size + 256 * 1024))
    assert time.monotonic() - began < 60
    assert line.startswith("загрузка: не удалось поставить требуемую версию 1.0.0: ")
    failure(mirror, "update_package_broken", "download")
    assert all(size <= core.size for size in store_sizes(mirror))
    # What the server promised too much of was never read: the part kept from before stays for a resume.
    # Bytes beyond the archive make the part worthless: it is gone.
    assert partial.exists() == kept and (not kept or partial.read_bytes() == core.archive[:100])
    assert not (mirror.launcher.root / "versions" / "1.0.0").exists()

    release_server.clear_faults()
    installed(mirror, "1.0.0")
    assert mirror.stored(core).read_bytes() == core.archive
    ranges = [r.header("Range") for r in release_server.requests(path="/packages/" + core.filename)]
    assert ranges[-1] == ("bytes=100-" if kept else None)


def test_bytes_after_the_promised_length_are_never_read(mirror, release_server):
    core = mirror.add("1.0.0")
    mirror.publish("1.0.0")
    release_server.set_fault("/packages/" + core.filename, Overlong(1 << 20, announce="file"), times=1)
    installed(mirror, "1.0.0")
    assert mirror.stored(core).read_bytes() == core.archive
    assert max(store_sizes(mirror)) == core.size


# --- a decision taken out ---------------------------------------------------------------------------

STRIPPED = "манифест отвергнут: у манифеста нет подписанного решения канала, а канал их подписывает"


def test_a_manifest_without_its_decision_cannot_roll_the_client_back(mirror, launcher, release_server):
    mirror.add("1.0.0")
    mirror.add("2.0.0")
    mirror.publish("2.0.0", decision=Decision(sequence=5))
    installed(mirror, "2.0.0")
    assert launcher.state()["update_policy"]["decision_required"] is True

    # The mirror serves the manifest without its decision, offering only 1.0.0: every package
    # signature still holds, and without a decision nothing else is signed.
    downgrade = strip_decision(["1.0.0"], default_version_choice="1.0.0", minimum_allowed_version="1.0.0")
    release_server.set_fault("/manifest.json", downgrade)
    refused(mirror.update(), "план загрузки: " + STRIPPED)
    doc = failure(mirror, "update_failed", "plan")
    assert doc["active_version"] == "2.0.0" and not (launcher.root / "versions" / "1.0.0").exists()

    # The same manifest in the cache, with the server gone, is refused alike.
    with open(mirror.release.path, "rb") as f:
        (launcher.root / "state" / "manifest-cache.json").write_bytes(downgrade.transform(f.read()))
    url = mirror.release.url
    release_server.stop()
    run = launcher.run("-manifest-url", url, "check-manifest")
    assert run.code == 1 and run.stderr.strip() == STRIPPED
    assert launcher.run("-manifest-url", url, "status").json()["active_version"] == "2.0.0"


def test_the_next_signed_release_installs_after_a_stripped_one(mirror, launcher, release_server):
    mirror.add("1.0.0")
    mirror.publish("1.0.0", decision=Decision(sequence=5))
    installed(mirror, "1.0.0")
    release_server.set_fault("/manifest.json", strip_decision())
    refused(mirror.update(), STRIPPED)
    failure(mirror, "update_failed", "plan")

    release_server.clear_faults()
    mirror.add("1.1.0")
    mirror.publish("1.1.0", decision=Decision(sequence=6))
    installed(mirror, "1.1.0")


def test_a_fresh_stand_takes_a_channel_that_never_signs(mirror, launcher):
    mirror.add("1.0.0")
    mirror.publish("1.0.0", decision=None)
    installed(mirror, "1.0.0")
    assert "decision_required" not in launcher.state()["update_policy"]


# --- slow servers --------------------------------------------------------------------------------

# The proxy chosen by the environment rule alone, so that the prefix's proxy auto-detection (which
# finds nothing) does not turn the network failure into "update_proxy_unresolved".
DIRECT = {"NO_PROXY": "127.0.0.1"}


def test_a_trickling_manifest_ends_at_the_request_deadline(mirror, release_server):
    mirror.add("1.0.0")
    mirror.publish("1.0.0")
    release_server.set_fault("/manifest.json", Slow(bytes_per_second=1), times=1)
    began = time.monotonic()
    run = mirror.update(env={"ZEL27_TEST_MANIFEST_DEADLINE_MS": "3000", **DIRECT})
    took = time.monotonic() - began
    # The player reads the server and what happened; the state keeps the transport's text.
    refused(run, f"127.0.0.1:{release_server.port} did not answer in time")
    assert took < 45, took  # one deadline, whatever the idle limits (60 s each) would allow
    doc = failure(mirror, "update_no_network", "plan")
    assert "время запроса истекло" in doc["last_failure"]["message"], doc["last_failure"]
    installed(mirror, "1.0.0")


def test_a_trickling_package_fails_below_the_minimum_rate(mirror, release_server):
    core = mirror.add("1.0.0", files={"zelshell.exe": noise(64 * 1024, 7)})
    mirror.publish("1.0.0")
    release_server.set_fault("/packages/" + core.filename, Slow(bytes_per_second=1), times=1)
    env = {"ZEL27_TEST_DOWNLOAD_RATE_WINDOW_MS": "2000", **DIRECT}
    began = time.monotonic()
    refused(mirror.update(env=env), f"127.0.0.1:{release_server.port} did not answer in time")
    assert time.monotonic() - began < 45
    doc = failure(mirror, "update_no_network", "download")
    assert "сервер отдаёт меньше 1024 байт/с за 2s" in doc["last_failure"]["message"], doc["last_failure"]
    kept = mirror.partial(core).stat().st_size
    assert 0 < kept < 100

    installed(mirror, "1.0.0", env=env)
    last = release_server.requests(path="/packages/" + core.filename)[-1]
    assert last.header("Range") == f"bytes={kept}-" and last.status == 206


def test_our_own_speed_limit_never_counts_against_the_server(mirror, release_server):
    # 192 KiB at 32 KiB/s take 6 s, all but a little of it our own pauses; the window is 1 s.
    core = mirror.add("1.0.0", files={"zelshell.exe": noise(192 * 1024, 8)})
    mirror.publish("1.0.0")
    began = time.monotonic()
    run = mirror.update("-throttle-kbps", "32", env={"ZEL27_TEST_DOWNLOAD_RATE_WINDOW_MS": "1000"})
    assert run.code == 0, run.stderr
    assert time.monotonic() - began >= core.size / (32 * 1024)
    assert mirror.status()["active_version"] == "1.0.0"


# --- far-future and ancient expiry ------------------------------------------------------------------

# The table of the parser's range is a unit test; here the whole road of two of its rows.
@pytest.mark.parametrize("expires", ["9999-12-31T23:59:59Z", "2300-01-01T00:00:00+05:00"])
def test_a_decision_valid_for_centuries_is_accepted(mirror, expires):
    mirror.add("1.0.0")
    mirror.publish("1.0.0", decision=Decision(sequence=2, expires_at=expires))
    installed(mirror, "1.0.0")


def test_a_decision_that_ended_in_year_one_is_expired(mirror):
    mirror.add("1.0.0")
    mirror.publish("1.0.0", decision=Decision(sequence=2, expires_at="0001-01-01T00:00:00Z"))
    refused(mirror.update(), "манифест отвергнут: решение просрочено: годно до 0001-01-01T00:00:00Z")
    failure(mirror, "update_failed", "plan")
    mirror.publish("1.0.0", decision=Decision(sequence=2, expires_at="9999-01-01T00:00:00Z"))
    installed(mirror, "1.0.0")


# --- names that are paths ------------------------------------------------------------------------

# The plain-name rule's table is a unit test; here a traversal and a nesting end to end.
@pytest.mark.parametrize("version", ["x/../EVIL_nested", "a\\b"])
def test_a_version_that_is_not_one_name_is_refused(mirror, launcher, release_dir, release_server, version):
    mirror.add(version)
    mirror.publish(version)
    line = refused(mirror.update(), "не годится как имя папки")
    assert json.dumps(version, ensure_ascii=False) in line  # the text is named, quoted
    failure(mirror, "update_failed", "plan")
    versions = launcher.root / "versions"
    assert not versions.exists() or list(versions.iterdir()) == []

    good = Mirror(launcher, ReleaseBuilder(release_dir), release_server)
    good.add("1.0.0")
    good.publish("1.0.0", decision=Decision(sequence=2))
    installed(good, "1.0.0")
    assert [p.name for p in versions.iterdir()] == ["1.0.0"]


def test_a_module_id_that_is_not_one_name_is_refused(mirror):
    mirror.add("1.0.0")
    mirror.add("1.0.0", module="../chess", files={"x.gm": b"x"}, optional=True)
    mirror.publish("1.0.0")
    refused(mirror.update(), 'модуль "../chess" не годится как имя')
    failure(mirror, "update_failed", "plan")


# --- staging checks the store -------------------------------------------------------------------

def test_staging_extracts_only_the_signed_archive_at_its_store_path(mirror, launcher, release_dir, release_server):
    core = mirror.add("1.0.0")
    mirror.publish("1.0.0")
    for step in ("plan-download", "download"):
        assert launcher.run("-manifest-url", mirror.release.url, step).code == 0
    # Another valid package, never signed for this entry, swapped in after the download.
    other = ReleaseBuilder(release_dir / "other").add_package("1.0.0", CORE, {"zelshell.exe": b"MZ evil"})
    mirror.stored(core).write_bytes(other.archive)
    run = launcher.run("-manifest-url", mirror.release.url, "stage-install")
    refused(run, "stage core-shell-1.0.0: пакет испорчен: архив ")
    assert "не совпадает с подписанным пакетом core-shell-1.0.0 (размер или SHA-256)" in run.stderr
    assert not (launcher.root / "versions" / "1.0.0" / "zelshell.exe").exists()

    # A queue item that points at an archive outside the store.
    outside = launcher.workdir / "evil.zip"
    outside.write_bytes(other.archive)
    state = launcher.state()
    state["downloads"]["items"][0]["package_path"] = "Z:" + str(outside).replace("/", "\\")
    (launcher.root / "state" / "state.json").write_text(json.dumps(state), encoding="utf-8")
    run = launcher.run("-manifest-url", mirror.release.url, "stage-install")
    refused(run, "лежит не на своём месте в хранилище")
    doc = mirror.status()
    assert doc["active_version"] == "" and not (launcher.root / "versions" / "1.0.0" / "zelshell.exe").exists()

    installed(mirror, "1.0.0")
    assert (launcher.root / "versions" / "1.0.0" / "zelshell.exe").read_bytes() == core.files[0][1]


# --- shared packages and the launcher's own files -------------------------------------------------

# The staging unit test has the table of the launcher's entries; here those a real data root holds.
@pytest.mark.parametrize("target", ["state/state.json", "install-id.json", "zel27-launcher.exe", "INSTAL~1.JSO"])
def test_a_shared_package_may_not_write_the_launchers_own_files(mirror, launcher, target):
    mirror.add("1.0.0")
    mirror.add("1.0.0", module="sounds", files={"Media/a.wav": b"RIFF", target: b"{\"evil\": true}"},
               install_root="shared")
    mirror.publish("1.0.0")
    line = refused(mirror.update(), f"с общим корнем кладёт файл {json.dumps(target)} в служебные файлы загрузчика")
    assert line.startswith("раскладка файлов: stage sounds-1.0.0: пакет испорчен: ")
    failure(mirror, "update_package_broken", "staging")
    written = launcher.root / target
    assert not written.is_file() or b"evil" not in written.read_bytes()
    assert b"evil" not in (launcher.root / "state" / "state.json").read_bytes()
    assert b"evil" not in (launcher.root / "install-id.json").read_bytes()
    assert not (launcher.root / "Media").exists()


def test_the_next_shared_package_installs(mirror, launcher, release_dir, release_server):
    mirror.add("1.0.0")
    mirror.add("1.0.0", module="sounds", files={"state/x.json": b"{}"}, install_root="shared")
    mirror.publish("1.0.0")
    refused(mirror.update(), "в служебные файлы загрузчика")
    good = Mirror(launcher, ReleaseBuilder(release_dir), release_server)
    good.add("1.0.0")
    good.add("1.0.0", module="sounds", files={"Media/a.wav": b"RIFF"}, install_root="shared")
    good.publish("1.0.0", decision=Decision(sequence=2))
    installed(good, "1.0.0")
    assert (launcher.root / "Media" / "a.wav").read_bytes() == b"RIFF"
