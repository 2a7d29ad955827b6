// Typing 2,000 mixed characters (letters, digits, punctuation and a few
// characters off the keymap) into xterm, on an Xvfb of the bench's own:
// the input backend's type_text beside `xdotool type` of the same text, each
// timed until the last byte has reached the program in the terminal.
#include "../tests/desktop/support/test_desktop.h"
#include "platform/linux/x11_input.h"
#include "support/ratios.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::testing::TestDesktop;

constexpr int kCharacters = 2000;
constexpr auto kTypingLimit = std::chrono::seconds(90);
constexpr auto kWindowLimit = std::chrono::seconds(20);

// The same text every run: mostly letters, then digits, punctuation and spaces.
std::string mixed_text() {
    static const char* const kPieces[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n",
                                          "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "A", "B",
                                          "Q", "Z", "0", "1", "5", "9", " ", " ", ".", ",", "!", "?", "-", "(",
                                          ")", "@", "#", "%", "+", "=", "/", ":", ";", "\"", "'", "é", "ß", "ü",
                                          "ñ", "€"};
    constexpr std::size_t kCount = sizeof kPieces / sizeof kPieces[0];
    std::string text;
    unsigned state = 12345;
    for (int i = 0; i < kCharacters; ++i) {
        state = state * 1103515245u + 12345u;
        std::size_t pick = (state >> 16) % kCount;
        // Characters off the keymap are a few in a hundred.
        if (pick >= kCount - 5 && (state >> 8) % 8 != 0) pick = (state >> 4) % 26;
        text += kPieces[pick];
    }
    return text;
}

struct Bench {
    TestDesktop desktop{{.width = 1280, .height = 800}};
    std::shared_ptr<qv::InputPlatform> platform = qv::make_x11_input_platform(desktop.display());
    std::unique_ptr<qv::ScreenInput> input;
    std::string text = mixed_text();
    std::string failure;

    Bench() {
        auto opened = platform->open(nullptr);
        if (!opened) failure = opened.error();
        else input = std::move(*opened);
    }
};

Bench& bench() {
    static Bench made;
    return made;
}

// An xterm whose program keeps the bytes typed into it in `out`, ready and
// under the pointer.
std::unique_ptr<qv::testing::DesktopChild> open_terminal(Bench& b, const fs::path& out, std::string& error) {
    static int count = 0;
    const std::string title = "typing " + std::to_string(++count);
    auto xterm = b.desktop.start({"xterm", "-u8", "-title", title, "-geometry", "100x30+0+0", "-e", "sh", "-c",
                                  "stty raw -echo; head -c " + std::to_string(b.text.size()) + " > '" + out.string() +
                                      "'; sleep 30"},
                                 {{"LC_ALL", "C.UTF-8"}});
    const auto deadline = Clock::now() + kWindowLimit;
    while (Clock::now() < deadline) {
        auto search = b.desktop.start({"xdotool", "search", "--onlyvisible", "--name", title}, {}, true);
        auto [found, status] = search->output_and_exit(kWindowLimit);
        if (status == 0 && !found.empty()) {
            std::istringstream geometry(
                b.desktop.run({"xdotool", "getwindowgeometry", "--shell", found.substr(0, found.find('\n'))}));
            std::map<std::string, int> values;
            for (std::string line; std::getline(geometry, line);)
                if (auto eq = line.find('='); eq != std::string::npos)
                    values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            // The terminal's program sets raw mode before the window can take keys.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (auto moved = b.input->move_mouse(values["X"] + values["WIDTH"] / 2, values["Y"] + values["HEIGHT"] / 2);
                !moved)
                error = moved.error();
            return xterm;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "the terminal window did not show";
    return xterm;
}

// Waits until `out` holds the whole text; false when it does not within the limit.
bool wait_for_text(const fs::path& out, std::size_t bytes) {
    const auto deadline = Clock::now() + kTypingLimit;
    std::error_code ec;
    while (Clock::now() < deadline) {
        if (fs::exists(out, ec) && fs::file_size(out, ec) >= bytes) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

// How often one run may start again when the terminal lost keys: xdotool
// now and then drops a character off the keymap, and one lost key says
// nothing about the speed.
constexpr int kAttempts = 3;

template <typename Type>
void run_typing(benchmark::State& state, Type type) {
    Bench& b = bench();
    if (!b.failure.empty()) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    for (auto _ : state) {
        std::string failure;
        bool timed = false;
        for (int attempt = 0; attempt < kAttempts && !timed; ++attempt) {
            const fs::path out = b.desktop.folder() / "typed";
            fs::remove(out);
            std::string error;
            auto terminal = open_terminal(b, out, error);
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
            const auto started = Clock::now();
            if (auto typed = type(b); !typed.empty()) {
                state.SkipWithError(typed.c_str());
                return;
            }
            if (!wait_for_text(out, b.text.size())) {
                failure = "the terminal did not get the whole text";
                continue;
            }
            const auto took = Clock::now() - started;
            std::ifstream in(out, std::ios::binary);
            const std::string got((std::istreambuf_iterator<char>(in)), {});
            if (got != b.text) {
                failure = "the terminal got another text than was typed";
                continue;
            }
            state.SetIterationTime(std::chrono::duration<double>(took).count());
            timed = true;
        }
        if (!timed) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
}

void BM_TypeText(benchmark::State& state) {
    run_typing(state, [](Bench& b) -> std::string {
        auto typed = b.input->type_text(b.text);
        return typed ? "" : typed.error();
    });
}

void BM_XdotoolType(benchmark::State& state) {
    run_typing(state, [](Bench& b) -> std::string {
        // 25 ms between keys: with less it loses characters off the keymap more often.
        auto xdotool = b.desktop.start({"xdotool", "type", "--delay", "25", "--", b.text}, {{"LC_ALL", "C.UTF-8"}});
        return xdotool->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kTypingLimit)) == 0
                   ? ""
                   : "xdotool type failed";
    });
}

BENCHMARK(BM_TypeText)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_XdotoolType)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_and_print_ratios(argc, argv, {{"BM_TypeText", "BM_XdotoolType"}});
}
