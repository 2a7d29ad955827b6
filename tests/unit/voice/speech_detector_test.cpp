/*
 * Follows sound from microphone buffers to finished pieces of speech, one stage at a time. The
 * callback tests turn buffers of several sample types into 16 kHz chunks, the detector tests turn
 * 20 ms frames into events, and the loop tests turn frames into talk payloads and handed-on
 * pieces. Frames come from short scripts such as "q10 L3", so each expected event can be checked
 * by counting frames. The loop bench moves its own clock on by one frame at a time, which makes
 * the expected times exact.
 */
#include "voice/speech_detector.h"

#include "platform/headless/headless_shell.h"
#include "util/runtime.h"
#include "voice/listen_loop.h"
#include "voice/microphone.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Frames of one steady value: quiet is far below the voiced level, voiced
// is above it but not loud, loud is well above both.
constexpr std::int16_t kQuiet = 30;
constexpr std::int16_t kVoiced = 200;
constexpr std::int16_t kLoud = 3'000;

// A frame is 20 ms, which at 16 kHz is 320 samples, so the 12,800 samples in the cases below are
// 40 frames.
std::vector<std::int16_t> frame_of(std::int16_t value) {
    return std::vector<std::int16_t>(kFrameSamples, value);
}

// "q10 L3 v1": 10 quiet frames, 3 loud ones, 1 voiced one.
std::vector<std::int16_t> frames_of(const std::string& script) {
    std::vector<std::int16_t> values;
    std::istringstream words(script);
    for (std::string word; words >> word;) {
        // A letter other than q and v counts as loud. A number has to follow the letter, since
        // stoul throws when it finds no digits.
        const std::int16_t value = word[0] == 'q' ? kQuiet : word[0] == 'v' ? kVoiced : kLoud;
        values.insert(values.end(), std::stoul(word.substr(1)), value);
    }
    return values;
}

// Each event as "kind@frame", with the sample count of the pieces.
std::vector<std::string> detected(const std::string& script, bool with_looks) {
    // One detector takes the whole script, because its calibration and its count of quiet frames
    // carry over from frame to frame. The variable does not hide the namespace of the same name
    // below: a name before :: is looked up among namespaces and types only.
    SpeechDetector detector;
    std::vector<std::string> events;
    std::size_t frame_no = 0;
    for (std::int16_t value : frames_of(script)) {
        // Frames count from 1, so after "q10" the third loud frame is number 13.
        ++frame_no;
        const auto at = "@" + std::to_string(frame_no);
        for (const auto& event : detect_speech(detector, frame_of(value))) {
            if (std::holds_alternative<detector::SpeechStarted>(event)) events.push_back("start" + at);
            else if (auto* look = std::get_if<detector::LiveLook>(&event)) {
                if (with_looks) events.push_back("look" + at + ":" + std::to_string(look->samples.size()));
            } else if (auto* pause = std::get_if<detector::PausePiece>(&event))
                events.push_back("pause" + at + ":" + std::to_string(pause->samples.size()));
            else if (std::holds_alternative<detector::SpeechResumed>(event)) events.push_back("resumed" + at);
            else if (auto* final_piece = std::get_if<detector::FinalPiece>(&event))
                events.push_back("final" + at + ":" + std::to_string(final_piece->samples.size()));
            else events.push_back("dropped" + at);
        }
    }
    return events;
}

struct DetectorCase {
    const char* name;
    const char* script;
    // When false, live looks are left out of the result, so that a row need not list them.
    bool with_looks;
    std::vector<std::string> events;
};

