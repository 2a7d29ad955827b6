#include "tools/read_tools.h"

#include "core/user_files.h"
#include "tools/path_guard.h"
#include "tools/text_search.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

#ifdef QUORVANE_TEST_BUILD
std::atomic<bool> s_walk_fails{false};
#endif

// A fault put there by a test, as a bug inside a walk would throw.
void fail_walk_for_tests() {
#ifdef QUORVANE_TEST_BUILD
    if (s_walk_fails.load()) throw std::runtime_error("a folder walk failed for a test");
#endif
}

constexpr std::string_view kMoreFiles = "(more files not shown: list a smaller folder)";
constexpr std::string_view kMoreMatches = "(more matches not shown)";
constexpr std::string_view kBadLineNumber = "Give start and end as line numbers";
// Helpers on the blocking pool for one search, beside the walk's own thread.
constexpr unsigned kSearchHelpers = 7;
// What each thread's room for reading files keeps between searches.
constexpr std::size_t kKeptReadRoom = 128 * 1024;
// How far the walk may run ahead of the answer put together so far.
constexpr std::size_t kSearchAhead = 512;
// Files the walk hands over, and a thread takes, at once.
constexpr std::size_t kHandOver = 32;
constexpr std::size_t kTakeAtOnce = 4;
constexpr std::array<std::string_view, 9> kSkippedFolders = {
    ".git", "venv", "dist", ".next", ".venv", "build", ".cache", "__pycache__", "node_modules"};

bool skipped_folder(std::string_view name) {
    return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

std::string relative_of(const fs::path& chat_folder, const fs::path& real) {
    const auto folder_parts = path_parts(chat_folder);
    const auto parts = path_parts(real);
    std::string out;
    for (std::size_t i = folder_parts.size(); i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

enum class Walk { GoOn, Stop };

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The full Unicode lower case; plain ASCII, the common case of source
// files, lowers the same without the cost of the Unicode tables.
std::string lowered_text(std::string_view text) { return is_ascii(text) ? ascii_lower(text) : to_lower(text); }

// A folder's entries by their own type, never looking through a link.
struct FolderEntry {
    std::string lowered;
    std::string name;
    unsigned char type;
};

std::vector<FolderEntry> entries_of(DIR* dir) {
    std::vector<FolderEntry> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
        }
        found.push_back({lowered_text(name), name, type});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const FolderEntry& a, const FolderEntry& b) { return a.lowered < b.lowered; });
    return found;
}

// The folder the walk is in, as `take` sees it.
class WalkFolder {
public:
    explicit WalkFolder(int fd) : m_fd(fd) {}
    int fd() const { return m_fd; }
    // The folder open for as long as someone holds it, after the walk has
    // moved on; one descriptor for all the folder's files.
    std::shared_ptr<const UniqueFd> kept() {
        if (!m_kept) m_kept = std::make_shared<const UniqueFd>(::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
        return m_kept;
    }

private:
    int m_fd;
    std::shared_ptr<const UniqueFd> m_kept;
};

// The breadth-first walk both tools share. Folders are opened beneath the
// start by descriptor, never through a link, so a folder swapped for a link
// meanwhile is not entered; `take` sees each regular file's open folder,
// its name there and its path relative to the chat folder.
void walk_folder(const fs::path& chat_folder, const fs::path& start,
                 const std::function<Walk(WalkFolder&, const std::string&, const std::string&)>& take) {
    auto below = path_below(chat_folder, start);
    if (!below) return;
    auto root = open_checked_folder(chat_folder);
    if (!root) return;
    auto top = open_beneath(root->get(), *below, O_RDONLY | O_DIRECTORY);
    if (!top) return;
    struct Place {
        fs::path below;  // beneath the start
        std::string relative;
    };
    std::deque<Place> queue{{fs::path(), relative_of(chat_folder, start)}};
    std::size_t entries = 0;
    while (!queue.empty()) {
        Place place = std::move(queue.front());
        queue.pop_front();
        FolderListing dir = list_beneath(top->get(), place.below);
        if (!dir) continue;
        WalkFolder folder(::dirfd(dir.get()));
        for (const auto& entry : entries_of(dir.get())) {
            if (++entries > kWalkEntryLimit) return;
            std::string relative = place.relative.empty() ? lossy_utf8(entry.name)
                                                          : place.relative + "/" + lossy_utf8(entry.name);
            if (entry.type == DT_DIR) {
                if (!skipped_folder(entry.name)) queue.push_back({place.below / entry.name, std::move(relative)});
            } else if (entry.type == DT_REG && !is_secret_file(entry.name)) {
                if (take(folder, entry.name, relative) == Walk::Stop) return;
            }
        }
    }
}

// Lines as a line reader gives them: CR before LF dropped, no empty line
// after a final line feed.
std::vector<std::string_view> reader_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The hits of the file `name` in the open folder `dir`, at most `most`:
// "path:line: text". A file that cannot be read as text has none.
std::vector<std::string> file_hits(std::string_view lowered_query, int dir, const std::string& name,
                                   const std::string& shown, std::size_t most) {
    std::vector<std::string> hits;
    // Each thread reads every file into the same room.
    thread_local std::string text;
    if (!read_file_at_into(dir, name, kTextFileLimit, text)) return hits;
    for (const TextHit& hit : search_text(text, lowered_query, most))
        hits.push_back(shown + ":" + std::to_string(hit.line) + ": " +
                       std::string(first_chars(trim_unicode_whitespace(hit.text), kHitLineChars)));
    // A thread that read one large file keeps no more than a small one's room.
    if (text.capacity() > kKeptReadRoom) {
        text.clear();
        text.shrink_to_fit();
    }
    return hits;
}

// Adds hits to the answer in the walk's order; says Stop once the answer
// has its last hit, which is followed by the note that more were left out.
Walk add_hits(std::vector<std::string>& answer, std::vector<std::string>&& hits) {
    for (auto& hit : hits) {
        answer.push_back(std::move(hit));
        if (answer.size() == kSearchHitLimit) {
            answer.emplace_back(kMoreMatches);
            return Walk::Stop;
        }
    }
    return Walk::GoOn;
}

// The files of one search, looked into by the walk's thread and helpers on
// the blocking pool at once, while the hits are put together in the walk's
// order. Files are handed over and taken a few at a time, so that the lock
// is seldom taken; the walk runs ahead of the merged answer by at most
// kSearchAhead files, past which its thread looks into files itself.
// Helpers that start after the search is over leave at once.
class ParallelSearch {
public:
    explicit ParallelSearch(std::string query) : m_query(std::move(query)) {}

