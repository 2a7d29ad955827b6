#include "core/store.h"

#include "util/fd_read.h"
#include "util/hash.h"
#include "util/os_error.h"
#include "util/scope_guard.h"
#include "util/text.h"
#include "util/time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDataFileMode = 0600;
constexpr mode_t kDataFolderMode = 0700;
constexpr mode_t kUserFileMode = 0666;
constexpr mode_t kUserFolderMode = 0777;
constexpr std::size_t kTempBaseMaxBytes = 60;
constexpr std::size_t kTempBaseKeptChars = 40;
// On a file system without locks, a temporary file this old is a crash's
// leftover, not a write in progress.
constexpr auto kStaleTempAge = std::chrono::minutes(10);
// How long a write waits for another write of the same target to end.
constexpr auto kTempFileWait = std::chrono::seconds(30);
constexpr auto kTempLockFirstPause = std::chrono::milliseconds(1);
constexpr auto kTempLockLongestPause = std::chrono::milliseconds(50);
// Each new try follows another writer's progress (it renamed or removed the
// name), so this bounds only a storm of writers of one target.
constexpr int kTempClaimTries = 1000;
// Store files up to this size are kept parsed between reads.
constexpr std::size_t kCachedStoreBytes = 1024 * 1024;
// An array with more elements than two pieces is written in pieces, made
// by up to this many threads.
constexpr std::size_t kPieceElements = 256;
constexpr std::size_t kMostPieceMakers = 4;
// Pieces handed to one writev, and how much is written before the disk is
// handed it.
constexpr std::size_t kWriteBatchPieces = 512;
constexpr std::size_t kPieceFlushBytes = 8 * 1024 * 1024;
// List files this long are read in several parts at once.
constexpr std::size_t kListReadInParts = 1024 * 1024;
// Well above the granularity of any file system's modification times.
constexpr auto kRacyMargin = std::chrono::seconds(2);

std::unexpected<std::string> os_failure(int error_number = errno) {
    return std::unexpected(os_error_text(error_number));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now, so that a failure of close is seen.
    int close() {
        int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

// Makes `folder` and every missing folder above it with `mode`.
std::expected<void, std::string> make_folders(const fs::path& folder, mode_t mode) {
    if (folder.empty()) return {};
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return os_failure(ENOTDIR);
    }
    if (errno != ENOENT) return os_failure();
    fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (auto made = make_folders(parent, mode); !made) return made;
    }
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return os_failure();
    return {};
}

std::expected<void, std::string> truncate_file(int fd) {
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return os_failure();
    }
    return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_failure();
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

std::expected<void, std::string> sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return os_failure();
    }
    return {};
}

// Writes the pieces one after the other and flushes them to disk; the disk
// is handed each stretch of kPieceFlushBytes as soon as it is written.
std::expected<void, std::string> write_pieces_synced(int fd, std::span<const std::string_view> pieces) {
    if (auto truncated = truncate_file(fd); !truncated) return truncated;
    std::vector<struct iovec> batch;
    batch.reserve(kWriteBatchPieces);
    off_t offset = 0;
    off_t handed = 0;
    std::size_t at = 0;
    while (at < pieces.size()) {
        batch.clear();
        for (; at < pieces.size() && batch.size() < kWriteBatchPieces; ++at)
            if (!pieces[at].empty())
                batch.push_back({const_cast<char*>(pieces[at].data()), pieces[at].size()});
        for (std::size_t next = 0; next < batch.size();) {
            const ssize_t written = ::writev(fd, batch.data() + next, static_cast<int>(batch.size() - next));
            if (written < 0) {
                if (errno == EINTR) continue;
                return os_failure();
            }
            offset += written;
            // Past the pieces written whole, into the one written in part.
            for (std::size_t left = static_cast<std::size_t>(written); left > 0;) {
                if (left >= batch[next].iov_len) {
                    left -= batch[next].iov_len;
                    ++next;
                } else {
                    batch[next].iov_base = static_cast<char*>(batch[next].iov_base) + left;
                    batch[next].iov_len -= left;
                    left = 0;
                }
            }
            if (offset - handed >= static_cast<off_t>(kPieceFlushBytes)) {
                // Only a head start for the disk; the flush at the end reports any failure.
                (void)::sync_file_range(fd, handed, offset - handed, SYNC_FILE_RANGE_WRITE);
                handed = offset;
            }
        }
    }
    return sync_file(fd);
}

