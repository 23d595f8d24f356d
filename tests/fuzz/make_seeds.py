#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/ from the project's own fixtures:
the ZIP fixtures, the golden documents, the launcher's icon file, and a small release (signed manifest, package archives and
their package.json, a launcher release document) built by the test release builder with the test
keys. Regression seeds kept in tests/fuzz/regressions/<target>/ are copied in as well.

usage: make_seeds.py OUT
"""
import io
import json
import shutil
import sys
import tempfile
import zipfile
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP))

from tests.support.release_builder import ReleaseBuilder, rfc3339  # noqa: E402


def put(out: Path, target: str, name: str, data) -> None:
    d = out / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))


def main() -> int:
    out = Path(sys.argv[1])
    if out.exists():
        shutil.rmtree(out)
    fixtures = TOP / "tests" / "fixtures"
    for z in sorted((fixtures / "zip").glob("*.zip")):
        put(out, "zip", z.name, z.read_bytes())
    put(out, "ico", "zel27-launcher.ico", (TOP / "src" / "app" / "zel27-launcher.ico").read_bytes())
    for g in sorted((fixtures / "golden").glob("*.json")):
        put(out, "json_reader", g.name, g.read_bytes())
        if g.name.startswith("state"):
            put(out, "state", g.name, g.read_bytes())

    with tempfile.TemporaryDirectory() as tmp:
        b = ReleaseBuilder(tmp)
        b.add_version("1.0.0")
        b.add_version("1.2.0-beta.1", status="recommended")
        b.add_packages("1.0.0", {"core": {"zelshell.exe": b"MZ client", "data/a.txt": "α"}})
        b.add_packages("1.2.0-beta.1", {"core": {"zelshell.exe": b"MZ client 2"}})
        b.add_package("1.2.0-beta.1", "lang-ru", {"lang/ru.txt": "привет"}, install_root="shared")
        rel = b.write(minimum_allowed_version="1.0.0", recommended_version="1.2.0-beta.1")
        put(out, "manifest", "signed.json", rel.data)
        put(out, "json_reader", "manifest.json", rel.data)
        doc = b.write_launcher_release("0.3.0", {"zel27-launcher.exe": b"MZ launcher"}, "https://releases.zel27.test/")
        put(out, "launcher_release", "launcher.json", json.dumps(doc, indent=2))
        for i, p in enumerate(sorted(Path(tmp).rglob("*.zip"))):
            data = p.read_bytes()
            put(out, "zip", f"package{i}.zip", data)
            with zipfile.ZipFile(io.BytesIO(data)) as zf:
                put(out, "package_json", f"package{i}.json", zf.read("package.json"))

    put(out, "state", "minimal.json", '{"schema_version": 1, "install": {"active_version": "1.0.0"}}\n')
    for i, line in enumerate([
        '{"command":"status"}',
        '{"command":"install","room_type":7}',
        '{"command":"plan","cp_id":12}',
        '{"command":"verify","no_repair":true}',
        '{"kind":"progress","percent":40,"message":"a\\u2028b"}',
    ]):
        put(out, "agent_request", f"line{i}", line + "\n")
    for i, t in enumerate(["2024-02-29T23:59:60Z", "9999-12-31T23:59:59Z", "1970-01-01T00:00:00.123456789+05:30",
                           "2025-06-01t10:00:00-00:00", rfc3339()]):
        put(out, "rfc3339", f"time{i}", t)
    for i, v in enumerate(["1.2.3\x001.2.10", "1.0.0-beta.2\x001.0.0\x001.0.0-rc.1", "legacy-import-20240101\x000.9",
                           "v2\x002.0.0.0"]):
        put(out, "version", f"pair{i}", v)
    for i, p in enumerate(["data\\a.txt", "a/b/../c.txt", "lang\\ru\\texts.json", "..\\x", "C:evil", "con.txt",
                           "a:stream", "\\\\?\\C:\\x", "dir/", "COM¹"]):
        put(out, "safe_join", f"path{i}", p)
    for i, words in enumerate([
        ["-root", "C:\\zel", "status"],
        ["--throttle-kbps=512", "-verify-repair=false", "verify-install"],
        ["-selected-modules", "a,b", "-target-version", "1.2.0", "plan-download"],
        ["install-self", "--target", "C:\\x", "--from", "y"],
        ["-h"],
    ]):
        put(out, "cli", f"args{i}", "\x00".join(words))

    for i, head in enumerate([
        # squid's own answers: a sign-in it wants, a refusal
        "HTTP/1.1 407 Proxy Authentication Required\r\nServer: squid/5.7\r\nMime-Version: 1.0\r\n"
        "Content-Type: text/html;charset=utf-8\r\nContent-Length: 3520\r\nX-Squid-Error: ERR_CACHE_ACCESS_DENIED 0\r\n"
        "Proxy-Authenticate: Basic realm=\"zel27\"\r\nVia: 1.1 localhost (squid/5.7)\r\nConnection: keep-alive\r\n\r\n",
        "HTTP/1.1 403 Forbidden\r\nServer: squid/5.7\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\nContent-Length: 3400\r\n\r\n",
        # a server's package, a range of it, a chunked page, a folded header, a portal's redirect
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: application/zip\r\nContent-Length: 1048576\r\n"
        "Accept-Ranges: bytes\r\n\r\n",
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 249-1048575/1048576\r\nContent-Length: 1048327\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "HTTP/1.0 502 Bad Gateway\r\nProxy-Status: edge; error=connection_refused\r\nX-Long: a\r\n  b\r\n\tc\r\n\r\n",
        "HTTP/1.1 302 Found\nLocation: http://portal.test/login?next=%2Fmanifest.json\nContent-Length: 0\n\n",
    ]):
        put(out, "http_head", f"head{i}", head)

    reg = TOP / "tests" / "fuzz" / "regressions"
    if reg.is_dir():
        for d in sorted(reg.iterdir()):
            for f in sorted(d.iterdir()):
                put(out, d.name, "regression-" + f.name, f.read_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
