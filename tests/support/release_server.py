"""A release server for tests: static files over HTTP/1.1 on 127.0.0.1, with Range and fault modes.

    server = ReleaseServer(release_dir).start()
    server.url                                   # "http://127.0.0.1:<port>/"
    ReleaseServer(release_dir, tls=cert).start() # the same over TLS: "https://127.0.0.1:<port>/"
    server.set_fault("/packages/x.zip", Drop(after=1000), times=1)
    ...
    server.requests(path="/packages/x.zip")      # RequestRecord list, in arrival order
    server.stop()

GET and HEAD serve the files below the root (the query is ignored for the lookup, but logged). A single
range "bytes=a-b", "bytes=a-" or "bytes=-n" gets 206 with Content-Range; a range that starts at or beyond
the end gets 416 with "Content-Range: bytes */<size>"; a malformed or multi-part Range is ignored (200).

Every request is logged when its head has been read: method, path, query, headers; the status and the
body bytes sent are filled in as the answer goes out.

Faults are set per path (exact match on the decoded path, without the query) and apply to every method;
`times` limits them to the first n matching requests, after which the path is served normally again.
Besides broken transfers (Drop, Stall, Slow) they play a hostile mirror: a body without end (Endless),
more bytes than Content-Length promises or a Content-Length beyond the file (Overlong), a trickle of
single bytes (Slow with 1 byte/s), and a rewritten file such as a manifest whose signed decision was
taken out (Rewrite, strip_decision).

With `tls` (a tls.ServerCert) every connection is TLS; the handshake runs on the connection's own thread,
and a client that refuses the certificate only ends its connection.

stop() ends every connection, stalled ones included, joins every thread it started and raises when one
is left behind or when a handler failed with something other than a socket error.
"""

from __future__ import annotations

import io
import json
import re
import socket
import ssl
import socketserver
import struct
import threading
import time
import urllib.parse
from dataclasses import dataclass
from http.client import HTTPMessage
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

__all__ = [
    "ReleaseServer",
    "RequestRecord",
    "Status",
    "IgnoreRange",
    "Stall",
    "Drop",
    "Slow",
    "WrongContentRange",
    "Redirect",
    "Gate",
    "Endless",
    "Overlong",
    "Rewrite",
    "strip_decision",
    "TrackingHTTPServer",
]

_CHUNK = 64 * 1024


# --- faults ----------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Status:
    """Answer with this status, reason phrase (None: the standard one), body and extra headers (a
    Content-Type among them takes the place of the default "text/plain; charset=utf-8")."""

    code: int
    body: Union[bytes, str] = b""
    reason: Optional[str] = None
    headers: Tuple[Tuple[str, str], ...] = ()


@dataclass(frozen=True)
class IgnoreRange:
    """Answer 200 with the whole file whatever Range asks for."""


@dataclass(frozen=True)
class Stall:
    """Stop sending after `after_bytes` body bytes (0: right after the headers) for `seconds`
    (None: until the server stops), then go on with the rest of the body."""

    after_bytes: int = 0
    seconds: Optional[float] = None


@dataclass(frozen=True)
class Drop:
    """Send the headers (announcing the full length) and `after` body bytes, then close the
    connection; reset=True closes it with a TCP reset instead of an orderly shutdown;
    send_headers=False closes it before any answer."""

    after: int = 0
    reset: bool = False
    send_headers: bool = True


@dataclass(frozen=True)
class Slow:
    """Send the body at about `bytes_per_second` (1: a trickle that keeps every idle limit quiet)."""

    bytes_per_second: int


@dataclass(frozen=True)
class Endless:
    """Answer 200 without Content-Length (the body ends when the connection does) and send the file
    followed by zero bytes, without end, until the client goes away or the server stops."""


@dataclass(frozen=True)
class Overlong:
    """Send the answer the request asks for, then `extra` bytes more. announce="file": Content-Length
    is that of the answer alone (the extra bytes follow beyond it); "all": it counts the extra bytes
    too; "none": no Content-Length (the body ends when the connection does)."""

    extra: int
    announce: str = "file"


@dataclass(frozen=True)
class Rewrite:
    """Serve the file's content as transform(content) returns it (a whole-file answer, no ranges)."""

    transform: Callable[[bytes], bytes]


