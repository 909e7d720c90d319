#!/usr/bin/env python3
"""Sets, in place, the FileDescription of a Windows program's version information to a text no
longer than the one it holds: the installer's makensis gives the installer and its uninstaller
one version information, holding the uninstaller's description, and the installer's own is
written over it here (its !finalize, before the signature).

    windows-describe.py FILE TEXT

The rest of the file stays as it was: the value keeps its place and its room, the text is
followed by as many NUL characters as the old one filled, and only the value's length field
changes, and then the NSIS installer's own integrity check (the CRC-32 of everything after the
first 512 bytes, in the file's last four) is written again. Fails, changing nothing, when the
file has no such value, the text does not fit, or the file does not end with that check (it is
no unsigned NSIS installer)."""
import struct
import sys
import zlib

import pefile

RT_VERSION = 16
KEY = "FileDescription"


def version_blocks(pe):
    """(file offset, size) of every RT_VERSION resource."""
    out = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return out
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != RT_VERSION:
            continue
        for name in kind.directory.entries:
            for lang in name.directory.entries:
                data = lang.data.struct
                out.append((pe.get_offset_from_rva(data.OffsetToData), data.Size))
    return out


def set_description(data, start, size, text):
    """The String structures of one VS_VERSIONINFO block (from `start`, `size` bytes): the
    first whose key is FileDescription gets `text`. Returns the new bytes or raises."""
    block = data[start:start + size]
    key = (KEY + "\0").encode("utf-16-le")
    at = block.find(key)
    if at < 6:
        raise ValueError("no FileDescription in the version information")
    string = at - 6
    length, value_length, kind = struct.unpack_from("<HHH", block, string)
    if kind != 1:
        raise ValueError("FileDescription is not a text value")
    value = at + len(key)
    value += (-value) % 4  # the value starts on a 32-bit boundary of the block
    room = value_length  # in UTF-16 units, its NUL included
    new = text.encode("utf-16-le")
    if len(new) // 2 + 1 > room or value + room * 2 > string + length:
        raise ValueError(f"{text!r} is longer than the description it replaces")
    old = block[value:value + room * 2].decode("utf-16-le").rstrip("\0")
    patched = bytearray(data)
    base = start + value
    patched[base:base + room * 2] = new + b"\0" * (room * 2 - len(new))
    struct.pack_into("<H", patched, start + string + 2, len(new) // 2 + 1)
    return bytes(patched), old


def main(argv):
    if len(argv) != 3:
        print("usage: windows-describe.py FILE TEXT", file=sys.stderr)
        return 2
    path, text = argv[1], argv[2]
    with open(path, "rb") as f:
        data = f.read()
    try:
        if len(data) < 516 or struct.unpack("<I", data[-4:])[0] != zlib.crc32(data[512:-4]):
            raise ValueError("no NSIS integrity check at its end")
        pe = pefile.PE(data=data, fast_load=False)
        blocks = version_blocks(pe)
        pe.close()
        if len(blocks) != 1:
            raise ValueError(f"{len(blocks)} version resources, not one")
        patched, _old = set_description(data, *blocks[0], text)
        patched = patched[:-4] + struct.pack("<I", zlib.crc32(patched[512:-4]))
    except (ValueError, pefile.PEFormatError) as error:
        print(f"windows-describe.py: {path}: {error}", file=sys.stderr)
        return 1
    with open(path, "r+b") as f:
        f.write(patched)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
