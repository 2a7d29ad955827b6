// Splits what a child writes into lines, however its reads cut them.
#pragma once

#include "platform/proc.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qv {

// Splits what arrives on a stream into lines without their "\n"; a line
// beyond the bound is dropped whole. A line that arrived in one piece is
// handed on where it lies, without a copy.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t bound = kMaxChildLineBytes) : m_bound(bound) {}

    template <class Emit>
    void feed(std::string_view data, Emit&& emit) {
        while (!data.empty()) {
            const void* found = std::memchr(data.data(), '\n', data.size());
            if (!found) {
                keep(data);
                return;
            }
            const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
            const std::string_view piece = data.substr(0, newline);
            if (!m_skipping && m_pending.empty() && piece.size() <= m_bound) {
                emit(piece);
            } else {
                keep(piece);
                if (!m_skipping) emit(std::string_view(m_pending));
            }
            m_pending.clear();
            m_skipping = false;
            data.remove_prefix(newline + 1);
        }
    }
    template <class Emit>
    void finish(Emit&& emit) {
        if (!m_skipping && !m_pending.empty()) emit(std::string_view(m_pending));
        m_pending.clear();
    }
    // Whether a line passed the bound since the start.
    bool overlong() const { return m_overlong; }

private:
    // Adds the start of a line that has not ended yet.
    void keep(std::string_view piece) {
        if (m_skipping) return;
        if (m_pending.size() + piece.size() > m_bound) {
            m_skipping = true;
            m_overlong = true;
            m_pending.clear();
        } else {
            m_pending.append(piece);
        }
    }

    std::size_t m_bound;
    std::string m_pending;
    bool m_skipping = false;
    bool m_overlong = false;
};

}  // namespace qv
