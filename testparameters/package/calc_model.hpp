// A package's cells and defined names as the formula evaluator's model:
// every value as stored, every formula with its stored result, so that the
// formulas a change feeds can be recomputed, or the stored results checked.
#pragma once

#include "package/calc/recalc.hpp"
#include "package/package.hpp"

namespace tp::pkg {

// The value a stored cell holds for formulas that read it: a formula cell's
// stored result (unknown when it has none).
calc::Value stored_value(const Cell& cell, bool date1904);

// How the package's workbook asks circular references to be computed.
calc::Iteration iteration_of(const Package& package);

// The model of the package's sheets, in workbook order, with the cells each
// holds now (the package's workbook and sheets read with their cells first).
// Formulas the evaluator cannot take as they are stand in the model as
// formulas that are followed but never computed: array formulas (each cell
// of the block), data tables, shared formulas whose master is lost.
void fill_model(const Package& package, calc::Model& model);

}  // namespace tp::pkg
