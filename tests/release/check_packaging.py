#!/usr/bin/env python3
"""The service's packaging as it stands in the source tree, against the service just built: the
unit under systemd-analyze and in step with the defaults file, every option the defaults file
names known to the service, and the maintainer scripts' behaviour. The same checks run on the
built package in check_release.py; this one gives the answer in every ctest run.

Usage: check_packaging.py SERVICE_BINARY"""

import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import check_release as cr  # noqa: E402

PKG = HERE.parent.parent / "packaging"


def main():
    service = Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        root = tmp / "root"
        (root / "usr/bin").mkdir(parents=True)
        (root / "etc/default").mkdir(parents=True)
        (root / "usr/bin/ry-morvo-service").symlink_to(service)
        shutil.copy(PKG / "ry-morvo-service.default", root / "etc/default/ry-morvo-service")
        defaults = cr.env_file(root / "etc/default/ry-morvo-service")
        cr.check_unit(root, PKG / "ry-morvo-service.service", defaults, tmp)
        cr.check_options(root, defaults)
        cr.check_maintainer_scripts(PKG / "debian", tmp)
    for f in cr.failures:
        print("FAIL:", f)
    if cr.failures:
        sys.exit(1)
    print("ok: unit, defaults file and maintainer scripts")


if __name__ == "__main__":
    main()
