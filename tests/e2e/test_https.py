"""The update over HTTPS: manifest and packages from a release server whose certificate comes from the
run's own CA (in the system trust store for the run), and the servers the launcher must refuse: one
whose certificate comes from a CA nobody trusts, an expired one, and one made out for another host.

A refused certificate fails the TLS handshake before any answer arrives, so the plan records a network
failure: code "update_no_network" (or "update_proxy_unresolved" when the system's proxy could not be
found out as well; the tests let the proxy variables decide), stage "plan". Nothing is installed and
"status" still reads."""

from __future__ import annotations

import pytest

from conftest import noise
from support.release_server import ReleaseServer
from support.tls import TestCA
from test_update_run import clean_registration  # noqa: F401  (module fixture: no registration left behind)


def publish(builder, base_url: str):
    builder.add_version("1.0.0")
    builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(4096, 1)})
    return builder.write(base_url, default_version_choice="1.0.0")


def test_update_over_https_installs_the_release(launcher, release_builder, https_server):
    release = publish(release_builder, https_server.url)
    assert release.url.startswith("https://") and release.manifest["packages"][0]["url"].startswith("https://")

    run = launcher.run("-manifest-url", release.url, "update")
    assert run.code == 0, run.stderr
    assert (launcher.root / "versions" / "1.0.0" / "zelshell.exe").read_bytes() == noise(4096, 1)
    pkg = release.packages[0]
    assert [r.status for r in https_server.requests(path=f"/packages/{pkg.filename}")] == [200]
    status = launcher.run("status")
    assert status.code == 0, status.stderr
    assert status.json()["active_version"] == "1.0.0" and "last_failure" not in status.json()


# How each refused server's certificate is made (the run's CA is trusted, the other one is not).
REFUSED = {
    "untrusted CA": lambda ca, d: TestCA("zel27 untrusted CA").issue(d),
    "expired": lambda ca, d: ca.issue(d, days=(-30, -1)),
    "other host": lambda ca, d: ca.issue(d, hosts=("other.zel27.test",)),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_server_with_a_bad_certificate_is_refused(case, launcher, release_builder, release_dir, test_ca, tmp_path):
    cert = REFUSED[case](test_ca, tmp_path / "cert")
    with ReleaseServer(release_dir, tls=cert) as server:
        release = publish(release_builder, server.url)
        # The proxy variables decide (NO_PROXY alone: everything direct), so that the system's proxy
        # discovery, which finds nothing here, is not reported along with the failure.
        run = launcher.run("-manifest-url", release.url, "update", env={"NO_PROXY": "localhost"})
        assert run.code == 1, run.stdout
        # The handshake failed: the manifest was never asked for, let alone a package.
        assert server.requests() == []

    assert not (launcher.root / "versions").exists() or not any((launcher.root / "versions").iterdir())
    status = launcher.run("status")
    assert status.code == 0, status.stderr
    doc = status.json()
    assert doc.get("active_version", "") == ""
    failure = doc["last_failure"]
    assert (failure["code"], failure["stage"]) == ("update_no_network", "plan"), failure
    # Wine's WinHTTP reports each of them as a failed secure channel (12157); Windows names the reason.
    assert failure["message"].startswith(f'Get "{release.url}?'), failure
