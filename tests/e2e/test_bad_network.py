"""A flaky but honest network between the launcher and its release server (tests/support/chaos_proxy),
against the headless "update".

One row per trick of the network, played first on the manifest of an upgrade (1.0.0 installed, its
list cached, 1.1.0 published), then on the biggest package of the version still to come: the run's
exit code, its notice on standard error, the failure that is recorded, and that the next clean run
installs the release whole without fetching any package twice. A failed check keeps the exit code 0
(the installed version stays playable), but says so and stays recorded until a check succeeds.

Time limits are shortened by the launcher's test settings, so that stalls end in seconds."""

from __future__ import annotations

from pathlib import Path

import pytest

from conftest import noise
from support.chaos_proxy import (ChaosProxy, CloseMidBody, CutHead, IgnoreRange, ResetMidBody, Stall, Trickle,
                                 Unavailable)
from support.release_builder import ReleaseBuilder
from test_update_run import clean_registration  # noqa: F401  (the module's registry clean-up)

MODULES = ("core-shell", "maps", "sounds", "texts")
# The largest package first in the download order, so that a cut lands in the middle of a body.
SIZES = {"core-shell": 400 * 1024, "maps": 60 * 1024, "sounds": 30 * 1024, "texts": 2 * 1024}
FILES = {"core-shell": "zelshell.exe"}  # the client's payload

# A stall ends by the idle limit between bytes (the manifest's and a package's alike).
LIMITS = {
    "ZEL27_TEST_HTTP_IDLE_TIMEOUT_MS": "3000",
    "ZEL27_TEST_DOWNLOAD_RATE_WINDOW_MS": "3000",
}

CHECK_NOTICE = "could not reach the update server: "
# What the player reads of a package that the network failed, by the trick ({} is the server).
TOLD = {
    "reset-mid-body": "the connection to {} broke off",
    "close-mid-body": "the connection to {} broke off",
    "stall": "{} did not answer in time",
    "cut-head": "the connection to {} broke off",
    "cut-head-reset": "the connection to {} broke off",
    "refused": "{} refused the connection",
}
REFUSED = "refused"  # the proxy's port is closed for the faulty run


class Network:
    """A data root, a release server, and the chaos proxy that every package request goes through."""

    def __init__(self, launcher, builder: ReleaseBuilder, server, proxy: ChaosProxy):
        self.launcher, self.builder, self.server, self.proxy = launcher, builder, server, proxy
        self.packages = {}

    def publish(self, version: str):
        self.builder.add_version(version)
        seed = sum(version.encode())
        self.packages = {m: self.builder.add_package(version, m, {FILES.get(m, m + ".bin"): noise(SIZES[m], seed + i)})
                         for i, m in enumerate(MODULES)}
        # Packages are fetched through the proxy; the manifest from where each run says.
        self.builder.write(self.proxy.url, default_version_choice=version)

    def update(self, manifest_via_proxy: bool):
        base = self.proxy.url if manifest_via_proxy else self.server.url
        return self.launcher.run("-manifest-url", base + "manifest.json", "update", env=LIMITS, timeout=120)

    def status(self) -> dict:
        run = self.launcher.run("-manifest-url", self.server.url + "manifest.json", "status")
        assert run.code == 0, run.stderr
        return run.json()

    def path(self, module: str) -> str:
        return "/packages/" + self.packages[module].filename

    def partial(self, module: str) -> Path:
        return self.launcher.root / "packages" / "partial" / (self.packages[module].sha256 + ".zip.partial")

    def stored(self, module: str) -> Path:
        return self.launcher.root / "packages" / (self.packages[module].sha256 + ".zip")


@pytest.fixture
def net(launcher, release_builder, release_server, clean_registration):
    proxy = ChaosProxy(release_server.url, seed=39).start()
    try:
        n = Network(launcher, release_builder, release_server, proxy)
        n.publish("1.0.0")
        first = n.update(manifest_via_proxy=True)
        assert first.code == 0, first.stderr
        yield n
    finally:
        proxy.stop()


def stderr_lines(run) -> list:
    return [line for line in run.stderr.splitlines() if line.strip()]


def recorded(net: Network):
    d = net.launcher.state()["diagnostics"]
    return (d.get("last_error_code") or None, d.get("last_error_stage") or None)


# Each trick (REFUSED: the proxy's port is closed), then the expected exit code and recorded failure
# code (None: the run went through) when it is played on the manifest, and when on a package. On the
# manifest a failure is a failed check (stage "check", one notice, exit code 0: the installed version
# stays playable); on a package a failed download.
CASES = [
    ("reset-mid-body", ResetMidBody(), (0, "update_no_network"), (1, "update_no_network")),
    ("close-mid-body", CloseMidBody(), (0, "update_no_network"), (1, "update_no_network")),
    ("stall", Stall(), (0, "update_no_network"), (1, "update_no_network")),
    ("trickle", Trickle(), (0, None), (0, None)),
    ("503", Unavailable(), (0, "update_no_network"), (1, "update_server_rejected")),
    ("503-retry-after", Unavailable(retry_after=120), (0, "update_no_network"), (1, "update_server_rejected")),
    ("200-to-range", IgnoreRange(), (0, None), (0, None)),
    ("cut-head", CutHead(), (0, "update_no_network"), (1, "update_no_network")),
    ("cut-head-reset", CutHead(reset=True), (0, "update_no_network"), (1, "update_no_network")),
    ("refused", REFUSED, (0, "update_no_network"), (1, "update_no_network")),
]


