// Saving a chat list of 10,000 chats with 50 messages each through the sync
// journal after one message changed, beside writing chats.json alone. The
// save compares every chat and message with the journal, records the one
// change, writes one small change file of the journal and chats.json; it
// must stay close to the plain write of chats.json, whatever the journal's size.
#include "core/store.h"
#include "support/chat_list.h"
#include "support/ratios.h"
#include "sync/sync.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kChats = 10000;
constexpr int kMessagesPerChat = 50;

qv::json::value make_chat_list() {
    return qv::bench::make_chat_list(kChats, kMessagesPerChat);
}

struct Fixture {
    fs::path folder;
    qv::StoreRef store;
    std::shared_ptr<qv::Sync> sync;
    qv::json::value chats;
    Fixture() {
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        store = qv::open_store(folder);
        sync = qv::load_sync_state(folder, store, qv::TokenLock{});
        chats = make_chat_list();
        if (!qv::sync_chat_list(*sync, chats)) std::abort();
        std::printf("chat list: %zu bytes, journal: %zu bytes\n", fs::file_size(folder / "chats.json"),
                    fs::file_size(folder / "sync" / "index.json"));
    }
    ~Fixture() { fs::remove_all(folder); }

    // A different text for one message of one chat, so that every save records one change.
    void change_one_message(std::int64_t round) {
        auto& message = chats.as_array()[static_cast<std::size_t>(round % kChats)]
                            .at("panes").as_array()[0].at("messages").as_array()[kMessagesPerChat / 2];
        message.as_object()["text"] = "changed in round " + std::to_string(round);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void chatlist_save_one_change(benchmark::State& state) {
    auto& f = fixture();
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.change_one_message(++round);
        state.ResumeTiming();
        if (!qv::sync_chat_list(*f.sync, f.chats)) state.SkipWithError("save failed");
    }
}

void chatlist_save_unchanged(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        if (!qv::sync_chat_list(*f.sync, f.chats)) state.SkipWithError("save failed");
}

void chats_json_write(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        if (!qv::save_store_file_locked(*f.store, "chats", f.chats)) state.SkipWithError("write failed");
}

BENCHMARK(chatlist_save_one_change)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(chatlist_save_unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(chats_json_write)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_and_print_ratios(
        argc, argv,
        {{"chatlist_save_one_change", "chats_json_write"}, {"chatlist_save_unchanged", "chats_json_write"}});
}