// In "q10 L20 q40" the last loud frame is 30. The early piece comes 18 quiet frames later, at 48,
// and the final one after 40, at 70. Both hold frames 1 to 40, which is 40 × 320 = 12,800 samples.
TEST(SpeechDetector, cuts_generated_frames_into_pieces) {
    // In the rows with a sound at frame 49 the quiet is counted anew from there: the final piece
    // comes at 49 + 40 = 89 and holds 49 + 10 = 59 frames, or 18,880 samples. Only the loud frame
    // brings "resumed" and a second early piece, at 49 + 18 = 67. In the steady row 1,400 frames
    // are 28 s, and frames 1401 to 1403 are the three loud ones that start the next piece.
    const DetectorCase cases[] = {
        // The first 10 frames only calibrate; the piece holds every frame before it.
        {"speech at once starts at frame 13", "q10 L3", false, {"start@13"}},
        {"a loud calibration raises the floor", "L10 L20 q40", false, {}},
        {"two loud frames in six start nothing", "q10 L1 q1 L1 q10", false, {}},
        {"three loud frames in six start a piece", "q10 L1 q1 L1 q1 L1", false, {"start@15"}},
        {"seven loud frames are dropped after 800 ms of quiet", "q10 L7 q40", false, {"start@13", "dropped@57"}},
        // The early and the final piece both keep 200 ms of the quiet, so they are equal.
        {"an utterance gives looks, an early piece and an equal final one", "q10 L20 q40", true,
         {"start@13", "look@25:8000", "pause@48:12800", "final@70:12800"}},
        {"a loud frame after the early piece resumes the speech", "q10 L20 q18 L1 q40", false,
         {"start@13", "pause@48:12800", "resumed@49", "pause@67:18880", "final@89:18880"}},
        {"a voiced frame restarts the quiet without resuming", "q10 L20 q18 v1 q40", false,
         {"start@13", "pause@48:12800", "final@89:18880"}},
        {"a steady sound ends at 28 s and a new piece starts at once", "q10 L1393", false,
         {"start@13", "final@1400:448000", "start@1403"}},
    };
    for (const auto& row : cases)
        EXPECT_EQ(detected(row.script, row.with_looks), row.events) << row.name;
}

TEST(SpeechDetector, a_piece_starts_with_the_sound_before_it_was_noticed) {
    SpeechDetector detector;
    std::vector<std::int16_t> final_samples;
    // Each frame carries its own number, so the piece shows where it begins.
    for (int frame_no = 1; frame_no <= 100; ++frame_no) {
        // Quiet frames can only alternate between 20 and 21, as a larger number would no longer be
        // quiet. Loud ones hold 3,000 plus their number, so frame 21 is 3,021.
        const std::int16_t value = frame_no <= 20 ? static_cast<std::int16_t>(20 + frame_no % 2)
                                   : frame_no <= 50 ? static_cast<std::int16_t>(3'000 + frame_no)
                                                    : static_cast<std::int16_t>(20 + frame_no % 2);
        for (const auto& event : detect_speech(detector, frame_of(value)))
            if (auto* final_piece = std::get_if<detector::FinalPiece>(&event)) final_samples = final_piece->samples;
    }
    // Started at frame 23 with 360 ms (18 frames) of sound before it: frames 6 to 23.
    ASSERT_FALSE(final_samples.empty());
    // An even frame number gives 20. This value alone would fit frame 4 or 8 too; the check of
    // frame 21 at its offset and the total length settle that it is frame 6.
    EXPECT_EQ(final_samples.front(), 20 + 6 % 2);
    // Frame 21 is the first loud one. With frame 6 at the front it begins 15 frames in.
    EXPECT_EQ(final_samples[(21 - 6) * kFrameSamples], 3'021);
    // Up to frame 50 and 10 of the quiet frames after it.
    EXPECT_EQ(final_samples.size(), (60 - 6 + 1) * kFrameSamples);
}

// --- the microphone's data callback ---

using Buffer = std::variant<std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<std::uint16_t>,
                            std::vector<float>>;

struct CallbackCase {
    const char* name;
    std::uint16_t channels;
    std::uint32_t rate;
    // The buffers of a row go through one capture state in turn, and the row lists one chunk for
    // each of them, empty ones included.
    std::vector<Buffer> buffers;
    std::vector<Chunk> chunks;
};

// The expected values are the mean of a group times 32,767 with the fraction cut off: 0.5 gives
// 16,383, and the group 0.3, 0.3, 0.6 has the mean 0.4 and gives 13,106. Samples that do not fill
// a group give nothing yet, like the lone 1.0 at the end of the first row.
TEST(SpeechDetector, the_microphone_callback_mixes_converts_and_averages_down_to_16_kHz) {
    // At 44.1 kHz one output sample stands for 2.75625 input samples. The groups therefore end at
    // the next whole sample after 2.76, 5.51, 8.27, 11.03 and 13.78, that is at 3, 6, 9, 12 and
    // 14: four groups of 3 and one of 2.
    const CallbackCase cases[] = {
        {"48 kHz: three samples make one", 1, 48'000, {std::vector<float>{0.5F, 0.5F, 0.5F, 0.25F, 0.25F, 0.25F, 1.0F}}, {{16'383, 8'191}}},
        {"a group spans two buffers", 1, 48'000, {std::vector<float>{0.3F, 0.3F}, std::vector<float>{0.6F, 0.1F, 0.1F, 0.1F}},
         {{}, {13'106, 3'276}}},
        {"44.1 kHz: groups of 3 and sometimes 2", 1, 44'100,
         {std::vector<float>{0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.25F, 0.25F}},
         {{16'383, 16'383, 16'383, 16'383, 8'191}}},
        {"8 kHz is not upsampled", 1, 8'000, {std::vector<float>{0.5F, -0.5F, 0.25F}}, {{16'383, -16'383, 8'191}}},
        {"a silent channel is left out", 2, 16'000, {std::vector<float>{0.5F, 0.0F, 0.5F, 0.0F}}, {{16'383, 16'383}}},
        {"two loud channels are averaged", 2, 16'000, {std::vector<float>{0.5F, 0.25F}}, {{12'287}}},
        {"all silent: channel 0", 2, 16'000, {std::vector<float>{0.0F, 0.0F}}, {{0}}},
        {"full scale and beyond are held", 1, 16'000, {std::vector<float>{1.0F, 1.5F, -1.5F}}, {{32'767, 32'767, -32'768}}},
        {"less than a frame sends an empty chunk", 2, 16'000, {std::vector<float>{0.5F}}, {{}}},
        {"16-bit integers", 1, 16'000, {std::vector<std::int16_t>{16'384, -32'768}}, {{16'383, -32'767}}},
        {"32-bit integers", 1, 16'000, {std::vector<std::int32_t>{1 << 30}}, {{16'383}}},
        {"unsigned 16-bit", 1, 16'000, {std::vector<std::uint16_t>{0, 65'535}}, {{-32'767, 32'767}}},
    };
    for (const auto& row : cases) {
        auto [sender, receiver] = make_chunk_channel();
        // Made once for each row, outside the loop over its buffers, because a group begun in one
        // buffer is finished in the next.
        CaptureState state(sender);
        state.channels = row.channels;
        state.ratio = row.rate / 16'000.0;
        std::vector<Chunk> got;
        for (const auto& buffer : row.buffers) {
            // The visit calls the callback with the sample type that the buffer holds, so each
            // format takes its own conversion.
            std::visit([&](const auto& samples) { mic_callback(state, std::span(samples.data(), samples.size())); }, buffer);
            // No waiting is needed, since the callback has sent its chunk by the time it returns.
            // The status tells an empty chunk from none at all.
            auto received = receiver.receive_for(0ms);
            EXPECT_EQ(received.status, ChunkReceiver::Status::Chunk) << row.name;
            got.push_back(std::move(received.chunk));
        }
        EXPECT_EQ(got, row.chunks) << row.name;
    }
}

