// Test driver of the formula evaluator: reads a workbook description from
// standard input and prints every formula's outcome.
//
// Input, one item a line, fields separated by tabs (in texts a backslash
// before t, n or itself stands for a tab, a line break or a backslash):
//   sheet  TITLE
//   name   NAME  SHEET-TITLE-OR-EMPTY  FORMULA
//   cell   SHEET  A1  n|s|b|e|f  CONTENT     (number, text, TRUE/FALSE, error text, formula)
//   cell   SHEET  A1  f  FORMULA  n|s|b|e  RESULT   (a formula with its stored result)
//   change SHEET  A1                          (recalculate only what these feed)
//   iterate COUNT                             (circular references iterate)
// Output, one line per formula evaluated: SHEET!A1 TAB kind TAB value, the
// kind one of number (printed with 17 digits), text, boolean, error, or
// "not-computed" with the reason.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "package/calc/recalc.hpp"

using namespace tp::calc;

namespace {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            out.push_back(cur);
            cur.clear();
        } else if (c == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            cur += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

bool parse_a1(const std::string& s, uint32_t& row, uint32_t& column) {
    size_t i = 0;
    uint32_t c = 0, r = 0;
    while (i < s.size() && std::isalpha((unsigned char)s[i])) c = c * 26 + uint32_t(std::toupper((unsigned char)s[i++]) - 'A' + 1);
    while (i < s.size() && std::isdigit((unsigned char)s[i])) r = r * 10 + uint32_t(s[i++] - '0');
    if (i != s.size() || c == 0 || r == 0) return false;
    row = r - 1;
    column = c - 1;
    return true;
}

}  // namespace

int main() {
    Model model;
    std::vector<CellRef> changed;
    bool partial = false;
    std::string line;
    int line_no = 0;
    while (std::getline(std::cin, line)) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> f = split(line);
        auto bad = [&]() {
            std::fprintf(stderr, "line %d: cannot read\n", line_no);
            std::exit(2);
        };
        if (f[0] == "sheet" && f.size() == 2) {
            model.add_sheet(f[1]);
        } else if (f[0] == "name" && f.size() == 4) {
            DefinedName n;
            n.name = f[1];
            n.sheet = f[2].empty() ? -1 : model.sheet_index(f[2]);
            n.formula = f[3];
            model.add_name(n);
        } else if (f[0] == "iterate" && f.size() == 2) {
            model.iteration.on = true;
            model.iteration.count = std::atoi(f[1].c_str());
        } else if ((f[0] == "cell" && (f.size() == 5 || (f.size() == 7 && f[3] == "f"))) ||
                   (f[0] == "change" && f.size() == 3)) {
            int s = model.sheet_index(f[1]);
            uint32_t r, c;
            if (s < 0 || !parse_a1(f[2], r, c)) bad();
            if (f[0] == "change") {
                changed.push_back({s, r, c});
                partial = true;
                continue;
            }
            const auto value = [&](const std::string& kind, const std::string& content) {
                if (kind == "n") return Value::of_number(std::strtod(content.c_str(), nullptr));
                if (kind == "s") return Value::of_text(content);
                if (kind == "b") return Value::of_boolean(content == "TRUE");
                ErrorCode e;
                if (kind != "e" || !error_from_text(content, e)) bad();
                return Value::of_error(e);
            };
            if (f[3] == "f") model.set_formula(s, r, c, f[4], f.size() == 7 ? value(f[5], f[6]) : Value());
            else model.set_value(s, r, c, value(f[3], f[4]));
        } else {
            bad();
        }
    }
    Recalc recalc;
    std::vector<Result> results = partial ? recalc.run(model, changed) : recalc.run_all(model);
    std::string out;
    char buf[64];
    for (const Result& r : results) {
        out += escape(cell_text(model.sheet_title(r.cell.sheet), r.cell.row, r.cell.column));
        out += '\t';
        const Outcome& o = r.outcome;
        if (!o.computed) {
            out += "not-computed\t" + escape(o.reason);
        } else {
            switch (o.value.kind) {
                case Value::Kind::number:
                    std::snprintf(buf, sizeof buf, "%.17g", o.value.number);
                    out += std::string("number\t") + buf;
                    break;
                case Value::Kind::text: out += "text\t" + escape(o.value.text); break;
                case Value::Kind::boolean: out += std::string("boolean\t") + (o.value.boolean ? "TRUE" : "FALSE"); break;
                case Value::Kind::error: out += std::string("error\t") + error_text(o.value.error); break;
                default: out += "blank\t"; break;
            }
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
