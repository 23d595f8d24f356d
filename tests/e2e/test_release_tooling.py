"""Self-tests of the release tooling in tests/support: signed payloads, keys, the release builder, the
release server and the forward proxy. Plain pytest, no Wine."""

from __future__ import annotations

import base64
import hashlib
import http.client
import io
import json
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import zipfile
from pathlib import Path

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from support import relsign
from support.forward_proxy import VIA, ForwardProxy
from support.release_builder import (
    HOSTILE_NAMES,
    Decision,
    ZipLayout,
    rfc3339,
)
from support.release_server import (
    Drop,
    IgnoreRange,
    Redirect,
    ReleaseServer,
    Slow,
    Stall,
    Status,
    WrongContentRange,
)

SUPPORT = Path(__file__).resolve().parent.parent / "support"
DOMAIN = b"26:zel27-release-signature/v1\n"


# --- signed payloads -------------------------------------------------------------------------------

PAYLOAD_CASES = [
    # Cyrillic texts: each letter is two UTF-8 bytes, and the length counts bytes.
    (
        "manifest: channel of five Cyrillic letters, negative sequence, trimmed expiry",
        lambda: relsign.manifest_payload(
            "канал", -5, " 2030-01-02T03:04:05Z\t", "1.0", "", "1.1", [("1.0", "available"), ("1.1", "")]
        ),
        DOMAIN
        + b"8:manifest\n"
        + b"10:\xd0\xba\xd0\xb0\xd0\xbd\xd0\xb0\xd0\xbb\n"
        + b"2:-5\n"
        + b"20:2030-01-02T03:04:05Z\n"
        + b"3:1.0\n0:\n3:1.1\n"
        + b"1:2\n"
        + b"3:1.0\n9:available\n3:1.1\n0:\n",
    ),
    (
        "manifest: no versions ends with the count 0",
        lambda: relsign.manifest_payload("stable", 0, "", "", "", "", []),
        DOMAIN + b"8:manifest\n6:stable\n1:0\n0:\n0:\n0:\n0:\n1:0\n",
    ),
    (
        "manifest: only expires_at is trimmed, other texts are taken as they are",
        lambda: relsign.manifest_payload(" stable ", 12, "\u00a0", " 1.0", "", "", [(" 2.0", "Allowed ")]),
        DOMAIN + b"8:manifest\n8: stable \n2:12\n0:\n4: 1.0\n0:\n0:\n1:1\n4: 2.0\n8:Allowed \n",
    ),
    (
        "package: Cyrillic module id, empty version, digest lowered, size decimal",
        lambda: relsign.package_payload("chess-1.0", "шахматы", "", "a.zip", "ABCdef09", 1234),
        DOMAIN
        + b"7:package\n9:chess-1.0\n"
        + b"14:\xd1\x88\xd0\xb0\xd1\x85\xd0\xbc\xd0\xb0\xd1\x82\xd1\x8b\n"
        + b"0:\n5:a.zip\n8:abcdef09\n4:1234\n",
    ),
    (
        "package: bytes are taken unchanged, zero size",
        lambda: relsign.package_payload(b"p\xff", "", "1", b"\xfe.zip", "", 0),
        DOMAIN + b"7:package\n2:p\xff\n0:\n1:1\n5:\xfe.zip\n0:\n1:0\n",
    ),
    (
        "launcher: file count then name, lowered digest and size per file",
        lambda: relsign.launcher_payload(
            "2.0.1", [("zel27-launcher.exe", "AB12", 1048576), ("файл.dll", "cd", -1)]
        ),
        DOMAIN
        + b"8:launcher\n5:2.0.1\n1:2\n"
        + b"18:zel27-launcher.exe\n4:ab12\n7:1048576\n"
        + b"12:\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.dll\n2:cd\n2:-1\n",
    ),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in PAYLOAD_CASES], ids=[c[0] for c in PAYLOAD_CASES])
def test_payload_bytes(build, expected):
    assert build() == expected


# --- keys and signatures ---------------------------------------------------------------------------


