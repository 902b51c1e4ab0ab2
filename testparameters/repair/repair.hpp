// The pass over a workbook file that the library has just written, before
// it replaces the target: what the library lost or changed on the way
// through is put back from the package the workbook was read from, and what
// it cannot carry is said in one warning. The room knows the library's
// workbook objects (openpyxl/) and reads packages through the package room.
#pragma once

#include "module/state.hpp"
#include "package/book_writer.hpp"
#include "package/package.hpp"

namespace tp::repair {

// Repairs the file at `temp`, which the library wrote from `book`:
//  * every number reads back as exactly the value `book` held (the library
//    writes 16 significant digits);
//  * with `source` (the package `book` was read from, or null), each formula
//    cell keeps the result stored for it in `source` unless a cell it reads,
//    directly or through other formulas and names, now holds different
//    content; other formula results are removed and the workbook asks office
//    programs to recalculate on opening;
//  * document properties (docProps/app.xml, custom properties) are those of
//    `source`, sheet titles brought up to date;
//  * the package keeps the parts, content types and relationships that the
//    library copied or lost (see keep_package_structure).
// Then warns once (UserWarning, naming `shown`, with what it names as data in
// its `dropped` attribute) of what the library dropped from `source` (with
// `rich_text` false, the workbook was opened without rich text, so the
// formatting of its text runs is among that). Only parts that need it are
// rewritten; a file that needs nothing is left as the library wrote it.
// `recomputed` receives every formula fed by the save: its new result, or
// why it has none.
void keep_what_the_save_did_not_change(const Call& c, PyObject* book, pkg::Package* source, PyObject* temp,
                                       PyObject* shown, bool rich_text,
                                       std::vector<pkg::BookWriter::Recomputed>& recomputed);

}  // namespace tp::repair
