#!/usr/bin/env python3
"""Writes the licence notices of what a release build really contains: the static libraries the
linker pulled in (from its link map) and the header-only libraries the compiler read (from the
dependency files in the build tree). The texts are the Debian copyright files of the packages
that provided them, so they match the exact library versions used.

Usage: release-notices.py --title TEXT --build DIR [--map FILE] [--exclude DIR]... OUT"""

import argparse
import hashlib
import os
import re
import subprocess
import sys
from pathlib import Path

# Libraries whose code is compiled into our objects from their headers alone. Headers of other
# packages (the C library, libcurl, OpenSSL, ...) belong to libraries linked dynamically, which
# the release does not ship.
HEADER_LIBRARIES = {"libasio-dev", "nlohmann-json3-dev", "libboost1.81-dev", "libcpp-httplib-dev"}
# Copyright files too large to ship whole: only their standalone licence paragraph.
LICENCE_ONLY = {"libboost1.81-dev": "BSL-1.0"}


def owners(paths):
    """{package: sorted paths} for files that a Debian package installed."""
    found = {}
    paths = sorted(set(paths))
    for i in range(0, len(paths), 200):
        batch = paths[i:i + 200]
        out = subprocess.run(["dpkg-query", "-S"] + batch, capture_output=True, text=True)
        for line in out.stdout.splitlines():
            pkgs, _, path = line.partition(": ")
            if path in batch:
                for pkg in pkgs.split(", "):
                    found.setdefault(pkg.split(":")[0], set()).add(path)
    return {k: sorted(v) for k, v in found.items()}


def real(path):
    try:
        return os.path.realpath(path)
    except OSError:
        return path


def linked_files(map_file):
    """Archives and objects the linker loaded, from a GNU ld link map."""
    files = set()
    text = Path(map_file).read_text(errors="replace")
    # Relative paths are the build tree's own archives (CMake's objects.a and ours).
    for m in re.finditer(r"(?<!\S)(/[^\s()]+\.a)\(", text):
        files.add(real(m.group(1)))
    for m in re.finditer(r"^LOAD (/\S+\.o)$", text, re.M):
        files.add(real(m.group(1)))
    return files


def included_headers(build_dir):
    headers = set()
    for dep in Path(build_dir).rglob("*.d"):
        for tok in re.split(r"\s+", dep.read_text(errors="replace").replace("\\\n", " ")):
            tok = tok.rstrip(":")
            if tok.startswith("/"):
                headers.add(real(tok))
    return headers


def copyright_text(pkg):
    doc = Path("/usr/share/doc") / pkg / "copyright"
    text = doc.read_text(encoding="utf-8", errors="replace")
    licence = LICENCE_ONLY.get(pkg)
    if licence:
        for para in re.split(r"\n\s*\n", text):
            if para.startswith("License: " + licence):
                return para.strip() + "\n"
        sys.exit("no standalone %s paragraph in %s" % (licence, doc))
    return text if text.endswith("\n") else text + "\n"


def version(pkg):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True)
    return out.stdout.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--title", required=True)
    ap.add_argument("--build", action="append", default=[], required=True)
    ap.add_argument("--map", action="append", default=[])
    ap.add_argument("--exclude", action="append", default=[])
    ap.add_argument("out")
    a = ap.parse_args()
    excluded = [real(d) + "/" for d in a.exclude + a.build]

    parts = {}  # package -> what it contributes
    linked = {f for m in a.map for f in linked_files(m)}
    linked = {f for f in linked if not any(f.startswith(d) for d in excluded)}
    by_pkg = owners(linked)
    unowned = linked - {p for ps in by_pkg.values() for p in ps}
    if unowned:
        sys.exit("linked files that no package provides (no notice known): %s" % sorted(unowned))
    for pkg, files in by_pkg.items():
        names = sorted({os.path.basename(f) for f in files})
        parts[pkg] = "linked statically: " + ", ".join(names)
    headers = {h for b in a.build for h in included_headers(b)}
    headers = {h for h in headers if not any(h.startswith(d) for d in excluded)}
    for pkg in owners(headers):
        if pkg in HEADER_LIBRARIES and pkg not in parts:
            parts[pkg] = "compiled in from its headers"

    # Packages built from one source often share one copyright file: print each text once.
    groups = {}
    for pkg in sorted(parts):
        text = copyright_text(pkg)
        groups.setdefault(hashlib.sha256(text.encode()).hexdigest(), (text, []))[1].append(pkg)

    out = [a.title, "=" * len(a.title), "",
           "This program contains code from the components below, each under its own licence.",
           "The list comes from the link map and the compiler's dependency files of this build;",
           "the texts are the Debian copyright files of the packages that provided the code.", ""]
    ordered = sorted(groups.values(), key=lambda g: g[1][0])
    for n, (_, pkgs) in enumerate(ordered, 1):
        for pkg in pkgs:
            out.append("%d. %s %s: %s" % (n, pkg, version(pkg), parts[pkg]))
    for n, (text, pkgs) in enumerate(ordered, 1):
        out += ["", "-" * 78, "%d. %s" % (n, ", ".join(pkgs)), "-" * 78, "", text.rstrip("\n")]
    Path(a.out).write_text("\n".join(out) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
