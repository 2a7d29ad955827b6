#include "sync/apply.h"

#include "sync/sync.h"

namespace qv {

bool newer_than(const Item& a, const Item& b) {
    return a.at != b.at ? a.at > b.at : a.dev > b.dev;
}

bool apply_file_item(Sync& sync, const ReceivedChange& change, const std::optional<Item>& local,
                     std::string_view sender_name, FetchList& fetch) {
    (void)sync, (void)change, (void)local, (void)sender_name, (void)fetch;
    return false;
}

std::expected<void, std::string> receive_file_task(Sync& sync, const std::pair<std::string, Item>& wanted,
                                                   const std::filesystem::path& temp) {
    (void)sync, (void)wanted, (void)temp;
    return std::unexpected(std::string(kNotWantedHereText));
}

std::string conflict_copy_name(std::string_view rel, std::string_view device_name, int number) {
    (void)device_name, (void)number;
    return std::string(rel);
}

MergeMode rules_merge_choice(std::string_view root, std::string_view rel) {
    if (root == "s" && rel == "rules.md") return MergeMode::Lines;
    if (root == "s" && rel == "schedule.json") return MergeMode::Newest;
    if (rel == ".quorvane/rules.md") return MergeMode::Lines;
    return MergeMode::Both;
}

void note_kept_copy(Sync& sync, std::string_view file, std::string_view copy, std::string_view who) {
    (void)sync, (void)file, (void)copy, (void)who;
}

std::expected<void, std::string> move_by_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
    (void)source, (void)target;
    return {};
}

void set_received_file_hook(ReceivedFileHook hook) {
    (void)hook;
}

bool is_skill_file(std::string_view root, std::string_view rel) {
    if (root == "s") return rel.starts_with("skills/");
    if (root == "u") return rel.starts_with(".claude/skills/") || rel.starts_with(".agents/skills/");
    return false;
}

}  // namespace qv