std::expected<void, std::string> write_all_synced(int fd, std::string_view content) {
    if (auto truncated = truncate_file(fd); !truncated) return truncated;
    if (auto written = write_all(fd, content); !written) return written;
    return sync_file(fd);
}

// Writes the compact text of `array` to `fd` and flushes it to disk. Other
// threads make the text in pieces of whole elements; each piece is written,
// and handed to the disk, while the next ones are made.
std::expected<void, std::string> write_array_synced(int fd, const json::array& array) {
    const std::size_t count = array.size();
    const std::size_t pieces = (count + kPieceElements - 1) / kPieceElements;
    struct Piece {
        std::string text;
        bool done = false;
    };
    std::vector<Piece> made(pieces);
    std::mutex lock;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    auto make = [&] {
        for (std::size_t at; (at = next.fetch_add(1)) < pieces;) {
            std::string text;
            try {
                const std::size_t from = at * kPieceElements;
                const std::size_t to = std::min(count, from + kPieceElements);
                if (from == 0) text.push_back('[');
                for (std::size_t i = from; i < to; ++i) {
                    if (i > 0) text.push_back(',');
                    append_json(text, array[i]);
                }
                if (to == count) text.push_back(']');
            } catch (...) {
                std::lock_guard guard(lock);
                if (!failure) failure = std::current_exception();
            }
            {
                std::lock_guard guard(lock);
                made[at].text = std::move(text);
                made[at].done = true;
            }
            ready.notify_all();
        }
    };
    std::vector<std::thread> makers;
    ScopeGuard joined([&] {
        next = pieces;  // what is not begun is not made
        for (auto& maker : makers) maker.join();
    });
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const std::size_t wanted = std::min<std::size_t>({kMostPieceMakers, cores - 1, pieces});
    try {
        while (makers.size() < wanted) makers.emplace_back(make);
    } catch (const std::system_error&) {
        if (makers.empty()) make();  // no thread to be had: made here, in turn
    }

    if (auto truncated = truncate_file(fd); !truncated) return truncated;
    off_t offset = 0;
    for (std::size_t at = 0; at < pieces; ++at) {
        std::string text;
        {
            std::unique_lock guard(lock);
            ready.wait(guard, [&] { return made[at].done; });
            if (failure) std::rethrow_exception(failure);
            text = std::move(made[at].text);
        }
        if (auto written = write_all(fd, text); !written) return written;
        // Starts the disk's work now; the flush at the end waits for it.
        (void)::sync_file_range(fd, offset, static_cast<off_t>(text.size()), SYNC_FILE_RANGE_WRITE);
        offset += static_cast<off_t>(text.size());
    }
    return sync_file(fd);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The lock of an open temporary file, waited for until `deadline`. Gives
// the error number, 0 when held; a file system without locks gives 0 too.
int lock_temp(int fd, std::chrono::steady_clock::time_point deadline) {
    std::chrono::milliseconds pause = kTempLockFirstPause;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return EBUSY;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(kTempLockLongestPause));
    }
}

// Whether the file `held` is open on still stands under `name` in `dir`.
std::expected<bool, int> still_named(int dir, const std::string& name, int held) {
    struct stat open_file {};
    struct stat named {};
    if (::fstat(held, &open_file) != 0) return std::unexpected(errno);
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(errno);
    }
    return same_file(open_file, named);
}

