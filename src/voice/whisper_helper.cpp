#include "voice/whisper_helper.h"

#include "platform/temp_folder.h"
#include "util/base64.h"
#include "util/json_member.h"
#include "util/linux_words.h"
#include "util/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

// The interpreters to try, in order: the fixed ones, then python3 in every
// PATH entry (an empty entry means the working folder), without repeats in a row.
std::vector<fs::path> python_candidates(const WhisperLimits& limits) {
    std::vector<fs::path> candidates = limits.fixed_pythons;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    for (;;) {
        auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        // "./python3", so that the start runs that file rather than searching PATH.
        candidates.push_back(entry.empty() ? fs::path("./python3") : fs::path(std::string(entry)) / "python3");
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

bool is_regular_file_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

asio::awaitable<std::optional<fs::path>> find_whisper_python(Voice& voice) {
    {
        std::lock_guard guard(voice.python_lock);
        if (voice.python) co_return voice.python;
    }
    for (const auto& candidate : python_candidates(voice.limits)) {
        if (!is_regular_file_followed(candidate)) continue;
        auto checking = run_program(ProgramRunOptions{.program = candidate,
                                                      .arguments = {"-I", "-c", std::string(kWhisperCheck)},
                                                      .time_limit = voice.limits.check_wait});
        auto checked = co_await std::move(checking);
        if (!checked || checked->outcome != ShellOutcome::Exited || checked->exit_code != 0) continue;
        std::lock_guard guard(voice.python_lock);
        voice.python = candidate;
        co_return candidate;
    }
    co_return std::nullopt;
}

void call_sink(VoiceSinkSlot& slot, json::value value) {
    std::lock_guard guard(slot.lock);
    if (slot.sink) slot.sink(std::move(value));
}

// What the reader of one helper holds for as long as its output lasts.
struct ReaderRoutes {
    std::shared_ptr<WaitingPieces> waiting;
    std::shared_ptr<std::atomic<bool>> ready;
    std::shared_ptr<VoiceSinkSlot> listen_sink;
    std::shared_ptr<VoiceSinkSlot> typing_sink;
};

// Hands an answer to the piece waiting under `number`; with none it is dropped.
void answer_piece(const ReaderRoutes& routes, std::uint64_t number, PieceAnswer answer) {
    std::optional<OneshotSender<PieceAnswer>> slot;
    {
        std::lock_guard guard(routes.waiting->lock);
        if (auto found = routes.waiting->slots.find(number); found != routes.waiting->slots.end()) {
            slot.emplace(std::move(found->second));
            routes.waiting->slots.erase(found);
        }
    }
    // A piece that stopped waiting meanwhile does not need it.
    if (slot) (void)slot->send(std::move(answer));
}

// The piece a line answers, read off its start as the helper writes it
// ({"seg": n, ...}), for a line that cannot be parsed whole.
std::optional<std::uint64_t> leading_seg(std::string_view line) {
    constexpr std::string_view spaces = " \t";
    const auto skip = [&] {
        const auto at = line.find_first_not_of(spaces);
        line.remove_prefix(at == std::string_view::npos ? line.size() : at);
    };
    const auto take = [&](std::string_view word) {
        skip();
        if (!line.starts_with(word)) return false;
        line.remove_prefix(word.size());
        return true;
    };
    if (!take("{") || !take("\"seg\"") || !take(":")) return std::nullopt;
    skip();
    std::uint64_t number = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && digits < 19 && line[digits] >= '0' && line[digits] <= '9'; ++digits)
        number = number * 10 + static_cast<std::uint64_t>(line[digits] - '0');
    if (digits == 0) return std::nullopt;
    return number;
}

// Answers go to their waiting piece; every other line goes to the typing
// sink, and ready and error lines to voice mode's sink too.
void route_whisper_line(const ReaderRoutes& routes, json::value line) {
    if (line.is_object()) {
        if (auto number = json_unsigned(json_member(line, "seg"))) {
            answer_piece(routes, *number, std::move(line));
            return;
        }
        const bool is_ready = json_true(line, "ready");
        if (is_ready) routes.ready->store(true);
        if (is_ready || json_text(line, "error")) call_sink(*routes.listen_sink, line);
    }
    call_sink(*routes.typing_sink, std::move(line));
}

// Each line of the helper as it comes: one it would never write (too long,
// not UTF-8, not JSON) fails the piece it answers at once and is otherwise
// passed over; the others are routed.
bool take_whisper_line(const ReaderRoutes& routes, std::string_view text) {
    std::string_view why;
    std::optional<json::value> line;
    if (text.size() > kMaxWhisperLineBytes) {
        why = kWhisperLongAnswerText;
    } else if (!is_valid_utf8(text)) {
        why = kWhisperNotTextText;
    } else if (auto parsed = parse_json(text)) {
        line = std::move(*parsed);
    } else {
        why = kWhisperUnreadableText;
    }
    if (line) {
        route_whisper_line(routes, std::move(*line));
    } else if (auto number = leading_seg(text.substr(0, 64))) {
        answer_piece(routes, *number, std::unexpected(std::string(why)));
    }
    return true;
}

// The output has ended and the child is reaped: every waiting piece ends
// with "Whisper closed", and both sinks hear of it once.
void whisper_closed(const ReaderRoutes& routes) {
    std::unordered_map<std::uint64_t, OneshotSender<PieceAnswer>> dropped;
    {
        std::lock_guard guard(routes.waiting->lock);
        dropped.swap(routes.waiting->slots);
    }
    dropped.clear();
    call_sink(*routes.typing_sink, json::object{{"closed", true}});
    call_sink(*routes.listen_sink, json::object{{"closed", true}});
}

// The reader of one helper's output: each line taken as it comes, then the close.
struct WhisperReplyReader {
    std::function<bool(std::string_view)> on_text;
    std::function<void(std::string)> on_end;
};

WhisperReplyReader whisper_reply_reader(ReaderRoutes routes) {
    return WhisperReplyReader{
        .on_text = [routes](std::string_view text) { return take_whisper_line(routes, text); },
        .on_end = [routes](std::string) { whisper_closed(routes); },
    };
}

std::string little_endian_bytes(const std::vector<std::int16_t>& samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t sample : samples) {
        const auto word = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<char>(word & 0xFF));
        bytes.push_back(static_cast<char>(word >> 8));
    }
    return bytes;
}

}  // namespace

