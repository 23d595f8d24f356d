"""The launcher's HTTP client under Wine (http_probe) against tests/support's release server and
forward proxy: streamed bodies, Range, redirects, the proxy choice, time-outs and the marks its errors
carry for the update-failure classification."""

from __future__ import annotations

import hashlib
import http.server
import json
import os
import socket
import subprocess
import threading
from typing import Iterator

import pytest

from conftest import BUILD, wine_env
from support.forward_proxy import VIA
from support.release_server import Drop, Redirect, Slow, Stall, Status

PROBE = BUILD / "http_probe.exe"
MADE_UP = "http://releases.zel27.test"  # not resolvable: reachable only through the test proxy
# For requests that go direct: a name no name server is asked about (its first label is longer than the
# 63 bytes DNS allows), so the lookup fails on the machine itself.
UNRESOLVABLE = "http://" + "x" * 64 + ".zel27.test"


def probe(requests, env: dict | None = None, timeout: float = 60) -> list:
    """Runs the requests one after another in one probe process; one result per request."""
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is missing: build first")
    p = subprocess.run(["wine", str(PROBE)], input=json.dumps(requests).encode(), capture_output=True,
                       env=wine_env(env), timeout=timeout)
    assert p.returncode == 0, p.stderr.decode("utf-8", "replace")
    # One JSON document per line feed; str.splitlines would also cut at U+0085 and U+2028, which a
    # body excerpt may hold.
    return [json.loads(line) for line in p.stdout.decode("utf-8").split("\n") if line.strip()]


@pytest.fixture
def blob(release_dir) -> bytes:
    data = os.urandom(3 * 1024 * 1024 + 17)
    (release_dir / "blob.bin").write_bytes(data)
    return data


# How much later than its time-out a request may end. The time-outs below are 1 to 1.5 s; without them
# a request would end after a minute (the standard header and idle limits) or after the slow body's
# whole transfer (3 MB at 200 KB/s, some 15 s). A busy 2-core machine keeps well within 10 s of a
# time-out, and a request that missed its time-out is still told apart.
LATE_MS = 10_000


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def test_get_streams_the_body_and_sends_range(release_server, blob):
    url = release_server.url + "blob.bin"
    whole, chunks, ranged, head = probe([
        {"url": url},
        {"url": url, "read": "chunks"},
        {"url": url, "headers": [["Range", "bytes=1000-"]]},
        {"url": url, "method": "HEAD"},
    ])
    for r in (whole, chunks):
        assert (r["status_code"], r["status"], r["content_length"]) == (200, "200 OK", len(blob))
        assert (r["body_size"], r["body_sha256"]) == (len(blob), sha(blob))
        assert "error" not in r
    assert (ranged["status_code"], ranged["status"]) == (206, "206 Partial Content")
    assert ranged["body_sha256"] == sha(blob[1000:])
    assert ["Content-Range", f"bytes 1000-{len(blob) - 1}/{len(blob)}"] in ranged["headers"]
    assert (head["status_code"], head["body_size"]) == (200, 0)
    logged = release_server.requests(path="blob.bin")
    assert [r.method for r in logged] == ["GET", "GET", "GET", "HEAD"]
    assert [r.header("Range") for r in logged] == [None, None, "bytes=1000-", None]
    assert {r.header("User-Agent") for r in logged} == {"zel27-launcher"}


def test_status_line_is_kept_as_the_server_sent_it(release_server, blob):
    release_server.set_fault("gone.bin", Status(503, "try later, please " * 60, reason="Try Later"))
    missing, busy = probe([
        {"url": release_server.url + "nothing.bin", "read": "prefix", "prefix": 512},
        {"url": release_server.url + "gone.bin", "read": "prefix", "prefix": 512},
    ])
    assert (missing["status_code"], missing["status"], missing["status_text"]) == (404, "404 Not Found", "Not Found")
    assert missing["body_head"] == "not found\n"
    assert (busy["status"], busy["body_size"]) == ("503 Try Later", 512)


