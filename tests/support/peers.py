"""Real network software as the tests' peers, started on 127.0.0.1 and stopped at the end: nginx serving a
directory (over TLS with a given certificate, or with TLS 1.0 alone), and squid as a forward proxy that
lets everything through, asks for Basic authentication, or refuses every request.

    with Nginx(release_dir, tmp_path / "nginx", tls=cert) as web:      # "https://localhost:<port>/"
        ...
        assert web.requests() == []                                     # request lines of its access log
    with Squid(tmp_path / "squid", mode="auth") as proxy:              # "http://127.0.0.1:<port>"
        ...

Squid resolves the names in SQUID_HOSTS to 127.0.0.1 from a hosts file of its own, so a request for
"releases.zel27.test:<port>" through it reaches a server of the test on that port. (The launcher sends
loopback names direct, whatever the proxy settings: a test that wants the proxy uses such a name.)

Both programs run as root here; their workers (nginx) and the proxy itself (squid drops to its own
user) read and write below a directory of their own that they may enter (squid's lies under /tmp with
mode 0755, since pytest's directories are closed to other users). The port is chosen free just before
the start; a start that lost it to another program is tried again on another port.
"""

from __future__ import annotations

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import List, Optional

try:
    from .tls import ServerCert
except ImportError:  # imported as a top-level module
    from tls import ServerCert  # type: ignore[no-redef]

__all__ = ["Nginx", "Squid", "SQUID_HOSTS", "SQUID_USER", "SQUID_PASSWORD"]

SQUID_HOSTS = ("releases.zel27.test",)
# The one account of an authenticating squid.
SQUID_USER = "player"
SQUID_PASSWORD = "s3cret-pass"

_START_TRIES = 3


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class _Peer:
    """A program listening on a port of 127.0.0.1 once it is up; stopped with SIGTERM."""

    name = "peer"
    start_timeout = 30.0

    def __init__(self, workdir: Path) -> None:
        self.dir = workdir
        self.port = 0
        self._proc: Optional[subprocess.Popen] = None

    def _command(self) -> List[str]:
        raise NotImplementedError

    def _configure(self) -> None:
        raise NotImplementedError

    def _log(self) -> str:
        return ""

    def _lines(self, name: str) -> List[str]:
        """The lines of one of its files (none while it has not written it)."""
        p = self.dir / name
        return p.read_text(errors="replace").splitlines() if p.exists() else []

    def start(self):
        seen = []
        for _ in range(_START_TRIES):
            self.port = _free_port()
            self._configure()
            self._proc = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=open(self.dir / "stderr.log", "w"))
            until = time.monotonic() + self.start_timeout
            while time.monotonic() < until and self._proc.poll() is None and not _accepts(self.port):
                time.sleep(0.1)
            if self._proc.poll() is None and _accepts(self.port):
                return self
            self._end()
            seen.append(f"port {self.port}: {(self.dir / 'stderr.log').read_text(errors='replace')}{self._log()}")
        raise RuntimeError(f"{self.name} did not start: " + "; ".join(seen))

    def _end(self) -> None:
        if self._proc is None:
            return
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(timeout=15)
        self._proc = None

    def stop(self) -> None:
        self._end()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


_NGINX_CONF = """worker_processes 1;
{user}daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {d}/access.log;
  default_type application/octet-stream;
  types {{ application/json json; application/zip zip; }}
  client_body_temp_path {d}/tmp-body;
  proxy_temp_path {d}/tmp-proxy;
  fastcgi_temp_path {d}/tmp-fastcgi;
  uwsgi_temp_path {d}/tmp-uwsgi;
  scgi_temp_path {d}/tmp-scgi;
  server {{
    listen 127.0.0.1:{port}{ssl};
{tls}    root {root};
  }}
}}
"""

_REQUEST_LINE = re.compile(r'"([A-Z]+) (\S+) HTTP/[0-9.]+"')


