"""The package room's zip reader and writer held against Python's zipfile.

zipfile is the reference: an archive it opens, the reader opens, each entry
with the same fields and bytes; one it refuses, the reader refuses. The one
place the reader is stricter is on purpose: it refuses an entry whose data
disagrees with its declared sizes, or runs into the next entry, where
zipfile (before 3.12) hands out what it got.

The room is reached through two test-only programs built here: zipcat
(tests/package/zipcat.cpp, over the system's zlib) and the extension
_zipcodec_check (over the module's adapter to CPython's zlib module).
"""
import glob
import importlib
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import sysconfig
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CXX = os.environ.get("CXX", "g++")
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus", "calamine")
ROOM = sorted(glob.glob(os.path.join(ROOT, "testparameters", "package", "**", "*.cpp"), recursive=True))
FLAGS = ["-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(ROOT, "testparameters")]


def compile_or_skip(command):
    if shutil.which(CXX) is None:
        pytest.skip("no C++ compiler (%s)" % CXX)
    built = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if built.returncode != 0 and sys.platform.startswith("linux"):
        pytest.fail("does not build:\n" + built.stdout[-20000:])
    elif built.returncode != 0:
        pytest.skip("needs g++ with zlib: " + built.stdout[-2000:])


@pytest.fixture(scope="module")
def zipcat(tmp_path_factory):
    program = str(tmp_path_factory.mktemp("zipcat") / "zipcat")
    compile_or_skip([CXX] + FLAGS + ["-I", os.path.join(ROOT, "tests", "cpp"), "-o", program,
                     os.path.join(ROOT, "tests", "package", "zipcat.cpp"),
                     os.path.join(ROOT, "tests", "cpp", "system_zlib.cpp")] + ROOM + ["-lz"])
    return program


@pytest.fixture(scope="module")
def codec(tmp_path_factory):
    """The extension over the module's zlib adapter: built with the
    interpreter's headers and no zlib."""
    folder = tmp_path_factory.mktemp("codec")
    target = str(folder / ("_zipcodec_check" + sysconfig.get_config_var("EXT_SUFFIX")))
    compile_or_skip([CXX] + FLAGS + ["-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], "-o", target,
                     os.path.join(ROOT, "tests", "package", "zipcodec_check.cpp"),
                     os.path.join(ROOT, "testparameters", "cpython", "zlib.cpp")] + ROOM)
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module("_zipcodec_check")
    finally:
        sys.path.remove(str(folder))


# ---------------------------------------------------------------------------
# What each side reads

def read_cpp(zipcat, path):
    """zipcat's view: None and the message when it refuses the archive, else
    the archive's fields and a list of (fields, bytes or error message)."""
    out = subprocess.run([zipcat, "read", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout
    stream = io.BytesIO(out)
    first = stream.readline().decode().split(" ", 1)
    if first[0] == "refused":
        return None, first[1].strip()
    comment, prepended, zip64 = first[1].split()
    archive = {"comment": unhex(comment), "prepended": int(prepended), "zip64": zip64 == "1"}
    entries = []
    while True:
        line = stream.readline().decode()
        if not line:
            break
        words = line.split()
        assert words[0] == "entry", line
        keys = ("flags", "method", "time", "date", "crc", "packed", "size", "external", "internal", "made", "needed")
        fields = dict(zip(keys, map(int, words[2:13])))
        fields.update(name=unhex(words[1]), extra=unhex(words[13]), comment=unhex(words[14]))
        result = stream.readline().decode("utf-8", "replace")
        if result.startswith("data "):
            n = int(result.split()[1])
            data = stream.read(n)
            assert stream.read(1) == b"\n"
        else:
            data = result[len("error "):].strip()
        entries.append((fields, data))
    return archive, entries


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def read_zipfile(path):
    """zipfile's view: None and the exception when it refuses the archive,
    else the ZipFile and a list of (ZipInfo, bytes or exception)."""
    try:
        zf = zipfile.ZipFile(path)
    except Exception as e:  # any refusal at all, as the reader's is one Error
        return None, e
    entries = []
    for info in zf.infolist():
        try:
            entries.append((info, zf.read(info)))
        except Exception as e:
            entries.append((info, e))
    return zf, entries


def data_start(path, info):
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
    name_size, extra_size = struct.unpack("<HH", header[26:30])
    return info.header_offset + 30 + name_size + extra_size


def overlaps(path, zf, info):
    """Whether the entry's data runs into the next local header or the central
    directory: zipfile refuses that from 3.12 on (a possible zip bomb)."""
    later = [i.header_offset for i in zf.infolist() if i.header_offset > info.header_offset]
    bound = min(later + [zf.start_dir])
    try:
        return data_start(path, info) + info.compress_size > bound
    except struct.error:
        return False


def allowed_refusal(path, zf, info, data, said):
    """Where the reader may refuse an entry that zipfile hands out: data that
    disagrees with the declared sizes, or overlapping the next entry."""
    if "unpacks to" in said or "declared" in said:
        return len(data) != info.file_size or info.compress_size < len(data)
    if "sizes disagree" in said:
        return info.compress_type == zipfile.ZIP_STORED and info.compress_size != info.file_size
    if "overlaps" in said:
        return overlaps(path, zf, info)
    return False


def comment_signature_hidden(path):
    """The archive at `path` with any end record signature in its comment
    changed, or None when there is none. zipfile takes the last signature in
    the file for the end record's, and so refuses an archive whose comment
    holds one (even its own); the reader takes the record whose comment
    reaches the end of the file, and reads that archive as zipfile reads it
    once the comment is changed."""
    with open(path, "rb") as f:
        data = f.read()
    at = len(data) - 22
    while at >= 0 and at >= len(data) - 22 - 0xFFFF:
        if data[at:at + 4] == b"PK\x05\x06" and struct.unpack("<H", data[at + 20:at + 22])[0] == len(data) - at - 22:
            comment = data[at + 22:]
            if b"PK\x05\x06" not in comment:
                return None
            hidden = path + ".hidden"
            with open(hidden, "wb") as f:
                f.write(data[:at + 22] + comment.replace(b"PK\x05\x06", b"PK\x05\x07"))
            return hidden
        at -= 1
    return None


def assert_reads_as_zipfile(zipcat, path):
    zf, expected = read_zipfile(path)
    archive, got = read_cpp(zipcat, path)
    if zf is None:
        hidden = comment_signature_hidden(path)
        if hidden and read_zipfile(hidden)[0] is not None:
            path, (zf, expected) = hidden, read_zipfile(hidden)
            if archive is not None:
                archive["comment"] = archive["comment"].replace(b"PK\x05\x06", b"PK\x05\x07")
    if zf is None:
        assert archive is None, "zipfile refuses %s (%r), the reader does not" % (path, expected)
        return
    if archive is None and sys.version_info < (3, 7) and "corrupt extra field" in got:
        return  # zipfile checks the length of extra fields other than zip64's from 3.7 on
    assert archive is not None, "zipfile opens %s, the reader refuses it: %s" % (path, got)
    assert archive["comment"] == zf.comment
    assert len(got) == len(expected)
    for (fields, data), (info, want) in zip(got, expected):
        name = fields["name"].decode("utf-8" if fields["flags"] & 0x800 else "cp437")
        assert name == info.orig_filename
        d, t = fields["date"], fields["time"]
        date_time = ((d >> 9) + 1980, (d >> 5) & 0xF, d & 0x1F, t >> 11, (t >> 5) & 0x3F, (t & 0x1F) * 2)
        assert date_time == info.date_time, name
        assert (fields["flags"], fields["method"], fields["crc"], fields["packed"], fields["size"]) == \
            (info.flag_bits, info.compress_type, info.CRC, info.compress_size, info.file_size), name
        assert (fields["external"], fields["internal"], fields["extra"], fields["comment"]) == \
            (info.external_attr, info.internal_attr, info.extra, info.comment), name
        assert fields["made"] == info.create_version | info.create_system << 8, name
        assert fields["needed"] == info.extract_version | info.reserved << 8, name
        if isinstance(want, Exception):
            assert isinstance(data, str), "zipfile refuses %s of %s (%r), the reader gives its bytes" % (
                name, path, want)
        elif isinstance(data, str):
            assert allowed_refusal(path, zf, info, want, data), \
                "zipfile reads %s of %s, the reader refuses it: %s" % (name, path, data)
        else:
            assert data == want, name


# ---------------------------------------------------------------------------
# Archives to read: written by zipfile in every way it writes, by the
# workbook libraries, and found in the corpus

NAMES = ["[Content_Types].xml", "xl/workbook.xml", "xl/worksheets/sheet%d.xml", "docProps/app.xml",
         "xl/m\u00e9dia/image%d.png", "xl/\u56fe\u8868/chart%d.xml", "customXml/item%d.xml"]


def random_data(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return b""
    if kind == 1:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))  # incompressible
    words = [b"<row r=\"", b"\"><c t=\"s\"><v>", b"</v></c>", b"</row>\n", b"3.135", b"VDD"]
    return b"".join(rng.choice(words) for _ in range(rng.randrange(1, 20000)))


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in, so that it writes data descriptors."""

    def __init__(self):
        self.buffer = io.BytesIO()

    def writable(self):
        return True

    def write(self, b):
        return self.buffer.write(b)


def zipfile_archive(seed):
    """An archive as zipfile writes it, its options drawn from `seed`: stored
    or deflated entries (empty too), non-ASCII names, zip64 local fields,
    data descriptors, comments, prepended bytes."""
    rng = random.Random(seed)
    descriptors = rng.random() < 0.3
    sink = Unseekable() if descriptors else io.BytesIO()
    with zipfile.ZipFile(sink, "w") as zf:
        for i in range(rng.randrange(1, 7)):
            info = zipfile.ZipInfo(rng.choice(NAMES).replace("%d", str(i)) + ("" if i == 0 else str(i)),
                                   (rng.randrange(1980, 2100), rng.randrange(1, 13), rng.randrange(1, 29),
                                    rng.randrange(24), rng.randrange(60), rng.randrange(0, 60, 2)))
            info.compress_type = rng.choice([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
            info.external_attr = rng.choice([0, 0o644 << 16, 0o100755 << 16 | 0x20])
            info.comment = rng.choice([b"", b"entry comment"])
            with zf.open(info, "w", force_zip64=rng.random() < 0.2) as f:
                f.write(random_data(rng))
        zf.comment = rng.choice([b"", b"made for station 4", b"holds PK\x05\x06 in it"])
    data = (sink.buffer if descriptors else sink).getvalue()
    return rng.choice([b"", b"#!/bin/sh\nexit 0\n" * 20]) + data


def mutants(archive, seed, count):
    """`archive` with one byte changed, or cut short, `count` times."""
    rng = random.Random(seed)
    for _ in range(count):
        if rng.random() < 0.2:
            yield archive[:rng.randrange(len(archive))]
        else:
            at = rng.randrange(len(archive))
            yield archive[:at] + bytes([archive[at] ^ (1 << rng.randrange(8))]) + archive[at + 1:]


@pytest.mark.parametrize("seed", range(40))
def test_reader_agrees_with_zipfile_on_generated_archives(zipcat, tmp_path, seed):
    archive = zipfile_archive(seed)
    path = str(tmp_path / "a.zip")
    for case, data in enumerate([archive] + list(mutants(archive, seed, 12))):
        with open(path, "wb") as f:
            f.write(data)
        try:
            assert_reads_as_zipfile(zipcat, path)
        except AssertionError as e:
            raise AssertionError("seed %d, case %d: %s" % (seed, case, e))


def test_reader_takes_zipfiles_zip64_end_records(zipcat, tmp_path):
    path = str(tmp_path / "many.zip")
    with zipfile.ZipFile(path, "w") as zf:
        for i in range(0x10000 + 5):
            zf.writestr("e/%d" % i, b"%d" % i)
    archive, entries = read_cpp(zipcat, path)
    assert archive["zip64"]
    assert [data for _, data in entries[-2:]] == [b"65539", b"65540"]
    assert_reads_as_zipfile(zipcat, path)


def workbooks(tmp_path):
    """Workbooks written by XlsxWriter and openpyxl."""
    import openpyxl
    import xlsxwriter

    made = []
    path = str(tmp_path / "xlsxwriter.xlsx")
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("Supply")
    for row in range(200):
        sheet.write_row(row, 0, ["VDD %d" % row, 3.3, 3.135, 3.465, "V", "VDD_%d" % row, "float"])
    book.close()
    made.append(path)
    path = str(tmp_path / "openpyxl.xlsx")
    book = openpyxl.Workbook()
    book.active.title = "Supply"
    for row in range(200):
        book.active.append(["VDD %d" % row, 3.3, 3.135, 3.465, "V", "VDD_%d" % row, "float"])
    book.save(path)
    made.append(path)
    return made


def test_reader_agrees_with_zipfile_on_workbooks(zipcat, tmp_path):
    for path in workbooks(tmp_path):
        assert_reads_as_zipfile(zipcat, path)


def corpus():
    return sorted(glob.glob(os.path.join(CORPUS, "*.xlsx")))


@pytest.mark.skipif(not corpus(), reason="no corpus at %s" % CORPUS)
def test_reader_agrees_with_zipfile_on_the_corpus(zipcat):
    for path in corpus():
        assert_reads_as_zipfile(zipcat, path)


# ---------------------------------------------------------------------------
# What the writer makes, read back by zipfile

def test_writer_output_reads_back_in_zipfile(zipcat, tmp_path):
    rng = random.Random(7)
    expected = []
    lines = []
    for i in range(60):
        name = rng.choice(NAMES).replace("%d", str(i)) + str(i)
        data = random_data(rng)
        method = rng.choice([0, 8])
        date_time = (rng.randrange(1980, 2108), rng.randrange(1, 13), rng.randrange(1, 32),
                     rng.randrange(24), rng.randrange(60), rng.randrange(0, 60, 2))
        dos_date = (date_time[0] - 1980) << 9 | date_time[1] << 5 | date_time[2]
        dos_time = date_time[3] << 11 | date_time[4] << 5 | date_time[5] // 2
        external = rng.choice([0, 0o644 << 16])
        comment = rng.choice([b"", b"a comment"])
        lines.append("%s %d %d %d %d %d %s %s" % (name.encode().hex(), method, rng.choice([-1, 0, 1, 9]), dos_time,
                                                  dos_date, external, comment.hex() or "-", data.hex() or "-"))
        expected.append((name, data, method, date_time, external, comment))
    lines.append("comment " + b"archive comment".hex())
    listing = tmp_path / "listing"
    listing.write_text("\n".join(lines) + "\n")
    path = str(tmp_path / "written.zip")
    subprocess.run([zipcat, "write", path, str(listing)], check=True)

    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
        assert zf.comment == b"archive comment"
        got = [(i.filename, zf.read(i), i.compress_type, i.date_time, i.external_attr, i.comment)
               for i in zf.infolist()]
    assert got == expected
    assert_reads_as_zipfile(zipcat, path)


def test_writer_adds_zip64_end_records_for_many_entries(zipcat, tmp_path):
    listing = tmp_path / "listing"
    count = 0x10000 + 3
    listing.write_text("".join("%s 0 -1 0 33 0 - %s\n" % (("n/%d" % i).encode().hex(), (b"%d" % i).hex())
                            for i in range(count)))
    path = str(tmp_path / "many.zip")
    subprocess.run([zipcat, "write", path, str(listing)], check=True)
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        assert len(infos) == count
        assert zf.read(infos[-1]) == b"%d" % (count - 1)


# ---------------------------------------------------------------------------
# A package saved with one part changed

def local_records(path):
    """Each entry's bytes from its local header to the end of its data (and
    data descriptor), by name, as zipfile locates them."""
    with zipfile.ZipFile(path) as zf, open(path, "rb") as f:
        starts = sorted([i.header_offset for i in zf.infolist()] + [zf.start_dir])
        records = {}
        for info in zf.infolist():
            end = starts[starts.index(info.header_offset) + 1]
            f.seek(info.header_offset)
            records[info.filename] = f.read(end - info.header_offset)
        return records


def changed_part(path):
    """The part that holds the text "VDD_7" (the shared strings, or the sheet
    where strings are written inline), with that text changed."""
    with zipfile.ZipFile(path) as zf:
        for name in ("xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"):
            if name in zf.namelist() and b">VDD_7<" in zf.read(name):
                return name, zf.read(name).replace(b">VDD_7<", b">VDD_SEVEN<")
    raise AssertionError("no part of %s holds VDD_7" % path)


@pytest.mark.parametrize("how", ["zipcat", "codec"])
def test_rewrite_replaces_one_part_and_copies_the_rest_raw(request, tmp_path, how):
    import openpyxl

    for source in workbooks(tmp_path):
        target = source + ".saved.xlsx"
        name, part = changed_part(source)
        asked = name.upper()  # found without case, written under its own name
        if how == "zipcat":
            data_file = tmp_path / "part.xml"
            data_file.write_bytes(part)
            subprocess.run([request.getfixturevalue("zipcat"), "rewrite", source, target,
                            "set", asked, str(data_file)], check=True)
        else:
            request.getfixturevalue("codec").rewrite(source, target, asked.encode(), part)

        before, after = local_records(source), local_records(target)
        assert list(before) == list(after)
        for other in before:
            if other != name:
                assert after[other] == before[other], other
        with zipfile.ZipFile(source) as old, zipfile.ZipFile(target) as new:
            assert new.testzip() is None
            assert new.read(name) == part
            o, n = old.getinfo(name), new.getinfo(name)
            assert (n.date_time, n.external_attr, n.create_system, n.compress_type, n.comment) == \
                (o.date_time, o.external_attr, o.create_system, o.compress_type, o.comment)
            assert new.comment == old.comment
        book = openpyxl.load_workbook(target)
        assert [c.value for c in book["Supply"][8]][:6] == ["VDD 7", 3.3, 3.135, 3.465, "V", "VDD_SEVEN"]


# ---------------------------------------------------------------------------
# The adapter over CPython's zlib reads as zipfile does

def test_codec_reads_as_zipfile(codec, tmp_path):
    paths = workbooks(tmp_path) + corpus()[:20]
    for seed in range(12):  # those zipfile opens (see comment_signature_hidden)
        path = str(tmp_path / ("gen%d.zip" % seed))
        with open(path, "wb") as f:
            f.write(zipfile_archive(seed))
        if read_zipfile(path)[0] is not None:
            paths.append(path)
    bad = bytearray(zipfile_archive(3))
    with zipfile.ZipFile(io.BytesIO(bytes(bad))) as zf:
        broken = next(i for i in zf.infolist() if i.compress_type == zipfile.ZIP_DEFLATED and i.compress_size > 20)
    name_size, extra_size = struct.unpack("<HH", bad[broken.header_offset + 26:broken.header_offset + 30])
    start = broken.header_offset + 30 + name_size + extra_size
    bad[start:start + 8] = b"\xff" * 8  # an invalid block where the entry's data starts
    bad_path = str(tmp_path / "bad.zip")
    with open(bad_path, "wb") as f:
        f.write(bad)
    paths.append(bad_path)
    for path in paths:
        zf, expected = read_zipfile(path)
        got = codec.entries(path)
        assert len(got) == len(expected), path
        for (name, data), (info, want) in zip(got, expected):
            if isinstance(want, Exception):
                assert isinstance(data, str) and info.orig_filename in data, (path, info.filename, data)
            else:
                assert data == want, (path, info.filename)
    said = dict(codec.entries(bad_path))[broken.orig_filename.encode()]
    assert said.startswith(broken.orig_filename + ": invalid deflate data"), said


def bench(path, name, rounds=5):
    """Best-of times of reading one part: through the room with the CPython
    adapter, with zipfile, and inflating it with zlib.decompressobj alone."""
    import time
    import zlib

    codec = importlib.import_module("_zipcodec_check")
    zf = zipfile.ZipFile(path)
    info = zf.getinfo(name)
    with open(path, "rb") as f:
        f.seek(data_start(path, info))
        packed = f.read(info.compress_size)

    def decompressobj_alone():
        d = zlib.decompressobj(-15)
        for at in range(0, len(packed), 65536):
            d.decompress(packed[at:at + 65536], 262144)
            while d.unconsumed_tail:
                d.decompress(d.unconsumed_tail, 262144)

    sides = [("room + CPython zlib adapter", lambda: codec.total(path, name.encode())),
             ("zipfile.read", lambda: zf.read(name)),
             ("zlib.decompressobj alone", decompressobj_alone)]
    best = {label: 1e9 for label, _ in sides}
    for _ in range(rounds):
        for label, run in sides:
            start = time.perf_counter()
            run()
            best[label] = min(best[label], time.perf_counter() - start)
    print("%s: %d bytes packed, %d unpacked" % (name, info.compress_size, info.file_size))
    for label, seconds in best.items():
        print("  %-28s %8.2f ms" % (label, seconds * 1e3))


if __name__ == "__main__":
    # python tests/package/test_zip.py WORKBOOK NAME, with _zipcodec_check
    # importable (PYTHONPATH): the figures of bench() above.
    bench(sys.argv[1], sys.argv[2])
