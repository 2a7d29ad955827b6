// What the pages do with a chat's own copy of its folder: whether a folder
// can have one, making it, handing its work back into the user's folder by
// merge, looking at it, opening it and removing it without losing work.
// Every function blocks until its git runs are done; call them from the
// pool for blocking work.
#pragma once

#include "core/store.h"
#include "team/copies.h"
#include "util/json.h"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// Copy names are at most this many characters.
inline constexpr std::size_t kCopySlugChars = 24;
// A cut slug keeps at least this many characters before its last "-".
inline constexpr std::size_t kCopySlugCutFrom = 8;
// Numbered names go up to "{slug}-99".
inline constexpr int kCopyNameTries = 99;
// Characters of the title kept in the hand-off's commit message.
inline constexpr std::size_t kHandOffTitleChars = 60;

// Whether the chat's folder, as the page holds it, can have a copy: a picked
// git folder whose git data is its own and that is not itself a copy. Every
// failure is false.
[[nodiscard]] bool copy_can(Store& store, const std::string& folder);

// The copy's name made from a wanted name: lower-case ASCII letters and
// digits, other runs as one "-", at most 24 characters, cut back at a late
// "-"; "chat" when nothing is left.
[[nodiscard]] std::string copy_slug(std::string_view name);

// Makes a worktree of the folder's repository on a new branch
// "quorvane/{name}" beside the repository and saves its record.
[[nodiscard]] std::expected<Copy, std::string> copy_make(Store& store, const std::string& folder,
                                                         std::string_view name);

// "Quorvane: {title}" with the title's white space runs made single spaces
// and cut to 60 characters; "Quorvane: changes from a chat" without one.
[[nodiscard]] std::string hand_off_message(std::string_view title);

// Commits the copy's uncommitted work and merges its branch into the branch
// of the user's folder, only when that cannot touch the user's uncommitted
// files. One of the five result objects, or the failure sentence.
[[nodiscard]] std::expected<json::object, std::string> copy_hand_off(Store& store, std::string_view path,
                                                                     std::string_view title);

// {branch, changed, ahead, merged, into}, or {branch, gone} for a copy whose
// folder is not there.
[[nodiscard]] std::expected<json::object, std::string> copy_look(Store& store, std::string_view path);

// Opens the copy's folder in the file manager without waiting for it; in a
// test run nothing opens.
[[nodiscard]] std::expected<void, std::string> copy_open(Store& store, std::string_view path, bool test_run);

// {ask: {changed, ahead}} when the copy holds work that is not in the user's
// branch and `sure` is false; else removes the folder (committing its
// changes first), deletes the branch only when it is merged, drops the
// record and answers {removed, kept}.
[[nodiscard]] std::expected<json::object, std::string> copy_remove(Store& store, std::string_view path, bool sure);

// Sets `copies` of the settings record to `edit`'s result under the Store
// lock, reading the list as stored so that elements that cannot be read
// are written back unchanged.
[[nodiscard]] std::expected<void, std::string> edit_saved_copies(
    Store& store, const std::function<void(json::array& copies)>& edit);

}  // namespace qv
