/*
 * Answers the commands a paired device sends over its socket. remote_socket_command turns down the
 * names reserved for the computer, finds the handler in kRows, packs the arguments into a Call and
 * awaits the handler, which gives a JSON value or one sentence of error text. Handlers with file
 * work of their own pass it to run_blocking and resume with the result. socket_run and socket_sync
 * stand outside the table and share pass_device_delta, which merges a chat change and then spreads
 * it. Everything is reached through one RemoteState, whose app may be null, so handlers test for
 * it before use.
 */
#include "remote/socket_commands.h"

#include "answer/answer_runner.h"
#include "answer/engine_dispatch.h"
#include "apps/skills_registry.h"
#include "browser/find_picture.h"
#include "core/app.h"
#include "core/attachments.h"
#include "core/chat_records.h"
#include "core/usage_book.h"
#include "far/far.h"
#include "far/far_ops.h"
#include "far/far_pictures.h"
#include "library/library_answers.h"
#include "library/library_texts.h"
#include "library/resume.h"
#include "models/model_groups.h"
#include "models/router.h"
#include "platform/user_name.h"
#include "remote/device_server.h"
#include "remote/device_view.h"
#include "sync/sync.h"
#include "team/copies.h"
#include "team/picked_folder_calls.h"
#include "tools/approval.h"
#include "tools/change_answers.h"
#include "tools/files_state.h"
#include "tools/pictures.h"
#include "tools/recent_folders.h"
#include "util/base64.h"
#include "util/json_member.h"
#include "util/json_read.h"
#include "util/linux_words.h"
#include "util/runtime.h"
#include "voice/voice_typing.h"
#include "voice/whisper_helper.h"

#include <utility>
#include <vector>

namespace qv {

namespace {

using Answer = std::expected<json::value, std::string>;

// Names a device is refused, since they only make sense at the computer.
struct Refusal {
    std::string_view name;
    std::string_view text;
};
// Checked before kRows, so a name listed here stays refused even if a handler row is added for it.
constexpr Refusal kRefused[] = {
    {"ask", linux_words::kAnswersRunHere},
    {"folder", linux_words::kFoldersPickedHere},
    {"save", linux_words::kOnlyOnComputer},
    {"burn", linux_words::kOnlyOnComputer},
    {"usage", linux_words::kOnlyOnComputer},
    {"restart", linux_words::kOnlyOnComputer},
    {"key_save", linux_words::kOnlyOnComputer},
    {"key_remove", linux_words::kOnlyOnComputer},
    {"claude_key", linux_words::kOnlyOnComputer},
    {"plan_usage", linux_words::kOnlyOnComputer},
    {"backup", linux_words::kOnlyOnComputer},
    {"save_picture", linux_words::kOnlyOnComputer},
    {"add_files", linux_words::kOnlyOnComputer},
};
// Every remote access command (the switch, codes, devices) stays at the computer.
constexpr std::string_view kRefusedPrefix = "remote";

// Whole names are tried before the prefix, so a listed name keeps its own sentence. "folder" gets
// kFoldersPickedHere, a name such as "remote_x" gets kOnlyOnComputer through the prefix, and
// "models" gets nothing and goes on to the table. A new command for devices must therefore not
// start with "remote".
std::optional<std::string_view> refusal_of(std::string_view cmd) {
    for (const auto& refused : kRefused)
        if (refused.name == cmd) return refused.text;
    if (cmd.starts_with(kRefusedPrefix)) return linux_words::kOnlyOnComputer;
    return std::nullopt;
}

// One device command: its arguments by name, and what it reaches the program through.
struct Call {
    // Shared ownership keeps the state alive while a handler is suspended.
    std::shared_ptr<RemoteState> remote;
    // The asking connection, which the voice handlers use to tell the owner of a turn from other
    // devices.
    std::uint64_t connection = 0;
    json::value args;
    // Read once before dispatch: a text is the chat's folder.
    std::optional<std::string> folder;

