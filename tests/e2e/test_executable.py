"""The shipped executable itself: a 64-bit GUI program with its version resource, icon group and
application manifest, stripped, with its debug information in a file beside it that its debuglink and
build id name."""

from __future__ import annotations

import re
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

from conftest import BUILD, cache_value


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
    version = cache_value("ZEL27_LAUNCHER_VERSION")
    for text in ("FileVersion", version, "ProductVersion", "OriginalFilename", "zel27-launcher.exe"):
        assert text.encode("utf-16-le") in data, text
    manifest = re.search(rb"<assembly.*?</assembly>", data, re.S)
    assert manifest is not None
    assert b'level="asInvoker"' in manifest.group(0)
    assert b"<activeCodePage" in manifest.group(0) and b">UTF-8</activeCodePage>" in manifest.group(0)


def pe_section_headers(data: bytes) -> list[tuple[str, int, int, int, int]]:
    """(name, virtual size, virtual address, raw size, raw offset) of each section of a PE file; long
    names ("/4", as debug sections are named) resolved through the COFF string table."""
    at = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[at:at + 4] == b"PE\0\0"
    (count,) = struct.unpack_from("<H", data, at + 6)
    symbols, nsymbols = struct.unpack_from("<II", data, at + 12)
    (optional,) = struct.unpack_from("<H", data, at + 20)
    out = []
    for i in range(count):
        h = at + 24 + optional + 40 * i
        name = data[h:h + 8].rstrip(b"\0").decode()
        if name.startswith("/"):
            assert symbols, f"section name {name} without a string table"
            off = symbols + 18 * nsymbols + int(name[1:])
            name = data[off:data.index(b"\0", off)].decode()
        out.append((name, *struct.unpack_from("<IIII", data, h + 8)))
    return out


def pe_sections(data: bytes) -> dict[str, bytes]:
    return {name: data[raw:raw + size] for name, _vs, _va, size, raw in pe_section_headers(data)}


def build_id(data: bytes) -> bytes:
    """The CodeView record (RSDS: GUID and age) of the debug directory: the build id the linker wrote."""
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    assert struct.unpack_from("<H", data, optional)[0] == 0x20B  # PE32+
    rva, size = struct.unpack_from("<II", data, optional + 112 + 6 * 8)  # IMAGE_DIRECTORY_ENTRY_DEBUG
    assert size, "no debug directory"
    sections = pe_section_headers(data)

    def offset(rva: int) -> int:
        return next(rva - va + raw for _n, vsize, va, _size, raw in sections if va <= rva < va + vsize)

    for e in range(size // 28):
        kind, _length, address = struct.unpack_from("<III", data, offset(rva) + 28 * e + 12)
        at = offset(address)
        if kind == 2 and data[at:at + 4] == b"RSDS":  # IMAGE_DEBUG_TYPE_CODEVIEW
            return data[at + 4:at + 24]
    raise AssertionError("no CodeView record")


def resource_data(data: bytes, kind: int) -> bytes:
    """The data of the first resource of a type (its first name, its first language)."""
    sections = pe_section_headers(data)
    _n, _vsize, base, _size, raw = next(s for s in sections if s[0] == ".rsrc")

    def first_entry(directory: int) -> int:
        named, ids = struct.unpack_from("<HH", data, raw + directory + 12)
        for e in range(named + ids):
            ident, target = struct.unpack_from("<II", data, raw + directory + 16 + 8 * e)
            if directory == 0 and ident != kind:
                continue
            return target
        raise AssertionError(f"no resource of type {kind}")

    at = 0
    for _level in range(3):  # type, name, language
        target = first_entry(at)
        at = target & 0x7FFFFFFF
        if not target & 0x80000000:
            break
    rva, size = struct.unpack_from("<II", data, raw + at)
    return data[raw + rva - base:raw + rva - base + size]


def version_info(block: bytes) -> tuple[tuple[int, ...], tuple[int, ...], dict[str, str]]:
    """A VS_VERSIONINFO block: the file and product version numbers of its fixed part and the texts of
    its string tables."""

    def node(at: int):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = block.index(b"\0\0", at + 6)
        while (end - at - 6) % 2:
            end = block.index(b"\0\0", end + 1)
        key = block[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        children_at = (value_at + value_size + 3) & ~3
        return key, block[value_at:value_at + value_size], children_at, at + length

    def children(start: int, stop: int):
        while start < stop:
            key, value, inner, after = node(start)
            yield key, value, inner, after
            start = (after + 3) & ~3

    key, fixed, inner, after = node(0)
    assert key == "VS_VERSION_INFO"
    signature, _struct, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    assert signature == 0xFEEF04BD
    numbers = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)  # noqa: E731
    texts = {}
    for key, _value, tables_at, tables_end in children(inner, after):
        if key == "StringFileInfo":
            for _lang, _v, strings_at, strings_end in children(tables_at, tables_end):
                for name, value, _i, _a in children(strings_at, strings_end):
                    texts[name] = value.decode("utf-16-le").rstrip("\0")
    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), texts