@pytest.mark.parametrize("kind", relsign.KEY_KINDS)
def test_key_files_hold_a_matching_pair(kind):
    key_line = (relsign.KEYS_DIR / f"{kind}.key").read_text("ascii")
    pub_line = (relsign.KEYS_DIR / f"{kind}.pub").read_text("ascii")
    assert key_line.count("\n") == 1 and pub_line.count("\n") == 1
    assert len(base64.b64decode(key_line.strip(), validate=True)) == 32
    assert len(pub_line.strip()) == 44 and len(base64.b64decode(pub_line.strip(), validate=True)) == 32
    assert relsign.public_key_text(relsign.load_key(kind)) == pub_line.strip()


def test_decision_and_release_keys_differ():
    assert relsign.load_public_key_text("decision") != relsign.load_public_key_text("release")


def test_signature_verifies_with_cryptography_and_only_with_its_key():
    payload = relsign.package_payload("core-shell-1.0.0", "core-shell", "1.0.0", "x.zip", "ab", 10)
    text = relsign.sign(payload, relsign.load_key("release"))
    assert text.startswith("ed25519:")
    raw = base64.b64decode(text[len("ed25519:"):], validate=True)
    assert len(raw) == 64

    def public(kind):
        return Ed25519PublicKey.from_public_bytes(base64.b64decode(relsign.load_public_key_text(kind)))

    public("release").verify(raw, payload)  # raises when it does not hold
    with pytest.raises(InvalidSignature):
        public("decision").verify(raw, payload)
    with pytest.raises(InvalidSignature):
        public("release").verify(raw, payload + b"\n")

    # relsign.verify, which the builder tests rely on, agrees.
    release, decision = relsign.load_public_key_text("release"), relsign.load_public_key_text("decision")
    assert relsign.verify(payload, "  " + text + "\n", [release])
    assert relsign.verify(payload, text, [decision, release])
    assert not relsign.verify(payload, text, [decision])
    assert not relsign.verify(payload, "ED25519:" + text[8:], [release])
    assert not relsign.verify(payload, text[:-4], [release])


# --- release builder -------------------------------------------------------------------------------

RELEASE_PUB = relsign.load_public_key_text("release")
DECISION_PUB = relsign.load_public_key_text("decision")


def release_problems(release_dir: Path, manifest: dict) -> set:
    """What a careful client would refuse in a written release, found independently of the builder."""
    problems = set()
    for p in manifest["packages"]:
        name = p["module_id"]
        payload = relsign.package_payload(p["package_id"], p["module_id"], p["version"], p["filename"],
                                          p["sha256"], p["size"])
        signature = p.get("signature", "")
        if not signature.strip():
            problems.add(f"{name}: unsigned")
        elif not relsign.verify(payload, signature, [RELEASE_PUB]):
            problems.add(f"{name}: bad signature")
        archive = release_dir / p["url"].split("/", 3)[3]
        if not archive.is_file():
            problems.add(f"{name}: no file")
            continue
        data = archive.read_bytes()
        if len(data) != p["size"]:
            problems.add(f"{name}: size")
        if hashlib.sha256(data).hexdigest() != p["sha256"].lower():
            problems.add(f"{name}: sha256")
    d = manifest.get("decision")
    if d is not None:
        payload = relsign.manifest_payload(
            manifest["channel"], d["sequence"], d["expires_at"], manifest["minimum_allowed_version"],
            manifest["recommended_version"], manifest["default_version_choice"],
            [(v["version"], v["status"]) for v in manifest["available_versions"]],
        )
        signature = d.get("signature", "")
        if not signature.strip():
            problems.add("decision: unsigned")
        elif not relsign.verify(payload, signature, [DECISION_PUB]):
            problems.add("decision: bad signature")
    return problems


