"""load_sheet reads a workbook itself where the module's load and
load_workbook are their own; everything it gives (each record's fields with
their types, the order of names, every failure with its type, message and
notes, every warning) must equal what the library's own read-only reader
gives. One differential test over generated, fuzzed, office-written and
hand-edited workbooks and the corpus of real files: the library path is
forced by binding the module's load_workbook to a wrapper of the library's."""

import os
import random
import shutil
import subprocess
import warnings

import openpyxl
import pytest

import orv_testparameters as tp
import xlsxgen

CORPUS = os.path.normpath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir,
                                       "shared", "corpus", "calamine"))
MAIN = xlsxgen.MAIN_NS
ML = xlsxgen.ML

# Number formats of every kind the library's date rules tell apart: built-in
# dates and times and durations, custom ones, quoted text and brackets, the
# codes on which openpyxl 3.0 and 3.1 differ.
CUSTOM_FORMATS = ("yyyy-mm-dd", "h:mm", "[h]:mm:ss", "0_m", "_d", '"d"0', "[Red]0.00", "[$-409]mmm d",
                  "dd/mm/yyyy hh:mm:ss.000", "0.00%", "S", "h", "d", "mm:ss.0", "@", "General")
BUILTIN_IDS = (0, 1, 2, 14, 15, 16, 17, 18, 19, 20, 21, 22, 45, 46, 47, 49)


def styles_xml(custom=CUSTOM_FORMATS, builtin=BUILTIN_IDS):
    fmts = "".join('<numFmt numFmtId="%d" formatCode="%s"/>' % (164 + i, code.replace('"', "&quot;"))
                   for i, code in enumerate(custom))
    xfs = ['<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>']
    xfs += ['<xf numFmtId="%d" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>' % i
            for i in builtin]
    xfs += ['<xf numFmtId="%d" fontId="0" fillId="0" borderId="0" xfId="0"/>' % (164 + i)
            for i in range(len(custom))]
    return ('<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="%s">'
            '<numFmts count="%d">%s</numFmts>'
            '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
            '<fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
            '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
            '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
            '<cellXfs count="%d">%s</cellXfs>'
            '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
            '</styleSheet>' % (MAIN, len(custom), fmts, len(xfs), "".join(xfs)))


STYLE_COUNT = 1 + len(BUILTIN_IDS) + len(CUSTOM_FORMATS)
SERIALS = ("0", "0.5", "1", "59", "60", "61", "45000.25", "-1", "2958465", "2958466", "1e9", "0.999999999",
           "43831.123456789", "-0.5", "100000000000")


def with_styles(data, date1904=False):
    parts = xlsxgen.read_parts(data)
    out = []
    for name, content in parts:
        if name == xlsxgen.CONTENT_TYPES:
            content = content.replace(b"</Types>", ('<Override PartName="/xl/styles.xml" ContentType="%s'
                                                    '.styles+xml"/></Types>' % ML).encode())
        elif name == xlsxgen.WORKBOOK_RELS:
            content = content.replace(b"</Relationships>", ('<Relationship Id="rIdS" Type="%s/styles" '
                                                            'Target="styles.xml"/></Relationships>'
                                                            % xlsxgen.OFFICE_REL).encode())
        elif name == xlsxgen.WORKBOOK and date1904:
            content = content.replace(b"<sheets>", b'<workbookPr date1904="1"/><sheets>')
        out.append((name, content))
    out.append(("xl/styles.xml", styles_xml()))
    return xlsxgen.zip_parts(out)


def styled_cells(doc, rng):
    """Numbers with random styles in place of some cells of a sheet document."""
    cells = list(xlsxgen.CELL_RE.finditer(doc))
    for m in reversed(rng.sample(cells, min(len(cells), rng.randint(1, 12)))):
        ref = m.group(1) + m.group(2)
        repl = '<c r="%s" s="%d"><v>%s</v></c>' % (ref, rng.randrange(STYLE_COUNT + 2), rng.choice(SERIALS))
        doc = doc[:m.start()] + repl + doc[m.end():]
    return doc


def replace_part(data, part, edit):
    return xlsxgen.zip_parts([(n, edit(c.decode("utf-8")).encode("utf-8") if n == part else c)
                              for n, c in xlsxgen.read_parts(data)])


def rows_of(count, rng):
    rows = xlsxgen.parameter_rows(count)
    return [tuple(rng.choice((None, " x ", 3, 2.5, True, "y")) if rng.random() < 0.05 else v for v in row)
            for row in rows]