// Removes `name` from `dir` unless it is a folder; a name already gone is no failure.
int unlink_leftover(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

int open_folder(const fs::path& folder) {
    return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The target's own name in its folder, for the writers' *at calls.
std::expected<std::string, int> target_name(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(EISDIR);
    return name.native();
}

std::int64_t nanoseconds_of(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

struct FileRead {
    std::optional<std::string> bytes;
    int error_number = 0;
    ContentStamp stamp;
    FileIdentity identity;
};

FileRead read_whole_file(const fs::path& path) {
    FileRead result;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error_number = errno;
        return result;
    }
    FileDescriptor owner(fd);
    std::string bytes;
    struct stat info {};
    std::size_t expected = 0;
    if (::fstat(fd, &info) == 0) {
        result.identity = identity_of(info);
        result.stamp = result.identity.stamp;
        if (info.st_size > 0) expected = static_cast<std::size_t>(info.st_size);
    }
    // Read straight into the text; one byte more than the size shows the end
    // without another call, and a file that grew meanwhile is read on.
    std::size_t room = expected + 1;
    for (;;) {
        const ssize_t got = append_read(fd, bytes, room);
        if (got < 0) {
            result.error_number = errno;
            return result;
        }
        // Short of the room at the size fstat gave: the end, without another
        // call that would first grow the text to a size it never needs.
        if (got == 0 || (bytes.size() == expected && static_cast<std::size_t>(got) < room)) break;
        room = std::max<std::size_t>(room, 65536);
    }
    result.bytes = std::move(bytes);
    return result;
}

fs::path store_path(const fs::path& folder, std::string_view name) {
    return folder / (std::string(name) + ".json");
}

// Values of small store files as last read, by path. An entry is used only
// while the file is the same one, unchanged, and only when the file was
// already older than kRacyMargin when it was read: a write in place within
// the file system's time granularity could otherwise pass for no change.
struct KeptValue {
    FileIdentity identity;
    json::value value;
};

std::mutex& kept_lock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, KeptValue, std::less<>>& kept_values() {
    static std::map<std::string, KeptValue, std::less<>> kept;
    return kept;
}

std::optional<json::value> cached_store_value(const fs::path& path) {
    struct stat info {};
    const bool present = ::stat(path.c_str(), &info) == 0;
    std::lock_guard guard(kept_lock());
    auto& kept = kept_values();
    auto found = kept.find(path.native());
    if (found == kept.end()) return std::nullopt;
    if (!present || !S_ISREG(info.st_mode) || found->second.identity != identity_of(info)) {
        kept.erase(found);
        return std::nullopt;
    }
    return found->second.value;
}

void remember_store_value(const fs::path& path, const FileIdentity& identity, const json::value& value) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto age = std::chrono::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                                              identity.stamp.modified_ns);
    std::lock_guard guard(kept_lock());
    auto& kept = kept_values();
    if (age < kRacyMargin) {
        kept.erase(path.native());
        return;
    }
    kept.insert_or_assign(path.native(), KeptValue{identity, value});
}

// Every reader of a damaged file would otherwise make its own copy; one copy
// per damaged content is enough. Kept for the run of the program.
bool first_sight_of_damage(const fs::path& file, const ContentStamp& stamp) {
    static std::mutex lock;
    static std::map<std::string, ContentStamp> copied;
    std::lock_guard guard(lock);
    auto [at, added] = copied.try_emplace(file.native(), stamp);
    if (added) return true;
    if (at->second == stamp) return false;
    at->second = stamp;
    return true;
}

void keep_damaged_copy(const fs::path& folder, std::string_view name, std::string_view bytes,
                       const ContentStamp& stamp) {
    if (!first_sight_of_damage(store_path(folder, name), stamp)) return;
    std::string copy_name = std::string(name) + " damaged " + std::to_string(unix_millis_now()) + ".json";
    // The read goes on without the copy, but the text it holds may be the only one left.
    if (auto copied = write_file_atomically(folder / copy_name, bytes); !copied)
        std::fprintf(stderr, "quorvane: the damaged %.*s.json could not be copied aside: %s\n",
                     static_cast<int>(name.size()), name.data(), copied.error().c_str());
}

