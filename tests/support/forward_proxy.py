"""An HTTP forward proxy for tests: every absolute-form GET or HEAD goes to one release server.

    proxy = ForwardProxy(server).start()
    env["HTTP_PROXY"] = proxy.url                # "http://127.0.0.1:<port>"
    # the launcher asks for http://releases.zel27.test/manifest.json ...
    proxy.requests()                             # ProxyRecord list: what went through the proxy
    proxy.stop()

Whatever host and port the request names, it is sent to the target server, with the client's headers
(hop-by-hop headers removed), its Host header unchanged and "Via: 1.1 zel27-test-proxy" added, so the
server's log shows which requests came through the proxy. The answer is streamed back as it arrives, so
the server's stalls, slow bodies and dropped connections reach the client as they are.

CONNECT host:port opens a tunnel to the target server whatever it names (logged with the host and port
asked for, status 200): an https client then talks TLS with the target through it, so the target's
certificate has to name the host the client asked for.

A request in origin form (sent to the proxy as if it were the server) gets 400, logged with its status;
other methods get 501.
"""

from __future__ import annotations

import http.client
import select
import socket
import time
import urllib.parse
from dataclasses import dataclass
from http.client import HTTPMessage
from http.server import BaseHTTPRequestHandler
from typing import List, Optional, Tuple, Union

try:
    from .release_server import ReleaseServer, RequestLog, TrackingHTTPServer
except ImportError:  # run as a script
    from release_server import ReleaseServer, RequestLog, TrackingHTTPServer  # type: ignore[no-redef]

__all__ = ["ForwardProxy", "ProxyRecord", "VIA"]

VIA = "1.1 zel27-test-proxy"

_HOP_BY_HOP = {
    "connection",
    "keep-alive",
    "proxy-connection",
    "proxy-authorization",
    "proxy-authenticate",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
}


@dataclass
class ProxyRecord:
    method: str
    url: str  # the absolute URL the client asked for (the raw target otherwise)
    host: str  # host named in the URL ("" for origin form)
    port: Optional[int]
    path: str  # decoded path
    query: str
    headers: HTTPMessage
    received_at: float
    status: Optional[int] = None
    body_bytes: int = 0

    def header(self, name: str) -> Optional[str]:
        return self.headers.get(name)


def _hop_headers(message) -> set:
    names = set(_HOP_BY_HOP)
    for value in message.get_all("Connection") or []:
        names.update(v.strip().lower() for v in value.split(",") if v.strip())
    return names


class _ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zel27-test-proxy"
    sys_version = ""

    def log_message(self, format, *args) -> None:
        pass

    def parse_request(self) -> bool:
        if not super().parse_request():
            return False
        self.record = self.server.owner._log_request(self)
        return True

    def do_GET(self) -> None:
        self._forward()

    def do_HEAD(self) -> None:
        self._forward()

    def _refuse(self, code: int, text: str) -> None:
        body = text.encode("utf-8")
        self.record.status = code
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_CONNECT(self) -> None:
        self.close_connection = True
        try:
            upstream = socket.create_connection(self.server.owner.target, timeout=10)
        except OSError:
            self._refuse(502, "release server unreachable\n")
            return
        self.server.track(upstream)
        try:
            self.record.status = 200
            self.send_response(200, "Connection established")
            self.end_headers()
            self.wfile.flush()
            self._tunnel(upstream)
        finally:
            self.server.untrack(upstream)
            upstream.close()

    def _tunnel(self, upstream: socket.socket) -> None:
        """Copies bytes both ways until one side closes or the proxy stops."""
        client = self.connection
        upstream.settimeout(None)
        peers = {client: upstream, upstream: client}
        while not self.server.stopping.is_set():
            readable, _, _ = select.select(list(peers), [], [], 0.05)
            for sock in readable:
                data = sock.recv(64 * 1024)
                if not data:
                    return
                peers[sock].sendall(data)

    def _forward(self) -> None:
        split = urllib.parse.urlsplit(self.path)
        if split.scheme.lower() != "http" or not split.netloc:
            self._refuse(400, "not a proxy request (absolute http:// URL expected)\n")
            return
        owner: ForwardProxy = self.server.owner
        host, port = owner.target
        drop = _hop_headers(self.headers)
        upstream = http.client.HTTPConnection(host, port)
        try:
            target = split.path or "/"
            if split.query:
                target += "?" + split.query
            upstream.putrequest(self.command, target, skip_host=True, skip_accept_encoding=True)
            for name, value in self.headers.items():
                if name.lower() not in drop:
                    upstream.putheader(name, value)
            upstream.putheader("Via", VIA)
            upstream.putheader("Connection", "close")
            upstream.endheaders()
            self.server.track(upstream.sock)
            response = upstream.getresponse()
        except OSError:
            upstream.close()
            self._refuse(502, "release server unreachable\n")
            self.close_connection = True
            return
        try:
            self._relay(response)
        finally:
            if upstream.sock is not None:
                self.server.untrack(upstream.sock)
            upstream.close()

    def _relay(self, response: http.client.HTTPResponse) -> None:
        self.record.status = response.status
        self.send_response_only(response.status, response.reason)
        drop = _hop_headers(response.msg)
        length = response.getheader("Content-Length")
        for name, value in response.getheaders():
            if name.lower() not in drop:
                self.send_header(name, value)
        if length is None and self.command != "HEAD" and response.status not in (204, 304):
            # Without a length the end of the body is the end of the connection.
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        expected = int(length) if length is not None else None
        sent = 0
        while True:
            try:
                data = response.read1(64 * 1024)
            except (OSError, http.client.HTTPException):
                data = b""
            if not data:
                break
            self.wfile.write(data)
            sent += len(data)
            self.record.body_bytes = sent
        if expected is not None and sent < expected:
            # The server broke off: so does the proxy, and the client sees a short body.
            self.close_connection = True


