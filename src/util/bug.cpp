#include "util/bug.h"

#include <cstdio>

namespace qv {

void report_bug(std::string_view what, std::exception_ptr error) noexcept {
    const int length = static_cast<int>(what.size());
    try {
        if (error) std::rethrow_exception(error);
        std::fprintf(stderr, "Quorvane bug: %.*s failed\n", length, what.data());
    } catch (const std::exception& exception) {
        std::fprintf(stderr, "Quorvane bug: %.*s failed: %s\n", length, what.data(), exception.what());
    } catch (...) {
        std::fprintf(stderr, "Quorvane bug: %.*s failed with an unknown error\n", length, what.data());
    }
}

}  // namespace qv