def test_release_has_signed_entries_and_matching_archives(release_builder, release_dir):
    b = release_builder
    b.add_version("1.0.0", status="allowed", release_notes={"ru": "Первая"}, starter_game_candidates=["chess"])
    b.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ payload", "data/readme.txt": "Привет"})
    b.add_package("1.0.0", "chess", {"ZELChessDll.gm": b"chess"}, optional=True, dependencies=["core-shell"])
    b.add_package("1.0.0", "lang-de", {"Tags/de/shell.json": "{}"}, install_root="shared")
    b.add_package("1.1.0", "core-shell", {"zelshell.exe": b"MZ payload 1.1"})
    release = b.write(
        "http://127.0.0.1:9/",
        minimum_allowed_version="1.0.0",
        recommended_version="1.1.0",
        default_version_choice="1.0.0",
        notify_interval_hours=12,
        notify_interval_minutes=3,
        telemetry_period_minutes=90,
        local_dumps=False,
        decision=Decision(sequence=41, expires_at="2099-01-01T00:00:00Z"),
        launcher_notice={"code": "outdated", "version": "3.0", "download_url": "http://x/{lang}"},
    )
    m = json.loads(release.path.read_text("utf-8"))
    assert m == release.manifest
    assert release_problems(release_dir, m) == set()

    assert [k for k in m] == [
        "schema_version", "generated_at", "product", "channel", "client_version_status",
        "minimum_allowed_version", "recommended_version", "default_version_choice", "notify_interval_hours",
        "notify_interval_minutes", "telemetry_period_minutes", "local_dumps", "available_versions",
        "packages", "decision", "launcher_notice",
    ]
    assert (m["channel"], m["notify_interval_minutes"], m["local_dumps"]) == ("stable", 3, False)
    assert m["decision"]["sequence"] == 41 and m["decision"]["expires_at"] == "2099-01-01T00:00:00Z"
    assert [(v["version"], v["status"], v["package_ids"]) for v in m["available_versions"]] == [
        ("1.0.0", "allowed", ["core-shell-1.0.0", "chess-1.0.0", "lang-de-1.0.0"]),
        ("1.1.0", "available", ["core-shell-1.1.0"]),
    ]
    assert m["available_versions"][0]["starter_game_candidates"] == ["chess"]
    assert "starter_game_candidates" not in m["available_versions"][1]

    chess = next(p for p in m["packages"] if p["module_id"] == "chess")
    assert chess["filename"] == chess["sha256"] + ".zip"
    assert chess["url"] == "http://127.0.0.1:9/packages/" + chess["filename"]
    assert (chess["optional"], chess["dependencies"], chess["installed_size"]) == (True, ["core-shell"], 5)

    # The archive holds the files and a package.json that describes them.
    core = next(p for p in release.packages if p.package_id == "core-shell-1.0.0")
    with zipfile.ZipFile(core.path) as zf:
        assert zf.namelist() == ["package.json", "zelshell.exe", "data/readme.txt"]
        meta = json.loads(zf.read("package.json"))
        assert zf.read("data/readme.txt") == "Привет".encode()
    assert {k: meta[k] for k in ("schema_version", "package_id", "module_id", "version", "install_root")} == {
        "schema_version": 1, "package_id": "core-shell-1.0.0", "module_id": "core-shell",
        "version": "1.0.0", "install_root": "",
    }
    assert meta["files"][1] == {
        "source_path": "data/readme.txt", "target_path": "data/readme.txt", "size": 12,
        "sha256": hashlib.sha256("Привет".encode()).hexdigest(), "target_prefix": "",
    }


def _drop_last_version(m):
    m["available_versions"].pop()


def _upper_chess_digest(m):
    m["packages"][1]["sha256"] = m["packages"][1]["sha256"].upper()


def _pad_expiry(m):
    m["decision"]["expires_at"] = "  " + m["decision"]["expires_at"] + "\n"


