/*
 * Brings the content of one file item from a paired computer to this one. The bytes gather in a
 * partial file, either from inline Base64 or from repeated "/sync/file" requests, and
 * receive_file_task then takes over. The partial's length doubles as the resume offset, so a
 * transfer that broke off continues from what is on disk.
 */
#include "sync/transfer.h"

#include "sync/apply.h"
#include "sync/rounds.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/base64.h"
#include "util/os_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTooLongText = "the file is longer than it should be";

// "x-size": decimal digits of printable ASCII, an optional leading "+"; else 0.
std::uint64_t size_header(const HttpResponse& answer) {
    auto value = answer.header("x-size");
    if (!value) return 0;
    std::string_view text = *value;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t size = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `size` cannot wrap: 18446744073709551615 is accepted, and a
        // last digit of 6 instead gives 0.
        if (size > (UINT64_MAX - digit) / 10) return 0;
        size = size * 10 + digit;
    }
    return size;
}

std::string errno_text() { return std::strerror(errno); }

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text());
        }
        // write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// Writes `bytes` into the partial file, emptied first or appended to.
std::expected<void, std::string> write_partial(const fs::path& path, std::string_view bytes, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return std::unexpected(errno_text());
    auto wrote = write_all(fd, bytes);
    // The length on disk later decides where to resume, so the bytes are flushed before the write
    // counts as done.
    if (wrote && ::fsync(fd) != 0) wrote = std::unexpected(errno_text());
    // The descriptor is closed in every case, but an earlier error is kept over one from close.
    if (::close(fd) != 0 && wrote) wrote = std::unexpected(errno_text());
    return wrote;
}

std::uint64_t partial_size(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // A partial that does not exist yet counts as 0 bytes, so the first request starts at the
    // beginning.
    return error ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

fs::path parts_folder(const Sync& sync) { return sync.data_dir() / "sync" / "parts"; }

fs::path partial_file(const Sync& sync, std::string_view key, const Item& item) {
    // With the hash in the name, a new version of the same file gets its own partial and is never
    // appended to old bytes. Hashing also keeps slashes in the key out of the file name.
    return parts_folder(sync) / (short_hash(std::string(key) + "|" + item.h) + ".part");
}

asio::awaitable<std::expected<void, std::string>> sync_files(Runtime& runtime, Sync& sync, Peer peer, std::string key,
                                                             Item item, std::optional<std::string> inline_data) {
    std::error_code error;
    fs::create_directories(parts_folder(sync), error);
    if (error) co_return std::unexpected(error.message());
    const fs::path partial = partial_file(sync, key, item);

    if (inline_data) {
        auto bytes = base64_decode(*inline_data);
        if (!bytes) co_return std::unexpected(std::string("the inline content is not Base64"));
        if (bytes->size() > item.size) co_return std::unexpected(std::string(kTooLongText));
        // Inline content is the whole file, so a leftover partial is emptied rather than appended
        // to.
        auto wrote = co_await runtime.run_blocking([&] { return write_partial(partial, *bytes, false); });
        if (!wrote) co_return std::unexpected(wrote.error());
    } else {
        std::uint64_t from = partial_size(partial);
        const std::string asked = item.src ? *item.src : key;
        // For a 10 MiB item served in 4 MiB pieces, `from` goes 0, 4, 8 and ends at 10 MiB. A
        // failed request or write returns with the partial left in place for the next call.
        for (;;) {
            json::value body = json::object{{"k", asked}, {"h", item.h}, {"from", from}};
            const PeerRequestLimits limits{.max_body = kFileAnswerBytes};
            auto answer = co_await send_peer_request(runtime, peer, "/sync/file", std::move(body), limits);
            if (!answer) co_return std::unexpected(answer.error());
            const std::uint64_t size = size_header(*answer);
            const std::string& piece = answer->body;
            // Written as a subtraction so that nothing wraps; the first test guards the second.
            // With item.size 10 and `from` 9, a 2-byte piece is refused because 9 > 8.
            if (piece.size() > item.size || from > item.size - piece.size()) {
                // Bytes past the item's size are never this version: start again next time.
                fs::remove(partial, error);
                co_return std::unexpected(std::string(kTooLongText));
            }
            auto wrote = co_await runtime.run_blocking([&] { return write_partial(partial, piece, true); });
            if (!wrote) co_return std::unexpected(wrote.error());
            from += piece.size();
            // An empty piece must end the loop, or the same offset would be asked for again and
            // again. A missing or unreadable "x-size" counts as 0 and ends it after one piece.
            if (piece.empty() || from >= size) break;
        }
    }
    auto received = co_await runtime.settle_blocking("receiving a synced file", [&] {
        return receive_file_task(sync, std::pair<std::string, Item>(key, item), partial);
    });
    co_return received;
}

}  // namespace qv