@dataclass(frozen=True)
class WrongContentRange:
    """Answer 206 with the body the request asked for (the whole file without Range) but with this
    Content-Range text; None claims the whole file, "bytes 0-<size-1>/<size>"."""

    content_range: Optional[str] = None


@dataclass(frozen=True)
class Redirect:
    """Answer `code` (301, 302, 307, ...) with Location `location`: a path on this server (made
    absolute with the request's Host) or an absolute URL. The client's follow-up is logged on its own."""

    location: str
    code: int = 302


@dataclass(frozen=True)
class Gate:
    """Hold the answer (nothing sent yet) until `event` is set or the server stops, then serve normally,
    or with the fault `then` (a throttled answer, say)."""

    event: threading.Event
    then: Optional["Fault"] = None


Fault = Union[Status, IgnoreRange, Stall, Drop, Slow, WrongContentRange, Redirect, Gate, Endless, Overlong, Rewrite]


def strip_decision(versions: Optional[Sequence[str]] = None, **fields: Any) -> Rewrite:
    """A mirror's edit of a manifest: the signed decision taken out, available_versions cut down to
    `versions` (None: all kept) and other top-level fields set; every package signature stays valid."""

    def transform(data: bytes) -> bytes:
        m = json.loads(data)
        m.pop("decision", None)
        if versions is not None:
            m["available_versions"] = [v for v in m["available_versions"] if v["version"] in versions]
            m["packages"] = [p for p in m["packages"] if p["version"] in versions]
        m.update(fields)
        return (json.dumps(m, indent=2, ensure_ascii=False) + "\n").encode("utf-8")

    return Rewrite(transform)


# --- log ---------------------------------------------------------------------------------------------


@dataclass
class RequestRecord:
    method: str
    target: str  # the request target as sent (origin or absolute form)
    path: str  # decoded path, without query
    query: str  # raw query text
    headers: HTTPMessage
    http_version: str
    client: Tuple[str, int]
    received_at: float  # time.monotonic()
    status: Optional[int] = None
    body_bytes: int = 0  # body bytes written so far
    fault: Optional[Fault] = None

    @property
    def params(self) -> Dict[str, List[str]]:
        return urllib.parse.parse_qs(self.query, keep_blank_values=True)

    def header(self, name: str) -> Optional[str]:
        return self.headers.get(name)


# --- threaded server with clean shutdown ----------------------------------------------------------


class TrackingHTTPServer(HTTPServer):
    """HTTPServer on 127.0.0.1 with one thread per connection, every thread and socket tracked so that
    stop() can end them all, stalled ones included."""

    request_queue_size = 64
    allow_reuse_address = True

    def __init__(self, handler: type, owner, tls=None) -> None:
        self.owner = owner
        self.ssl_context = None
        if tls is not None:
            self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl_context.load_cert_chain(str(tls.cert), str(tls.key))
        self.stopping = threading.Event()
        self.errors: List[str] = []
        # Why TLS handshakes failed ("[SSL: TLSV1_ALERT_UNKNOWN_CA] ...", "timed out"): a client that
        # refuses the certificate is no fault of the server, but the reason is what a failed test needs.
        self.handshake_failures: List[str] = []
        self._lock = threading.Lock()
        self._threads: set = set()
        self._sockets: set = set()
        self._serve_thread: Optional[threading.Thread] = None
        super().__init__(("127.0.0.1", 0), handler)

    def server_bind(self) -> None:
        # HTTPServer.server_bind asks the resolver for a name; loopback needs none.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address) -> None:
        t = threading.Thread(target=self._run, args=(request, client_address), daemon=True,
                             name=f"{type(self.owner).__name__}-conn")
        with self._lock:
            self._threads.add(t)
            self._sockets.add(request)
        t.start()

    def _run(self, request, client_address) -> None:
        try:
            if self.ssl_context is not None:
                request = self._secure(request)
            self.finish_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)
            with self._lock:
                self._sockets.discard(request)
                self._threads.discard(threading.current_thread())

    def _secure(self, raw: socket.socket) -> ssl.SSLSocket:
        """The connection wrapped in TLS, handshake done; stop() then ends the wrapped socket."""
        with self._lock:
            self._sockets.discard(raw)
            wrapped = self.ssl_context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            self._sockets.add(wrapped)
        wrapped.settimeout(30)
        try:
            wrapped.do_handshake()
        except OSError as e:
            with self._lock:
                self.handshake_failures.append(str(e) or type(e).__name__)
            raise
        wrapped.settimeout(None)
        return wrapped

    def handle_error(self, request, client_address) -> None:
        import sys
        import traceback

        exc = sys.exc_info()[1]
        if isinstance(exc, OSError) or self.stopping.is_set():
            return  # the peer went away, or we ended the connection
        self.errors.append("".join(traceback.format_exception(exc)))

    def track(self, sock: socket.socket) -> None:
        """Also end this socket (an upstream connection, say) at stop."""
        with self._lock:
            self._sockets.add(sock)

    def untrack(self, sock: socket.socket) -> None:
        with self._lock:
            self._sockets.discard(sock)

    def start(self) -> None:
        self._serve_thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05},
                                              daemon=True, name=f"{type(self.owner).__name__}-accept")
        self._serve_thread.start()

    def stop(self, timeout: float = 5.0) -> None:
        self.stopping.set()
        if self._serve_thread is not None:
            self.shutdown()
            self._serve_thread.join(timeout)
        with self._lock:
            sockets = list(self._sockets)
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                left = [t for t in self._threads if t.is_alive()]
            if not left or time.monotonic() > deadline:
                break
            left[0].join(0.05)
        self.server_close()
        alive = left + ([self._serve_thread] if self._serve_thread and self._serve_thread.is_alive() else [])
        if alive:
            raise RuntimeError(f"{type(self.owner).__name__}: {len(alive)} thread(s) still running after stop")
        if self.errors:
            raise RuntimeError(f"{type(self.owner).__name__}: handler failed:\n" + "\n".join(self.errors))


