// Two computers that are paired keep each other's chats: the real program
// runs in each of two network namespaces joined by a veth pair, on
// addresses of the tailnet range, each with its own home, data folder,
// desktop and keyring, paired through the devices.json written before start.
#include "support/two_computers.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

constexpr Side kAna{"00000000-0000-4000-8000-00000000000a", "Ana", "100.100.9.1"};
constexpr Side kBo{"00000000-0000-4000-8000-00000000000b", "Bo", "100.100.9.2"};
const std::string kAnaToBo(48, 'a');     // what Ana presents to Bo
const std::string kBoToAna(48, 'b');     // what Bo presents to Ana
const std::string kCarlToken(48, 'c');   // a paired computer whose sync is off on Bo

class SyncTwoComputers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) FAIL() << "two computers need network namespaces, which need root";
        net = std::make_unique<TwoNamespaces>("ana", kAna.address, "bo", kBo.address);
        ana = std::make_unique<Computer>(kAna, json::array{computer_record(kBo, kAnaToBo, kBoToAna)});
        json::array bo_peers{computer_record(kAna, kBoToAna, kAnaToBo)};
        Side carl{"00000000-0000-4000-8000-0000000000cc", "Carl", "100.100.9.3"};
        bo_peers.push_back(computer_record(carl, std::string(48, 'x'), kCarlToken, false));
        bo = std::make_unique<Computer>(kBo, std::move(bo_peers));
    }

    // Starts both programs, once the test put its files in place.
    void start() {
        ana->start(net->first());
        bo->start(net->second());
        ASSERT_TRUE(ana->program->connected() && bo->program->connected());
        ASSERT_TRUE(ana->program->page_ready() && bo->program->page_ready());
        ASSERT_TRUE(eventually([&] { return curl_bo("hello", kAnaToBo).ends_with(" 200"); }))
            << "Bo's device server did not come up: " << curl_bo("hello", kAnaToBo);
    }

    // curl from Ana's namespace to Bo's sync route: the status and the body.
    std::string curl_bo(const std::string& what, const std::string& token) {
        auto [out, ok] = run_tool({"ip", "netns", "exec", net->first(), "curl", "-sS", "--max-time", "15", "-X", "POST",
                                   "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
                                   "-d", "{}", "-w", " %{http_code}",
                                   std::string("http://") + kBo.address + ":8797/sync/" + what});
        return out;
    }

    std::unique_ptr<TwoNamespaces> net;
    std::unique_ptr<Computer> ana, bo;
};

json::value chat(const std::string& id, const std::string& text) {
    return json::object{{"id", id},
                        {"title", "From Ana"},
                        {"panes", json::array{json::object{
                                      {"id", "p1"},
                                      {"messages", json::array{json::object{{"id", "m1"}, {"role", "user"},
                                                                            {"text", text}}}}}}}};
}

TEST_F(SyncTwoComputers, a_chat_saved_on_one_computer_reaches_the_other_and_so_does_its_removal) {
    // Both serve on their tailnet addresses once the switch in devices.json is read.
    start();

    auto saved = ana->program->call("save", json::object{{"chats", json::array{chat("chat-road", "hello from Ana")}},
                                                          {"last", nullptr}, {"trio", nullptr}});
    ASSERT_TRUE(saved.ok) << saved.error.value_or("");
    ASSERT_TRUE(eventually([&] { return bo->chats().find("hello from Ana") != std::string::npos; }))
        << "Bo's chats.json: " << bo->chats() << "\nBo's devices.json: " << bo->devices()
        << "\nAna's devices.json: " << ana->devices();
    auto synced = bo->program->wait_event([](const Program::Event& e) { return e.event == "synced"; }, kSyncLimit);
    ASSERT_TRUE(synced) << "Bo's window heard of no synced chats";
    EXPECT_NE(write_json(synced->payload).find("chat-road"), std::string::npos) << write_json(synced->payload);

    auto removed = ana->program->call("save", json::object{{"chats", json::array()}, {"last", nullptr}, {"trio", nullptr}});
    ASSERT_TRUE(removed.ok) << removed.error.value_or("");
    EXPECT_TRUE(eventually([&] { return bo->chats().find("chat-road") == std::string::npos; }))
        << "Bo's chats.json: " << bo->chats();
}

TEST_F(SyncTwoComputers, a_wrong_token_is_not_paired_and_a_computer_with_sync_off_is_told_by_name) {
    start();
    EXPECT_EQ(curl_bo("hello", std::string(48, 'w')), R"({"error":"Not paired"} 401)");
    EXPECT_EQ(curl_bo("poke", kCarlToken), R"({"error":"Sync with Carl is turned off on Bo."} 403)");
    // The plain token of devices.json was locked at start.
    EXPECT_EQ(read_text(bo->data.path() / "sync" / "devices.json").find(kBoToAna), std::string::npos);
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string file_text(const fs::path& path) { return fs::exists(path) ? read_text(path) : std::string(); }

TEST_F(SyncTwoComputers, skills_pictures_rules_and_folder_files_arrive_and_both_edits_of_one_file_are_kept) {
    std::string picture(10'000'000, '\0');
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 131) >> 3);
    write_file(ana->data.path() / "pictures" / "sea.png", picture);
    write_file(ana->data.path() / "skills" / "tidy" / "SKILL.md", "---\nname: tidy\ndescription: Tidies.\n---\nTidy up.\n");
    write_file(ana->data.path() / "rules.md", "- Answer briefly.\n");
    write_file(bo->data.path() / "rules.md", "- Say which file changed.\n");
    write_file(ana->folder.path() / "notes.txt", "Ana's notes\n");
    write_file(bo->folder.path() / "notes.txt", "Bo's notes\n");
    start();

    const fs::path bo_data = bo->data.path();
    EXPECT_TRUE(eventually([&] { return fs::exists(bo_data / "skills" / "tidy" / "SKILL.md"); }))
        << "the skill did not arrive";
    EXPECT_TRUE(eventually([&] {
        std::error_code error;
        return fs::file_size(bo_data / "pictures" / "sea.png", error) == picture.size() && !error;
    })) << "the picture did not arrive";
    EXPECT_TRUE(file_text(bo_data / "pictures" / "sea.png") == picture);
    for (Computer* side : {ana.get(), bo.get()}) {
        EXPECT_TRUE(eventually([&] {
            const std::string rules = file_text(side->data.path() / "rules.md");
            return rules.find("- Answer briefly.") != std::string::npos &&
                   rules.find("- Say which file changed.") != std::string::npos;
        })) << "rules.md: " << file_text(side->data.path() / "rules.md");
    }
    // One side's version won; the other's stays beside it as a copy, listed in `kept`.
    auto both_kept = [&] {
        for (Computer* side : {ana.get(), bo.get()}) {
            std::string texts;
            for (const auto& entry : fs::directory_iterator(side->folder.path())) texts += file_text(entry.path());
            if (texts.find("Ana's notes") == std::string::npos || texts.find("Bo's notes") == std::string::npos)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(eventually(both_kept)) << "the two versions of notes.txt were not both kept";
    EXPECT_TRUE(eventually([&] {
        return ana->devices().find(" copy)") != std::string::npos || bo->devices().find(" copy)") != std::string::npos;
    })) << "no kept copy listed: " << ana->devices() << bo->devices();
}

}  // namespace
}  // namespace qv::testing