    // Takes a file of the walk; Stop once the answer is complete.
    Walk add(std::shared_ptr<const UniqueFd> folder, std::string name, std::string shown) {
        m_walked_files.push_back(File{std::move(folder), std::move(name), std::move(shown), {}, false});
        if (m_walked_files.size() < kHandOver) return Walk::GoOn;
        return hand_over();
    }

    // Helps until no file is left; with `walker` only while files wait, else
    // also while the walk may bring more.
    void help(bool walker) {
        std::unique_lock guard(m_lock);
        for (;;) {
            if (m_complete) return;
            if (m_next < m_first + m_files.size()) {
                search_some(guard);
                continue;
            }
            if (walker || m_walked) return;
            ++m_waiting;
            m_changed.wait(guard);
            --m_waiting;
        }
    }

    // Ends the walk's part and waits for the answer.
    std::vector<std::string> finish() {
        (void)hand_over();  // the walk is over, so there is nothing left to stop
        {
            std::lock_guard guard(m_lock);
            m_walked = true;
        }
        m_changed.notify_all();
        help(true);
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_complete || m_files.empty(); });
        m_complete = true;
        return std::move(m_answer);
    }

private:
    struct File {
        std::shared_ptr<const UniqueFd> folder;
        std::string name;
        std::string shown;
        std::vector<std::string> hits;
        bool done;
    };

    Walk hand_over() {
        std::unique_lock guard(m_lock);
        if (m_complete) return Walk::Stop;
        for (auto& file : m_walked_files) m_files.push_back(std::move(file));
        m_walked_files.clear();
        if (m_waiting > 0) m_changed.notify_all();
        while (!m_complete && m_first + m_files.size() - m_next >= kSearchAhead) search_some(guard);
        return m_complete ? Walk::Stop : Walk::GoOn;
    }

    // Looks into the next few files with the lock let go, then merges what is done.
    void search_some(std::unique_lock<std::mutex>& guard) {
        const std::size_t waiting = m_first + m_files.size() - m_next;
        const std::size_t count = std::min(kTakeAtOnce, waiting);
        const std::size_t start = m_next;
        m_next += count;
        std::vector<File*> taken;
        for (std::size_t i = start; i < start + count; ++i) taken.push_back(&m_files[i - m_first]);
        guard.unlock();
        std::vector<std::vector<std::string>> found;
        for (File* file : taken) found.push_back(file_hits(m_query, file->folder->get(), file->name, file->shown, kSearchHitLimit));
        guard.lock();
        for (std::size_t i = 0; i < taken.size(); ++i) {
            taken[i]->hits = std::move(found[i]);
            taken[i]->done = true;
            taken[i]->folder.reset();
        }
        bool merged = false;
        while (!m_complete && !m_files.empty() && m_files.front().done) {
            m_complete = add_hits(m_answer, std::move(m_files.front().hits)) == Walk::Stop;
            m_files.pop_front();
            ++m_first;
            merged = true;
        }
        if (merged) m_changed.notify_all();
    }

    const std::string m_query;
    std::vector<File> m_walked_files;  // the walk's own, not yet handed over
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<File> m_files;  // from the first not yet merged on
    std::size_t m_first = 0;   // the walk's number of m_files.front()
    std::size_t m_next = 0;    // the walk's number of the next file to look into
    std::vector<std::string> m_answer;
    int m_waiting = 0;  // helpers waiting for a file
    bool m_walked = false;
    bool m_complete = false;
};

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// A line number argument, cut to a whole number; absent when not a number.
// A number beyond the 64-bit range is refused rather than converted.
std::expected<std::optional<std::int64_t>, std::string> line_number(const json::value& arguments,
                                                                    std::string_view key) {
    const json::value* value = json_member(arguments, key);
    if (!value) return std::nullopt;
    if (const auto* whole = value->if_int64()) return *whole;
    if (const auto* big = value->if_uint64()) {
        if (*big > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(std::string(kBadLineNumber));
        return static_cast<std::int64_t>(*big);
    }
    if (const auto* real = value->if_double()) {
        const double cut = std::trunc(*real);
        // 2^63 is the first double past the range; the cast below is defined for what is left.
        if (!(cut > -9.2233720368547758e18 && cut < 9.2233720368547758e18))
            return std::unexpected(std::string(kBadLineNumber));
        return static_cast<std::int64_t>(cut);
    }
    return std::nullopt;
}


asio::awaitable<ToolAnswer> list_files(const FileToolCall& call, const fs::path& folder) {
    const std::string path = arg_str(call.arguments, "path").value_or(".");
    auto place = guard_tool_path(folder, path, MissingPath::Refused);
    if (!place) co_return ToolAnswer{true, std::move(place.error())};
    status_news(*call.live, "Looking through the folder");
    step_news(*call.live, *call.files, "list", place->shown.empty() ? "the whole folder" : place->shown);
    auto walk = [folder, start = place->real] { return list_folder_task(folder, start); };
    auto listing = call.files->runtime.settle_blocking("listing a folder for a tool", std::move(walk));
    auto listed = co_await std::move(listing);
    if (!listed) co_return ToolAnswer{true, std::move(listed.error())};
    if (listed->empty()) co_return ToolAnswer{false, "No files here."};
    co_return ToolAnswer{false, std::move(*listed)};
}

asio::awaitable<ToolAnswer> search_files(const FileToolCall& call, const fs::path& folder) {
    const auto text = arg_str(call.arguments, "text");
    if (!text || trim_unicode_whitespace(*text).empty()) co_return ToolAnswer{true, "Give the text to find"};
    std::string query = to_lower(*text);
    const std::string path = arg_str(call.arguments, "path").value_or(".");
    auto place = guard_tool_path(folder, path, MissingPath::Refused);
    if (!place) co_return ToolAnswer{true, std::move(place.error())};
    status_news(*call.live, "Searching the files");
    step_news(*call.live, *call.files, "find", *text);
    auto walk = [folder, where = std::move(*place), query, helpers = &call.files->runtime.blocking_pool()] {
        return walk_folder_task(folder, where.real, where.shown, query, helpers);
    };
    auto searching = call.files->runtime.settle_blocking("searching a folder for a tool", std::move(walk));
    auto found = co_await std::move(searching);
    if (!found) co_return ToolAnswer{true, std::move(found.error())};
    if (found->empty()) co_return ToolAnswer{false, "No matches."};
    co_return ToolAnswer{false, std::move(*found)};
}

asio::awaitable<ToolAnswer> read_file(const FileToolCall& call, const fs::path& folder) {
    const auto path = arg_str(call.arguments, "path");
    if (!path) co_return ToolAnswer{true, std::string(kGivePathText)};
    auto file = guard_tool_path(folder, *path, MissingPath::Refused);
    if (!file) co_return ToolAnswer{true, std::move(file.error())};
    auto read = read_text_file(*file);
    if (!read) co_return ToolAnswer{true, std::move(read.error())};
    auto start = line_number(call.arguments, "start");
    if (!start) co_return ToolAnswer{true, std::move(start.error())};
    auto end = line_number(call.arguments, "end");
    if (!end) co_return ToolAnswer{true, std::move(end.error())};

    std::string_view rest = *read;
    while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
    std::string text;
    text.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (!(rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n')) text += rest[i];
    status_news(*call.live, "Reading " + file->shown);
    step_news(*call.live, *call.files, "read", file->shown);

    const auto lines = reader_lines(text);
    const auto total = static_cast<std::int64_t>(lines.size());
    const std::int64_t first = start->has_value() ? std::min(std::max(**start, std::int64_t{1}) - 1, total) : 0;
    std::int64_t stop = total;
    if (end->has_value()) {
        stop = std::max(**end, std::int64_t{0});
        if (stop < std::min(first + 1, total)) stop = first + 1;
        stop = std::min(stop, total);
    }
    std::string answer;
    std::int64_t last = first;  // one past the window's last line
    std::size_t taken_bytes = 0;
    if (first < stop) {
        answer = lines[first];
        taken_bytes = lines[first].size() + 1;
        last = first + 1;
        while (last - first < static_cast<std::int64_t>(kReadLineLimit) && last < stop &&
               taken_bytes + lines[last].size() <= kReadByteLimit) {
            answer += '\n';
            answer += lines[last];
            taken_bytes += lines[last].size() + 1;
            ++last;
        }
    }
    if (first < stop && last < total)
        answer += "\n\n(This is lines " + std::to_string(first + 1) + " to " + std::to_string(last) + " of " +
                  std::to_string(total) + ". Read on with start " + std::to_string(last + 1) + ".)";
    co_return ToolAnswer{false, std::move(answer)};
}

}  // namespace


std::optional<std::string> arg_str(const json::value& arguments, std::string_view key) {
    return json_optional_text(arguments, key);
}

void status_news(const LiveAnswer& live, std::string_view text) {
    if (live.tell) live.tell(json::object{{"status", text}});
}

void step_news(const LiveAnswer& live, FilesState& files, std::string_view kind, std::string_view text) {
    const std::uint64_t step = files.step_counter.fetch_add(1);
    if (live.tell)
        live.tell(json::object{{"step", json::object{{"id", "file" + std::to_string(step)},
                                                     {"kind", kind},
                                                     {"text", text},
                                                     {"done", true}}}});
}

#ifdef QUORVANE_TEST_BUILD
void set_folder_walk_failure_for_tests(bool fail) { s_walk_fails.store(fail); }
#endif

std::string list_folder_task(const fs::path& chat_folder, const fs::path& start) {
    fail_walk_for_tests();
    std::vector<std::string> listed;
    walk_folder(chat_folder, start, [&](WalkFolder&, const std::string&, const std::string& relative) {
        listed.push_back(relative);
        if (listed.size() < kListedFileLimit) return Walk::GoOn;
        listed.emplace_back(kMoreFiles);
        return Walk::Stop;
    });
    return join_lines(listed);
}

std::string walk_folder_task(const fs::path& chat_folder, const fs::path& real, std::string_view shown,
                             std::string_view lowered_query, asio::thread_pool* helpers) {
    fail_walk_for_tests();
    std::vector<std::string> hits;
    if (auto parent = open_parent_beneath(chat_folder, real, false)) {
        struct stat info {};
        if (::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            // One file: whether to go on does not arise.
            (void)add_hits(hits, file_hits(lowered_query, parent->folder.get(), parent->name, std::string(shown),
                                           kSearchHitLimit));
            return join_lines(hits);
        }
    }
    if (!helpers) {
        walk_folder(chat_folder, real, [&](WalkFolder& folder, const std::string& name, const std::string& relative) {
            return add_hits(hits, file_hits(lowered_query, folder.fd(), name, relative, kSearchHitLimit - hits.size()));
        });
        return join_lines(hits);
    }
    auto search = std::make_shared<ParallelSearch>(std::string(lowered_query));
    for (unsigned i = 0; i < kSearchHelpers; ++i) asio::post(*helpers, [search] { search->help(false); });
    walk_folder(chat_folder, real, [&](WalkFolder& folder, const std::string& name, const std::string& relative) {
        return search->add(folder.kept(), name, relative);
    });
    return join_lines(search->finish());
}

asio::awaitable<ToolAnswer> folder_reading_tool(const FileToolCall& call) {
    const fs::path folder(call.session->folder);
    if (call.name == "list_files") co_return co_await list_files(call, folder);
    if (call.name == "search_files") co_return co_await search_files(call, folder);
    co_return co_await read_file(call, folder);
}

}  // namespace qv
