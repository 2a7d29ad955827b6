/*
 * Turns a caught exception into text and prints failures to standard error, without letting a
 * second exception escape from the reporting itself.
 */
#include "util/bug.h"

#include <cstdio>

namespace qv {

std::optional<std::string> exception_text(std::exception_ptr error) noexcept {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        // Copying the text can itself throw when memory is short, which would end the program in a
        // noexcept function.
        try {
            return std::string(exception.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return std::nullopt;
}

void report_bug(std::string_view what, std::exception_ptr error) noexcept {
    // The precision bounds the print, as a string_view need not end in a null byte.
    const int length = static_cast<int>(what.size());
    if (!error) {
        std::fprintf(stderr, "Quorvane bug: %.*s failed\n", length, what.data());
        return;
    }
    if (const auto text = exception_text(error))
        std::fprintf(stderr, "Quorvane bug: %.*s failed: %s\n", length, what.data(), text->c_str());
    else
        std::fprintf(stderr, "Quorvane bug: %.*s failed with an unknown error\n", length, what.data());
}

}  // namespace qv
