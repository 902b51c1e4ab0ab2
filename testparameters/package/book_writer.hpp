// The package room's own writer of a workbook save: the package carried
// over part by part, byte for byte, but the worksheet parts that receive
// cells (only their changed cells rewritten, streamed) and the few parts that
// must follow them: the stored results of formulas fed by a changed cell
// (computed again where the evaluator can, removed where it cannot), the
// calculation settings (recalculate on opening), the
// calculation chain (dropped when a formula cell became a value), chart
// caches that show a changed cell (dropped), pivot caches whose source holds
// one (refreshed on opening), the styles (a date style where a date needs
// one) and, for a new sheet, the workbook, its relationships and the
// content types.
#pragma once

#include "package/dependents.hpp"
#include "package/recompute.hpp"
#include "package/package.hpp"
#include "package/sheet_stream.hpp"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

namespace tp::pkg {

class BookWriter {
public:
    // Reads the workbook part of `package` (which must stay open until
    // write() is done).
    explicit BookWriter(Package& package);
    BookWriter(const BookWriter&) = delete;
    BookWriter& operator=(const BookWriter&) = delete;

    Package& package() { return p_; }
    // Position of the sheet of that title (exact), or -1.
    int sheet_index(const std::string& title) const;
    // Streams the cells of sheet `index` to `visitor`, and keeps the sheet's
    // formulas for working out what a change feeds.
    void scan(int index, SheetVisitor& visitor);
    // The writes for sheet `index`.
    void set(int index, SheetEdit edit);
    // A new worksheet titled `title` after the others, holding `edit`'s writes.
    void add_sheet(const std::string& title, SheetEdit edit);

    using Recomputed = pkg::Recomputed;
    struct Outcome {
        bool changed = false;                   // some part differs
        std::vector<std::string> pivot_tables;  // refreshed on opening: their names
        size_t results_removed = 0;             // stored results removed, not computed again
        std::vector<Recomputed> recomputed;     // every formula fed by the writes, in dependency order
    };
    // Works out every change; throws Error where the save must be refused
    // (an array formula or a table's header row over a cell to write).
    Outcome prepare();
    // A save planned: `give` hands over its writes (scan() then set() for
    // each sheet it writes, add_sheet() for a new one; false where a sheet
    // cannot be given this way), then prepare() works them out into
    // `outcome`. False where the writer does not take the save: `give`
    // declined, or the package is one it cannot patch (Unpatchable); the
    // caller then saves another way.
    bool plan(const std::function<bool()>& give, Outcome& outcome);
    // Whether the writer takes a save that writes nothing into the sheets at
    // `indexes`: each scanned as a save scans it, no cell written. Throws
    // Error where the save would (a part that is no well-formed XML).
    bool takes_unchanged(const std::vector<int>& indexes);
    // The new package, into `out`.
    void write(ArchiveWriter& out);

private:
    struct Target {
        int index = -1;  // into package.sheets; -1 for a new sheet
        std::string title;
        SheetEdit edit;
        bool scanned = false;
        std::string part;  // a new sheet's part
    };
    // The part of sheet `index`, which a save patches; Unpatchable where it has none.
    const std::string& part_to_patch(int index) const;
    void collect_formulas(int index);
    void refuse_blocked_writes();
    void decide_results();
    void recompute_results(Outcome& outcome);
    void decide_styles();
    void decide_charts_and_pivots(Outcome& outcome);
    std::string patched_workbook();
    std::string patched_styles();
    void patch_titles(const std::vector<const Target*>& added);
    // New bytes for a small part; the part's bytes as they now stand.
    void replace(const std::string& part, std::string data);
    std::string current(const std::string& part);

    Package& p_;
    std::vector<Target> targets_;
    std::vector<char> scanned_;
    std::vector<Formula> formulas_;
    std::vector<size_t> fed_;
    std::vector<char> circular_;  // by formula: in a circular reference or reading one
    std::vector<std::pair<size_t, size_t>> cycles_;  // the fed cycles, as ranges of fed_
    std::vector<uint32_t> fills_;                    // by formula: its fill number (see fed_by)
    // shared-formula masters: (sheet, si) -> index of its formula
    std::map<std::pair<int, std::string>, size_t> masters_;
    std::unordered_map<std::string, std::string> replaced_;  // lowered part name -> new bytes (small parts)
    std::set<std::string> removed_;                          // parts left out
    std::vector<std::pair<std::string, std::string>> added_;  // new parts: name, bytes
    bool formula_overwritten_ = false;
    bool recalculate_ = false;
    std::string styles_part_;
    std::vector<std::string> new_xfs_;  // cellXfs added
    size_t xf_count_ = 0;
};

}  // namespace tp::pkg
