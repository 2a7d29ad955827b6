// A fuzz target is a function over bytes that must never crash, hang or
// break one of its own checks, whatever the bytes. Built for `make fuzz`
// each target is a libFuzzer program of its own; in the test build the
// inputs kept under tests/fuzz/corpus/<name>/ are replayed through it, so
// that every input that once found a fault stays a test.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

using Target = void (*)(std::string_view bytes);

struct NamedTarget {
    std::string name;
    Target run;
};

// Every target linked into this program.
[[nodiscard]] std::vector<NamedTarget>& targets();

struct Registration {
    Registration(const char* name, Target run);
};

// A broken check: the fuzzer stops on it with the input that caused it; a
// replay fails its test.
[[noreturn]] void fail(std::string_view what);
inline void require(bool holds, std::string_view what) {
    if (!holds) fail(what);
}

// Takes the input apart piece by piece; past its end every read gives zero
// or empty, so a target never runs out of input.
class Bytes {
public:
    explicit Bytes(std::string_view bytes) : m_rest(bytes) {}
    bool empty() const { return m_rest.empty(); }
    unsigned char byte() {
        if (m_rest.empty()) return 0;
        const unsigned char first = static_cast<unsigned char>(m_rest.front());
        m_rest.remove_prefix(1);
        return first;
    }
    // Up to `most` bytes, as many as the next byte says.
    std::string_view piece(std::size_t most) {
        const std::size_t wanted = byte() % (most + 1);
        const std::size_t size = std::min(wanted, m_rest.size());
        std::string_view taken = m_rest.substr(0, size);
        m_rest.remove_prefix(size);
        return taken;
    }
    std::string_view rest() {
        std::string_view all = m_rest;
        m_rest = {};
        return all;
    }

private:
    std::string_view m_rest;
};

}  // namespace qv::fuzz

#define QV_FUZZ_TARGET(name)                                                  \
    static void name##_fuzz_target(std::string_view bytes);                    \
    static const ::qv::fuzz::Registration name##_registration(#name, name##_fuzz_target); \
    static void name##_fuzz_target(std::string_view bytes)