def test_proxy_from_the_environment(release_server, forward_proxy, blob):
    env = {"HTTP_PROXY": forward_proxy.url}
    via_proxy, loopback = probe([
        {"url": MADE_UP + "/blob.bin"},
        {"url": release_server.url + "blob.bin"},
    ], env=env)
    assert via_proxy["proxy"] == forward_proxy.url
    assert (via_proxy["status_code"], via_proxy["body_sha256"]) == (200, sha(blob))
    proxied = forward_proxy.requests()
    assert [(r.host, r.path) for r in proxied] == [("releases.zel27.test", "/blob.bin")]
    # Loopback always goes direct: the server sees that request without the proxy's Via.
    assert loopback["proxy"] is None and loopback["status_code"] == 200
    assert [r.header("Via") for r in release_server.requests(path="blob.bin")] == [VIA, None]


def test_no_proxy_match_goes_direct(release_server, forward_proxy):
    (r,) = probe([{"url": UNRESOLVABLE + "/blob.bin"}],
                 env={"HTTP_PROXY": forward_proxy.url, "NO_PROXY": "zel27.test"})
    assert r["proxy"] is None
    # Direct, the made-up name cannot be resolved: a network failure, and the proxy saw nothing.
    assert r["error_phase"] == "send" and r["kinds"] == ["network"] and r["win_code"] == 12007, r
    assert forward_proxy.requests() == []


def test_range_survives_a_redirect(release_server, forward_proxy, blob):
    release_server.set_fault("old/blob.bin", Redirect("/blob.bin", code=302))
    (r,) = probe([{"url": MADE_UP + "/old/blob.bin", "headers": [["Range", "bytes=2000000-"]]}],
                 env={"HTTP_PROXY": forward_proxy.url})
    assert (r["status_code"], r["url"]) == (206, MADE_UP + "/blob.bin")
    assert r["body_sha256"] == sha(blob[2000000:])
    assert [(p.path, p.header("Range")) for p in forward_proxy.requests()] == [
        ("/old/blob.bin", "bytes=2000000-"),
        ("/blob.bin", "bytes=2000000-"),
    ]


def test_at_most_ten_redirects(release_server, blob):
    # hop0 -> hop1 -> ... -> hop10 -> blob.bin: from hop1 there are ten redirects, from hop0 eleven.
    for i in range(11):
        release_server.set_fault(f"hop{i}", Redirect(f"/hop{i + 1}" if i < 10 else "/blob.bin", code=301))
    ten, eleven = probe([{"url": release_server.url + "hop1"}, {"url": release_server.url + "hop0"}])
    assert (ten["status_code"], ten["body_sha256"]) == (200, sha(blob))
    assert eleven["error"] == f'Get "{release_server.url}blob.bin": остановлено после 10 перенаправлений'
    assert eleven["kinds"] == ["network"]


def test_idle_server_ends_the_request(release_server, blob):
    release_server.set_fault("blob.bin", Stall(after_bytes=100_000))
    (r,) = probe([{"url": release_server.url + "blob.bin", "idle_timeout_ms": 1500, "read": "chunks"}])
    assert r["status_code"] == 200
    assert r["error_phase"] == "body" and r["kinds"] == ["network", "timeout"] and r["win_code"] is None, r
    assert r["error"].endswith("нет данных от сервера 1.5s")
    assert 1500 <= r["elapsed_ms"] < 1500 + LATE_MS


