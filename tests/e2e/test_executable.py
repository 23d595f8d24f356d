"""The shipped executable itself: a 64-bit GUI program with its version resource, icon group and
application manifest."""

from __future__ import annotations

import re
import struct
import subprocess
from pathlib import Path


def objdump(exe) -> str:
    return subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(exe)], capture_output=True, text=True,
                          check=True).stdout


def resource_types(dump: str) -> dict[int, int]:
    """Resource type id -> number of named entries below it, from objdump's resource directory."""
    section = dump.split("The .rsrc Resource Directory section:")[1]
    types: dict[int, int] = {}
    current = None
    for line in section.splitlines():
        m = re.match(r"^[0-9a-f]+\s{3}Entry: ID: (0x[0-9a-f]+)", line)
        if m:
            current = int(m.group(1), 16)
            types[current] = 0
            continue
        if current is not None and re.match(r"^[0-9a-f]+\s{5}Entry: ID:", line):
            types[current] += 1
    return types


def test_pe32_plus_gui_with_resources(launcher_exe):
    dump = objdump(launcher_exe)
    assert "(PE32+)" in dump
    assert "(Windows GUI)" in dump
    types = resource_types(dump)
    assert types.get(3) == 7, types    # RT_ICON: 16, 20, 24, 32, 40, 48 and 64 px
    assert types.get(14) == 1, types   # RT_GROUP_ICON: one group
    assert types.get(16) == 1, types   # RT_VERSION
    assert types.get(24) == 1, types   # RT_MANIFEST


def test_icon_has_an_image_for_every_dpi():
    # The icon the executable embeds: one image per size that Windows asks for at 96 to 192 DPI
    # (small icons 16 to 32, the title's 24 to 48, larger ones up to 64), so none is scaled up.
    data = (Path(__file__).resolve().parents[2] / "src" / "app" / "zel27-launcher.ico").read_bytes()
    _, kind, count = struct.unpack_from("<HHH", data)
    assert (kind, count) == (1, 7)
    sizes = [struct.unpack_from("<BB", data, 6 + 16 * i) for i in range(count)]
    assert sizes == [(s, s) for s in (16, 20, 24, 32, 40, 48, 64)]


def test_version_resource_and_manifest(launcher_exe):
    data = launcher_exe.read_bytes()
    for text in ("FileVersion", "0.2.55", "ProductVersion", "OriginalFilename", "zel27-launcher.exe"):
        assert text.encode("utf-16-le") in data, text
    manifest = re.search(rb"<assembly.*?</assembly>", data, re.S)
    assert manifest is not None
    assert b'level="asInvoker"' in manifest.group(0)
    assert b"<activeCodePage" in manifest.group(0) and b">UTF-8</activeCodePage>" in manifest.group(0)
