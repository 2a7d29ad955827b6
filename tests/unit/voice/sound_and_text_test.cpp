/*
 * Checks the way from an answer's text to the loudspeaker: markdown is cleaned, cut into sentences
 * and queued, WAV sound is read and resampled, and a shared buffer is drained into the output
 * stream. Most tests are tables of inputs and exact results for functions that keep no state. The
 * queue tests at the end share one Speech over several calls, so the order of those calls is part
 * of what they check. No speech worker runs there, which keeps queued lines where they can be
 * inspected.
 */
#include "voice/sound_playback.h"
#include "voice/speak_line.h"
#include "voice/speakable_text.h"
#include "voice/speech_queue.h"

#include "support/fake_audio_devices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv {
namespace {

// Lowest byte first: 22050 is 0x5622 and becomes 22 56 00 00.
std::string u32le(std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}
// Built from a list of two characters, so a zero byte stays in the string: 1 becomes 01 00.
std::string u16le(std::uint16_t value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}
// A given `size` is written as it is, even if it does not fit the body, and no pad byte follows.
// Without it the true length is written and an odd body is padded: "abc" states 3 and takes up 4
// bytes.
std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> size = std::nullopt) {
    std::string out(id);
    out += u32le(size.value_or(static_cast<std::uint32_t>(body.size())));
    out += body;
    if (!size && body.size() % 2) out.push_back('\0');
    return out;
}
// The 16 bytes of a PCM format chunk. Two channels of 16 bits at 48000 Hz give 192000 bytes per
// second and 4 bytes per frame.
std::string fmt_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    return u16le(1) + u16le(channels) + u32le(rate) + u32le(rate * channels * bits / 8) +
           u16le(static_cast<std::uint16_t>(channels * bits / 8)) + u16le(bits);
}
std::string pcm(const std::vector<std::int16_t>& samples) {
    std::string out;
    for (auto sample : samples) out += u16le(static_cast<std::uint16_t>(sample));
    return out;
}
// The 4 counts the word "WAVE", which lies inside the RIFF size.
std::string wav(const std::string& chunks) {
    return "RIFF" + u32le(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

TEST(SpeechQueue, wav_files_are_read_as_one_channel_of_16_bit_samples) {
    // A null `error` means the file must be read; otherwise `samples` and `rate` are not looked
    // at.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::int16_t> samples;
        std::uint32_t rate;
        const char* error;
    };
    // In the stereo row 100 and -101 add up to -1, and half of that is cut to 0; 30 and 50 give
    // 40; the lone -7 is divided by one, not two. Reading ends at the data chunk, so a fmt chunk
    // behind it comes too late and one channel at 16000 Hz is assumed. The overlong row claims
    // 1000 bytes but has 5: two samples and an odd byte.
    const Case cases[] = {
        {"too short", "RIFF1234WAV", {}, 0, "Not a WAV file"},
        {"not RIFF", "RIFX" + u32le(4) + "WAVE" + chunk("data", pcm({1})), {}, 0, "Not a WAV file"},
        {"not WAVE", "RIFF" + u32le(4) + "AVI " + chunk("data", pcm({1})), {}, 0, "Not a WAV file"},
        {"plain", wav(chunk("fmt ", fmt_body(1, 22050, 16)) + chunk("data", pcm({1, -2, 300}))), {1, -2, 300}, 22050,
         nullptr},
        {"odd LIST chunk first, its pad byte skipped",
         wav(chunk("LIST", "abc") + chunk("fmt ", fmt_body(1, 22050, 16)) + chunk("data", pcm({7, 8}))), {7, 8}, 22050,
         nullptr},
        {"data before fmt keeps the defaults",
         wav(chunk("data", pcm({5, 6})) + chunk("fmt ", fmt_body(2, 44100, 16))), {5, 6}, 16000, nullptr},
        {"stereo mixed, truncated toward zero, a short last group by its own size",
         wav(chunk("fmt ", fmt_body(2, 48000, 16)) + chunk("data", pcm({100, -101, 30, 50, -7}))), {0, 40, -7}, 48000,
         nullptr},
        {"no channels counts as one", wav(chunk("fmt ", fmt_body(0, 8000, 16)) + chunk("data", pcm({3, 4}))), {3, 4},
         8000, nullptr},
        {"a short fmt chunk is passed over",
         wav(chunk("fmt ", fmt_body(2, 8000, 16).substr(0, 14)) + chunk("data", pcm({3, 4}))), {3, 4}, 16000, nullptr},
        {"a body past the end stops there, an odd last byte dropped",
         wav(chunk("fmt ", fmt_body(1, 22050, 16)) + chunk("data", pcm({9, 10}) + "x", 1000)), {9, 10}, 22050, nullptr},
        {"empty data is a sound without samples", wav(chunk("fmt ", fmt_body(1, 22050, 16)) + chunk("data", "")), {},
         22050, nullptr},
        {"8 bit", wav(chunk("fmt ", fmt_body(1, 8000, 8)) + chunk("data", "abcd")), {}, 0, "Only 16 bit sound"},
        {"no data", wav(chunk("fmt ", fmt_body(1, 8000, 16))), {}, 0, "The WAV file has no sound in it"},
        {"a header cut inside a chunk head", wav(chunk("fmt ", fmt_body(1, 8000, 16)) + "da"), {}, 0,
         "The WAV file has no sound in it"},
    };
    for (const auto& c : cases) {
        auto sound = read_wav(c.bytes);
        if (c.error) {
            ASSERT_FALSE(sound) << c.name;
            EXPECT_EQ(sound.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(sound) << c.name << ": " << sound.error();
        EXPECT_EQ(sound->samples, c.samples) << c.name;
        EXPECT_EQ(sound->rate, c.rate) << c.name;
        // A WAV file brings no times for its words, so captions have to spread them by length.
        EXPECT_TRUE(sound->word_times.empty()) << c.name;
    }
}

// Output sample i is read at position i * from / to in the input, and there are size * to / from
// of them, rounded down.
TEST(SpeechQueue, resampling_interpolates_between_neighbours_and_a_rate_of_0_gives_nothing) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> in;
        std::uint32_t from, to;
        std::vector<std::int16_t> out;
    };
    // Going from rate 1 to 2, {0, 100} is read at 0, 0.5, 1 and 1.5. The last position has no
    // right neighbour, so 100 is repeated. With {0, -3} the middle value is -1.5 and is cut to -1.
    // One sample from rate 3 to 1 makes a third of a sample, hence none.
    const Case cases[] = {
        {"equal rates copy", {1, -5, 9}, 16000, 16000, {1, -5, 9}},
        {"no samples", {}, 22050, 48000, {}},
        {"up, the last repeats", {0, 100}, 1, 2, {0, 50, 100, 100}},
        {"down", {0, 100, 200, 300}, 2, 1, {0, 200}},
        {"truncated toward zero", {0, -3}, 1, 2, {0, -1, -3, -3}},
        {"one sample everywhere", {42}, 1, 3, {42, 42, 42}},
        {"too few for one output sample", {7}, 3, 1, {}},
        {"from a rate of 0", {1, 2, 3}, 0, 16000, {}},
        {"to a rate of 0", {1, 2, 3}, 16000, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(resample_pcm(c.in, c.from, c.to), c.out) << c.name;

    std::vector<std::int16_t> line(22050);
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<std::int16_t>(i % 2000);
    const auto moved = resample_pcm(line, 22050, 48000);
    // One second in, one second out: 48000 samples.
    EXPECT_EQ(moved.size(), 22050u * 48000 / 22050);
    // The last output falls at about 22049.54, beyond the last input index 22049, so it repeats
    // that sample.
    EXPECT_EQ(moved.back(), line.back());
}

TEST(SpeechQueue, the_speakers_block_takes_one_buffer_sample_per_frame_for_every_channel) {
    SpeakerBuffer buffer;
    buffer.samples = {0.5f, -1.0f};
    // Filled with 9 so that a place left unwritten would show. Two samples fill two of the three
    // stereo frames and the third has to become silence.
    std::vector<float> stereo(6, 9.0f);
    fill_speaker_block(buffer, 2, OutputSamples(std::span<float>(stereo)));
    EXPECT_EQ(stereo, (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f, 0.0f, 0.0f}));
    // Played samples are taken out of the buffer, or the next block would repeat them.
    EXPECT_TRUE(buffer.samples.empty());

    buffer.samples = {1.0f, -1.0f, 0.25f};
    std::vector<std::int16_t> i16(4);
    fill_speaker_block(buffer, 1, OutputSamples(std::span<std::int16_t>(i16)));
    // The scale is 32767 on both sides, so -1.0 gives -32767, and 0.25 gives 8191.75, cut to 8191.
    // The missing fourth sample is 0.
    EXPECT_EQ(i16, (std::vector<std::int16_t>{32767, -32767, 8191, 0}));

    buffer.samples = {1.0f, -1.0f, 2.0f, -2.0f};
    std::vector<std::uint16_t> u16(5);
    fill_speaker_block(buffer, 1, OutputSamples(std::span<std::uint16_t>(u16)));
    // Unsigned samples have their silence in the middle, so the fifth place, for which no sample
    // is left, gets 32767 and not 0. Values beyond 1 are held at the ends of the range.
    EXPECT_EQ(u16, (std::vector<std::uint16_t>{65535, 0, 65535, 0, 32767}));
    EXPECT_EQ(speaker_i16(3.0f), 32767);
    // The limit applies after scaling. Holding the float to -1 first would give -32767 here.
    EXPECT_EQ(speaker_i16(-3.0f), -32768);
}

TEST(SpeechQueue, the_speakers_open_on_the_default_output_only_in_a_format_they_can_play) {
    using testing::FakeAudioDevices;
    auto devices = std::make_shared<FakeAudioDevices>();
    testing::AudioDevicesScope scope(devices);
    EXPECT_EQ(open_speakers().error(), "No speakers were found");

    struct Case {
        const char* name;
        std::expected<StreamConfig, std::string> config;
        const char* error;
    };
    const Case cases[] = {
        {"stereo float", StreamConfig{2, 48000, SampleFormat::F32}, nullptr},
        {"mono 16 bit", StreamConfig{1, 44100, SampleFormat::I16}, nullptr},
        {"24 bit", StreamConfig{2, 48000, SampleFormat::I24}, "The speakers want I24, which Quorvane cannot play yet"},
        {"no channels", StreamConfig{0, 48000, SampleFormat::F32}, "channel count must be at least 1"},
        {"no rate", StreamConfig{2, 0, SampleFormat::F32}, "sample rate must be at least 1 Hz"},
        {"unreadable", std::unexpected(std::string("Device unavailable")), "Device unavailable"},
    };
    for (const auto& c : cases) {
        // A new device for each row becomes the default, so earlier rows do not influence later
        // ones.
        const auto id = devices->add({.name = c.name, .input = false, .output = true, .output_config = c.config});
        devices->set_default_output(id);
        auto speakers = open_speakers();
        if (c.error) {
            ASSERT_FALSE(speakers) << c.name;
            EXPECT_EQ(speakers.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(speakers) << c.name << ": " << speakers.error();
        EXPECT_EQ(speakers->rate, c.config->rate) << c.name;
        // The stream reads from this same buffer. Two frames are pulled for one sample, so it must
        // be empty afterwards whatever the channel count.
        speakers->buffer->samples = {0.5f};
        EXPECT_TRUE(devices->pull(2 * c.config->channels)) << c.name;
        EXPECT_TRUE(speakers->buffer->samples.empty()) << c.name;
    }

    // A stereo block gets each buffer sample on both channels of its frame.
    auto speakers = [&] {
        const auto id = devices->add({.input = false, .output = true, .output_config = StreamConfig{2, 48000, SampleFormat::F32}});
        devices->set_default_output(id);
        return open_speakers();
    }();
    ASSERT_TRUE(speakers);
    speakers->buffer->samples = {0.25f, -0.5f};
    EXPECT_EQ(devices->pull(6), (std::vector<float>{0.25f, 0.25f, -0.5f, -0.5f, 0.0f, 0.0f}));
    devices->set_play_error("Device busy");
    // The device's own words come through unchanged, without the lead-in that the microphone's
    // errors have.
    EXPECT_EQ(open_speakers().error(), "Device busy");
}

TEST(SpeechQueue, markdown_is_cleaned_into_speakable_lines) {
    // `done` tells whether the text is complete. While it is not, a last line that could still
    // turn into a fence or a table row is held back.
    struct Case {
        const char* name;
        const char* text;
        bool done;
        const char* spoken;
    };
    // Lines are joined with a space after a stop and with a line feed otherwise, so a heading or
    // list item still ends as a sentence of its own when the text is split. Quote marks are
    // removed before a heading mark is, not after, which is why "## > Quoted" keeps its ">".
    const Case cases[] = {
        {"heading and list items", "# Plan\n- first step\n- second step", true, "Plan\nfirst step\nsecond step"},
        {"links, pictures and addresses", "See [the docs](http://x.y/z) and ![a cat](cat.png) at https://a.b/c now",
         true, "See the docs and a cat at now"},
        {"a fenced block and its language", "Before\n```python\nprint(1)\n```\nAfter", true, "Before\nAfter"},
        {"a tilde block", "One.\n~~~\ncode here\n~~~\nTwo.", true, "One. Two."},
        {"a table", "| a | b |\n|---|:-:|\n| 1 | 2 |", true, ""},
        {"a separator row not starting with a bar", "Text\n--- | ---", true, "Text"},
        {"marks go, words stay", "**bold** and _it_ and `code` ok", true, "bold and it and code ok"},
        {"tags go", "a <b>bold</b> word", true, "a bold word"},
        {"lines without stops join with a line feed, a stop with a space", "first line\nsecond line.\nthird", true,
         "first line\nsecond line. third"},
        {"quote marks", ">> Quoted title", true, "Quoted title"},
        {"a quote mark after a heading mark stays", "## > Quoted", true, "> Quoted"},
        {"an opening fence while streaming is left out", "Here is code:\n```pyth", false, "Here is code:"},
        {"a half table row while streaming is left out", "Rows:\n  | a |", false, "Rows:"},
        {"the same fence once done opens a block", "Here is code:\n```python\nx = 1", true, "Here is code:"},
        {"inline fences around a word", "use ```x``` now", true, "use now"},
        {"white space runs collapse", "a  \t b", true, "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(spoken_text(c.text, c.done), c.spoken) << c.name;
}

TEST(SpeechQueue, sentences_end_at_a_stop_before_white_space_or_a_line_feed) {
    struct Case {
        const char* name;
        const char* text;
        bool last;
        std::vector<std::string> sentences;
        // Bytes of the text that are dealt with, so a caller can go on from there as the text
        // grows.
        std::size_t covered;
    };
    // "One. Two! Thr" is covered up to 9, just behind the "!"; the space after a stop is left
    // over, while a line feed that ends a sentence is counted, which gives 6 for "first\nsecond".
    // Dropped pieces are covered too. A stop at the very end waits unless the piece is the last,
    // since "v1." may go on as "v1.2". The count is in bytes: "Ça va? 日本。" takes 8 up to and with
    // the space, then 9.
    const Case cases[] = {
        {"two sentences and a start", "One. Two! Thr", false, {"One.", "Two!"}, 9},
        {"a stop at the very end waits", "One. Two?", false, {"One."}, 4},
        {"the last piece taken", "One. Two?", true, {"One.", "Two?"}, 9},
        {"a line feed ends one", "first\nsecond", false, {"first"}, 6},
        {"a stop inside a word ends nothing", "v1.2 is out", true, {"v1.2 is out"}, 11},
        {"pieces without a letter or digit are dropped", "... !? Yes. ", false, {"Yes."}, 11},
        {"no end at all", "no end", false, {}, 0},
        {"letters of any script count", "Ça va? 日本。", true, {"Ça va?", "日本。"}, 17},
        {"a stop before a non-breaking space", "Oui.\u00a0Non", true, {"Oui.", "Non"}, 9},
    };
    for (const auto& c : cases) {
        const auto split = split_sentences(c.text, c.last);
        EXPECT_EQ(split.sentences, c.sentences) << c.name;
        EXPECT_EQ(split.covered, c.covered) << c.name;
    }
}

TEST(SpeechQueue, caption_words_take_the_voices_times_and_spread_the_rest_by_length) {
    using Times = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    using Words = std::vector<std::pair<std::string, std::uint32_t>>;
    struct Case {
        const char* name;
        std::string text;
        Times times;
        std::uint32_t length;
        Words words;
    };
    // Untimed words share the span up to the next known time, weighted by characters plus two: 7,
    // 5 and 7 make 19, so 1900 ms gives 100 per unit and starts at 0, 700 and 1200. In the split
    // row "aa" and "bb" share the 600 ms before "cc", while "cc" and "dd" share the 400 ms after
    // it. If the next time is earlier, the span is zero and "bb" starts together with "aa".
    const Case cases[] = {
        {"untimed words spread by characters plus two", "alpha   bee   gamma", {}, 1900,
         {{"alpha", 0}, {"bee", 700}, {"gamma", 1200}}},
        {"a voice's times, one past the length held to it", "one two three", {{0, 10}, {4, 300}, {8, 5000}}, 900,
         {{"one", 10}, {"two", 300}, {"three", 900}}},
        {"a timed word in the middle splits the spans", "aa bb cc dd", {{6, 600}}, 1000,
         {{"aa", 0}, {"bb", 300}, {"cc", 600}, {"dd", 800}}},
        {"a time that goes backwards gives no span", "aa bb cc", {{0, 500}, {6, 100}}, 1000,
         {{"aa", 500}, {"bb", 500}, {"cc", 100}}},
        {"a character outside the first plane counts two", "\U0001F600 hi", {{0, 0}, {3, 400}}, 800,
         {{"\U0001F600", 0}, {"hi", 400}}},
        {"only white space", "   ", {}, 500, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(caption_words(c.text, c.times, c.length), c.words) << c.name;
}

TEST(SpeechQueue, a_persona_line_keeps_150_ms_after_its_last_loud_sample) {
    std::vector<std::int16_t> samples(1000, 10);
    // Loudness goes by size without the sign and must exceed 250. At 2000 Hz 150 ms are 300
    // samples, so a loud sample at 100 keeps 400.
    samples[100] = -251;
    EXPECT_EQ(persona_kept_samples(samples, 2000), 400u);
    samples[100] = 250;
    // 250 is not loud, so the 300 samples count from the beginning.
    EXPECT_EQ(persona_kept_samples(samples, 2000), 300u);
    // Here 150 ms would be 15000 samples, more than there are, so the result is held to the size.
    EXPECT_EQ(persona_kept_samples(samples, 100000), samples.size());
    EXPECT_EQ(persona_kept_samples({}, 24000), 0u);
}

// A Speech whose lines stay in the queue: its worker counts as started.
std::shared_ptr<Speech> held_speech() {
    auto speech = std::make_shared<Speech>(true);
    speech->worker_started.store(true);
    return speech;
}

// Takes queue_lock itself, so a test must call it before locking the queue on its own.
std::vector<std::string> waiting_texts(Speech& speech) {
    std::lock_guard guard(speech.queue_lock);
    std::vector<std::string> texts;
    for (const auto& line : speech.queue) texts.push_back(line.text);
    return texts;
}

// The two flags say whether the answer is complete and whether it is a fresh one. Between calls
// the offset already read is kept per pane, so the same text can be passed again as it grows.
TEST(SpeechQueue, a_growing_answer_is_read_once_sentence_by_sentence) {
    auto speech = held_speech();
    read_answer_aloud(speech, "p1", "First sentence here. Sec", false, true);
    EXPECT_EQ(waiting_texts(*speech), (std::vector<std::string>{"First sentence here."}));
    // "Second one?" ends where the text ends and the answer is not complete, so it waits. The next
    // call marks the answer complete and takes it.
    read_answer_aloud(speech, "p1", "First sentence here. Second one?", false, false);
    EXPECT_EQ(waiting_texts(*speech).size(), 1u);
    read_answer_aloud(speech, "p1", "First sentence here. Second one?", true, false);
    EXPECT_EQ(waiting_texts(*speech), (std::vector<std::string>{"First sentence here.", "Second one?"}));
    // A finished answer leaves no offset behind.
    EXPECT_FALSE(speech->read_positions.contains("p1"));

    // An answer that never finished is left behind by a fresh one.
    hush_speech(*speech);
    read_answer_aloud(speech, "p2", "Old answer. Still go", false, true);
    // Both first sentences are 11 bytes long. Had the old offset been kept, reading would begin
    // behind "New answer." and skip it.
    read_answer_aloud(speech, "p2", "New answer. And", false, true);
    EXPECT_EQ(waiting_texts(*speech), (std::vector<std::string>{"Old answer.", "New answer."}));

    // A text that changed under the stored offset reads nothing more.
    hush_speech(*speech);
    // Not marked as fresh, so the offset of 11 still holds, and the 6 bytes of "Short." end before
    // it.
    read_answer_aloud(speech, "p2", "Short.", true, false);
    EXPECT_TRUE(waiting_texts(*speech).empty());

    // Talk-back already speaks its own pane.
    speech->talkback_speaks_pane = [](std::string_view pane) { return pane == "p3"; };
    read_answer_aloud(speech, "p3", "Not from here.", true, true);
    read_answer_aloud(speech, "p4", "From here.", true, true);
    EXPECT_EQ(waiting_texts(*speech), (std::vector<std::string>{"From here."}));
}

TEST(SpeechQueue, a_persona_line_replaces_waiting_persona_lines_and_ids_count_up) {
    auto speech = held_speech();
    // White space alone is dropped before it gets an id, as the count at the end shows.
    queue_speech(speech, "  \n ", true);
    EXPECT_FALSE(is_speaking(*speech));
    queue_speech(speech, " A ", true);
    // A waiting line counts as speaking although no worker has taken it up.
    EXPECT_TRUE(is_speaking(*speech));
    queue_speech(speech, "x", false);
    queue_speech(speech, "B", true);
    queue_speech(speech, "y", false);
    queue_speech(speech, "C", true);
    // "A" and "B" were replaced while ordinary lines stayed. "C" goes to the end, not to the place
    // of the line it replaces.
    EXPECT_EQ(waiting_texts(*speech), (std::vector<std::string>{"x", "y", "C"}));
    std::lock_guard guard(speech->queue_lock);
    // A, x, B, y and C took 1 to 5: the ids of replaced lines are not used again.
    EXPECT_EQ(speech->queue.back().id, 5u);
    EXPECT_TRUE(speech->queue.back().persona);
}

}  // namespace
}  // namespace qv
