"""pytest fixtures for release tests: a release directory with its builder, a release server serving it,
and a forward proxy in front of the server.

Loaded as a plugin: a conftest with tests/ on sys.path declares pytest_plugins = ["support.fixtures"].

    def test_download(release_builder, release_server):
        release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ"})
        release = release_builder.write(release_server.url)
        ...  # run the launcher against release.url
        assert release_server.requests(path=...)

Server and proxy are per test and are stopped at its end; a thread left running or a failing handler
then makes the test's teardown fail.

HTTPS: `test_ca` is the run's own certificate authority, in the system trust store from the first test
that asks for it to the end of the run (skipped with the reason when that cannot be done, without root);
`https_server` is a release server for release_dir with a certificate of that CA.
"""

from __future__ import annotations

import warnings
from pathlib import Path
from typing import Iterator

import pytest

try:
    from .forward_proxy import ForwardProxy
    from .release_builder import ReleaseBuilder
    from .release_server import ReleaseServer
    from .tls import ServerCert, SystemTrust, TestCA
except ImportError:  # imported as a top-level module
    from forward_proxy import ForwardProxy  # type: ignore[no-redef]
    from release_builder import ReleaseBuilder  # type: ignore[no-redef]
    from release_server import ReleaseServer  # type: ignore[no-redef]
    from tls import ServerCert, SystemTrust, TestCA  # type: ignore[no-redef]


@pytest.fixture
def release_dir(tmp_path: Path) -> Path:
    """An empty directory for this test's release; the release server serves it."""
    path = tmp_path / "release"
    path.mkdir()
    return path


@pytest.fixture
def release_builder(release_dir: Path) -> ReleaseBuilder:
    """A builder writing into release_dir, signing with the test keys, channel "stable"."""
    return ReleaseBuilder(release_dir)


@pytest.fixture
def release_server(release_dir: Path) -> Iterator[ReleaseServer]:
    """A started release server for release_dir on 127.0.0.1 (ephemeral port)."""
    server = ReleaseServer(release_dir).start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def forward_proxy(release_server: ReleaseServer) -> Iterator[ForwardProxy]:
    """A started forward proxy that sends every request, for any host, to release_server."""
    proxy = ForwardProxy(release_server).start()
    try:
        yield proxy
    finally:
        proxy.stop()


@pytest.fixture(scope="session")
def system_trust() -> Iterator[SystemTrust]:
    """The run's CA in the system trust store, from the first test that needs it to the end of the run."""
    problem = SystemTrust.problem()
    if problem is not None:
        pytest.skip(problem)
    with SystemTrust(TestCA("zel27 test CA")) as trust:
        yield trust


@pytest.fixture
def test_ca(system_trust: SystemTrust) -> TestCA:
    """The run's CA, trusted by the system (and so by Wine) until the end of the run. Each test that asks
    for it finds it in the store: one that lost it since the install gets it back, with a warning."""
    wrong = system_trust.restore()
    if wrong is not None:
        warnings.warn(f"the test CA was missing from the system trust store and is back: {wrong}")
    return system_trust.ca


@pytest.fixture(scope="session")
def run_server_cert(system_trust: SystemTrust, tmp_path_factory) -> ServerCert:
    return system_trust.ca.issue(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def server_cert(test_ca: TestCA, run_server_cert: ServerCert) -> ServerCert:
    """A certificate of the run's CA for the loopback servers (tls.SERVER_HOSTS)."""
    return run_server_cert


@pytest.fixture(scope="session")
def https_ready() -> None:
    """What an HTTPS client needs beyond the CA in the system store: nothing here. A conftest whose client
    keeps a trust store of its own overrides it (tests/e2e: Wine's)."""


@pytest.fixture
def https_server(release_dir: Path, server_cert: ServerCert, https_ready) -> Iterator[ReleaseServer]:
    """Like release_server, over TLS: "https://127.0.0.1:<port>/". Handshakes that failed are told in a
    warning (the client's refusal is the test's to judge; its reason shows only on the server's side)."""
    server = ReleaseServer(release_dir, tls=server_cert).start()
    try:
        yield server
    finally:
        failures = server.handshake_failures()
        server.stop()
        if failures:
            warnings.warn(f"TLS handshakes with the release server failed: {failures}")