FAULT_CASES = [
    # (id, add_package options for "chess", write options, problems expected)
    ("sound release", {}, {}, set()),
    ("wrong digest, signed", {"entry_sha256": "00" * 32}, {}, {"chess: sha256"}),
    ("wrong size, signed", {"entry_size": 1}, {}, {"chess: size"}),
    ("package signature empty", {"signature": "missing"}, {}, {"chess: unsigned"}),
    ("package signature left out", {"signature": "omitted"}, {}, {"chess: unsigned"}),
    ("package signature over other bytes", {"signature": "tampered"}, {}, {"chess: bad signature"}),
    ("package signed with the decision key", {"signature": "wrong_key"}, {}, {"chess: bad signature"}),
    ("package id changed after signing", {"after_sign": {"package_id": "chess-1.0.0 "}}, {},
     {"chess: bad signature"}),
    ("digest in upper case after signing still verifies", {}, {"mutate": _upper_chess_digest}, set()),
    ("archive not published", {"publish": False}, {}, {"chess: no file"}),
    ("decision signature empty", {}, {"decision": Decision(signature="missing")}, {"decision: unsigned"}),
    ("decision signature left out", {}, {"decision": Decision(signature="omitted")}, {"decision: unsigned"}),
    ("decision over other bytes", {}, {"decision": Decision(signature="tampered")}, {"decision: bad signature"}),
    ("decision signed with the release key", {}, {"decision": Decision(signature="wrong_key")},
     {"decision: bad signature"}),
    ("versions shortened after signing", {}, {"mutate": _drop_last_version}, {"decision: bad signature"}),
    ("white space around expires_at still verifies", {}, {"decision": Decision(expires_at="2030-01-01T00:00:00Z"),
                                                          "mutate": _pad_expiry}, set()),
    ("both faults", {"signature": "tampered"}, {"decision": Decision(signature="missing")},
     {"chess: bad signature", "decision: unsigned"}),
]


@pytest.mark.parametrize("package_options, write_options, expected", [c[1:] for c in FAULT_CASES],
                         ids=[c[0] for c in FAULT_CASES])
def test_broken_releases_break_exactly_what_they_say(release_builder, release_dir, package_options,
                                                     write_options, expected):
    release_builder.add_version("1.1.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ"})
    release_builder.add_package("1.0.0", "chess", {"ZELChessDll.gm": b"chess"}, **package_options)
    release = release_builder.write("http://127.0.0.1:9/", **write_options)
    assert release_problems(release_dir, json.loads(release.data)) == expected
    if package_options.get("signature") == "omitted":
        assert "signature" not in release.manifest["packages"][1]


def test_expired_and_replayed_decisions_carry_their_values(release_builder):
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ"})
    expired = rfc3339(seconds_from_now=-3600)
    assert len(expired) == 20 and expired.endswith("Z") and expired < rfc3339()
    first = release_builder.write(decision=Decision(sequence=5))
    replay = release_builder.write(decision=Decision(sequence=4, expires_at=expired))
    assert first.manifest["decision"]["sequence"] == 5
    assert (replay.manifest["decision"]["sequence"], replay.manifest["decision"]["expires_at"]) == (4, expired)
    assert json.loads(replay.path.read_bytes()) == replay.manifest  # the file was replaced
    assert release_builder.write(decision=None).manifest.get("decision") is None


LAYOUTS = [ZipLayout(method, dd, z64) for method in ("stored", "deflated") for dd in (False, True)
           for z64 in (False, True)]


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda z: f"{z.method}-dd{int(z.data_descriptor)}-z64{int(z.zip64)}")
def test_archive_layouts_and_hostile_names_are_written_as_asked(release_builder, layout):
    files = [(name, f"content of {name}".encode()) for name in HOSTILE_NAMES]
    files += [("dup.txt", b"first"), ("dup.txt", b"second"), ("игра/файл.gm", b"\x00" * 5000)]
    pkg = release_builder.add_package("1.0.0", "chess", files, layout=layout, metadata="last",
                                      extra_entries=[(b"raw\xffname", b"not described")])
    with zipfile.ZipFile(io.BytesIO(pkg.archive)) as zf:
        infos = zf.infolist()
        assert [i.filename for i in infos[:len(files)]] == [name for name, _ in files]
        assert [zf.open(i).read() for i in infos[:len(files)]] == [data for _, data in files]
        assert zf.testzip() is None
        assert infos[-1].filename == "package.json"
        described = json.loads(zf.read(infos[-1]))["files"]
        assert [f["target_path"] for f in described] == [name for name, _ in files]
        raw = infos[len(files)]
        assert raw.orig_filename.encode("cp437") == b"raw\xffname" and not raw.flag_bits & 0x800
        for info in infos:
            assert info.compress_type == (zipfile.ZIP_STORED if layout.method == "stored" else zipfile.ZIP_DEFLATED)
            assert bool(info.flag_bits & 0x08) == layout.data_descriptor
            assert (b"\x01\x00" == info.extra[:2]) == layout.zip64
        cyrillic = infos[len(files) - 1]
        assert cyrillic.flag_bits & 0x800  # UTF-8 name flag for the non-ASCII name
    assert (b"PK\x06\x06" in pkg.archive) == layout.zip64
    if shutil.which("unzip"):
        result = subprocess.run(["unzip", "-tq", str(pkg.path)], capture_output=True, text=True)
        assert "No errors detected" in result.stdout, result.stdout + result.stderr


