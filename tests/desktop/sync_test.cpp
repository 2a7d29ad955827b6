// Two computers that are paired keep each other's chats: the real program
// runs in each of two network namespaces joined by a veth pair, on
// addresses of the tailnet range, each with its own home, data folder,
// desktop and keyring, paired through the devices.json written before start.
#include "support/two_computers.h"
#include "sync/tokens.h"

#include <gtest/gtest.h>

#include <map>

#include <sys/inotify.h>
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

// A chat list of `chats` chats of `messages` messages each.
json::array long_history(int chats, int messages) {
    json::array list;
    for (int c = 0; c < chats; ++c) {
        json::array said;
        for (int m = 0; m < messages; ++m)
            said.push_back(json::object{{"id", "m" + std::to_string(m)},
                                        {"role", m % 2 ? "assistant" : "user"},
                                        {"text", "message " + std::to_string(m) + " of chat " + std::to_string(c)}});
        list.push_back(json::object{{"id", "chat-" + std::to_string(c)},
                                    {"title", "Chat " + std::to_string(c)},
                                    {"panes", json::array{json::object{{"id", "pane-" + std::to_string(c)},
                                                                       {"messages", std::move(said)}}}}});
    }
    return list;
}

// What a chats.json text shows: each chat's message ids, and the ids met more than once.
struct ListedChats {
    std::map<std::string, std::vector<std::string>> messages;
    std::vector<std::string> doubled;
    bool readable = false;
};

ListedChats listed_chats(const std::string& text) {
    ListedChats listed;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array()) return listed;
    listed.readable = true;
    for (const auto& chat : parsed->as_array()) {
        const std::string id(chat.at("id").as_string());
        if (listed.messages.contains(id)) listed.doubled.push_back(id);
        std::vector<std::string>& ids = listed.messages[id];
        for (const auto& m : chat.at("panes").at(0).at("messages").as_array()) ids.emplace_back(m.at("id").as_string());
    }
    return listed;
}

// Whether the list holds every chat of long_history(chats, messages), each whole and once.
bool holds_whole(const ListedChats& listed, int chats, int messages) {
    if (!listed.readable || !listed.doubled.empty()) return false;
    for (int c = 0; c < chats; ++c) {
        auto found = listed.messages.find("chat-" + std::to_string(c));
        if (found == listed.messages.end() || found->second.size() != static_cast<std::size_t>(messages)) return false;
    }
    return true;
}

// Counts the files renamed into a folder, by name: every write of the
// program ends with the rename of its temporary file.
class Renames {
public:
    explicit Renames(const fs::path& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO), 0);
    }
    ~Renames() { ::close(m_fd); }

    // Renames so far onto names that `counts` accepts.
    int count(const std::function<bool(std::string_view)>& counts) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) ++m_names[event->name];
                at += sizeof(inotify_event) + event->len;
            }
        }
        int total = 0;
        for (const auto& [name, times] : m_names)
            if (counts(name)) total += times;
        return total;
    }

private:
    int m_fd;
    std::map<std::string, int> m_names;
};

TEST_F(SyncTwoComputers, a_chat_item_whose_key_names_another_chat_is_refused_and_the_chat_stays_whole) {
    // Ana has chat A; her journal also holds, newer than it, an item under another key whose value says it is A.
    write_file(ana->data.path() / "chats.json", write_json(json::array{chat("A", "the real A")}));
    const json::value impostor = json::object{{"id", "A"}, {"title", "Impostor"}, {"fref", nullptr},
                                              {"panes", json::array{json::object{{"id", "p1"}}}}};
    const json::value planted = json::object{
        {"seq", 1},
        {"items", json::object{{"c/zzz", json::object{{"at", 9'000'000'000'000}, {"dev", kAna.id}, {"dn", "Ana"}, {"seq", 1},
                                                      {"h", short_hash(write_json(impostor))}, {"v", impostor}}}}}};
    write_file(ana->data.path() / "sync" / "index.json", write_json(planted));
    start();

    ASSERT_TRUE(eventually([&] { return listed_chats(bo->chats()).messages.contains("A"); }))
        << "Bo's chats.json: " << bo->chats();
    // What both show, now, after a reload and after a restart: one A with its message.
    auto one_whole_a = [](const std::string& text) {
        const ListedChats listed = listed_chats(text);
        auto a = listed.messages.find("A");
        return listed.doubled.empty() && a != listed.messages.end() && a->second == std::vector<std::string>{"m1"};
    };
    for (Computer* side : {ana.get(), bo.get()}) {
        EXPECT_TRUE(one_whole_a(side->chats())) << side->chats();
        auto loaded = side->program->call("load");
        ASSERT_TRUE(loaded.ok) << loaded.error.value_or("");
        EXPECT_TRUE(one_whole_a(write_json(loaded.ok->at("chats")))) << write_json(loaded.ok->at("chats"));
    }
    bo->restart();
    ASSERT_TRUE(bo->program->connected() && bo->program->page_ready());
    auto loaded = bo->program->call("load");
    ASSERT_TRUE(loaded.ok) << loaded.error.value_or("");
    EXPECT_TRUE(one_whole_a(write_json(loaded.ok->at("chats")))) << write_json(loaded.ok->at("chats"));
    for (const auto& entry : fs::directory_iterator(bo->data.path() / "sync")) {
        if (entry.path().filename().string().starts_with("index")) {
            EXPECT_EQ(read_text(entry.path()).find("\"gone\":true"), std::string::npos)
                << "something was recorded as removed on Bo: " << entry.path();
        }
    }
}

