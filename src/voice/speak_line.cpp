/*
 * Takes one queued line from text to finished speech, blocking the calling thread until it ends.
 * speak_line gets a sound from Kokoro or the system voice, checks and trims it, then either pushes
 * it to the speakers' buffer or, for silent and test runs, writes a log entry and waits out its
 * length. A hush is seen as speech.generation no longer matching `gen`, which is tested once the
 * sound is made and again at each poll. Persona lines also report their start, with timed caption
 * words, and their end.
 */
#include "voice/speak_line.h"

#include "platform/system_voice.h"
#include "platform/temp_folder.h"
#include "util/linux_words.h"
#include "util/text.h"
#include "util/uuid.h"
#include "voice/kokoro_helper.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

namespace qv {

namespace fs = std::filesystem;

namespace {

struct MadeSound {
    Sound sound;
    // A view, so it must point at text that outlives the line, such as a literal.
    std::string_view voice;
};

std::uint64_t wall_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A negative span becomes 0, since casting it to unsigned would give an enormous time.
std::uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void log_failure(Speech& speech, const std::string& text, std::string error) {
    std::lock_guard guard(speech.speech_log_lock);
    speech.speech_log.push_back(json::object{{"text", text}, {"error", std::move(error)}});
}

// Code points above 0xFFFF take a surrogate pair in UTF-16, the unit in which word times give
// their positions.
std::size_t utf16_units(char32_t code_point) {
    return code_point > 0xFFFF ? 2 : 1;
}

// The sink is copied under the lock and called after it is released, so a slow sink does not hold
// up other users of caption_lock, and the copy keeps it alive during the call.
void report(Speech& speech, const SpeechReport& what) {
    std::shared_ptr<const CaptionSink> sink;
    {
        std::lock_guard guard(speech.caption_lock);
        sink = speech.caption_sink;
    }
    if (sink) (*sink)(what);
}

// Returns a share of the helper, so it stays alive while it makes a sound even if speech.kokoro is
// replaced, and the lock is not held for that long.
std::shared_ptr<KokoroHelper> usable_kokoro(Speech& speech) {
    std::lock_guard guard(speech.kokoro_lock);
    if (speech.kokoro && kokoro_usable(*speech.kokoro)) return speech.kokoro;
    return nullptr;
}

}  // namespace

std::expected<Sound, std::string> system_voice_sound(std::string_view text, std::chrono::steady_clock::duration limit) {
    auto folder = private_temp_folder();
    if (!folder) return std::unexpected(std::move(folder.error()));
    const fs::path file = *folder / ("quorvane-say-" + new_uuid() + ".wav");
    auto written = write_system_voice_wav(text, file, limit);
    // The empty error is a placeholder that is not returned: when no file was written, the voice's
    // own error is returned first.
    std::expected<std::string, std::string> bytes = std::unexpected(std::string());
    if (written) bytes = read_sound_file(file);
    std::error_code ignored;
    // Removed before either result is looked at, so the file goes on the failing paths too. An
    // error here is ignored because the bytes are already in memory.
    fs::remove(file, ignored);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return read_wav(*bytes);
}

// Searches backwards for the last sample beyond 250 either way. At 24000 Hz the tail is 3600
// samples, so a last loud sample at index 10000 keeps 13600, or the whole sound if that is
// shorter. With no loud sample the index stays 0 and just the first 150 ms are kept.
std::size_t persona_kept_samples(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    std::size_t last_loud = 0;
    for (std::size_t i = samples.size(); i-- > 0;) {
        if (samples[i] < -250 || samples[i] > 250) {
            last_loud = i;
            break;
        }
    }
    return std::min<std::size_t>(samples.size(), last_loud + std::size_t(rate) * 3 / 20);
}

// Splits the text at white space while counting bytes and UTF-16 units side by side, gives each
// word the voice's time if it has one, then fills the gaps between timed words.
std::vector<std::pair<std::string, std::uint32_t>> caption_words(
    std::string_view text, const std::vector<std::pair<std::uint64_t, std::uint32_t>>& word_times,
    std::uint32_t length_ms) {
    struct Word {
        std::string text;
        std::size_t weight = 0;
        std::optional<std::uint64_t> time;
    };
    std::vector<Word> words;
    // The range covers the piece and the white space that closes it, so a time pointing anywhere
    // inside belongs to this word; the first match wins. Pieces of nothing but white space, as
    // between double spaces, are dropped.
    const auto close_piece = [&](std::string_view piece, std::uint64_t start, std::uint64_t end) {
        const std::string_view word = trim_unicode_whitespace(piece);
        if (word.empty()) return;
        Word entry{std::string(word), count_chars(word) + 2, std::nullopt};
        for (const auto& [index, ms] : word_times) {
            if (index >= start && index < end) {
                entry.time = std::min<std::uint64_t>(ms, length_ms);
                break;
            }
        }
        words.push_back(std::move(entry));
    };
    std::size_t piece_from = 0, at = 0;
    std::uint64_t unit = 0, piece_unit = 0;
    while (at < text.size()) {
        const Utf8Step step = decode_utf8(text.substr(at));
        at += step.length;
        unit += utf16_units(step.code_point);
        if (step.valid && is_unicode_whitespace(step.code_point)) {
            close_piece(text.substr(piece_from, at - piece_from), piece_unit, unit);
            piece_from = at;
            piece_unit = unit;
        }
    }
    if (piece_from < text.size()) close_piece(text.substr(piece_from), piece_unit, unit);
    if (words.empty()) return {};
    // Gives every run below a timed word to start from, which is what makes reading words[i].time
    // safe.
    if (!words.front().time) words.front().time = 0;
    // Each turn covers a timed word and the untimed ones after it, sharing the span by weight,
    // which is characters plus 2. "Hi there you" over 1000 ms with no times has weights 4, 7 and
    // 5, so the words start at 0, 250 and 687.
    for (std::size_t i = 0; i < words.size();) {
        std::size_t j = i + 1;
        while (j < words.size() && !words[j].time) ++j;
        const std::uint64_t from = *words[i].time;
        const std::uint64_t to = j < words.size() ? *words[j].time : length_ms;
        // Times that run backwards give a span of 0, so the untimed words share the start instead
        // of wrapping around.
        const std::uint64_t span = to >= from ? to - from : 0;
        std::uint64_t total = 0;
        for (std::size_t k = i; k < j; ++k) total += words[k].weight;
        total = std::max<std::uint64_t>(total, 1);
        std::uint64_t before = words[i].weight;
        for (std::size_t k = i + 1; k < j; ++k) {
            words[k].time = from + span * before / total;
            before += words[k].weight;
        }
        i = j;
    }
    std::vector<std::pair<std::string, std::uint32_t>> out;
    out.reserve(words.size());
    for (auto& word : words) out.emplace_back(std::move(word.text), static_cast<std::uint32_t>(*word.time));
    return out;
}

void speak_line(Speech& speech, const SpeechLine& line, std::uint64_t gen, bool silent,
                std::optional<Speakers>& speakers) {
    std::optional<MadeSound> made;
    if (silent) {
        made = MadeSound{Sound{}, "none"};
    } else {
        // A helper that is not usable, or that fails, leaves `made` empty and the system voice
        // takes over; the failure is not logged.
        if (line.persona) {
            if (auto helper = usable_kokoro(speech)) {
                if (auto sound = kokoro_sound(*helper, line.text, speech.limits.kokoro_wait))
                    made = MadeSound{std::move(*sound), "kokoro"};
            }
        }
        if (!made) {
            auto sound = system_voice_sound(line.text, speech.limits.system_voice_limit);
            if (!sound) {
                log_failure(speech, line.text, std::move(sound.error()));
                return;
            }
            made = MadeSound{std::move(*sound), linux_words::kSystemVoiceName};
        }
    }
    // Making the sound can take a while. If a hush came meanwhile, the line is dropped here with
    // no log entry and no report.
    if (speech.generation.load() != gen) return;

    Sound& sound = made->sound;
    // Whichever voice made it, a sound that no speakers could play is not moved to their rate.
    if (!silent) {
        if (auto fits = check_sound(sound.rate, sound.samples.size()); !fits) {
            log_failure(speech, line.text, std::move(fits.error()));
            return;
        }
    }
    // Trimmed before the length is worked out, so the captions and the logged time leave out the
    // quiet tail.
    if (line.persona) sound.samples.resize(persona_kept_samples(sound.samples, sound.rate));
    std::uint32_t length_ms = 0;
    if (silent) {
        // A silent line has no samples, so its length is estimated from its characters: 20 give
        // 1590 ms, while 10 would give 970 and are raised to 1000.
        length_ms = static_cast<std::uint32_t>(std::max<std::uint64_t>(1000, 62 * count_chars(line.text) + 350));
    } else {
        // Widened before multiplying, as a long sound's sample count times 1000 does not fit in 32
        // bits. 48000 samples at 24000 Hz give 2000 ms.
        length_ms = static_cast<std::uint32_t>(std::uint64_t(sound.samples.size()) * 1000 /
                                               std::max<std::uint32_t>(sound.rate, 1));
    }

    const bool logged = silent || speech.test_run.load();
    if (!logged && !speakers) {
        // The opened speakers stay in the caller's optional, so later lines reuse them. After a
        // failure it stays empty and the next played line tries again.
        auto opened = speech.open_output ? speech.open_output()
                                         : std::expected<Speakers, std::string>(std::unexpected("No speakers were found"));
        if (!opened) {
            log_failure(speech, line.text, std::move(opened.error()));
            return;
        }
        speakers = std::move(*opened);
    }

    const auto start = std::chrono::steady_clock::now();
    std::optional<std::size_t> log_at;
    if (logged) {
        std::lock_guard guard(speech.speech_log_lock);
        // An index is kept rather than a reference, since entries added while this line runs may
        // move the log's storage.
        log_at = speech.speech_log.size();
        speech.speech_log.push_back(json::object{{"text", line.text},
                                                 {"ms", length_ms},
                                                 {"played", 0},
                                                 {"cut", false},
                                                 {"at", wall_ms_now()},
                                                 {"voice", made->voice},
                                                 {"pemmo", line.persona},
                                                 {"firstMs", ms_between(line.queued_at, start)}});
    } else {
        // Resampled before the lock is taken, so the device's callback waits for the push alone.
        const auto samples = resample_pcm(sound.samples, sound.rate, speakers->rate);
        std::lock_guard guard(speakers->buffer->lock);
        for (std::int16_t sample : samples) speakers->buffer->samples.push_back(static_cast<float>(sample) / 32768.0f);
    }

    if (line.persona)
        report(speech, SpeechStarted{line.id, line.text, caption_words(line.text, sound.word_times, length_ms), length_ms});

    for (;;) {
        // Tested ahead of the end conditions, so a hush stops the wait within about one poll.
        if (speech.generation.load() != gen) break;
        if (logged) {
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(length_ms)) break;
        } else {
            // This guard ends with its block, before the sleep; holding it longer would keep the
            // callback from draining the buffer.
            std::lock_guard guard(speakers->buffer->lock);
            if (speakers->buffer->samples.empty()) break;
        }
        std::this_thread::sleep_for(speech.limits.poll);
    }

    // Read afresh after the loop, so a hush that lands just as the sound runs out also counts as a
    // cut.
    const bool cut = speech.generation.load() != gen;
    if (cut && !logged) {
        std::lock_guard guard(speakers->buffer->lock);
        // Drops what is still unheard, which would otherwise play ahead of the next line.
        speakers->buffer->samples.clear();
    }
    if (logged) {
        const std::uint64_t played = ms_between(start, std::chrono::steady_clock::now());
        std::lock_guard guard(speech.speech_log_lock);
        // The lock was free while the line ran, so the entry is looked up again and skipped if the
        // log has become shorter.
        if (*log_at < speech.speech_log.size()) {
            if (auto* entry = speech.speech_log[*log_at].if_object()) {
                (*entry)["played"] = played;
                (*entry)["cut"] = cut;
            }
        }
    }
    // The early returns all lie before the start report, so each reported start is followed by
    // this end.
    if (line.persona) report(speech, SpeechEnded{line.id, cut});
}

}  // namespace qv
