// Saving and reading a 20 MB chat list through the store, beside one plain
// write with fsync and one plain read of the same bytes.
#include "core/store.h"
#include "support/ratios.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kChats = 10000;

qv::json::value make_chat_list() {
    qv::json::array chats;
    std::string body(170, 'x');
    for (int c = 0; c < kChats; ++c) {
        qv::json::array messages;
        for (int m = 0; m < 10; ++m) {
            messages.push_back(qv::json::object{{"id", "m" + std::to_string(m)},
                                                {"role", m % 2 ? "assistant" : "user"},
                                                {"text", body + std::to_string(c * 10 + m)},
                                                {"tokens", m * 1.5}});
        }
        chats.push_back(qv::json::object{
            {"id", "chat-" + std::to_string(c)},
            {"title", "Chat number " + std::to_string(c)},
            {"folder", "/home/user/projects/p" + std::to_string(c % 50)},
            {"panes", qv::json::array{qv::json::object{
                          {"pick", qv::json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                          {"messages", std::move(messages)}}}}});
    }
    return chats;
}

struct Fixture {
    fs::path folder;
    qv::json::value chats;
    std::string bytes;
    Fixture() {
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        chats = make_chat_list();
        bytes = qv::write_json(chats);
        std::printf("chat list: %zu bytes\n", bytes.size());
    }
    ~Fixture() { fs::remove_all(folder); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void store_save(benchmark::State& state) {
    auto& f = fixture();
    qv::Store store(f.folder);
    for (auto _ : state) {
        if (!qv::save_store_file_locked(store, "chats", f.chats)) state.SkipWithError("save failed");
    }
}

void plain_write_fsync(benchmark::State& state) {
    auto& f = fixture();
    fs::path path = f.folder / "plain.json";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size()))
            state.SkipWithError("write failed");
        ::fsync(fd);
        ::close(fd);
    }
}

void store_read(benchmark::State& state) {
    auto& f = fixture();
    qv::Store store(f.folder);
    (void)qv::save_store_file_locked(store, "chats", f.chats);
    for (auto _ : state) {
        auto value = qv::read_store_file_locked(store, "chats");
        benchmark::DoNotOptimize(value);
    }
}

void plain_read(benchmark::State& state) {
    auto& f = fixture();
    fs::path path = f.folder / "plain.json";
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)!::write(fd, f.bytes.data(), f.bytes.size());
        ::close(fd);
    }
    std::string buffer(f.bytes.size() + 1, '\0');
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        ::close(fd);
        benchmark::DoNotOptimize(got);
    }
}

BENCHMARK(store_save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_write_fsync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(store_read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_and_print_ratios(argc, argv,
                                           {{"store_save", "plain_write_fsync"}, {"store_read", "plain_read"}});
}
