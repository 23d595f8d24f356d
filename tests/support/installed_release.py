"""Lays out an installed client version in a data root, as staging and activation leave it, straight
from a built release (release_builder.Release): the version directory with the package files, its
"files.json" and "manifest.json", the package archives in the cache and a state whose active version
and installed modules name it.

    release = builder.write(server.url)
    inst = install_release(root, release, "1.0.0")
    inst.file("zelshell.exe").unlink()           # break something
    inst.archive(release.packages[0]).unlink()   # empty the cache for one package
"""

from __future__ import annotations

import datetime as _dt
import json
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence

try:
    from .release_builder import Package, Release
except ImportError:  # run as a script: tests/support is sys.path[0]
    from release_builder import Package, Release  # type: ignore[no-redef]

__all__ = ["Installed", "install_release", "inventory_entries", "leftover_version"]


def _root_name(install_root: str) -> str:
    name = install_root.strip().lower()
    return name or "version"


def inventory_entries(packages: Sequence[Package]) -> List[Dict[str, Any]]:
    """The "files.json" entries of the packages, from their descriptions, sorted by key."""
    out = []
    for p in packages:
        if p.metadata is None:
            continue
        for f in p.metadata["files"]:
            out.append({
                "path": f["target_path"],
                "root": _root_name(p.metadata.get("install_root", "")),
                "size": f["size"],
                "sha256": f["sha256"].lower(),
                "package_id": p.package_id,
                "module_id": p.module_id,
            })
    out.sort(key=lambda e: (e["root"].lower(), e["path"].replace("\\", "/").lower()))
    return out


@dataclass
class Installed:
    root: Path
    version: str
    packages: List[Package]

    @property
    def version_dir(self) -> Path:
        return self.root / "versions" / self.version

    @property
    def cache_dir(self) -> Path:
        return self.root / "packages"

    def package(self, module_id: str) -> Package:
        return next(p for p in self.packages if p.module_id == module_id)

    def file(self, path: str, module_id: Optional[str] = None) -> Path:
        """Where a package file lies (under the data root for a package of the shared root)."""
        shared = module_id is not None and _root_name(self.package(module_id).install_root) == "shared"
        return (self.root if shared else self.version_dir) / path

    def archive(self, package: Package) -> Path:
        return self.cache_dir / package.filename


def install_release(root: Path, release: Release, version: str, *, lang: str = "ru",
                    cache: bool = True) -> Installed:
    """Installs every package of the version (files, inventory, manifest copy, cached archives, state).
    cache False leaves the archives out of the package cache."""
    packages = [p for p in release.packages if p.version == version]
    inst = Installed(root=root, version=version, packages=packages)
    inst.version_dir.mkdir(parents=True, exist_ok=True)
    inst.cache_dir.mkdir(parents=True, exist_ok=True)
    for p in packages:
        if cache:
            inst.archive(p).write_bytes(p.archive)
        base = root if _root_name(p.install_root) == "shared" else inst.version_dir
        for name, data in p.files:
            target = base / name.replace("\\", "/")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
    (inst.version_dir / "manifest.json").write_bytes(release.data)
    now = _dt.datetime.now(_dt.timezone.utc).replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")
    files = {"schema_version": 1, "version": version, "written_at": now, "source": "staging",
             "files": inventory_entries(packages)}
    (inst.version_dir / "files.json").write_text(json.dumps(files, indent=2, ensure_ascii=False) + "\n", "utf-8")
    state_dir = root / "state"
    state_dir.mkdir(parents=True, exist_ok=True)
    state = {
        "schema_version": 1,
        "install": {"active_version": version, "last_successful_version": version},
        "modules": {"installed": {p.module_id: version for p in packages}},
        "preferences": {"current_lang": lang},
    }
    (state_dir / "state.json").write_text(json.dumps(state, indent=2, ensure_ascii=False) + "\n", "utf-8")
    return inst


def leftover_version(root: Path, version: str, payload: str = "zelshell.exe") -> Path:
    """A whole version directory that no state describes, as an earlier installation of the root left it: the
    client's executable and the "files.json" that lists it (module core-shell). A new state takes it over as
    the installed, active version."""
    vdir = root / "versions" / version
    vdir.mkdir(parents=True, exist_ok=True)
    data = b"MZ " + version.encode()
    (vdir / payload).write_bytes(data)
    entry = {"path": payload, "root": "version", "size": len(data), "sha256": "", "package_id": "core-shell-" + version,
             "module_id": "core-shell"}
    files = {"schema_version": 1, "version": version, "source": "staging", "files": [entry]}
    (vdir / "files.json").write_text(json.dumps(files, indent=2) + "\n", "utf-8")
    return vdir
