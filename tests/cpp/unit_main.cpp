/*
 * Runs each registered case whose name contains the first argument (every case when no argument is
 * given) and exits 1 if any check failed.
 */
#include "unit.hpp"

#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    const char* only = argc > 1 ? argv[1] : nullptr;
    int run = 0;
    for (const unit::Case& c : unit::cases()) {
        if (only && !std::strstr(c.name, only)) continue;
        ++run;
        const int before = unit::failures();
        try {
            c.body();
        } catch (const std::exception& e) {
            unit::fail(c.name, 0, std::string("uncaught exception: ") + e.what());
        } catch (...) {
            unit::fail(c.name, 0, "uncaught exception");
        }
        if (unit::failures() != before) std::fprintf(stderr, "FAILED %s\n", c.name);
    }
    std::printf("%d cases, %d failed checks\n", run, unit::failures());
    return unit::failures() ? 1 : 0;
}
