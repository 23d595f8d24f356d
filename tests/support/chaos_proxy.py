"""A loopback proxy that plays a flaky but honest network between the launcher and a release server.

    proxy = ChaosProxy(release_server.url, seed=7).start()
    proxy.url                                       # "http://127.0.0.1:<port>/": the server behind it
    proxy.set_action("/packages/x.zip", ResetMidBody(), times=1)
    proxy.refuse()                                  # the port takes no connection until proxy.accept()
    proxy.log                                       # one ProxyRecord per request, in arrival order
    proxy.stop()

The launcher speaks to the proxy as to the server itself (the release's URLs point at it). Each request
is sent to the server on a connection of its own and its whole answer is read first; the proxy then
hands that answer on whole, or does to it what the action for the request's path says (the first
matching action whose `times` is not used up; the path is compared without the query). Every answer
goes out with "Connection: close", so each request has a connection of its own on the launcher's side
too.

Actions, each drawing its cut points from the proxy's seeded random source so that a run repeats:
    ResetMidBody()     the head and part of the body, then a TCP reset
    CloseMidBody()     the head and part of the body, then an orderly close (short of Content-Length)
    Stall()            the head and part of the body, then nothing until the client gives up
    Trickle()          the whole answer in small pieces with pauses (slow, but complete)
    Unavailable(ra)    503 "Service Unavailable", with Retry-After: ra when ra is given
    IgnoreRange()      the request goes to the server without its Range: a 200 with the whole file
    CutHead(reset)     part of the response head (the status line and some headers), then a close,
                       or a reset with reset=True
Refused connections are a state of the proxy's port (refuse / accept), not an action.
"""

from __future__ import annotations

import random
import select
import socket
import struct
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import List, Optional

__all__ = [
    "ChaosProxy",
    "ProxyRecord",
    "ResetMidBody",
    "CloseMidBody",
    "Stall",
    "Trickle",
    "Unavailable",
    "IgnoreRange",
    "CutHead",
]


class Action:
    name = "pass"


@dataclass(frozen=True)
class ResetMidBody(Action):
    name = "reset-mid-body"


@dataclass(frozen=True)
class CloseMidBody(Action):
    name = "close-mid-body"


@dataclass(frozen=True)
class Stall(Action):
    name = "stall"


@dataclass(frozen=True)
class Trickle(Action):
    """Pieces of 1..piece bytes, pause seconds apart."""

    piece: int = 4096
    pause: float = 0.002
    name = "trickle"


@dataclass(frozen=True)
class Unavailable(Action):
    retry_after: Optional[int] = None
    name = "503"


@dataclass(frozen=True)
class IgnoreRange(Action):
    name = "200-to-range"


@dataclass(frozen=True)
class CutHead(Action):
    reset: bool = False
    name = "cut-head"


@dataclass
class ProxyRecord:
    path: str
    range: Optional[str]
    action: str
    status: int = 0  # the status the server gave (0: none, the request did not reach it)
    sent: int = 0  # bytes of the answer the launcher was sent, head included
    body_sent: int = 0  # of them, bytes of the body


@dataclass
class _Rule:
    path: str
    action: Action
    times: Optional[int]


def _split_answer(data: bytes):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return data, b""
    return data[: end + 4], data[end + 4:]


def _with_close(head: bytes) -> bytes:
    lines = head.rstrip(b"\r\n").split(b"\r\n")
    kept = [lines[0]] + [l for l in lines[1:] if not l.lower().startswith((b"connection:", b"keep-alive:"))]
    return b"\r\n".join(kept + [b"Connection: close"]) + b"\r\n\r\n"