def play(net: Network, action, path: str):
    if action == REFUSED:
        net.proxy.refuse()
    else:
        net.proxy.set_action(path, action, times=1)


def calm(net: Network):
    net.proxy.clear_actions()
    net.proxy.accept()


@pytest.mark.parametrize("name, action, on_manifest, on_package", CASES, ids=[c[0] for c in CASES])
def test_a_bad_network_is_told_and_the_next_clean_run_installs_whole(net, name, action, on_manifest, on_package):
    # --- on the manifest of an upgrade: 1.0.0 installed and its list cached, 1.1.0 published
    net.publish("1.1.0")
    play(net, action, "/manifest.json")
    run = net.update(manifest_via_proxy=True)
    calm(net)
    code, failure = on_manifest
    assert run.code == code and "panic" not in run.stderr, run.stderr
    notices = [line for line in stderr_lines(run) if CHECK_NOTICE in line]
    doc = net.status()
    if failure is None:
        assert notices == [] and "last_failure" not in doc, run.stderr
        assert doc["active_version"] == "1.1.0"
    else:
        # One notice: the server without the request's query, and the time of the list that was used.
        assert len(notices) == 1, run.stderr
        assert f"127.0.0.1:{net.proxy.port}" in notices[0] and "install_id" not in notices[0]
        assert "; the release list from " in notices[0] and notices[0].endswith(" was used"), notices[0]
        assert doc["active_version"] == "1.0.0"
        last = doc["last_failure"]
        assert (last["code"], last["stage"]) == (failure, "check"), last
        # The state keeps the whole text, the install id of the request included.
        assert "install_id=" in last["message"] or "503" in last["message"], last

    # --- on the biggest package of the next version
    latest = "1.1.0"
    if doc["active_version"] == latest:
        latest = "1.2.0"
        net.publish(latest)
    core = "core-shell"
    kept = b""
    if isinstance(action, (IgnoreRange, CutHead)):
        # A resume: answered with the whole file, or a 206 whose head is cut short.
        kept = net.packages[core].archive[:1000]
        net.partial(core).parent.mkdir(parents=True, exist_ok=True)
        net.partial(core).write_bytes(kept)
    play(net, action, net.path(core))
    run = net.update(manifest_via_proxy=False)
    calm(net)
    code, failure = on_package
    assert run.code == code and "panic" not in run.stderr and CHECK_NOTICE not in run.stderr, run.stderr
    if failure is None:
        assert recorded(net) == (None, None), run.stderr
        assert net.launcher.state()["install"]["active_version"] == latest
        return
    assert recorded(net) == (failure, "download"), run.stderr
    assert "install_id" not in run.stderr
    if failure == "update_no_network":
        # The player reads the step that failed and, for its request, the server (the proxy the packages
        # come through) and what happened, in the interface's words: neither the request nor the
        # transport's own text. The state keeps both.
        told = [line for line in stderr_lines(run) if not line.startswith("wine:")][-1]
        server = f"127.0.0.1:{net.proxy.port}"
        assert told.startswith(f"загрузка: не удалось поставить версию {latest}: "), run.stderr
        assert told.endswith(": " + TOLD[name].format(server)), run.stderr
        assert 'Get "' not in run.stderr
        assert net.path(core) in net.launcher.state()["diagnostics"]["last_error_message"]
    # What arrived before the trick stays, for a resume; after a cut head the partial is as it was.
    partial = net.partial(core)
    have = partial.stat().st_size if partial.exists() else 0
    if have:
        assert partial.read_bytes() == net.packages[core].archive[:have]
    if isinstance(action, CutHead):
        assert partial.read_bytes() == kept

    # --- the next clean run: the release whole, nothing fetched twice
    stored = {m for m in MODULES if net.stored(m).exists()}
    seen = {m: len(net.proxy.requests(net.path(m))) for m in MODULES}
    clean = net.update(manifest_via_proxy=True)
    assert clean.code == 0 and CHECK_NOTICE not in clean.stderr, clean.stderr
    assert recorded(net) == (None, None)
    assert net.launcher.state()["install"]["active_version"] == latest
    for m in MODULES:
        assert net.stored(m).read_bytes() == net.packages[m].archive
        again = net.proxy.requests(net.path(m))[seen[m]:]
        assert len(again) == (0 if m in stored else 1), (m, again)
        if again and have:
            assert again[0].range == f"bytes={have}-"


def test_a_cut_head_with_a_reset_never_crashes(launcher, release_builder, release_server):
    # The head of every manifest answer is cut and the connection reset: WinHTTP has then reported an
    # absurd count of available bytes and faulted in its own read. Each run fails, and none crashes.
    proxy = ChaosProxy(release_server.url, seed=7).start()
    try:
        Network(launcher, release_builder, release_server, proxy).publish("1.0.0")
        proxy.set_action("/manifest.json", CutHead(reset=True))
        for i in range(20):
            run = launcher.run("-manifest-url", proxy.url + "manifest.json", "check-manifest", env=LIMITS, timeout=60)
            assert run.code == 1 and "panic" not in run.stderr, (i, run.stderr)
        assert len(proxy.requests("/manifest.json")) == 20
    finally:
        proxy.stop()
