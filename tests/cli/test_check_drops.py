"""What `testparams check` says a save drops: asked of the module's own
writer first (which carries every part over), found by a trial save through
openpyxl only where that writer does not take the package. Both routes must
agree with a plain trial save on every workbook."""
import os
import random
import shutil
import warnings

import pytest

import xlsxgen

api = pytest.importorskip("orv_testparameters")
checks = pytest.importorskip("testparams.checks")
sheets = pytest.importorskip("testparams.sheets")

SPARKLINE = (
    '<extLst><ext uri="{05C60535-1F16-4fd2-B633-F4F36F0B64E0}" '
    'xmlns:x14="http://schemas.microsoft.com/office/spreadsheetml/2009/9/main">'
    '<x14:sparklineGroups xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main">'
    '<x14:sparklineGroup><x14:sparklines><x14:sparkline><xm:f>S!B2:D2</xm:f>'
    '<xm:sqref>H2</xm:sqref></x14:sparkline></x14:sparklines></x14:sparklineGroup>'
    '</x14:sparklineGroups></ext></extLst>')
PRINT_AREA = ('<definedNames><definedName name="_xlnm.Print_Area" localSheetId="0">#REF!'
              '</definedName></definedNames>')
# An ISO date text cell, its type written as XML allows.
ISO_DATES = ('<c r="H2" t="d"><v>2024-01-02T00:00:00</v></c>',
             "<c r='H2' t = 'd'><v>2024-01-02T00:00:00</v></c>")


def generated_book(path, rng, drops=None, encoding=None):
    """A workbook of one parameter sheet S, with a random choice of what
    openpyxl drops (a sparkline group, a defined name it does not write back,
    an ISO date text) and of what the module's writer does not patch (a sheet
    part in another encoding than UTF-8). Gives the choices made."""
    rows = [("Description", "Value", "Low", "Up", "Unit", "Name", "Type")]
    rows += [("p%d" % i, 1.5 + i, 1, 20, "\u00b0C", "n%d" % i, "float") for i in range(rng.randint(1, 4))]
    if drops is None:
        drops = set(name for name in ("sparkline", "print area", "iso date") if rng.random() < 0.4)
    if encoding is None:
        encoding = rng.choice(["UTF-8", "UTF-8", "ISO-8859-1", "UTF-16"])
    parts = dict(xlsxgen.workbook_parts([("S", rows)], shared_strings=rng.random() < 0.5))
    sheet = parts[xlsxgen.sheet_part(1)]
    if "iso date" in drops:
        iso_date = rng.choice(ISO_DATES)
        sheet = sheet.replace('</c></row><row r="3">', '</c>%s</row><row r="3">' % iso_date, 1) \
            if '<row r="3">' in sheet else sheet.replace("</c></row></sheetData>",
                                                          "</c>%s</row></sheetData>" % iso_date)
    if "sparkline" in drops:
        sheet = sheet.replace("</sheetData>", "</sheetData>" + SPARKLINE)
    if "print area" in drops:
        parts[xlsxgen.WORKBOOK] = parts[xlsxgen.WORKBOOK].replace("</sheets>", "</sheets>" + PRINT_AREA)
    # A character beyond ASCII in the part itself, whatever goes into shared strings.
    sheet = sheet.replace("<sheetData>", "<!-- \u00b0C -->" "<sheetData>", 1)
    if encoding != "UTF-8":
        sheet = sheet.replace('encoding="UTF-8"', 'encoding="%s"' % encoding, 1)
    parts[xlsxgen.sheet_part(1)] = sheet.encode("utf-16" if encoding == "UTF-16" else
                                                encoding.lower())
    with open(path, "wb") as handle:
        handle.write(xlsxgen.zip_parts(list(parts.items())))
    return drops, encoding


def trial_save(path, folder):
    """{sheet or None: what a save through whatever way BookParameters.save
    takes drops}, from a save of a copy, as check reported it before."""
    copy = os.path.join(folder, "trial-" + os.path.basename(path))
    shutil.copyfile(path, copy)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        book = api.BookParameters(copy, False)
        book.load_sheet("S")
        book.save()
    drops = {}
    for warning in caught:
        for sheet, _noun, _count, words in getattr(warning.message, "dropped", ()):
            drops.setdefault(sheet, []).append(words)
    return dict((sheet, ", ".join(items)) for sheet, items in drops.items())


def test_the_writers_word_and_the_trial_save_agree_on_what_a_save_drops(tmp_path):
    rng = random.Random(20240611)
    seen = {"writer takes": 0, "dropped": 0, "declined, nothing dropped": 0}
    read_natively = 0
    for case in range(40):
        path = str(tmp_path / ("case%02d.xlsx" % case))
        drops, encoding = generated_book(path, rng)
        expected = trial_save(path, str(tmp_path))
        takes = checks.writer_takes(api, path, ["S"])
        assert checks.save_drops(api, path, ["S"], False) == expected, (case, drops, encoding)
        # What the sheet's scan learnt of its part says what reading the part again says.
        with sheets.RawBook(path) as raw:
            raw.scan("S")
            parts_read = raw.parts_read()
        assert checks.may_drop(path, parts_read) == checks.may_drop(path), (case, drops, encoding)
        read_natively += bool(parts_read)
        # The writer takes every UTF-8 package here, and no other: a save it
        # takes drops nothing, one it declines goes through openpyxl.
        assert takes == (encoding == "UTF-8"), (case, encoding)
        if takes:
            assert expected == {}
            seen["writer takes"] += 1
        elif expected:
            seen["dropped"] += 1
        else:
            seen["declined, nothing dropped"] += 1
    assert all(seen.values()), seen
    assert read_natively > 20


@pytest.mark.parametrize("seed", range(4))
def test_an_iso_date_cell_is_found_however_its_type_is_written(tmp_path, seed):
    # In a part the writer declines, so that openpyxl would save it.
    path = str(tmp_path / "iso.xlsx")
    generated_book(path, random.Random(seed), {"iso date"}, "ISO-8859-1")
    assert checks.may_drop(path)
    assert checks.save_drops(api, path, ["S"], False) == trial_save(path, str(tmp_path))


@pytest.mark.parametrize("titles, takes", [
    (["S"], True),
    (["S", "S"], True),
    (["Missing"], False),   # a title the writer does not know: the library tells
    ([], True),
])
def test_writer_takes_follows_the_titles(tmp_path, titles, takes):
    path = str(tmp_path / "plain.xlsx")
    with open(path, "wb") as handle:
        handle.write(xlsxgen.build_xlsx([("S", xlsxgen.parameter_rows(3))]))
    assert checks.writer_takes(api, path, titles) is takes


@pytest.mark.parametrize("content", [b"not a zip archive", xlsxgen.zip_parts([("a.txt", "no package")])])
def test_a_file_the_writer_cannot_open_is_left_to_the_library(tmp_path, content):
    path = tmp_path / "other.xlsx"
    path.write_bytes(content)
    assert checks.writer_takes(api, str(path), ["S"]) is False
