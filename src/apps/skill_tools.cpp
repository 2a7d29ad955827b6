/*
 * Turns a skill name from an agent or a user into text, or into one sentence saying why there is
 * none. Both entry points first look the name up among the switched-on skills, so a skill that is
 * off gives the same answer as one that does not exist. skill_for_agent then reads SKILL.md and
 * walks the folder for a list of relative paths; skill_file_text takes such a path back, checks it
 * against the skill's folder and reads the file. Nothing is kept between calls, so a file changed
 * since the scan is read as it is now.
 */
#include "apps/skill_tools.h"

#include "apps/regular_file.h"
#include "tools/path_guard.h"
#include "util/text.h"

#include <algorithm>
#include <system_error>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooBig = "That file is too big or is a folder";
constexpr std::string_view kOutsideSkillText = "That file is outside the skill";

// The result is a view into the caller's text and must not outlive it. " /tools:review " is
// trimmed, loses its slash and ends as "review". The scan cuts names at their last ":" in the same
// way, so both forms meet.
std::string_view cleaned_skill_name(std::string_view name) {
    name = trim_unicode_whitespace(name);
    while (name.starts_with('/')) name.remove_prefix(1);
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name;
}

// Lists `folder`; false once the list is full, which ends every level.
bool add_skill_files(const fs::path& root, const fs::path& folder, std::vector<std::string>& list) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // Opening and stepping both report through `ec`, so a folder that fails part way throws
    // nothing and the entries read so far are still listed.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // The file system gives entries in no fixed order; sorting keeps the list, and what the limit
    // cuts off, the same from call to call.
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& entry : entries) {
        // Entries the caller's list already held count towards the limit too.
        if (list.size() >= kSkillFileListLimit) return false;
        const std::string name = entry.path().filename().native();
        std::error_code kind;
        // Looks at the entry itself and not at a link's target, so a symbolic link is neither file
        // nor folder below. That keeps the walk from leaving the skill or going round in a loop.
        const fs::file_status status = entry.symlink_status(kind);
        if (kind) continue;
        if (fs::is_regular_file(status)) {
            if (is_secret_file(name)) continue;
            std::string relative;
            for (const auto& part : path_parts(entry.path().lexically_relative(root))) {
                if (!relative.empty()) relative += '/';
                relative += part;
            }
            list.push_back(std::move(relative));
        } else if (fs::is_directory(status) && !name.starts_with('.')) {
            if (!add_skill_files(root, entry.path(), list)) return false;
        }
    }
    return true;
}

}  // namespace

std::expected<Skill, std::string> skill_not_on_text(SkillsState& state, std::string_view name) {
    const std::string_view wanted = cleaned_skill_name(name);
    // The list is this call's own copy, so the match can be moved out without touching the
    // registry.
    for (auto& skill : switched_on_skills(state))
        if (equals_ignore_ascii_case(skill.name, wanted)) return std::move(skill);
    return std::unexpected("There is no skill called " + std::string(wanted) +
                           " that is switched on. The list in your instructions has every one.");
}

std::string skill_file_missing_text(std::string_view skill, std::string_view path) {
    return "The skill " + std::string(skill) + " has no file " + std::string(path);
}

std::expected<std::string, std::string> read_skill_file(const fs::path& path) {
    RegularFileRead read = read_regular_file(path, kSkillFileBytes);
    switch (read.outcome) {
    case RegularFileRead::Outcome::Read: break;
    case RegularFileRead::Outcome::NotRegular:
    case RegularFileRead::Outcome::TooBig: return std::unexpected(std::string(kTooBig));
    case RegularFileRead::Outcome::Failed: return std::unexpected(std::move(read.error));
    }
    // A zero byte is valid UTF-8, so it needs its own test.
    if (!is_valid_utf8(read.bytes) || read.bytes.find('\0') != std::string::npos)
        return std::unexpected(std::string("That is not a text file"));
    return std::move(read.bytes);
}

void skill_files(const fs::path& root, const fs::path& folder, std::vector<std::string>& list) {
    (void)add_skill_files(root, folder, list);  // a full list is the list; nothing is left to stop
}

std::expected<std::string, std::string> skill_for_agent(SkillsState& state, std::string_view name) {
    auto skill = skill_not_on_text(state, name);
    if (!skill) return std::unexpected(std::move(skill.error()));
    auto text = read_skill_file(skill->folder / "SKILL.md");
    // The scan may be older than the disk: a SKILL.md deleted since then ends here, and the reason
    // from read_skill_file is dropped.
    if (!text) return std::unexpected("The skill " + skill->name + " could not be read");
    std::vector<std::string> files;
    skill_files(skill->folder, skill->folder, files);
    // Only the top SKILL.md goes; "sub/SKILL.md" is another text and stays. The limit was applied
    // before this, so a full list of 60 that held SKILL.md shows 59 files.
    std::erase(files, "SKILL.md");
    std::string listed;
    if (!files.empty()) listed = "\n\nIts other files, for skill_file: " + join_texts(files, ", ");
    return "Skill \"" + skill->name + "\" (from " + skill->from + "):\n\n" +
           std::string(trim_unicode_whitespace(*text)) + listed;
}

std::expected<std::string, std::string> skill_file_text(SkillsState& state, std::string_view name,
                                                        std::string_view path) {
    auto skill = skill_not_on_text(state, name);
    if (!skill) return std::unexpected(std::move(skill.error()));
    std::error_code ec;
    // The real path, with links resolved, is what both inside checks compare with. The call also
    // fails when the folder has gone.
    const fs::path folder = fs::canonical(skill->folder, ec);
    if (ec) return std::unexpected(std::string("That skill is not there any more"));
    // Joining an absolute path to `folder` would drop `folder` altogether, so these forms are
    // refused before the join.
    if (path.size() >= kSkillPathBytes || path.find(':') != std::string_view::npos || path.starts_with('/') ||
        path.starts_with('\\'))
        return std::unexpected(std::string("Give a path inside the skill"));
    // A path that leaves the skill by its ".." parts is refused before anything is looked up, so the
    // answer never tells whether a file outside exists.
    if (!path_is_inside((folder / path).lexically_normal(), folder))
        return std::unexpected(std::string(kOutsideSkillText));
    // This follows links, so a link inside the skill that points elsewhere shows its real place,
    // which the check on the path's text cannot see.
    const fs::path file = fs::canonical(folder / path, ec);
    if (ec) return std::unexpected(skill_file_missing_text(skill->name, path));
    // The secret test takes the name of the resolved file, not the name that was asked for.
    if (!path_is_inside(file, folder) || is_secret_file(file.filename().native()))
        return std::unexpected(std::string(kOutsideSkillText));
    return read_skill_file(file);
}

}  // namespace qv
