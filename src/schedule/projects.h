// Projects: named groups of chats with a usual folder, a usual model and
// shared notes that reach every answer of their chats. The records live in
// projects.json of the data folder under one lock of their own (not the
// Store lock); which pane and which team job belong to which project is kept
// in memory only, told again by the pages after every start.
//
// Lock order: the seen-notes lock before the pane lock before the job lock;
// the seen-notes lock before the projects lock; the projects lock before the
// pane lock. No lock is held while anything is awaited.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t kProjectNotesMaxWords = 1000;

class Projects {
public:
    explicit Projects(std::filesystem::path data_folder) : m_folder(std::move(data_folder)) {}
    Projects(const Projects&) = delete;
    Projects& operator=(const Projects&) = delete;

    // {list, words}: pinned first, then oldest first. Never fails.
    [[nodiscard]] json::object list();
    // Applies a patch that carries `id` and answers the saved record; a new
    // id makes a new project, which needs a name. `now_ms` stamps a new one.
    [[nodiscard]] std::expected<json::object, std::string> save(const json::value& patch, std::int64_t now_ms);
    // Removes every record with that id and forgets the panes that were in it.
    [[nodiscard]] std::expected<void, std::string> remove(std::string_view id);

    // A non-empty project id ties the pane or job to it; none forgets it.
    void set_pane(std::string_view pane, std::optional<std::string> project);
    void set_job(std::string_view job, std::optional<std::string> project);

    // The record of the project the pane belongs to, read anew from the file;
    // a team pane "team:<job>:..." has its job's project.
    [[nodiscard]] std::optional<json::object> project_of_pane(std::string_view pane);
    // The project part of an agent's standing instructions; empty without a project.
    [[nodiscard]] std::string notes_prompt(std::string_view pane);
    // Records that the pane's agent was started with this prompt.
    void notes_seen(std::string_view pane, std::string_view prompt);
    // Puts a bracketed note before the message when the pane's notes changed
    // since its agent last heard of them.
    void notes_change(std::string_view pane, std::string& message);

    // Runs `edit` on the stored list under the projects lock; it answers
    // whether to save. The load's, the edit's or the save's failure is the text.
    [[nodiscard]] std::expected<void, std::string> edit(
        const std::function<std::expected<bool, std::string>(json::array& list)>& edit);

private:
    // The caller holds m_lock.
    [[nodiscard]] std::expected<json::array, std::string> load();
    [[nodiscard]] std::expected<void, std::string> store(const json::array& list);
    [[nodiscard]] std::optional<std::string> project_id_of_pane(std::string_view pane);

    std::filesystem::path m_folder;
    std::mutex m_lock;  // guards projects.json
    std::mutex m_panes_lock;
    std::map<std::string, std::string, std::less<>> m_panes;
    std::mutex m_jobs_lock;
    std::map<std::string, std::string, std::less<>> m_jobs;
    std::mutex m_seen_lock;
    std::map<std::string, std::uint64_t, std::less<>> m_seen;
};

struct FilesState;

// Gives the tools and the agents' starts and turns their way to the projects.
void connect_projects(FilesState& files, std::shared_ptr<Projects> projects);

}  // namespace qv
