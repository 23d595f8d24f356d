#!/usr/bin/python3
"""Builds signed test releases: content-addressed package archives and a release manifest.

A release directory looks like this (served as it is by release_server.py):

    <out>/manifest.json              the release manifest (path configurable)
    <out>/packages/<sha256>.zip      one archive per package, named by its SHA-256 unless a file name is given

write_launcher_release adds the launcher's own release: <out>/launcher/latest/launcher.json and the
launcher files it lists, signed with the release key.

Each archive holds the package's files under their target paths and a "package.json" describing them.
Package entries are signed with the release key, the channel decision with the decision key (the test
keys of tests/fixtures/keys unless others are given).

Broken releases are made on purpose through the knobs of add_package (entry_sha256, entry_size,
signature, signature_text, publish, after_sign, metadata, metadata_mutate, extra_entries, layout) and of
write (decision, mutate). Hostile entry names are written exactly as given.

From pytest:

    builder = ReleaseBuilder(tmp_path / "release")
    builder.add_version("1.0.0")
    builder.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ..."})
    builder.add_package("1.0.0", "chess", {"ZELChessDll.gm": b"..."}, optional=True)
    release = builder.write(base_url=server.url, decision=Decision(sequence=3))

From the command line: see `release_builder.py --help` and `release_builder.py example`.
"""

from __future__ import annotations

import argparse
import copy
import datetime as _dt
import hashlib
import json
import sys
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

try:
    from . import relsign
    from .zipwriter import DEFLATED, STORED, ZipEntry, ZipLayout, build_zip
except ImportError:  # run as a script: tests/support is sys.path[0]
    import relsign  # type: ignore[no-redef]
    from zipwriter import DEFLATED, STORED, ZipEntry, ZipLayout, build_zip  # type: ignore[no-redef]

__all__ = [
    "DEFLATED",
    "STORED",
    "ZipLayout",
    "Decision",
    "VersionEntry",
    "Package",
    "Release",
    "ReleaseBuilder",
    "HOSTILE_NAMES",
    "SIGNATURE_MODES",
    "rfc3339",
    "sha256_hex",
    "build_from_description",
]

# How a signature field is made:
#   "valid"      signed with the right key over the right payload
#   "missing"    the key is present with an empty text
#   "omitted"    the key is left out of the JSON object
#   "tampered"   a well-formed signature by the right key over other bytes
#   "wrong_key"  signed over the right payload with the other test key
SIGNATURE_MODES = ("valid", "missing", "omitted", "tampered", "wrong_key")

# Entry names that safe extraction must refuse, with what each one tries.
HOSTILE_NAMES: Dict[str, str] = {
    "../x": "parent traversal",
    "..\\x": "parent traversal with backslash",
    "sub/../../x": "traversal after cleaning",
    "/abs": "rooted path",
    "\\rooted": "rooted path with backslash",
    "C:\\x": "drive-absolute path",
    "C:x": "drive-relative path",
    "\\\\server\\share\\x": "UNC path",
    "//server/share/x": "UNC path with slashes",
    "\\\\?\\C:\\x": "extended-length path",
    "a.txt:stream": "alternate data stream",
    "CON.txt": "device name",
    "sub/nul": "device name in a subdirectory",
}

FileSource = Union[Mapping[str, Union[bytes, str]], Sequence[Tuple[str, Union[bytes, str]]], Path]


def sha256_hex(data: bytes) -> str:
    """Lower-case hexadecimal SHA-256 of data."""
    return hashlib.sha256(data).hexdigest()


def rfc3339(when: Optional[_dt.datetime] = None, *, seconds_from_now: float = 0) -> str:
    """A UTC time stamp in RFC 3339 with whole seconds and "Z" (now, shifted by seconds_from_now)."""
    if when is None:
        when = _dt.datetime.now(_dt.timezone.utc)
    when = (when + _dt.timedelta(seconds=seconds_from_now)).astimezone(_dt.timezone.utc)
    return when.replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")


def _content(value: Union[bytes, str]) -> bytes:
    return value if isinstance(value, bytes) else value.encode("utf-8")