# Hand-edited sheet documents: (label, rows XML, extra before <sheetData>, after it).
def hand_sheets():
    r = '<row r="%d">%s</row>'
    c = '<c r="%s"%s>%s</c>'
    head = r % (1, "".join(c % ("%s1" % col, ' t="inlineStr"', "<is><t>%s</t></is>" % h)
                           for col, h in zip("ABCDEFG", xlsxgen.HEADER)))

    def row(n, cells):
        return r % (n, "".join(cells))

    def named(n, value, kind="", extra=""):
        return row(n, [c % ("B%d" % n, kind, value), c % ("F%d" % n, ' t="inlineStr"', "<is><t>N%d</t></is>" % n),
                       c % ("G%d" % n, ' t="inlineStr"', "<is><t>auto</t></is>" % ()), extra])

    cases = [
        ("numbers", "".join(named(i + 2, "<v>%s</v>" % v) for i, v in enumerate(
            ("-0", "00012", "9007199254740993", "1E+309", "1.5e-3", "+7", ".5", "5.", "1e5", "-1E-2")))),
        ("odd numbers", named(2, "<v>NaN</v>") + named(3, "<v>1</v>")),
        ("hex", named(2, "<v>1</v>") + named(3, "<v>0x1A</v>")),
        ("comma", named(2, "<v>1,5</v>")),
        ("blank number", named(2, "<v> 12 </v>")),
        ("empty v", named(2, "<v/>") + named(3, "<v></v>")),
        ("two v", named(2, "<v>1</v><v>2</v>")),
        ("bools", "".join(named(i + 2, "<v>%s</v>" % v, ' t="b"') for i, v in enumerate(("0", "1", "2", "-1")))),
        ("bad bool", named(2, "<v>true</v>", ' t="b"')),
        ("errors and str", named(2, "<v>#N/A</v>", ' t="e"') + named(3, "<v>a b</v>", ' t="str"')
         + named(4, "<v></v>", ' t="str"') + named(5, "<f>1+1</f><v>2</v>", ' t="str"')),
        ("iso dates", named(2, "<v>2024-02-03T04:05:06.789Z</v>", ' t="d"') + named(3, "<v>12:00:00</v>", ' t="d"')),
        ("unknown type", named(2, "<v>raw</v>", ' t="q"') + named(3, "<v>raw</v>", ' t=""')),
        ("inline", named(2, "<is><t>a</t><r><t>b</t></r><r><t>c</t></r></is>", ' t="inlineStr"')
         + named(3, "<v>5</v>", ' t="inlineStr"') + named(4, "<is><r><t>x</t></r><t>y</t></is>", ' t="inlineStr"')
         + named(5, "<is><t/></is>", ' t="inlineStr"') + named(6, "<is><t>_x0041_ x005F_</t></is>", ' t="inlineStr"')),
        ("inline phonetic", named(2, '<is><t>a</t><rPh sb="0" eb="1"><t>b</t></rPh></is>', ' t="inlineStr"')),
        ("inline formatted", named(2, "<is><r><rPr><b/></rPr><t>a</t></r></is>", ' t="inlineStr"')),
        ("shared", named(2, "<v>0</v>", ' t="s"') + named(3, "<v>3</v>", ' t="s"') + named(4, "<v>007</v>", ' t="s"')),
        ("shared out of range", named(2, "<v>0</v>", ' t="s"') + named(3, "<v>99</v>", ' t="s"')),
        ("shared negative", named(2, "<v>-1</v>", ' t="s"')),
        ("no refs", '<row><c t="inlineStr"><is><t>d</t></is></c><c><v>1</v></c><c/><c/><c/>'
                    '<c t="inlineStr"><is><t>A</t></is></c></row><row><c/><c><v>2</v></c><c/><c/><c/>'
                    '<c t="inlineStr"><is><t>B</t></is></c></row>'),
        ("row order", named(3, "<v>1</v>") + named(2, "<v>2</v>") + named(5, "<v>3</v>") + named(5, "<v>4</v>")),
        ("gap", named(2, "<v>1</v>") + named(4, "<v>2</v>")),
        ("own row ignored", row(2, ['<c r="B9"><v>1</v></c>', '<c r="F7" t="inlineStr"><is><t>X</t></is></c>'])),
        ("repeated cell", row(2, ['<c r="B2"><v>1</v></c>', '<c r="F2" t="inlineStr"><is><t>X</t></is></c>',
                                  '<c r="B2"><v>2</v></c>'])),
        ("lower refs", row(2, ['<c r="$b$2"><v>1</v></c>', '<c r="f2" t="inlineStr"><is><t>X</t></is></c>'])),
        ("bad ref", row(2, ['<c r="2B"><v>1</v></c>'])),
        ("far column", named(2, "<v>1</v>", "", '<c r="XFD2"><v>abc</v></c>')),
        ("far bad number", named(2, "<v>1</v>", "", '<c r="Z2"><v>abc</v></c>')),
        ("non cell child", row(2, ['<c r="F2" t="inlineStr"><is><t>X</t></is></c>', "<x/>"])),
        ("styles", "".join(named(i + 2, "<v>%s</v>" % v, ' s="%d"' % s) for i, (v, s) in enumerate(
            [(v, s) for v in ("0.5", "45000.25", "1", "-1", "2958466") for s in range(1, STYLE_COUNT, 3)]))),
        ("far date", named(2, "<v>1</v>", "", '<c r="H2" s="4"><v>1e12</v></c>')),
        ("empty style", named(2, "<v>1</v>", ' s=""')),
        ("bad style", named(2, "<v>1</v>", ' s="x"')),
    ]
    return head, cases