asio::awaitable<std::expected<WhisperHelper, std::string>> start_whisper_helper(Voice& voice) {
    auto locking = voice.starting.lock();
    auto start_guard = co_await std::move(locking);
    {
        std::lock_guard guard(voice.helper_lock);
        if (voice.helper && !voice.helper->gone()) co_return voice.helper;
    }
    auto searching = find_whisper_python(voice);
    auto python = co_await std::move(searching);
    if (!python) co_return std::unexpected(std::string(linux_words::kNoWhisper));
    voice.ready->store(false);
    auto folder = chat_work_folder();
    if (!folder) co_return std::unexpected(std::move(folder.error()));

    auto reader = whisper_reply_reader(ReaderRoutes{voice.waiting, voice.ready, voice.listen_sink, voice.typing_sink});
    // A helper that stops reading would hold every piece sent to it: past the bound it is stopped.
    auto started = start_line_child(voice.runtime, LineChildOptions{.program = *python,
                                                                    .arguments = {"-I", "-c", whisper_script()},
                                                                    .folder = *folder,
                                                                    .on_text = std::move(reader.on_text),
                                                                    .on_end = std::move(reader.on_end),
                                                                    .bound_unread_input = true});
    if (!started) co_return std::unexpected(std::move(started.error()));
    WhisperHelper old;
    {
        std::lock_guard guard(voice.helper_lock);
        old = std::exchange(voice.helper, *started);
    }
    co_return *started;
}

bool whisper_ready(Voice& voice) {
    if (!voice.ready->load()) return false;
    std::lock_guard guard(voice.helper_lock);
    return voice.helper && !voice.helper->gone();
}

WhisperHelper current_whisper_helper(Voice& voice) {
    std::lock_guard guard(voice.helper_lock);
    return voice.helper;
}

asio::awaitable<std::expected<HeardPiece, std::string>> whisper_transcribe_segment(Voice& voice,
                                                                                   std::vector<std::int16_t> samples,
                                                                                   bool live) {
    using namespace asio::experimental::awaitable_operators;
    auto starting = start_whisper_helper(voice);
    auto helper = co_await std::move(starting);
    if (!helper) co_return std::unexpected(std::move(helper.error()));
    const std::uint64_t number = voice.next_seg.fetch_add(1) + 1;
    auto [sender, receiver] = make_oneshot<PieceAnswer>();
    {
        std::lock_guard guard(voice.waiting->lock);
        voice.waiting->slots.insert_or_assign(number, std::move(sender));
    }
    send_line(*helper, json::object{{"seg", number}, {"pcm", base64_encode(little_endian_bytes(samples))}, {"live", live}});

    auto answering = receiver.receive();
    auto waited = co_await (std::move(answering) || sleep_for(voice.limits.answer_wait));
    if (waited.index() == 1) co_return std::unexpected(std::string("Whisper took too long"));
    auto& answer = std::get<0>(waited);
    if (!answer) co_return std::unexpected(std::string("Whisper closed"));
    if (!*answer) co_return std::unexpected(std::move(answer->error()));
    const json::value& piece = **answer;
    if (json_true(piece, "skipped")) co_return std::unexpected(std::string("skipped"));
    HeardPiece heard;
    if (const json::string* text = json_text(piece, "text"))
        heard.text = std::string(trim_unicode_whitespace(std::string_view(*text)));
    if (auto ms = json_unsigned(json_member(piece, "ms"))) heard.ms = *ms;
    co_return heard;
}

void stop_whisper_helper(Voice& voice) {
    WhisperHelper taken;
    {
        std::lock_guard guard(voice.helper_lock);
        taken = std::exchange(voice.helper, nullptr);
    }
}

void stop_whisper_when_idle(const std::shared_ptr<Voice>& voice) {
    const std::uint64_t turn = voice->turn.load();
    voice->runtime.spawn("whisper idle stop", [voice, turn]() -> asio::awaitable<void> {
        co_await sleep_for(voice->limits.idle_wait);
        if (voice->turn.load() == turn && !voice->listening.load()) stop_whisper_helper(*voice);
    });
}

void set_listen_sink(Voice& voice, VoiceSink sink) {
    std::lock_guard guard(voice.listen_sink->lock);
    voice.listen_sink->sink = std::move(sink);
}

void send_line(const WhisperHelper& helper, const json::value& value) {
    // A helper that takes no more lines has ended: its waiting pieces then close or time out.
    if (helper) (void)helper->send_line(write_json(value));
}

}  // namespace qv
