"""The network a player really has, against real network software started on 127.0.0.1: nginx with
certificates made for the test (an untrusted "interception" CA, expired, not yet valid, another host
name, TLS 1.0 alone), squid as the office proxy (open, wanting a Basic sign-in, refusing), and a
network login page ("captive portal") answering in place of the release list or a package.

Each refusal is told for what it is, on the console and in the window, in the interface language;
the state keeps the raw text; nothing is fetched or installed after it. A login page in place of a
package is never kept for resuming, so the next run with the network back installs in one go.

Under Wine every certificate fault arrives as one error (WinHTTP's 12157, its secure-failure callback
names no reason), so the certificate rows pin the general words; the words per reason are a unit
table (tests/unit/model/failures_test.cpp). Wine also hides a proxy's answer to a CONNECT: an https
request through a proxy that wants a sign-in or refuses fails the same way."""

from __future__ import annotations

import json

import pytest

from conftest import noise
from support.peers import SQUID_PASSWORD, SQUID_USER, Nginx, Squid
from support.release_server import Drop, Redirect, ReleaseServer, Status
from support.tls import TestCA
from test_single_instance import display  # noqa: F401  (the Xvfb fixture)
from test_update_run import clean_registration, forget_client_registration  # noqa: F401  (module fixture)
from test_window_run import ViewFile, end

CLIENT = noise(64 * 1024, 47)
SECURE = "the secure connection to {server} was refused: its certificate or protocol is not accepted"
PAGE = ("<!DOCTYPE html>\n<html><head><title>Hotel Wi-Fi</title></head><body><form action=\"/login\">"
        "Room number <input name=\"room\"> <button>Sign in</button></form></body></html>\n")
HTML = (("Content-Type", "text/html; charset=utf-8"),)


def publish(builder, base_url: str):
    builder.add_version("1.0.0")
    builder.add_package("1.0.0", "core-shell", {"zelshell.exe": CLIENT})
    return builder.write(base_url, default_version_choice="1.0.0")


def console(run) -> list[str]:
    """The launcher's own lines on standard error (Wine's and its TLS library's left out)."""
    return [line for line in run.stderr.splitlines()
            if line.strip() and not line.startswith(("wine:", "GnuTLS error:")) and ":fixme:" not in line]


def assert_nothing_installed(launcher) -> None:
    versions = launcher.root / "versions"
    assert not versions.exists() or not any(versions.iterdir())
    partial = launcher.root / "packages" / "partial"
    assert not partial.exists() or not any(partial.iterdir())


def failure_of(launcher) -> dict:
    status = launcher.run("status")
    assert status.code == 0, status.stderr
    return status.json()["last_failure"]


# --- certificates and protocols -------------------------------------------------------------------------

# How each refused server's certificate is made (the run's CA is trusted, the interception CA is not),
# and whether it offers TLS 1.0 alone.
CERTIFICATES = {
    "untrusted CA": (lambda ca, d: TestCA("zel27 interception CA").issue(d), False),
    "expired": (lambda ca, d: ca.issue(d, days=(-30, -1)), False),
    "not yet valid": (lambda ca, d: ca.issue(d, days=(2, 30)), False),
    "wrong host name": (lambda ca, d: ca.issue(d, hosts=("other.zel27.test",)), False),
    "TLS 1.0 only": (lambda ca, d: ca.issue(d), True),
}


@pytest.mark.parametrize("case", list(CERTIFICATES))
def test_a_refused_secure_connection_is_told_as_such(case, launcher, release_builder, release_dir, test_ca,
                                                     https_ready, tmp_path):
    make, tls10_only = CERTIFICATES[case]
    with Nginx(release_dir, tmp_path / "nginx", tls=make(test_ca, tmp_path / "cert"), tls10_only=tls10_only) as web:
        release = publish(release_builder, web.url)
        run = launcher.run("-manifest-url", release.url, "update", env={"NO_PROXY": "localhost"})
        assert run.code == 1, run.stdout
        # The handshake failed: nothing was asked for.
        assert web.requests() == []
    server = f"localhost:{web.port}"
    assert console(run)[-1] == "план загрузки: " + SECURE.format(server=server), run.stderr
    assert "broke off" not in run.stderr
    assert_nothing_installed(launcher)
    failure = failure_of(launcher)
    # The code stays a network failure; the state keeps WinHTTP's own words.
    assert (failure["code"], failure["stage"]) == ("update_no_network", "plan"), failure
    assert failure["message"].startswith(f'Get "{release.url}?') and "12157" not in failure["message"], failure


# --- the office proxy --------------------------------------------------------------------------------------

