#include "voice/voice_typing.h"

#include "util/json_member.h"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace qv {

namespace {

void install_typing_sink(Voice& voice, VoiceSink sink) {
    // The old sink is let go after the lock, since what it holds may take a while to end.
    VoiceSink old;
    {
        std::lock_guard guard(voice.typing_sink->lock);
        old = std::exchange(voice.typing_sink->sink, std::move(sink));
    }
}

void tell_typing_sink(Voice& voice, json::value value) {
    std::lock_guard guard(voice.typing_sink->lock);
    if (voice.typing_sink->sink) voice.typing_sink->sink(std::move(value));
}

// The steps a turn's start shares between a window and a device, once its sink is in place.
asio::awaitable<std::expected<std::uint64_t, std::string>> open_turn(Voice& voice, std::uint64_t turn) {
    auto starting = start_whisper_helper(voice);
    auto helper = co_await std::move(starting);
    if (!helper) co_return std::unexpected(std::move(helper.error()));
    send_line(*helper, json::object{{"clear", turn}});
    if (whisper_ready(voice)) tell_typing_sink(voice, json::object{{"ready", true}});
    co_return turn;
}

// A line the page must see: the helper's ready, error and closing, and a
// turn's whole text. Any other line is only worth its newest.
bool must_reach_page(const json::value& line) {
    return json_true(line, "ready") || json_true(line, "closed") || json_true(line, "finished") ||
           json_text(line, "error") != nullptr;
}

// The lines of one window's sink, handed to the main thread in one go, so
// that a helper flooding its output cannot post an event a line there: a
// line that need not reach the page replaces such a line still waiting
// behind the others, and at most kMaxWaitingVoiceLines wait.
class FoldedVoiceLines : public std::enable_shared_from_this<FoldedVoiceLines> {
public:
    using Deliver = std::function<void(const json::value&)>;
    FoldedVoiceLines(Shell& shell, Deliver deliver) : m_shell(shell), m_deliver(std::move(deliver)) {}

    void push(json::value line) {
        const bool kept = must_reach_page(line);
        {
            std::lock_guard guard(m_lock);
            if (!kept && !m_waiting.empty() && !m_waiting.back().kept) {
                m_waiting.back().line = std::move(line);
            } else {
                m_waiting.push_back(Waiting{std::move(line), kept});
                if (m_waiting.size() > kMaxWaitingVoiceLines) m_waiting.pop_front();
            }
            if (m_posted) return;
            m_posted = true;
        }
        m_shell.post_to_main([self = shared_from_this()] { self->deliver_waiting(); });
    }

private:
    struct Waiting {
        json::value line;
        bool kept = false;
    };

    void deliver_waiting() {
        std::deque<Waiting> taken;
        {
            std::lock_guard guard(m_lock);
            taken.swap(m_waiting);
            m_posted = false;
        }
        for (const auto& waiting : taken) m_deliver(waiting.line);
    }

    Shell& m_shell;
    const Deliver m_deliver;
    std::mutex m_lock;
    std::deque<Waiting> m_waiting;
    bool m_posted = false;
};

}  // namespace

VoiceSink window_voice_sink(AppContext& app, std::string label, std::weak_ptr<RemoteState> remote) {
    auto folded = std::make_shared<FoldedVoiceLines>(
        app.shell(), [&app, label = std::move(label), remote = std::move(remote)](const json::value& value) {
            if (label == "main") voice_to_devices(remote, value);
            else app.shell().emit_to(label, "voice", value);
        });
    return [folded](json::value value) { folded->push(std::move(value)); };
}

VoiceSink device_voice_sink(std::weak_ptr<RemoteState> remote) {
    return [remote = std::move(remote)](json::value value) { voice_to_devices(remote, value); };
}

asio::awaitable<std::expected<std::uint64_t, std::string>> start_window_voice_session(
    AppContext& app, Voice& voice, const std::shared_ptr<RemoteState>& remote, std::string label) {
    auto owner = set_voice_owner(remote, false, 0);
    if (voice.quiet_talkback) voice.quiet_talkback(kTalkbackQuietMs);
    const std::uint64_t turn = voice.turn.fetch_add(1) + 1;
    install_typing_sink(voice, window_voice_sink(app, std::move(label), std::move(owner)));
    auto opening = open_turn(voice, turn);
    co_return co_await std::move(opening);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> start_remote_voice_session(Voice& voice,
                                                                                        std::weak_ptr<RemoteState> remote) {
    const std::uint64_t turn = voice.turn.fetch_add(1) + 1;
    install_typing_sink(voice, device_voice_sink(std::move(remote)));
    auto opening = open_turn(voice, turn);
    co_return co_await std::move(opening);
}

void voice_send_audio(Voice& voice, std::string_view audio) {
    if (auto helper = current_whisper_helper(voice)) send_line(helper, json::object{{"audio", audio}});
}

void voice_end_turn(const std::shared_ptr<Voice>& voice) {
    if (auto helper = current_whisper_helper(*voice)) send_line(helper, json::object{{"end", true}});
    stop_whisper_when_idle(voice);
}

}  // namespace qv
