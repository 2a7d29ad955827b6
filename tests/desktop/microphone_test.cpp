// The microphone on real devices: PortAudio's ALSA host reaches the test's
// own PulseAudio through ALSA's pulse plugin, and what paplay plays into its
// test microphone is heard by the capture thread and the listen loop.
#include "platform/headless/headless_shell.h"
#include "platform/linux/portaudio_devices.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"
#include "util/runtime.h"
#include "voice/listen_loop.h"
#include "voice/microphone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulse;
using testing::ScopedEnv;
using testing::TempDir;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The samples of a WAV file that espeak-ng wrote (a plain 44-byte header).
std::size_t wav_samples(const std::filesystem::path& wav) {
    const auto size = std::filesystem::file_size(wav);
    return size > 44 ? (size - 44) / 2 : 0;
}

TEST(RealMicrophone, a_played_sentence_reaches_the_default_microphone_and_is_heard_as_one_final_piece) {
    TempDir folder;
    PrivatePulse pulse(folder.path() / "pulse");
    ASSERT_TRUE(pulse.ready());
    // ALSA's default device is the pulse plugin, which finds the test's server.
    std::filesystem::create_directories(folder.path() / "home");
    std::ofstream(folder.path() / "home" / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
    ScopedEnv home("HOME", (folder.path() / "home").c_str());
    ScopedEnv server("PULSE_SERVER", pulse.server().c_str());
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (folder.path() / "pulse" / "run").c_str());

    const auto sentence = folder.path() / "sentence.wav";
    const std::string speak = "espeak-ng -w '" + sentence.string() + "' 'please fix the test'";
    ASSERT_EQ(std::system(speak.c_str()), 0);

    auto devices = make_portaudio_devices();
    set_audio_devices(devices);
    const auto names = microphone_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "default"), names.end());

    HeadlessShell shell;
    Runtime runtime;
    AppContext app(shell, runtime, true);
    auto pane = std::make_shared<PaneHolder>("p1");
    std::mutex lock;
    std::vector<std::size_t> finals;
    HeardSpeechTasks heard;
    heard.handle_heard_segment = [&](std::vector<std::int16_t> samples, std::uint64_t, bool,
                                     std::chrono::steady_clock::time_point, std::shared_ptr<Voice>,
                                     std::shared_ptr<TalkContext>, std::shared_ptr<PauseSlot>,
                                     std::shared_ptr<PaneHolder>) -> asio::awaitable<void> {
        std::lock_guard guard(lock);
        finals.push_back(samples.size());
        return []() -> asio::awaitable<void> { co_return; }();
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ListenLoopOptions loop{
        .context = std::make_shared<TalkContext>(TalkContext{.app = &app, .window = "main", .pane = pane}),
        .voice = std::make_shared<Voice>(runtime),
        .speech = std::make_shared<Speech>(),
        .stop = stop,
        .pane = pane,
        .heard = heard};
    auto [sender, receiver] = make_chunk_channel();
    auto chunks = std::make_shared<ChunkReceiver>(std::move(receiver));
    auto report = std::make_shared<ReadyChannel>();
    std::thread capture(capture_thread, std::optional<std::string>("default"), std::move(sender), report,
                        std::function<void()>([loop, chunks] { listen_loop(loop, std::move(*chunks)); }));
    auto opened = report->wait_for(kMicReadyWait);
    if (!opened || !*opened) {
        stop->store(true);
        capture.join();
        FAIL() << (opened ? opened->error() : "no report");
    }

    // Past the calibration of the first 10 frames (a level report every 5).
    const auto levels = [&] {
        std::size_t count = 0;
        for (const auto& emitted : shell.emitted()) count += emitted.payload.as_object().contains("level");
        return count;
    };
    EXPECT_TRUE(eventually([&] { return levels() >= 3; }));
    EXPECT_TRUE(pulse.play(sentence));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return !finals.empty();
    }));
    // Quiet after the sentence: nothing more is heard.
    const auto later = levels() + 10;
    EXPECT_TRUE(eventually([&] { return levels() >= later; }));
    stop->store(true);
    capture.join();
    set_audio_devices(nullptr);

    std::lock_guard guard(lock);
    ASSERT_EQ(finals.size(), 1U);
    // espeak-ng writes 22,050 Hz; the piece holds the sentence at 16 kHz, give
    // or take its faint edges, 360 ms before and 200 ms after.
    const auto spoken = wav_samples(sentence) * 16'000 / 22'050;
    EXPECT_GE(finals[0], spoken / 2);
    EXPECT_LE(finals[0], spoken + 9'600);
}

// JACK is there (PortAudio brings its library in, and ALSA has a jack
// device) but no JACK server runs: its failures to connect are not the
// user's business, since the program plays through ALSA alone.
TEST(RealMicrophone, the_first_look_at_the_devices_writes_nothing_of_jack_to_the_terminal) {
    TempDir folder;
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", folder.path().c_str());
    ScopedEnv jack_server("JACK_DEFAULT_SERVER", "quorvane-test-none");
    // PortAudio and ALSA's jack plugin write in this process, to its fd 2.
    ::testing::internal::CaptureStderr();
    {
        auto devices = make_portaudio_devices();
        EXPECT_TRUE(devices->devices());
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    std::string lower = said;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("jack"), std::string::npos) << said;
    EXPECT_EQ(lower.find("cannot connect to server"), std::string::npos) << said;
}

}  // namespace
}  // namespace qv
