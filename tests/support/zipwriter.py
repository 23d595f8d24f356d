"""A small ZIP writer with the knobs the package tests need.

Python's zipfile decides for itself when to use data descriptors (only on unseekable output) and writes
zip64 records in the central directory only for large archives; it also cleans some names. Tests of the
launcher's archive reader need each layout on demand and entry names exactly as given (``../x``,
``C:x``, ``\\\\server\\share``, duplicates), so this writer produces them directly:

- method "stored" or "deflated" (raw deflate), per archive or per entry;
- data descriptors: local headers with zero CRC and sizes and general purpose bit 3, followed by a
  descriptor with signature, as a streaming writer makes them;
- zip64: every local and central header carries a zip64 extra field with the sizes (and in the central
  directory the local header offset), the 32-bit fields hold 0xFFFFFFFF, and the archive ends with a
  zip64 end-of-central-directory record and locator before the classic end record.

Names given as str are written as UTF-8 and get the language-encoding flag (bit 11) when they are not
plain ASCII; names given as bytes are written unchanged without the flag. Time stamps are fixed, so the
same entries always give the same bytes (the package store is content-addressed).
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Optional, Union

STORED = "stored"
DEFLATED = "deflated"
_METHOD_CODES = {STORED: 0, DEFLATED: 8}

_DOS_TIME = 0  # 00:00:00
_DOS_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1  # 2024-01-01

_FLAG_DATA_DESCRIPTOR = 0x0008
_FLAG_UTF8 = 0x0800
_U32_MAX = 0xFFFFFFFF
_U16_MAX = 0xFFFF


@dataclass
class ZipEntry:
    """One archive entry. A name ending in "/" makes a directory entry (its data must be empty)."""

    name: Union[str, bytes]
    data: bytes = b""
    method: Optional[str] = None  # None: the archive's method; directories are always stored


@dataclass
class ZipLayout:
    """How an archive is written."""

    method: str = DEFLATED
    data_descriptor: bool = False
    zip64: bool = False

    def __post_init__(self) -> None:
        if self.method not in _METHOD_CODES:
            raise ValueError(f"unknown method {self.method!r}")


def _name_bytes(name: Union[str, bytes]) -> tuple[bytes, int]:
    if isinstance(name, bytes):
        return name, 0
    raw = name.encode("utf-8")
    return raw, (_FLAG_UTF8 if not name.isascii() else 0)


def build_zip(entries: Iterable[ZipEntry], layout: ZipLayout = ZipLayout()) -> bytes:
    """The bytes of an archive holding the entries in the given order."""
    out = bytearray()
    central = bytearray()
    count = 0
    version_needed = 45 if layout.zip64 else 20
    for entry in entries:
        count += 1
        name, flags = _name_bytes(entry.name)
        is_dir = name.endswith(b"/")
        if is_dir and entry.data:
            raise ValueError(f"directory entry {entry.name!r} with data")
        method = STORED if is_dir else (entry.method or layout.method)
        if method not in _METHOD_CODES:
            raise ValueError(f"unknown method {method!r}")
        data = entry.data
        if method == DEFLATED:
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = packer.compress(data) + packer.flush()
        else:
            packed = data
        crc = zlib.crc32(data) & _U32_MAX
        if layout.data_descriptor:
            flags |= _FLAG_DATA_DESCRIPTOR
        offset = len(out)

        # Local header.
        if layout.zip64:
            known = not layout.data_descriptor
            local_extra = struct.pack(
                "<HHQQ", 0x0001, 16, len(data) if known else 0, len(packed) if known else 0
            )
            local_sizes = (_U32_MAX, _U32_MAX)
        else:
            local_extra = b""
            local_sizes = (0, 0) if layout.data_descriptor else (len(packed), len(data))
        local_crc = 0 if layout.data_descriptor else crc
        out += struct.pack(
            "<IHHHHHIIIHH",
            0x04034B50,
            version_needed,
            flags,
            _METHOD_CODES[method],
            _DOS_TIME,
            _DOS_DATE,
            local_crc,
            local_sizes[0],
            local_sizes[1],
            len(name),
            len(local_extra),
        )
        out += name + local_extra + packed
        if layout.data_descriptor:
            if layout.zip64:
                out += struct.pack("<IIQQ", 0x08074B50, crc, len(packed), len(data))
            else:
                out += struct.pack("<IIII", 0x08074B50, crc, len(packed), len(data))

        # Central directory header.
        if layout.zip64:
            central_extra = struct.pack("<HHQQQ", 0x0001, 24, len(data), len(packed), offset)
            sizes = (_U32_MAX, _U32_MAX, _U32_MAX)
        else:
            central_extra = b""
            sizes = (len(packed), len(data), offset)
        central += struct.pack(
            "<IHHHHHHIIIHHHHHII",
            0x02014B50,
            version_needed,  # made by: MS-DOS host, same version
            version_needed,
            flags,
            _METHOD_CODES[method],
            _DOS_TIME,
            _DOS_DATE,
            crc,
            sizes[0],
            sizes[1],
            len(name),
            len(central_extra),
            0,  # comment length
            0,  # disk number
            0,  # internal attributes
            0x10 if is_dir else 0x20,  # MS-DOS directory / archive attribute
            sizes[2],
        )
        central += name + central_extra

    cd_offset = len(out)
    out += central
    if layout.zip64:
        zip64_end = len(out)
        out += struct.pack(
            "<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central), cd_offset
        )
        out += struct.pack("<IIQI", 0x07064B50, 0, zip64_end, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, _U16_MAX, _U16_MAX, _U32_MAX, _U32_MAX, 0)
    else:
        if count > _U16_MAX:
            raise ValueError("too many entries without zip64")
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), cd_offset, 0)
    return bytes(out)


def write_zip(path: Union[str, Path], entries: Iterable[ZipEntry], layout: ZipLayout = ZipLayout()) -> bytes:
    """Writes the archive to path (parents created) and returns its bytes."""
    data = build_zip(entries, layout)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return data