def test_package_json_can_be_left_out_or_changed(release_builder):
    missing = release_builder.add_package("1.0.0", "a", {"a.txt": "a"}, metadata=None)
    changed = release_builder.add_package(
        "1.0.0", "b", {"b.txt": "b"},
        metadata_mutate=lambda meta: meta["files"].append({"target_path": "absent.txt", "size": 1}),
    )
    with zipfile.ZipFile(missing.path) as zf:
        assert zf.namelist() == ["a.txt"]
    with zipfile.ZipFile(changed.path) as zf:
        assert zf.namelist()[0] == "package.json"
        assert [f["target_path"] for f in json.loads(zf.read("package.json"))["files"]] == ["b.txt", "absent.txt"]


def test_packages_from_a_tree_of_module_directories(release_builder, tmp_path):
    tree = tmp_path / "modules"
    (tree / "chess").mkdir(parents=True)
    (tree / "chess" / "ZELChessDll.gm").write_bytes(b"chess")
    (tree / "lang-de" / "Tags" / "de").mkdir(parents=True)
    (tree / "lang-de" / "Tags" / "de" / "shell.json").write_text("{}")
    pkgs = release_builder.add_packages("2.0", tree)
    assert [(p.module_id, [n for n, _ in p.files]) for p in pkgs] == [
        ("chess", ["ZELChessDll.gm"]), ("lang-de", ["Tags/de/shell.json"]),
    ]


def test_command_line_builds_a_verifiable_release(tmp_path):
    tool = [sys.executable, str(SUPPORT / "release_builder.py")]
    assert "build" in subprocess.run(tool + ["--help"], capture_output=True, text=True, check=True).stdout
    example = subprocess.run(tool + ["example"], capture_output=True, text=True, check=True).stdout
    (tmp_path / "release.json").write_text(example, "utf-8")
    out = tmp_path / "out"
    subprocess.run(tool + ["build", str(tmp_path / "release.json"), "--out", str(out), "--base-url",
                           "http://127.0.0.1:9/"], capture_output=True, text=True, check=True)
    manifest = json.loads((out / "manifest.json").read_text("utf-8"))
    assert {p["module_id"] for p in manifest["packages"]} >= {"core-shell", "chess", "lang-de"}
    # The example marks one package as tampered; everything else holds.
    assert release_problems(out, manifest) == {"hearts: bad signature"}


# --- release server --------------------------------------------------------------------------------

BODY = bytes(range(256)) * 4 + b"tail"  # 1028 bytes


@pytest.fixture
def served(release_dir, release_server):
    (release_dir / "packages").mkdir()
    (release_dir / "packages" / "p.zip").write_bytes(BODY)
    (release_dir / "empty.bin").write_bytes(b"")
    return release_server


