/*
 * Keeps the per-folder command lists of commands.json: finds them, cleans them, checks their
 * allowances and writes them back. Each lookup first turns the given folder into its main folder
 * through settings.json, then gathers the lists whose keys match that folder and turns their
 * entries into records. From those records the tools get the switched-on commands, while the page
 * gets them all with a freshly checked `allowed`. Two paths write: commands_set_list replaces a
 * list and takes the commands lock itself, and allow_command adds a fingerprint under a lock its
 * caller already holds. Both rewrite the whole object, so other folders' lists are carried along.
 */
#include "apps/folder_commands.h"

#include "apps/command_fingerprint.h"
#include "core/store.h"
#include "tools/command_runner.h"
#include "util/json_member.h"
#include "util/text.h"
#include "util/time.h"

#include <algorithm>
#include <mutex>

namespace qv {

namespace fs = std::filesystem;

namespace {

// JSON's grammar has no place for these three bytes, which some editors put before UTF-8 text, so
// they come off before parsing.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Also wraps a failed read or a failed copy of a damaged file, since either stops
// commands_set_list before it writes.
std::string list_not_saved_text(std::string_view why) {
    return "The list could not be saved: " + std::string(why);
}

// "/work/app//" and "/work/app\" both come out as "/work/app". The result is a view into the
// caller's text, which must outlive it.
std::string_view without_trailing_separators(std::string_view text) {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
    return text;
}

// A failed parse and a stored JSON null look the same to the caller: both are null.
json::value parse_without_mark(std::string_view bytes) {
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    auto parsed = parse_json(bytes);
    return parsed ? std::move(*parsed) : json::value();
}

// kept_allowance compares these trimmed texts with the page's, which are trimmed the same way, so
// blanks around a stored name do not cost it its allowance.
std::string trimmed_text(const json::object& item, std::string_view key) {
    return std::string(trim_unicode_whitespace(json_text_or_empty(item, key)));
}

// Calls `each` with every list of the object whose key names the main folder.
template <class Each>
void for_each_folder_list(json::value& value, const std::string& main, Each&& each) {
    // Null and other non-objects hold no lists, so callers need no check of their own. Several
    // keys can match, such as "/work/app" and "/work/app/"; `each` then runs once per key, on the
    // stored array itself, which lets allow_command edit in place.
    json::object* object = value.if_object();
    if (!object) return;
    const fs::path main_path(main);
    for (auto& member : *object)
        if (member.value().is_array() && same_path(member.key(), main_path)) each(member.value().get_array());
}

std::expected<void, std::string> write_commands_file(const fs::path& path, const json::value& value) {
    return write_file_atomically(path, write_json(value, JsonStyle::Indented));
}

// The stored object that commands_set writes into: empty for a missing file;
// a file that does not parse (or holds no object) is copied aside first, so
// that the list written over it loses nothing the user could still mend.
std::expected<json::object, std::string> object_to_write(const fs::path& path) {
    // The outer result is a failed read, the inner one a missing file. They must stay apart:
    // treating a failed read as empty would replace every folder's list with the one being saved.
    auto read = read_file_string(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return json::object();
    json::value value = parse_without_mark(**read);
    if (value.is_object()) return std::move(value.get_object());
    // The time in the name keeps a later damaged file from landing on an earlier copy.
    const fs::path aside = path.parent_path() / ("commands damaged " + std::to_string(unix_millis_now()) + ".json");
    // Without the copy there is no write either, so the damaged file stays where it is.
    if (auto kept = write_file_atomically(aside, **read); !kept) return std::unexpected(std::move(kept.error()));
    return json::object();
}

// The first broken rule decides the answer. Exactly 50 commands pass, 51 do not.
std::optional<std::string> list_refusal(const std::vector<PageCommand>& list) {
    if (list.size() > kFolderCommandLimit) return "At most " + std::to_string(kFolderCommandLimit) + " commands";
    std::vector<std::string> lowered;
    for (const auto& command : list) {
        const std::string_view name = trim_unicode_whitespace(command.name);
        const std::string_view run = trim_unicode_whitespace(command.run);
        if (name.empty() || run.empty()) return "Every command needs a name and something to run";
        // Lengths are taken after trimming, so blanks around a name do not count. The sentence
        // below spells the limits out and must change along with the two constants.
        if (count_chars(name) > kCommandNameChars || count_chars(run) > kCommandRunChars)
            return "A name can be 60 letters and a command 4,000";
        // Commands are run by name, so "Build" and " build " count as the same one; the message
        // shows the later spelling.
        std::string low = to_lower(name);
        if (std::find(lowered.begin(), lowered.end(), low) != lowered.end())
            return "Two commands are called " + std::string(name);
        lowered.push_back(std::move(low));
    }
    return std::nullopt;
}

// The `ok` of the first old entry with the same trimmed name and run text.
std::optional<json::value> kept_allowance(const json::value* old_entries, std::string_view name, std::string_view run) {
    // The page sends no `ok`, so without this step each save would drop every allowance. A changed
    // name or run text finds no match and has to be allowed again. The first match decides, even
    // when it carries no usable `ok`.
    if (!old_entries || !old_entries->is_array()) return std::nullopt;
    for (const auto& entry : old_entries->get_array()) {
        const json::object* item = entry.if_object();
        if (!item || trimmed_text(*item, "name") != name || trimmed_text(*item, "run") != run) continue;
        const json::value* ok = item->if_contains("ok");
        if (ok && ok->is_string() && !ok->get_string().empty()) return *ok;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// The folder goes through the same conversion as a new key in commands_set_list, so a key written
// there is found again. Letter case counts, and neither links nor ".." are resolved.
bool same_path(std::string_view key, const fs::path& folder) {
    const std::string text = lossy_utf8(folder.native());
    return without_trailing_separators(key) == without_trailing_separators(text);
}

// Folding every failure into null suits callers that only look. commands_set_list uses
// object_to_write instead, because it must know why there is no object.
json::value read_commands_file(const fs::path& commands_file) {
    auto read = read_file_string(commands_file);
    if (!read || !*read) return nullptr;
    return parse_without_mark(**read);
}

// With {"path": "/w/app-2", "main": "/w/app"} among the copies, "/w/app-2/" gives "/w/app" and
// "/w/other" gives itself. The lookup goes one step only: the main folder found is not looked up
// in turn.
std::string main_folder_of_copy(const fs::path& commands_file, const std::string& folder) {
    auto read = read_file_string(commands_file.parent_path() / "settings.json");
    if (!read || !*read) return folder;
    auto settings = parse_json(**read);
    if (!settings || !settings->is_object()) return folder;
    const json::value* copies = settings->get_object().if_contains("copies");
    if (!copies || !copies->is_array()) return folder;
    const fs::path folder_path(folder);
    for (const auto& item : copies->get_array()) {
        const json::object* copy = item.if_object();
        const json::value* path = copy ? copy->if_contains("path") : nullptr;
        if (!path || !path->is_string() || !same_path(path->get_string(), folder_path)) continue;
        const json::value* main = copy->if_contains("main");
        // The first copy with this path ends the search, also when its `main` is not a text.
        return main && main->is_string() ? std::string(main->get_string()) : folder;
    }
    return folder;
}

std::optional<NamedCommand> command_record(const json::value& item) {
    const json::object* entry = item.if_object();
    if (!entry) return std::nullopt;
    NamedCommand command{.name = trimmed_text(*entry, "name"), .run = trimmed_text(*entry, "run"), .on = true};
    if (command.name.empty() || command.run.empty()) return std::nullopt;
    // A missing `on` means switched on; commands_set_list relies on this and stores the member
    // only when it is false.
    if (const json::value* on = entry->if_contains("on"); on && on->is_bool()) command.on = on->get_bool();
    if (std::string ok = trimmed_text(*entry, "ok"); !ok.empty()) command.ok = std::move(ok);
    return command;
}

// Lists of several matching keys are joined one after another, and entries that command_record
// turns down are left out silently.
std::vector<NamedCommand> commands_for_folder(const fs::path& commands_file, const std::string& folder) {
    const std::string main = main_folder_of_copy(commands_file, folder);
    json::value value = read_commands_file(commands_file);
    std::vector<NamedCommand> commands;
    for_each_folder_list(value, main, [&](json::array& list) {
        for (const auto& item : list)
            if (auto command = command_record(item)) commands.push_back(std::move(*command));
    });
    return commands;
}

// A command still waiting for the user's yes is included. Its `ok` travels with it, for comparison
// with the fingerprint function that hand_commands_to_tools supplies.
std::vector<NamedCommand> folder_commands_for_tools(const fs::path& commands_file, const std::string& folder) {
    std::vector<NamedCommand> on;
    for (auto& command : commands_for_folder(commands_file, folder))
        if (command.on) on.push_back(std::move(command));
    return on;
}

json::array folder_commands_for_page(const fs::path& commands_file, const std::string& folder) {
    json::array page;
    // The stored `ok` is compared with a fingerprint taken now, so editing a script that the run
    // text names turns `allowed` false without any write to commands.json.
    for (const auto& command : commands_for_folder(commands_file, folder)) {
        // The fingerprint reads the named files, so only for a command the user allowed.
        const bool allowed = command.ok && *command.ok == command_fingerprint(folder, command.run);
        page.push_back(json::object{
            {"name", command.name}, {"run", command.run}, {"on", command.on}, {"allowed", allowed}});
    }
    return page;
}

// The value is changed in place and written back whole, so members this code does not know
// survive. The read and the write must lie under one hold of the lock, or a list saved in between
// would be lost.
std::expected<void, std::string> allow_command(const fs::path& commands_file, const std::string& folder,
                                               const std::string& name, const std::string& fingerprint) {
    const std::string main = main_folder_of_copy(commands_file, folder);
    json::value value = read_commands_file(commands_file);
    // Without a readable file there is nothing to keep the yes in; the next call asks again.
    if (value.is_null()) return {};
    for_each_folder_list(value, main, [&](json::array& list) {
        for (auto& item : list) {
            json::object* entry = item.if_object();
            const json::value* stored = entry ? entry->if_contains("name") : nullptr;
            if (stored && stored->is_string() && stored->get_string() == name) (*entry)["ok"] = fingerprint;
        }
    });
    return write_commands_file(commands_file, value);
}

std::expected<json::array, std::string> commands_set_list(FilesState& files, const std::string& folder,
                                                          const std::vector<PageCommand>& list) {
    {
        // The lock covers everything from the read to the write, and the block ends before the
        // answer is built, so fingerprinting the page's commands does not hold up other writers.
        std::lock_guard guard(files.commands_lock);
        const std::string main = main_folder_of_copy(files.commands_file, folder);
        // Checked before object_to_write, so a refused list leaves no copy of a damaged file
        // behind.
        if (auto refusal = list_refusal(list)) return std::unexpected(std::move(*refusal));
        auto stored = object_to_write(files.commands_file);
        if (!stored) return std::unexpected(list_not_saved_text(stored.error()));
        json::object& object = *stored;
        std::string key = lossy_utf8(main);
        // An existing spelling of the key is reused: with "/work/app/" stored, saving for
        // "/work/app" replaces that list and adds no second key.
        for (const auto& member : object)
            if (same_path(member.key(), fs::path(main))) {
                key = std::string(member.key());
                break;
            }
        // Points into `object`, so it may be used only until the assignment below replaces the old
        // list.
        const json::value* old_entries = object.if_contains(key);
        json::array entries;
        for (const auto& command : list) {
            const std::string_view name = trim_unicode_whitespace(command.name);
            const std::string_view run = trim_unicode_whitespace(command.run);
            json::object entry{{"name", name}, {"run", run}};
            if (auto ok = kept_allowance(old_entries, name, run)) entry["ok"] = std::move(*ok);
            if (!command.on) entry["on"] = false;
            entries.push_back(std::move(entry));
        }
        object[key] = std::move(entries);
        if (auto written = write_commands_file(files.commands_file, object); !written)
            return std::unexpected(list_not_saved_text(written.error()));
    }
    // Read back from the disk, so the page sees what was stored, with allowances kept from the old
    // list checked again.
    return folder_commands_for_page(files.commands_file, folder);
}

void hand_commands_to_tools(const std::shared_ptr<FilesState>& files) {
    // The path is copied because the function below is stored inside `files`; capturing the shared
    // pointer there would make `files` keep itself alive.
    const fs::path path = files->commands_file;
    files->folder_commands.set([path](const std::string& folder) {
        std::vector<std::string> names;
        for (auto& command : folder_commands_for_tools(path, folder)) names.push_back(std::move(command.name));
        return names;
    });
    // Start-up alone sets the book, once, so this set is the first.
    (void)set_command_book(files, CommandBook{
                                      .commands_for_tools = folder_commands_for_tools,
                                      .fingerprint = [](const std::string& folder, const std::string& run) {
                                          return command_fingerprint(folder, run);
                                      },
                                      .allow = allow_command,
                                  });
}

}  // namespace qv