EXTRAS = [
    ("plain", "", ""),
    ("dimension wrong", '<dimension ref="A1:B2"/>', ""),
    ("dimension huge", '<dimension ref="A1:G1000000"/>', ""),
    ("dimension garbage", '<dimension ref="garbage"/>', ""),
    ("trailing", "", '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>'),
    ("trailing bad", "", '<pageMargins left="x" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>'),
    ("leading", '<sheetViews><sheetView workbookViewId="0"/></sheetViews><cols><col min="1" max="2" width="9"/></cols>',
     ""),
    ("leading bad", '<cols><col min="x" max="2"/></cols>', ""),
    ("extension", "", '<extLst><ext uri="{78C0D931-6437-407d-A8EE-F0AAD7539E65}"/></extLst>'),
    ("second data", "", "<sheetData><row r=\"40\"><c r=\"F40\" t=\"inlineStr\"><is><t>Z</t></is></c></row></sheetData>"),
]


def hand_book(rows_xml, head, before, after, encoding="utf-8", date1904=False, strings=None):
    doc = ('<?xml version="1.0" encoding="%s"?><worksheet xmlns="%s">%s<sheetData>%s%s</sheetData>%s</worksheet>'
           % (encoding.upper(), MAIN, before, head, rows_xml, after))
    sheet = doc.encode(encoding)
    items = strings if strings is not None else ["zero", "one", "two", "three x005F_x", "_x0041_"]
    sst = ('<?xml version="1.0" encoding="UTF-8"?><sst xmlns="%s">%s</sst>'
           % (MAIN, "".join("<si>%s</si>" % s if s.startswith("<") else "<si><t>%s</t></si>" % s for s in items)))
    data = xlsxgen.build_xlsx([("Params", [xlsxgen.HEADER]), ("Other", [xlsxgen.HEADER])],
                              replace={xlsxgen.sheet_part(1): sheet, xlsxgen.SHARED_STRINGS: sst})
    return with_styles(data, date1904)