def request(port, path, headers=None, method="GET", timeout=5.0, host=None):
    """(status, reason, headers, body) of one request on a fresh connection."""
    conn = http.client.HTTPConnection(host or "127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.reason, response.msg, response.read()
    finally:
        conn.close()


N = len(BODY)
RANGE_CASES = [
    # (Range header, status, Content-Range, body)
    (None, 200, None, BODY),
    ("bytes=100-", 206, f"bytes 100-{N - 1}/{N}", BODY[100:]),
    ("bytes=100-199", 206, f"bytes 100-199/{N}", BODY[100:200]),
    ("bytes=-10", 206, f"bytes {N - 10}-{N - 1}/{N}", BODY[-10:]),
    ("bytes=1020-99999", 206, f"bytes 1020-{N - 1}/{N}", BODY[1020:]),
    (f"bytes={N - 1}-", 206, f"bytes {N - 1}-{N - 1}/{N}", BODY[-1:]),
    (f"bytes={N}-", 416, f"bytes */{N}", b""),
    ("bytes=5000-6000", 416, f"bytes */{N}", b""),
    ("bytes=abc", 200, None, BODY),
    ("bytes=0-1,5-6", 200, None, BODY),
    ("bytes=9-3", 200, None, BODY),
]


@pytest.mark.parametrize("range_, status, content_range, body", RANGE_CASES, ids=[str(c[0]) for c in RANGE_CASES])
def test_range_requests(served, range_, status, content_range, body):
    headers = {"Range": range_} if range_ else {}
    got_status, _, got_headers, got_body = request(served.port, "/packages/p.zip", headers)
    assert (got_status, got_headers.get("Content-Range"), got_body) == (status, content_range, body)
    assert int(got_headers["Content-Length"]) == len(body)


def test_head_missing_files_and_request_log(served):
    status, _, headers, body = request(served.port, "/packages/p.zip?version=1.0&channel=stable",
                                       {"X-Probe": "один".encode()}, method="HEAD")
    assert (status, headers["Content-Length"], headers["Accept-Ranges"], body) == (200, str(N), "bytes", b"")
    assert request(served.port, "/empty.bin", {"Range": "bytes=0-"})[0] == 416
    for missing in ("/packages/absent.zip", "/packages", "/packages/../packages/p.zip", "/"):
        assert request(served.port, missing)[0] == 404, missing

    first = served.requests()[0]
    assert (first.method, first.path, first.query, first.status) == ("HEAD", "/packages/p.zip",
                                                                      "version=1.0&channel=stable", 200)
    assert first.params == {"version": ["1.0"], "channel": ["stable"]}
    assert first.header("x-probe").encode("latin-1").decode("utf-8") == "один"
    assert [r.status for r in served.requests(path="/empty.bin")] == [416]
    assert len(served.requests(method="GET")) == 5


def test_request_over_keep_alive_connection_is_logged_each_time(served):
    conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=5)
    try:
        for offset in (0, 500):
            conn.request("GET", "/packages/p.zip", headers={"Range": f"bytes={offset}-"})
            assert conn.getresponse().read() == BODY[offset:]
    finally:
        conn.close()
    assert [r.header("Range") for r in served.requests(path="packages/p.zip")] == ["bytes=0-", "bytes=500-"]


FAULT_RESPONSES = [
    # (fault, request headers, status, reason, body, extra header checks)
    (Status(503, "down for maintenance", reason="Service Unavailable"), {}, 503, "Service Unavailable",
     b"down for maintenance", {}),
    (Status(404, "нет такого", reason="Not Here", headers=(("X-Fault", "1"),)), {}, 404, "Not Here",
     "нет такого".encode(), {"X-Fault": "1"}),
    (Status(500), {}, 500, "Internal Server Error", b"", {}),
    (IgnoreRange(), {"Range": "bytes=100-"}, 200, "OK", BODY, {"Content-Range": None}),
    (WrongContentRange(), {"Range": "bytes=1000-"}, 206, "Partial Content", BODY[1000:],
     {"Content-Range": f"bytes 0-{N - 1}/{N}"}),
    (WrongContentRange("bytes 7-9/10"), {}, 206, "Partial Content", BODY, {"Content-Range": "bytes 7-9/10"}),
    (WrongContentRange("bytes 0-0/1"), {"Range": f"bytes={N}-"}, 206, "Partial Content", BODY,
     {"Content-Range": "bytes 0-0/1"}),
    (Redirect("/packages/q.zip", 301), {}, 301, "Moved Permanently", b"", {}),
    (Redirect("http://elsewhere.test/x", 307), {}, 307, "Temporary Redirect", b"",
     {"Location": "http://elsewhere.test/x"}),
]