// --- the listen loop, frame by frame, with a speech record and a clock of the test's own ---

struct LoopBench {
    // The context, the voice and the handler are made before the loop, whose options take them.
    LoopBench() {
        voice = std::make_shared<Voice>(runtime);
        context = std::make_shared<TalkContext>(TalkContext{.app = &app, .window = "main", .pane = pane});
        // A plain function that returns an empty task, not a coroutine itself. The piece is thus
        // noted during the call, and a test can read it without waiting for the runtime to run the
        // task.
        heard.handle_heard_segment = [this](std::vector<std::int16_t> samples, std::uint64_t seg, bool reuse,
                                            std::chrono::steady_clock::time_point spoke_at, std::shared_ptr<Voice>,
                                            std::shared_ptr<TalkContext>, std::shared_ptr<PauseSlot>,
                                            std::shared_ptr<PaneHolder>) -> asio::awaitable<void> {
            std::lock_guard guard(lock);
            finals.push_back({samples.size(), seg, reuse, spoke_at});
            return nothing();
        };
        loop.emplace(ListenLoopOptions{.context = context,
                                       .voice = voice,
                                       .speech = speech,
                                       .stop = std::make_shared<std::atomic<bool>>(false),
                                       .pane = pane,
                                       .heard = heard,
                                       .now = [this] { return clock; }});
    }
    // Stops the runtime while all members still exist. The lock and the list that the handler
    // writes to are declared last and so would be the first to go.
    ~LoopBench() { runtime.stop(); }

