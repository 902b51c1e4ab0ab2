"""Formulas over the evaluator's whole function library, with inputs at the
edges, for the differential test against LibreOffice.

build(seed, count, folder) writes folder/formulas.xlsx (sheet "In" with the
inputs, sheet "F" with one formula a cell in column A) and returns the
driver's description of the same workbook and the formulas by cell.

The inputs and templates leave out what the two big office programs compute
differently (the README lists these): booleans read from cells by SUM,
COUNT, AVERAGE and the like, booleans turned into text or compared with
text, texts given to SUM directly, 0^0 and odd roots of negative numbers,
number-to-text beyond 15 digits, XLOOKUP (LibreOffice 7.4 lacks it).
"""
import random

# Column A: numbers at the edges; B: texts; C: booleans; D: errors; E:
# nothing; F: numbers among texts and blanks; G/H/I: a sorted table.
NUMBERS = [0, 1, -1, 2.5, -2.5, 0.1, 0.2, 0.3, 1e-300, 1e300, 0.125, 1.005, 2.675, -0.5, 7, -8]
TEXTS = ["3", " 3 ", "abc", "ABC", "a*c", "1e3", "x y  z", "-2.5", "b", "Hello World"]
BOOLEANS = [True, False]
ERRORS = ["#DIV/0!", "#N/A"]
MIXED = [1, None, 2, "x", 3, None, 4.5, "7"]
TABLE_G = [1, 2, 3, 5, 8, 13, 21, 34]
TABLE_H = ["a", "b", "c", "d", "e", "f", "g", "h"]
TABLE_I = [10, 20, 30, 40, 50, 60, 70, 80]

LITERALS = ["0", "1", "-1", "2.5", "-2.5", "0.5", "1.5", "0.125", "1.005", "2.675", "1E-300", "1E+300",
            "3", "8", "100", "0.1", "0.2", "0.3", "7", "4.35", "1234.5678", "-0.125", "2"]
TEXT_LITERALS = ['"abc"', '"ABC"', '" 3 "', '""', '"a*c"', '"x y  z"', '"Hello World"', '"3"', '"b"']
SMALL = ["0", "1", "2", "3", "-1", "5", "-2"]
RANGES = ["In!A1:A16", "In!F1:F8", "In!A1:A5", "In!G1:G8", "In!A6:A8", "In!I1:I8", "In!A:A"]
SAME_SHAPE = [("In!A1:A8", "In!G1:G8"), ("In!A9:A16", "In!I1:I8"), ("In!F1:F8", "In!G1:G8"),
              ("{1,2,3}", "{4,5,6}")]
CRITERIA = ['">=1"', '"<>abc"', '"a*"', '"?b*"', '"~*"', "1", '"3"', '"<0"', '"=0.3"', '"abc"', '""',
            '"<=2.5"', '">x"', "2.5", '"<>"', '"="']
FORMATS = ['"0"', '"0.00"', '"#,##0.0"', '"0.0E+00"', '"0%"', '"0.000"', '"$#,##0.00"',
           '"0;(0)"', '"00000"', '"#,##0"', '"0.00%"', '"#,##0.00"']

