"""The record of a session's limit checks as one self-contained HTML page:
a summary line, then one row per check, failed first, with a bar showing
where the measured value lies in its window.  No script, font or picture
from elsewhere; the verdict and the margin are written out, so the page
reads the same without colour."""
import html
import math
import numbers

BAR_WIDTH, BAR_HEIGHT = 160, 18

STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #111; background: #fff; }
h1 { font-size: 1.3em; margin: 0 0 .3em; }
p.summary { margin: 0 0 1em; }
table { border-collapse: collapse; }
th, td { border-bottom: 1px solid #ccc; padding: .3em .6em; text-align: left; vertical-align: middle; }
th { background: #eee; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.fail td.verdict { color: #b00; font-weight: bold; }
tr.pass td.verdict { color: #070; }
td.message { color: #444; font-size: .9em; }
svg rect.window { fill: #dfe9f5; stroke: #4a6e9a; }
svg rect.outside { fill: #f5dede; }
svg line.measured { stroke: #111; stroke-width: 2; }
"""


def real(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(value)


def margin(measured, low, up):
    """How far the measured value lies inside its window, in % of the window
    (negative outside); None without two limits."""
    if not (real(measured) and real(low) and real(up)) or up <= low:
        return None
    return 100.0 * min(measured - low, up - measured) / (up - low)


def bar(measured, low, up):
    """An inline SVG: the window between the limits, the measured value as a
    line; '' when there is nothing to draw."""
    points = [v for v in (measured, low, up) if real(v)]
    if not real(measured) or len(points) < 2:
        return ""
    lo, hi = min(points), max(points)
    span = (hi - lo) or abs(hi) or 1.0
    lo, hi = lo - span * 0.1, hi + span * 0.1

    def x(value):
        return round((value - lo) / (hi - lo) * BAR_WIDTH, 1)

    left = x(low) if real(low) else 0.0
    right = x(up) if real(up) else float(BAR_WIDTH)
    parts = ['<svg width="%d" height="%d" role="img" aria-label="window">' % (BAR_WIDTH, BAR_HEIGHT),
             '<rect class="outside" x="0" y="4" width="%d" height="%d"/>' % (BAR_WIDTH,
                                                                            BAR_HEIGHT - 8),
             '<rect class="window" x="%s" y="4" width="%s" height="%d"/>'
             % (left, max(right - left, 1.0), BAR_HEIGHT - 8),
             '<line class="measured" x1="%s" y1="0" x2="%s" y2="%d"/>' % (x(measured), x(measured),
                                                                          BAR_HEIGHT),
             "</svg>"]
    return "".join(parts)


def page(document, checks, shown):
    """The report page; `shown(value)` writes a value as the terminal table does."""
    e = html.escape
    ordered = sorted(checks, key=lambda c: c.verdict != "fail")  # failed first, else in order
    failed = document["failed"]
    rows = []
    for check in ordered:
        m = margin(check.measured, check.low, check.up)
        window = bar(check.measured, check.low, check.up)
        margin_text = "" if m is None else "margin %.1f %%" % m
        rows.append(
            '<tr class="%s"><td class="verdict">%s</td><td>%s</td><td class="num">%s</td>'
            '<td class="num">%s</td><td class="num">%s</td><td>%s</td><td>%s %s</td><td>%s</td>'
            '<td>%s</td></tr>' % (
                e(check.verdict), e(check.verdict.upper()), e(shown(check.name)),
                e(shown(check.measured)), e(shown(check.low)), e(shown(check.up)),
                e(shown(check.unit)), window, e(margin_text), e(check.location), e(check.test)))
        if check.message:
            rows.append('<tr class="%s"><td></td><td class="message" colspan="8">%s</td></tr>'
                        % (e(check.verdict), e(check.message)))
    summary = "%d check%s: %d passed, %d failed. Book %s, sheets %s." % (
        len(checks), "" if len(checks) == 1 else "s", len(checks) - failed, failed,
        document["book"], ", ".join(document["sheets"]))
    return "\n".join([
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        "<title>Parameter checks: %s</title>" % e(str(document["book"])),
        "<style>%s</style></head><body>" % STYLE,
        "<h1>Parameter checks</h1>",
        '<p class="summary">%s</p>' % e(summary),
        "<table><thead><tr><th>Verdict</th><th>Parameter</th><th>Measured</th><th>Low</th>"
        "<th>Up</th><th>Unit</th><th>Window</th><th>Cell</th><th>Test</th></tr></thead>",
        "<tbody>", "\n".join(rows), "</tbody></table>",
        "</body></html>", ""])
