#!/usr/bin/env python3
"""Writes the launcher's icon (one group, 32-bit BMP images of 16, 20, 24, 32, 40, 48 and 64 px) to the
given path: the sizes Windows asks for at 96 to 192 DPI, so that no image is scaled up.

The picture is a rounded green tile with a white play triangle: simple enough to read at 16 px.
"""
import struct
import sys


def image(size):
    px = []
    r = size * 0.22
    for y in range(size - 1, -1, -1):  # BMP rows bottom-up
        for x in range(size):
            cx, cy = x + 0.5, y + 0.5
            # rounded square mask
            dx = max(r - cx, 0, cx - (size - r))
            dy = max(r - cy, 0, cy - (size - r))
            inside = dx * dx + dy * dy <= r * r
            if not inside:
                px.append((0, 0, 0, 0))
                continue
            # play triangle, pointing right
            tx0, tx1 = size * 0.36, size * 0.72
            ty0, ty1 = size * 0.26, size * 0.74
            mid = (ty0 + ty1) / 2
            half = (ty1 - ty0) / 2 * (1 - (cx - tx0) / (tx1 - tx0)) if tx0 <= cx <= tx1 else -1
            if half >= 0 and abs(cy - mid) <= half:
                px.append((255, 255, 255, 255))
            else:
                px.append((74, 138, 46, 255))  # BGRA of the accent green
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, size * size * 4, 0, 0, 0, 0)
    xor = b"".join(struct.pack("BBBB", *p) for p in px)
    row = ((size + 31) // 32) * 4
    andmask = bytes(row * size)  # alpha carries transparency
    return header + xor + andmask


def main(path):
    sizes = [16, 20, 24, 32, 40, 48, 64]
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    out += b"".join(images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
