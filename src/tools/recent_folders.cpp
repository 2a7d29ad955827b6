/*
 * Keeps the recent-folder list inside the stored settings: remember_folder checks a folder, then
 * reads the old list, moves the folder to the front and writes the list back in one
 * update_store_file callback.
 */
#include "tools/recent_folders.h"

#include "tools/folder_check.h"
#include "util/text.h"

#include <algorithm>

namespace qv {

json::array recent_folder_list(const std::optional<json::value>& folders) {
    if (!folders || !folders->is_array()) return {};
    const auto& list = folders->get_array();
    // One entry that is not a string empties the whole list, which is what lets remember_folder
    // call get_string on each entry unchecked.
    if (!std::all_of(list.begin(), list.end(), [](const json::value& v) { return v.is_string(); })) return {};
    return list;
}

std::expected<std::string, std::string> remember_folder(Store& store, const std::filesystem::path& folder) {
    auto checked = check_folder_choice(folder);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const std::string text = lossy_utf8(checked->native());
    auto saved = update_store_file(store, "settings", [&](json::object& settings) {
        json::array list = recent_folder_list(settings.contains("folders") ? std::optional(settings.at("folders"))
                                                                            : std::nullopt);
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const json::value& entry) { return entry.get_string() == text; }),
                   list.end());
        list.insert(list.begin(), json::value(text));
        // With eight folders stored, a new one makes nine and the oldest goes; re-picking a stored
        // one leaves eight.
        if (list.size() > kRecentFolders) list.erase(list.begin() + kRecentFolders, list.end());
        settings["folders"] = std::move(list);
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return text;
}

}  // namespace qv
