// The save of one table into the workbook package itself (the module's own
// writer), beside SheetParameters.save, which writes into a library
// workbook object: both decide alike what each cell of the table's region
// gets.
#pragma once

#include "module/state.hpp"
#include "package/book_writer.hpp"

namespace tp {

// Whether `table.save` is the module's own SheetParameters.save, bound to it.
bool is_own_save(const Call& c, PyObject* table);

// Works out what `table` writes into its worksheet of the package that
// `writer` patches (reading the table as SheetParameters.save reads it),
// and hands it to `writer`. False when the table's title is no str (the
// library then names the worksheet). `date1904`: the workbook counts dates
// from 1904.
bool save_into_package(const Call& c, PyObject* table, pkg::BookWriter& writer, bool date1904);

}  // namespace tp