bool is_temp_file_name(const std::string& name) {
    return name.size() > kTempFileSuffix.size() + 1 && name.front() == '.' && name.ends_with(kTempFileSuffix);
}

// Removes the temporary file `name` unless a write holds it.
void remove_unheld_temp(int dir, const std::string& name) {
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(named.st_mode)) return;
    // A writer only ever writes a regular file: anything else is no write.
    // A leftover that cannot be removed is tried again by the next write.
    if (!S_ISREG(named.st_mode)) {
        (void)unlink_leftover(dir, name);
        return;
    }
    UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) return;
        // No locks on this file system: only the age tells a leftover.
        const auto modified =
            std::chrono::seconds(named.st_mtim.tv_sec) + std::chrono::nanoseconds(named.st_mtim.tv_nsec);
        if (std::chrono::system_clock::now().time_since_epoch() - modified <= kStaleTempAge) return;
    }
    if (auto named_still = still_named(dir, name, file.get()); named_still && *named_still)
        (void)unlink_leftover(dir, name);  // else tried again by the next write
}

// The one way the program writes its own files (write_file_atomically),
// with the content put into the temporary file by `write(fd)`, which also
// flushes it to disk.
template <class Write>
std::expected<void, std::string> write_atomically_with(const fs::path& path, Write&& write) {
    if (auto made = make_folders(path.parent_path(), kDataFolderMode); !made) return made;
    auto name = target_name(path);
    if (!name) return os_failure(name.error());
    UniqueFd dir(open_folder(path.parent_path()));
    if (!dir) return os_failure();
    const std::string temp = temp_file_name(path);
    auto file = claim_temp_file(dir.get(), temp, kDataFileMode);
    if (!file) return os_failure(file.error());
    std::expected<void, std::string> written;
    try {
        written = write(file->get());
    } catch (...) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throw;
    }
    if (written && ::renameat(dir.get(), temp.c_str(), dir.get(), name->c_str()) != 0) written = os_failure();
    if (!written) {
        // Still held, so the name is still this write's.
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return written;
    }
    // Closed only now: the lock is held until the rename is done. The content
    // is on disk already, so a failed close loses nothing.
    (void)file->close();
    ::fsync(dir.get());
    return {};
}

}  // namespace

FileIdentity identity_of(const struct stat& info) {
    return FileIdentity{ContentStamp{static_cast<std::int64_t>(info.st_size), nanoseconds_of(info.st_mtim)},
                        info.st_dev, info.st_ino, nanoseconds_of(info.st_ctim)};
}

std::string temp_file_name(const fs::path& target) {
    return "." + temp_file_base_name(target) + std::string(kTempFileSuffix);
}

std::expected<UniqueFd, int> claim_temp_file(int dir, const std::string& name, mode_t mode) {
    const auto deadline = std::chrono::steady_clock::now() + kTempFileWait;
    for (int attempt = 0; attempt < kTempClaimTries; ++attempt) {
        UniqueFd file(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        const bool made = bool(file);
        if (!made) {
            if (errno != EEXIST) return std::unexpected(errno);
            struct stat named {};
            if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return std::unexpected(errno);
            }
            if (S_ISDIR(named.st_mode)) return std::unexpected(EISDIR);
            // A link, FIFO or the like is no write in progress; it is removed unopened.
            if (!S_ISREG(named.st_mode)) {
                if (int failed = unlink_leftover(dir, name)) return std::unexpected(failed);
                continue;
            }
            file.reset(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!file) {
                if (errno == ENOENT) continue;
                // One this user may not open, or that became a link: removed where the folder allows.
                if (int failed = unlink_leftover(dir, name)) return std::unexpected(failed);
                continue;
            }
        }
        // Held from here to the rename: whoever opens the name meanwhile waits,
        // and finds it gone or another file once it gets the lock.
        if (int failed = lock_temp(file.get(), deadline)) return std::unexpected(failed);
        auto named_still = still_named(dir, name, file.get());
        if (!named_still) return std::unexpected(named_still.error());
        if (!*named_still) continue;  // renamed into place by the writer before, or removed
        if (made) return file;
        // A leftover of a write that was killed: nobody holds it.
        if (int failed = unlink_leftover(dir, name)) return std::unexpected(failed);
    }
    return std::unexpected(EBUSY);
}

