/*
 * Drives voice mode from picking a microphone to the program's exit, with fake audio devices, a
 * fake Whisper folder and a headless shell standing in for the real ones. The first tests call the
 * capture functions directly; the later ones go through start_listening or the page commands, then
 * look at what reached the shell, the streams and the shared Mode and Voice. Environment variables
 * and the device scope must be in place before a microphone is opened or Whisper is looked for.
 * Listening goes on outside the test's own thread, so results are polled, and a run's pane holder
 * must expire before its shell is destroyed.
 */
#include "voice/listen_mode.h"

#include "app/window_events.h"
#include "platform/headless/headless_shell.h"
#include "support/app_fixture.h"
#include "support/fake_audio_devices.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/linux_words.h"
#include "util/time.h"
#include "voice/speech_detector.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeAudioDevices;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

// Already the rate and channel count of a chunk, so one fed float comes out as one 16-bit sample,
// with no mixing or resampling in between.
constexpr StreamConfig kMono16k{1, 16'000, SampleFormat::F32};

// --- choosing and opening the microphone ---

struct OpenCase {
    const char* name;
    std::vector<FakeAudioDevices::Device> devices;
    // Ids follow the order of adding, from 0, so this is an index into `devices`.
    std::optional<AudioDeviceId> default_input;
    std::optional<std::string> mic;
    std::function<void(FakeAudioDevices&)> prepare;
    std::expected<AudioDeviceId, std::string> opened;
};

TEST(Microphone, the_named_or_default_microphone_opens_or_the_failure_says_why) {
    // "USB Mic" is also a part of this name. Listed before the plain one, it would be taken if the
    // search stopped at the first partial match instead of looking for an exact name first.
    const FakeAudioDevices::Device pro{.name = "USB Mic Pro"};
    const FakeAudioDevices::Device usb{.name = "USB Mic"};
    // Bears exactly the name asked for but has no input, so it would win the exact match if
    // outputs were not left out before names are compared.
    const FakeAudioDevices::Device speakers{.name = "USB Mic", .input = false, .output = true};
    // A device may fail to tell its name; the search has to step over it and go on to the next
    // one.
    const FakeAudioDevices::Device unnamed{.name = std::nullopt};
    const auto none = [](FakeAudioDevices&) {};
    const OpenCase cases[] = {
        {"an exact name wins over an earlier partial one", {pro, usb}, 0, "USB Mic", none, 1},
        {"a part of a device's name", {usb, pro}, 0, "Pro", none, 1},
        {"a name holding a device's name", {unnamed, usb}, 0, "the USB Mic (front)", none, 1},
        {"output-only devices are passed over", {speakers, pro}, 0, "USB Mic", none, 1},
        {"no name opens the default", {pro, usb}, 1, std::nullopt, none, 1},
        {"an empty name opens the default", {pro, usb}, 1, "", none, 1},
        {"an unknown name", {pro, usb}, 0, "Webcam", none,
         std::unexpected(std::string("The microphone \"Webcam\" was not found. Pick another one."))},
        {"no default microphone", {speakers}, std::nullopt, std::nullopt, none,
         std::unexpected(std::string("No microphone was found"))},
        {"the list cannot be read", {pro}, 0, "Pro", [](FakeAudioDevices& f) { f.set_list_error("no sound system"); },
         std::unexpected(std::string("no sound system"))},
        {"the configuration cannot be read",
         {FakeAudioDevices::Device{.name = "USB Mic", .input_config = std::unexpected(std::string("busy"))}}, 0,
         std::nullopt, none, std::unexpected(std::string("busy"))},
        {"a format the program cannot read",
         {FakeAudioDevices::Device{.name = "USB Mic", .input_config = StreamConfig{2, 48'000, SampleFormat::I24}}}, 0,
         std::nullopt, none, std::unexpected(std::string("The microphone sends I24, which Quorvane cannot read yet"))},
        {"the stream cannot be built", {usb}, 0, std::nullopt,
         [](FakeAudioDevices& f) { f.set_build_error("device busy"); },
         std::unexpected(std::string("The microphone did not open: device busy"))},
        {"the stream cannot start", {usb}, 0, std::nullopt, [](FakeAudioDevices& f) { f.set_play_error("gone"); },
         std::unexpected(std::string("The microphone did not start: gone"))},
    };
    for (const auto& row : cases) {
        auto devices = std::make_shared<FakeAudioDevices>();
        for (const auto& device : row.devices) devices->add(device);
        devices->set_default_input(row.default_input);
        row.prepare(*devices);
        // open_microphone takes no device list, it finds the one this scope installs, so the scope
        // must exist before the call.
        testing::AudioDevicesScope scope(devices);
        auto [sender, receiver] = make_chunk_channel();
        auto opened = open_microphone(row.mic, std::move(sender));
        if (!row.opened) {
            EXPECT_EQ(opened.error(), row.opened.error()) << row.name;
            continue;
        }
        // The error is printed as part of the failure, since an unexpected refusal is otherwise
        // hard to tell from a wrong match.
        ASSERT_TRUE(opened) << row.name << ": " << opened.error();
        const auto streams = devices->streams();
        // Exactly one stream: looking through the devices for a name must not open the ones that
        // are passed over.
        ASSERT_EQ(streams.size(), 1U) << row.name;
        EXPECT_EQ(streams[0]->device, *row.opened) << row.name;
        EXPECT_TRUE(streams[0]->playing) << row.name;
    }
}

// A null device list stands for a machine without sound. It has to give the same words as a list
// without a default input, so the caller needs no separate case.
TEST(Microphone, without_a_sound_system_there_is_no_microphone) {
    testing::AudioDevicesScope scope(nullptr);
    auto [sender, receiver] = make_chunk_channel();
    EXPECT_EQ(open_microphone(std::nullopt, std::move(sender)).error(), "No microphone was found");
    EXPECT_TRUE(microphone_names().empty());
}

// An input without a name is left out instead of being listed as a blank, because the name is what
// a later start uses to pick it. A read error turns into an empty list, as the function has no way
// to return a message.
TEST(Microphone, the_list_names_the_input_devices_in_order_and_is_empty_when_it_cannot_be_read) {
    auto devices = std::make_shared<FakeAudioDevices>();
    devices->add({.name = "Built-in"});
    devices->add({.name = "HDMI", .input = false, .output = true});
    devices->add({.name = std::nullopt});
    devices->add({.name = "USB Mic"});
    testing::AudioDevicesScope scope(devices);
    EXPECT_EQ(microphone_names(), (std::vector<std::string>{"Built-in", "USB Mic"}));
    devices->set_list_error("no sound system");
    EXPECT_TRUE(microphone_names().empty());
}

// capture_thread opens the microphone, reports the outcome, and runs the given loop only if
// somebody still waits for that report. The stream lives as long as the loop does, and the
// receiver learns of the end by the channel closing, which works only while no second sender is
// kept elsewhere.
TEST(Microphone, the_stream_alone_holds_the_sender_and_a_report_nobody_waits_for_closes_the_microphone) {
    auto devices = std::make_shared<FakeAudioDevices>();
    devices->set_default_input(devices->add({.name = "USB Mic", .input_config = kMono16k}));
    testing::AudioDevicesScope scope(devices);

    // A capture thread that opened in time runs the loop on the open stream.
    {
        auto [sender, receiver] = make_chunk_channel();
        auto report = std::make_shared<ReadyChannel>();
        bool looped = false;
        // The sender is moved into the thread, leaving none behind in this scope. A copy kept here
        // would hold the channel open and the Closed check below would fail.
        std::thread capture(capture_thread, std::nullopt, std::move(sender), report, [&] {
            // 0.5 * 32767 is 16383.5, which is cut to the 16,383 expected in the chunk.
            const float samples[] = {0.5F, 0.5F};
            looped = devices->feed(std::span<const float>(samples));
        });
        // The answer is nested: the outer level is empty when no report came in time, the inner
        // one carries the error of a failed opening.
        auto answer = report->wait_for(5s);
        // Joined before the ASSERT, because leaving the test with a joinable std::thread would
        // terminate the process. The join also makes the thread's write to `looped` visible here.
        capture.join();
        ASSERT_TRUE(answer && *answer);
        EXPECT_TRUE(looped);
        // No waiting is needed: the feed happened before the join. A chunk already queued is still
        // handed out after the sender is gone, and Closed comes after it.
        EXPECT_EQ(receiver.receive_for(0ms).chunk, (Chunk{16'383, 16'383}));
        // The loop returned: the stream is closed and with it the only sender.
        EXPECT_TRUE(devices->streams().back()->dropped);
        EXPECT_EQ(receiver.receive_for(0ms).status, ChunkReceiver::Status::Closed);
    }
    // The starter gave up before the report came.
    {
        auto [sender, receiver] = make_chunk_channel();
        auto report = std::make_shared<ReadyChannel>();
        // A wait that runs out marks the report as unwanted. The capture below then opens the
        // stream, finds nobody to tell, and must close it again without entering the loop.
        EXPECT_FALSE(report->wait_for(0ms));
        bool looped = false;
        // Called directly instead of on a thread, so the result can be checked as soon as it
        // returns.
        capture_thread(std::nullopt, std::move(sender), report, [&] { looped = true; });
        EXPECT_FALSE(looped);
        EXPECT_TRUE(devices->streams().back()->dropped);
    }
    // A failure is reported as it is.
    {
        devices->set_default_input(std::nullopt);
        auto [sender, receiver] = make_chunk_channel();
        auto report = std::make_shared<ReadyChannel>();
        capture_thread(std::nullopt, std::move(sender), report, [] {});
        // capture_thread has already returned, so the report is there and a wait of zero finds it.
        auto answer = report->wait_for(0ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error(), "No microphone was found");
    }
}

// --- switching voice mode ---

// A 16-bit mono WAV file.
std::string wav_bytes(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    std::string bytes;
    // Writes the low `size` bytes of a number, lowest first, as WAV wants them: 44'100 is 0xAC44,
    // so four bytes come out as 44 AC 00 00.
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    bytes += "RIFF";
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the
    // data chunk's head make 36, plus two per sample. For 44'100 samples that is 88'236.
    put(36 + static_cast<std::uint32_t>(samples.size() * 2), 4);
    bytes += "WAVEfmt ";
    // In order: chunk length, PCM, one channel, rate, bytes per second, bytes per frame, bits per
    // sample. The comma operator runs the calls from left to right, which keeps the fields in
    // place.
    put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
    bytes += "data";
    put(static_cast<std::uint32_t>(samples.size() * 2), 4);
    for (std::int16_t sample : samples) put(static_cast<std::uint16_t>(sample), 2);
    return bytes;
}

// A whole voice mode with its surroundings. Members are built in the order they are declared:
// environment and devices first, then the shell and runtime that `app` refers to. They go in
// reverse, so the environment outlasts everything that reads it.
struct Listening {
    // A test run hears its sound feed in place of the microphone, unless it is not `fed`.
    explicit Listening(bool test_run = false, bool fed = true) :
        app(shell, runtime, test_run),
        mode(std::make_shared<Mode>(std::make_shared<Speech>(),
                                    test_run && fed ? std::make_shared<TestFeed>() : nullptr)) {
        // No fixed interpreter paths are given, which leaves PATH as the place to look. The
        // failing start relies on this when it points PATH at an empty folder.
        voice = std::make_shared<Voice>(runtime, WhisperLimits{.answer_wait = 2s,
                                                               .idle_wait = 200ms,
                                                               .check_wait = 5s,
                                                               .fixed_pythons = {}});
        // Device 0 is the default. Device 1 differs in channels and rate, so a stream's
        // configuration tells which of the two was opened.
        devices->set_default_input(devices->add({.name = "Built-in", .input_config = kMono16k}));
        devices->add({.name = "USB Mic", .input_config = StreamConfig{2, 48'000, SampleFormat::F32}});
    }
    // The order matters: the run is told to stop while the runtime still turns, its pane holders
    // are waited for, and then the helper and the runtime are stopped. Stopping the runtime first
    // could leave a loop's last work undone and its pane held.
    ~Listening() {
        stop_listening(*mode);
        set_listen_sink(*voice, nullptr);
        // Every loop has ended before the shell it talks to goes.
        EXPECT_TRUE(eventually([&] {
            // True at once if no run was ever started. The same holder may be listed several
            // times, which does no harm.
            return std::all_of(panes.begin(), panes.end(), [](const auto& pane) { return pane.expired(); });
        }));
        stop_whisper_helper(*voice);
        runtime.stop();
    }

    // Runs start_listening to its end on the runtime and hands back its result. While a run exists
    // afterwards its pane holder is noted for the destructor; after an off or a failure there is
    // none.
    std::expected<void, std::string> start(std::string window, std::string pane, bool on,
                                           std::optional<std::string> mic = std::nullopt) {
        auto task = start_listening(app, voice, mode, ListenRequest{window, pane, on, mic});
        auto answer = testing::run_task(runtime, std::move(task));
        if (!answer) return std::unexpected(std::string("no answer"));
        // The run may be changed from another thread, so it is read under its lock.
        std::lock_guard guard(mode->run_lock);
        if (mode->run) panes.push_back(mode->run->pane);
        return *answer;
    }
    // "target payload" of every talk event since the last look, without levels and Whisper's lines.
    std::vector<std::string> talk() {
        // Events sent to all windows have an empty target, shown here as "*". The text keeps the
        // payload's key order, so expected lines must spell the keys in the order they are
        // emitted.
        std::vector<std::string> seen;
        const auto emitted = shell.emitted();
        for (std::size_t at = looked; at < emitted.size(); ++at) {
            const auto& payload = emitted[at].payload.as_object();
            if (emitted[at].event != "talk" || payload.contains("level") || payload.contains("whisper")) continue;
            seen.push_back((emitted[at].target.empty() ? "*" : emitted[at].target) + " " + write_json(payload));
        }
        // Taken from the copy that was just read, not from the shell again, so an event arriving
        // meanwhile is left for the next look.
        looked = emitted.size();
        return seen;
    }
    // Polls all events since the beginning and leaves `looked` alone, so an older event with the
    // same text also counts. There is no "*" here: the line has to name a window.
    bool heard_within(const std::string& line) {
        return eventually([&] {
            for (const auto& emitted : shell.emitted())
                if (emitted.event == "talk" && (emitted.target + " " + write_json(emitted.payload)) == line) return true;
            return false;
        });
    }

    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", nullptr};
    testing::FakeWhisperFolder whisper;
    // No interpreter but the fake one.
    ScopedEnv path{"PATH", whisper.path().c_str()};
    std::shared_ptr<FakeAudioDevices> devices = std::make_shared<FakeAudioDevices>();
    testing::AudioDevicesScope scope{devices};
    HeadlessShell shell;
    Runtime runtime;
    AppContext app;
    std::shared_ptr<Voice> voice;
    std::shared_ptr<Mode> mode;
    // Weak, as a strong pointer here would itself keep the holders alive and the destructor would
    // wait in vain.
    std::vector<std::weak_ptr<PaneHolder>> panes;
    // Index of the first event that talk() has not yet returned.
    std::size_t looked = 0;
};

TEST(ListenMode, a_run_moves_between_panes_on_one_microphone_and_another_microphone_replaces_it) {
    Listening listening;
    ASSERT_TRUE(listening.start("main", "p1", true));
    EXPECT_TRUE(listening.voice->listening.load());
    ASSERT_TRUE(listening.heard_within(R"(main {"state":"listening","pane":"p1"})"));
    // Throws away what came so far, so the comparison below sees the move and nothing earlier.
    listening.talk();

    // Another pane, the same microphone: moved, not reopened.
    ASSERT_TRUE(listening.start("chat-2", "p2", true));
    // Both events are out before start returns, the old pane's off ahead of the new pane's
    // listening.
    EXPECT_EQ(listening.talk(), (std::vector<std::string>{R"(* {"pane":"p1","state":"off"})",
                                                          R"(chat-2 {"pane":"p2","state":"listening"})"}));
    EXPECT_EQ(listening.devices->streams().size(), 1U);
    // The same pane again: nothing happens.
    ASSERT_TRUE(listening.start("chat-2", "p2", true));
    EXPECT_TRUE(listening.talk().empty());

    // Another microphone: the old run ends and its microphone closes.
    ASSERT_TRUE(listening.start("chat-2", "p2", true, "USB"));
    // Just the first event is compared, as the new run's own events may come sooner or later than
    // this look.
    EXPECT_EQ(listening.talk().front(), R"(* {"pane":"p2","state":"off"})");
    const auto streams = listening.devices->streams();
    ASSERT_EQ(streams.size(), 2U);
    // "USB" is a part of "USB Mic", which is device 1.
    EXPECT_EQ(streams[1]->device, 1U);
    EXPECT_EQ(streams[1]->config, (StreamConfig{2, 48'000, SampleFormat::F32}));
    EXPECT_TRUE(eventually([&] { return streams[0]->dropped; }));

    // Off: every window hears it, speech is hushed and the helper is let go.
    const auto generation = listening.mode->speech->generation.load();
    ASSERT_TRUE(listening.start("chat-2", "p2", false));
    EXPECT_EQ(listening.talk().back(), R"(* {"pane":"p2","state":"off"})");
    EXPECT_NE(listening.mode->speech->generation.load(), generation);
    EXPECT_FALSE(listening.voice->listening.load());
    EXPECT_TRUE(eventually([&] { return streams[1]->dropped; }));
    EXPECT_TRUE(eventually([&] { return !current_whisper_helper(*listening.voice); }));
}

// Off succeeds without a run and tells no window, since no pane changed, yet the speech generation
// still has to move.
TEST(ListenMode, off_with_nothing_running_still_hushes_speech) {
    Listening listening;
    const auto generation = listening.mode->speech->generation.load();
    EXPECT_TRUE(listening.start("main", "p1", false));
    EXPECT_NE(listening.mode->speech->generation.load(), generation);
    EXPECT_TRUE(listening.talk().empty());
}

TEST(ListenMode, a_run_whose_microphone_went_away_is_replaced_by_the_next_start) {
    Listening listening;
    ASSERT_TRUE(listening.start("main", "p1", true));
    ASSERT_TRUE(listening.devices->unplug());
    // Waits until the loop has noticed the loss. The start that follows repeats the same pane and
    // microphone, which is a no-op for a healthy run, so it must meet a run already known to be
    // dead.
    ASSERT_TRUE(listening.heard_within(R"(main {"error":"The microphone stopped","pane":"p1"})"));
    listening.talk();
    ASSERT_TRUE(listening.start("main", "p1", true));
    EXPECT_EQ(listening.talk().front(), R"(* {"pane":"p1","state":"off"})");
    EXPECT_EQ(listening.devices->streams().size(), 2U);
    EXPECT_TRUE(listening.devices->streams()[0]->dropped);
}

TEST(ListenMode, a_failed_start_leaves_voice_mode_off) {
    // `prepare` spoils one thing after the fixture is complete. `test_run` makes a test run that
    // has no feed, because the loop below passes false for `fed` throughout.
    struct FailCase {
        const char* name;
        std::function<void(Listening&)> prepare;
        std::string error;
        bool test_run = false;
    };
    const FailCase cases[] = {
        {"the microphone", [](Listening& l) { l.devices->set_default_input(std::nullopt); }, "No microphone was found"},
        {"Whisper", [](Listening& l) { ::setenv("PATH", l.home.path().c_str(), 1); }, std::string(linux_words::kNoWhisper)},
        {"a test run without its feed", [](Listening&) {}, "A test run never opens the real microphone", true},
    };
    for (const auto& row : cases) {
        Listening listening(row.test_run, false);
        row.prepare(listening);
        // A sink is set beforehand, so finding it empty afterwards proves that the failed start
        // cleared it.
        set_listen_sink(*listening.voice, [](json::value) {});
        auto started = listening.start("main", "p1", true);
        ASSERT_FALSE(started) << row.name;
        EXPECT_EQ(started.error(), row.error) << row.name;
        EXPECT_FALSE(listening.voice->listening.load()) << row.name;
        {
            std::lock_guard guard(listening.voice->listen_sink->lock);
            EXPECT_FALSE(listening.voice->listen_sink->sink) << row.name;
        }
        // Declared after `listening`, so the lock is free again before the destructor calls
        // stop_listening.
        std::lock_guard guard(listening.mode->run_lock);
        EXPECT_FALSE(listening.mode->run) << row.name;
    }
}

TEST(ListenMode, a_test_run_hears_the_fed_sound_in_place_of_the_microphone) {
    // Not a test run, so its Mode has no feed and the call must be refused although the file is
    // readable.
    Listening outside;
    TempDir folder;
    write_bytes(folder.path() / "tone.wav", wav_bytes(std::vector<std::int16_t>(44'100, 5'000), 44'100));
    EXPECT_EQ(feed_test_sound(*outside.mode, (folder.path() / "tone.wav").string(), 2.0).error(), "Only in a test run");

    Listening listening(/*test_run=*/true);
    EXPECT_FALSE(feed_test_sound(*listening.mode, (folder.path() / "missing.wav").string(), 1.0));
    write_bytes(folder.path() / "text.wav", "not a sound");
    EXPECT_EQ(feed_test_sound(*listening.mode, (folder.path() / "text.wav").string(), 1.0).error(), "Not a WAV file");

    // The loop hears the fed sound as one piece, once it has learnt the quiet of the faint noise.
    std::mutex lock;
    std::vector<std::vector<std::int16_t>> finals;
    // Takes the place of the handler for finished segments and is set before the start, so none is
    // missed. It records the samples when called and returns a coroutine that does nothing, so the
    // lock is not held while that one is awaited.
    listening.mode->heard.handle_heard_segment = [&](std::vector<std::int16_t> samples, std::uint64_t, bool,
                                                     std::chrono::steady_clock::time_point, std::shared_ptr<Voice>,
                                                     std::shared_ptr<TalkContext>, std::shared_ptr<PauseSlot>,
                                                     std::shared_ptr<PaneHolder>) -> asio::awaitable<void> {
        std::lock_guard guard(lock);
        finals.push_back(std::move(samples));
        return []() -> asio::awaitable<void> { co_return; }();
    };
    ASSERT_TRUE(listening.start("main", "p1", true));
    // Level events show that the loop is hearing the feed's faint noise. Sound fed earlier would
    // find no learnt quiet to stand out from.
    ASSERT_TRUE(eventually([&] {
        std::size_t levels = 0;
        for (const auto& emitted : listening.shell.emitted()) levels += emitted.payload.as_object().contains("level");
        return levels >= 2;
    }));

    // One second at 44.1 kHz, doubled.
    const auto before = static_cast<std::uint64_t>(unix_millis_now());
    auto done_at = feed_test_sound(*listening.mode, (folder.path() / "tone.wav").string(), 2.0);
    ASSERT_TRUE(done_at);
    EXPECT_GE(*done_at, before + 1'000);
    EXPECT_LE(*done_at, static_cast<std::uint64_t>(unix_millis_now()) + 1'000);
    EXPECT_TRUE(listening.heard_within(R"(main {"state":"hearing","pane":"p1"})"));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return !finals.empty();
    }));
    std::lock_guard guard(lock);
    ASSERT_EQ(finals.size(), 1U);
    // All of the doubled tone, up to 360 ms of noise before it and 200 ms after.
    EXPECT_EQ(std::count(finals[0].begin(), finals[0].end(), 10'000), 16'000);
    // 560 ms in 28 frames makes 20 ms a frame.
    EXPECT_LE(finals[0].size(), 16'000U + 28 * kFrameSamples);
}

// The ids of this process's threads that the voice code started, by name.
std::map<std::string, std::string> voice_threads() {
    std::map<std::string, std::string> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = testing::read_text(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (name.starts_with(kVoiceThreadPrefix)) found.emplace(task.path().filename().string(), name);
    }
    return found;
}

// The voice threads that are not among `before`, by name.
std::multiset<std::string> new_voice_threads(const std::map<std::string, std::string>& before) {
    std::multiset<std::string> names;
    for (const auto& [id, name] : voice_threads())
        if (!before.contains(id)) names.insert(name);
    return names;
}

// The commands as a page calls them, and the program's exit, which leaves no voice thread behind.
TEST(ListenMode, the_commands_switch_a_test_runs_listening_and_the_exit_ends_it_first) {
    testing::FakeWhisperFolder whisper;
    TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv path("PATH", whisper.path().c_str());
    auto devices = std::make_shared<FakeAudioDevices>();
    devices->add({.name = "Built-in"});
    devices->add({.name = "HDMI", .input = false, .output = true});
    testing::AudioDevicesScope scope(devices);

    {
        testing::AppFixture outside(/*test_run=*/false);
        EXPECT_EQ(outside.answer_text("voice_mics"), R"(["Built-in"])");
        EXPECT_EQ(outside.answer_text("voice_test_feed", json::object{{"path", "/nowhere.wav"}}), "Only in a test run");
    }

    // Taken before the fixture exists, so voice threads of earlier tests are not counted as its
    // own.
    const auto before = voice_threads();
    testing::AppFixture fixture;
    // Leaving out "on" has to be an error and not count as off.
    EXPECT_NE(fixture.error_of("voice_mode", json::object{{"pane", "p1"}}), "<no error>");
    // No default input was set, and the "USB" asked for further down names no device here. Both
    // starts succeed because a test run listens to its feed and opens no device.
    EXPECT_EQ(fixture.answer_text("voice_mode", json::object{{"pane", "p1"}, {"on", true}, {"mic", nullptr}}, "chat-1"),
              "null");
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : fixture.emitted("talk"))
            if (e.target == "chat-1" && write_json(e.payload) == R"({"state":"listening","pane":"p1"})") return true;
        return false;
    }));
    // Another microphone replaces the run; its threads are joined before the answer.
    EXPECT_EQ(fixture.answer_text("voice_mode", json::object{{"pane", "p1"}, {"on", true}, {"mic", "USB"}}, "chat-1"),
              "null");
    // Compared without polling: had the first run's threads not been joined by now, both names
    // would appear twice.
    EXPECT_EQ(new_voice_threads(before), (std::multiset<std::string>{"voice feed", "voice listen"}));
    EXPECT_EQ(fixture.answer_text("voice_say", json::object{{"text", "a line with no voice to say it"}}), "null");
    EXPECT_TRUE(eventually([&] { return new_voice_threads(before).contains("voice speech"); }));

    auto mode = fixture.app().state<Mode>();
    ASSERT_TRUE(mode);
    std::weak_ptr<PaneHolder> pane;
    {
        std::lock_guard guard(mode->run_lock);
        ASSERT_TRUE(mode->run);
        pane = mode->run->pane;
    }
    const auto generation = mode->speech->generation.load();
    // Everything checked after this is checked at once, except the pane holder: the exit must have
    // cleared the run, hushed speech and joined the threads before it returns.
    on_app_exit(fixture.app());
    {
        std::lock_guard guard(mode->run_lock);
        EXPECT_FALSE(mode->run);
    }
    EXPECT_NE(mode->speech->generation.load(), generation);
    EXPECT_TRUE(new_voice_threads(before).empty());
    // Speech ended for good: a later line starts no worker.
    queue_speech(mode->speech, "too late", false);
    EXPECT_TRUE(new_voice_threads(before).empty());
    set_listen_sink(*fixture.app().state<Voice>(), nullptr);
    EXPECT_TRUE(eventually([&] { return pane.expired(); }));
}

}  // namespace
}  // namespace qv
