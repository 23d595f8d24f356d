"""Signed release payloads and Ed25519 signing, written independently of the launcher.

The launcher verifies three kinds of release data: the channel decision of a release manifest, each
package entry of a manifest, and the launcher release document. Each is reduced to a canonical byte
string (the payload) and signed with plain Ed25519. This module builds the same payloads from the same
fields and signs them, so tests can produce releases the launcher must accept, and can check the
launcher's own payload builder byte for byte.

Payload encoding: a sequence of fields, each written as
    <decimal byte length> ":" <bytes> "\n"
with nothing between fields. Lengths count UTF-8 bytes, not characters. Integers are written as signed
decimal text first and that text is then a field ("0" for zero, "-5" for minus five). Every payload
starts with the domain field "zel27-release-signature/v1" and the kind field.

Text arguments may be str (encoded as UTF-8) or bytes (taken unchanged, for invalid UTF-8 cases).

Signature text: "ed25519:" followed by the padded standard base64 of the 64-byte signature.
Key files (tests/fixtures/keys): one line of padded standard base64, the 32-byte private seed (.key)
or the 32-byte public key (.pub).
"""

from __future__ import annotations

import base64
from pathlib import Path
from typing import Iterable, Sequence, Tuple, Union

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

Text = Union[str, bytes]

DOMAIN = "zel27-release-signature/v1"
KIND_MANIFEST = "manifest"
KIND_PACKAGE = "package"
KIND_LAUNCHER = "launcher"
SIGNATURE_PREFIX = "ed25519:"

KEYS_DIR = Path(__file__).resolve().parent.parent / "fixtures" / "keys"
KEY_KINDS = ("decision", "release")

# The Unicode White_Space characters: what "white space around a text" means for the one field that is
# trimmed before signing (the decision's expires_at). Python's str.strip() would also remove
# U+001C..U+001F, which are not white space here.
WHITE_SPACE = (
    "\t\n\v\f\r \u0085\u00a0\u1680"
    "\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
    "\u2028\u2029\u202f\u205f\u3000"
)


def _bytes(value: Text) -> bytes:
    return value if isinstance(value, bytes) else value.encode("utf-8")


def trim_space(value: Text) -> Text:
    """Removes white space (WHITE_SPACE) from both ends of a text; bytes are decoded leniently for it."""
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape").strip(WHITE_SPACE).encode("utf-8", "surrogateescape")
    return value.strip(WHITE_SPACE)


def lower_hex(value: Text) -> bytes:
    """The digest in lower case: ASCII letters A-Z become a-z; every other byte stays as it is."""
    return bytes(b + 32 if 0x41 <= b <= 0x5A else b for b in _bytes(value))


def write_field(value: Text) -> bytes:
    """One field: b"<len>:" + value + b"\\n", len in decimal bytes ("0" for an empty value)."""
    data = _bytes(value)
    return str(len(data)).encode("ascii") + b":" + data + b"\n"


def int_field(value: int) -> bytes:
    """An integer as a field of its signed decimal text: 0 -> b"1:0\\n", -5 -> b"2:-5\\n"."""
    return write_field(str(int(value)))


def manifest_payload(
    channel: Text,
    sequence: int,
    expires_at: Text,
    minimum_allowed_version: Text,
    recommended_version: Text,
    default_version_choice: Text,
    versions: Iterable[Tuple[Text, Text]],
) -> bytes:
    """Payload of a manifest's channel decision.

    versions: the (version, status) pairs of all available versions, in list order. Every text is taken
    as is except expires_at, which is trimmed of white space first.
    """
    versions = list(versions)
    out = [
        write_field(DOMAIN),
        write_field(KIND_MANIFEST),
        write_field(channel),
        int_field(sequence),
        write_field(trim_space(expires_at)),
        write_field(minimum_allowed_version),
        write_field(recommended_version),
        write_field(default_version_choice),
        int_field(len(versions)),
    ]
    for version, status in versions:
        out.append(write_field(version))
        out.append(write_field(status))
    return b"".join(out)


def package_payload(
    package_id: Text, module_id: Text, version: Text, filename: Text, sha256: Text, size: int
) -> bytes:
    """Payload of one package entry; the digest's letters are lowered, every other text is as is."""
    return b"".join(
        [
            write_field(DOMAIN),
            write_field(KIND_PACKAGE),
            write_field(package_id),
            write_field(module_id),
            write_field(version),
            write_field(filename),
            write_field(lower_hex(sha256)),
            int_field(size),
        ]
    )


def launcher_payload(version: Text, files: Sequence[Tuple[Text, Text, int]]) -> bytes:
    """Payload of a launcher release: version, file count, then (name, lowered sha256, size) per file."""
    out = [write_field(DOMAIN), write_field(KIND_LAUNCHER), write_field(version), int_field(len(files))]
    for name, sha256, size in files:
        out.append(write_field(name))
        out.append(write_field(lower_hex(sha256)))
        out.append(int_field(size))
    return b"".join(out)


# --- keys ------------------------------------------------------------------------------------------


def private_key_from_text(text: str) -> Ed25519PrivateKey:
    """A private key from the base64 text of its 32-byte seed."""
    seed = base64.b64decode(text.strip(), validate=True)
    if len(seed) != 32:
        raise ValueError(f"private seed has {len(seed)} bytes, want 32")
    return Ed25519PrivateKey.from_private_bytes(seed)


def public_key_from_text(text: str) -> Ed25519PublicKey:
    """A public key from the base64 text of its 32 bytes."""
    raw = base64.b64decode(text.strip(), validate=True)
    if len(raw) != 32:
        raise ValueError(f"public key has {len(raw)} bytes, want 32")
    return Ed25519PublicKey.from_public_bytes(raw)


def public_key_text(key: Union[Ed25519PrivateKey, Ed25519PublicKey]) -> str:
    """The 44-character base64 text of a key's public half."""
    if isinstance(key, Ed25519PrivateKey):
        key = key.public_key()
    raw = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode("ascii")


def load_key(kind: str) -> Ed25519PrivateKey:
    """The test private key "decision" or "release" from tests/fixtures/keys."""
    if kind not in KEY_KINDS:
        raise ValueError(f"unknown key kind {kind!r}")
    return private_key_from_text((KEYS_DIR / f"{kind}.key").read_text("ascii"))


def load_public_key_text(kind: str) -> str:
    """The public key text of the test key "decision" or "release", as its .pub file holds it."""
    if kind not in KEY_KINDS:
        raise ValueError(f"unknown key kind {kind!r}")
    return (KEYS_DIR / f"{kind}.pub").read_text("ascii").strip()


# --- signatures ------------------------------------------------------------------------------------


def sign(payload: bytes, key: Ed25519PrivateKey) -> str:
    """The signature text of a payload: "ed25519:" + base64 of the 64-byte Ed25519 signature."""
    return SIGNATURE_PREFIX + base64.b64encode(key.sign(payload)).decode("ascii")


def verify(payload: bytes, signature: str, public_key_texts: Iterable[str]) -> bool:
    """True when one of the public keys verifies the signature text over the payload.

    A plain yes/no check for the tooling's own use; the launcher's error texts are not imitated.
    """
    text = signature.strip(WHITE_SPACE)
    if not text.startswith(SIGNATURE_PREFIX):
        return False
    try:
        raw = base64.b64decode(text[len(SIGNATURE_PREFIX):], validate=True)
    except ValueError:
        return False
    if len(raw) != 64:
        return False
    for key_text in public_key_texts:
        try:
            public_key_from_text(key_text).verify(raw, payload)
            return True
        except (ValueError, InvalidSignature):
            continue
    return False