void sweep_temp_files(const fs::path& folder) {
    UniqueFd dir(open_folder(folder));
    if (!dir) return;
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (is_temp_file_name(name)) remove_unheld_temp(dir.get(), name);
    }
}

void sweep_temp_file(int dir, const std::string& name) {
    if (is_temp_file_name(name)) remove_unheld_temp(dir, name);
}

void keep_damaged_copy_once(const fs::path& folder, std::string_view name, std::string_view bytes) {
    struct stat info {};
    ContentStamp stamp;
    if (::stat(store_path(folder, name).c_str(), &info) == 0)
        stamp = identity_of(info).stamp;
    keep_damaged_copy(folder, name, bytes, stamp);
}

fs::path data_folder() {
    if (const char* home = std::getenv("QUORVANE_HOME")) return fs::path(home);
    const char* profile = std::getenv("USERPROFILE");
    if (profile && *profile) return fs::path(profile) / ".quorvane";
    return fs::path(".quorvane");
}

StoreRef open_store(fs::path folder) {
    sweep_temp_files(folder);
    // And the folders of the core's own files: pictures, undo notes, copies of other apps' chats.
    for (std::string_view own : {"pictures", "undo"}) sweep_temp_files(folder / own);
    const fs::path originals = folder / "originals";
    sweep_temp_files(originals);
    std::error_code ec;
    for (fs::directory_iterator it(originals, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) sweep_temp_files(it->path());
    }
    return std::make_shared<Store>(std::move(folder));
}

std::string temp_file_base_name(const fs::path& target) {
    std::string name = lossy_utf8(target.filename().native());
    if (name.size() <= kTempBaseMaxBytes) return name;
    std::string hashed = to_lower(name);
    hashed.push_back(static_cast<char>(0xFF));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(siphash13(hashed)));
    return std::string(first_chars(name, kTempBaseKeptChars)) + "-" + hex;
}

std::expected<std::optional<json::value>, std::string> read_store_file_strict(const fs::path& folder,
                                                                              std::string_view name) {
    const fs::path path = store_path(folder, name);
    if (auto cached = cached_store_value(path)) return std::optional<json::value>(std::move(*cached));
    FileRead read = read_whole_file(path);
    if (!read.bytes) {
        if (read.error_number == ENOENT) return std::optional<json::value>();
        return os_failure(read.error_number);
    }
    // Most of what a read makes is freed together when the caller is done,
    // so it comes from one arena; small stores are read again and again and
    // are kept for the next reader instead.
    const bool keep = read.bytes->size() <= kCachedStoreBytes;
    auto parsed = keep ? parse_json(*read.bytes)
                       : parse_json(*read.bytes, json::make_shared_resource<json::monotonic_resource>());
    if (!parsed) {
        keep_damaged_copy(folder, name, *read.bytes, read.stamp);
        return std::optional<json::value>();
    }
    if (keep) remember_store_value(path, read.identity, *parsed);
    return std::optional<json::value>(std::move(*parsed));
}

std::optional<json::value> read_store_file(const fs::path& folder, std::string_view name) {
    auto read = read_store_file_strict(folder, name);
    if (!read) return std::nullopt;
    return std::move(*read);
}

