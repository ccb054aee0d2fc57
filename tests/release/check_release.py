#!/usr/bin/env python3
"""Checks the downloads that scripts/release wrote into DIST: the checksums, the exact contents of
the zip and the tarball, the Chinese guide (UTF-8, CRLF in the zip, in step with the texts the
program prints), the exe's resources and imports, the notices, and the Debian package (control
fields, contents, maintainer scripts, the unit under systemd-analyze, the defaults file against
the service's own option list, lintian).

Usage: check_release.py DIST VERSION"""

import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
import pe_resources as pe  # noqa: E402

failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
    return cond


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


# ---------------------------------------------------------------- texts the program prints


def c_literals(body):
    """String literals of a C++ fragment, adjacent ones joined as the compiler joins them."""
    out = []
    for m in re.finditer(r'"(?:[^"\\]|\\.)*"(?:\s*"(?:[^"\\]|\\.)*")*', body):
        out.append("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(0))))
    return out


def result_texts():
    """The conclusions and the rating labels and texts, from the code that prints them."""
    src = (ROOT / "src/results/verdict.cpp").read_text(encoding="utf-8")
    texts = []
    for fn in ("conclusionText", "rate"):
        m = re.search(r"\b%s\([^)]*\)\s*\{(.*?)\n\}" % fn, src, re.S)
        if expect(m, "verdict.cpp: no function %s" % fn):
            texts += [t for t in c_literals(m.group(1)) if t]
    expect(len(texts) == 5 + 8, "verdict.cpp: found %d conclusion and rating texts, not 13" % len(texts))
    return texts


def check_guide(raw, where, crlf, bom):
    expect(raw.startswith(b"\xef\xbb\xbf") == bom, "%s: byte-order mark %s" % (where, "missing" if bom else "present"))
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        expect(False, "%s: not valid UTF-8: %s" % (where, e))
        return ""
    if crlf:
        expect(b"\n" not in raw.replace(b"\r\n", b"") and b"\r" not in raw.replace(b"\r\n", b""),
               "%s: a line end that is not CRLF" % where)
        expect(raw.endswith(b"\r\n"), "%s: last line without CRLF" % where)
    else:
        expect(b"\r" not in raw, "%s: CR in a text with Unix line ends" % where)
    text = text.lstrip("\ufeff").replace("\r\n", "\n")
    expect("@" not in text, "%s: an unfilled placeholder" % where)
    for t in result_texts():
        expect(t in text, "%s does not explain the program's text %r" % (where, t))
    return text


# ---------------------------------------------------------------- archives


def check_readme(version):
    """The README's download names follow the version, as the release's file names do."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    named = set(re.findall(r"ry-morvo(?:-service_|-)(\d+\.\d+\.\d+)[-_]", text))
    expect(named == {version}, "README names release versions %s, the release is %s" % (sorted(named), version))


def check_sums(dist, names):
    lines = (dist / "SHA256SUMS").read_text().splitlines()
    listed = {}
    for line in lines:
        m = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
        if expect(m, "SHA256SUMS: malformed line %r" % line):
            listed[m.group(2)] = m.group(1)
    expect(sorted(listed) == sorted(names), "SHA256SUMS lists %s, want %s" % (sorted(listed), sorted(names)))
    for name, digest in listed.items():
        path = dist / name
        if expect(path.is_file(), "SHA256SUMS names %s, which is not in dist" % name):
            expect(hashlib.sha256(path.read_bytes()).hexdigest() == digest, "checksum of %s does not match" % name)
    expect(sorted(p.name for p in dist.iterdir()) == sorted(names + ["SHA256SUMS"]),
           "dist holds %s" % sorted(p.name for p in dist.iterdir()))


def check_zip(path, version, tmp, epoch):
    top = "ry-morvo-%s-windows-amd64/" % version
    want = [top, top + "README.zh-CN.txt", top + "THIRD-PARTY-NOTICES.txt", top + "ry-morvo.exe"]
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        expect(names == sorted(want), "zip holds %s, want %s" % (names, sorted(want)))
        expect(z.testzip() is None, "zip: a member fails its CRC")
        if not set(want) <= set(names):
            return
        check_guide(z.read(top + "README.zh-CN.txt"), "zip guide", crlf=True, bom=True)
        notices = z.read(top + "THIRD-PARTY-NOTICES.txt")
        exe = z.read(top + "ry-morvo.exe")
    expect(b"\n" not in notices.replace(b"\r\n", b""), "zip notices: a line end that is not CRLF")
    exe_path = tmp / "ry-morvo.exe"
    exe_path.write_bytes(exe)
    r = run([sys.executable, str(HERE / "check_exe.py"), str(exe_path), version, "--epoch", str(epoch)])
    expect(r.returncode == 0, "exe in the zip: %s" % (r.stdout + r.stderr).strip())
    image = pe.PEFile(exe)
    expect(not any(s[0] in (".symtab", ".debug_info") or s[0].startswith(".debug") for s in image.sections),
           "exe in the zip is not stripped: %s" % [s[0] for s in image.sections])
    # Everything but Windows' own DLLs is linked in: a download must run on its own.
    foreign = [d for d in image.imports() if re.match(r"(lib|zlib|msvcp|vcruntime)", d, re.I)]
    expect(not foreign, "exe imports DLLs that Windows does not have: %s" % foreign)
    # The notices name what the build really put in (see release-notices.py); check them
    # against evidence in the program itself.
    text = notices.decode("utf-8")
    head = text.replace("\r\n", "\n").split("\n" + "-" * 78)[0]  # the list, before the texts
    listed = set(re.findall(r"^\d+\. (\S+) \S+: ", head, re.M))
    for pkg, why in (("g++-mingw-w64-x86-64-posix", "libstdc++ is linked statically"),
                     ("mingw-w64-x86-64-dev", "the runtime and winpthreads are linked statically"),
                     ("libasio-dev", "the network code is Asio"),
                     ("nlohmann-json3-dev", "the JSON code is nlohmann-json")):
        expect(pkg in listed, "zip notices lack %s (%s): %s" % (pkg, why, sorted(listed)))
    if re.search(rb"inflate \d+\.\d+(\.\d+)* Copyright", exe):
        expect("libz-mingw-w64-dev" in listed, "exe holds zlib's inflate but the notices lack zlib")


def check_tar(path, version):
    top = "ry-morvo-%s-linux-amd64" % version
    want = {top: 0o755, top + "/README.md": 0o644, top + "/README.zh-CN.txt": 0o644,
            top + "/THIRD-PARTY-NOTICES.txt": 0o644, top + "/ry-morvo": 0o755,
            top + "/ry-morvo-service": 0o755}
    with tarfile.open(path) as t:
        members = t.getmembers()
        names = [m.name for m in members]
        expect(names == sorted(want), "tarball holds %s, want %s" % (names, sorted(want)))
        for m in members:
            expect(m.uid == 0 and m.gid == 0, "tarball: %s not owned by 0:0" % m.name)
            expect(m.mode == want.get(m.name, m.mode), "tarball: %s has mode %o" % (m.name, m.mode))
        times = {m.mtime for m in members}
        expect(len(times) == 1, "tarball: entries with different times")
        for name in ("ry-morvo", "ry-morvo-service"):
            if top + "/" + name in names:
                data = t.extractfile(top + "/" + name).read()
                expect(data[:4] == b"\x7fELF" and data[18:20] == b"\x3e\x00",
                       "tarball: %s is not an x86-64 ELF program" % name)
        if top + "/README.zh-CN.txt" in names:
            check_guide(t.extractfile(top + "/README.zh-CN.txt").read(), "tarball guide", crlf=False, bom=False)
    with open(path, "rb") as f:
        head = f.read(10)
    expect(head[3] & 0x08 == 0, "tarball: gzip header holds a file name")
    return min(times)


# ---------------------------------------------------------------- Debian package


def env_file(path):
    """Variables of a systemd EnvironmentFile (the subset this package uses: NAME="value")."""
    out = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r'([A-Z_][A-Z0-9_]*)="([^"\\]*)"', line)
        if expect(m, "defaults file: line %r is not NAME=\"value\"" % line):
            out[m.group(1)] = m.group(2)
    return out


def unit_values(text):
    values = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, _, value = line.partition("=")
            values.setdefault(key.strip(), []).append(value.strip())
    return values


def seconds(text):
    m = re.fullmatch(r"(\d+)(s|min)?", text)
    return int(m.group(1)) * (60 if m.group(2) == "min" else 1) if m else None


def check_unit(root, unit_path, defaults, tmp):
    text = unit_path.read_text()
    u = unit_values(text)
    exec_start = u.get("ExecStart", [""])[0].split()
    expect(exec_start[:1] == ["/usr/bin/ry-morvo-service"], "ExecStart runs %r" % exec_start[:1])
    expect(u.get("EnvironmentFile") == ["-/etc/default/ry-morvo-service"], "EnvironmentFile %r" % u.get("EnvironmentFile"))
    used = {w[1:] for w in exec_start[1:] if w.startswith("$")}
    expect(used == set(defaults), "ExecStart uses %s, the defaults file sets %s" % (sorted(used), sorted(defaults)))
    expect(u.get("User") == ["ry-morvo"], "unit User %r" % u.get("User"))

    # Stopping drains: systemd must not kill before the drain time is over.
    opts = " ".join(defaults.values()).split()
    drain = int(opts[opts.index("--drain-sec") + 1]) if "--drain-sec" in opts else 120
    stop = seconds(u.get("TimeoutStopSec", ["?"])[0])
    expect(stop is not None and stop > drain, "TimeoutStopSec %r does not exceed the drain time %d s" % (stop, drain))
    nofile = u.get("LimitNOFILE", ["0"])[0]
    expect(nofile.isdigit() and int(nofile) >= 20000 + 1000,
           "LimitNOFILE %r does not hold one full test of 20,000 connections" % nofile)

    if shutil.which("systemd-analyze"):
        # verify looks for the programs the unit runs: point ExecStart at the packaged binary.
        probe = tmp / "ry-morvo-service.service"
        probe.write_text(text.replace("ExecStart=/usr/bin/ry-morvo-service",
                                      "ExecStart=%s/usr/bin/ry-morvo-service" % root))
        r = run(["systemd-analyze", "verify", str(probe)])
        expect(r.returncode == 0 and not (r.stdout + r.stderr).strip(),
               "systemd-analyze verify: %s" % (r.stdout + r.stderr).strip())
        r = run(["systemd-analyze", "security", "--offline=yes", "--threshold=30", "--no-pager", str(probe)])
        expect(r.returncode == 0, "systemd-analyze security rates the unit above 3.0:\n%s" % r.stdout[-1500:])
    else:
        print("note: no systemd-analyze here; the unit's syntax is not verified")


def check_options(root, defaults):
    """Every option the package passes (or documents) is one the packaged service knows."""
    binary = root / "usr/bin/ry-morvo-service"
    r = run([str(binary), "--help"])
    known = set(re.findall(r"--[a-z][a-z0-9-]*", r.stdout + r.stderr))
    text = (root / "etc/default/ry-morvo-service").read_text()
    given = set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", " ".join(defaults.values())))
    documented = set(re.findall(r"^#\s+(--[a-z][a-z0-9-]*)", text, re.M))
    for opt in sorted(given | documented):
        expect(opt in known, "the defaults file uses %s, which ry-morvo-service --help does not list" % opt)


STUB = """#!/bin/sh
echo "${0##*/} $*" >> "$LOG"
case "${0##*/} $1" in
  "getent passwd") [ -n "$USER_EXISTS" ] && echo "ry-morvo:x:998:998::/var/lib/ry-morvo-service:/usr/sbin/nologin" && exit 0; exit 2 ;;
  "dpkg-statoverride --list") exit 1 ;;
