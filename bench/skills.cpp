// The skills scan, which runs before the main window opens, over a generated
// home of 500 skills in the folders of Claude, a Claude plugin, the shared
// .agents folder, Codex and Gemini, beside `find -L … -exec cat {} +`
// reading the same SKILL.md files in the same run. Prints the ratio by the
// fastest and by the median of five runs.
#include "apps/skills_registry.h"
#include "support/ratios.h"
#include "support/reference.h"
#include "util/runtime.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Spread over the five source folders, this makes 100 skills in each. The scan benchmark expects
// exactly this number.
constexpr int kSkills = 500;
constexpr int kRuns = 5;
constexpr int kFilesPerSkill = 3;

// The front matter has a folded description, whose text continues on an indented line, and 40
// lines of body follow. The number makes each skill's name and description different.
std::string skill_text(int n) {
    std::string text = "---\nname: skill-" + std::to_string(n) +
                       "\ndescription: >\n  Helps with task number " + std::to_string(n) +
                       " of the project. Use it when the user asks for it, and read its references first.\n---\n";
    for (int line = 0; line < 40; ++line)
        text += "Step " + std::to_string(line) + ": read the files the user named and follow the house style.\n";
    return text;
}

struct Home {
    fs::path root;
    std::vector<fs::path> sources;

    Home() {
        // A writable array, since mkdtemp puts the folder's real name over the X characters.
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        ::setenv("USERPROFILE", root.c_str(), 1);
        sources = {root / ".claude/skills", root / ".claude/plugins/kit/skills", root / ".agents/skills",
                   root / ".codex/skills", root / ".gemini/config/skills"};
        // Made ahead of the loop because an ofstream does not create missing folders.
        fs::create_directories(root / ".claude/plugins");
        // Names the kit folder as the plugin's install path; the second entry of sources is the
        // skills folder right below it.
        std::ofstream(root / ".claude/plugins/installed_plugins.json")
            << R"({"plugins":{"kit@market":[{"installPath":")" << (root / ".claude/plugins/kit").string() << R"("}]}})";
        for (int n = 0; n < kSkills; ++n) {
            // Deals the skills out in turn: skill-7 goes to index 7 % 5 = 2, the .agents folder.
            const fs::path folder = sources[static_cast<std::size_t>(n) % sources.size()] / ("skill-" + std::to_string(n));
            fs::create_directories(folder / "references");
            std::ofstream(folder / "SKILL.md") << skill_text(n);
            for (int f = 0; f < kFilesPerSkill; ++f)
                std::ofstream(folder / "references" / ("note-" + std::to_string(f) + ".md")) << "A reference.\n";
        }
        fs::create_directories(root / "data");
    }
    ~Home() { fs::remove_all(root); }
};

Home& home() {
    static Home made;
    return made;
}

// Kept for the whole run, so starting its threads is not timed again with each scan. main calls
// home() before this is first used, so at exit the runtime is destroyed before the folder is
// removed.
qv::Runtime& runtime() {
    static qv::Runtime made(qv::RuntimeOptions{.threads = 2, .blocking_threads = 1});
    return made;
}

void find_reference(benchmark::State& state) {
    std::vector<std::string> words{"find", "-L"};
    for (const auto& source : home().sources) words.push_back(source.string());
    // Depth 2 below a source is skill-N/SKILL.md, so the notes in references are not read. The
    // plus sign hands many files to one cat instead of starting one for each.
    for (const char* word : {"-mindepth", "2", "-maxdepth", "2", "-name", "SKILL.md", "-exec", "cat", "{}", "+"})
        words.emplace_back(word);
    qv::bench::time_reference_program(state, std::move(words));
}

void scan(benchmark::State& state) {
    // Opened outside the timed loop, so only the scan counts. Each repetition calls this function
    // again and begins with a new registry.
    qv::SkillsState registry(qv::open_store(home().root / "data"), runtime());
    for (auto _ : state) {
        qv::scan_skills(registry);
        // A scan that misses skills would look fast, so a wrong count ends the run with an error
        // instead of a time.
        if (registry.skills().size() != static_cast<std::size_t>(kSkills)) {
            state.SkipWithError("the scan did not find every skill");
            break;
        }
    }
}

}  // namespace

// One iteration per repetition makes each of the five times a single run, not an average, which
// the fastest and the median are then taken from.
BENCHMARK(find_reference)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(scan)->Name("scan_skills")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Besides printing, this call builds the generated home before a benchmark starts.
    std::printf("%d skills in %zu folders\n", kSkills, home().sources.size());
    qv::bench::RunsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Looks the results up by their registered names, which is why scan is renamed to scan_skills
    // above. If no ratio could be printed, the exit code is 1.
    const bool printed = qv::bench::print_ratio(reporter, "scan_skills", "find_reference");
    benchmark::Shutdown();
    return printed ? 0 : 1;
}