class ChaosProxy:
    def __init__(self, upstream: str, seed: int = 0):
        u = urllib.parse.urlsplit(upstream)
        self.upstream = (u.hostname or "127.0.0.1", u.port or 80)
        self.random = random.Random(seed)
        self.log: List[ProxyRecord] = []
        self._rules: List[_Rule] = []
        self._lock = threading.Lock()
        self._threads: List[threading.Thread] = []
        self._conns: List[socket.socket] = []
        self._stopping = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._accept_thread: Optional[threading.Thread] = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/"

    # --- control -------------------------------------------------------------------------------

    def start(self) -> "ChaosProxy":
        self._listen()
        return self

    def set_action(self, path: str, action: Action, times: Optional[int] = None) -> None:
        with self._lock:
            self._rules.append(_Rule(path, action, times))

    def clear_actions(self) -> None:
        with self._lock:
            self._rules.clear()

    def refuse(self) -> None:
        """Closes the port: connections are refused until accept()."""
        self._close_listener()

    def accept(self) -> None:
        """Opens the same port again."""
        if self._listener is None:
            self._listen()

    def requests(self, path: Optional[str] = None) -> List[ProxyRecord]:
        with self._lock:
            return [r for r in self.log if path is None or r.path == path]

    def stop(self) -> None:
        self._stopping.set()
        self._close_listener()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in list(self._threads):
            t.join(10)
        left = [t for t in self._threads if t.is_alive()]
        if left:
            raise RuntimeError(f"chaos proxy: {len(left)} connection threads left running")

    # --- the port --------------------------------------------------------------------------------

    def _listen(self) -> None:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(64)
        self.port = s.getsockname()[1]
        self._listener = s
        t = threading.Thread(target=self._accept_loop, args=(s,), daemon=True)
        self._accept_thread = t
        t.start()

    def _close_listener(self) -> None:
        s, self._listener = self._listener, None
        if s is None:
            return
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()
        if self._accept_thread is not None:
            self._accept_thread.join(10)
            self._accept_thread = None

    def _accept_loop(self, s: socket.socket) -> None:
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            with self._lock:
                self._conns.append(conn)
                self._threads.append(t)
            t.start()

    # --- one connection --------------------------------------------------------------------------

    def _pick(self, path: str) -> Action:
        with self._lock:
            for rule in self._rules:
                if rule.path == path and (rule.times is None or rule.times > 0):
                    if rule.times is not None:
                        rule.times -= 1
                    return rule.action
        return Action()

    def _serve(self, conn: socket.socket) -> None:
        try:
            self._serve_one(conn)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            with self._lock:
                if conn in self._conns:
                    self._conns.remove(conn)

    def _read_request(self, conn: socket.socket) -> Optional[bytes]:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1].strip() or 0)
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            rest += chunk
        return head + b"\r\n\r\n" + rest

    def _serve_one(self, conn: socket.socket) -> None:
        request = self._read_request(conn)
        if request is None:
            return
        head, body = request.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        target = lines[0].split(b" ")[1].decode("latin-1")
        path = urllib.parse.unquote(urllib.parse.urlsplit(target).path)
        rng = None
        for line in lines[1:]:
            if line.lower().startswith(b"range:"):
                rng = line.split(b":", 1)[1].strip().decode("latin-1")
        action = self._pick(path)
        record = ProxyRecord(path, rng, action.name)
        with self._lock:
            self.log.append(record)

        if isinstance(action, Unavailable):
            text = b"the server is busy"
            extra = f"Retry-After: {action.retry_after}\r\n".encode() if action.retry_after is not None else b""
            answer = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n" % len(text)
                      + extra + b"Connection: close\r\n\r\n" + text)
            record.status = 503
            self._send(conn, record, answer, len(answer) - len(text))
            return

        forwarded = [lines[0]] + [l for l in lines[1:] if not l.lower().startswith((b"connection:", b"keep-alive:"))
                                  and not (isinstance(action, IgnoreRange) and l.lower().startswith(b"range:"))]
        forwarded.append(b"Connection: close")
        answer = self._ask_upstream(b"\r\n".join(forwarded) + b"\r\n\r\n" + body)
        rhead, rbody = _split_answer(answer)
        try:
            record.status = int(rhead.split(b" ", 2)[1])
        except (IndexError, ValueError):
            record.status = 0
        rhead = _with_close(rhead)
        out = rhead + rbody
        hl = len(rhead)

        if isinstance(action, (ResetMidBody, CloseMidBody, Stall)):
            cut = hl + (self._draw(1, len(rbody) - 1) if len(rbody) > 1 else 0)
            self._send(conn, record, out[:cut], hl)
            if isinstance(action, ResetMidBody):
                self._reset(conn)
            elif isinstance(action, Stall):
                self._wait_for_close(conn)
            return
        if isinstance(action, CutHead):
            # Past the status line, short of the blank line that ends the head.
            first = rhead.find(b"\r\n") + 2
            cut = self._draw(first, hl - 3)
            self._send(conn, record, out[:cut], hl)
            if action.reset:
                self._reset(conn)
            return
        if isinstance(action, Trickle):
            pos = 0
            while pos < len(out) and not self._stopping.is_set():
                n = self._draw(1, action.piece)
                self._send(conn, record, out[pos:pos + n], hl, offset=pos)
                pos += n
                time.sleep(action.pause)
            return
        self._send(conn, record, out, hl)

    def _draw(self, lo: int, hi: int) -> int:
        with self._lock:
            return self.random.randint(lo, max(lo, hi))

    def _ask_upstream(self, request: bytes) -> bytes:
        with socket.create_connection(self.upstream, timeout=30) as up:
            up.sendall(request)
            parts = []
            while True:
                chunk = up.recv(1 << 20)
                if not chunk:
                    return b"".join(parts)
                parts.append(chunk)

    @staticmethod
    def _send(conn: socket.socket, record: ProxyRecord, data: bytes, head_len: int, offset: int = 0) -> None:
        conn.sendall(data)
        record.sent += len(data)
        record.body_sent += max(0, offset + len(data) - max(head_len, offset))

    @staticmethod
    def _reset(conn: socket.socket) -> None:
        # A zero linger time makes the close a reset; a moment first, so the bytes sent leave.
        time.sleep(0.05)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def _wait_for_close(self, conn: socket.socket) -> None:
        while not self._stopping.is_set():
            ready, _, _ = select.select([conn], [], [], 0.2)
            if ready:
                try:
                    if not conn.recv(65536):
                        return
                except OSError:
                    return
