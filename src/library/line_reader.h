// Reading another app's file of JSON lines through one bounded buffer: each
// complete line is handed over as it is found, a line longer than the limit
// is passed over, and nothing but the buffer and one unfinished line is ever
// held.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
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
        m_carry.release(m_buffer_size);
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
    [[nodiscard]] std::string_view rest() const { return m_skipping ? std::string_view() : m_carry.view(); }

    // The room held for the start of a line beyond the read buffer: never
    // more than the line limit, and given back once a long line has ended.
    [[nodiscard]] std::size_t held() const { return m_carry.room(); }

private:
    // The start of a line begun in an earlier read. Its room grows no
    // further than the line limit, which std::string's doubling would pass,
    // and through realloc, which moves a large block without a second copy.
    class Carry {
    public:
        Carry() = default;
        Carry(const Carry&) = delete;
        Carry& operator=(const Carry&) = delete;
        ~Carry() { std::free(m_data); }

        [[nodiscard]] std::size_t size() const { return m_size; }
        [[nodiscard]] std::size_t room() const { return m_room; }
        [[nodiscard]] bool empty() const { return m_size == 0; }
        [[nodiscard]] std::string_view view() const { return {m_data, m_size}; }
        void clear() { m_size = 0; }

        // `bytes` after the held ones; the caller keeps the total within `most`.
        void append(std::string_view bytes, std::size_t most) {
            if (m_size + bytes.size() > m_room) {
                std::size_t room = std::max(m_size + bytes.size(), 2 * m_room);
                room = std::min(room, std::max(most, m_size + bytes.size()));
                void* grown = std::realloc(m_data, room);
                if (!grown) throw std::bad_alloc();
                m_data = static_cast<char*>(grown);
                m_room = room;
            }
            std::memcpy(m_data + m_size, bytes.data(), bytes.size());
            m_size += bytes.size();
        }
        // Empties it, giving back room over `keep` bytes.
        void release(std::size_t keep) {
            m_size = 0;
            if (m_room <= keep) return;
            std::free(m_data);
            m_data = nullptr;
            m_room = 0;
        }

    private:
        char* m_data = nullptr;
        std::size_t m_size = 0;
        std::size_t m_room = 0;
    };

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
                    m_carry.release(0);
                } else {
                    m_carry.append(chunk.substr(start, rest), m_line_limit);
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
                m_carry.release(0);
            } else if (m_carry.empty()) {
                on_line(piece);
            } else {
                m_carry.append(piece, m_line_limit);
                on_line(m_carry.view());
                // A long line's room goes back; the buffer's worth stays for the next.
                m_carry.release(m_buffer_size);
            }
        }
    }

    std::unique_ptr<char[]> m_buffer;
    std::size_t m_buffer_size;
    std::size_t m_line_limit;
    Carry m_carry;
    bool m_skipping = false;    // inside a line longer than the limit
    std::uint64_t m_skipped = 0;
};

}  // namespace qv