# mode, scheme; what squid logged of the manifest; the console's words, the recorded code and what the
# state's message keeps ("" for a run that installs).
PROXY = {
    "open, http": ("open", "http", "TCP_MISS/200", "", "", ""),
    "open, https": ("open", "https", "TCP_TUNNEL/200", "", "", ""),
    "sign-in wanted, http": ("auth", "http", "TCP_DENIED/407",
                             "the proxy server {proxy} asks for a sign-in, which the launcher does not support",
                             "update_failed", "status 407 Proxy Authentication Required (ответ прокси-сервера {proxy})"),
    # Wine hides the proxy's answer to the CONNECT: the tunnel's refusal is all the launcher sees.
    "sign-in wanted, https": ("auth", "https", "TCP_DENIED/407",
                              "the secure connection to {server} through the proxy server {proxy} was refused: its "
                              "certificate or protocol is not accepted", "update_no_network", "ошибка защищённого канала"),
    "refusing, http": ("deny", "http", "TCP_DENIED/403", "the proxy server {proxy} refused the request",
                       "update_failed", "status 403 Forbidden (ответ прокси-сервера {proxy})"),
}


@pytest.mark.parametrize("case", list(PROXY))
def test_through_squid(case, launcher, release_builder, release_dir, request):
    mode, scheme, logged, told, code, kept = PROXY[case]
    tls = None
    if scheme == "https":
        tls = request.getfixturevalue("server_cert")
        request.getfixturevalue("https_ready")
    with ReleaseServer(release_dir, tls=tls) as origin, Squid(mode) as proxy:
        server = f"releases.zel27.test:{origin.port}"
        release = publish(release_builder, f"{scheme}://{server}/")
        run = launcher.run("-manifest-url", release.url, "update",
                           env={"HTTP_PROXY": proxy.url, "HTTPS_PROXY": proxy.url})
        logged_requests = proxy.requests(at_least=1)
        assert logged_requests and logged_requests[0].startswith(logged), logged_requests
        if not told:
            assert run.code == 0, run.stderr
            assert (launcher.root / "versions" / "1.0.0" / "zelshell.exe").read_bytes() == CLIENT
            assert "last_failure" not in launcher.run("status").json()
            return
        assert run.code == 1, run.stdout
        assert origin.requests() == []
    assert console(run)[-1] == "план загрузки: " + told.format(proxy=proxy.address, server=server), run.stderr
    assert_nothing_installed(launcher)
    failure = failure_of(launcher)
    assert (failure["code"], failure["stage"]) == (code, "plan"), failure
    assert kept.format(proxy=proxy.address) in failure["message"], failure


def test_a_proxy_address_with_a_password_is_used_without_it_and_said_once(launcher, release_builder, release_dir):
    with ReleaseServer(release_dir) as origin, Squid("auth") as proxy:
        release = publish(release_builder, f"http://releases.zel27.test:{origin.port}/")
        with_password = f"http://{SQUID_USER}:{SQUID_PASSWORD}@{proxy.address}"
        run = launcher.run("-manifest-url", release.url, "update", env={"HTTP_PROXY": with_password})
        assert run.code == 1, run.stdout
        assert origin.requests() == []
    lines = console(run)
    dropped = [line for line in lines if "содержит имя пользователя" in line]
    assert len(dropped) == 1, lines
    assert proxy.address in dropped[0] and SQUID_USER not in dropped[0], dropped
    assert lines[-1] == f"план загрузки: the proxy server {proxy.address} asks for a sign-in, which the launcher " \
                        "does not support", lines
    # The password is nowhere: not on the console, not in the state.
    assert SQUID_PASSWORD not in run.stderr + run.stdout
    assert SQUID_PASSWORD not in (launcher.root / "state" / "state.json").read_text("utf-8")


# --- a network login page ------------------------------------------------------------------------------------

# What answers the manifest's address, and the words for it.
PORTAL = {
    "login page": ([("/manifest.json", Status(200, PAGE, headers=HTML))],
                   "{server} answered with a web page instead of the release list — the network may want you to "
                   "sign in in a browser"),
    "redirect to a login page": ([("/manifest.json", Redirect("/portal/login")),
                                  ("/portal/login", Status(200, PAGE, headers=HTML))],
                                 "{server} answered with a web page instead of the release list — the network may "
                                 "want you to sign in in a browser"),
    "empty answer": ([("/manifest.json", Status(200, ""))], "the answer of {server} is not a release list"),
}


@pytest.mark.parametrize("case", list(PORTAL))
def test_a_login_page_in_place_of_the_release_list(case, launcher, release_builder, release_server):
    faults, told = PORTAL[case]
    release = publish(release_builder, release_server.url)
    for path, fault in faults:
        release_server.set_fault(path, fault)
    run = launcher.run("-manifest-url", release.url, "update")
    assert run.code == 1, run.stdout
    server = f"127.0.0.1:{release_server.port}"
    assert console(run)[-1] == "план загрузки: " + told.format(server=server), run.stderr
    assert "json" not in run.stderr
    assert [r.path for r in release_server.requests() if r.path.startswith("/packages/")] == []
    assert_nothing_installed(launcher)
    failure = failure_of(launcher)
    assert failure["stage"] == "plan", failure
    assert "json" in failure["message"], failure  # the parser's words stay in the state