esac
exit 0
"""


def maintainer(script, args, tmp, user_exists=False, systemd_running=False):
    """Runs a maintainer script against stub commands; returns the commands it ran."""
    stubs = tmp / "stubs"
    shutil.rmtree(stubs, ignore_errors=True)
    stubs.mkdir()
    names = ["getent", "adduser", "systemctl", "deb-systemd-helper", "deb-systemd-invoke",
             "dpkg-statoverride", "chgrp", "chmod"]
    for name in names:
        (stubs / name).write_text(STUB)
        (stubs / name).chmod(0o755)
    (stubs / "rm").symlink_to(shutil.which("rm"))  # real: purge must really delete
    droot = tmp / "droot"
    shutil.rmtree(droot, ignore_errors=True)
    (droot / "etc/ry-morvo-service").mkdir(parents=True)
    (droot / "var/lib/ry-morvo-service").mkdir(parents=True)
    if systemd_running:
        (droot / "run/systemd/system").mkdir(parents=True)
    log = tmp / "calls.log"
    log.write_text("")
    env = {"PATH": str(stubs), "LOG": str(log), "DPKG_ROOT": str(droot),
           "USER_EXISTS": "1" if user_exists else ""}
    r = subprocess.run(["/bin/sh", str(script)] + args, env=env, capture_output=True, text=True, timeout=60)
    expect(r.returncode == 0, "%s %s exited %d: %s" % (script.name, args, r.returncode, r.stderr))
    return log.read_text().splitlines(), droot


def check_maintainer_scripts(control_dir, tmp):
    post = control_dir / "postinst"
    calls, _ = maintainer(post, ["configure", ""], tmp)
    expect(any(c.startswith("adduser --system") and c.endswith(" ry-morvo") for c in calls),
           "first install does not create the system user: %s" % calls)
    expect("deb-systemd-helper enable ry-morvo-service.service" in calls, "first install does not enable the unit: %s" % calls)
    expect("chgrp ry-morvo %s/etc/ry-morvo-service" % (tmp / "droot") in calls,
           "the certificate folder is not given to group ry-morvo: %s" % calls)
    expect(not any("daemon-reload" in c for c in calls), "daemon-reload without a running systemd: %s" % calls)

    calls, _ = maintainer(post, ["configure", "1.1.0"], tmp, user_exists=True, systemd_running=True)
    expect(not any(c.startswith("adduser") for c in calls), "upgrade creates the user again: %s" % calls)
    expect("systemctl --system daemon-reload" in calls, "no daemon-reload under a running systemd: %s" % calls)


    for args, kw in ((["configure", ""], {}), (["configure", "1.1.0"], {"user_exists": True, "systemd_running": True})):
        calls, _ = maintainer(post, args, tmp, **kw)
        started = [c for c in calls
                   if {"start", "restart", "try-restart", "reload-or-restart", "--now"} & set(c.split())]
        expect(not started, "postinst %s starts the service: %s" % (args, started))

    calls, _ = maintainer(control_dir / "prerm", ["remove"], tmp, systemd_running=True)
    expect("deb-systemd-invoke stop ry-morvo-service.service" in calls, "prerm remove does not stop the service: %s" % calls)
    _, droot = maintainer(control_dir / "postrm", ["remove"], tmp)
    expect((droot / "var/lib/ry-morvo-service").is_dir(), "postrm remove deletes the service's state")
    calls, droot = maintainer(control_dir / "postrm", ["purge"], tmp)
    expect(not (droot / "var/lib/ry-morvo-service").exists(), "postrm purge keeps the service's state")
    expect("deb-systemd-helper purge ry-morvo-service.service" in calls, "postrm purge does not forget the unit: %s" % calls)


def check_deb(path, version, tmp):
    fields = {}
    r = run(["dpkg-deb", "--field", str(path)])
    for line in r.stdout.splitlines():
        if ":" in line and not line.startswith(" "):
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    for key, want in (("Package", "ry-morvo-service"), ("Version", version), ("Architecture", "amd64"),
                      ("Section", "net"), ("Priority", "optional")):
        expect(fields.get(key) == want, "deb %s is %r, want %r" % (key, fields.get(key), want))
    depends = [d.strip().split()[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    for dep in ("adduser", "libc6", "libstdc++6"):
        expect(dep in depends, "deb Depends lacks %s: %s" % (dep, fields.get("Depends")))
    expect(fields.get("Installed-Size", "").isdigit(), "deb Installed-Size %r" % fields.get("Installed-Size"))
    expect(fields.get("Maintainer") and fields.get("Description"), "deb lacks Maintainer or Description")

    r = run(["dpkg-deb", "--contents", str(path)])
    listing = {}
    for line in r.stdout.splitlines():
        perm, owner, _size, _date, _time, name = line.split(None, 5)
        listing[name.split(" -> ")[0]] = (perm, owner)
    want = {
        "./usr/bin/ry-morvo-service": "-rwxr-xr-x",
        "./lib/systemd/system/ry-morvo-service.service": "-rw-r--r--",
        "./etc/default/ry-morvo-service": "-rw-r--r--",
        "./etc/ry-morvo-service/": "drwxr-xr-x",
        "./usr/share/doc/ry-morvo-service/copyright": "-rw-r--r--",
        "./usr/share/doc/ry-morvo-service/changelog.gz": "-rw-r--r--",
        "./usr/share/doc/ry-morvo-service/README.Debian": "-rw-r--r--",
    }
    files = {n: p for n, p in listing.items() if not n.endswith("/") or n in want}
    expect(sorted(files) == sorted(want), "deb holds %s, want %s" % (sorted(files), sorted(want)))
    for name, perm in want.items():
        got = listing.get(name)
        expect(got == (perm, "root/root"), "deb: %s is %r, want %s root/root" % (name, got, perm))

    root, control = tmp / "root", tmp / "control"
    run(["dpkg-deb", "-x", str(path), str(root)])
    run(["dpkg-deb", "-e", str(path), str(control)])
    expect((control / "conffiles").read_text().split() == ["/etc/default/ry-morvo-service"],
           "conffiles: %r" % (control / "conffiles").read_text())
    defaults = env_file(root / "etc/default/ry-morvo-service")
    check_unit(root, root / "lib/systemd/system/ry-morvo-service.service", defaults, tmp)
    check_options(root, defaults)
    check_maintainer_scripts(control, tmp)

    if shutil.which("lintian"):
        r = run(["lintian", "--no-tag-display-limit", str(path)])
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        expect(not errors, "lintian errors:\n" + "\n".join(errors))
        for line in r.stdout.splitlines():
            print("lintian:", line)
    else:
        print("note: no lintian here; the package is not linted")


def main():
    dist, version = Path(sys.argv[1]), sys.argv[2]
    zip_name = "ry-morvo-%s-windows-amd64.zip" % version
    tar_name = "ry-morvo-%s-linux-amd64.tar.gz" % version
    deb_name = "ry-morvo-service_%s_amd64.deb" % version
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        check_sums(dist, [zip_name, tar_name, deb_name])
        check_readme(version)
        # The tarball's entries carry the release's SOURCE_DATE_EPOCH; the exe's link time too.
        epoch = check_tar(dist / tar_name, version) if (dist / tar_name).is_file() else 0
        if (dist / zip_name).is_file():
            check_zip(dist / zip_name, version, tmp, epoch)
        if (dist / deb_name).is_file():
            (tmp / "deb").mkdir()
            check_deb(dist / deb_name, version, tmp / "deb")
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok: %s holds the %s release as it should" % (dist, version))


if __name__ == "__main__":
    main()
