// Folder chats answered side by side in the real program: the stand-in
// Claude Code writes a sentence and calls a tool of ours right after it, so
// its text comes from the reader's thread and the tool's news from the
// endpoint's; the page must get them in the agent's order, and each saved
// answer is byte for byte the text the agent sent.
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;
using testing::wait_for_page;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the stand-in's said_then_read scenario streams: three sentences of
// small pieces, each a text block of its own, which Claude's driver joins
// with a blank line.
std::string said_then_read_text() {
    std::string text;
    for (int part = 1; part <= 3; ++part) {
        if (part > 1) text += "\n\n";
        text += "Part " + std::to_string(part);
        for (int word = 2; word <= 30; ++word) text += " word " + std::to_string(word);
        text += ".";
    }
    return text;
}

// The saved chats by id.
std::map<std::string, json::value> saved_chats(const fs::path& data) {
    std::map<std::string, json::value> found;
    auto chats = parse_json(read_file(data / "chats.json"));
    if (!chats || !chats->is_array()) return found;
    for (const auto& chat : chats->as_array())
        if (const auto* id = chat.is_object() ? chat.as_object().if_contains("id") : nullptr; id && id->is_string())
            found[std::string(id->as_string())] = chat;
    return found;
}

TEST(AnswerOrder, eight_folder_chats_at_once_save_what_the_agent_wrote_around_its_tool_calls) {
    constexpr int kChats = 8;
    constexpr int kRounds = 6;
    TempDir home, data;
    testing::install_fake_claude(home.path());
    const fs::path folder = home.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "a note\n";
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});

    Program program(home.path(), data.path());
    ASSERT_TRUE(program.connected());
    wait_for_page(program);
    for (int i = 0; i < 200; ++i) {
        auto shown = program.eval("return typeof all === 'function' && all().length > 0");
        if (shown.ok && shown.ok->is_bool() && shown.ok->as_bool()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // New chats sent at once, as the scheduled runs are: each in the folder,
    // answered through the page's own answer and saved with the chat list.
    const std::string script =
        "const made = [];"
        "for (let i = 0; i < " + std::to_string(kChats) + "; i++) {"
        "  const chat = { id: uuid(), title: 'Order ' + i, folder: " + write_json(json::value(folder.string())) + ","
        "    panes: [{ id: uuid(), messages: [{ role: 'user', text: 'scenario:said_then_read:notes.txt', files: [],"
        "      id: uuid() }], pick: { kind: 'claude', model: 'sonnet', fast: false } }] };"
        "  chats.unshift(chat);"
        "  made.push(chat);"
        "}"
        "await Promise.all(made.map((c) => window.answer(c)));"
        "await saveNow();"
        "return made.map((c) => c.id);";
    const std::string expected = said_then_read_text();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        auto ids = program.eval_within(std::chrono::seconds(90), script);
        ASSERT_TRUE(ids.ok) << ids.error.value_or("");
        auto saved = saved_chats(data.path());
        for (const auto& id : ids.ok->as_array()) {
            auto found = saved.find(std::string(id.as_string()));
            ASSERT_NE(found, saved.end()) << "the chat was not saved";
            const auto& answer = found->second.at("panes").at(0).at("messages").at(1).as_object();
            EXPECT_FALSE(answer.contains("error")) << write_json(answer);
            ASSERT_TRUE(answer.contains("text")) << write_json(answer);
            EXPECT_EQ(std::string(answer.at("text").as_string()), expected);
        }
    }
}

}  // namespace
}  // namespace qv
