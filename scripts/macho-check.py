#!/usr/bin/env python3
"""Checks macOS programs without a Mac: the slices of a Mach-O file (thin or universal), the
minimum macOS each declares, the Info.plist each embeds, and each slice's code signature,
whose SHA-256 page hashes are computed again from the bytes.

    macho-check.py [--slice ARCH:MIN]... [--plist FILE | --no-plist] FILE...

--slice: the file must hold exactly these slices (x86_64, arm64), each declaring that minimum
macOS (10.13, 11.0). Without it, whatever slices the file holds are checked.
--plist: each slice's __TEXT,__info_plist section must equal FILE byte for byte; --no-plist:
no slice may embed one. Without either, the section is not looked at.

Every slice must carry a valid code signature: an LC_CODE_SIGNATURE load command pointing to a
SuperBlob whose CodeDirectory covers the whole slice before the signature with one hash per
page, each equal to the hash of that page; the special slots of the blobs present (the
requirements, the entitlements) equal those blobs' hashes. The linker's ad-hoc signature
(ld64.lld, ld64 with -adhoc_codesign) is such a signature without a certificate; a program
signed by codesign with an identity carries the same CodeDirectory, checked the same way (its
CMS signature over the CodeDirectory is not checked here).

Prints one line per check, "ok" or "FAIL" and what differs; exits 1 when any fails, 2 on
wrong usage. Python's standard library only.
"""

import argparse
import hashlib
import struct
import sys

FAT_MAGIC = 0xCAFEBABE  # big-endian header of a universal file
FAT_MAGIC_64 = 0xCAFEBABF
MH_MAGIC_64 = 0xFEEDFACF  # little-endian thin 64-bit slice
MH_MAGIC = 0xFEEDFACE

CPU_TYPES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
FILE_TYPES = {1: "object", 2: "executable", 6: "dylib", 8: "bundle"}

LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
PLATFORM_MACOS = 1

# Code signing blobs (big-endian), as in Apple's cs_blobs.h.
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CSSLOT_INFOSLOT = 1
CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000
CSSLOT_ALTERNATE_CODEDIRECTORY_LIMIT = 5
CSSLOT_SIGNATURESLOT = 0x10000
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
CS_SUPPORTSEXECSEG = 0x20400
HASH_TYPES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}


class Report:
    """Collects the ok/FAIL lines of one run."""

    def __init__(self):
        self.failed = False

    def ok(self, where, text):
        print(f"ok   {where}: {text}")

    def fail(self, where, text):
        print(f"FAIL {where}: {text}")
        self.failed = True


def u32be(data, offset):
    return struct.unpack_from(">I", data, offset)[0]


def version_text(packed):
    """xxxx.yy.zz packed in 32 bits -> "11.0", "10.13", "10.15.4"."""
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    return f"{major}.{minor}.{patch}" if patch else f"{major}.{minor}"


def slices_of(data):
    """[(arch, bytes of the slice)] of a thin or universal file; raises ValueError."""
    if len(data) < 8:
        raise ValueError("too short for a Mach-O file")
    magic = u32be(data, 0)
    if magic in (FAT_MAGIC, FAT_MAGIC_64):
        count = u32be(data, 4)
        entry = 32 if magic == FAT_MAGIC_64 else 20
        if 8 + count * entry > len(data):
            raise ValueError("universal header runs past the end of the file")
        result = []
        for index in range(count):
            at = 8 + index * entry
            if magic == FAT_MAGIC_64:
                cputype, _, offset, size = struct.unpack_from(">iiQQ", data, at)
            else:
                cputype, _, offset, size = struct.unpack_from(">iiII", data, at)
            cputype &= 0xFFFFFFFF
            if offset + size > len(data):
                raise ValueError(f"slice {index} runs past the end of the file")
            piece = data[offset:offset + size]
            arch = CPU_TYPES.get(cputype, f"cpu {cputype:#x}")
            if len(piece) >= 8 and struct.unpack_from("<I", piece, 4)[0] != cputype:
                raise ValueError(f"slice {index}: the universal header says {arch}, the slice not")
            result.append((arch, piece))
        return result
    (le_magic,) = struct.unpack_from("<I", data, 0)
    if le_magic == MH_MAGIC_64:
        (cputype,) = struct.unpack_from("<I", data, 4)
        return [(CPU_TYPES.get(cputype, f"cpu {cputype:#x}"), data)]
    if le_magic == MH_MAGIC:
        raise ValueError("a 32-bit Mach-O file; only 64-bit programs are checked")
    raise ValueError("not a Mach-O file")


