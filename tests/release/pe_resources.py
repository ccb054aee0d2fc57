"""Reads the resources of a PE (Windows) executable: the resource tree, the version information
(VS_VERSIONINFO) and the application manifest. Standard library only, so that the release
checks run wherever Python does."""

import struct

RT_VERSION = 16
RT_MANIFEST = 24


class PEError(Exception):
    pass


class PEFile:
    def __init__(self, data: bytes):
        self.data = data
        if data[:2] != b"MZ":
            raise PEError("no MZ header")
        (pe_off,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe_off:pe_off + 4] != b"PE\0\0":
            raise PEError("no PE signature")
        coff = pe_off + 4
        (self.machine, nsections, self.timestamp, _, _, opt_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        opt = coff + 20
        (magic,) = struct.unpack_from("<H", data, opt)
        if magic != 0x20B:
            raise PEError("not a PE32+ (64-bit) image")
        (self.subsystem,) = struct.unpack_from("<H", data, opt + 68)
        (self.checksum,) = struct.unpack_from("<I", data, opt + 64)
        (ndirs,) = struct.unpack_from("<I", data, opt + 108)
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        sec = opt + opt_size
        for i in range(nsections):
            name, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, sec + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"),
                                  vaddr, max(vsize, rawsize), rawptr, rawsize))

    def offset(self, rva: int) -> int:
        for _, vaddr, size, rawptr, rawsize in self.sections:
            if vaddr <= rva < vaddr + size:
                if rva - vaddr >= rawsize:
                    raise PEError("RVA 0x%x lies in uninitialised data" % rva)
                return rawptr + rva - vaddr
        raise PEError("RVA 0x%x outside every section" % rva)

    def resources(self) -> dict:
        """{(type, name, language): bytes}; names given as strings stay strings."""
        if len(self.dirs) <= 2 or self.dirs[2][0] == 0:
            return {}
        base = self.offset(self.dirs[2][0])
        out = {}

        def entries(dir_off):
            _, _, _, _, nnamed, nids = struct.unpack_from("<IIHHHH", self.data, dir_off)
            for i in range(nnamed + nids):
                name, target = struct.unpack_from("<II", self.data, dir_off + 16 + 8 * i)
                if name & 0x80000000:
                    soff = base + (name & 0x7FFFFFFF)
                    (n,) = struct.unpack_from("<H", self.data, soff)
                    key = self.data[soff + 2:soff + 2 + 2 * n].decode("utf-16-le")
                else:
                    key = name
                yield key, bool(target & 0x80000000), target & 0x7FFFFFFF

        for rtype, is_dir, off in entries(base):
            if not is_dir:
                raise PEError("resource type without a directory")
            for rname, is_dir2, off2 in entries(base + off):
                if not is_dir2:
                    raise PEError("resource name without a directory")
                for lang, is_dir3, off3 in entries(base + off2):
                    if is_dir3:
                        raise PEError("resource language level holds a directory")
                    rva, size, _, _ = struct.unpack_from("<IIII", self.data, base + off3)
                    start = self.offset(rva)
                    out[(rtype, rname, lang)] = self.data[start:start + size]
        return out


    def imports(self) -> list:
        """Names of the DLLs the image imports from, in directory order."""
        if len(self.dirs) <= 1 or self.dirs[1][0] == 0:
            return []
        names = []
        off = self.offset(self.dirs[1][0])
        while True:
            desc = struct.unpack_from("<5I", self.data, off)
            if not any(desc):
                return names
            start = self.offset(desc[3])
            names.append(self.data[start:self.data.index(b"\0", start)].decode("ascii"))
            off += 20


def _align4(n: int) -> int:
    return (n + 3) & ~3


def _node(buf: bytes, off: int):
    """One node of the version tree: (key, wType, value bytes, children, end offset)."""
    length, value_len, vtype = struct.unpack_from("<HHH", buf, off)
    if length < 6 or off + length > len(buf):
        raise PEError("version node of length %d at %d overruns its block" % (length, off))
    end = off + length
    p = off + 6
    k = p
    while buf[k:k + 2] != b"\0\0":
        k += 2
        if k >= end:
            raise PEError("unterminated key in version node")
    key = buf[p:k].decode("utf-16-le")
    p = _align4(k + 2)
    nbytes = value_len * 2 if vtype == 1 else value_len
    value = buf[p:min(p + nbytes, end)]
    p = _align4(p + nbytes)
    children = []
    while p < end:
        child = _node(buf, p)
        children.append(child)
        p = _align4(child[4])
    return key, vtype, value, children, end


def version_info(block: bytes) -> dict:
    """Reads a VS_VERSIONINFO block into {'file_version', 'product_version' (4-tuples),
    'file_os', 'file_type', 'strings' ({table key: {name: text}}), 'translations' ([(lang,
    codepage)])}."""
    key, _, fixed, children, _ = _node(block, 0)
    if key != "VS_VERSION_INFO":
        raise PEError("version block key is %r" % key)
    if len(fixed) != 52:
        raise PEError("VS_FIXEDFILEINFO has %d bytes" % len(fixed))
    (sig, _, fv_ms, fv_ls, pv_ms, pv_ls, _, _, file_os, file_type, _, _, _) = \
        struct.unpack("<13I", fixed)
    if sig != 0xFEEF04BD:
        raise PEError("bad VS_FIXEDFILEINFO signature 0x%08x" % sig)
    quad = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    info = {"file_version": quad(fv_ms, fv_ls), "product_version": quad(pv_ms, pv_ls),
            "file_os": file_os, "file_type": file_type, "strings": {}, "translations": []}
    for ckey, _, _, grand, _ in children:
        if ckey == "StringFileInfo":
            for tkey, _, _, strings, _ in grand:
                table = info["strings"].setdefault(tkey.lower(), {})
                for skey, _, sval, _, _ in strings:
                    table[skey] = sval.decode("utf-16-le").rstrip("\0")
        elif ckey == "VarFileInfo":
            for vkey, _, vval, _, _ in grand:
                if vkey == "Translation":
                    words = struct.unpack("<%dH" % (len(vval) // 2), vval)
                    info["translations"] += list(zip(words[0::2], words[1::2]))
    return info


def read(path: str):
    with open(path, "rb") as f:
        return PEFile(f.read())
