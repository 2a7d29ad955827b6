// Reading another app's file of JSON lines through one bounded buffer: each
// complete line is handed over as it is found, a line longer than the limit
// is passed over, and nothing but the buffer and one unfinished line is ever
// held.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace qv {

class LineReader {
public:
    LineReader(std::size_t buffer_size, std::size_t line_limit) :
        m_buffer(new char[buffer_size]), m_buffer_size(buffer_size), m_line_limit(line_limit) {}

    void set_line_limit(std::size_t limit) { m_line_limit = limit; }

    // Reads `fd` from its offset until its end or `most` bytes. Calls
    // on_line(line) for every complete line, its line feed included, and
    // on_long(bytes) once a line longer than the limit has ended. The
    // unfinished last line stays in rest(). False on a read error.
    template <class OnLine, class OnLong>
    [[nodiscard]] bool read(int fd, OnLine&& on_line, OnLong&& on_long,
                            std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) {
        m_carry.clear();
        m_skipping = false;
        m_skipped = 0;
        std::uint64_t left = most;
        while (left > 0) {
            const std::size_t want = left < m_buffer_size ? static_cast<std::size_t>(left) : m_buffer_size;
            const ssize_t got = ::read(fd, m_buffer.get(), want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;
            left -= static_cast<std::uint64_t>(got);
            feed(std::string_view(m_buffer.get(), static_cast<std::size_t>(got)), on_line, on_long);
        }
        return true;
    }

    // The bytes after the last line feed, when that line is not too long.
    [[nodiscard]] std::string_view rest() const { return m_skipping ? std::string_view() : m_carry; }

private:
    template <class OnLine, class OnLong>
    void feed(std::string_view chunk, OnLine& on_line, OnLong& on_long) {
        std::size_t start = 0;
        while (start < chunk.size()) {
            const void* found = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
            if (!found) {
                const std::size_t rest = chunk.size() - start;
                if (m_skipping) {
                    m_skipped += rest;
                } else if (m_carry.size() + rest > m_line_limit) {
                    m_skipping = true;
                    m_skipped = m_carry.size() + rest;
                    std::string().swap(m_carry);
                } else {
                    m_carry.append(chunk.data() + start, rest);
                }
                return;
            }
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data()) + 1;
            const std::string_view piece = chunk.substr(start, end - start);
            start = end;
            if (m_skipping) {
                on_long(m_skipped + piece.size());
                m_skipping = false;
                m_skipped = 0;
            } else if (m_carry.size() + piece.size() > m_line_limit) {
                on_long(static_cast<std::uint64_t>(m_carry.size() + piece.size()));
                std::string().swap(m_carry);
            } else if (m_carry.empty()) {
                on_line(piece);
            } else {
                m_carry.append(piece);
                on_line(std::string_view(m_carry));
                m_carry.clear();
            }
        }
    }

    std::unique_ptr<char[]> m_buffer;
    std::size_t m_buffer_size;
    std::size_t m_line_limit;
    std::string m_carry;        // the start of a line begun in an earlier read
    bool m_skipping = false;    // inside a line longer than the limit
    std::uint64_t m_skipped = 0;
};

}  // namespace qv
