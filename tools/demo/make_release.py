#!/usr/bin/python3
"""Builds the signed demo release: one client version per given payload, each with two packages, the
client ("core-shell", its zelshell.exe) and one game module ("chess", optional, the starter game).

    make_release.py --out DIR --base-url http://127.0.0.1:8080/ 1.0.0=client-1.0.0.exe 1.1.0=client-1.1.0.exe

The last version is the one offered: the default choice of a new installation and, when there are
several, the recommended update of an older one. Packages and the channel decision are signed with the
test keys of tests/fixtures/keys (the keys a development build trusts); the decision's sequence is the
number of versions, so every release published after another one supersedes it. Writes DIR/manifest.json
and DIR/packages/<sha256>.zip and prints the manifest's URL.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Sequence, Tuple

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))

from support.release_builder import Decision, Release, ReleaseBuilder  # noqa: E402


def build_release(out_dir: Path, base_url: str, versions: Sequence[Tuple[str, bytes]]) -> Release:
    """Writes the release for (version, client executable bytes) pairs, oldest first."""
    if not versions:
        raise ValueError("at least one version is needed")
    builder = ReleaseBuilder(out_dir)
    for version, client in versions:
        builder.add_version(version, release_date="2025-03-01", starter_game_candidates=["chess"],
                            release_notes={"en": f"Demo client {version}", "ru": f"Демо-клиент {version}"})
        builder.add_package(version, "core-shell", {"zelshell.exe": client})
        builder.add_package(version, "chess", {"ZELChessDll.gm": f"demo chess module {version}\n".encode()},
                            optional=True)
    latest = versions[-1][0]
    several = len(versions) > 1
    return builder.write(
        base_url,
        client_version_status="recommended_update" if several else "allowed",
        recommended_version=latest,
        default_version_choice=latest,
        decision=Decision(sequence=len(versions)),
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Build the signed demo release.")
    parser.add_argument("--out", type=Path, required=True, help="release directory to write")
    parser.add_argument("--base-url", required=True, help="URL the release directory is served at")
    parser.add_argument("versions", nargs="+", metavar="VERSION=CLIENT_EXE", help="a version and its payload")
    args = parser.parse_args(argv)
    pairs = []
    for item in args.versions:
        version, sep, exe = item.partition("=")
        if not sep or not version or not exe:
            parser.error(f"expected VERSION=CLIENT_EXE, got {item!r}")
        pairs.append((version, Path(exe).read_bytes()))
    release = build_release(args.out, args.base_url, pairs)
    print(release.url)
    return 0


if __name__ == "__main__":
    sys.exit(main())
