"""Throw-away certificates for HTTPS tests, and the system trust store they are put into for a run.

    ca = TestCA("zel27 test CA")
    good = ca.issue(tmp_path / "good", hosts=SERVER_HOSTS)          # a ServerCert: cert and key files
    expired = ca.issue(tmp_path / "old", hosts=SERVER_HOSTS, days=(-30, -1))
    with SystemTrust(ca):                                             # installed for the block, then gone
        ...

Wine's WinHTTP checks a server against the host's system store (update-ca-certificates writes it; every
new Wine process reads it). Wine ignores IP-address entries of subjectAltName, so a certificate for the
loopback server names "localhost" and "127.0.0.1" as DNS names.

The store is shared by the whole machine, and other test runs may use it at the same time: each run
installs its CA under a name holding its process id, and the clean-up at start removes only files of
ours whose process is gone. Changes of the store are serialised through a lock file.
"""

from __future__ import annotations

import datetime as _dt
import fcntl
import ipaddress
import os
import re
import subprocess
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, List, Sequence, Tuple

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

__all__ = ["TestCA", "ServerCert", "SystemTrust", "SERVER_HOSTS", "STORE_DIR", "ours_in_store"]

# The names the loopback test servers answer to.
SERVER_HOSTS = ("localhost", "127.0.0.1", "releases.zel27.test")

STORE_DIR = Path("/usr/local/share/ca-certificates")
BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
_LOCK = Path("/run/lock/zel27-test-ca.lock")
_PREFIX = "zel27-test-ca-"
_OURS = re.compile(re.escape(_PREFIX) + r"(\d+)\.crt")


def _now() -> _dt.datetime:
    return _dt.datetime.now(_dt.timezone.utc)


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "zel27 tests")])


def _alt_names(hosts: Sequence[str]) -> list:
    """Every host as a DNS name (all Wine looks at), an address also as an IP entry (for other clients)."""
    out: list = [x509.DNSName(h) for h in hosts]
    for h in hosts:
        try:
            out.append(x509.IPAddress(ipaddress.ip_address(h)))
        except ValueError:
            pass
    return out


@dataclass(frozen=True)
class ServerCert:
    cert: Path
    key: Path


class TestCA:
    """A certificate authority made for one run; its key never leaves memory."""

    __test__ = False  # not a pytest test class

    def __init__(self, common_name: str) -> None:
        self.common_name = common_name
        self._key = ec.generate_private_key(ec.SECP256R1())
        now = _now()
        self.certificate = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name))
            .issuer_name(_name(common_name))
            .public_key(self._key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - _dt.timedelta(days=1))
            .not_valid_after(now + _dt.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(self._key.public_key()), critical=False)
            .sign(self._key, hashes.SHA256())
        )

    @property
    def pem(self) -> bytes:
        return self.certificate.public_bytes(serialization.Encoding.PEM)

    def issue(self, directory: Path, hosts: Sequence[str] = SERVER_HOSTS, days: Tuple[int, int] = (-1, 30)) -> ServerCert:
        """A server certificate for the DNS names `hosts`, valid from now + days[0] to now + days[1]."""
        directory.mkdir(parents=True, exist_ok=True)
        key = ec.generate_private_key(ec.SECP256R1())
        now = _now()
        cert = (
            x509.CertificateBuilder()
            .subject_name(_name(hosts[0]))
            .issuer_name(self.certificate.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + _dt.timedelta(days=days[0]))
            .not_valid_after(now + _dt.timedelta(days=days[1]))
            .add_extension(x509.SubjectAlternativeName(_alt_names(hosts)), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self._key.public_key()), critical=False)
            .sign(self._key, hashes.SHA256())
        )
        out = ServerCert(directory / "server.crt", directory / "server.key")
        # The chain up to (not including) the root, as a server sends it.
        out.cert.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        out.key.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))
        return out


@contextmanager
def _store_lock() -> Iterator[None]:
    with open(_LOCK, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _refresh_store() -> None:
    subprocess.run(["update-ca-certificates"], check=True, capture_output=True, timeout=120,
                   stdin=subprocess.DEVNULL)


def ours_in_store() -> list:
    """Files of ours in the store directory (any run's)."""
    if not STORE_DIR.is_dir():
        return []
    return sorted(p for p in STORE_DIR.iterdir() if _OURS.fullmatch(p.name))


def in_bundle(pem: bytes) -> bool:
    """Whether the system bundle holds this certificate."""
    body = b"".join(line.strip() for line in pem.splitlines() if not line.startswith(b"-----"))
    bundle = b"".join(line.strip() for line in BUNDLE.read_bytes().splitlines()) if BUNDLE.exists() else b""
    return body in bundle


class SystemTrust:
    """Installs a TestCA into the system store on enter and removes it on exit (whatever happened).
    Needs root: `problem()` says why it cannot work here, or None."""

    # Every CA this process installed, for the check at the end of the run.
    installed: List[TestCA] = []

    def __init__(self, ca: TestCA) -> None:
        self.ca = ca
        self.path = STORE_DIR / f"{_PREFIX}{os.getpid()}.crt"

    @classmethod
    def left_behind(cls) -> List[str]:
        """What this process put into the store and is still there (empty when all is gone)."""
        out = [str(p) for p in ours_in_store() if p.name == f"{_PREFIX}{os.getpid()}.crt"]
        out += [f"{ca.common_name} in {BUNDLE}" for ca in cls.installed if in_bundle(ca.pem)]
        return out

    @staticmethod
    def problem() -> str | None:
        if os.geteuid() != 0:
            return "installing a test CA into the system trust store needs root"
        if not STORE_DIR.is_dir() or not any(
                os.access(Path(d) / "update-ca-certificates", os.X_OK) for d in ("/usr/sbin", "/usr/bin", "/sbin")):
            return "update-ca-certificates is missing (package ca-certificates)"
        return None

    def __enter__(self) -> "SystemTrust":
        with _store_lock():
            stale = [p for p in ours_in_store() if not _alive(int(_OURS.fullmatch(p.name).group(1)))]
            for p in stale + [self.path]:
                p.unlink(missing_ok=True)
            try:
                SystemTrust.installed.append(self.ca)
                self.path.write_bytes(self.ca.pem)
                _refresh_store()
            except BaseException:
                self.path.unlink(missing_ok=True)
                _refresh_store()
                raise
        return self

    def restore(self, rewrite: bool = False) -> str | None:
        """Puts the CA back when the store lost it since the install (something else on the machine rewrote
        the store, or ran its refresh at the same time as ours): what was wrong, or None when all was there.
        `rewrite` refreshes the store even then."""
        with _store_lock():
            wrong = ["rewritten"] if rewrite else []
            if not self.path.is_file() or self.path.read_bytes() != self.ca.pem:
                wrong.append(f"{self.path} was gone or changed")
                self.path.write_bytes(self.ca.pem)
            if not in_bundle(self.ca.pem):
                wrong.append(f"{BUNDLE} did not hold {self.ca.common_name}")
            if wrong:
                _refresh_store()
            return "; ".join(wrong) or None

    def __exit__(self, *exc) -> None:
        with _store_lock():
            self.path.unlink(missing_ok=True)
            _refresh_store()
