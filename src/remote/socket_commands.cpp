#include "remote/socket_commands.h"

#include "answer/answer_runner.h"
#include "answer/engine_dispatch.h"
#include "browser/url.h"
#include "browser/web_pictures.h"
#include "core/app.h"
#include "core/attachments.h"
#include "core/chat_records.h"
#include "core/usage_book.h"
#include "library/library_texts.h"
#include "library/mac_library.h"
#include "library/mac_listing.h"
#include "library/open_chat.h"
#include "library/resume.h"
#include "library/resume_links.h"
#include "library/shelf.h"
#include "models/model_groups.h"
#include "models/router.h"
#include "remote/device_server.h"
#include "remote/device_view.h"
#include "sync/sync.h"
#include "team/copies.h"
#include "tools/approval.h"
#include "tools/files_state.h"
#include "tools/pictures.h"
#include "tools/recent_folders.h"
#include "tools/undo.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "util/linux_words.h"
#include "util/runtime.h"
#include "voice/voice_typing.h"
#include "voice/whisper_helper.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace qv {

namespace {

using Answer = std::expected<json::value, std::string>;

constexpr std::string_view kToolsNotReady = "The file tools are not ready yet";

// Names a device is refused, since they only make sense at the computer.
struct Refusal {
    std::string_view name;
    std::string_view text;
};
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

std::optional<std::string_view> refusal_of(std::string_view cmd) {
    for (const auto& refused : kRefused)
        if (refused.name == cmd) return refused.text;
    if (cmd.starts_with(kRefusedPrefix)) return linux_words::kOnlyOnComputer;
    return std::nullopt;
}

// One device command: its arguments by name, and what it reaches the program through.
struct Call {
    std::shared_ptr<RemoteState> remote;
    std::uint64_t connection = 0;
    json::value args;
    // Read once before dispatch: a text is the chat's folder.
    std::optional<std::string> folder;