def _collect_files(files: FileSource) -> List[Tuple[str, bytes]]:
    """(target path, content) pairs in order; a directory gives its files sorted, with "/" separators."""
    if isinstance(files, (str, Path)) and not isinstance(files, Mapping):
        root = Path(files)
        if not root.is_dir():
            raise ValueError(f"package tree {root} is not a directory")
        return [
            (p.relative_to(root).as_posix(), p.read_bytes())
            for p in sorted(root.rglob("*"), key=lambda p: p.relative_to(root).as_posix())
            if p.is_file()
        ]
    if isinstance(files, Mapping):
        return [(name, _content(data)) for name, data in files.items()]
    return [(name, _content(data)) for name, data in files]


def _signature_for(mode: str, payload: bytes, right_key, other_key) -> Optional[str]:
    if mode == "valid":
        return relsign.sign(payload, right_key)
    if mode == "missing":
        return ""
    if mode == "omitted":
        return None
    if mode == "tampered":
        return relsign.sign(payload + b"tampered", right_key)
    if mode == "wrong_key":
        return relsign.sign(payload, other_key)
    raise ValueError(f"unknown signature mode {mode!r}; one of {SIGNATURE_MODES}")


@dataclass
class Decision:
    """The manifest's channel decision. A replay is a sequence below one the launcher has seen;
    an expired decision has expires_at in the past (see rfc3339)."""

    sequence: int = 1
    expires_at: str = ""
    signature: str = "valid"
    signature_text: Optional[str] = None  # exact text of "signature"; wins over `signature`


@dataclass
class VersionEntry:
    """One entry of "available_versions". package_ids None: the ids of the packages added for this
    version, in the order they were added."""

    version: str
    status: str = "available"
    is_recommended: bool = False
    is_default_choice: bool = False
    release_date: str = ""
    minimum_launcher_version: str = ""
    package_ids: Optional[List[str]] = None
    release_notes: Dict[str, str] = field(default_factory=dict)
    starter_game_candidates: List[str] = field(default_factory=list)


@dataclass
class Package:
    """A built package: its archive, the facts of the archive, and how its manifest entry is made."""

    package_id: str
    module_id: str
    version: str
    package_type: str
    install_root: str
    dependencies: List[str]
    restart_required: bool
    optional: bool
    filename: str
    url: Optional[str]  # None: <base_url>/packages/<filename>
    files: List[Tuple[str, bytes]]  # described files (target path, content)
    metadata: Optional[Dict[str, Any]]  # package.json as written, None when left out
    archive: bytes
    path: Path  # where the archive is (or would be) published
    published: bool
    # Faults of the entry.
    entry_sha256: Optional[str] = None
    entry_size: Optional[int] = None
    signature: str = "valid"
    signature_text: Optional[str] = None
    after_sign: Dict[str, Any] = field(default_factory=dict)

    @property
    def sha256(self) -> str:
        """The archive's real SHA-256."""
        return sha256_hex(self.archive)

    @property
    def size(self) -> int:
        """The archive's real size."""
        return len(self.archive)

    @property
    def installed_size(self) -> int:
        return sum(len(data) for _, data in self.files)

    def payload(self) -> bytes:
        """The signed payload of this package's entry (with the entry faults applied)."""
        sha = self.sha256 if self.entry_sha256 is None else self.entry_sha256
        size = self.size if self.entry_size is None else self.entry_size
        return relsign.package_payload(self.package_id, self.module_id, self.version, self.filename, sha, size)

    def entry(self, base_url: str, release_key, decision_key) -> Dict[str, Any]:
        """The manifest entry, signed, with after_sign changes applied last."""
        url = self.url
        if url is None:
            url = base_url.rstrip("/") + "/packages/" + urllib.parse.quote(self.filename)
        e: Dict[str, Any] = {
            "package_id": self.package_id,
            "module_id": self.module_id,
            "package_type": self.package_type,
            "version": self.version,
            "filename": self.filename,
            "url": url,
            "size": self.size if self.entry_size is None else self.entry_size,
        }
        if self.installed_size:
            e["installed_size"] = self.installed_size
        e["sha256"] = self.sha256 if self.entry_sha256 is None else self.entry_sha256
        if self.signature_text is not None:
            e["signature"] = self.signature_text
        else:
            sig = _signature_for(self.signature, self.payload(), release_key, decision_key)
            if sig is not None:
                e["signature"] = sig
        e["dependencies"] = list(self.dependencies)
        e["install_root"] = self.install_root
        e["restart_required"] = self.restart_required
        e["optional"] = self.optional
        e.update(copy.deepcopy(self.after_sign))
        return e


