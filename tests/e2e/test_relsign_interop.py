"""The launcher's signed payloads against the independent Python builder (tests/support/relsign.py):
the same fields give the same bytes, and what Python signs the launcher verifies (relsign_probe)."""

from __future__ import annotations

import base64
import json
import subprocess

import pytest

from conftest import BUILD, wine_env
from support import relsign

PROBE = BUILD / "relsign_probe.exe"


def run_probe(cases: list) -> list:
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is missing: build first")
    p = subprocess.run(["wine", str(PROBE)], input=json.dumps(cases).encode(), capture_output=True,
                       env=wine_env(), timeout=120)
    assert p.returncode == 0, p.stderr.decode("utf-8", "replace")
    return json.loads(p.stdout)


def enc(value):
    """A text field for the probe: bytes travel as base64, so invalid UTF-8 arrives unchanged."""
    if isinstance(value, bytes):
        return {"b64": base64.b64encode(value).decode("ascii")}
    return value


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


TEST_KEYS = {kind: relsign.load_public_key_text(kind) for kind in relsign.KEY_KINDS}

# (name, probe fields, Python payload)
PAYLOADS = [
    (
        "manifest with a Cyrillic channel, negative sequence and trimmed expiry",
        {"kind": "manifest", "channel": "стабильный", "sequence": -5, "expires_at": "\u00a0 2030-01-02T03:04:05Z\t",
         "minimum_allowed_version": "1.0", "recommended_version": "", "default_version_choice": "1.1",
         "versions": [["1.0", "available"], [" 1.1", "Blocked "]]},
        relsign.manifest_payload("стабильный", -5, "\u00a0 2030-01-02T03:04:05Z\t", "1.0", "", "1.1",
                                 [("1.0", "available"), (" 1.1", "Blocked ")]),
    ),
    (
        "manifest without versions",
        {"kind": "manifest", "channel": "stable", "sequence": 0, "expires_at": "", "versions": []},
        relsign.manifest_payload("stable", 0, "", "", "", "", []),
    ),
    (
        "package with a Cyrillic module id and an upper-case digest",
        {"kind": "package", "package_id": "chess-1.0", "module_id": "шахматы", "version": "1.0",
         "filename": "chess.zip", "sha256": "ABCDEF0123", "size": 9007199254740993},
        relsign.package_payload("chess-1.0", "шахматы", "1.0", "chess.zip", "ABCDEF0123", 9007199254740993),
    ),
    (
        "package with bytes that are not UTF-8",
        {"kind": "package", "package_id": enc(b"p\xff"), "module_id": "", "version": "1",
         "filename": enc(b"\xfe.zip"), "sha256": "", "size": 0},
        relsign.package_payload(b"p\xff", "", "1", b"\xfe.zip", "", 0),
    ),
    (
        "launcher release with two files",
        {"kind": "launcher", "version": "2.0.1",
         "files": [["zel27-launcher.exe", "AB12", 1048576], ["файл.dll", "cd", -1]]},
        relsign.launcher_payload("2.0.1", [("zel27-launcher.exe", "AB12", 1048576), ("файл.dll", "cd", -1)]),
    ),
]


def key_for(kind: str) -> str:
    return "decision" if kind == "manifest" else "release"


def test_payload_bytes_and_python_signatures_agree():
    cases = []
    for _, fields, payload in PAYLOADS:
        signature = relsign.sign(payload, relsign.load_key(key_for(fields["kind"])))
        cases.append(dict(fields, signature=signature, what="x", trusted=[TEST_KEYS[key_for(fields["kind"])]]))
    results = run_probe(cases)
    for (name, _, payload), got in zip(PAYLOADS, results):
        assert base64.b64decode(got["payload_b64"]) == payload, name
        assert got["verify"] == "" and got["require"] == "", (name, got)


def test_tampering_and_wrong_keys_fail_with_the_launchers_texts():
    payload = relsign.package_payload("core-1.0", "core", "1.0", "core.zip", "ab", 10)
    good = relsign.sign(payload, relsign.load_key("release"))
    base = {"kind": "package", "package_id": "core-1.0", "module_id": "core", "version": "1.0",
            "filename": "core.zip", "sha256": "ab", "size": 10, "what": "пакет core-1.0"}
    raw = bytearray(base64.b64decode(good[len("ed25519:"):]))
    raw[10] ^= 0x01
    flipped = "ed25519:" + b64(bytes(raw))
    no_key = "подпись выпуска не сошлась: ни один доверенный ключ не подошёл"
    cases = [
        ("as signed, white space around the text", dict(base, signature=f"  {good}\n", trusted=[TEST_KEYS["release"]]), "", ""),
        ("package id with a trailing blank", dict(base, package_id="core-1.0 ", signature=good, trusted=[TEST_KEYS["release"]]), no_key, no_key),
        ("size changed", dict(base, size=11, signature=good, trusted=[TEST_KEYS["release"]]), no_key, no_key),
        ("one bit of the signature", dict(base, signature=flipped, trusted=[TEST_KEYS["release"]]), no_key, no_key),
        ("the other test key", dict(base, signature=good, trusted=[TEST_KEYS["decision"]]), no_key, no_key),
        ("blank: Verify alone accepts, the required check refuses", dict(base, signature=" ", trusted=[TEST_KEYS["release"]]),
         "", "подпись выпуска не сошлась: подписи нет (пакет core-1.0)"),
        ("upper-case prefix", dict(base, signature="ED25519:" + good[8:], trusted=[TEST_KEYS["release"]]),
         "подпись выпуска не сошлась: неизвестный алгоритм подписи", "подпись выпуска не сошлась: неизвестный алгоритм подписи"),
    ]
    results = run_probe([c[1] for c in cases])
    for (name, _, verify, require), got in zip(cases, results):
        assert (got["verify"], got["require"]) == (verify, require), name
        if require:
            assert got["require_bad"], name
        assert got["require_unsigned"] == ("подписи нет" in require), name


def builtin_keys_are_the_test_keys() -> bool:
    cache = (BUILD / "CMakeCache.txt").read_text("utf-8", "replace")
    return (f"ZEL27_DECISION_TRUSTED_KEY:STRING={TEST_KEYS['decision']}" in cache
            and f"ZEL27_RELEASE_TRUSTED_KEY:STRING={TEST_KEYS['release']}" in cache)


def test_builtin_lists_pick_the_key_of_each_kind():
    if not builtin_keys_are_the_test_keys():
        pytest.skip("this build trusts other keys than the test keys")
    manifest = PAYLOADS[0]
    package = PAYLOADS[2]
    signed_by = {kind: relsign.sign(package[2], relsign.load_key(kind)) for kind in relsign.KEY_KINDS}
    decision_sig = relsign.sign(manifest[2], relsign.load_key("decision"))
    release_sig_on_manifest = relsign.sign(manifest[2], relsign.load_key("release"))
    results = run_probe([
        dict(manifest[1], signature=decision_sig, what="решение канала"),
        dict(manifest[1], signature=release_sig_on_manifest, what="решение канала"),
        dict(package[1], signature=signed_by["release"], what="пакет chess-1.0"),
        dict(package[1], signature=signed_by["decision"], what="пакет chess-1.0"),
    ])
    assert [r["require"] for r in results] == [
        "",
        "подпись выпуска не сошлась: ни один доверенный ключ не подошёл",
        "",
        "подпись выпуска не сошлась: ни один доверенный ключ не подошёл",
    ]