class Slice:
    """The load commands of one thin 64-bit slice that the checks read."""

    def __init__(self, data):
        self.data = data
        (magic, cputype, _, filetype, ncmds, sizeofcmds) = struct.unpack_from("<IiiIII", data, 0)
        if magic != MH_MAGIC_64:
            raise ValueError("not a 64-bit little-endian Mach-O slice")
        self.filetype = FILE_TYPES.get(filetype, f"file type {filetype}")
        self.minimum = None  # ("macos", "11.0")
        self.signature = None  # (offset, size)
        self.sections = {}  # ("__TEXT", "__info_plist") -> (offset, size)
        self.segments = {}  # "__TEXT" -> (fileoff, filesize)
        at, end = 32, 32 + sizeofcmds
        if end > len(data):
            raise ValueError("load commands run past the end of the slice")
        for _ in range(ncmds):
            if at + 8 > end:
                raise ValueError("load commands run past their declared size")
            cmd, cmdsize = struct.unpack_from("<II", data, at)
            if cmdsize < 8 or at + cmdsize > end:
                raise ValueError(f"load command {cmd:#x} has a bad size {cmdsize}")
            if cmd == LC_SEGMENT_64:
                name = data[at + 8:at + 24].rstrip(b"\0").decode("ascii", "replace")
                fileoff, filesize = struct.unpack_from("<QQ", data, at + 40)
                (nsects,) = struct.unpack_from("<I", data, at + 64)
                self.segments[name] = (fileoff, filesize)
                for index in range(nsects):
                    s = at + 72 + index * 80
                    sect = data[s:s + 16].rstrip(b"\0").decode("ascii", "replace")
                    seg = data[s + 16:s + 32].rstrip(b"\0").decode("ascii", "replace")
                    (size,) = struct.unpack_from("<Q", data, s + 40)
                    (offset,) = struct.unpack_from("<I", data, s + 48)
                    self.sections[(seg, sect)] = (offset, size)
            elif cmd == LC_CODE_SIGNATURE:
                self.signature = struct.unpack_from("<II", data, at + 8)
            elif cmd == LC_BUILD_VERSION:
                platform, minos = struct.unpack_from("<II", data, at + 8)
                os_name = "macos" if platform == PLATFORM_MACOS else f"platform {platform}"
                self.minimum = (os_name, version_text(minos))
            elif cmd == LC_VERSION_MIN_MACOSX:
                (version,) = struct.unpack_from("<I", data, at + 8)
                self.minimum = ("macos", version_text(version))
            at += cmdsize

    def section(self, segment, name):
        where = self.sections.get((segment, name))
        if where is None:
            return None
        offset, size = where
        return self.data[offset:offset + size]


