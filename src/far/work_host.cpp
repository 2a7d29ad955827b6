/*
 * Answers work requests from a paired computer. far_work_route finds the asker from the bearer
 * token, parses the body and passes both to far_host, which picks a handler by the request's word
 * and gets back either JSON or a status with a sentence; the route turns that into the HTTP
 * answer. far_host does not check the asker itself, so it must be given a Peer that accepted_asker
 * let through. Handlers that read files go through Runtime::run_blocking, while the rest run in
 * the coroutine. Requests share the table of hosted runs, and each run's own lock guards the
 * pictures and cards read here.
 */
#include "far/work_host.h"

#include "agents/rpc_turns.h"
#include "core/app.h"
#include "core/app_context.h"
#include "core/attachments.h"
#include "core/store.h"
#include "far/far_cards.h"
#include "far/far_client.h"
#include "library/resume.h"
#include "sync/sync.h"
#include "sync/sync_server.h"
#include "team/copies.h"
#include "tools/approval.h"
#include "tools/change_answers.h"
#include "tools/files_state.h"
#include "tools/pictures.h"
#include "tools/recent_folders.h"
#include "util/base64.h"
#include "util/json_member.h"
#include "util/json_read.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/uuid.h"

#include <boost/beast/http/field.hpp>

#include <filesystem>
#include <utility>

