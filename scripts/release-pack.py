#!/usr/bin/env python3
"""Deterministic release archives and texts: the same inputs give the same bytes on every run
and in every directory (entries sorted, fixed times, owners and modes, no build paths).

  release-pack.py zip OUT DIR EPOCH     zip of DIR, entries under DIR's own name
  release-pack.py tar OUT DIR EPOCH     tar.gz of DIR, the same way
  release-pack.py text IN OUT [--crlf] [--bom] [NAME=VALUE...]
                                        copy of a UTF-8 text with @NAME@ replaced
  release-pack.py deb-size DIR          dpkg's Installed-Size of a staged package (KiB)
  release-pack.py diff A B              names the members in which two zips or tarballs differ"""

import gzip
import io
import os
import re
import sys
import tarfile
import time
import zipfile
from pathlib import Path


def entries(top: Path):
    """(archive name, path, is_dir, mode) under top's own name, sorted by name."""
    out = [(top.name + "/", top, True, 0o755)]
    for p in top.rglob("*"):
        rel = top.name + "/" + p.relative_to(top).as_posix()
        if p.is_dir():
            out.append((rel + "/", p, True, 0o755))
        else:
            out.append((rel, p, False, 0o755 if os.access(p, os.X_OK) else 0o644))
    return sorted(out)


def make_zip(out, top, epoch):
    # Zip times are local DOS times from 1980 on; the epoch's UTC fields are written as they are.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(out, "w") as z:
        for name, path, is_dir, mode in entries(top):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # Unix, so that the modes below count
            info.external_attr = ((0o040000 if is_dir else 0o100000) | mode) << 16
            if is_dir:
                info.external_attr |= 0x10  # MS-DOS directory flag
                z.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, path.read_bytes(), compresslevel=9)


def make_tar(out, top, epoch):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, path, is_dir, mode in entries(top):
            info = tarfile.TarInfo(name.rstrip("/"))
            info.mtime = epoch
            info.mode = mode
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if is_dir:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                data = path.read_bytes()
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    with open(out, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=epoch, compresslevel=9) as g:
            g.write(raw.getvalue())


def make_text(src, dst, args):
    crlf = "--crlf" in args
    bom = "--bom" in args
    text = Path(src).read_text(encoding="utf-8")
    for a in args:
        if "=" in a:
            name, _, value = a.partition("=")
            text = text.replace("@%s@" % name, value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        sys.exit("%s: placeholders left unfilled: %s" % (src, " ".join(sorted(set(left)))))
    text = text.replace("\r\n", "\n")
    if crlf:
        text = text.replace("\n", "\r\n")
    Path(dst).write_bytes((b"\xef\xbb\xbf" if bom else b"") + text.encode("utf-8"))


def deb_size(top):
    # As dpkg-gencontrol counts: each file's size rounded up to KiB, and 1 KiB per other entry.
    total = 0
    for p in Path(top).rglob("*"):
        if "DEBIAN" in p.relative_to(top).parts:
            continue
        total += (p.stat().st_size + 1023) // 1024 if p.is_file() and not p.is_symlink() else 1
    print(total)


def members(path):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            return {i.filename: (z.read(i), i.date_time, i.external_attr) for i in z.infolist()}
    with tarfile.open(path) as t:
        return {m.name: (t.extractfile(m).read() if m.isfile() else b"", m.mtime, m.mode)
                for m in t.getmembers()}


def diff(a, b):
    ma, mb = members(a), members(b)
    for name in sorted(set(ma) | set(mb)):
        if ma.get(name) != mb.get(name):
            print("  differs: %s" % name)


def main():
    cmd, *rest = sys.argv[1:]
    if cmd == "zip":
        make_zip(rest[0], Path(rest[1]), int(rest[2]))
    elif cmd == "tar":
        make_tar(rest[0], Path(rest[1]), int(rest[2]))
    elif cmd == "text":
        make_text(rest[0], rest[1], rest[2:])
    elif cmd == "deb-size":
        deb_size(rest[0])
    elif cmd == "diff":
        diff(rest[0], rest[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
