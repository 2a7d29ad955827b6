/*
 * Makes one picture for a chat by asking two agents in turn until one delivers. For each agent it
 * lists the models, opens a session of its own, runs one turn under a time limit and then ends
 * that session. The turn's news passes through a sink that keeps just the picture, in a slot
 * shared with the attempt. A kept picture is stored through a second sink that notes its path, and
 * the path is remembered for the pane so that later calls can work from it.
 */
#include "models/picture_maker.h"

#include "agents/codex_events.h"
#include "agents/codex_models.h"
#include "agents/engine_state.h"
#include "agents/rpc_sessions.h"
#include "agents/rpc_turns.h"
#include "core/user_files.h"
#include "models/side_calls.h"
#include "tools/pictures.h"
#include "tools/sessions.h"
#include "util/fd_read.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/test_limits.h"
#include "util/text.h"
#include "util/uuid.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>

namespace qv {

namespace {

struct PictureAgent {
    RpcEngine engine;
    std::string_view company;
    std::string_view word;
};

constexpr std::array<PictureAgent, 2> kPictureAgents{{
    {RpcEngine::Codex, "ChatGPT", "sol"},
    {RpcEngine::Gemini, "Gemini", "neon"},
}};

// Enough of a file to tell a picture by its first bytes.
constexpr std::size_t kPictureHeadBytes = 16;

std::string new_step_id() {
    std::string uuid = new_uuid();
    std::erase(uuid, '-');
    return "draw" + uuid;
}

// An empty entry stands for all pictures remembered for the pane, put in at its place: with p1 and
// p2 remembered, the list "a", "" becomes a, p1, p2. An unknown pane adds nothing.
std::vector<std::string> expand_pictures(EngineState& engines, const std::string& pane,
                                         const std::vector<std::string>& pictures) {
    std::vector<std::string> out;
    for (const auto& picture : pictures) {
        if (!picture.empty()) {
            out.push_back(picture);
            continue;
        }
        std::lock_guard guard(engines.recent_pictures_lock);
        if (auto found = engines.recent_pictures.find(pane); found != engines.recent_pictures.end())
            out.insert(out.end(), found->second.begin(), found->second.end());
    }
    return out;
}

void remember_picture(EngineState& engines, const std::string& pane, std::string path) {
    std::lock_guard guard(engines.recent_pictures_lock);
    engines.recent_pictures[pane].push_back(std::move(path));
}

using TurnResult = std::expected<void, std::string>;

// The side turn raced against its limit; the limit's text when it ran out.
asio::awaitable<TurnResult> limited_turn(RpcAgentRef agent, RpcSessionRef session, Pick pick, TurnInput input,
                                         NewsSink sink) {
    using asio::experimental::awaitable_operators::operator||;
    auto turn = rpc_turn(std::move(agent), std::move(session), std::move(pick), std::move(input), std::move(sink));
    auto timer = sleep_for(picture_turn_limit());
    auto raced = co_await (std::move(turn) || std::move(timer));
    // Index 1 is the timer. Only the wait for the turn is cancelled by then; ask_agent ends the
    // turn itself through cancel_picture_turn.
    if (raced.index() == 1) co_return std::unexpected(std::string(kPictureTooLongText));
    auto& ended = std::get<0>(raced);
    if (!ended) co_return std::unexpected(std::move(ended.error().text));
    co_return TurnResult();
}

// One agent's attempt: a value that carried a picture, or none with the
// failure that becomes the call's last error (none when the turn went well).
struct Attempt {
    std::optional<json::value> picture;
    std::optional<std::string> failure;
};

// Until the session is open a step can simply return its failure; from there on the guard has to
// end the turn. A failed attempt is an ordinary value, so run_picture_maker can go on to the next
// agent.
asio::awaitable<Attempt> ask_agent(EngineState& engines, const PictureAgent& who, const std::string& description,
                                   const std::vector<std::string>& work_pictures) {
    auto agent = get_codex_server(engines, who.engine);
    if (!agent) co_return Attempt{.failure = std::move(agent.error())};
    auto listing = codex_model_list(*agent);
    auto models = co_await std::move(listing);
    if (!models) co_return Attempt{.failure = std::move(models.error())};
    if (models->empty()) co_return Attempt{.failure = std::string(kNoModelText)};
    Pick pick = picture_pick(rpc_engine_text(who.engine), *models, who.word);

    auto opening = rpc_open_session(*agent, RpcOpenRequest{});
    auto opened = co_await std::move(opening);
    if (!opened) co_return Attempt{.failure = std::move(opened.error())};
    RpcAgentRef held_agent = *agent;
    RpcSessionRef session = *opened;
    // Also when the chat's answer is stopped and this call is dropped midway.
    ScopeGuard end_turn([held_agent, session] { cancel_picture_turn(*held_agent, *session); });

    auto read_pictures = [&work_pictures] { return picture_file(work_pictures, kPicturesToAgent); };
    std::vector<PicturePair> pictures = co_await engines.files->runtime.run_blocking(std::move(read_pictures));
    // The braces evaluate from left to right, so `pictures` is tested before it is moved away.
    TurnInput input{picture_turn_text(description, !pictures.empty()), std::move(pictures)};

    auto slot = std::make_shared<PictureSlot>();
    auto turn = limited_turn(held_agent, session, std::move(pick), std::move(input), picture_news_sink(slot));
    TurnResult result = co_await std::move(turn);
    // Dismissed so that the guard does not repeat the cancel below when it goes out of scope.
    end_turn.dismiss();
    cancel_picture_turn(*held_agent, *session);

    Attempt attempt;
    {
        std::lock_guard guard(slot->lock);
        attempt.picture = std::exchange(slot->value, std::nullopt);
    }
    // A picture outweighs a failed turn: one that arrived before the time limit struck still
    // counts. With neither picture nor failure the caller keeps its earlier error.
    if (!attempt.picture && !result) attempt.failure = std::move(result.error());
    co_return attempt;
}

}  // namespace

// News without a "new_picture" object is dropped, and a later picture replaces an earlier one. The
// whole value is kept because run_picture_maker adds to it and passes it on; the as_object calls
// there rely on the checks made here.
NewsSink picture_news_sink(std::shared_ptr<PictureSlot> slot) {
    return [slot = std::move(slot)](json::value value) {
        const auto* object = value.if_object();
        const auto* picture = object ? object->if_contains("new_picture") : nullptr;
        if (!picture || !picture->is_object()) return;
        std::lock_guard guard(slot->lock);
        slot->value = std::move(value);
    };
}

// Each value overwrites the path, with an empty one when it has no "made" path, so the holder
// reflects the latest value only. The path is copied out before the value is moved on, and the
// lock is released before `sink` runs.
NewsSink picture_made_sink(std::shared_ptr<MadePath> made, NewsSink sink) {
    return [made = std::move(made), sink = std::move(sink)](json::value value) {
        std::string path;
        if (const auto* object = value.if_object())
            if (const auto* record = object->if_contains("made"); record && record->is_object())
                if (const auto* text = record->get_object().if_contains("path"); text && text->is_string())
                    path = std::string(text->get_string());
        {
            std::lock_guard guard(made->lock);
            made->path = std::move(path);
        }
        sink(std::move(value));
    };
}

std::vector<PicturePair> picture_file(std::span<const std::string> paths, std::size_t last) {
    // Cut before the files are opened: of five paths with `last` at 3 the final three are tried,
    // and no earlier path makes up for an unreadable one.
    if (paths.size() > last) paths = paths.subspan(paths.size() - last);
    std::vector<PicturePair> found;
    for (const auto& path : paths) {
        // A message names the path: a link or a FIFO in a picture's place is no picture.
        auto file = open_named_file(path);
        if (!file) continue;
        std::string head;
        // A read may return fewer bytes than asked for: 10 and then 6 fill the head. A shorter
        // file ends the loop early and is judged by what it has.
        while (head.size() < kPictureHeadBytes)
            if (append_read(file->get(), head, kPictureHeadBytes - head.size()) <= 0) break;
        if (auto kind = picture_kind(head)) found.emplace_back(path, std::move(*kind));
    }
    return found;
}

// The first id that holds `word` but not "orchestrator" wins: with "sol", the ids
// "sol-orchestrator", "x-sol" and "y-sol" give "x-sol".
Pick picture_pick(std::string_view engine, const json::array& models, std::string_view word) {
    const json::value* chosen = nullptr;
    for (const auto& model : models) {
        const auto* id = model.is_object() ? model.get_object().if_contains("id") : nullptr;
        if (!id || !id->is_string()) continue;
        std::string_view text = id->get_string();
        if (text.find(word) != std::string_view::npos && text.find("orchestrator") == std::string_view::npos) {
            chosen = &model;
            break;
        }
    }
    // Without a match the first entry serves, whatever its id; an empty list leaves the pick with
    // its kind alone.
    if (!chosen && !models.empty()) chosen = &models.front();
    Pick pick{.kind = std::string(engine)};
    if (!chosen || !chosen->is_object()) return pick;
    const auto& entry = chosen->get_object();
    if (const auto* id = entry.if_contains("id"); id && id->is_string()) pick.model = std::string(id->get_string());
    // The level stays unset unless the entry lists "low", so the pick never names a level the
    // model does not offer.
    if (const auto* levels = entry.if_contains("levels"); levels && levels->is_array())
        for (const auto& level : levels->get_array())
            if (level.is_string() && level.get_string() == "low") pick.level = "low";
    return pick;
}

std::string picture_turn_text(std::string_view description, bool with_pictures) {
    return "Make exactly one picture with your built-in picture tool. " +
           std::string(with_pictures ? "Work from the attached pictures. " : "") +
           "Follow this description word for word:\n<<<\n" + std::string(description) +
           "\n>>>\nAnswer with one word when it is there.";
}

void cancel_picture_turn(RpcAgent& agent, RpcSession& session) {
    rpc_cancel_turn(agent, session);
    // Declared outside the lock and kept to the end: it takes over the map's reference, so
    // `session` is still alive at the last line, and if this is the last reference the session
    // dies after the lock is freed.
    RpcSessionRef removed;
    {
        std::lock_guard guard(agent.sessions_lock);
        // Compares the object and not just the id, so another session filed under the same id
        // stays.
        if (auto found = agent.sessions.find(session.id); found != agent.sessions.end() && found->second.get() == &session) {
            removed = std::move(found->second);
            agent.sessions.erase(found);
        }
    }
    if (session.spare_url) drop_tool_session(*agent.files, *session.spare_url);
}

std::chrono::milliseconds picture_turn_limit() {
    return shortened_in_tests("QUORVANE_TEST_PICTURE_LIMIT_MS", kPictureTurnLimit);
}

// The latest failure is the one reported: if the first agent fails with "x" and the second ends
// well without a picture, the result is kPictureNotMadeText followed by "x".
asio::awaitable<std::expected<std::string, std::string>> run_picture_maker(std::shared_ptr<EngineState> engines,
                                                                           std::string pane, std::string description,
                                                                           std::vector<std::string> pictures,
                                                                           NewsSink sink) {
    const std::vector<std::string> work_pictures = expand_pictures(*engines, pane, pictures);
    // One id for the whole call, so the second agent's step and the closing one refer to the step
    // the first agent opened.
    const std::string step_id = new_step_id();
    std::string last_error(kNoPictureCameText);

    for (const auto& who : kPictureAgents) {
        const std::string company(who.company);
        sink(json::object{{"status", "Making the picture with " + company},
                          {"step", json::object{{"id", step_id}, {"kind", "make"}, {"text", "with " + company}}}});
        auto asking = ask_agent(*engines, who, description, work_pictures);
        Attempt attempt = co_await std::move(asking);
        if (!attempt.picture) {
            if (attempt.failure) last_error = std::move(*attempt.failure);
            continue;
        }
        json::object& value = attempt.picture->as_object();
        // The picture and the end of the step travel in one value, so no separate closing step is
        // sent on this path.
        value["step"] = json::object{{"id", step_id}, {"done", true}};
        value["new_picture"].as_object()["name"] = std::string(first_chars(description, kPictureNameChars));
        auto made = std::make_shared<MadePath>();
        NewsSink store = picture_tool_result(engines->files, picture_made_sink(made, sink));
        store(std::move(*attempt.picture));
        // Read right after the store call, so only a "made" record that reached picture_made_sink
        // by then counts. An empty path ends the call with an error, and no other agent is asked.
        std::string path;
        {
            std::lock_guard guard(made->lock);
            path = made->path;
        }
        if (path.empty()) co_return std::unexpected(std::string(kPictureNotOpenText));
        remember_picture(*engines, pane, path);
        co_return path;
    }
    sink(json::object{{"step", json::object{{"id", step_id}, {"done", true}}}});
    co_return std::unexpected(std::string(kPictureNotMadeText) + last_error);
}

asio::awaitable<std::expected<std::string, std::string>> picture_future(std::weak_ptr<EngineState> engines,
                                                                        std::string pane, std::string description,
                                                                        std::vector<std::string> pictures,
                                                                        NewsSink sink) {
    // Runs when the coroutine is first awaited, not when it is called. The strong reference is
    // then handed on and keeps the engines alive while the picture is made.
    auto alive = engines.lock();
    if (!alive) co_return std::unexpected(std::string(kClosingText));
    auto making = run_picture_maker(std::move(alive), std::move(pane), std::move(description), std::move(pictures),
                                    std::move(sink));
    co_return co_await std::move(making);
}

}  // namespace qv
