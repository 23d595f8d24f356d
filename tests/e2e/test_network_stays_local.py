"""Nothing a launcher run does leaves the machine: every address it connects or sends to is a loopback
address, and it asks no name server (port 53), also for the addresses the build has built in.

The runs are traced with strace: the launcher's processes from their start (under Wine a name is looked
up in the process itself, by the host's C library) and the wineserver of the run's prefix, which opens
Wine's TCP connections; it is attached for the run."""

from __future__ import annotations

import ipaddress
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, wine_env
from test_diagnostics import client_dir, counted_state  # noqa: F401  (client_dir: the client's data folder)
from test_update_run import clean_registration  # noqa: F401  (module fixture: no registration left behind)

# The calls that name where bytes go; Wine's own traffic between its processes is AF_UNIX and ignored.
TRACED = "trace=connect,sendto,sendmsg,sendmmsg"
ADDRESS = re.compile(r'sa_family=AF_INET, sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]+)"\)'
                     r'|sa_family=AF_INET6, sin6_port=htons\((\d+)\),.*?inet_pton\(AF_INET6, "([^"]+)"')


def destinations(trace: str) -> list:
    """(address, port) of every IPv4 and IPv6 destination in an strace log."""
    out = []
    for m in ADDRESS.finditer(trace):
        v4port, v4, v6port, v6 = m.groups()
        out.append((v4 or v6, int(v4port or v6port)))
    return out


def leaving(found: list) -> list:
    """The destinations a hermetic run must not have: not loopback, or a name server's port."""
    def loopback(address: str) -> bool:
        ip = ipaddress.ip_address(address)
        mapped = getattr(ip, "ipv4_mapped", None)
        return (mapped or ip).is_loopback
    return sorted({d for d in found if not loopback(d[0]) or d[1] == 53})


def strace() -> str:
    path = shutil.which("strace")
    if path is None:
        pytest.fail("strace is missing (scripts/bootstrap installs it)")
    return path


def wineserver_pid() -> int | None:
    """The running wineserver of the prefix: its working directory is server-<device>-<inode> (hex) of
    the prefix directory. None when none runs (the traced run then starts one and traces it)."""
    st = Path(wine_env()["WINEPREFIX"]).stat()
    name = f"server-{st.st_dev:x}-{st.st_ino:x}"
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            if os.path.basename(os.readlink(f"{entry.path}/cwd")) == name and \
                    "wineserver" in os.path.basename(os.readlink(f"{entry.path}/exe")):
                return int(entry.name)
        except OSError:
            continue
    return None


def traced_run(launcher, tmp_path: Path, *args: str) -> tuple:
    """Runs the launcher with the wineserver watched; (exit code, stderr, destinations)."""
    tool = strace()
    server_log, run_log = tmp_path / "wineserver.strace", tmp_path / "run.strace"
    watcher = None
    pid = wineserver_pid()
    if pid is not None:
        watcher = subprocess.Popen([tool, "-f", "-e", TRACED, "-e", "signal=none", "-o", str(server_log),
                                    "-p", str(pid)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        attached = watcher.stderr.readline()
        if "attached" not in attached:
            watcher.kill()
            pytest.fail(f"strace could not attach to the wineserver {pid}: {attached}{watcher.stderr.read()}")
    try:
        argv = [tool, "-f", "-e", TRACED, "-e", "signal=none", "-o", str(run_log), "wine", str(launcher.exe),
                "-root", launcher.root_win, *args]
        p = subprocess.run(argv, cwd=launcher.workdir, env=wine_env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=300)
    finally:
        if watcher is not None:
            watcher.send_signal(2)  # SIGINT: strace detaches and ends
            watcher.communicate(timeout=60)
    trace = run_log.read_text(errors="replace")
    if server_log.exists():
        trace += server_log.read_text(errors="replace")
    return p.returncode, p.stderr.decode("utf-8", "replace"), destinations(trace)


def test_tracing_finds_what_leaves_the_machine():
    trace = ('17 connect(5, {sa_family=AF_INET, sin_port=htons(8080), sin_addr=inet_addr("127.0.0.1")}, 16) = 0\n'
             '18 connect(6, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("10.0.0.53")}, 16) = 0\n'
             '18 sendto(7, "x", 1, 0, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("127.0.0.53")}, 16)'
             ' = 1\n'
             '19 connect(8, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), '
             'inet_pton(AF_INET6, "2001:db8::1", &sin6_addr), sin6_scope_id=0}, 28) = -1 EINPROGRESS\n'
             '19 connect(9, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), '
             'inet_pton(AF_INET6, "::1", &sin6_addr), sin6_scope_id=0}, 28) = 0\n'
             '20 connect(3, {sa_family=AF_UNIX, sun_path="/tmp/wine/socket"}, 110) = 0\n')
    assert leaving(destinations(trace)) == [("10.0.0.53", 53), ("127.0.0.53", 53), ("2001:db8::1", 443)]


def publish(builder, base_url: str):
    builder.add_version("1.0.0")
    builder.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ" + bytes(4094)})
    return builder.write(base_url, default_version_choice="1.0.0")


def test_an_update_from_a_local_release_stays_on_the_loopback(launcher, release_builder, release_server, tmp_path):
    release = publish(release_builder, release_server.url)
    code, stderr, found = traced_run(launcher, tmp_path, "-manifest-url", release.url, "update")
    assert code == 0, stderr
    assert launcher.state()["install"]["active_version"] == "1.0.0"
    # The trace saw the run's connections to the release server (so it watched the right processes).
    assert ("127.0.0.1", release_server.port) in found, found
    assert leaving(found) == []
    # A build without a launcher release host looks for no newer launcher of itself, and says nothing.
    assert "самообновление" not in stderr


def built_in(name: str) -> tuple:
    """(address, port) of a built-in host:port setting of this build."""
    m = re.search(rf"^{name}:\w+=(.*):(\d+)$", (BUILD / "CMakeCache.txt").read_text(), re.M)
    assert m, f"{name} names no host and port"
    return m.group(1), int(m.group(2))


def test_the_built_in_addresses_stay_on_the_loopback(launcher, client_dir, tmp_path):
    # Reports that are due, a crash text and a crash dump of the client: the run reaches for every
    # address the build has built in (the client API's manifest, crash and report endpoints and the
    # crash service's dump and event endpoints), with the manifest from the environment's own address.
    counted_state(launcher, runs=1, succeeded=1)
    (client_dir / "core.tmp" / "cd1.tmp").write_text("сбой", encoding="utf-8")
    (client_dir / "crash.dmp" / "md0001.dmp").write_bytes(b"MDMP" + bytes(1020))
    code, stderr, found = traced_run(launcher, tmp_path, "update")
    assert code == 1, stderr
    assert leaving(found) == []
    assert built_in("ZEL27_PROD_API_HOST") in found, found
    # Nothing answered there: the run failed as without a network, at once.
    assert launcher.run("status").json()["last_failure"]["code"] == "update_no_network"
