"""A report server for tests: plays the maker's report endpoints on 127.0.0.1 and records every request.

    server = ReportServer().start()
    server.url_for("/api/client/zel27/manifest.json")   # a manifest address whose reports land here
    server.reply("/api/client/zel27/reports", 503, b"busy", times=1)
    ...
    server.requests()          # ReportRecord list in arrival order: method, path, query, headers, body
    server.stop()

POST is answered 200 with the body '{"id":"<32 hex digits>"}' (which also confirms a minidump upload)
unless a reply is scripted for the path; any other method gets 404. Bodies are read whole by their
Content-Length.
"""

from __future__ import annotations

import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Dict, List, Optional, Tuple

__all__ = ["ReportServer", "ReportRecord"]

ACCEPTED = b'{"id":"0123456789abcdef0123456789abcdef"}'


@dataclass
class ReportRecord:
    method: str
    path: str
    query: str
    headers: Dict[str, str] = field(default_factory=dict)  # names in lower case
    body: bytes = b""


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args) -> None:
        pass

    def _record(self) -> ReportRecord:
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        rec = ReportRecord(self.command, urllib.parse.unquote(parts.path), parts.query,
                           {k.lower(): v for k, v in self.headers.items()}, body)
        self.server.owner._add(rec)
        return rec

    def _answer(self, code: int, body: bytes) -> None:
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_POST(self) -> None:
        rec = self._record()
        code, body = self.server.owner._reply_for(rec.path)
        self._answer(code, body)

    def do_GET(self) -> None:
        self._record()
        self._answer(404, b"not found")


class ReportServer:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._log: List[ReportRecord] = []
        self._replies: Dict[str, List[Tuple[int, bytes, Optional[int]]]] = {}
        self._httpd: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    def start(self) -> "ReportServer":
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self  # type: ignore[attr-defined]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._thread.join(10)
            self._httpd = None

    def __enter__(self) -> "ReportServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    def url_for(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}/{path.lstrip('/')}"

    def reply(self, path: str, code: int, body: bytes = b"", times: Optional[int] = None) -> None:
        """Answers POSTs to the path with that status and body (for the first `times` of them)."""
        with self._lock:
            self._replies.setdefault(path, []).append((code, body, times))

    def requests(self, method: Optional[str] = None) -> List[ReportRecord]:
        with self._lock:
            return [r for r in self._log if method is None or r.method == method]

    def _add(self, rec: ReportRecord) -> None:
        with self._lock:
            self._log.append(rec)

    def _reply_for(self, path: str) -> Tuple[int, bytes]:
        with self._lock:
            for i, (code, body, times) in enumerate(self._replies.get(path, [])):
                if times is None:
                    return code, body
                if times > 0:
                    self._replies[path][i] = (code, body, times - 1)
                    return code, body
        return 200, ACCEPTED