    static asio::awaitable<void> nothing() { co_return; }

    // The clock moves after each frame, so frame n is handed in at (n − 1) × 20 ms from the start
    // of the script.
    void frames(const std::string& script) {
        for (std::int16_t value : frames_of(script)) {
            loop->handle_frame(frame_of(value));
            clock += 20ms;
        }
    }
    // The talk payloads so far, without the level reports.
    std::vector<std::string> talk() const {
        std::vector<std::string> payloads;
        for (const auto& emitted : shell.emitted()) {
            EXPECT_EQ(emitted.target, "main");
            // Level reports are told apart by their "level" member and skipped, because they come
            // at a steady pace and would bury the changes of state.
            const auto& payload = emitted.payload.as_object();
            if (!payload.contains("level")) payloads.push_back(write_json(emitted.payload));
        }
        return payloads;
    }

    struct Final {
        std::size_t samples;
        std::uint64_t seg;
        bool reuse;
        std::chrono::steady_clock::time_point spoke_at;
    };

    // Members are built in this order: the app needs the shell and the runtime, and the context
    // points to the app. The loop is optional so that it can be built last, in the constructor's
    // body.
    HeadlessShell shell;
    Runtime runtime;
    AppContext app{shell, runtime, true};
    std::shared_ptr<Voice> voice;
    std::shared_ptr<Speech> speech = std::make_shared<Speech>();
    std::shared_ptr<PaneHolder> pane = std::make_shared<PaneHolder>("p1");
    std::shared_ptr<TalkContext> context;
    HeardSpeechTasks heard;
    // A fixed start, so that expected times can be written as sums and a piece's time can lie
    // before the current one.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point() + 1h;
    std::optional<ListenLoop> loop;
    std::mutex lock;
    std::vector<Final> finals;
};