TEST_F(SyncTwoComputers, a_long_history_arrives_whole_with_a_few_writes_of_the_chat_list) {
    constexpr int kChats = 600;
    constexpr int kMessages = 25;  // about 15,600 items: 52 pages
    write_file(ana->data.path() / "chats.json", write_json(long_history(kChats, kMessages)));
    Renames chat_list(bo->data.path());
    Renames journal(bo->data.path() / "sync");
    start();
    ASSERT_TRUE(eventually([&] { return holds_whole(listed_chats(bo->chats()), kChats, kMessages); }))
        << "not every chat arrived whole on Bo";
    const int lists = chat_list.count([](std::string_view name) { return name == "chats.json"; });
    const int journals = journal.count([](std::string_view name) { return name.starts_with("index"); });
    // One for each round and each save of Bo's page, not one for each page of changes.
    EXPECT_LE(lists, 10) << "chats.json was written " << lists << " times";
    EXPECT_LE(journals, 10) << "the journal was written " << journals << " times";
}

TEST_F(SyncTwoComputers, a_first_sync_killed_half_way_leaves_a_consistent_list_and_goes_on_after_a_restart) {
    constexpr int kChats = 1000;
    constexpr int kMessages = 25;  // about 26,000 items: 87 pages
    write_file(ana->data.path() / "chats.json", write_json(long_history(kChats, kMessages)));
    ana->start(net->first());
    // Bo writes after every page, and each of its rounds takes one page: a kill finds it between pages.
    bo->start(net->second(), {{"QUORVANE_SYNC_WRITE_GAP_MS", "0"}, {"QUORVANE_SYNC_ROUND_MS", "1"}});
    ASSERT_TRUE(ana->program->page_ready() && bo->program->page_ready());
    auto cursor = [&]() -> std::uint64_t {
        auto devices = parse_json(bo->devices());
        if (!devices) return 0;
        for (const auto& peer : devices->at("peers").as_array())
            if (peer.at("id").as_string() == kAna.id) return peer.at("cursor").to_number<std::uint64_t>();
        return 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + kSyncLimit;
    while (cursor() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint64_t kept = cursor();
    ASSERT_GT(kept, 0u) << "Bo kept no cursor: " << bo->devices();
    bo->restart();

    // What the kill left: a readable list, each chat once, the cursor still short of the end.
    const ListedChats left = listed_chats(bo->chats());
    EXPECT_TRUE(left.readable) << bo->chats().substr(0, 200);
    EXPECT_TRUE(left.doubled.empty());
    EXPECT_FALSE(holds_whole(left, kChats, kMessages)) << "the round had ended before the kill";
    ASSERT_TRUE(bo->program->connected() && bo->program->page_ready());
    ASSERT_TRUE(eventually([&] { return holds_whole(listed_chats(bo->chats()), kChats, kMessages); }))
        << "not every chat arrived whole on Bo after the restart";
    EXPECT_GE(cursor(), kept);
    EXPECT_TRUE(holds_whole(listed_chats(ana->chats()), kChats, kMessages));
}

}  // namespace
}  // namespace qv::testing