def office_books(tmp_path):
    """Workbooks written by XlsxWriter and openpyxl, and by LibreOffice where it is installed."""
    import datetime
    import xlsxwriter
    books = []
    path = str(tmp_path / "xlsxwriter.xlsx")
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Params")
    date = wb.add_format({"num_format": "yyyy-mm-dd"})
    duration = wb.add_format({"num_format": "[h]:mm:ss"})
    bold = wb.add_format({"bold": True})
    ws.write_row(0, 0, xlsxgen.HEADER)
    for i in range(300):
        r = i + 1
        kind = i % 9
        ws.write_string(r, 0, "desc %d" % i)
        if kind == 0:
            ws.write_number(r, 1, i * 1.25)
        elif kind == 1:
            ws.write_datetime(r, 1, datetime.datetime(2024, 1, 1, 12, 30) + datetime.timedelta(days=i), date)
        elif kind == 2:
            ws.write_number(r, 1, i / 7.0, duration)
        elif kind == 3:
            ws.write_rich_string(r, 1, "plain ", bold, "bold", " tail")
        elif kind == 4:
            ws.write_boolean(r, 1, bool(i % 2))
        elif kind == 5:
            ws.write_formula(r, 1, "=1+%d" % i, None, i + 1)
        elif kind == 6:
            ws.write_formula(r, 1, '="a"&"b"', None, "ab")
        elif kind == 7:
            ws.write_string(r, 1, "  padded  ")
        else:
            ws.write_number(r, 1, 2 ** 53 + i)
        ws.write_string(r, 5, "X%d" % i)
        ws.write_string(r, 6, "auto")
    ws2 = wb.add_worksheet("Second")
    ws2.write_row(0, 0, xlsxgen.HEADER)
    ws2.write_row(1, 0, ["d", 1, 0, 2, "V", "Y", "int"])
    wb.add_chartsheet("Chart").set_chart(_chart(wb))
    wb.close()
    books.append(path)

    path = str(tmp_path / "openpyxl.xlsx")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Params"
    ws.append(xlsxgen.HEADER)
    for i in range(200):
        ws.append(["d%d" % i, datetime.datetime(2020, 1, 1) + datetime.timedelta(hours=i) if i % 3 == 0 else i * 0.1,
                   -i, i, "V", "O%d" % i, "auto" if i % 2 else "float"])
    ws.merge_cells("H2:I3")
    wb.save(path)
    books.append(path)

    soffice = shutil.which("soffice")
    if soffice:
        out = tmp_path / "office"
        out.mkdir()
        src = tmp_path / "office_src.xlsx"
        shutil.copyfile(books[0], str(src))
        try:
            subprocess.run([soffice, "--headless", "--convert-to", "xlsx", "--outdir", str(out), str(src)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                           env=dict(os.environ, HOME=str(tmp_path)))
        except subprocess.TimeoutExpired:
            pass
        converted = out / "office_src.xlsx"
        if converted.exists():
            books.append(str(converted))
    return books


def _chart(wb):
    chart = wb.add_chart({"type": "line"})
    chart.add_series({"values": "=Params!$C$2:$C$10"})
    return chart


def outcome(path, title, native, support_eval):
    """What load_sheet gives: ('ok', records) or ('error', type, message, notes), with the warnings."""
    original = tp.load_workbook
    if not native:
        tp.load_workbook = lambda *a, **k: openpyxl.load_workbook(*a, **k)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                table = tp.BookParameters(path, support_eval).load_sheet(title)
                records = []
                for name in table.parameter_names:
                    p = getattr(table, name)
                    fields = (p.name, p.desc, p.value, p.low, p.up, p.unit, p.type)
                    records.append(tuple((type(f).__name__, repr(f)) for f in fields))
                result = ("ok", records)
            except Exception as exc:
                result = ("error", type(exc).__name__, str(exc), getattr(exc, "__notes__", None))
                del exc
    finally:
        tp.load_workbook = original
    # Files the library left open to the collector warn whenever it runs:
    # not part of what a load gives.
    return result, sorted((w.category.__name__, str(w.message)) for w in caught
                          if not issubclass(w.category, ResourceWarning))


def compare(path, titles, support_eval=False):
    for title in titles:
        native = outcome(path, title, True, support_eval)
        library = outcome(path, title, False, support_eval)
        assert native == library, (path, title)


def sheet_titles(path):
    try:
        wb = openpyxl.load_workbook(path, read_only=True)
        titles = list(wb.sheetnames)
        wb.close()
    except Exception:
        titles = []
    return titles + ["Missing"]


def generated_cases(tmp_path, count, seed):
    """(path, support_eval) of generated and fuzzed workbooks."""
    rng = random.Random(seed)
    bases = xlsxgen.fuzz_bases()
    head, hand = hand_sheets()
    n = 0
    for label, rows_xml in hand:
        for extra, before, after in (EXTRAS if label == "numbers" else EXTRAS[:1]):
            for encoding in (("utf-8", "utf-16", "latin-1") if label in ("numbers", "inline") else ("utf-8",)):
                data = hand_book(rows_xml, head, before, after, encoding, date1904=label == "styles" and extra != "plain")
                n += 1
                yield _write(tmp_path, n, data), False
    for label, rows_xml in hand:
        if label == "styles":
            n += 1
            yield _write(tmp_path, n, hand_book(rows_xml, head, "", "", date1904=True)), False
    # shared strings of every shape the library reads
    for items in (["a", "<t>b</t><r><t>c</t></r>", "<r><rPr><b/></rPr><t>d</t></r>", '<t>e</t><rPh sb="0" eb="1">'
                   '<t>f</t></rPh>', "<t/>", "x005F_x005F_"], ["<t>a<b/>c</t>"], ["<r><rPr><sz val=\"x\"/></rPr><t>d</t></r>"]):
        n += 1
        yield _write(tmp_path, n, hand_book(hand[15][1], head, "", "", strings=items)), False
    for i in range(count):
        case_seed = rng.randrange(1 << 30)
        data, _ = xlsxgen.fuzz_case(case_seed, bases)
        if rng.random() < 0.3:
            try:
                data = with_styles(data, rng.random() < 0.3)
                data = replace_part(data, xlsxgen.sheet_part(1), lambda d: styled_cells(d, rng))
            except Exception:
                pass
        n += 1
        yield _write(tmp_path, n, data), False
    # tables long enough for batches of 64 and a hand-over deep inside
    for rows_count in (150, 700):
        rows = rows_of(rows_count, rng)
        data = xlsxgen.build_xlsx([("Params", rows)], shared_strings=rng.random() < 0.5)
        yield _write(tmp_path, "long%d" % rows_count, data), True
        bad = replace_part(data, xlsxgen.sheet_part(1), lambda d: d.replace(
            '<row r="%d">' % (rows_count - 40), '<row r="%d"><c r="K%d" t="d"><v>2024-01-01</v></c>'
            % (rows_count - 40, rows_count - 40), 1).replace("</c></row><row", "</c></row><row", 1))
        yield _write(tmp_path, "long%d-d" % rows_count, bad), True


def _write(tmp_path, n, data):
    path = str(tmp_path / ("case%s.xlsx" % n))
    with open(path, "wb") as f:
        f.write(data)
    return path


def test_native_read_equals_the_library(tmp_path):
    compared = 0
    for path, support_eval in generated_cases(tmp_path, 160, 20240601):
        compare(path, sheet_titles(path), support_eval)
        compared += 1
    for path in office_books(tmp_path):
        compare(path, sheet_titles(path), True)
        compared += 1
    assert compared > 200


@pytest.mark.skipif(not os.path.isdir(CORPUS), reason="the corpus of real workbooks is not beside the project")
def test_native_read_equals_the_library_on_the_corpus():
    for name in sorted(os.listdir(CORPUS)):
        if name.endswith((".xlsx", ".xlsm")):
            path = os.path.join(CORPUS, name)
            compare(path, sheet_titles(path))


def test_a_hand_over_makes_no_row_twice(tmp_path):
    """Rows with side effects ("eval" cells) before the point where the
    reader hands a sheet to the library run once, in both paths."""
    rows = [xlsxgen.HEADER] + [("d", "__import__('builtins').__dict__.setdefault('_tp_native_calls', [])"
                                     ".append(%d) or %d" % (i, i), None, None, None, "E%d" % i, "eval")
                               for i in range(300)]
    data = xlsxgen.build_xlsx([("Params", rows)])
    data = replace_part(data, xlsxgen.sheet_part(1), lambda d: d.replace(
        '<row r="250">', '<row r="250"><c r="K250" t="d"><v>2024-01-01</v></c>', 1))
    path = _write(tmp_path, "eval", data)
    import builtins
    for native in (True, False):
        builtins.__dict__.pop("_tp_native_calls", None)
        result, _ = outcome(path, "Params", native, True)
        assert result[0] == "ok" and len(result[1]) == 300
        assert builtins.__dict__.pop("_tp_native_calls") == list(range(300))


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc/self/status")
def test_a_sheet_that_unpacks_far_beyond_its_size_is_read_in_bounded_memory(tmp_path):
    """A sheet part of a few rows and 400 MB of blanks and empty rows (packed
    to well under a megabyte) loads natively in memory far below its size,
    and a dimension of a million rows costs nothing."""
    import zipfile
    import childrun
    rows = xlsxgen.parameter_rows(20)
    doc = xlsxgen.sheet_xml(rows).replace('<dimension ref="A1:G21"/>', '<dimension ref="A1:G1000000"/>')
    head, tail = doc.split("</sheetData>")
    filler = (" " * (1 << 20)).encode()
    path = str(tmp_path / "bomb.xlsx")
    # The part is written packed piece by piece, never whole in this process either.
    data = xlsxgen.build_xlsx([("Params", rows)], replace={xlsxgen.sheet_part(1): None})
    with open(path, "wb") as f:
        f.write(data)
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as z:
        with z.open(xlsxgen.sheet_part(1), "w", force_zip64=True) as part:
            part.write(head.encode())
            for _ in range(400):
                part.write(filler)
            part.write(("</sheetData>" + tail).encode())
    assert os.path.getsize(path) < 2 << 20
    # The peak of the child's own address space (VmHWM): ru_maxrss would
    # count the test runner's, which it keeps across exec.
    code, report, out, err = childrun.run_json(
        "import json, sys\n"
        "import orv_testparameters as tp\n"
        "table = tp.BookParameters(sys.argv[1]).load_sheet('Params')\n"
        "peak = [int(line.split()[1]) for line in open('/proc/self/status') if line.startswith('VmHWM')][0]\n"
        "print(json.dumps({'names': len(table.parameter_names), 'peak_kib': peak}))\n",
        timeout=600, memory=None, args=[path])
    assert code == 0 and report, err[-2000:]
    assert report["names"] == 20
    assert report["peak_kib"] < 150 * 1024, report
