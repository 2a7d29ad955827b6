/*
 * Collects the fuzz targets that register themselves during static initialisation, and ends a run
 * whose check broke.
 */
#include "fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qv::fuzz {

std::vector<NamedTarget>& targets() {
    // Function-local, so the list exists whichever file's registration runs first.
    static std::vector<NamedTarget> all;
    return all;
}

Registration::Registration(const char* name, Target run) { targets().push_back({name, run}); }

void fail(std::string_view what) {
#ifdef QUORVANE_FUZZING
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
#else
    throw std::logic_error(std::string(what));
#endif
}

}  // namespace qv::fuzz
