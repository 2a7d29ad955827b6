// search_files over a generated tree of 20,000 files of mixed sizes, some
// in folders the walk skips, beside ripgrep running the same case-insensitive
// fixed-string search over the same tree. Without `rg` the bench fails with
// a note, since it has nothing to compare with.
#include "support/ratios.h"
#include "tools/read_tools.h"
#include "util/runtime.h"
#include "util/text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 195;
constexpr int kFilesPerFolder = 100;  // 19,500 walked files, within the walk's entry limit
constexpr int kSkippedFiles = 500;    // in node_modules, .git and build: 20,000 files in all
constexpr int kNeedleEvery = 400;     // about 50 hits, below the search's hit limit
constexpr const char* kNeedle = "Quorvane Needle Marker";

std::string file_text(int number) {
    static const std::size_t sizes[] = {512, 512, 2048, 2048, 2048, 8192, 8192, 32768, 512, 65536};
    const std::size_t size = sizes[number % 10];
    std::string text;
    text.reserve(size + 64);
    int line = 0;
    while (text.size() < size) text += "line " + std::to_string(++line) + " of some ordinary source text here;\n";
    if (number % kNeedleEvery == 0) text += std::string("    // ") + "quorvane needle MARKER" + "\n";
    return text;
}

struct Tree {
    fs::path root;
    Tree() {
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        int number = 0;
        for (int folder = 0; folder < kFolders; ++folder) {
            const fs::path dir = root / ("src" + std::to_string(folder / 20)) / ("part" + std::to_string(folder));
            fs::create_directories(dir);
            for (int file = 0; file < kFilesPerFolder; ++file)
                std::ofstream(dir / ("file" + std::to_string(file) + ".txt")) << file_text(number++);
        }
        const char* skipped[] = {"node_modules/lib", ".git/objects", "build/out"};
        for (int file = 0; file < kSkippedFiles; ++file) {
            const fs::path dir = root / skipped[file % 3];
            fs::create_directories(dir);
            std::ofstream(dir / ("skip" + std::to_string(file) + ".txt")) << file_text(0);
        }
    }
    ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
    static Tree made;
    return made;
}

bool ripgrep_present() { return std::system("command -v rg >/dev/null 2>&1") == 0; }

void search_files_walk(benchmark::State& state) {
    auto& t = tree();
    const std::string query = qv::to_lower(kNeedle);
    // As many threads as the program's blocking pool has.
    static qv::Runtime runtime;
    std::size_t hits = 0;
    for (auto _ : state) {
        const std::string found = qv::walk_folder_task(t.root, t.root, "", query, &runtime.blocking_pool());
        hits = found.empty() ? 0 : static_cast<std::size_t>(std::count(found.begin(), found.end(), '\n')) + 1;
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void ripgrep_reference(benchmark::State& state) {
    auto& t = tree();
    // Hidden files searched, ignore files not read, the walk's skipped folders left out.
    const std::string command = "rg -i -F -n --no-heading --hidden --no-ignore --no-messages -g '!node_modules' "
                                "-g '!.git' -g '!build' -g '!venv' -g '!dist' -g '!.next' -g '!.venv' -g '!.cache' "
                                "-g '!__pycache__' -e '" + std::string(kNeedle) + "' '" + t.root.string() + "' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) == -1) state.SkipWithError("rg did not start");
}

}  // namespace

int main(int argc, char** argv) {
    if (!ripgrep_present())
        qv::bench::fail_without_reference("bench_search",
                                          "rg (Debian's ripgrep) is not installed; run scripts/install-deps");
    benchmark::RegisterBenchmark("search_files_walk", search_files_walk)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("ripgrep_reference", ripgrep_reference)->Unit(benchmark::kMillisecond)->UseRealTime();
    return qv::bench::run_and_print_ratios(argc, argv, {{"search_files_walk", "ripgrep_reference"}});
}