namespace {

// A long list's file read into one buffer, several parts at once; none when
// the file cannot be opened, is short or shrank, `unreadable` set when a
// read failed. `bytes` are the file's bytes.
std::optional<std::expected<JsonList, std::string>> read_long_list(const fs::path& path, std::string& bytes,
                                                                   ContentStamp& stamp, bool& unreadable) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || info.st_size < static_cast<off_t>(kListReadInParts))
        return std::nullopt;
    stamp = identity_of(info).stamp;
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    JsonListReader reader(size);
    const int fd = file.get();
    const JsonListReader::Fill filled = reader.fill([fd](char* to, std::size_t bytes, std::size_t offset) {
        ssize_t got = 0;
        do got = ::pread(fd, to, bytes, static_cast<off_t>(offset));
        while (got < 0 && errno == EINTR);
        return static_cast<std::ptrdiff_t>(got);
    });
    if (filled == JsonListReader::Fill::Failed) {
        unreadable = true;
        return std::nullopt;
    }
    // Shorter than it was: read whole as it is now.
    if (filled == JsonListReader::Fill::Short) return std::nullopt;
    // One more read shows the end, or that the file grew meanwhile.
    char more[4096];
    ssize_t got = 0;
    do got = ::pread(fd, more, sizeof more, static_cast<off_t>(size));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        unreadable = true;
        return std::nullopt;
    }
    if (got == 0) return reader.finish(bytes);
    reader.abandon(bytes, size);
    bytes.append(more, static_cast<std::size_t>(got));
    if (::lseek(fd, static_cast<off_t>(bytes.size()), SEEK_SET) < 0) {
        unreadable = true;
        return std::nullopt;
    }
    for (;;) {
        got = append_read(fd, bytes, 65536);
        if (got < 0) {
            unreadable = true;
            return std::nullopt;
        }
        if (got == 0) break;
    }
    return read_json_list(bytes);
}

}  // namespace

std::optional<JsonList> read_store_list(const fs::path& folder, std::string_view name) {
    {
        std::string bytes;
        ContentStamp stamp;
        bool unreadable = false;
        if (auto list = read_long_list(store_path(folder, name), bytes, stamp, unreadable)) {
            if (*list) return std::move(**list);
            keep_damaged_copy(folder, name, bytes, stamp);
            return std::nullopt;
        }
        if (unreadable) return std::nullopt;
    }
    FileRead read = read_whole_file(store_path(folder, name));
    if (!read.bytes) return std::nullopt;
    auto list = read_json_list(*read.bytes);
    if (!list) {
        keep_damaged_copy(folder, name, *read.bytes, read.stamp);
        return std::nullopt;
    }
    return std::move(*list);
}

std::optional<JsonList> read_store_list_locked(Store& store, std::string_view name) {
    std::lock_guard guard(store.lock());
    return read_store_list(store.folder(), name);
}

std::string could_not_save_text(std::string_view why) {
    return "Could not save: " + std::string(why);
}

std::expected<void, std::string> save_store_file(const fs::path& folder, std::string_view name,
                                                 const json::value& value) {
    const fs::path path = store_path(folder, name);
    std::expected<void, std::string> written;
    if (value.is_array() && value.get_array().size() > 2 * kPieceElements) {
        written = write_atomically_with(path, [&](int fd) { return write_array_synced(fd, value.get_array()); });
    } else {
        // The text is mostly about as long as the last one: its buffer is made once.
        std::string text;
        if (struct stat info {}; ::stat(path.c_str(), &info) == 0 && info.st_size > 0)
            text.reserve(static_cast<std::size_t>(info.st_size) + static_cast<std::size_t>(info.st_size) / 8 + 64);
        append_json(text, value);
        written = write_file_atomically(path, text);
    }
    if (!written) return std::unexpected(could_not_save_text(written.error()));
    return {};
}

std::optional<json::value> read_store_file_locked(Store& store, std::string_view name) {
    std::lock_guard guard(store.lock());
    return read_store_file(store.folder(), name);
}

