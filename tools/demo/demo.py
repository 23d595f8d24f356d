#!/usr/bin/python3
"""The demo's core: the built launcher, under Wine, against a signed demo release served by nginx.

    demo.py --build BUILD_DIR

1. builds the demo client (demo_client.cpp) once per version with the project's cross compiler;
2. publishes release 1.0.0 and serves it with nginx on 127.0.0.1 (a free port, a config, logs and
   temporary files of its own, in the foreground, stopped at the end);
3. runs "update" on a fresh data root, then "status", then "-exec launch" (the client prints its
   version); a build without a launcher release host (the default) looks for no newer launcher of
   itself, which the demo says in one line, and its updates report nothing about it;
4. publishes 1.1.0 and runs "update" again: the upgrade (1.0.0 stays behind as the rollback target);
5. publishes 1.2.0 and runs "update" once more: the version before the last one is removed; then
   "-exec launch" again.

Every command's output is shown as it is. Each step is checked; the demo ends with one summary line and
exits 0, or names the step that went wrong and exits 1. Wine's environment (WINEPREFIX, WINEDEBUG, ...)
comes from the caller (scripts/demo sets it up).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import List, Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from make_release import build_release  # noqa: E402

COMPILER = "x86_64-w64-mingw32-g++-posix"
VERSIONS = ["1.0.0", "1.1.0", "1.2.0"]
# What the activations register for the prod environment under HKEY_CURRENT_USER of the Wine prefix;
# removed at the end, since the data root they point into is gone by then.
REGISTRATION_KEYS = ("SOFTWARE\\Dunmere\\Zel2.live\\client", "Software\\Classes\\zel3x", "AppEvents\\Schemes\\Apps\\KRV")


class DemoFailure(Exception):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise DemoFailure(what)


def win_path(p: Path) -> str:
    return "Z:" + str(p.resolve()).replace("/", "\\")


def documents(text: str) -> List[dict]:
    dec, pos, docs = json.JSONDecoder(), 0, []
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos >= len(text):
            return docs
        doc, pos = dec.raw_decode(text, pos)
        docs.append(doc)


# --- the demo client -------------------------------------------------------------------------------


def build_clients(versions: List[str], out_dir: Path) -> dict:
    """The demo client's executable for each version (compiled side by side), by version."""
    if shutil.which(COMPILER) is None:
        raise DemoFailure(f"{COMPILER} is missing (scripts/bootstrap installs it)")
    exes, compilers = {}, []
    for version in versions:
        exe = exes[version] = out_dir / f"client-{version}" / "zelshell.exe"
        exe.parent.mkdir(parents=True)
        compilers.append(subprocess.Popen([COMPILER, "-municode", "-static", "-O2", "-s",
                                           f'-DDEMO_CLIENT_VERSION="{version}"', "-o", str(exe),
                                           str(HERE / "demo_client.cpp")]))
    for compiler in compilers:
        try:
            code = compiler.wait(timeout=300)
        except subprocess.TimeoutExpired:
            compiler.kill()
            code = compiler.wait()
        if code != 0:
            raise DemoFailure(f"the demo client did not compile: {' '.join(compiler.args)}")
    return {version: exe.read_bytes() for version, exe in exes.items()}


# --- the launcher's own release host ----------------------------------------------------------------

SELF_UPDATE_FAILED = "самообновление загрузчика не выполнено"


def release_host(build: Path) -> str:
    """The launcher release host the build was configured with ("" when it has none)."""
    cache = build / "CMakeCache.txt"
    text = cache.read_text(errors="replace") if cache.exists() else ""
    m = re.search(r"^ZEL27_RELEASE_HOST:\w+=(.*)$", text, re.M)
    return m.group(1).strip() if m else ""


# --- nginx -----------------------------------------------------------------------------------------


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx in the foreground as one process, serving one directory on 127.0.0.1."""

    def __init__(self, root: Path, work: Path):
        self.root, self.work = root, work
        self.proc: Optional[subprocess.Popen] = None
        self.port = 0

    def config(self) -> str:
        w = self.work
        temp = "\n".join(f"  {kind}_temp_path {w / kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        return f"""daemon off;