def check_code_directory(data, blob_at, blob_end, code_limit_expected, text_segment, blobs):
    """Problems of one CodeDirectory (empty when it verifies), and a summary of it."""
    problems = []
    if blob_at + 44 > blob_end:
        return ["the CodeDirectory is cut short"], ""
    (magic, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit,
     hash_size, hash_type, _platform, page_log2) = struct.unpack_from(">IIIIIIIIIBBBB", data, blob_at)
    if magic != CSMAGIC_CODEDIRECTORY:
        return [f"the CodeDirectory's magic is {magic:#x}"], ""
    if blob_at + length > blob_end:
        return ["the CodeDirectory runs past its SuperBlob"], ""
    cd = data[blob_at:blob_at + length]
    # Versions from the first with a code limit up to Apple's compatibility limit.
    if not 0x20001 <= version < 0x2F000:
        return [f"CodeDirectory version {version:#x} is not one a Mac accepts"], ""
    if version >= 0x20100 and len(cd) >= 48 and struct.unpack_from(">I", cd, 44)[0] != 0:
        problems.append("a scatter vector, which programs do not use and this check does not read")
    if version >= 0x20300:
        (code_limit_64,) = struct.unpack_from(">Q", cd, 56)
        if code_limit_64:
            code_limit = code_limit_64
    algorithm = HASH_TYPES.get(hash_type)
    if algorithm is None or algorithm[1] != hash_size:
        return [f"hash type {hash_type} with {hash_size}-byte hashes is not one this check knows"], ""
    name, size = algorithm

    def digest(piece):
        return hashlib.new(name, piece).digest()[:size]

    if 0 < ident_offset < len(cd) and b"\0" in cd[ident_offset:]:
        identifier = cd[ident_offset:cd.index(b"\0", ident_offset)].decode("utf-8", "replace")
    else:
        identifier = "?"
        problems.append("its identifier lies outside it")
    if code_limit != code_limit_expected:
        problems.append(f"the signature covers {code_limit} bytes, but it starts at byte "
                        f"{code_limit_expected}: the bytes between are not covered")
    page = 1 << page_log2 if page_log2 else code_limit
    want_slots = (code_limit + page - 1) // page if page else 0
    if n_code != want_slots:
        problems.append(f"{n_code} page hashes for {want_slots} pages")
    if hash_offset + n_code * size > len(cd) or hash_offset < n_special * size:
        return problems + ["the hash slots lie outside the CodeDirectory"], identifier
    bad_pages = []
    for index in range(min(n_code, want_slots)):
        start = index * page
        piece = data[start:min(start + page, code_limit)]
        stored = cd[hash_offset + index * size:hash_offset + (index + 1) * size]
        if digest(piece) != stored:
            bad_pages.append(index)
    if bad_pages:
        shown = ", ".join(str(p) for p in bad_pages[:8]) + (" ..." if len(bad_pages) > 8 else "")
        problems.append(f"{len(bad_pages)} of {n_code} pages differ from their hashes "
                        f"(page {shown}; {page}-byte pages)")
    # Special slots count down from the code hashes: slot -n holds the hash of blob type n.
    for slot in range(1, n_special + 1):
        stored = cd[hash_offset - slot * size:hash_offset - (slot - 1) * size]
        if slot in blobs:
            if digest(blobs[slot]) != stored:
                problems.append(f"special slot {slot} differs from the hash of its blob")
        elif slot != CSSLOT_INFOSLOT and any(stored):
            problems.append(f"special slot {slot} holds a hash of a blob the signature lacks")
    if version >= 0x20400 and len(cd) >= 88 and text_segment is not None:
        exec_base, exec_limit = struct.unpack_from(">QQ", cd, 64)
        if (exec_base, exec_limit) != text_segment:
            problems.append(f"the executable segment it names ({exec_base}, {exec_limit}) is not "
                            f"__TEXT {text_segment}")
    kind = []
    if flags & CS_ADHOC:
        kind.append("ad hoc")
    if flags & CS_LINKER_SIGNED:
        kind.append("linker-signed")
    summary = (f"{name.upper()}{'' if size == hashlib.new(name).digest_size else f'/{size}'}, "
               f"{n_code} pages of {page} bytes, {', '.join(kind) or 'with an identity'}, "
               f"identifier {identifier}")
    return problems, summary


