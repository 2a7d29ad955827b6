/*
 * Finds files below a chat's folder that fit what the user has typed and answers with their
 * relative paths. mention_command checks the folder first, then find_mentions walks it with a
 * queue of folders, filters each file by the typed words, gives it a rank and sorts. Matching is
 * done on lower-case copies, while the answer keeps the names' own case. The limits on entries and
 * hits end the walk early, so the ranking covers only what was found until then.
 */
#include "commands/mention_command.h"

#include "team/copies.h"

#include "core/app.h"
#include "core/store.h"
#include "tools/path_guard.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <deque>
#include <tuple>
#include <utility>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Compared exactly: "Build" and "builds" are walked.
constexpr std::array<std::string_view, 9> kSkippedFolders = {
    ".git", "venv", "dist", ".next", ".venv", "build", ".cache", "__pycache__", "node_modules",
};

struct MentionHit {
    int rank;  // 0 best
    // Bytes of the relative path, not characters.
    std::size_t length;
    std::string path;
};

// Runs of whitespace and whitespace at the ends give no empty words, and bytes that are not valid
// UTF-8 stay in their word. The loop ends only because decode_utf8 reports a length of at least
// one byte for text that is not empty.
std::vector<std::string> split_on_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    while (!text.empty()) {
        Utf8Step step = decode_utf8(text);
        if (step.valid && is_unicode_whitespace(step.code_point)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(0, step.length));
        }
        text.remove_prefix(step.length);
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Turns " Src\Main " into "src/main", the form of the lower-case, slash-joined paths it is
// compared with.
std::string mention_query(std::string_view typed) {
    std::string query = to_lower(trim_unicode_whitespace(typed));
    std::replace(query.begin(), query.end(), '\\', '/');
    return query;
}

// The entries of one folder in byte order of their names; an unreadable
// folder gives none and an unreadable entry is dropped.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    // The system lists a folder in no fixed order. Sorting makes the answer repeatable, and with
    // it the choice of entries that fall inside the limits.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    return entries;
}

}  // namespace

std::vector<std::string> find_mentions(const fs::path& root, std::string_view typed) {
    const std::string query = mention_query(typed);
    const std::vector<std::string> words = split_on_whitespace(query);

    std::vector<MentionHit> hits;
    std::deque<std::pair<fs::path, std::string>> queue;  // folder and its relative path
    queue.emplace_back(root, std::string());
    std::size_t examined = 0;
    bool stopped = false;
    while (!stopped && !queue.empty()) {
        // Moved out before pop_front, which destroys the element.
        auto [folder, relative] = std::move(queue.front());
        queue.pop_front();
        for (const auto& entry : sorted_entries(folder)) {
            // Counts folders, skipped names and unreadable entries too. With a limit of 20,000,
            // the 20,001st entry ends the whole walk, not just this folder.
            if (++examined > kMentionEntryLimit) {
                stopped = true;
                break;
            }
            std::error_code ec;
            // Does not follow links, so a symbolic link is neither a folder nor a regular file
            // below, and a link back to a parent cannot make the walk go round.
            const fs::file_status status = entry.symlink_status(ec);
            if (ec) continue;
            const std::string raw_name = entry.path().filename().native();
            // The readable form is for matching and for the answer; the name checks and the walk
            // itself use the raw bytes.
            const std::string name = lossy_utf8(raw_name);
            const std::string path = relative.empty() ? name : relative + "/" + name;
            if (fs::is_directory(status)) {
                if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), raw_name) == kSkippedFolders.end())
                    queue.emplace_back(entry.path(), path);
                continue;
            }
            if (!fs::is_regular_file(status) || is_secret_file(raw_name)) continue;
            const std::string lower = to_lower(path);
            // Each word may be anywhere in the path, in any order: "main src" fits src/main.cpp.
            // With no words every file fits.
            const bool fits = std::all_of(words.begin(), words.end(),
                                          [&](const std::string& word) { return lower.find(word) != std::string::npos; });
            if (!fits) continue;
            // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
            // name.
            const std::string_view own_name = std::string_view(lower).substr(lower.rfind('/') + 1);
            int rank = 2;
            // For "app", app.cpp gets 0, myapp.cpp gets 1 and app/x.cpp keeps 2, because only its
            // folder matches.
            if (query.empty() || own_name.starts_with(query)) rank = 0;
            else if (own_name.find(query) != std::string_view::npos) rank = 1;
            hits.push_back(MentionHit{.rank = rank, .length = path.size(), .path = path});
            if (hits.size() >= kMentionHitLimit) {
                stopped = true;
                break;
            }
        }
    }

    // With nothing typed the walk's own order, nearest files first, is the ranking.
    if (!query.empty())
        std::sort(hits.begin(), hits.end(), [](const MentionHit& a, const MentionHit& b) {
            return std::tie(a.rank, a.length, a.path) < std::tie(b.rank, b.length, b.path);
        });
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < hits.size() && i < kMentionAnswerLimit; ++i) paths.push_back(std::move(hits[i].path));
    return paths;
}

boost::asio::awaitable<CommandResult> mention_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, std::string, folder);
    QV_CO_ARG(ctx, std::string, typed);
    auto root = check_picked_folder(*app->store, std::optional<std::string>(folder));
    // Two different outcomes: an error from the check, or a check that passed with no folder
    // picked.
    if (!root) co_return std::unexpected(std::move(root.error()));
    if (!*root) co_return std::unexpected(std::string(kPickFolderFirstText));
    // The walk is bounded, so it runs in this task without yielding.
    json::array answer;
    for (auto& path : find_mentions(fs::path(**root), typed)) answer.emplace_back(json::string(path));
    co_return Reply(std::move(answer));
}

}  // namespace qv