    // May be null, so callers test the pointer or hand it to a function that takes one, as
    // `wanted` does.
    const json::value* value(std::string_view key) const { return json_member(args, key); }
    // A missing or non-text argument is the empty text.
    std::string text(std::string_view key) const { return std::string(json_text_or_empty(args, key)); }
    // A missing argument reads as null.
    json::value any(std::string_view key) const { return json_copy(args, key); }
    AppContext* context() const { return remote->app; }
    // Null in two cases, no app at all or an app without its App state, so a single test covers
    // both.
    std::shared_ptr<App> chats() const { return remote->app ? remote->app->state<App>() : nullptr; }
};

using Handler = asio::awaitable<Answer> (*)(Call&);

// Returns an owned string because the error side of Answer is a std::string, not a view.
std::string starting() { return std::string(kStillStarting); }

// ---- Chats, models and answers ----

asio::awaitable<Answer> load(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    // Sent before the gathering starts, so the main window hears of the device even if building
    // the answer takes long.
    emit_to_main(*call.context(), "remote", json::object{{"what", "joined"}});
    RemoteState& remote = *call.remote;
    // `remote` can be captured by reference because the Call holds the shared pointer while this
    // handler is awaited; `app` is captured by value and keeps itself alive.
    auto gather = [&remote, app]() {
        Store& store = *app->store;
        DeviceViewCopy view = device_view_for_load(remote);
        json::array waiting;
        {
            // The cards are copied inside this small scope so that the file reads below run
            // without the lock.
            std::lock_guard guard(remote.waiting_cards_lock);
            for (const auto& [id, kept] : remote.waiting_cards) waiting.push_back(kept.card);
        }
        json::object answer;
        answer["chats"] = std::move(view.chats);
        answer["live"] = std::move(view.live);
        answer["waiting"] = std::move(waiting);
        // Settings that cannot be read count as null and the rest of the answer is still built. Of
        // the settings themselves only `last` goes out as it is; `claudeKey` and `folders` are
        // worked out from the same copy.
        const json::value settings = read_store_file_locked(store, "settings").value_or(nullptr);
        answer["settings"] = json::object{{"last", json_copy(settings, "last")}};
        answer["models"] = read_models_file(*app);
        answer["claudeKey"] = claude_on_key(store, settings);
        answer["folders"] = recent_folder_list(json_copy(settings, "folders"));
        // A missing shelf becomes an empty object, not null, so the page can look up members
        // either way.
        answer["shelf"] = read_store_file_locked(store, "shelf").value_or(json::object());
        return json::value(std::move(answer));
    };
    co_return co_await call.context()->runtime().run_blocking(std::move(gather));
}

asio::awaitable<Answer> models(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    // Named first: g++ 12 frees a lambda's captures twice inside a co_await.
    auto read = [app] { return read_models_file(*app); };
    co_return co_await call.context()->runtime().run_blocking(std::move(read));
}

asio::awaitable<Answer> routes(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    // The same file as `models` reads, turned into the rows of route_choices on the blocking
    // thread as well.
    auto rows = [app] { return json::value(route_choices(read_models_file(*app))); };
    co_return co_await call.context()->runtime().run_blocking(std::move(rows));
}

asio::awaitable<Answer> choose(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    // A missing argument arrives here as null and goes through the same parse as a malformed one;
    // a parse error's text becomes the device's answer.
    auto messages = read_json<std::vector<Message>>(call.any("messages"));
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    auto choosing = choose_for_folder(std::move(app), call.context()->runtime(), std::move(*messages), call.folder);
    co_return co_await std::move(choosing);
}

asio::awaitable<Answer> warm(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    // Parsed before anything is warmed, so a pick that does not parse changes nothing.
    auto pick = read_json<Pick>(call.any("pick"));
    if (!pick) co_return std::unexpected(std::move(pick.error()));
    auto warming = warm_for_folder(std::move(app), call.context()->runtime(), call.text("pane"), std::move(*pick),
                                   call.folder);
    co_return co_await std::move(warming);
}

// A chat whose answer runs on another computer is stopped, decided,
// diffed, undone and dropped there, as from the desktop.
asio::awaitable<Answer> stop(Call& call) {
    const std::string pane = call.text("pane");
    // The pane is stopped first and the window told after. Without an app both steps are skipped
    // and the device still gets null, so null here does not prove that something was stopped.
    if (call.context()) stop_pane_anywhere(*call.context(), pane);
    if (call.context()) emit_to_main(*call.context(), "remote", json::object{{"what", "stop"}, {"pane", pane}});
    co_return json::value(nullptr);
}

asio::awaitable<Answer> decide(Call& call) {
    // No outcome is reported back: the answer is null even when there is no app to decide in.
    if (call.context()) far_decide_local(*call.context(), call.text("id"), call.text("answer"));
    co_return json::value(nullptr);
}

// Stricter than the check of the other handlers, since the App must also have its files_state. A
// true result lets `diff` and `undo` dereference context() without a test of their own.
bool tools_ready(const Call& call) {
    auto app = call.chats();
    return app && call.context() && app->files_state;
}

asio::awaitable<Answer> diff(Call& call) {
    if (!tools_ready(call)) co_return std::unexpected(std::string(kToolsNotReady));
    auto reading = far_diff(*call.context(), call.text("id"));
    co_return co_await std::move(reading);
}

asio::awaitable<Answer> undo(Call& call) {
    if (!tools_ready(call)) co_return std::unexpected(std::string(kToolsNotReady));
    auto undoing = far_undo(*call.context(), call.text("id"));
    co_return co_await std::move(undoing);
}

// The persona's state of the pane stays: only the device closed it.
asio::awaitable<Answer> drop_pane(Call& call) {
    // The two removals are independent: the far side needs only the context, the resume link needs
    // the App, and either is skipped when its part is absent.
    if (call.context()) far_drop_local(*call.context(), call.text("pane"));
    if (auto app = call.chats()) drop_resume_link(*app, call.text("pane"));
    co_return json::value(nullptr);
}

asio::awaitable<Answer> waiting_card(Call& call) {
    // The state can be dereferenced without a test because remote_socket_command has already
    // turned down a null one.
    co_return waiting_card_record(*call.remote, call.text("id"));
}

// ---- Pictures ----

asio::awaitable<Answer> pasted(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    // Only `mime` and `data` come from the device; the name is fixed here, and one sent along is
    // ignored.
    json::object record{{"name", "Pasted picture"}, {"mime", call.text("mime")}, {"data", call.text("data")}};
    // The lambda owns the record and a share of the App, since it runs on another thread after
    // this statement is done.
    auto store = [app, record = json::value(std::move(record))] { return picture_from_json(*app->store, record); };
    auto stored = co_await call.context()->runtime().run_blocking(std::move(store));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return json::value(std::move(*stored));
}

asio::awaitable<Answer> picture(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    // The path is copied into the lambda, and the result is a plain optional: a path outside the
    // pictures folder and a picture that cannot be read both come back as nothing and share one
    // sentence.
    auto read = [app, path = call.text("path")]() -> std::optional<std::string> {
        // The path comes from the device, so it has to resolve inside the pictures folder before a
        // byte is read, and the read then uses the resolved path, not the text as sent.
        auto real = inside_pictures_dir(*app->store, path);
        if (!real) return std::nullopt;
        auto bytes = read_stored_picture(*real);
        if (!bytes) return std::nullopt;
        // JSON text cannot carry raw bytes, hence base64.
        return base64_encode(*bytes);
    };
    auto text = co_await call.context()->runtime().run_blocking(std::move(read));
    if (!text) co_return std::unexpected(std::string(kStoredPictureGoneText));
    co_return json::value(std::move(*text));
}

// A web picture is stored without a name.
asio::awaitable<Answer> find_picture(Call& call) {
    if (!call.context()) co_return std::unexpected(starting());
    auto finding = find_and_store_picture(call.chats(), call.context()->runtime(), call.text("address"), call.folder,
                                          WebPictureName::empty);
    co_return co_await std::move(finding);
}

// ---- Other computers ----

asio::awaitable<Answer> far_list(Call& call) {
    // Needs the sync state only, so this list can be answered without looking at the app.
    if (!call.remote->sync) co_return std::unexpected(starting());
    co_return far_choices(*call.remote->sync);
}

asio::awaitable<Answer> far_look(Call& call) {
    // Null both without an app and without a Far state; either way the device is told that the
    // program is still starting.
    auto far = call.context() ? call.context()->state<Far>() : nullptr;
    if (!far) co_return std::unexpected(starting());
    auto looking = far_look_request(*far, call.text("id"));
    co_return co_await std::move(looking);
}

asio::awaitable<Answer> far_picture(Call& call) {
    auto far = call.context() ? call.context()->state<Far>() : nullptr;
    if (!far) co_return std::unexpected(starting());
    auto finding = far_find(*far, call.text("id"), call.folder, call.text("address"));
    co_return co_await std::move(finding);
}

// A fixed answer whatever the arguments; the parameter exists only to fit the Handler type.
asio::awaitable<Answer> newer(Call&) { co_return json::value(false); }

// ---- What the page shows of the user ----

// The name the sidebar greets; `quiet` as for the computer's own window.
asio::awaitable<Answer> profile(Call& call) {
    // Without an app this is false, so the profile can be answered even during the start.
    const bool test_run = call.context() && call.context()->test_run();
    co_return json::value(json::object{{"name", profile_name()}, {"quiet", test_run}});
}

// The names the message box offers after "/".
asio::awaitable<Answer> skill_names(Call& call) {
    auto registry = call.context() ? call.context()->state<SkillsState>() : nullptr;
    // An empty list instead of an error: a registry that is not there yet just means no names to
    // offer.
    if (!registry) co_return json::value(json::array());
    auto names = [registry] { return json::value(skill_name_list(*registry)); };
    co_return co_await call.context()->runtime().run_blocking(std::move(names));
}

// ---- Voice typing ----

asio::awaitable<Answer> voice_start(Call& call) {
    auto voice = call.context() ? call.context()->state<Voice>() : nullptr;
    if (!voice) co_return std::unexpected(starting());
    // The connection is made the owner before the session starts, so that voice_hear and voice_end
    // from it already pass voice_owned_by when the turn's value reaches the device.
    auto owner = set_voice_owner(call.remote, true, call.connection);
    auto starting_turn = start_remote_voice_session(*voice, std::move(owner));
    auto turn = co_await std::move(starting_turn);
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    co_return json::value(*turn);
}

asio::awaitable<Answer> voice_hear(Call& call) {
    auto voice = call.context() ? call.context()->state<Voice>() : nullptr;
    // Audio from a connection that does not own the turn is dropped without an error, so two
    // devices cannot mix their sound into one turn.
    if (voice && voice_owned_by(*call.remote, call.connection)) voice_send_audio(*voice, call.text("audio"));
    co_return json::value(nullptr);
}

asio::awaitable<Answer> voice_end(Call& call) {
    auto voice = call.context() ? call.context()->state<Voice>() : nullptr;
    // The same ownership test as for audio: another device's end leaves the running turn alone and
    // is still answered null.
    if (voice && voice_owned_by(*call.remote, call.connection)) voice_end_turn(voice);
    co_return json::value(nullptr);
}

// ---- The chat library ----

asio::awaitable<Answer> shelf(Call& call) {
    if (!call.context()) co_return std::unexpected(starting());
    auto answering = shelf_answer(call.chats(), call.context()->runtime(), call.text("kind"));
    co_return co_await std::move(answering);
}

asio::awaitable<Answer> macs(Call& call) {
    if (!call.context()) co_return std::unexpected(starting());
    // A plain function without captures can be passed directly, so no named lambda is needed here.
    co_return co_await call.context()->runtime().run_blocking(mac_choices);
}

asio::awaitable<Answer> mac_shelf(Call& call) {
    // Takes nothing but the host's name, so there is no app or runtime to test for.
    auto answering = mac_shelf_answer(call.text("host"));
    co_return co_await std::move(answering);
}

// `want` when it is a whole number of at least 0, else the usual page.
std::uint64_t wanted(const json::value* want) {
    // With `want` 120 the result is 120 and with 0 it is 0; with -3, 2.5 or no `want` at all it is
    // kDeviceChatMessages, 40.
    return json_whole_number(want).value_or(kDeviceChatMessages);
}

asio::awaitable<Answer> open_chat(Call& call) {
    auto answering = open_chat_answer(call.chats(), call.text("kind"), call.text("id"), wanted(call.value("want")));
    co_return co_await std::move(answering);
}

asio::awaitable<Answer> chat_stamp(Call& call) {
    auto answering = chat_stamp_answer(call.chats(), call.text("kind"), call.text("id"));
    co_return co_await std::move(answering);
}

asio::awaitable<Answer> resume_link(Call& call) {
    auto answering = resume_link_answer(call.chats(), call.text("pane"), call.text("kind"), call.text("id"));
    co_return co_await std::move(answering);
}

asio::awaitable<Answer> chat_folder(Call& call) {
    // The runtime is needed here, hence the test that the three handlers above do without.
    if (!call.context()) co_return std::unexpected(starting());
    auto answering = chat_folder_answer(call.chats(), call.context()->runtime(), call.text("kind"), call.text("id"));
    co_return co_await std::move(answering);
}

struct Row {
    std::string_view name;
    Handler handler;
};
// The names are the wire format, so renaming one breaks the pages that send it. "run" and "sync"
// have no row: sent through remote_socket_command they would be answered as unknown.
const Row kRows[] = {
    {"load", load},
    {"models", models},
    {"routes", routes},
    {"choose", choose},
    {"warm", warm},
    {"stop", stop},
    {"decide", decide},
    {"waiting_card", waiting_card},
    {"diff", diff},
    {"undo", undo},
    {"drop_pane", drop_pane},
    {"pasted", pasted},
    {"picture", picture},
    {"find_picture", find_picture},
    {"far_list", far_list},
    {"far_look", far_look},
    {"far_picture", far_picture},
    {"newer", newer},
    {"profile", profile},
    {"skill_names", skill_names},
    {"voice_start", voice_start},
    {"voice_hear", voice_hear},
    {"voice_end", voice_end},
    {"shelf", shelf},
    {"macs", macs},
    {"mac_shelf", mac_shelf},
    {"open_chat", open_chat},
    {"chat_stamp", chat_stamp},
    {"resume_link", resume_link},
    {"chat_folder", chat_folder},
};

// ---- "run" and "sync" ----

// Merges a device's delta and hands it to the main window and the other
// devices; the sender gets back the chats whose approval mode was put back.
// Only a page's own catch-up drops every chat it was not given (`full`) or
// takes cards' changes (`waiting`): from a device either would reach every
// chat and every card on the computer.
void pass_device_delta(RemoteState& remote, std::uint64_t connection, json::value delta) {
    // Both members are erased before anything else sees the delta, so the merge, the window and
    // the other devices work from the same trimmed change. stable_erase keeps the order of the
    // remaining members. A delta that is not an object has nothing to erase.
    if (auto* fields = delta.if_object()) {
        fields->stable_erase("full");
        fields->stable_erase("waiting");
    }
    // The merge comes before the two announcements, so whoever reads the device view on hearing of
    // the change finds it there already.
    const json::array put_back = apply_device_delta(remote, delta);
    if (remote.app) emit_to_main(*remote.app, "remote-chats", delta);
    push_socket_event(remote, "sync", delta, connection);
    // The sender is left out of the push above, so this is its only word of a correction: with one
    // chat put back it receives that chat under `chats`, with none it receives nothing.
    if (!put_back.empty()) push_to_connection(remote, connection, "sync", json::object{{"chats", put_back}});
}

}  // namespace

asio::awaitable<std::expected<json::value, std::string>> remote_socket_command(std::shared_ptr<RemoteState> remote,
                                                                                std::uint64_t connection,
                                                                                std::string cmd, json::value args) {
    // First of all checks, so a reserved name is answered with its own sentence without a table
    // lookup or any use of `remote`.
    if (auto refused = refusal_of(cmd)) co_return std::unexpected(std::string(*refused));
    const Row* row = nullptr;
    // The loop runs to the end without stopping, so of two rows with one name the later would win;
    // keep the names distinct.
    for (const auto& candidate : kRows)
        if (candidate.name == cmd) row = &candidate;
    // From here on `remote` is not null, which the handlers rely on when they dereference it.
    if (!row || !remote) co_return std::unexpected(std::string(linux_words::kComputerDoesNotKnow));
    // The Call lives in this coroutine's frame and handlers hold only a reference to it. That is
    // why the handler is awaited below: handing its awaitable to the caller would leave it with a
    // dangling reference.
    Call call{.remote = std::move(remote), .connection = connection, .args = std::move(args), .folder = std::nullopt};
    // An empty text still counts as a folder value, while null, a number or a missing argument
    // leaves `folder` unset.
    if (const auto* folder = call.value("folder"); folder && folder->is_string())
        call.folder = std::string(folder->get_string());
    auto answering = row->handler(call);
    co_return co_await std::move(answering);
}

std::expected<json::value, std::string> socket_run(RemoteState& remote, std::uint64_t connection,
                                                   const json::value& args) {
    // Each step yields null when the one before it failed or has the wrong type, so the single
    // test below covers the whole chain.
    const auto* object = args.if_object();
    const json::value* given = object ? object->if_contains("chat") : nullptr;
    const json::object* chat_object = given ? given->if_object() : nullptr;
    const json::value* id = chat_object ? chat_object->if_contains("id") : nullptr;
    const json::value* panes = chat_object ? chat_object->if_contains("panes") : nullptr;
    // A chat needs a text `id` and at least one pane: {"id": "c1", "panes": []} is refused, and
    // nothing is merged or announced.
    if (!id || !id->is_string() || !panes || !panes->is_array() || panes->get_array().empty())
        return std::unexpected(std::string(kChatNotCompleteText));
    const std::string chat_id(id->get_string());
    // Merged and sent to the window before the "run" event, so the window already has the chat
    // when it is told to answer it.
    pass_device_delta(remote, connection, json::object{{"chats", json::array{*given}}});

    // Read from the command's arguments, beside `chat`, not from inside the chat.
    const bool on_key = json_true(args, "useKey");
    if (remote.app)
        emit_to_main(*remote.app, "remote", json::object{{"what", "run"}, {"chat", chat_id}, {"useKey", on_key}});
    // Null means the run was passed on; the answer itself is not waited for.
    return json::value(nullptr);
}

std::expected<json::value, std::string> socket_sync(RemoteState& remote, std::uint64_t connection,
                                                    const json::value& args) {
    // Copied because the arguments are const and members are erased from the delta. Without a
    // `delta` the copy is null, and the erasing is skipped.
    json::value delta = json_copy(args, "delta");
    // Only the computer's window says which chats are answering.
    if (auto* fields = delta.if_object()) fields->stable_erase("live");
    pass_device_delta(remote, connection, std::move(delta));
    return json::value(nullptr);
}

}  // namespace qv
