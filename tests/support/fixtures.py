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
"""

from __future__ import annotations

from pathlib import Path
from typing import Iterator

import pytest

try:
    from .forward_proxy import ForwardProxy
    from .release_builder import ReleaseBuilder
    from .release_server import ReleaseServer
except ImportError:  # imported as a top-level module
    from forward_proxy import ForwardProxy  # type: ignore[no-redef]
    from release_builder import ReleaseBuilder  # type: ignore[no-redef]
    from release_server import ReleaseServer  # type: ignore[no-redef]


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
