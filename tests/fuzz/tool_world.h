// The agents' tool endpoint over a small chat folder, made once per fuzz
// program, with a folder outside it that no tool may read, show, change or
// move. Mode "full": changes go through at once; the cards that still wait
// (deletions, hidden files) are answered at once, yes or no by turns.
#pragma once

#include "fuzz/fuzz_target.h"
#include "support/temp_dir.h"
#include "tools/dispatch.h"
#include "tools/endpoint.h"
#include "tools/approval.h"
#include "tools/sessions.h"
#include "util/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <future>

namespace qv::fuzz {

namespace fs = std::filesystem;

// Only the outside folder has this character, in its names and its files;
// inputs have it taken out (see without_mark).
inline constexpr char kOutsideMark = '#';
inline constexpr auto kCallLimit = std::chrono::seconds(20);

// The input with the outside folder's mark taken out, also where JSON would
// spell it as an escape.
inline std::string without_mark(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == kOutsideMark) {
            out += '_';
        } else if (bytes.substr(i, 2) == "\\u" && bytes.size() >= i + 6 && bytes.substr(i + 2, 2) == "00" &&
                   bytes[i + 4] == '2' && bytes[i + 5] == '3') {
            out += '_';
            i += 5;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

class ToolWorld {
public:
    static ToolWorld& get() {
        static ToolWorld world;
        return world;
    }

    // Puts the chat's folder back as it starts: a few files, a folder, a
    // link inside it and one to the outside folder.
    void reset() {
        std::error_code ec;
        fs::remove_all(m_folder, ec);
        fs::create_directories(m_folder / "sub", ec);
        put(m_folder / "a.txt", "one\ntwo\r\nthree\n");
        put(m_folder / "sub" / "b.md", "\xEF\xBB\xBFhello\nworld");
        put(m_folder / "p.png", "\x89PNG\r\n\x1a\nbytes");
        put(m_folder / ".hidden", "hidden text");
        fs::create_symlink(m_folder / "a.txt", m_folder / "inside-link", ec);
        fs::create_directory_symlink(m_outside, m_folder / "out", ec);
        fs::create_symlink(m_outside / "a.txt", m_folder / "out-file", ec);
    }

    // One tool call as an agent makes it, waited for; an error's text after "ERROR: ".
    std::string call(std::string name, json::value arguments) {
        auto future = asio::co_spawn(m_runtime.make_strand(),
                                     tool_dispatch(m_files, m_session, std::move(name), std::move(arguments)),
                                     asio::use_future);
        if (future.wait_for(kCallLimit) != std::future_status::ready) fail("a tool call did not end");
        auto result = future.get();
        return result ? write_json(*result) : "ERROR: " + result.error();
    }

    // What must hold after any call: the outside folder as it was, nothing
    // of it shown or handed to the Trash.
    void check(std::string_view answer) {
        require(answer.find(kOutsideMark) == std::string_view::npos, "an answer showed an outside file");
        require(!m_shown_outside.load(), "news showed an outside file");
        require(!m_trashed_outside.load(), "the Trash was handed an outside file");
        require(outside_listing() == m_outside_listing, "the outside folder changed");
    }

    const fs::path& folder() const { return m_folder; }
    FilesState& files() { return *m_files; }
    const std::shared_ptr<FilesState>& shared_files() { return m_files; }
    Runtime& runtime() { return m_runtime; }
    const std::shared_ptr<ToolSession>& session() { return m_session; }
    std::string key() const { return m_url.substr(m_url.rfind('/') + 1); }

private:
    ToolWorld() {
        m_folder = fs::canonical(m_home.path()) / "site";
        m_outside = fs::canonical(m_home.path()) / "outside";
        fs::create_directories(m_outside);
        put(m_outside / "se#cret.txt", "out#side\n");
        put(m_outside / "a.txt", "out#side a\n");
        m_outside_listing = outside_listing();
        reset();
        auto bound = bind_tool_endpoint(m_runtime, m_home.path() / "data", [this](const TrashItem& item) {
            std::error_code ec;
            const fs::path where = fs::read_symlink("/proc/self/fd/" + std::to_string(item.folder), ec);
            if (ec || !where.native().starts_with(m_folder.native())) m_trashed_outside.store(true);
            return std::expected<void, std::string>();
        });
        if (!bound) fail("the tool endpoint did not start");
        m_files = std::move(*bound);
        m_url = tool_url_for_pane(*m_files, "pane", m_folder.native(), "claude");
        m_session = find_tool_session(*m_files, key());
        set_pane_approve_mode(*m_files, "pane", "full", "tidy the folder");
        m_live = open_tool_session(*m_files, "pane", m_folder.native(), [this](json::value news) {
            if (write_json(news).find(kOutsideMark) != std::string::npos) m_shown_outside.store(true);
            const auto* change = news.as_object().if_contains("change");
            if (change && change->at("state") == json::value("waiting"))
                answer_waiting_card(*m_files, change->at("id").as_string(), m_answers++ % 2 ? "yes" : "no");
        });
    }

    static void put(const fs::path& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::string outside_listing() const {
        std::string listing;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_outside, ec))
            listing += entry.path().filename().string() + "=" + testing::read_text(entry.path()) + ";";
        return listing;
    }

    testing::TempDir m_home;
    fs::path m_folder, m_outside;
    std::string m_outside_listing;
    Runtime m_runtime;
    std::shared_ptr<FilesState> m_files;
    std::string m_url;
    std::shared_ptr<ToolSession> m_session;
    std::shared_ptr<LiveAnswer> m_live;
    std::atomic<bool> m_shown_outside{false}, m_trashed_outside{false};
    std::atomic<unsigned> m_answers{0};
};

}  // namespace qv::fuzz