class ForwardProxy:
    """Forwards absolute-form GET/HEAD requests and CONNECT tunnels for any host to the target; see the
    module text."""

    def __init__(self, target: Union[ReleaseServer, Tuple[str, int]]) -> None:
        self._target = target
        self._log = RequestLog()
        self._httpd: Optional[TrackingHTTPServer] = None

    @property
    def target(self) -> Tuple[str, int]:
        if isinstance(self._target, ReleaseServer):
            return self._target.host, self._target.port
        return self._target

    def start(self) -> "ForwardProxy":
        if self._httpd is not None:
            raise RuntimeError("proxy already started")
        self._httpd = TrackingHTTPServer(_ProxyHandler, self)
        self._httpd.start()
        return self

    def stop(self) -> None:
        httpd, self._httpd = self._httpd, None
        if httpd is not None:
            httpd.stop()

    def __enter__(self) -> "ForwardProxy":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        if self._httpd is None:
            raise RuntimeError("proxy not started")
        return self._httpd.server_port

    @property
    def url(self) -> str:
        """The proxy's address as the proxy variables take it (no trailing slash)."""
        return f"http://127.0.0.1:{self.port}"

    def _log_request(self, handler: BaseHTTPRequestHandler) -> ProxyRecord:
        if handler.command == "CONNECT":
            host, _, port = handler.path.rpartition(":")
            record = ProxyRecord(method="CONNECT", url=handler.path, host=host.strip("[]"),
                                 port=int(port) if port.isdigit() else None, path="", query="",
                                 headers=handler.headers, received_at=time.monotonic())
            self._log.add(record)
            return record
        split = urllib.parse.urlsplit(handler.path)
        absolute = bool(split.scheme and split.netloc)
        record = ProxyRecord(
            method=handler.command,
            url=handler.path,
            host=(split.hostname or "") if absolute else "",
            port=split.port if absolute else None,
            path=urllib.parse.unquote(split.path) or "/",
            query=split.query,
            headers=handler.headers,
            received_at=time.monotonic(),
        )
        self._log.add(record)
        return record

    def requests(self, host: Optional[str] = None, path: Optional[str] = None) -> List[ProxyRecord]:
        """Logged requests in arrival order, optionally only those for host and/or path."""
        return self._log.select(lambda r: _matches(r, host, path))

    def clear_log(self) -> None:
        self._log.clear()

    def wait_for_request(
        self, host: Optional[str] = None, path: Optional[str] = None, count: int = 1, timeout: float = 10.0
    ) -> ProxyRecord:
        return self._log.wait(lambda r: _matches(r, host, path), count, timeout, f"no proxied request #{count}")


def _matches(record: ProxyRecord, host: Optional[str], path: Optional[str]) -> bool:
    if host is not None and record.host.lower() != host.lower():
        return False
    return path is None or record.path == "/" + path.lstrip("/")