namespace qv {

namespace {

constexpr std::string_view kUnreadableBodyText = "That could not be read";
constexpr std::string_view kNoSuchThingText = "No such thing";
constexpr std::string_view kNotARunText = "That is not a run";
constexpr std::string_view kNotAChatText = "That is not a chat";
constexpr std::string_view kNotAnAnswerText = "That is not an answer";
// One sentence for three cases in host_decide: no such card, a hash that does not match, and no
// files state to answer into.
constexpr std::string_view kCardNotWaitingText =
    "That change is not waiting any more, or it is not the one that was shown. Nothing was done.";
constexpr std::string_view kChangeUnknownText = "That change is not known there any more";

// Copies the text, so callers may pass a view of an error string that is about to go away.
WorkAnswer refused(unsigned status, std::string_view text) {
    return std::unexpected(WorkRefusal{status, std::string(text)});
}

// With here "Desk" and asker "Lap" it starts "Desk does not let Lap do work on it. On Desk, open
// Devices".
std::string work_off_text(std::string_view here, std::string_view asker) {
    std::string text;
    text.append(here).append(" does not let ").append(asker).append(" do work on it. On ").append(here);
    text.append(", open Devices in Quorvane and turn on Do work for ").append(asker).append(".");
    return text;
}

// The asking computer, or the 401 or 403 answer.
std::expected<Peer, ServedResponse> accepted_asker(Far& far, const RequestHeaders& headers) {
    // A missing token and a token no peer has end in the same 401.
    const auto token = bearer_token(headers);
    auto asker = token ? find_peer_by_token(*far.sync, *token) : std::nullopt;
    if (!asker) return std::unexpected(work_error_answer(401, kNotPairedText));
    // Checked only once the peer is known, because the sentence names the asker.
    if (!asker->may.work)
        return std::unexpected(work_error_answer(403, work_off_text(this_device(*far.sync).second, asker->name)));
    return std::move(*asker);
}

// A required field read as T, failing with the reader's own text.
template <class T>
std::expected<T, std::string> read_field(const json::value& body, std::string_view key) {
    const json::value* value = json_member(body, key);
    if (!value) return std::unexpected(missing_field_text(key));
    return read_json<T>(*value);
}

// Whether every picture the messages carry is one of this computer's own
// stored pictures: no other file of the host may reach a model.
bool pictures_are_stored_ones(const Store& store, const std::vector<Message>& messages) {
    return all_attached_paths(messages, [&store](const Attached& attached) {
        return inside_pictures_dir(store, *attached.path).has_value();
    });
}

// Checks every field before start_hosted_run is called, so a refusal from here leaves no run
// behind and no run id recorded.
WorkAnswer host_run(const std::shared_ptr<Far>& far, App& app, const Peer& asker, const json::value& body) {
    const json::string* run = json_text(body, "run");
    const auto run_id = run ? parse_uuid(*run) : std::nullopt;
    if (!run_id) return refused(400, kNotARunText);
    // The first part comes from the accepted peer, not from the body, so two computers using the
    // same pane name get different keys: asker "a1" with pane "p2" gives "far:a1:p2".
    auto pane_key = far_pane_key(asker.id, json_text_or_empty(body, "pane"));
    if (!pane_key) return refused(400, kNotAChatText);
    auto pick = read_field<Pick>(body, "pick");
    if (!pick) return refused(400, pick.error());
    auto messages = read_field<std::vector<Message>>(body, "messages");
    if (!messages) return refused(400, messages.error());
    if (!pictures_are_stored_ones(*app.store, *messages)) return refused(400, kUnusablePictureText);
    HostedAsk ask{.pick = std::move(*pick), .messages = std::move(*messages)};
    ask.use_key = json_true(body, "use_key");
    // Without these fields the defaults of HostedAsk stand: no folder, and "ask" for approve.
    if (const json::string* folder = json_text(body, "folder")) ask.folder = std::string(*folder);
    if (const json::string* approve = json_text(body, "approve")) ask.approve = std::string(*approve);
    return start_hosted_run(far, asker.id, std::move(*run_id), std::move(*pane_key), std::move(ask));
}

// A picture is handed out only when the asker's own run names that exact path and the path also
// lies inside the pictures folder.
WorkAnswer host_picture(Far& far, App& app, const Peer& asker, const json::value& body) {
    auto run = find_hosted_run(far, body, asker.id);
    if (!run) return std::unexpected(std::move(run.error()));
    const std::string path(json_text_or_empty(body, "path"));
    bool named = false;
    {
        // Held for the lookup alone, so the file is read without blocking others who need the run.
        std::lock_guard guard((*run)->lock);
        named = (*run)->pictures.contains(path);
    }
    std::optional<std::string> bytes;
    // A path the run never named, one outside the folder and a file that cannot be read all leave
    // bytes empty and give the same 404.
    if (named)
        if (auto real = inside_pictures_dir(*app.store, path)) bytes = read_stored_picture(*real);
    if (!bytes) return refused(404, kStoredPictureGoneText);
    return json::object{{"mime", picture_mime(path)}, {"data", base64_encode(*bytes)}};
}

json::value host_look(Far& far, App& app) {
    json::array folders;
    for (json::value& entry : recent_folder_list(read_setting(*app.store, "folders"))) {
        // The error_code overload does not throw on a file system error: a folder that cannot be
        // checked is just left out of the list.
        std::error_code ignored;
        if (std::filesystem::is_directory(std::string(entry.get_string()), ignored)) folders.push_back(std::move(entry));
    }
    return json::object{{"name", this_device(*far.sync).second}, {"folders", std::move(folders)}};
}

WorkAnswer host_find(App& app, const json::value& body) {
    std::optional<std::string> folder;
    if (const json::string* given = json_text(body, "folder")) folder = std::string(*given);
    auto root = check_picked_folder(*app.store, folder);
    // Two layers: the outer one fails with a sentence when the folder is refused, and the inner
    // one is empty when no folder was picked. Both must be ruled out before **root is read.
    if (!root) return refused(400, root.error());
    if (!*root) return refused(400, kNoChatFolderText);
    auto found = read_picture(**root, json_text_or_empty(body, "address"));
    if (!found) return refused(400, found.error());
    return json::object{{"name", found->shown}, {"mime", found->mime}, {"data", base64_encode(found->bytes)}};
}

// Reports nothing back: with a pane that makes no key it does nothing, and the asker still gets {}
// from far_host.
void host_drop(const std::shared_ptr<Far>& far, App& app, const Peer& asker, const json::value& body) {
    const auto pane_key = far_pane_key(asker.id, json_text_or_empty(body, "pane"));
    if (!pane_key) return;
    std::vector<std::shared_ptr<HostedRun>> runs;
    {
        // The runs are copied out first and cancelled after this lock is released. The shared
        // pointers keep each one alive even if it leaves the table in between.
        auto hosted = far->hosted_runs().lock();
        for (const auto& [id, run] : *hosted)
            if (run->pane == *pane_key) runs.push_back(run);
    }
    for (auto& run : runs) cancel_hosted_run(far, std::move(run));
    drop_resume_link(app, *pane_key);
}

// Passes the user's answer on only when the hash sent along equals the one the run holds for that
// card, so the answer goes to the change that was shown.
WorkAnswer host_decide(Far& far, App& app, const Peer& asker, const json::value& body) {
    auto run = find_hosted_run(far, body, asker.id);
    if (!run) return std::unexpected(std::move(run.error()));
    const std::string id(json_text_or_empty(body, "id"));
    const std::string answer(json_text_or_empty(body, "answer"));
    if (answer != "yes" && answer != "all" && answer != "always" && answer != "no")
        return refused(400, kNotAnAnswerText);
    const std::string hash(json_text_or_empty(body, "hash"));
    bool differs = true;
    {
        std::lock_guard guard((*run)->lock);
        auto found = (*run)->cards.find(id);
        // The end check must come first, since found->second is read after it. An empty hash on
        // either side counts as different; otherwise a card without a hash would match a request
        // without one.
        differs = found == (*run)->cards.end() || found->second.empty() || hash.empty() || found->second != hash;
    }
    if (differs) return refused(409, kCardNotWaitingText);
    if (!app.files_state) return refused(409, kCardNotWaitingText);
    answer_waiting_card(*app.files_state, id, answer);
    return json::object();
}

// The diff or the undo of one of the asker's changes, on the blocking pool.
asio::awaitable<WorkAnswer> host_change_task(std::shared_ptr<App> app, Runtime& runtime, std::string id, bool is_diff) {
    if (is_diff) {
        auto reading = change_diff(app->files_state, runtime, std::move(id));
        auto diff = co_await std::move(reading);
        if (!diff) co_return refused(409, diff.error());
        co_return json::object{{"diff", std::move(*diff)}};
    }
    auto undoing = undo_written_change(app->files_state, runtime, std::move(id));
    auto undone = co_await std::move(undoing);
    if (!undone) co_return refused(409, undone.error());
    co_return json::object();
}

// `asker` is a reference held across suspensions, so the caller must keep the Peer alive until
// this finishes; far_host does so by awaiting it at once.
asio::awaitable<WorkAnswer> host_change(std::shared_ptr<App> app, Runtime& runtime, const Peer& asker,
                                        std::string id, bool is_diff) {
    // Nothing of the change is read before it is known as the asker's.
    auto checking = runtime.run_blocking(
        [store = app->store, id, owner = asker.id] { return card_belongs_to(*store, id, owner); });
    const bool belongs = co_await std::move(checking);
    // An unknown id and another computer's change get the same answer.
    if (!belongs) co_return refused(404, kChangeUnknownText);
    auto task = host_change_task(app, runtime, std::move(id), is_diff);
    // Results come in two layers: an error of settle itself becomes a 400 below, while a diff or
    // undo that was refused arrives as a settled value that already carries its 409.
    auto settling = runtime.settle("far change", std::move(task));
    auto settled = co_await std::move(settling);
    if (!settled) co_return refused(400, settled.error());
    co_return std::move(*settled);
}

}  // namespace

ServedResponse work_error_answer(unsigned status, std::string_view text) {
    return json_answer(status, json::object{{"error", text}});
}

std::optional<ServedResponse> far_work_head(Far& far, const RequestHeaders& headers) {
    auto asker = accepted_asker(far, headers);
    if (!asker) return std::move(asker.error());
    return std::nullopt;
}

asio::awaitable<ServedResponse> far_work_route(std::shared_ptr<Far> far, std::string what, RequestHeaders headers,
                                               std::string body) {
    // Asked again even if far_work_head has passed these headers, because that returns only a
    // refusal and the Peer is needed here.
    auto asker = accepted_asker(*far, headers);
    if (!asker) co_return std::move(asker.error());
    auto parsed = parse_json(body);
    if (!parsed) co_return work_error_answer(400, kUnreadableBodyText);
    body = std::string();
    auto hosting = far_host(far, std::move(what), std::move(*asker), std::move(*parsed));
    auto answer = co_await std::move(hosting);
    if (!answer) co_return work_error_answer(answer.error().status, answer.error().text);
    co_return json_answer(200, *answer);
}

// The parameters are taken by value so that they live in the coroutine's frame: handlers such as
// host_change refer to `asker` across their waits.
asio::awaitable<WorkAnswer> far_host(std::shared_ptr<Far> far, std::string what, Peer asker, json::value body) {
    // The fields of a body that is no object all count as absent.
    if (!body.is_object()) body = json::object();
    // Empty until the app's state exists, which gives the 500. Holding the pointer here keeps the
    // App alive through every wait below.
    auto app = far->app ? far->app->state<App>() : nullptr;
    if (!app) co_return refused(500, kStillStarting);
    Runtime& runtime = far->app->runtime();

    // Its pictures' checks and the record of run ids are file work: off the connection's lane.
    if (what == "run") {
        auto starting = runtime.run_blocking(
            [far, app, asker, body = std::move(body)] { return host_run(far, *app, asker, body); });
        co_return co_await std::move(starting);
    }
    if (what == "watch") {
        auto run = find_hosted_run(*far, body, asker.id);
        if (!run) co_return std::unexpected(std::move(run.error()));
        // A `from` that is absent or no unsigned number means the first item. One answer carries
        // at most kWatchItems, so of 600 items `from` 0 gets no more than 500 and the rest need a
        // later `from`.
        std::size_t from = 0;
        if (auto given = json_unsigned(json_member(body, "from"))) from = static_cast<std::size_t>(*given);
        auto handing = hand_out_news(std::move(*run), from);
        co_return co_await std::move(handing);
    }
    if (what == "pic") {
        auto storing =
            runtime.run_blocking([store = app->store, body = std::move(body)] { return picture_from_json(*store, body); });
        auto stored = co_await std::move(storing);
        // Whatever went wrong, the asker gets this one sentence.
        if (!stored) co_return refused(400, kUnusablePictureText);
        co_return json::value(std::move(*stored));
    }
    if (what == "picture") {
        auto reading = runtime.run_blocking([far, app, asker, body] { return host_picture(*far, *app, asker, body); });
        co_return co_await std::move(reading);
    }
    if (what == "look") {
        auto looking = runtime.run_blocking([far, app] { return host_look(*far, *app); });
        co_return co_await std::move(looking);
    }
    if (what == "find") {
        auto finding = runtime.run_blocking([app, body] { return host_find(*app, body); });
        co_return co_await std::move(finding);
    }
    if (what == "stop") {
        auto run = find_hosted_run(*far, body, asker.id);
        if (!run) co_return std::unexpected(std::move(run.error()));
        // Only begins the stop, so the {} below does not mean the run has ended.
        cancel_hosted_run(far, std::move(*run));
        co_return json::object();
    }
    if (what == "drop") {
        host_drop(far, *app, asker, body);
        co_return json::object();
    }
    if (what == "diff" || what == "undo") {
        auto changing = host_change(app, runtime, asker, std::string(json_text_or_empty(body, "id")), what == "diff");
        co_return co_await std::move(changing);
    }
    if (what == "steer") {
        auto run = find_hosted_run(*far, body, asker.id);
        if (!run) co_return std::unexpected(std::move(run.error()));
        // Stays false when there is no engine state. That is still a 200, so the asker must read
        // `into` to learn whether the text reached the running answer.
        bool into = false;
        if (app->engine_state) {
            auto steering = codex_steer(app->engine_state, (*run)->pane, std::string(json_text_or_empty(body, "text")));
            into = co_await std::move(steering);
        }
        co_return json::object{{"into", into}};
    }
    if (what == "decide") co_return host_decide(*far, *app, asker, body);
    // Reached only by a word that none of the branches above took.
    co_return refused(404, kNoSuchThingText);
}

}  // namespace qv