# What answers the package's address on the first run; whether its bytes may be resumed from.
PACKAGE_ANSWERS = {
    "login page": (Status(200, PAGE, headers=HTML), None,
                   "{server} answered with a web page instead of the package — the network may want you to sign in "
                   "in a browser"),
    "a short answer of another type": (Status(200, PAGE[:249], headers=(("Content-Type", "application/octet-stream"),)),
                                       None, "the answer of {server} is not the package"),
    # A real transfer cut short: its part is kept, and the next run asks for the rest.
    "a cut transfer": (Drop(after=20000), 20000, "the connection to {server} broke off"),
}


@pytest.mark.parametrize("case", list(PACKAGE_ANSWERS))
def test_a_login_page_in_place_of_a_package_is_never_resumed_from(case, launcher, release_builder, release_server):
    fault, kept, told = PACKAGE_ANSWERS[case]
    release = publish(release_builder, release_server.url)
    path = "/packages/" + release.packages[0].filename
    release_server.set_fault(path, fault, times=1)
    first = launcher.run("-manifest-url", release.url, "update")
    assert first.code == 1, first.stdout
    assert told.format(server=f"127.0.0.1:{release_server.port}") in console(first)[-1], first.stderr
    partial = launcher.root / "packages" / "partial"
    parts = sorted(p.stat().st_size for p in partial.iterdir()) if partial.exists() else []
    assert parts == ([] if kept is None else [kept])

    # The network is back: one run installs.
    release_server.clear_log()
    second = launcher.run("-manifest-url", release.url, "update")
    assert second.code == 0, second.stderr
    assert (launcher.root / "versions" / "1.0.0" / "zelshell.exe").read_bytes() == CLIENT
    asked = [r.header("Range") for r in release_server.requests(path=path)]
    assert asked == [None if kept is None else f"bytes={kept}-"], asked
    assert "last_failure" not in launcher.run("status").json()


# --- what the window says ------------------------------------------------------------------------------------

def set_interface_language(launcher, code: str) -> None:
    """The player's language in the state; the client's registration (whose language would come first)
    that an install of another test left is gone."""
    forget_client_registration()
    init = launcher.run("init")
    assert init.code == 0, init.stderr
    path = launcher.root / "state" / "state.json"
    state = json.loads(path.read_text("utf-8"))
    state.setdefault("preferences", {})["current_lang"] = code
    path.write_text(json.dumps(state), "utf-8")


WINDOW = {
    "en": ("The connection to the update server was not trusted", SECURE, "Could not update the client",
           "{server} answered with a web page instead of the release list — the network may want you to sign in in a "
           "browser"),
    "ru": ("Соединению с сервером обновлений нельзя доверять", "защищённое соединение с {server} отклонено: его сертификат или протокол не принят",
           "Не удалось обновить клиент",
           "{server} прислал веб-страницу вместо списка выпусков — возможно, сеть просит войти через браузер"),
}


@pytest.mark.parametrize("lang", list(WINDOW))
def test_the_window_tells_a_refused_certificate_and_a_login_page(lang, launcher, release_builder, release_dir,
                                                                 release_server, test_ca, https_ready, display,
                                                                 tmp_path):
    headline_secure, secure, headline_page, page = WINDOW[lang]
    set_interface_language(launcher, lang)
    seen = {}
    with Nginx(release_dir, tmp_path / "nginx", tls=TestCA("zel27 interception CA").issue(tmp_path / "cert")) as web:
        release = publish(release_builder, web.url)
        portal = release_builder.write(release_server.url, default_version_choice="1.0.0")
        release_server.set_fault("/manifest.json", Status(200, PAGE, headers=HTML))
        for name, url, server in (("secure", release.url, f"localhost:{web.port}"),
                                  ("page", portal.url, f"127.0.0.1:{release_server.port}")):
            view = ViewFile(tmp_path / name)
            (tmp_path / name).mkdir()
            proc = launcher.start("-manifest-url", url, "ui", env={"DISPLAY": display, "NO_PROXY": "localhost",
                                                                  **view.setting})
            try:
                seen[name] = (view.wait(lambda v: v["failed"] and v["buttons"], 90, "the failure view"), server)
            finally:
                end(proc, display)
    v, server = seen["secure"]
    assert v["headline"] == headline_secure, v
    assert v["details"][0] == secure.format(server=server), v["details"]
    v, server = seen["page"]
    assert v["headline"] == headline_page, v
    assert v["details"][0] == page.format(server=server), v["details"]
    for v, _ in seen.values():
        assert not any("json" in line or "<" in line or "12157" in line for line in v["details"] + v["detail_rows"]), v
    assert_nothing_installed(launcher)
