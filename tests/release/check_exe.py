#!/usr/bin/env python3
"""Checks that a built ry-morvo.exe carries what Windows shows and obeys: the version resource
(fixed and string parts, Chinese and English) and the application manifest, read from the PE
file itself. With --probe, also asks Windows' own version API (a probe program run under Wine)
and requires the same answers.

Usage: check_exe.py EXE VERSION [--epoch SECONDS] [--probe PROBE_EXE -- EMULATOR...]
--epoch: the link time the header must hold (a release links with SOURCE_DATE_EPOCH); without
it, none (0)."""

import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pe_resources as pe  # noqa: E402

WIN10_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ZH, EN = "080404b0", "040904b0"
NS = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
      "c": "urn:schemas-microsoft-com:compatibility.v1",
      "ws": "http://schemas.microsoft.com/SMI/2019/WindowsSettings"}

failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


def has_cjk(text):
    return any("\u4e00" <= ch <= "\u9fff" for ch in text)


def check_strings(table, name, version):
    expect(table is not None, "no string table %s" % name)
    if table is None:
        return
    for key, want in (("ProductName", "ry-morvo"), ("FileVersion", version),
                      ("ProductVersion", version), ("OriginalFilename", "ry-morvo.exe"),
                      ("InternalName", "ry-morvo")):
        expect(table.get(key) == want, "%s %s is %r, want %r" % (name, key, table.get(key), want))
    desc = table.get("FileDescription", "")
    expect("CGNAT" in desc, "%s FileDescription %r does not say what the program tests" % (name, desc))
    return desc


def check_manifest(text, quad):
    root = ET.fromstring(text)
    ident = root.find("v1:assemblyIdentity", NS)
    expect(ident is not None and ident.get("version") == quad
           and ident.get("processorArchitecture") == "amd64",
           "assemblyIdentity %r" % (ident.attrib if ident is not None else None))
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", NS)
    expect(level is not None and level.get("level") == "asInvoker"
           and level.get("uiAccess", "false") == "false",
           "requestedExecutionLevel %r" % (level.attrib if level is not None else None))
    oses = [e.get("Id", "").lower() for e in root.findall("c:compatibility/c:application/c:supportedOS", NS)]
    expect(WIN10_11 in oses, "supportedOS lacks Windows 10/11: %r" % oses)
    acp = root.find("v3:application/v3:windowsSettings/ws:activeCodePage", NS)
    expect(acp is not None and acp.text == "UTF-8", "activeCodePage is %r" % (None if acp is None else acp.text))


def probe(probe_exe, exe, emulator):
    """Key=value lines from the probe, which reads the file through Windows' version API."""
    out = subprocess.run(emulator + [probe_exe, exe], capture_output=True, timeout=120)
    expect(out.returncode == 0, "probe exited %d: %r" % (out.returncode, out.stderr[-500:]))
    values = {}
    for line in out.stdout.decode("utf-8").splitlines():
        key, _, value = line.rstrip("\r").partition("=")
        values[key] = value
    return values


def main():
    args = sys.argv[1:]
    emulator = []
    if "--" in args:
        emulator = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    probe_exe = None
    if "--probe" in args:
        i = args.index("--probe")
        probe_exe = args[i + 1]
        del args[i:i + 2]
    epoch = 0
    if "--epoch" in args:
        i = args.index("--epoch")
        epoch = int(args[i + 1])
        del args[i:i + 2]
    exe, version = args
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", version)
    if not m:
        sys.exit("version %r is not MAJOR.MINOR.PATCH" % version)
    quad_t = tuple(int(x) for x in m.groups()) + (0,)
    quad = ".".join(map(str, quad_t))

    image = pe.read(exe)
    expect(image.machine == 0x8664, "machine 0x%x is not x86-64" % image.machine)
    expect(image.subsystem == 3, "subsystem %d is not the console" % image.subsystem)
    # A link time taken from the clock would make every build differ.
    expect(image.timestamp == epoch, "link time %d in the header, want %d" % (image.timestamp, epoch))
    res = image.resources()

    manifests = [v for (t, _, _), v in res.items() if t == pe.RT_MANIFEST]
    expect([n for (t, n, _) in res if t == pe.RT_MANIFEST] == [1], "manifest ids %r, want [1]"
           % [n for (t, n, _) in res if t == pe.RT_MANIFEST])
    if manifests:
        check_manifest(manifests[0].decode("utf-8"), quad)

    versions = [v for (t, _, _), v in res.items() if t == pe.RT_VERSION]
    expect(len(versions) == 1, "%d version resources" % len(versions))
    if versions:
        info = pe.version_info(versions[0])
        expect(info["file_version"] == quad_t, "fixed file version %r" % (info["file_version"],))
        expect(info["product_version"] == quad_t, "fixed product version %r" % (info["product_version"],))
        expect(info["file_type"] == 1, "file type %d is not an application" % info["file_type"])
        expect(info["file_os"] == 0x40004, "file OS 0x%x" % info["file_os"])
        zh = check_strings(info["strings"].get(ZH), "Chinese", version)
        en = check_strings(info["strings"].get(EN), "English", version)
        expect(zh is not None and has_cjk(zh), "Chinese description %r holds no Chinese" % zh)
        expect(en is not None and en.isascii(), "English description %r is not plain English" % en)
        expect(set(info["translations"]) == {(0x0804, 1200), (0x0409, 1200)},
               "translations %r" % info["translations"])

        if probe_exe:
            got = probe(probe_exe, exe, emulator)
            want = {"FixedFileVersion": quad, "FixedProductVersion": quad,
                    "Translations": "0804:1200,0409:1200"}
            for table, tkey in (("zh", ZH), ("en", EN)):
                for key, value in info["strings"].get(tkey, {}).items():
                    want["%s.%s" % (table, key)] = value
            want["Manifest"] = manifests[0].decode("utf-8").strip() if manifests else ""
            got["Manifest"] = got.get("Manifest", "").replace("\\n", "\n").strip()
            for key, value in want.items():
                expect(got.get(key) == value, "Windows reads %s as %r, want %r"
                       % (key, got.get(key), value))

    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok: %s is ry-morvo %s with its manifest" % (exe, version))


if __name__ == "__main__":
    main()