@dataclass
class Release:
    """What write() produced."""

    path: Path
    url: str
    manifest: Dict[str, Any]
    data: bytes
    packages: List[Package]


class ReleaseBuilder:
    """Collects versions and packages into a release directory and writes its manifest."""

    def __init__(
        self,
        out_dir: Union[str, Path],
        *,
        product: str = "zel-27",
        channel: str = "stable",
        decision_key=None,
        release_key=None,
    ) -> None:
        self.out_dir = Path(out_dir)
        self.out_dir.mkdir(parents=True, exist_ok=True)
        self.product = product
        self.channel = channel
        self.decision_key = decision_key or relsign.load_key("decision")
        self.release_key = release_key or relsign.load_key("release")
        self.versions: List[VersionEntry] = []
        self.packages: List[Package] = []

    # --- versions and packages ------------------------------------------------------------------

    def version(self, version: str) -> Optional[VersionEntry]:
        return next((v for v in self.versions if v.version == version), None)

    def add_version(self, version: str, status: str = "available", **fields: Any) -> VersionEntry:
        """Adds an available_versions entry (fields: those of VersionEntry)."""
        if self.version(version) is not None:
            raise ValueError(f"version {version!r} added twice")
        entry = VersionEntry(version=version, status=status, **fields)
        self.versions.append(entry)
        return entry

    def add_package(
        self,
        version: str,
        module_id: str,
        files: FileSource,
        *,
        package_id: Optional[str] = None,
        package_type: str = "module",
        install_root: str = "",
        dependencies: Iterable[str] = (),
        optional: bool = False,
        restart_required: bool = False,
        filename: Optional[str] = None,
        url: Optional[str] = None,
        layout: ZipLayout = ZipLayout(),
        metadata: Optional[str] = "first",
        metadata_mutate: Optional[Callable[[Dict[str, Any]], None]] = None,
        extra_entries: Sequence[Tuple[Union[str, bytes], Union[bytes, str]]] = (),
        entry_sha256: Optional[str] = None,
        entry_size: Optional[int] = None,
        signature: str = "valid",
        signature_text: Optional[str] = None,
        publish: bool = True,
        after_sign: Optional[Dict[str, Any]] = None,
    ) -> Package:
        """Builds one package archive and publishes it under packages/.

        files: {target path: content}, a list of (target path, content) pairs (repeats allowed), or a
        directory whose files become the package. Target paths are the archive's entry names, as given.
        metadata: where "package.json" goes, "first" or "last" in the archive, or None to leave it out;
        metadata_mutate may change its dict before it is written. extra_entries are written after the
        files and are not described. filename None: "<sha256>.zip". The version is added with its
        defaults when it is not there yet.

        Faults: entry_sha256 / entry_size replace the entry's digest / size (and are signed, so only the
        download checks catch them); signature is one of SIGNATURE_MODES and signature_text an exact
        text; publish False leaves the archive off the server; after_sign changes entry fields after
        signing (so the signature no longer matches when a signed field changes).
        """
        if metadata not in ("first", "last", None):
            raise ValueError(f"metadata must be 'first', 'last' or None, not {metadata!r}")
        if self.version(version) is None:
            self.add_version(version)
        package_id = package_id if package_id is not None else f"{module_id}-{version}"
        dependencies = list(dependencies)
        described = _collect_files(files)

        meta: Optional[Dict[str, Any]] = None
        if metadata is not None:
            meta = {
                "schema_version": 1,
                "package_id": package_id,
                "module_id": module_id,
                "version": version,
                "package_type": package_type,
                "install_root": install_root,
                "dependencies": dependencies,
                "files": [
                    {
                        "source_path": name,
                        "target_path": name,
                        "size": len(data),
                        "sha256": sha256_hex(data),
                        "target_prefix": "",
                    }
                    for name, data in described
                ],
            }
            if metadata_mutate is not None:
                metadata_mutate(meta)

        entries = [ZipEntry(name, data) for name, data in described]
        entries += [ZipEntry(name, _content(data)) for name, data in extra_entries]
        if meta is not None:
            meta_entry = ZipEntry("package.json", (json.dumps(meta, indent=2, ensure_ascii=False) + "\n").encode())
            entries = [meta_entry] + entries if metadata == "first" else entries + [meta_entry]
        archive = build_zip(entries, layout)

        filename = filename if filename is not None else sha256_hex(archive) + ".zip"
        path = self.out_dir / "packages" / filename
        if publish:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(archive)
        pkg = Package(
            package_id=package_id,
            module_id=module_id,
            version=version,
            package_type=package_type,
            install_root=install_root,
            dependencies=dependencies,
            restart_required=restart_required,
            optional=optional,
            filename=filename,
            url=url,
            files=described,
            metadata=meta,
            archive=archive,
            path=path,
            published=publish,
            entry_sha256=entry_sha256,
            entry_size=entry_size,
            signature=signature,
            signature_text=signature_text,
            after_sign=dict(after_sign or {}),
        )
        self.packages.append(pkg)
        return pkg

    def add_packages(self, version: str, trees: Union[Mapping[str, FileSource], Path], **options: Any) -> List[Package]:
        """One package per module: a mapping module id -> files, or a directory whose subdirectories
        (sorted by name) are the modules' trees. Options apply to every package."""
        if isinstance(trees, (str, Path)):
            root = Path(trees)
            trees = {p.name: p for p in sorted(root.iterdir()) if p.is_dir()}
        return [self.add_package(version, module_id, files, **options) for module_id, files in trees.items()]

    # --- the manifest ---------------------------------------------------------------------------

    def manifest(
        self,
        base_url: str = "http://127.0.0.1/",
        *,
        channel: Optional[str] = None,
        client_version_status: str = "allowed",
        minimum_allowed_version: str = "",
        recommended_version: str = "",
        default_version_choice: str = "",
        notify_interval_hours: int = 24,
        notify_interval_minutes: int = 0,
        telemetry_period_minutes: int = 0,
        local_dumps: Optional[bool] = None,
        decision: Optional[Decision] = Decision(),
        launcher_notice: Optional[Dict[str, Any]] = None,
        generated_at: Optional[str] = None,
        mutate: Optional[Callable[[Dict[str, Any]], None]] = None,
    ) -> Dict[str, Any]:
        """The manifest as a dict, signed. mutate runs last, after all signing (to tamper)."""
        channel = self.channel if channel is None else channel
        versions = []
        for v in self.versions:
            ids = v.package_ids
            if ids is None:
                ids = [p.package_id for p in self.packages if p.version == v.version]
            entry: Dict[str, Any] = {
                "version": v.version,
                "status": v.status,
                "is_recommended": v.is_recommended,
                "is_default_choice": v.is_default_choice,
                "release_date": v.release_date,
                "minimum_launcher_version": v.minimum_launcher_version,
                "package_ids": list(ids),
                "release_notes": dict(v.release_notes),
            }
            if v.starter_game_candidates:
                entry["starter_game_candidates"] = list(v.starter_game_candidates)
            versions.append(entry)

        m: Dict[str, Any] = {
            "schema_version": 1,
            "generated_at": generated_at if generated_at is not None else rfc3339(),
            "product": self.product,
            "channel": channel,
            "client_version_status": client_version_status,
            "minimum_allowed_version": minimum_allowed_version,
            "recommended_version": recommended_version,
            "default_version_choice": default_version_choice,
            "notify_interval_hours": notify_interval_hours,
        }
        if notify_interval_minutes:
            m["notify_interval_minutes"] = notify_interval_minutes
        if telemetry_period_minutes:
            m["telemetry_period_minutes"] = telemetry_period_minutes
        if local_dumps is not None:
            m["local_dumps"] = local_dumps
        m["available_versions"] = versions
        m["packages"] = [p.entry(base_url, self.release_key, self.decision_key) for p in self.packages]
        if decision is not None:
            payload = relsign.manifest_payload(
                channel,
                decision.sequence,
                decision.expires_at,
                minimum_allowed_version,
                recommended_version,
                default_version_choice,
                [(v["version"], v["status"]) for v in versions],
            )
            d: Dict[str, Any] = {"sequence": decision.sequence, "expires_at": decision.expires_at}
            if decision.signature_text is not None:
                d["signature"] = decision.signature_text
            else:
                sig = _signature_for(decision.signature, payload, self.decision_key, self.release_key)
                if sig is not None:
                    d["signature"] = sig
            m["decision"] = d
        if launcher_notice is not None:
            m["launcher_notice"] = dict(launcher_notice)
        if mutate is not None:
            mutate(m)
        return m

    def write(
        self, base_url: str = "http://127.0.0.1/", *, manifest_path: str = "manifest.json", **fields: Any
    ) -> Release:
        """Writes the manifest to <out>/<manifest_path> (fields: those of manifest()). May be called
        again, for instance with a new decision, and overwrites the file."""
        m = self.manifest(base_url, **fields)
        data = (json.dumps(m, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
        path = self.out_dir / manifest_path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        url = base_url.rstrip("/") + "/" + urllib.parse.quote(manifest_path)
        return Release(path=path, url=url, manifest=m, data=data, packages=list(self.packages))

    def write_launcher_release(
        self,
        version: str,
        files: Mapping[str, bytes],
        base_url: str,
        *,
        document_path: str = "launcher/latest/launcher.json",
        files_dir: str = "launcher/files",
        signature: str = "valid",
        size: Optional[int] = None,
        sha256: Optional[str] = None,
        publish: Optional[Mapping[str, bytes]] = None,
        schema_version: int = 1,
    ) -> Dict[str, Any]:
        """Writes a launcher release document ("launcher.json") listing `files` (name: content), signed
        with the release key, and the files themselves under <out>/<files_dir>/. The document's base_url
        is base_url + files_dir + "/". Faults: signature (SIGNATURE_MODES), size and sha256 (the values
        every entry announces instead of the real ones), publish (other bytes to serve under a name)."""
        entries = [{"name": name, "sha256": sha256 or sha256_hex(data), "size": len(data) if size is None else size}
                   for name, data in files.items()]
        payload = relsign.launcher_payload(version, [(e["name"], e["sha256"], e["size"]) for e in entries])
        doc: Dict[str, Any] = {
            "schema_version": schema_version,
            "version": version,
            "released_at": rfc3339(),
            "files": entries,
            "base_url": base_url.rstrip("/") + "/" + files_dir.strip("/") + "/",
        }
        sig = _signature_for(signature, payload, self.release_key, self.decision_key)
        if sig is not None:
            doc["signature"] = sig
        for name, data in {**files, **(publish or {})}.items():
            target = self.out_dir / files_dir / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
        path = self.out_dir / document_path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(doc, indent=2) + "\n", encoding="utf-8")
        return doc


# --- description files (the command line) -------------------------------------------------------

EXAMPLE_DESCRIPTION: Dict[str, Any] = {
    "channel": "stable",
    "manifest_path": "manifest.json",
    "default_version_choice": "1.1.0",
    "recommended_version": "1.1.0",
    "minimum_allowed_version": "1.0.0",
    "notify_interval_hours": 24,
    "decision": {"sequence": 7, "expires_at": "2099-01-01T00:00:00Z"},
    "versions": [
        {
            "version": "1.0.0",
            "packages": [{"module_id": "core-shell", "files": {"zelshell.exe": "payload 1.0.0"}}],
        },
        {
            "version": "1.1.0",
            "is_recommended": True,
            "release_notes": {"en": "Chess", "ru": "Шахматы"},
            "packages": [
                {"module_id": "core-shell", "files": {"zelshell.exe": "payload 1.1.0"}},
                {"module_id": "chess", "files": {"ZELChessDll.gm": "chess module"}, "optional": True},
                {
                    "module_id": "lang-de",
                    "files": {"Tags/de/shell.json": "{}"},
                    "layout": {"method": "stored", "data_descriptor": True},
                },
                {"module_id": "hearts", "files": {"ZELHeartsDll.gm": "x"}, "signature": "tampered"},
            ],
        },
    ],
}

_LAYOUT_KEYS = {"method", "data_descriptor", "zip64"}


def build_from_description(
    description: Mapping[str, Any], out_dir: Union[str, Path], base_url: str, *, base_dir: Union[str, Path] = "."
) -> Release:
    """Builds a release from a description dict (the CLI's JSON; see EXAMPLE_DESCRIPTION).

    Top-level keys other than "versions" are write() fields (with "decision" a dict of Decision's
    fields or null, "product" and "channel" for the builder); each version holds VersionEntry fields and
    "packages"; each package holds add_package options with "files" (target path -> text) or "tree"
    (a directory, relative to base_dir) and "layout" (ZipLayout fields).
    """
    desc = dict(description)
    versions = desc.pop("versions", [])
    builder = ReleaseBuilder(out_dir, product=desc.pop("product", "zel-27"), channel=desc.pop("channel", "stable"))
    for v in versions:
        v = dict(v)
        packages = v.pop("packages", [])
        builder.add_version(v.pop("version"), **v)
        for p in packages:
            p = dict(p)
            module_id = p.pop("module_id")
            if "tree" in p:
                files: FileSource = Path(base_dir) / p.pop("tree")
            else:
                files = p.pop("files", {})
            if "layout" in p:
                layout = p.pop("layout")
                unknown = set(layout) - _LAYOUT_KEYS
                if unknown:
                    raise ValueError(f"unknown layout keys {sorted(unknown)}")
                p["layout"] = ZipLayout(**layout)
            builder.add_package(builder.versions[-1].version, module_id, files, **p)
    if "decision" in desc:
        d = desc.pop("decision")
        desc["decision"] = None if d is None else Decision(**d)
    return builder.write(base_url, **desc)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="release_builder.py",
        description="Build a signed test release (package archives and manifest) with the test keys.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=(
            "The description is JSON; `release_builder.py example` prints one. Its top level holds the\n"
            "manifest's policy fields (minimum_allowed_version, recommended_version, default_version_choice,\n"
            "notify_interval_hours, notify_interval_minutes, telemetry_period_minutes, local_dumps,\n"
            "client_version_status, channel, launcher_notice), \"decision\" ({sequence, expires_at,\n"
            "signature, signature_text} or null) and \"versions\". Each version holds its entry fields\n"
            "(status, is_recommended, release_notes, starter_game_candidates, ...) and \"packages\". Each\n"
            "package holds module_id, files ({target path: text}) or tree (directory), and the options\n"
            "package_id, install_root, dependencies, optional, filename, url, layout ({method:\n"
            "stored|deflated, data_descriptor, zip64}), metadata (first|last|null), and the faults\n"
            "entry_sha256, entry_size, signature (" + "|".join(SIGNATURE_MODES) + "), signature_text,\n"
            "publish, after_sign."
        ),
    )
    sub = parser.add_subparsers(dest="command", required=True)
    build = sub.add_parser("build", help="build a release from a description file")
    build.add_argument("description", type=Path, help="JSON description of the release")
    build.add_argument("--out", type=Path, required=True, help="release directory to write")
    build.add_argument("--base-url", required=True, help="URL the release directory is served at")
    sub.add_parser("example", help="print an example description")
    args = parser.parse_args(argv)

    if args.command == "example":
        print(json.dumps(EXAMPLE_DESCRIPTION, indent=2, ensure_ascii=False))
        return 0
    description = json.loads(args.description.read_text("utf-8"))
    release = build_from_description(description, args.out, args.base_url, base_dir=args.description.parent)
    print(release.path)
    for p in release.packages:
        state = "" if p.published else " (not published)"
        print(f"  {p.package_id}: {p.path.name} {p.size} bytes{state}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