@pytest.fixture
def silent_server() -> Iterator[str]:
    """Accepts connections and never answers."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(8)
    held = []
    stop = threading.Event()

    def accept():
        ls.settimeout(0.1)
        while not stop.is_set():
            try:
                held.append(ls.accept()[0])
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    try:
        yield f"http://127.0.0.1:{ls.getsockname()[1]}/x"
    finally:
        stop.set()
        t.join(5)
        for c in held:
            c.close()
        ls.close()


def test_silent_server_runs_into_the_header_time_out(silent_server):
    # The process-wide test setting, read once when the client is built.
    (r,) = probe([{"url": silent_server}], env={"ZEL27_TEST_HTTP_HEADER_TIMEOUT_MS": "1500"})
    assert r["error"] == f'Get "{silent_server}": сервер не прислал заголовки ответа за 1.5s'
    assert r["error_phase"] == "send" and r["kinds"] == ["network", "timeout"]
    assert 1500 <= r["elapsed_ms"] < 1500 + LATE_MS
    # A deadline shorter than the header limit ends the wait first.
    (d,) = probe([{"url": silent_server, "deadline_ms": 1000}])
    assert d["error"] == f'Get "{silent_server}": время запроса истекло' and d["kinds"] == ["network", "timeout"]
    assert 1000 <= d["elapsed_ms"] < 1000 + LATE_MS


def test_deadline_covers_the_body(release_server, blob):
    release_server.set_fault("blob.bin", Slow(bytes_per_second=200_000))
    (r,) = probe([{"url": release_server.url + "blob.bin", "deadline_ms": 1500, "read": "chunks"}])
    assert r["status_code"] == 200
    assert r["error"] == f'чтение ответа "{release_server.url}blob.bin": время запроса истекло'
    assert r["kinds"] == ["network", "timeout"]
    assert 1400 <= r["elapsed_ms"] < 1500 + LATE_MS


def test_failures_carry_their_marks(release_server, blob):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    release_server.set_fault("cut.bin", Drop(after=1000))
    release_server.set_fault("reset.bin", Drop(after=0, send_headers=False))
    for name in ("cut.bin", "reset.bin"):
        (release_server.root / name).write_bytes(blob[:300_000])
    refused, scheme, host, cut, reset = probe([
        {"url": f"http://127.0.0.1:{port}/x"},
        {"url": "ftp://releases.zel27.test/x"},
        {"url": "http://bad host/x"},
        {"url": release_server.url + "cut.bin"},
        {"url": release_server.url + "reset.bin"},
    ])
    # No response: a network failure with WinHTTP's code.
    assert (refused["error_phase"], refused["kinds"], refused["win_code"]) == ("send", ["network"], 12029)
    assert refused["error"].startswith(f'Get "http://127.0.0.1:{port}/x": ')
    assert (reset["error_phase"], reset["kinds"]) == ("send", ["network"])
    # A URL the client cannot use.
    assert (scheme["kinds"], scheme["win_code"]) == (["urlParse"], 12006)
    assert host["kinds"] == ["urlParse"] and host["error"].startswith('parse "http://bad host/x": ')
    # A body cut short after the answer arrived is a failure of the transfer: the network's.
    assert cut["status_code"] == 200 and cut["error_phase"] == "body" and cut["kinds"] == ["network"]
    assert cut["error"] == f'чтение ответа "{release_server.url}cut.bin": соединение закрылось после 1000 байт из 300000'


def test_proxy_trouble_belongs_to_one_run(release_server, blob):
    env = {"HTTP_PROXY": "http://bad host:1"}
    broken, next_run = probe([
        {"url": UNRESOLVABLE + "/blob.bin"},
        {"url": release_server.url + "blob.bin", "reset_proxy_trouble": True},
    ], env=env)
    assert broken["proxy"] is None
    assert broken["proxy_trouble"].startswith('адрес прокси "http://bad host:1" не разбирается')
    assert next_run["proxy_trouble"] == "" and next_run["status_code"] == 200


def test_a_proxy_that_is_down_is_named(launcher, forward_proxy):
    # The request went to the proxy alone: the failure names it, not the server it never reached.
    proxy = forward_proxy.url
    forward_proxy.stop()
    env = {"HTTP_PROXY": proxy}
    (r,) = probe([{"url": MADE_UP + "/blob.bin"}], env=env)
    assert r["proxy"] == proxy
    assert r["error"] == f'Get "{MADE_UP}/blob.bin": не удалось подключиться к прокси-серверу "{proxy}"'
    assert (r["error_phase"], r["kinds"], r["win_code"]) == ("send", ["network"], 12029)

    # An update run records it as a network failure in the same words; the proxy was chosen, so there
    # was no trouble determining it.
    run = launcher.run("-manifest-url", MADE_UP + "/manifest.json", "update", env=env, timeout=120)
    assert run.code == 1
    # The player reads the proxy, in the interface's words; the state keeps the whole text.
    assert f"{proxy.removeprefix('http://')} (proxy server) refused the connection" in run.stderr, run.stderr
    assert "Get " not in run.stderr, run.stderr
    failure = launcher.state()["diagnostics"]
    assert failure["last_error_code"] == "update_no_network"
    assert f'не удалось подключиться к прокси-серверу "{proxy}"' in failure["last_error_message"]
    assert "прокси системы не выяснен" not in failure["last_error_message"]


class _FormHandler(http.server.BaseHTTPRequestHandler):
    """POST /form?code=N answers with redirect N to /done; everything else is 200 "ok". Every request
    is logged with its method, target, Content-Type and body."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _log(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.server.log.append((self.command, self.path, self.headers.get("Content-Type"), self.rfile.read(n)))

    def do_POST(self):
        self._log()
        if not self.path.startswith("/form?code="):
            return self._ok()
        self.send_response(int(self.path.rsplit("=", 1)[1]))
        self.send_header("Location", "/done")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self._log()
        self._ok()

    def _ok(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


@pytest.fixture
def form_server() -> Iterator[http.server.HTTPServer]:
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _FormHandler)
    srv.log = []
    t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    t.start()
    try:
        yield srv
    finally:
        srv.shutdown()
        srv.server_close()
        t.join(5)


