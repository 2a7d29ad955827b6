// Other apps' chats in a test home: the Claude desktop app's data folder
// under ~/.config/Claude with its session files and sidebar preferences,
// Claude Code transcripts in ~/.claude/projects, and helpers that age a
// file's modification time.
#pragma once

#include "support/temp_dir.h"
#include "util/json.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::testing {

// The projects folder Claude Code names after a working folder.
inline std::string projects_folder_name(std::string_view folder) {
    std::string out(folder);
    for (auto& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return out;
}

class LibraryHome {
public:
    explicit LibraryHome(const std::filesystem::path& home) :
        m_home(home), m_profile("USERPROFILE", nullptr), m_local("LOCALAPPDATA", nullptr),
        m_roaming("APPDATA", nullptr), m_config("XDG_CONFIG_HOME", nullptr) {}

    std::filesystem::path home() const { return m_home; }
    std::filesystem::path desktop() const { return m_home / ".config/Claude"; }

    // A session file of the desktop app, `text` as it stands.
    std::filesystem::path session_text(const std::string& id, const std::string& text,
                                       const std::string& scope = "acct/org") {
        auto folder = desktop() / "claude-code-sessions" / scope;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / (id + ".json")) << text;
        return folder / (id + ".json");
    }
    std::filesystem::path session(const std::string& id, json::object fields, const std::string& scope = "acct/org") {
        fields["sessionId"] = id;
        return session_text(id, write_json(fields), scope);
    }
    void config(const json::value& prefs) {
        std::filesystem::create_directories(desktop());
        std::ofstream(desktop() / "claude_desktop_config.json")
            << write_json(json::object{{"preferences", json::object{{"epitaxyPrefs", prefs}}}});
    }

    // A Claude Code transcript of the folder, with the given lines.
    std::filesystem::path transcript(const std::string& folder, const std::string& id, const std::string& lines) {
        auto dir = m_home / ".claude/projects" / projects_folder_name(folder);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / (id + ".jsonl"), std::ios::binary) << lines;
        return dir / (id + ".jsonl");
    }

private:
    std::filesystem::path m_home;
    ScopedEnv m_profile, m_local, m_roaming, m_config;
};

// A user or assistant line of a transcript.
inline std::string user_line(const std::string& text) {
    return write_json(json::object{{"type", "user"}, {"message", json::object{{"role", "user"}, {"content", text}}}}) +
           "\n";
}
inline std::string answer_line(const std::string& text, const std::string& model = "claude-x") {
    json::array content{json::object{{"type", "text"}, {"text", text}}};
    return write_json(json::object{{"type", "assistant"},
                                   {"message", json::object{{"model", model}, {"content", std::move(content)}}}}) +
           "\n";
}

// Sets the file's modification time to `seconds` ago.
inline void age_file(const std::filesystem::path& path, int seconds) {
    const auto now = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
    const auto since = now.time_since_epoch();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace qv::testing
