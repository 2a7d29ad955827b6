// The chat list across a kill: a run of the program that deletes something
// is killed after each of the save's writes in turn; the next start must show
// the chats of one save, before or after, and a delete then must hold.
#include "commands/chat_list_commands.h"

#include "../sync/sync_fixture.h"
#include "sync/chat_items.h"
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

// A chat of one pane with messages of the given ids.
json::value chat(std::string id, std::vector<std::string> messages) {
    json::array list;
    for (auto& m : messages) list.push_back(json::object{{"id", m}, {"role", "user"}, {"text", "text of " + m}});
    return json::object{{"id", std::move(id)},
                        {"title", "T"},
                        {"panes", json::array{json::object{{"id", "p"}, {"messages", std::move(list)}}}}};
}

// One start of the program: the sync state as start-up builds it, and the
// chat list as the main window's page loads it.
struct ProgramRun {
    explicit ProgramRun(const fs::path& data) :
        store(open_store(data)), sync(load_sync_state(data, store, testing::reversing_token_lock())) {}
    // "A[m1,m2] B[n1]": the chats the page is given.
    std::string load() {
        json::value chats = load_main_window(*store, *sync).at("chats");
        std::string shown;
        for (const auto& c : chats.as_array()) {
            std::string ids;
            for (const auto& m : c.at("panes").at(0).at("messages").as_array())
                ids += (ids.empty() ? "" : ",") + std::string(m.at("id").as_string());
            shown += (shown.empty() ? "" : " ") + std::string(c.at("id").as_string()) + "[" + ids + "]";
        }
        return shown;
    }
    void save(json::array chats) {
        auto saved = sync_chat_list(*sync, chats);
        ASSERT_TRUE(saved) << saved.error();
    }
    StoreRef store;
    std::shared_ptr<Sync> sync;
};

TEST(ChatListCrash, a_kill_after_any_write_leaves_one_save_and_a_later_delete_holds) {
    struct Deleted {
        const char* name;
        json::array after;         // the page's list once the thing is deleted
        const char* after_shown;
        json::array later;         // the next delete: that thing (if shown) and message n1
        const char* later_shown;
    };
    const Deleted deletions[] = {
        {"a message", {chat("A", {"m2"}), chat("B", {"n1"})}, "A[m2] B[n1]", {chat("A", {"m2"}), chat("B", {})},
         "A[m2] B[]"},
        {"a chat", {chat("B", {"n1"})}, "B[n1]", {chat("B", {})}, "B[]"},
    };
    const char* before_shown = "A[m1,m2] B[n1]";
    // Where the run is killed, and which save the next start shows.
    const std::pair<const char*, bool> kills[] = {
        {"mark", false}, {"chats", true}, {"journal", true}, {"nothing", true}};
    for (const auto& deleted : deletions) {
        for (const auto& [kill_after, shows_after] : kills) {
            SCOPED_TRACE(std::string(deleted.name) + " deleted, killed after " + kill_after);
            testing::TempDir data;
            {
                ProgramRun first(data.path());
                EXPECT_EQ(first.load(), "");
                first.save({chat("A", {"m1", "m2"}), chat("B", {"n1"})});
            }
            {
                ProgramRun second(data.path());
                ASSERT_EQ(second.load(), before_shown);
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    const std::string at = kill_after;
                    set_chat_list_write_hook_for_tests([at](std::string_view written) {
                        if (written == at) ::raise(SIGKILL);
                    });
                    (void)sync_chat_list(*second.sync, deleted.after);
                    ::_exit(0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                if (std::string_view(kill_after) == "nothing") {
                    EXPECT_TRUE(WIFEXITED(status));
                } else {
                    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;
                }
            }
            {
                ProgramRun third(data.path());
                EXPECT_EQ(third.load(), shows_after ? deleted.after_shown : before_shown);
                third.save(deleted.later);
            }
            {
                ProgramRun fourth(data.path());
                EXPECT_EQ(fourth.load(), deleted.later_shown);
                auto journal = fourth.sync->index().lock();
                const Item* n1 = journal->find("m/B/n1");
                ASSERT_TRUE(n1);
                EXPECT_TRUE(n1->gone) << "the later delete was not recorded";
            }
        }
    }
}

}  // namespace
}  // namespace qv