class Nginx(_Peer):
    """nginx serving `root`; over TLS with `tls` (a ServerCert), offering TLS 1.0 alone with tls10_only
    (OpenSSL 3 offers it only at security level 0)."""

    name = "nginx"

    def __init__(self, root: Path, workdir: Path, tls: Optional[ServerCert] = None, tls10_only: bool = False) -> None:
        super().__init__(workdir)
        self.root = Path(root)
        self.tls = tls
        self.tls10_only = tls10_only

    @property
    def url(self) -> str:
        # The certificates of the tests name "localhost" (Wine does not match IP addresses).
        return f"{'https' if self.tls else 'http'}://localhost:{self.port}/"

    def _configure(self) -> None:
        self.dir.mkdir(parents=True, exist_ok=True)
        tls = ""
        if self.tls is not None:
            tls = f"    ssl_certificate {self.tls.cert};\n    ssl_certificate_key {self.tls.key};\n"
            if self.tls10_only:
                tls += "    ssl_protocols TLSv1;\n    ssl_ciphers DEFAULT@SECLEVEL=0;\n"
        (self.dir / "nginx.conf").write_text(_NGINX_CONF.format(
            user="user root root;\n" if os.geteuid() == 0 else "", d=self.dir, port=self.port,
            ssl=" ssl" if self.tls else "", tls=tls, root=self.root))

    def _command(self) -> List[str]:
        return ["nginx", "-c", str(self.dir / "nginx.conf"), "-p", str(self.dir)]

    def _log(self) -> str:
        return "\n".join(self._lines("error.log"))

    def requests(self) -> List[str]:
        """The request lines it logged ("GET /manifest.json?…"), in order."""
        found = (_REQUEST_LINE.search(line) for line in self._lines("access.log"))
        return [f"{m.group(1)} {m.group(2)}" for m in found if m]


_SQUID_RULES = {
    "open": "http_access allow all\n",
    "auth": ("auth_param basic program /usr/lib/squid/basic_ncsa_auth {d}/passwd\n"
             "auth_param basic realm zel27\n"
             "acl signed_in proxy_auth REQUIRED\n"
             "http_access allow signed_in\n"
             "http_access deny all\n"),
    "deny": "http_access deny all\n",
}

_SQUID_CONF = """http_port 127.0.0.1:{port}
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log stdio:{d}/access.log
cache deny all
coredump_dir {d}
hosts_file {d}/hosts
shutdown_lifetime 1 seconds
pinger_enable off
{rules}"""


class Squid(_Peer):
    """squid as a forward proxy; mode "open" lets everything through, "auth" wants SQUID_USER's Basic
    sign-in, "deny" refuses every request."""

    name = "squid"

    def __init__(self, mode: str = "open") -> None:
        if mode not in _SQUID_RULES:
            raise ValueError(f"unknown squid mode {mode!r}")
        super().__init__(Path(tempfile.mkdtemp(prefix="zel27-squid-")))
        os.chmod(self.dir, 0o777)
        self.mode = mode

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def _configure(self) -> None:
        (self.dir / "hosts").write_text("".join(f"127.0.0.1 {h}\n" for h in SQUID_HOSTS))
        hashed = subprocess.run(["openssl", "passwd", "-apr1", SQUID_PASSWORD], check=True, capture_output=True,
                                text=True).stdout.strip()
        (self.dir / "passwd").write_text(f"{SQUID_USER}:{hashed}\n")
        (self.dir / "squid.conf").write_text(_SQUID_CONF.format(
            port=self.port, d=self.dir, rules=_SQUID_RULES[self.mode].format(d=self.dir)))
        for name in ("hosts", "passwd", "squid.conf"):
            os.chmod(self.dir / name, 0o644)

    def _command(self) -> List[str]:
        return ["squid", "-N", "-f", str(self.dir / "squid.conf")]

    def _log(self) -> str:
        return "\n".join(self._lines("cache.log")[-20:])

    def requests(self, at_least: int = 0, wait_s: float = 20.0) -> List[str]:
        """What it logged of each request: "<squid code>/<status> <method> <url>". With at_least, waits
        (up to wait_s) until that many are logged: squid logs a CONNECT tunnel only once its connection
        has closed, which may come a moment after the client process has ended."""
        deadline = time.monotonic() + wait_s
        while True:
            fields = (line.split() for line in self._lines("access.log"))
            # "-" for the method: a connection without a request (the start's probe).
            logged = [f"{f[3]} {f[5]} {f[6]}" for f in fields if len(f) >= 7 and f[5] != "-"]
            if len(logged) >= at_least or time.monotonic() >= deadline:
                return logged
            time.sleep(0.05)

    def stop(self) -> None:
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)