@pytest.mark.parametrize("fault, headers, status, reason, body, checks", FAULT_RESPONSES,
                         ids=[f"{type(c[0]).__name__}-{c[2]}" for c in FAULT_RESPONSES])
def test_faults_that_answer_otherwise(served, fault, headers, status, reason, body, checks):
    served.set_fault("/packages/p.zip", fault)
    got = request(served.port, "/packages/p.zip", headers)
    assert got[:2] == (status, reason) and got[3] == body
    for name, value in checks.items():
        assert got[2].get(name) == value, name
    assert served.requests()[0].fault == fault


@pytest.mark.parametrize("code", [301, 302, 307])
def test_redirect_keeps_the_request_for_the_target(served, code):
    (served.root / "packages" / "q.zip").write_bytes(b"target body")
    served.set_fault("packages/p.zip", Redirect("/packages/q.zip", code))
    status, _, headers, _ = request(served.port, "/packages/p.zip", {"Range": "bytes=3-", "Host": "rel.test:81"})
    assert (status, headers["Location"]) == (code, "http://rel.test:81/packages/q.zip")

    # urllib follows the redirect with the same Range; both requests are in the log.
    opener = urllib.request.build_opener()
    with opener.open(urllib.request.Request(served.url_for("packages/p.zip"), headers={"Range": "bytes=3-"})) as r:
        assert (r.status, r.read()) == (206, b"get body")
    assert [(r.path, r.status, r.header("Range")) for r in served.requests()[1:]] == [
        ("/packages/p.zip", code, "bytes=3-"), ("/packages/q.zip", 206, "bytes=3-"),
    ]


def test_fault_for_a_number_of_requests_then_normal(served):
    served.set_fault("/packages/p.zip", Status(500), times=2)
    assert [request(served.port, "/packages/p.zip")[0] for _ in range(3)] == [500, 500, 200]
    served.set_fault("/packages/p.zip", Status(500))
    served.clear_fault("/packages/p.zip")
    assert request(served.port, "/packages/p.zip")[0] == 200


def test_drop_after_bytes_announces_full_length(served):
    served.set_fault("/packages/p.zip", Drop(after=100))
    conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=5)
    conn.request("GET", "/packages/p.zip")
    response = conn.getresponse()
    assert (response.status, response.getheader("Content-Length")) == (200, str(N))
    with pytest.raises(http.client.IncompleteRead) as broken:
        response.read()
    assert broken.value.partial == BODY[:100]
    conn.close()
    assert served.requests()[0].body_bytes == 100


def test_drop_before_answer_and_with_reset(served):
    served.set_fault("/packages/p.zip", Drop(send_headers=False))
    with pytest.raises(http.client.RemoteDisconnected):
        request(served.port, "/packages/p.zip")
    served.set_fault("/packages/p.zip", Drop(after=10, reset=True))
    conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=5)
    conn.request("GET", "/packages/p.zip")
    response = conn.getresponse()
    with pytest.raises((ConnectionResetError, http.client.IncompleteRead)):
        response.read()
    conn.close()


def test_stall_for_seconds_then_the_rest_follows(served):
    served.set_fault("/packages/p.zip", Stall(after_bytes=300, seconds=0.6))
    conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=5)
    conn.request("GET", "/packages/p.zip")
    response = conn.getresponse()
    assert response.read(300) == BODY[:300]
    began = time.monotonic()
    assert response.read() == BODY[300:]
    assert time.monotonic() - began >= 0.5
    conn.close()


def test_stall_after_headers_until_stop(served):
    served.set_fault("/packages/p.zip", Stall())
    conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=0.5)
    conn.request("GET", "/packages/p.zip")
    response = conn.getresponse()
    assert response.status == 200
    with pytest.raises(socket.timeout):
        response.read(1)
    conn.close()


def test_slow_body_keeps_its_rate(served):
    served.set_fault("/packages/p.zip", Slow(bytes_per_second=2000))
    began = time.monotonic()
    assert request(served.port, "/packages/p.zip")[3] == BODY
    assert 0.45 <= time.monotonic() - began < 3  # 1028 bytes at 2000 B/s