def check_signature(where, sl, report):
    if sl.signature is None:
        report.fail(where, "unsigned: no LC_CODE_SIGNATURE")
        return
    data = sl.data
    offset, size = sl.signature
    if offset + size > len(data) or size < 12:
        report.fail(where, f"the signature ({offset}, {size}) lies outside the slice")
        return
    magic, length, count = struct.unpack_from(">III", data, offset)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        report.fail(where, f"the signature is not a SuperBlob (magic {magic:#x})")
        return
    if length > size:
        report.fail(where, f"the SuperBlob says {length} bytes, the load command gives it {size}")
        return
    end = offset + length
    if offset + 12 + count * 8 > end:
        report.fail(where, "the SuperBlob's index runs past its end")
        return
    entries = [struct.unpack_from(">II", data, offset + 12 + i * 8) for i in range(count)]
    blobs = {}
    for kind, at in entries:
        start = offset + at
        if start + 8 > end:
            report.fail(where, f"blob {kind:#x} lies outside the SuperBlob")
            return
        blobs[kind] = data[start:start + u32be(data, start + 4)]
    directories = [at for kind, at in entries
                   if kind == CSSLOT_CODEDIRECTORY
                   or CSSLOT_ALTERNATE_CODEDIRECTORIES <= kind
                   < CSSLOT_ALTERNATE_CODEDIRECTORIES + CSSLOT_ALTERNATE_CODEDIRECTORY_LIMIT]
    if not directories:
        report.fail(where, "the signature has no CodeDirectory")
        return
    special = {kind: blob for kind, blob in blobs.items() if 0 < kind < CSSLOT_ALTERNATE_CODEDIRECTORIES}
    text = sl.segments.get("__TEXT")
    cms = blobs.get(CSSLOT_SIGNATURESLOT)
    for at in directories:
        problems, summary = check_code_directory(data, offset + at, end, offset, text, special)
        if problems:
            report.fail(where, "code signature does not verify: " + "; ".join(problems))
        else:
            identity = " (and a CMS signature, not checked here)" if cms and len(cms) > 8 else ""
            report.ok(where, f"code signature verifies: {summary}{identity}")


def check_file(path, want_slices, plist, no_plist, report):
    try:
        with open(path, "rb") as handle:
            data = handle.read()
        slices = slices_of(data)
    except (OSError, ValueError) as error:
        report.fail(path, str(error))
        return
    archs = [arch for arch, _ in slices]
    if want_slices is not None:
        if sorted(archs) == sorted(want_slices):
            report.ok(path, f"slices {' + '.join(archs)}")
        else:
            report.fail(path, f"slices {' + '.join(archs) or 'none'}; expected "
                              f"{' + '.join(sorted(want_slices))}")
    for arch, piece in slices:
        where = f"{path} ({arch})"
        try:
            sl = Slice(piece)
        except (ValueError, struct.error) as error:
            report.fail(where, f"unreadable: {error}")
            continue
        if sl.filetype != "executable":
            report.fail(where, f"a {sl.filetype}, not an executable")
        if want_slices is not None and arch in want_slices:
            declared = " ".join(sl.minimum) if sl.minimum else "no minimum OS"
            if sl.minimum == ("macos", want_slices[arch]):
                report.ok(where, f"minimum macOS {want_slices[arch]}")
            else:
                report.fail(where, f"declares {declared}; expected macos {want_slices[arch]}")
        embedded = sl.section("__TEXT", "__info_plist")
        if plist is not None:
            if embedded is None:
                report.fail(where, "embeds no Info.plist (__TEXT,__info_plist)")
            elif embedded != plist:
                report.fail(where, "the embedded Info.plist differs from the expected one")
            else:
                report.ok(where, "embedded Info.plist as expected")
        elif no_plist and embedded is not None:
            report.fail(where, "embeds an Info.plist, and none was expected")
        try:
            check_signature(where, sl, report)
        except (struct.error, ValueError) as error:
            report.fail(where, f"the code signature is damaged: {error}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--slice", action="append", default=[], metavar="ARCH:MIN")
    parser.add_argument("--plist", metavar="FILE")
    parser.add_argument("--no-plist", action="store_true")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args(argv)
    want = None
    if args.slice:
        want = {}
        for item in args.slice:
            arch, _, minimum = item.partition(":")
            if not arch or not minimum:
                parser.error(f"--slice takes ARCH:MIN, not {item}")
            want[arch] = minimum
    plist = None
    if args.plist:
        with open(args.plist, "rb") as handle:
            plist = handle.read()
    report = Report()
    for path in args.files:
        check_file(path, want, plist, args.no_plist, report)
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
