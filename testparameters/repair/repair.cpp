// The pass over a workbook file that the library has just written, before it
// replaces the target: the steps of steps.hpp, run in order, and the one
// warning of what the library dropped.
#include "repair/repair.hpp"

#include "cpython/package.hpp"
#include "repair/steps.hpp"

namespace tp::repair {
namespace {

using pkg::Kind;

std::string utf8_of(PyObject* obj) { return utf8(Ref(str(obj))); }

// UserWarning "<file>: this save drops what openpyxl cannot keep: <phrase>",
// carrying what it names as data in its attribute `dropped`: a list of
// (sheet title, or None for the workbook, noun, count, "<count> <nouns>").
void warn_dropped(const Call& c, const std::string& file, const Dropped& lost) {
    const Names& n = c.n();
    const std::string message = file + ": this save drops what openpyxl cannot keep: " + lost.phrase();
    Ref text = check(PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t)message.size()));
    Ref warning = call(PyExc_UserWarning, text);
    Ref items = check(PyList_New(0));
    for (const auto& place : lost.places) {
        Ref where = place.first.empty() ? none()
                                        : check(PyUnicode_FromStringAndSize(place.first.data(),
                                                                            (Py_ssize_t)place.first.size()));
        for (const auto& kv : place.second) {
            Ref noun = check(PyUnicode_FromStringAndSize(kv.first.data(), (Py_ssize_t)kv.first.size()));
            Ref count = integer(kv.second);
            const std::string words = Dropped::counted(kv.first, kv.second);
            Ref counted = check(PyUnicode_FromStringAndSize(words.data(), (Py_ssize_t)words.size()));
            Ref item = tuple_of({where.get(), noun.get(), count.get(), counted.get()});
            check_status(PyList_Append(items, item));
        }
    }
    setattr(warning, n.dropped, items);
    Ref warnings = check(PyImport_Import(n.mod_warnings));
    call_method(warnings, n.warn, warning);
}

}  // namespace

void keep_what_the_save_did_not_change(const Call& c, PyObject* book, pkg::Package* source, PyObject* temp,
                                       PyObject* shown, bool rich_text,
                                       std::vector<pkg::BookWriter::Recomputed>& recomputed) {
    const std::string name = utf8_of(shown);
    std::map<std::string, CellTexts> fixes_by_title;
    bool has_formulas = false;
    number_fixes(c, book, fixes_by_title, has_formulas);

    // The cells of the files are needed only where formulas may be.
    std::unique_ptr<pkg::Package> written_package = cpython::open_package(temp, name);
    pkg::Package& written = *written_package;
    written.read_workbook();
    // Without formulas, a written sheet is parsed only where telling what
    // was dropped needs it (see below).
    const bool sheets_parsed = has_formulas;
    written.read_sheets(has_formulas, sheets_parsed);
    const size_t count = written.sheets.size();
    std::vector<CellTexts> fixes(count);
    for (size_t i = 0; i < count; ++i) {
        auto f = fixes_by_title.find(written.sheets[i].title);
        if (f == fixes_by_title.end()) continue;
        fixes[i] = std::move(f->second);
        fixes_by_title.erase(f);  // a title twice: the first sheet of it
        for (const auto& kv : fixes[i]) {
            auto cell = written.sheets[i].cells.find(kv.first);
            if (cell != written.sheets[i].cells.end() && cell->second.kind == Kind::number) cell->second.value = kv.second;
        }
    }
    if (has_formulas) {
        has_formulas = false;
        for (const pkg::Sheet& s : written.sheets)
            for (const auto& kv : s.cells) has_formulas = has_formulas || kv.second.kind == Kind::formula;
    }

    std::unordered_map<std::string, std::string> replacement;
    Verdict verdict;
    verdict.restore.resize(count);
    verdict.clear.resize(count);
    Dropped lost;
    bool parts_added = false;
    std::vector<CellTexts> dates(count);

    if (source) {
        pkg::Package& original = *source;
        original.shown = name;
        original.read_workbook();
        original.read_sheets(has_formulas);
        // Sheets with dates as ISO text: the library stores them as numbers,
        // which become that text again where the save did not change them.
        for (size_t i = 0; i < count; ++i) {
            pkg::Sheet& after = written.sheets[i];
            for (pkg::Sheet& before : original.sheets) {
                if (before.title != after.title) continue;
                if (!sheets_parsed && (before.iso_dates || profile_matters(before)))
                    written.read_sheet_part(after, before.iso_dates > 0);
                if (before.iso_dates) dates[i] = kept_dates(before, after, original.date1904);
                break;
            }
        }
        if (has_formulas) {
            verdict = decide(original, written);
            recompute_results(written, verdict, recomputed);
        }

        // Document properties the save has no reason to change.
        keep_document_properties(original, written, replacement);
        lost = dropped(original, written, rich_text);
        parts_added = keep_package_structure(original, written, replacement);
    }

    for (size_t i = 0; i < count; ++i) {
        const pkg::Sheet& s = written.sheets[i];
        // A formula the library wrote has an empty result, which is as good
        // as none: its sheet is rewritten only for what changes its meaning.
        bool needed = !fixes[i].empty() || !verdict.restore[i].empty() || !dates[i].empty();
        for (uint64_t k : verdict.clear[i]) {
            auto cell = s.cells.find(k);
            if (!needed && cell != s.cells.end() && cell->second.kind != Kind::formula) needed = true;
        }
        if (!needed || s.part.empty()) continue;
        SheetEdits edits{&fixes[i], &verdict.restore[i], &verdict.clear[i], &dates[i]};
        replacement[written.find(s.part)->name] = rewrite_sheet(written, s, edits);
    }
    if (has_formulas && (!written.has_calc_pr || (written.calc_full_load != "1" && written.calc_full_load != "true"))) {
        replacement[written.find(written.workbook_part)->name] = ask_for_recalculation(written);
    }

    if (!replacement.empty() || parts_added) {
        cpython::write_package(written, replacement, temp);
    }
    if (!lost.empty()) warn_dropped(c, name, lost);
}

}  // namespace tp::repair
