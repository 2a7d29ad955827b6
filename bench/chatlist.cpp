// Saving a chat list of 2,500 and of 10,000 chats with 50 messages each
// through the sync journal after one message changed, beside writing
// chats.json alone. The save finds the changed chat by its kept hash,
// compares only that chat with the journal, records the one change, writes
// one small change file of the journal and chats.json; it must stay close to
// the plain write of chats.json, and what it adds to the write must not grow
// with the chats that did not change.
#include "core/store.h"
#include "support/chat_list.h"
#include "support/ratios.h"
#include "sync/sync.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kChatCounts[] = {2500, 10000};
constexpr int kMessagesPerChat = 50;

struct Fixture {
    int chat_count;
    fs::path folder;
    qv::StoreRef store;
    std::shared_ptr<qv::Sync> sync;
    qv::json::value chats;
    explicit Fixture(int count) : chat_count(count) {
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        store = qv::open_store(folder);
        sync = qv::load_sync_state(folder, store, qv::TokenLock{});
        chats = qv::bench::make_chat_list(chat_count, kMessagesPerChat);
        if (!qv::sync_chat_list(*sync, chats)) std::abort();
        std::printf("%d chats: chat list %zu bytes, journal %zu bytes\n", chat_count,
                    fs::file_size(folder / "chats.json"), fs::file_size(folder / "sync" / "index.json"));
    }
    ~Fixture() { fs::remove_all(folder); }

    // A different text for one message of one chat, so that every save records one change.
    void change_one_message(std::int64_t round) {
        auto& message = chats.as_array()[static_cast<std::size_t>(round % chat_count)]
                            .at("panes").as_array()[0].at("messages").as_array()[kMessagesPerChat / 2];
        message.as_object()["text"] = "changed in round " + std::to_string(round);
    }
};

// One list at a time, so that the larger one does not run beside the smaller one's memory.
Fixture& fixture(int chat_count) {
    static std::unique_ptr<Fixture> current;
    if (!current || current->chat_count != chat_count) {
        current.reset();
        current = std::make_unique<Fixture>(chat_count);
    }
    return *current;
}

void chatlist_save_one_change(benchmark::State& state, int chat_count) {
    auto& f = fixture(chat_count);
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.change_one_message(++round);
        state.ResumeTiming();
        if (!qv::sync_chat_list(*f.sync, f.chats)) state.SkipWithError("save failed");
    }
}

void chatlist_save_unchanged(benchmark::State& state, int chat_count) {
    auto& f = fixture(chat_count);
    for (auto _ : state)
        if (!qv::sync_chat_list(*f.sync, f.chats)) state.SkipWithError("save failed");
}

void chats_json_write(benchmark::State& state, int chat_count) {
    auto& f = fixture(chat_count);
    for (auto _ : state)
        if (!qv::save_store_file_locked(*f.store, "chats", f.chats)) state.SkipWithError("write failed");
}

std::string named(const char* name, int chat_count) {
    return std::string(name) + "_" + std::to_string(chat_count);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int count : kChatCounts) {
        for (auto [name, run] : {std::pair{"chatlist_save_one_change", &chatlist_save_one_change},
                                 std::pair{"chatlist_save_unchanged", &chatlist_save_unchanged},
                                 std::pair{"chats_json_write", &chats_json_write}})
            benchmark::RegisterBenchmark(named(name, count).c_str(), run, count)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        pairs.emplace_back(named("chatlist_save_one_change", count), named("chats_json_write", count));
        pairs.emplace_back(named("chatlist_save_unchanged", count), named("chats_json_write", count));
    }
    return qv::bench::run_and_print_ratios(argc, argv, pairs);
}