std::expected<void, std::string> save_store_file_locked(Store& store, std::string_view name,
                                                        const json::value& value) {
    std::lock_guard guard(store.lock());
    return save_store_file(store.folder(), name, value);
}

std::optional<json::value> read_setting(Store& store, std::string_view key) {
    auto settings = read_store_file_locked(store, "settings");
    if (!settings || !settings->is_object()) return std::nullopt;
    const json::value* member = settings->get_object().if_contains(key);
    if (!member) return std::nullopt;
    return *member;
}

std::string read_setting_text(Store& store, std::string_view key) {
    auto member = read_setting(store, key);
    if (!member || !member->is_string()) return {};
    return std::string(member->get_string());
}

std::expected<void, std::string> make_private_folders(const fs::path& folder) {
    return make_folders(folder, kDataFolderMode);
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view content) {
    return write_atomically_with(path, [&](int fd) { return write_all_synced(fd, content); });
}

std::expected<void, std::string> write_pieces_atomically(const fs::path& path,
                                                         std::span<const std::string_view> pieces) {
    return write_atomically_with(path, [&](int fd) { return write_pieces_synced(fd, pieces); });
}

std::expected<void, std::string> write_temp_file_synced(const fs::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return os_failure();
    FileDescriptor owner(fd);
    if (auto written = write_all_synced(fd, content); !written) return written;
    if (owner.close() != 0) return os_failure();
    return {};
}

std::expected<void, std::string> replace_file_safely(const fs::path& path, std::string_view content) {
    if (auto made = make_folders(path.parent_path(), kUserFolderMode); !made) return made;
    struct stat info {};
    bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) return os_failure();
    if (exists && (info.st_mode & 0222) == 0) return std::unexpected(std::string(kReadOnlyFileText));

    auto name = target_name(path);
    if (!name) return os_failure(name.error());
    UniqueFd dir(open_folder(path.parent_path()));
    if (!dir) return os_failure();
    const std::string temp = temp_file_name(path);
    auto file = claim_temp_file(dir.get(), temp, exists ? kDataFileMode : kUserFileMode);
    if (!file) return os_failure(file.error());
    // Runs while the file is still held, so the name is still this write's.
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    auto done = [&]() -> std::expected<void, std::string> {
        // Renamed and on disk already: a failed close loses nothing.
        (void)file->close();
        ::fsync(dir.get());
        return {};
    };

    if (exists) {
        if (::fchmod(file->get(), info.st_mode & 07777) != 0) return fail(os_error_text(errno));
        if (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) {
            // Only possible with the right to do so; the content matters more than the owner.
            (void)::fchown(file->get(), info.st_uid, info.st_gid);
        }
        if (auto written = write_all_synced(file->get(), content); !written) return fail(written.error());
        if (::renameat(dir.get(), temp.c_str(), dir.get(), name->c_str()) != 0) return fail(os_error_text(errno));
        return done();
    }

    if (auto written = write_all_synced(file->get(), content); !written) return fail(written.error());
    // A link never replaces a file that appeared at the target meanwhile.
    if (::linkat(dir.get(), temp.c_str(), dir.get(), name->c_str(), 0) == 0) {
        ::unlinkat(dir.get(), temp.c_str(), 0);  // The content is in place; a left-over name is harmless.
        return done();
    }
    int link_error = errno;
    if (link_error == EEXIST) return fail(os_error_text(link_error));
    struct stat again {};
    if (::fstatat(dir.get(), name->c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0) return fail(os_error_text(link_error));
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name->c_str()) != 0) return fail(os_error_text(errno));
    return done();
}

std::expected<std::optional<std::string>, std::string> read_file_string(const fs::path& path) {
    FileRead read = read_whole_file(path);
    if (read.bytes) return std::move(read.bytes);
    if (read.error_number == ENOENT) return std::optional<std::string>();
    return os_failure(read.error_number);
}

}  // namespace qv