def test_the_files_version_is_the_programs_in_both_test_builds(launcher):
    # The shipped launcher and the one the self-update tests build a patch version higher: what
    # Properties -> Details shows and the manifest's assembly version are the version each program
    # runs as.
    builds = {"shipped": BUILD / "zel27-launcher.exe", "next": BUILD / "selfupdate" / "next" / "zel27-launcher.exe"}
    if not re.fullmatch(r"\d+\.\d+\.\d+", cache_value("ZEL27_LAUNCHER_VERSION")):
        del builds["next"]  # a launcher that never updates itself has no newer one to test with
    reported = {}
    for name, exe in builds.items():
        if not exe.exists():
            pytest.fail(f"{exe} is missing: build first (scripts/build)")
        status = launcher.run("status", exe=exe)
        assert status.code == 0, status.stderr
        version = status.json()["running_launcher_version"]
        reported[name] = version
        data = exe.read_bytes()
        file_numbers, product_numbers, texts = version_info(resource_data(data, 16))  # RT_VERSION
        assert (texts["FileVersion"], texts["ProductVersion"]) == (version, version), name
        numbers = tuple(int(n) for n in re.match(r"(\d+)\.(\d+)\.(\d+)", version).groups()) + (0,)
        assert file_numbers == product_numbers == numbers, name
        manifest = resource_data(data, 24).decode("utf-8")  # RT_MANIFEST
        identity = re.search(r'<assemblyIdentity [^>]*version="([^"]*)"', manifest)
        assert identity and identity.group(1) == ".".join(map(str, numbers)), name
    assert reported["shipped"] == cache_value("ZEL27_LAUNCHER_VERSION")
    if "next" in reported:
        assert reported["next"] != reported["shipped"]


def test_shipped_form_is_stripped_with_its_symbols_beside_it(launcher_exe):
    data = launcher_exe.read_bytes()
    assert len(data) < 12_000_000, len(data)
    sections = pe_sections(data)
    assert not [n for n in sections if n.startswith(".debug")], sorted(sections)
    ident = build_id(data)
    assert any(ident), "the build id is blank"
    # .gnu_debuglink: the debug file's name, padded to 4 bytes, then the CRC-32 of the file.
    link = sections[".gnu_debuglink"]
    name = link[:link.index(b"\0")].decode()
    assert name == "zel27-launcher.exe.debug"
    (crc,) = struct.unpack_from("<I", link, (len(name) + 4) // 4 * 4)
    debug = (launcher_exe.parent / name).read_bytes()
    assert zlib.crc32(debug) == crc, "the debug file is not the one the executable was stripped with"
    assert build_id(debug) == ident
    kept = pe_sections(debug)
    assert {".debug_info", ".debug_line"} <= set(kept) and len(kept[".debug_info"]) > 1_000_000