def test_post_body_and_redirect_methods(form_server):
    base = f"http://127.0.0.1:{form_server.server_port}"
    body = json.dumps({"событие": "сбой"}, ensure_ascii=False)
    see_other, temporary = probe([
        {"method": "POST", "url": base + "/form?code=303", "body": body, "headers": [["Content-Type", "application/json"]]},
        {"method": "POST", "url": base + "/form?code=307", "body": body, "headers": [["Content-Type", "application/json"]]},
    ])
    assert (see_other["status_code"], temporary["status_code"]) == (200, 200)
    sent = body.encode("utf-8")
    assert form_server.log[0] == ("POST", "/form?code=303", "application/json", sent)
    # 303: the follow-up is a GET without the body and its type.
    assert form_server.log[1] == ("GET", "/done", None, b"")
    # 307: method and body go along.
    assert form_server.log[2] == ("POST", "/form?code=307", "application/json", sent)
    assert form_server.log[3] == ("POST", "/done", "application/json", sent)


def test_auto_configuration_lookup(release_server, release_dir):
    (release_dir / "proxy.pac").write_text(
        'function FindProxyForURL(url, host) {'
        ' if (host == "direct.test") return "DIRECT";'
        ' return "PROXY p1.test:8080"; }')
    pac = release_server.url + "proxy.pac"
    proxied, direct, missing = probe([
        {"pac_url": pac, "url": "http://a.test/x"},
        {"pac_url": pac, "url": "http://direct.test/x"},
        {"pac_url": release_server.url + "nothing.pac", "url": "http://a.test/x"},
    ])
    assert proxied == {"pac_list": "p1.test:8080", "pac_error": ""}
    # An answer of access type "no proxy" is a direct connection, with no error.
    assert direct == {"pac_list": "", "pac_error": ""}
    assert missing["pac_error"].startswith("сценарий автонастройки прокси не отработал: ")
    # WinHTTP fetched the script from the release server itself.
    assert release_server.requests(path="proxy.pac")
