#!/usr/bin/env python3
"""Keeps the layers of the source tree: fails on an `#include "dir/..."` that goes up or sideways.

The folders of src/ are layers, bottom up; a file may include its own folder and the folders
below it, nothing else (a folder that is not in the table counts as a crossing too, so a new
folder must be given its place here). server/ (the test service) may use the client's base
layer and the process piece of its platform layer, nothing more.

Usage: check_layers.py ROOT        checks the tree at ROOT (the project folder)
       check_layers.py --self-test checks crafted trees in a temporary folder: a clean one must
                                   pass, and each crossing must be found
"""
import pathlib
import re
import sys
import tempfile

LAYERS = ["base", "platform", "run", "engine", "service", "results", "app"]

# Including folder -> what its files may include: a folder ("base") or one file
# ("platform/process.h"). "" stands for the files directly in src/ (main.cpp).
ALLOWED = {layer: {layer, *LAYERS[:i]} for i, layer in enumerate(LAYERS)}
ALLOWED[""] = set(LAYERS)
ALLOWED["server"] = {"server", "base", "platform/process.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"(([^"/]+)/[^"]*)"', re.M)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}


def sources(root, top):
    base = root / top
    if not base.is_dir():
        return []
    return sorted(p for p in base.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def crossings(root):
    """Every include that crosses the table, as "file:line: text" lines."""
    found = []
    for top in ("src", "server"):
        for path in sources(root, top):
            rel = path.relative_to(root / top)
            if top == "server":
                folder = "server"
            else:
                folder = rel.parts[0] if len(rel.parts) > 1 else ""
            allowed = ALLOWED.get(folder)
            text = path.read_text(encoding="utf-8", errors="replace")
            for m in INCLUDE.finditer(text):
                target, target_folder = m.group(1), m.group(2)
                if allowed is not None and (target_folder in allowed or target in allowed):
                    continue
                line = text.count("\n", 0, m.start()) + 1
                where = path.relative_to(root).as_posix()
                if allowed is None:
                    why = "src/%s/ is no layer (add it to the table in tests/check_layers.py)" % folder
                else:
                    why = "%s may include only %s" % (folder or "src/", ", ".join(sorted(allowed)))
                found.append('%s:%d: #include "%s": %s' % (where, line, target, why))
    return found


def self_test():
    """A clean tree passes; each crafted crossing is reported, and only that one."""
    clean = {
        "src/main.cpp": '#include "app/a.h"\n',
        "src/base/b.h": "#pragma once\n",
        "src/platform/p.cpp": '#include "base/b.h"\n#include "platform/p.h"\n',
        "src/engine/e.cpp": '#include "run/r.h"\n#include "base/b.h"\n#include <asio.hpp>\n',
        "src/results/v.cpp": '#include "engine/e.h"\n#include "service/s.h"\n',
        "src/app/a.cpp": '#include "results/v.h"\n#include "app/printable_ranges.inc"\n',
        "server/x.cpp": '#include "server/y.h"\n#include "base/text.h"\n'
                        '#include "platform/process.h"\n',
    }
    crossing = {
        "up from base": ("src/base/c.cpp", '#include "engine/conn.h"\n'),
        "up from engine": ("src/engine/d.cpp", '  #  include "results/history.h"\n'),
        "sideways below": ("src/service/s.cpp", '#include "results/verdict.h"\n'),
        "a folder with no layer": ("src/control/o.cpp", '#include "base/b.h"\n'),
        "a layer that is gone": ("src/app/o.cpp", '#include "control/clock.h"\n'),
        "service into the client": ("server/z.cpp", '#include "engine/conn.h"\n'),
        "service into other platform code": ("server/w.cpp", '#include "platform/http.h"\n'),
    }
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in clean.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text, encoding="utf-8")
        found = crossings(root)
        if found:
            print("self-test: the clean tree was refused:\n  " + "\n  ".join(found))
            ok = False
        for name, (rel, text) in crossing.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
            found = crossings(root)
            if len(found) != 1 or not found[0].startswith(rel + ":1:"):
                print("self-test: %s (%s) gave %r" % (name, rel, found))
                ok = False
            path.unlink()
    print("self-test passed" if ok else "self-test FAILED")
    return 0 if ok else 1


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if argv[1] == "--self-test":
        return self_test()
    root = pathlib.Path(argv[1])
    if not (root / "src").is_dir():
        print("%s has no src/ folder" % root, file=sys.stderr)
        return 2
    found = crossings(root)
    for f in found:
        print(f)
    if found:
        print("%d include(s) cross the layers" % len(found))
        return 1
    print("no include crosses the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