class _Abort(Exception):
    """Ends the current connection without an answer of its own."""


def _parse_range(value: str, size: int):
    """(start, end) inclusive; "unsatisfiable"; or None to ignore the header."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    first, last = m.group(1), m.group(2)
    if first == "":
        suffix = int(last)
        if suffix == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - suffix), size - 1
    start = int(first)
    end = int(last) if last else size - 1
    if last and end < start:
        return None
    if start >= size:
        return "unsatisfiable"
    return start, min(end, size - 1)


def _content_type(path: Path) -> str:
    return {".zip": "application/zip", ".json": "application/json"}.get(path.suffix.lower(),
                                                                          "application/octet-stream")


class _ReleaseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zel27-test-release-server"
    sys_version = ""

    def log_message(self, format, *args) -> None:
        pass

    def parse_request(self) -> bool:
        if not super().parse_request():
            return False
        self.record = self.server.owner._log_request(self)
        return True

    def do_GET(self) -> None:
        self._serve(send_body=True)

    def do_HEAD(self) -> None:
        self._serve(send_body=False)

    # -- answering --

    def _start(self, code: int, reason: Optional[str] = None) -> None:
        self.record.status = code
        self.send_response(code, reason)

    def _serve(self, send_body: bool) -> None:
        owner: ReleaseServer = self.server.owner
        fault = owner._take_fault(self.record.path)
        self.record.fault = fault
        try:
            if isinstance(fault, Drop) and not fault.send_headers:
                self._drop(fault.reset)
            if isinstance(fault, Gate):
                while not fault.event.wait(0.05):
                    if self.server.stopping.is_set():
                        raise _Abort()
                fault = fault.then
            if isinstance(fault, Status):
                self._status(fault, send_body)
            elif isinstance(fault, Redirect):
                self._redirect(fault)
            else:
                self._file(fault, send_body)
        except _Abort:
            self.close_connection = True

    def _status(self, fault: Status, send_body: bool) -> None:
        body = fault.body.encode("utf-8") if isinstance(fault.body, str) else fault.body
        self._start(fault.code, fault.reason)
        bodyless = fault.code in (204, 304) or fault.code < 200
        for name, value in fault.headers:
            self.send_header(name, value)
        typed = any(name.lower() == "content-type" for name, _ in fault.headers)
        if not bodyless:
            if not typed:
                self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body and not bodyless:
            self._write(body)

    def _redirect(self, fault: Redirect) -> None:
        location = fault.location
        if "://" not in location:
            host = self.headers.get("Host") or f"127.0.0.1:{self.server.server_port}"
            scheme = "https" if self.server.ssl_context is not None else "http"
            location = f"{scheme}://{host}/{location.lstrip('/')}"
        self._start(fault.code)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _not_found(self, send_body: bool) -> None:
        body = b"not found\n"
        self._start(404)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self._write(body)

    def _file(self, fault: Optional[Fault], send_body: bool) -> None:
        owner: ReleaseServer = self.server.owner
        path = owner._resolve(self.record.path)
        if path is None:
            self._not_found(send_body)
            return
        size = path.stat().st_size
        start, length, code = 0, size, 200
        content_range = None
        wanted = self.headers.get("Range")
        if wanted is not None and not isinstance(fault, IgnoreRange):
            r = _parse_range(wanted, size)
            if r == "unsatisfiable" and not isinstance(fault, WrongContentRange):
                self._start(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if isinstance(r, tuple):
                start, length, code = r[0], r[1] - r[0] + 1, 206
                content_range = f"bytes {r[0]}-{r[1]}/{size}"
        if isinstance(fault, WrongContentRange):
            code = 206
            content_range = fault.content_range or f"bytes 0-{max(size - 1, 0)}/{size}"
        content = None
        if isinstance(fault, Rewrite):
            with open(path, "rb") as f:
                content = fault.transform(f.read())
            start, length, code, content_range = 0, len(content), 200, None

        announced: Optional[int] = length
        if isinstance(fault, Endless) or (isinstance(fault, Overlong) and fault.announce == "none"):
            announced = None
            self.close_connection = True
        elif isinstance(fault, Overlong) and fault.announce == "all":
            announced = length + fault.extra

        self._start(code)
        self.send_header("Content-Type", _content_type(path))
        self.send_header("Accept-Ranges", "bytes")
        if announced is not None:
            self.send_header("Content-Length", str(announced))
        else:
            self.send_header("Connection", "close")
        if content_range is not None:
            self.send_header("Content-Range", content_range)
        self.end_headers()
        if not send_body:
            return
        if content is not None:
            self._body(io.BytesIO(content), length, fault)
            return
        with open(path, "rb") as f:
            f.seek(start)
            self._body(f, length, fault)
        if isinstance(fault, Endless):
            self._zeros(None)
        elif isinstance(fault, Overlong):
            self._zeros(fault.extra)

    def _zeros(self, n: Optional[int]) -> None:
        """n zero bytes after the body (None: until the client or the server ends the connection)."""
        block = bytes(_CHUNK)
        left = n
        while left is None or left > 0:
            if self.server.stopping.is_set():
                raise _Abort()
            k = _CHUNK if left is None else min(_CHUNK, left)
            self._write(block[:k])
            if left is not None:
                left -= k

    def _body(self, f, length: int, fault: Optional[Fault]) -> None:
        stop = self.server.stopping
        stall_at = fault.after_bytes if isinstance(fault, Stall) else None
        drop_at = fault.after if isinstance(fault, Drop) else None
        rate = fault.bytes_per_second if isinstance(fault, Slow) else 0
        chunk = max(1, min(_CHUNK, rate // 20)) if rate > 0 else _CHUNK
        began = time.monotonic()
        sent = 0
        while True:
            if stall_at is not None and sent >= stall_at:
                if stop.wait(fault.seconds):
                    raise _Abort()
                stall_at = None
            if drop_at is not None and sent >= drop_at:
                self._drop(fault.reset)
            if sent >= length:
                return
            n = min(chunk, length - sent)
            for limit in (stall_at, drop_at):
                if limit is not None:
                    n = min(n, limit - sent)
            data = f.read(n)
            if not data:  # the file shrank under us
                raise _Abort()
            self._write(data)
            sent += len(data)
            if rate > 0:
                ahead = began + sent / rate - time.monotonic()
                if ahead > 0 and stop.wait(ahead):
                    raise _Abort()
            elif stop.is_set():
                raise _Abort()

    def _write(self, data: bytes) -> None:
        self.wfile.write(data)
        self.record.body_bytes += len(data)

    def _drop(self, reset: bool) -> None:
        try:
            self.wfile.flush()
            if reset:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise _Abort()


# --- the server ------------------------------------------------------------------------------------


class RequestLog:
    """The requests a server saw, in arrival order, and waits for them (thread-safe)."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._records: List = []

    def add(self, record) -> None:
        with self._cond:
            self._records.append(record)
            self._cond.notify_all()

    def select(self, match) -> List:
        with self._cond:
            return [r for r in self._records if match(r)]

    def clear(self) -> None:
        with self._cond:
            self._records.clear()

    def wait(self, match, count: int, timeout: float, missing: str):
        """The count-th matching record once it has arrived; TimeoutError "<missing> within <timeout> s"."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [r for r in self._records if match(r)]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{missing} within {timeout} s")
                self._cond.wait(left)


class ReleaseServer:
    """Serves a directory on 127.0.0.1 on an ephemeral port; see the module text."""

    def __init__(self, root: Union[str, Path], tls=None) -> None:
        self.root = Path(root).resolve()
        self.tls = tls
        self._lock = threading.Lock()
        self._log = RequestLog()
        self._faults: Dict[str, List] = {}
        self._httpd: Optional[TrackingHTTPServer] = None

    # -- life --

    def start(self) -> "ReleaseServer":
        if self._httpd is not None:
            raise RuntimeError("server already started")
        self._httpd = TrackingHTTPServer(_ReleaseHandler, self, self.tls)
        self._httpd.start()
        return self

    def stop(self) -> None:
        """Ends all connections and threads; raises when a thread is left or a handler failed."""
        httpd, self._httpd = self._httpd, None
        if httpd is not None:
            httpd.stop()

    def __enter__(self) -> "ReleaseServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        if self._httpd is None:
            raise RuntimeError("server not started")
        return self._httpd.server_port

    @property
    def host(self) -> str:
        return "127.0.0.1"

    @property
    def url(self) -> str:
        """Base URL with a trailing slash."""
        scheme = "https" if self.tls is not None else "http"
        return f"{scheme}://127.0.0.1:{self.port}/"

    def url_for(self, path: str) -> str:
        return self.url + urllib.parse.quote(path.lstrip("/"))

    def handshake_failures(self) -> List[str]:
        """Why the TLS handshakes that failed so far failed, oldest first (empty without TLS)."""
        httpd = self._httpd
        if httpd is None:
            return []
        with httpd._lock:
            return list(httpd.handshake_failures)

    # -- faults --

    def set_fault(self, path: str, fault: Fault, times: Optional[int] = None) -> None:
        """Applies fault to requests for path (the first `times` of them, or all)."""
        with self._lock:
            self._faults["/" + path.lstrip("/")] = [fault, times]

    def clear_fault(self, path: str) -> None:
        with self._lock:
            self._faults.pop("/" + path.lstrip("/"), None)

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    def _take_fault(self, path: str) -> Optional[Fault]:
        with self._lock:
            slot = self._faults.get(path)
            if slot is None:
                return None
            fault, left = slot
            if left is None:
                return fault
            if left <= 0:
                return None
            slot[1] = left - 1
            return fault

    # -- files --

    def _resolve(self, path: str) -> Optional[Path]:
        """The file for a URL path, or None when there is none or the path leaves the root."""
        rel = path.lstrip("/")
        if not rel or "\\" in rel or any(part in ("", ".", "..") for part in rel.split("/")):
            return None
        candidate = (self.root / rel).resolve()
        try:
            candidate.relative_to(self.root)
        except ValueError:
            return None
        return candidate if candidate.is_file() else None

    # -- log --

    def _log_request(self, handler: BaseHTTPRequestHandler) -> RequestRecord:
        split = urllib.parse.urlsplit(handler.path)
        record = RequestRecord(
            method=handler.command,
            target=handler.path,
            path=urllib.parse.unquote(split.path) or "/",
            query=split.query,
            headers=handler.headers,
            http_version=handler.request_version,
            client=handler.client_address,
            received_at=time.monotonic(),
        )
        self._log.add(record)
        return record

    def requests(self, path: Optional[str] = None, method: Optional[str] = None) -> List[RequestRecord]:
        """Logged requests in arrival order, optionally only those for path and/or method."""
        return self._log.select(lambda r: _matches(r, path, method))

    def clear_log(self) -> None:
        self._log.clear()

    def wait_for_request(
        self, path: Optional[str] = None, method: Optional[str] = None, count: int = 1, timeout: float = 10.0
    ) -> RequestRecord:
        """Waits until `count` matching requests have arrived and returns the count-th."""
        return self._log.wait(lambda r: _matches(r, path, method), count, timeout,
                              f"no request #{count} for {path or 'any path'}")


def _matches(record, path: Optional[str], method: Optional[str]) -> bool:
    if path is not None and record.path != "/" + path.lstrip("/"):
        return False
    return method is None or record.method == method
