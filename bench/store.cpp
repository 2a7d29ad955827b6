// Saving and reading a 20 MB chat list through the store, beside one plain
// write with fsync and one plain read of the same bytes. The chat list is
// read as the program reads it (each chat's text, no values built); the
// read that builds every value is printed beside it.
#include "core/store.h"
#include "support/chat_list.h"
#include "support/ratios.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Times saving and reading one generated chat list against bare system calls on the same bytes.
// The benchmarks share a fixture that holds the list as a value and as JSON text, and a temporary
// folder for both the store's file and the plain one. Each read benchmark first writes the file it
// needs, so it doesn't depend on another benchmark having run before it.
constexpr int kChats = 10000;

// 10,000 chats of 10 messages, at about 200 bytes a message, come to about 20 MB.
qv::json::value make_chat_list() {
    return qv::bench::make_chat_list(kChats, 10);
}

// Owns the temporary folder and deletes it with everything in it when the program ends normally.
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
    // Built at the first call, which each benchmark makes ahead of its timed loop, so generating
    // the list is not measured.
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
        // A write may take fewer bytes than asked, and a short one counts as a failure here. The
        // fsync after it is part of the measured time, so the cost of getting the data to the disk
        // is included.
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
        auto list = qv::read_store_list_locked(store, "chats");
        // The count shows that the whole list was split into its chats.
        if (!list || list->size() != kChats) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(list);
    }
}

void store_read_values(benchmark::State& state) {
    auto& f = fixture();
    qv::Store store(f.folder);
    (void)qv::save_store_file_locked(store, "chats", f.chats);
    for (auto _ : state) {
        // Unlike store_read this builds every value, so the gap between the two is the cost of
        // building them.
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
    // Allocated and filled once outside the loop, so an iteration is only open, read and close.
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
BENCHMARK(store_read_values)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_and_print_ratios(argc, argv,
                                           {{"store_save", "plain_write_fsync"},
                                            {"store_read", "plain_read"},
                                            {"store_read_values", "plain_read"}});
}