TEMPLATES = [
    "{N}+{N}", "{N}-{N}", "{N}*{N}", "{N}/{N}", "{P}^{I}", "-{N}", "{N}%", "{N}&{S}", "{S}&{N}", "{N}={N}",
    "{N}<{N}", "{N}>={N}", "{S}={S}", "{S}<{S}", "{N}<{S}", "{N}+{N}-{N}", "({N}+{N})*{N}",
    "1*({N}+{N}-{N})", "{N}+{N}={N}", "-{N}^2", "2^3^2", "{N}&\"\"",
    "SUM({R})", "SUM({M},{M},{M})", "SUM({R},{M})", "SUM({M},{M},{M},{M})", "SUMPRODUCT({PAIR})",
    "SUMIF({R},{C})", "SUMIF(In!H1:H8,{C},In!I1:I8)", "SUMIFS(In!I1:I8,In!G1:G8,{C},In!H1:H8,{C})",
    "COUNT({R})", "COUNTA({R})", "COUNTBLANK({R})", "COUNTIF({R},{C})", "COUNTIF(In!B1:B10,{C})",
    "COUNTIFS(In!G1:G8,{C},In!I1:I8,{C})", "AVERAGE({R})", "AVERAGE({M},{M})", "AVERAGEIF({R},{C})",
    "MIN({R})", "MAX({R})", "MIN({M},{M})", "MAX({M},{M},{M})", "MEDIAN({R})", "MEDIAN({M},{M},{M},{M})",
    "ROUND({N},{I})", "ROUNDUP({Z},{I})", "ROUNDDOWN({Z},{I})", "MROUND({Q},{Q})", "MROUND(-{Q},-{Q})", "INT({N})", "TRUNC({N})",
    "TRUNC({Z},{I})", "ABS({N})", "SIGN({N})", "SQRT({N})", "POWER({P},{I})", "EXP({N})", "LN({N})",
    "LOG({N})", "LOG({N},{BASE})", "LOG10({N})", "MOD({Z},{Z})", "PI()*{N}", "SIN({T})", "COS({T})", "TAN({T})",
    "ASIN({N})", "ACOS({N})", "ATAN({N})", "ATAN2({N},{N})", "DEGREES({N})", "RADIANS({N})",
    "CEILING({N},{Q})", "CEILING(-{Q},-{Q})", "FLOOR({N},{Q})", "FLOOR(-{Q},-{Q})", "ROUND({N}*{N},{I})", "INT({N}*100)", "MOD({Z}*3,{Z})",
    "IF({X},{N},{N})", "IF({N}>{N},{S},{N})", "IF({X},{N})", "_xlfn.IFS({X},{Q},{X},{Q})",
    "IFERROR({N}/{N},{S})", "_xlfn.IFNA({E},{N})", "AND({X},{X})", "OR({X},{X})", "NOT({X})",
    "_xlfn.XOR({X},{X})", "TRUE()", "FALSE()", "CHOOSE({K},{N},{S},{N})", "INDEX(In!G1:I8,{K},{K})",
    "INDEX({R},{K})", "MATCH({L},In!G1:G8)", "MATCH({L},In!G1:G8,0)", "MATCH(\"x\",In!G1:G8,0)", "MATCH({S},In!H1:H8,0)",
    "MATCH({L},{{34,21,8,3,1}},-1)", "VLOOKUP({L},In!G1:I8,{K})", "VLOOKUP({L},In!G1:I8,{K},FALSE)",
    "VLOOKUP({S},In!H1:I8,2,0)", "HLOOKUP({L},{{1,2,3;4,5,6}},2)", "HLOOKUP({L},{{1,2,3;4,5,6}},{K2},FALSE)",
    "CONCATENATE({S},{N},{S})", "_xlfn.CONCAT({S},In!H1:H3,{N})", "_xlfn.TEXTJOIN({S},{X},In!B1:B4,{S})",
    "LEFT({S},{K})", "RIGHT({S},{K})", "MID({S},{K},{K})", "LEN({S})", "LEN({N})", "UPPER({S})",
    "LOWER({S})", "TRIM({S})", "SUBSTITUTE({S},{S},{S})", "SUBSTITUTE({S},\"l\",\"L\",{K})",
    "FIND({W},{S})", "FIND(\"o\",\"Hello World\",{K})", "SEARCH({W},{S})", "SEARCH(\"w*d\",{S})",
    "REPT({S},{K})", "EXACT({S},{S})", "VALUE({S})", "TEXT({N},{FMT})", "ISNUMBER({Y})", "ISTEXT({Y})",
    "ISBLANK({Y})", "ISERROR({Y})", "ISERR({Y})", "ISNA({Y})", "ISLOGICAL({Y})", "NA()",
    "ROW()", "COLUMN(In!C5)", "ROWS({R})", "ISEVEN({Z})", "IF(\"TRUE\",{N},{N})", "AND({X},\"TRUE\")", "PRODUCT({M},{M})", "QUOTIENT({N},{Q})",
    "LARGE({R},{K})", "SMALL({R},{K})", "SUMSQ({M},{M})", "N({Y})", "T({Y})",
    "SUM(In!A1:A16 In!A5:B9)", "SUM((In!A1:A3,In!G1:G2))", "SUM(In!A1:INDEX(In!A1:A16,{K}))",
]

TRANSCENDENTAL = {"EXP", "LN", "LOG", "LOG10", "SIN", "COS", "TAN", "ASIN", "ACOS", "ATAN", "ATAN2", "SQRT",
                  "POWER", "DEGREES", "RADIANS", "PI", "^"}


def _cells(column, values):
    return ["In!%s%d" % (column, i + 1) for i, v in enumerate(values) if v is not None]


NUMBER_CELLS = _cells("A", NUMBERS)
TEXT_CELLS = _cells("B", TEXTS)
BOOLEAN_CELLS = _cells("C", BOOLEANS)
ERROR_CELLS = _cells("D", ERRORS)
BLANK_CELLS = ["In!E1", "In!E2", "In!F2"]