    const json::value* value(std::string_view key) const {
        const auto* object = args.if_object();
        return object ? object->if_contains(key) : nullptr;
    }
    // A missing or non-text argument is the empty text.
    std::string text(std::string_view key) const {
        const auto* found = value(key);
        return found && found->is_string() ? std::string(found->get_string()) : std::string();
    }
    // A missing argument reads as null.
    json::value any(std::string_view key) const {
        const auto* found = value(key);
        return found ? *found : json::value(nullptr);
    }
    AppContext* context() const { return remote->app; }
    std::shared_ptr<App> chats() const { return remote->app ? remote->app->state<App>() : nullptr; }
};

using Handler = asio::awaitable<Answer> (*)(Call&);

std::string starting() { return std::string(kStillStarting); }

// ---- Chats, models and answers ----

asio::awaitable<Answer> load(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    emit_to_main(*call.context(), "remote", json::object{{"what", "joined"}});
    RemoteState& remote = *call.remote;
    auto gather = [&remote, app]() {
        Store& store = *app->store;
        DeviceViewCopy view = device_view_for_load(remote);
        json::array waiting;
        {
            std::lock_guard guard(remote.waiting_cards_lock);
            for (const auto& [id, kept] : remote.waiting_cards) waiting.push_back(kept.card);
        }
        json::object answer;
        answer["chats"] = std::move(view.chats);
        answer["live"] = std::move(view.live);
        answer["waiting"] = std::move(waiting);
        answer["settings"] = json::object{{"last", read_setting(store, "last").value_or(nullptr)}};
        answer["models"] = read_models_file(*app);
        answer["claudeKey"] = claude_on_key(store);
        answer["folders"] = recent_folder_list(read_setting(store, "folders"));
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
    auto rows = [app] { return json::value(route_choices(read_models_file(*app))); };
    co_return co_await call.context()->runtime().run_blocking(std::move(rows));
}

asio::awaitable<Answer> choose(Call& call) {
    auto app = call.chats();
    if (!app || !app->engine_state || !call.context()) co_return std::unexpected(starting());
    auto messages = read_json<std::vector<Message>>(call.any("messages"));
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    auto check = [app, folder = call.folder] {
        auto checked = check_picked_folder(*app->store, folder);
        return std::make_pair(std::move(checked), read_models_file(*app));
    };
    auto [checked, groups] = co_await call.context()->runtime().run_blocking(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto routing = route_message(app->engine_state, std::move(*messages), std::move(*checked), std::move(groups));
    auto choice = co_await std::move(routing);
    if (!choice) co_return std::unexpected(std::move(choice.error()));
    co_return json::value(std::move(*choice));
}

asio::awaitable<Answer> warm(Call& call) {
    auto app = call.chats();
    if (!app || !app->engine_state || !call.context()) co_return std::unexpected(starting());
    auto pick = read_json<Pick>(call.any("pick"));
    if (!pick) co_return std::unexpected(std::move(pick.error()));
    auto check = [app, folder = call.folder] { return check_picked_folder(*app->store, folder); };
    auto checked = co_await call.context()->runtime().run_blocking(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto warming = warm_engine(app->engine_state, call.text("pane"), std::move(*pick), std::move(*checked));
    co_await std::move(warming);
    co_return json::value(nullptr);
}

// These serve the chats of this computer. A chat whose answer runs on
// another computer is stopped, decided, diffed, undone and dropped there
// once such chats exist; until then they answer as the desktop does.
asio::awaitable<Answer> stop(Call& call) {
    auto app = call.chats();
    const std::string pane = call.text("pane");
    if (app) stop_pane_answer(*app, pane);
    if (call.context()) emit_to_main(*call.context(), "remote", json::object{{"what", "stop"}, {"pane", pane}});
    co_return json::value(nullptr);
}

asio::awaitable<Answer> decide(Call& call) {
    auto app = call.chats();
    if (app && app->files_state) answer_waiting_card(*app->files_state, call.text("id"), call.text("answer"));
    co_return json::value(nullptr);
}

asio::awaitable<Answer> diff(Call& call) {
    auto app = call.chats();
    if (!app || !app->files_state || !call.context()) co_return std::unexpected(std::string(kToolsNotReady));
    auto read = [undo_dir = app->files_state->undo_dir, id = call.text("id")] { return read_undo_note(undo_dir, id); };
    auto note = co_await call.context()->runtime().run_blocking(std::move(read));
    if (!note) co_return std::unexpected(std::move(note.error()));
    const json::value* found = note->if_contains("diff");
    co_return found ? *found : json::value(nullptr);
}

asio::awaitable<Answer> undo(Call& call) {
    auto app = call.chats();
    if (!app || !app->files_state || !call.context()) co_return std::unexpected(std::string(kToolsNotReady));
    auto work = [files = app->files_state, id = call.text("id")] {
        return undo_change(files->undo_dir, id, files->move_to_trash);
    };
    auto undone = co_await call.context()->runtime().run_blocking(std::move(work));
    if (!undone) co_return std::unexpected(std::move(undone.error()));
    co_return json::value(nullptr);
}

// The persona's state of the pane stays: only the device closed it.
asio::awaitable<Answer> drop_pane(Call& call) {
    if (auto app = call.chats()) drop_resume_link(*app, call.text("pane"));
    co_return json::value(nullptr);
}

asio::awaitable<Answer> waiting_card(Call& call) {
    co_return waiting_card_record(*call.remote, call.text("id"));
}

// ---- Pictures ----

asio::awaitable<Answer> pasted(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    json::object record{{"name", "Pasted picture"}, {"mime", call.text("mime")}, {"data", call.text("data")}};
    auto store = [app, record = json::value(std::move(record))] { return picture_from_json(*app->store, record); };
    auto stored = co_await call.context()->runtime().run_blocking(std::move(store));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return json::value(std::move(*stored));
}

asio::awaitable<Answer> picture(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    auto read = [app, path = call.text("path")]() -> std::optional<std::string> {
        auto real = inside_pictures_dir(*app->store, path);
        if (!real) return std::nullopt;
        auto bytes = read_stored_picture(*real);
        if (!bytes) return std::nullopt;
        return base64_encode(*bytes);
    };
    auto text = co_await call.context()->runtime().run_blocking(std::move(read));
    if (!text) co_return std::unexpected(std::string(kStoredPictureGoneText));
    co_return json::value(std::move(*text));
}

asio::awaitable<Answer> find_picture(Call& call) {
    auto app = call.chats();
    if (!app || !call.context()) co_return std::unexpected(starting());
    Runtime& runtime = call.context()->runtime();
    const std::string address = call.text("address");
    if (is_web_address(address)) {
        auto read_rule = [store = app->store] { return retailer_rule(*store); };
        auto retailer = co_await runtime.run_blocking(std::move(read_rule));
        auto finding = find_picture_body(runtime, address, std::move(retailer));
        auto found = co_await std::move(finding);
        if (!found) co_return std::unexpected(std::move(found.error()));
        auto store = [app, found = std::move(*found)] { return store_picture(*app->store, "", found.mime, found.bytes); };
        auto stored = co_await runtime.run_blocking(std::move(store));
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        co_return json::value(std::move(*stored));
    }
    // A chat without a folder has no file to read, as in the desktop's own call.
    if (!call.folder || call.folder->empty()) co_return std::unexpected(std::string(kNoChatFolderText));
    auto read = [app, folder = call.folder, address]() -> std::expected<json::object, std::string> {
        auto root = check_picked_folder(*app->store, folder);
        if (!root) return std::unexpected(std::move(root.error()));
        if (!*root) return std::unexpected(std::string(kNoChatFolderText));
        auto found = read_picture(**root, address);
        if (!found) return std::unexpected(std::move(found.error()));
        return store_picture(*app->store, found->shown, found->mime, found->bytes);
    };
    auto stored = co_await runtime.run_blocking(std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return json::value(std::move(*stored));
}

// ---- Other computers ----

asio::awaitable<Answer> far_list(Call& call) {
    if (!call.remote->sync) co_return std::unexpected(starting());
    co_return far_choices(*call.remote->sync);
}

// Their bodies come with chats that work on another computer; until then
// this computer answers as one that does not know them.
asio::awaitable<Answer> far_not_yet(Call&) {
    co_return std::unexpected(std::string(linux_words::kComputerDoesNotKnow));
}

asio::awaitable<Answer> newer(Call&) { co_return json::value(false); }

// ---- Voice typing ----

asio::awaitable<Answer> voice_start(Call& call) {
    auto voice = call.context() ? call.context()->state<Voice>() : nullptr;
    if (!voice) co_return std::unexpected(starting());
    auto owner = set_voice_owner(call.remote, true, call.connection);
    auto starting_turn = start_remote_voice_session(*voice, std::move(owner));
    auto turn = co_await std::move(starting_turn);
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    co_return json::value(*turn);
}

asio::awaitable<Answer> voice_hear(Call& call) {
    auto voice = call.context() ? call.context()->state<Voice>() : nullptr;
    if (voice && voice_owned_by(*call.remote, call.connection)) voice_send_audio(*voice, call.text("audio"));
    co_return json::value(nullptr);
}

asio::awaitable<Answer> voice_end(Call& call) {
    auto voice = call.context() ? call.context()->state<Voice>() : nullptr;
    if (voice && voice_owned_by(*call.remote, call.connection)) voice_end_turn(voice);
    co_return json::value(nullptr);
}

// ---- The chat library ----

std::shared_ptr<EngineState> engines_of(const Call& call) {
    auto app = call.chats();
    return app ? app->engine_state : nullptr;
}

asio::awaitable<Answer> shelf(Call& call) {
    auto engines = engines_of(call);
    if (!engines || !call.context()) co_return std::unexpected(starting());
    const std::string kind = call.text("kind");
    auto listing = list_app_chats(engines, kind);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    auto keep = [store = call.chats()->store, &kind, &listed] {
        return update_store_file(*store, "shelf", [&](json::object& kept) { kept[kind] = *listed; });
    };
    auto kept = co_await call.context()->runtime().run_blocking(std::move(keep));
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    co_return json::value(std::move(*listed));
}

asio::awaitable<Answer> macs(Call& call) {
    if (!call.context()) co_return std::unexpected(starting());
    // The ssh configuration is read afresh each time.
    auto read = [] {
        json::array listed;
        for (const auto& mac : list_macs()) listed.push_back(json::object{{"id", mac.host}, {"name", mac.name}});
        return json::value(std::move(listed));
    };
    co_return co_await call.context()->runtime().run_blocking(std::move(read));
}

asio::awaitable<Answer> mac_shelf(Call& call) {
    auto listing = list_mac_chats(call.text("host"));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return json::value(std::move(*listed));
}

// `want` when it is a whole number of at least 0, else the usual page.
std::uint64_t wanted(const json::value* want) {
    if (!want) return kDeviceChatMessages;
    if (want->is_uint64()) return want->get_uint64();
    if (want->is_int64()) return want->get_int64() >= 0 ? static_cast<std::uint64_t>(want->get_int64()) : kDeviceChatMessages;
    if (want->is_double()) {
        const double d = want->get_double();
        if (std::isfinite(d) && d >= 0 && d == std::floor(d) && d < 18446744073709551616.0)
            return static_cast<std::uint64_t>(d);
    }
    return kDeviceChatMessages;
}

asio::awaitable<Answer> open_chat(Call& call) {
    auto engines = engines_of(call);
    if (!engines) co_return std::unexpected(starting());
    auto reading = read_app_chat(engines, call.text("kind"), call.text("id"), wanted(call.value("want")));
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return json::value(std::move(*read));
}

asio::awaitable<Answer> chat_stamp(Call& call) {
    auto engines = engines_of(call);
    if (!engines) co_return std::unexpected(starting());
    auto stamping = app_chat_stamp(engines, call.text("kind"), call.text("id"));
    auto stamp = co_await std::move(stamping);
    if (!stamp) co_return std::unexpected(std::move(stamp.error()));
    co_return json::value(std::move(*stamp));
}

asio::awaitable<Answer> resume_link(Call& call) {
    auto engines = engines_of(call);
    if (!engines) co_return std::unexpected(starting());
    auto checking = check_resume_link(engines, call.text("pane"), call.text("kind"), call.text("id"));
    co_return json::value(co_await std::move(checking));
}

asio::awaitable<Answer> chat_folder(Call& call) {
    auto engines = engines_of(call);
    if (!engines || !call.context()) co_return std::unexpected(starting());
    auto finding = app_chat_folder(engines, call.text("kind"), call.text("id"));
    auto folder = co_await std::move(finding);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto remember = [store = call.chats()->store, path = std::move(*folder)] { return remember_folder(*store, path); };
    auto remembered = co_await call.context()->runtime().run_blocking(std::move(remember));
    if (!remembered) co_return std::unexpected(std::move(remembered.error()));
    co_return json::value(std::move(*remembered));
}

struct Row {
    std::string_view name;
    Handler handler;
};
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
    {"far_look", far_not_yet},
    {"far_picture", far_not_yet},
    {"newer", newer},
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

// The object without `key`, the other members in their order.
json::object without(const json::object& object, std::string_view key) {
    json::object kept;
    for (const auto& member : object)
        if (member.key() != key) kept.emplace(member.key(), member.value());
    return kept;
}

// Full access is switched on at the computer only: a chat of the device
// that asks for it where the view's copy does not has the copy's mode put
// back (none for a chat the view lacks). True when the chat was changed.
bool keep_approval_mode(RemoteState& remote, json::value& chat) {
    auto* object = chat.if_object();
    if (!object) return false;
    const auto* approve = object->if_contains("approve");
    if (!approve || !approve->is_string() || approve->get_string() != "full") return false;
    const auto* id = object->if_contains("id");
    if (!id || !id->is_string()) return false;
    const json::value copy = device_view_chat(remote, id->get_string());
    const auto* kept = copy.is_object() ? copy.get_object().if_contains("approve") : nullptr;
    if (kept && kept->is_string() && kept->get_string() == "full") return false;
    if (kept) (*object)["approve"] = *kept;
    else *object = without(*object, "approve");
    return true;
}

// Queues one event on a single connection; nothing when it has ended.
void push_to_connection(RemoteState& remote, std::uint64_t connection, std::string_view name,
                        const json::value& value) {
    const std::string frame = socket_event_frame(name, value);
    std::lock_guard guard(remote.device_sockets_lock);
    auto found = remote.device_sockets.find(connection);
    if (found != remote.device_sockets.end() && found->second.send) (void)found->second.send(frame);
}

// Merges a device's delta and hands it to the main window and the other
// devices; the sender gets back the chats whose approval mode was put back.
void pass_device_delta(RemoteState& remote, std::uint64_t connection, const json::value& delta,
                       const json::array& put_back) {
    apply_chat_delta(remote, delta, false);
    if (remote.app) emit_to_main(*remote.app, "remote-chats", delta);
    push_socket_event(remote, "sync", delta, connection);
    if (!put_back.empty()) push_to_connection(remote, connection, "sync", json::object{{"chats", put_back}});
}

}  // namespace

bool is_web_address(std::string_view text) {
    auto url = parse_url(text);
    return url && (url->scheme == "http" || url->scheme == "https");
}

asio::awaitable<std::expected<json::value, std::string>> remote_socket_command(std::shared_ptr<RemoteState> remote,
                                                                                std::uint64_t connection,
                                                                                std::string cmd, json::value args) {
    if (auto refused = refusal_of(cmd)) co_return std::unexpected(std::string(*refused));
    const Row* row = nullptr;
    for (const auto& candidate : kRows)
        if (candidate.name == cmd) row = &candidate;
    if (!row || !remote) co_return std::unexpected(std::string(linux_words::kComputerDoesNotKnow));
    Call call{.remote = std::move(remote), .connection = connection, .args = std::move(args), .folder = std::nullopt};
    if (const auto* folder = call.value("folder"); folder && folder->is_string())
        call.folder = std::string(folder->get_string());
    auto answering = row->handler(call);
    co_return co_await std::move(answering);
}

std::expected<json::value, std::string> socket_run(RemoteState& remote, std::uint64_t connection,
                                                   const json::value& args) {
    const auto* object = args.if_object();
    const json::value* given = object ? object->if_contains("chat") : nullptr;
    const json::object* chat_object = given ? given->if_object() : nullptr;
    const json::value* id = chat_object ? chat_object->if_contains("id") : nullptr;
    const json::value* panes = chat_object ? chat_object->if_contains("panes") : nullptr;
    if (!id || !id->is_string() || !panes || !panes->is_array() || panes->get_array().empty())
        return std::unexpected(std::string(kChatNotCompleteText));
    const std::string chat_id(id->get_string());
    json::value chat = *given;
    json::array put_back;
    if (keep_approval_mode(remote, chat)) put_back.push_back(chat);
    pass_device_delta(remote, connection, json::object{{"chats", json::array{std::move(chat)}}}, put_back);

    const json::value* use_key = object->if_contains("useKey");
    const bool on_key = use_key && use_key->is_bool() && use_key->get_bool();
    if (remote.app)
        emit_to_main(*remote.app, "remote", json::object{{"what", "run"}, {"chat", chat_id}, {"useKey", on_key}});
    return json::value(nullptr);
}

std::expected<json::value, std::string> socket_sync(RemoteState& remote, std::uint64_t connection,
                                                    const json::value& args) {
    const auto* object = args.if_object();
    const json::value* given = object ? object->if_contains("delta") : nullptr;
    json::value delta = given ? *given : json::value(nullptr);
    json::array put_back;
    if (auto* fields = delta.if_object()) {
        // Only the computer's window says which chats are answering.
        if (fields->contains("live")) *fields = without(*fields, "live");
        if (auto* chats = fields->if_contains("chats"); chats && chats->is_array())
            for (auto& chat : chats->get_array())
                if (keep_approval_mode(remote, chat)) put_back.push_back(chat);
    }
    pass_device_delta(remote, connection, delta, put_back);
    return json::value(nullptr);
}

}  // namespace qv
