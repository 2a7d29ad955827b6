// The microphone's path: ten minutes of 48 kHz stereo float sound through
// the data callback (mixed to mono, averaged down to 16 kHz, sent as
// chunks and taken off the channel) in buffers as the audio system hands
// them over, beside sox making 16 kHz 16-bit mono of the same sound from a
// raw file in the same run. Prints the time ratio by the fastest and by the
// median of five runs.
#include "support/ratios.h"
#include "support/reference.h"
#include "voice/microphone.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kFrames = std::size_t{kRate} * 60 * 10;
// About what the audio system hands over at its default high latency.
constexpr std::size_t kBufferFrames = 1'024;
constexpr int kRuns = 5;

// A voice-like tone on the left and a quieter, slightly different one on
// the right, so both channels are mixed.
struct Sound {
    Sound() {
        std::string path = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        root = fs::canonical(::mkdtemp(path.data()));
        raw = root / "sound.f32";
        samples.resize(kFrames * kChannels);
        std::uint32_t noise = 1;
        for (std::size_t frame = 0; frame < kFrames; ++frame) {
            noise = noise * 1'664'525U + 1'013'904'223U;
            const double t = static_cast<double>(frame) / kRate;
            const float hiss = (static_cast<float>(noise >> 8) / 16'777'216.0F - 0.5F) * 0.02F;
            samples[frame * 2] = static_cast<float>(0.4 * std::sin(2 * M_PI * 220 * t)) + hiss;
            samples[frame * 2 + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 330 * t)) - hiss;
        }
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    }
    ~Sound() { fs::remove_all(root); }

    fs::path root;
    fs::path raw;
    std::vector<float> samples;
};

Sound& sound() {
    static Sound made;
    return made;
}

void sox_reference(benchmark::State& state) {
    const auto out = (sound().root / "sound.s16").string();
    qv::bench::time_reference_program(state, {"sox", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32",
                                              "-c", "2", sound().raw.string(), "-t", "raw", "-r", "16000", "-e",
                                              "signed-integer", "-b", "16", "-c", "1", out});
    if (!fs::exists(out) || fs::file_size(out) == 0) state.SkipWithError("sox made nothing");
}

void mic_callback_path(benchmark::State& state) {
    const auto& samples = sound().samples;
    std::size_t made = 0;
    for (auto _ : state) {
        auto [sender, receiver] = qv::make_chunk_channel();
        qv::CaptureState capture(std::move(sender));
        capture.channels = kChannels;
        capture.ratio = static_cast<double>(kRate) / qv::kListenRate;
        made = 0;
        for (std::size_t at = 0; at < samples.size(); at += kBufferFrames * kChannels) {
            const std::size_t count = std::min(kBufferFrames * kChannels, samples.size() - at);
            qv::mic_callback(capture, std::span<const float>(samples.data() + at, count));
            made += receiver.receive_for(std::chrono::milliseconds(0)).chunk.size();
        }
    }
    if (made != kFrames / 3) state.SkipWithError("the callback made the wrong number of samples");
}

}  // namespace

BENCHMARK(sox_reference)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(mic_callback_path)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("%.0f s of %u Hz stereo float, %.0f MB\n", static_cast<double>(kFrames) / kRate, kRate,
                static_cast<double>(fs::file_size(sound().raw)) / (1024.0 * 1024.0));
    qv::bench::RunsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bool printed = qv::bench::print_ratio(reporter, "mic_callback_path", "sox_reference");
    benchmark::Shutdown();
    return printed ? 0 : 1;
}