TEST(SpeechDetector, the_loop_hears_an_utterance_and_hands_on_its_final_piece_with_when_it_was_spoken) {
    LoopBench bench;
    bench.loop->begin();
    // Loud frames 11 to 30, then 40 quiet ones, the same sound as in the detector's own case.
    bench.frames("q10 L20 q40");
    EXPECT_EQ(bench.talk(), (std::vector<std::string>{R"({"state":"listening","pane":"p1"})",
                                                      R"({"state":"hearing","pane":"p1"})"}));
    std::lock_guard guard(bench.lock);
    ASSERT_EQ(bench.finals.size(), 1U);
    EXPECT_EQ(bench.finals[0].samples, 12'800U);
    EXPECT_EQ(bench.finals[0].seg, 0U);
    // The early piece of the same length is reused.
    EXPECT_TRUE(bench.finals[0].reuse);
    // The 70th frame was handed in at 69 × 20 ms; the speech ended 800 ms before.
    EXPECT_EQ(bench.finals[0].spoke_at, std::chrono::steady_clock::time_point() + 1h + 69 * 20ms - 800ms);
    // Every fifth frame reports its level.
    std::size_t levels = 0;
    // Adds 1 for each payload that has a level, since contains gives a bool.
    for (const auto& emitted : bench.shell.emitted()) levels += emitted.payload.as_object().contains("level");
    EXPECT_EQ(levels, 70U / 5);
}

// While the program speaks, the loop waits for 8 loud frames in 12 before it takes them for the
// user. Seven loud frames and five quiet ones fill such a window with 7 at most, however it
// slides, so the room's noise changes nothing here.
TEST(SpeechDetector, the_loop_is_deaf_while_the_program_speaks_and_300_ms_after) {
    LoopBench bench;
    bench.speech->playing.store(true);
    // A loud room while the program speaks, but never 8 loud frames in 12.
    bench.frames("q10 L7 q5 L7 q5");
    bench.speech->playing.store(false);
    {
        // The end of speech is noted by hand, as no speech worker runs in this bench.
        std::lock_guard guard(bench.speech->last_end_lock);
        bench.speech->last_end = bench.clock;
    }
    // These 15 frames are handed in 0 to 280 ms after the end. The next one comes at exactly 300
    // ms and is heard again.
    bench.frames("q15");
    EXPECT_EQ(bench.talk(), (std::vector<std::string>{R"({"state":"speaking","pane":"p1"})"}));
    bench.frames("q1");
    EXPECT_EQ(bench.talk().back(), R"({"state":"listening","pane":"p1"})");
}

// The eighth loud frame, number 38, is the one that interrupts. The test then checks what the hush
// did to the shared speech state: another generation and an empty queue.
TEST(SpeechDetector, talking_over_the_program_hushes_it_and_the_piece_begins_where_the_user_did) {
    LoopBench bench;
    bench.speech->playing.store(true);
    {
        std::lock_guard guard(bench.speech->queue_lock);
        bench.speech->queue.push_back(SpeechLine{.text = "the next line", .id = 2});
    }
    const auto generation = bench.speech->generation.load();
    // Seven loud frames are one short of an interruption, so the last payload is still the plain
    // "speaking".
    bench.frames("q30 L7");
    EXPECT_FALSE(bench.talk().back().contains("hushed"));
    // The interruption gives two payloads: one that tells of the hush, and then the ordinary
    // change to hearing.
    bench.frames("L1");
    EXPECT_EQ(bench.talk(), (std::vector<std::string>{R"({"state":"speaking","pane":"p1"})",
                                                      R"({"hushed":true,"state":"hearing","pane":"p1"})",
                                                      R"({"state":"hearing","pane":"p1"})"}));
    EXPECT_NE(bench.speech->generation.load(), generation);
    {
        std::lock_guard guard(bench.speech->queue_lock);
        EXPECT_TRUE(bench.speech->queue.empty());
    }
    // The cut line still fades out: the loop goes on hearing.
    bench.frames("L10");
    // Only now does the cut line fall silent; the 11 loud frames up to here were heard while
    // playing was still set.
    bench.speech->playing.store(false);
    bench.frames("q40");
    {
        std::lock_guard guard(bench.lock);
        ASSERT_EQ(bench.finals.size(), 1U);
        // From 5 frames before the first loud one (frame 31), through frame 48
        // and 10 of the quiet frames after it.
        EXPECT_EQ(bench.finals[0].samples, (58 - 26 + 1) * kFrameSamples);
    }
    EXPECT_FALSE(bench.loop->deaf());
    // The next reply makes the loop deaf again.
    bench.speech->playing.store(true);
    bench.frames("q1");
    EXPECT_EQ(bench.talk().back(), R"({"state":"speaking","pane":"p1"})");
}

TEST(SpeechDetector, the_loop_ends_on_stop_and_says_when_the_sound_source_went_away) {
    HeadlessShell shell;
    Runtime runtime;
    AppContext app(shell, runtime, true);
    auto pane = std::make_shared<PaneHolder>("p1");
    // Each call makes a fresh context, voice and speech; only the shell, the runtime and the pane
    // are shared by the two runs.
    auto options = [&](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> ended) {
        return ListenLoopOptions{
            .context = std::make_shared<TalkContext>(TalkContext{.app = &app, .window = "w", .pane = pane}),
            .voice = std::make_shared<Voice>(runtime),
            .speech = std::make_shared<Speech>(),
            .stop = std::move(stop),
            .pane = pane,
            .ended = std::move(ended)};
    };
    {
        auto [sender, receiver] = make_chunk_channel();
        // The flag is set before the loop begins and the sender stays alive, so only the flag can
        // end this run. That is not a lost source, and ended stays false.
        auto stop = std::make_shared<std::atomic<bool>>(true);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        listen_loop(options(stop, ended), std::move(receiver));
        EXPECT_FALSE(ended->load());
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        // The sender is moved into an inner scope and destroyed there, which closes the channel
        // with one chunk still in it. The 700 samples are two whole frames and 60 samples over.
        auto [sender, receiver] = make_chunk_channel();
        (void)sender.send(Chunk(700, 0));
        { ChunkSender gone = std::move(sender); }
        // The call runs on this thread and returns because the channel is closed, as its stop flag
        // stays false.
        listen_loop(options(std::make_shared<std::atomic<bool>>(false), ended), std::move(receiver));
    }
    EXPECT_TRUE(ended->load());
    std::vector<std::string> talk;
    for (const auto& emitted : shell.emitted()) talk.push_back(write_json(emitted.payload));
    // The first run leaves only its "listening"; the error belongs to the second.
    EXPECT_EQ(talk, (std::vector<std::string>{R"({"state":"listening","pane":"p1"})",
                                              R"({"state":"listening","pane":"p1"})",
                                              R"({"error":"The microphone stopped","pane":"p1"})"}));
    runtime.stop();
}

}  // namespace
}  // namespace qv