def _slot(kind, rng):
    r = rng.random()
    if kind == "N":  # a number-ish scalar: no booleans
        if r < 0.55:
            return rng.choice(LITERALS)
        if r < 0.85:
            return rng.choice(NUMBER_CELLS)
        return rng.choice(TEXT_CELLS + ERROR_CELLS + BLANK_CELLS + TEXT_LITERALS[:3])
    if kind == "M":  # a number for aggregates: no texts written as arguments
        if r < 0.6:
            return rng.choice(LITERALS)
        return rng.choice(NUMBER_CELLS + BLANK_CELLS)
    if kind == "Q":  # positive, not at the edge of the range
        return rng.choice(["0.5", "1", "2.5", "3", "0.125", "7", "100", "In!A2", "In!A4", "In!A15", "1.005"])
    if kind == "T":  # angles
        return rng.choice(["0", "1", "-1", "0.5", "3.14159", "100", "In!A4", "In!A5", "In!A1", "-2.5"])
    if kind == "Z":  # numbers for rounding: not at the edges of the range
        return rng.choice([x for x in LITERALS if "E" not in x] + NUMBER_CELLS[:8] + NUMBER_CELLS[10:])
    if kind == "BASE":  # a logarithm's base: not 1 (#DIV/0! against Calc's Err:502)
        return rng.choice(["2", "10", "0.5", "3", "7", "In!A15", "-2", "0"])
    if kind == "K2":
        return rng.choice(["1", "2"])
    if kind == "K":  # a rank or index within the ranges
        return rng.choice(["1", "2", "3"])
    if kind == "L":  # a look-up value: no blanks, no text where numbers are sorted
        return rng.choice(LITERALS + NUMBER_CELLS[:8])
    if kind == "W":  # a text to search for: not empty
        return rng.choice(['"abc"', '"B"', '" "', '"l"', '"o W"', '"3"', "In!B3", "In!B5", "In!B9"])
    if kind == "P":  # a base of a power: positive or whole
        return rng.choice(["2", "3", "0.5", "10", "1.5", "In!A2", "In!A4", "In!A15", "-2", "In!A16"])
    if kind == "S":
        return rng.choice(TEXT_LITERALS + TEXT_CELLS + ["In!E1", "1.5", "In!A4"])
    if kind == "X":  # any scalar, booleans too
        return rng.choice(["TRUE", "FALSE", "0", "1", "In!A1", "In!A2", "-2.5"] + BOOLEAN_CELLS + ["In!E1"])
    if kind == "Y":  # what the IS functions look at
        return rng.choice(NUMBER_CELLS[:4] + TEXT_CELLS[:4] + ERROR_CELLS + BLANK_CELLS + ["1", '"a"', "1/0", "NA()"])
    if kind == "E":
        return rng.choice(["NA()", "1/0", "In!D2", "In!D1", "3", '"x"', "VLOOKUP(99,In!G1:I8,2,FALSE)"])
    if kind == "I":
        return rng.choice(SMALL)
    if kind == "R":
        return rng.choice(RANGES)
    if kind == "C":
        return rng.choice(CRITERIA)
    if kind == "FMT":
        return rng.choice(FORMATS)
    if kind == "PAIR":
        return "%s,%s" % rng.choice(SAME_SHAPE)
    raise KeyError(kind)


def formula(template, rng):
    out, i = [], 0
    while i < len(template):
        if template.startswith("{{", i):
            out.append("{")
            i += 2
        elif template.startswith("}}", i):
            out.append("}")
            i += 2
        elif template[i] == "{":
            j = template.index("}", i)
            out.append(_slot(template[i + 1:j], rng))
            i = j + 1
        else:
            out.append(template[i])
            i += 1
    return "".join(out)


def is_transcendental(text):
    upper = text.upper()
    return any(name + "(" in upper for name in TRANSCENDENTAL) or "^" in upper


def _escape(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def build(seed, count, folder):
    import openpyxl

    rng = random.Random(seed)
    wb = openpyxl.Workbook()
    inputs = wb.active
    inputs.title = "In"
    lines = ["sheet\tIn", "sheet\tF"]

    def put(column, values):
        for i, v in enumerate(values):
            if v is None:
                continue
            ref = "%s%d" % (column, i + 1)
            cell = inputs[ref]
            if isinstance(v, str) and v in ERRORS:
                cell.value = v
                cell.data_type = "e"
                lines.append("cell\tIn\t%s\te\t%s" % (ref, v))
            elif isinstance(v, bool):
                cell.value = v
                lines.append("cell\tIn\t%s\tb\t%s" % (ref, "TRUE" if v else "FALSE"))
            elif isinstance(v, str):
                cell.value = v
                cell.data_type = "s"
                lines.append("cell\tIn\t%s\ts\t%s" % (ref, _escape(v)))
            else:
                cell.value = v
                lines.append("cell\tIn\t%s\tn\t%r" % (ref, float(v)))

    put("A", NUMBERS)
    put("B", TEXTS)
    put("C", BOOLEANS)
    put("D", ERRORS)
    put("F", MIXED)
    put("G", TABLE_G)
    put("H", TABLE_H)
    put("I", TABLE_I)
    sheet = wb.create_sheet("F")
    formulas = {}
    for k in range(count):
        text = formula(TEMPLATES[k % len(TEMPLATES)] if k < len(TEMPLATES) else rng.choice(TEMPLATES), rng)
        ref = "A%d" % (k + 1)
        sheet[ref] = "=" + text
        formulas["F!" + ref] = text
        lines.append("cell\tF\t%s\tf\t%s" % (ref, _escape(text)))
    path = str(folder / "formulas.xlsx") if hasattr(folder, "joinpath") else folder + "/formulas.xlsx"
    wb.save(path)
    return path, "\n".join(lines) + "\n", formulas