master_process off;
worker_processes 1;
pid {w / "nginx.pid"};
error_log {w / "error.log"} warn;
events {{ worker_connections 64; }}
http {{
  access_log {w / "access.log"};
{temp}
  types {{ application/json json; application/zip zip; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.root};
    location / {{ }}
  }}
}}
"""

    def start(self) -> "Nginx":
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx):
            raise DemoFailure("nginx is missing (scripts/bootstrap installs nginx-light)")
        for _ in range(5):  # the free port may be taken between the look and the bind
            self.port = free_port()
            conf = self.work / "nginx.conf"
            conf.write_text(self.config())
            self.proc = subprocess.Popen([nginx, "-p", str(self.work), "-c", str(conf), "-e", str(self.work / "error.log")],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                        return self
                except OSError:
                    time.sleep(0.1)
            self.stop()
        log = (self.work / "error.log").read_text(errors="replace") if (self.work / "error.log").exists() else ""
        raise DemoFailure("nginx did not start:\n" + log)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/"

    def stop(self) -> None:
        proc, self.proc = self.proc, None
        if proc is None or proc.poll() is not None:
            return
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


# --- the launcher ----------------------------------------------------------------------------------


def forget_registration() -> None:
    for key in REGISTRATION_KEYS:
        subprocess.run(["wine", "reg", "delete", "HKCU\\" + key, "/f"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)


class Launcher:
    def __init__(self, exe: Path, root: Path, manifest_url: str, self_updates: bool):
        self.exe, self.root, self.manifest_url, self.self_updates = exe, root, manifest_url, self_updates

    def run(self, *args: str) -> subprocess.CompletedProcess:
        argv = ["-root", win_path(self.root), "-manifest-url", self.manifest_url, *args]
        print(f"\n== zel27-launcher.exe {' '.join(argv)}", flush=True)
        p = subprocess.run(["wine", str(self.exe), *argv], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=300)
        out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
        sys.stdout.write(out)
        if err.strip():
            sys.stdout.write("".join(f"   (stderr) {line}\n" for line in err.splitlines()))
        print(f"   exit code {p.returncode}", flush=True)
        p.stdout, p.stderr = out, err
        if p.returncode != 0:
            raise DemoFailure(f"{' '.join(args)} ended with exit code {p.returncode}: {err.strip()}")
        return p


def update(launcher: Launcher, version: str) -> dict:
    p = launcher.run("update")
    check(launcher.self_updates or SELF_UPDATE_FAILED not in p.stderr,
          "update: a build without a launcher release host reported a failed self-update")
    docs = documents(p.stdout)
    check(len(docs) == 4, f"update to {version}: expected the four step documents, got {len(docs)}")
    plan, download, staging, activation = docs
    check(plan["target_version"] == version, f"update: the plan aimed at {plan['target_version']}, not {version}")
    check(download["failed_count"] == 0, "update: a package download failed")
    check(staging["target_version"] == version, "update: another version was staged")
    check(activation["active_version"] == version, f"update: {activation['active_version']} is active, not {version}")
    return activation


def launch(launcher: Launcher, version: str) -> None:
    out = launcher.run("-exec", "launch").stdout
    check(out.startswith(f"zel27 demo client {version}\n"), f"launch: the client did not report version {version}")


def demo(build: Path) -> str:
    exe = build / "zel27-launcher.exe"
    check(exe.is_file(), f"{exe} is missing: build first")
    with tempfile.TemporaryDirectory(prefix="zel27-demo.") as tmp:
        tmp_path = Path(tmp)
        os.chmod(tmp_path, 0o755)
        clients = build_clients(VERSIONS, tmp_path / "clients")
        release_dir, root, server_dir = tmp_path / "release", tmp_path / "root", tmp_path / "nginx"
        for d in (release_dir, root, server_dir):
            d.mkdir()
        server = Nginx(release_dir, server_dir)
        server.start()
        try:
            print(f"== demo release served by nginx at {server.url} from {release_dir}")
            host = release_host(build)
            if host:
                print(f"== the launcher looks for a newer launcher of itself at https://{host}/launcher/latest/launcher.json")
            else:
                print("== this build has no launcher release server (ZEL27_RELEASE_HOST is blank), so the launcher "
                      "does not look for a newer launcher of itself")
            release = build_release(release_dir, server.url, [(VERSIONS[0], clients[VERSIONS[0]])])
            launcher = Launcher(exe, root, release.url, self_updates=bool(host))

            update(launcher, "1.0.0")
            status = json.loads(launcher.run("status").stdout)
            check(status["active_version"] == "1.0.0", "status: 1.0.0 is not active")
            check("last_failure" not in status, f"status: a failure is recorded: {status.get('last_failure')}")
            launch(launcher, "1.0.0")

            print("\n== publishing 1.1.0")
            build_release(release_dir, server.url, [(v, clients[v]) for v in VERSIONS[:2]])
            activation = update(launcher, "1.1.0")
            check(activation["previous_version"] == "1.0.0", "upgrade: 1.0.0 was not the version before")
            check((root / "versions" / "1.0.0").is_dir(), "upgrade: 1.0.0 should stay as the rollback target")

            print("\n== publishing 1.2.0")
            build_release(release_dir, server.url, [(v, clients[v]) for v in VERSIONS])
            activation = update(launcher, "1.2.0")
            check(activation.get("removed_versions") == ["1.0.0"], "upgrade: 1.0.0 was not removed")
            check(not (root / "versions" / "1.0.0").exists(), "upgrade: versions\\1.0.0 is still there")
            launch(launcher, "1.2.0")

            served = (server_dir / "access.log").read_text(errors="replace").count("\n")
        finally:
            server.stop()
            forget_registration()
        remaining = sorted(p.name for p in (root / "versions").iterdir())
        return (f"demo passed: installed 1.0.0 and started it, upgraded to 1.1.0 and 1.2.0, removed 1.0.0 "
                f"(versions now {', '.join(remaining)}; nginx served {served} requests and was stopped)")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Run the launcher demo against a release served by nginx.")
    parser.add_argument("--build", type=Path, required=True, help="build directory holding zel27-launcher.exe")
    args = parser.parse_args(argv)
    try:
        summary = demo(args.build.resolve())
    except (DemoFailure, subprocess.SubprocessError, OSError) as e:
        print(f"\n== demo FAILED: {e}", flush=True)
        return 1
    print("\n== " + summary, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