def test_stop_ends_stalled_and_idle_connections_promptly(tmp_path):
    (tmp_path / "f.bin").write_bytes(BODY)
    server = ReleaseServer(tmp_path).start()
    server.set_fault("/f.bin", Stall(after_bytes=10))
    stalled = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    stalled.request("GET", "/f.bin")
    stalled.getresponse()
    idle = socket.create_connection(("127.0.0.1", server.port))  # connected, never sends a request
    slow = ReleaseServer(tmp_path).start()
    slow.set_fault("/f.bin", Slow(bytes_per_second=1))
    def read_slowly():
        try:
            request(slow.port, "/f.bin", timeout=10)
        except (OSError, http.client.HTTPException):
            pass  # broken off by stop(), as intended

    reader = threading.Thread(target=read_slowly, daemon=True)
    reader.start()
    slow.wait_for_request("/f.bin")

    began = time.monotonic()
    server.stop()
    slow.stop()
    assert time.monotonic() - began < 2
    assert not [t for t in threading.enumerate() if t.name.startswith("ReleaseServer-")]
    idle.close()
    stalled.close()
    reader.join(5)


def test_wait_for_request_times_out(served):
    with pytest.raises(TimeoutError):
        served.wait_for_request("/never", timeout=0.1)


# --- forward proxy ---------------------------------------------------------------------------------


def test_proxy_forwards_any_host_to_the_server_and_logs(served, forward_proxy):
    # A real client configured with the proxy, asking for a host that does not exist.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": forward_proxy.url}))
    url = "http://releases.zel27.test:8443/packages/p.zip?version=1.0"
    with opener.open(urllib.request.Request(url, headers={"Range": "bytes=1000-"})) as r:
        assert (r.status, r.headers["Content-Range"], r.read()) == (206, f"bytes 1000-{N - 1}/{N}", BODY[1000:])

    (via_proxy,) = forward_proxy.requests()
    assert (via_proxy.method, via_proxy.host, via_proxy.port, via_proxy.path, via_proxy.query, via_proxy.status) == (
        "GET", "releases.zel27.test", 8443, "/packages/p.zip", "version=1.0", 206)
    at_server = served.requests()[0]
    assert (at_server.target, at_server.header("Host"), at_server.header("Via"), at_server.header("Range")) == (
        "/packages/p.zip?version=1.0", "releases.zel27.test:8443", VIA, "bytes=1000-")

    # Straight to the server: no proxy record, no Via.
    request(served.port, "/packages/p.zip")
    assert len(forward_proxy.requests()) == 1 and served.requests()[1].header("Via") is None


def test_proxy_passes_statuses_heads_redirects_and_broken_bodies(served, forward_proxy):
    port = forward_proxy.port
    url = "http://releases.zel27.test/packages/p.zip"
    assert request(port, url, method="HEAD")[:2] == (200, "OK")
    served.set_fault("/packages/p.zip", Status(503, "busy", reason="Service Unavailable"), times=1)
    assert request(port, url)[:2] == (503, "Service Unavailable")
    assert request(port, url)[0] == 200
    assert [r.status for r in forward_proxy.requests()] == [200, 503, 200]

    served.set_fault("/packages/p.zip", Redirect("/packages/other.zip"), times=1)
    status, _, headers, _ = request(port, url)
    assert (status, headers["Location"]) == (302, "http://releases.zel27.test/packages/other.zip")

    served.set_fault("/packages/p.zip", Drop(after=50), times=1)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", url)
    with pytest.raises(http.client.IncompleteRead) as broken:
        conn.getresponse().read()
    assert broken.value.partial == BODY[:50]
    conn.close()

    # Not a proxy request.
    assert request(port, "/packages/p.zip")[0] == 400
    assert forward_proxy.requests()[-1].status == 400


def test_proxy_stops_with_a_stalled_transfer(served):
    proxy = ForwardProxy(served).start()
    served.set_fault("/packages/p.zip", Stall(after_bytes=20))
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
    conn.request("GET", "http://releases.zel27.test/packages/p.zip")
    conn.getresponse()
    began = time.monotonic()
    proxy.stop()
    assert time.monotonic() - began < 2
    conn.close()
