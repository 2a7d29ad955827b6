/*
 * Runs the asking side of an answer that works on another paired computer. far_ask builds the
 * request body and spawns far_run_watcher, which takes one FarLoop through its phases: pictures go
 * up, the turn is sent, then watch keeps asking for news from a cursor. A resumed answer goes
 * straight to watching. Requests run on the blocking pool, raced against a stop token and
 * sometimes a deadline, and end as JSON, a refusal or an unreachable computer. Once the loop
 * settles, the answer and its cards leave the shared tables before the end record goes to the
 * sink.
 */
#include "far/far_client.h"

#include "agents/prompt_texts.h"
#include "core/app.h"
#include "core/app_context.h"
#include "core/attachments.h"
#include "far/far.h"
#include "far/far_cards.h"
#include "far/far_ops.h"
#include "far/far_pictures.h"
#include "sync/rounds.h"
#include "sync/sync.h"
#include "util/base64.h"
#include "util/http_client.h"
#include "util/json_member.h"
#include "util/oneshot.h"
#include "util/runtime.h"
#include "util/test_limits.h"
#include "util/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefusedReason =
    "It is on, but Quorvane is not open there, or its switch on the Devices page is off.";
constexpr std::string_view kOffReason = "It may be off or asleep, or Tailscale may be off on it.";
constexpr std::string_view kLostReason = "The connection was lost.";
constexpr std::chrono::milliseconds kRunRetryWait{1500};
constexpr std::chrono::milliseconds kWatchRetryWait{1000};

std::string not_answering(std::string_view name, std::string_view reason) {
    return std::string(name) + " is not answering. " + std::string(reason);
}

// Tests shorten every request's time-out to one value, never lengthen it.
std::chrono::milliseconds request_time(std::chrono::milliseconds limit) {
    return std::min(shortened_in_tests("QUORVANE_TEST_FAR_REQUEST_MS", limit), limit);
}

using Sent = std::expected<HttpResponse, HttpError>;

// The transfer on the blocking pool, raced against `stop` and the deadline;
// its own token ends an abandoned transfer within about a second, so no pool
// thread waits long.
asio::awaitable<std::optional<Sent>> send_unless(Runtime& runtime, HttpRequest request, CancelToken stop,
                                                 std::optional<Clock::time_point> deadline) {
    using asio::experimental::awaitable_operators::operator||;
    // Checked before anything is posted, so a request that is already stopped or late takes no
    // pool thread.
    if (stop.is_cancelled() || (deadline && Clock::now() >= *deadline)) co_return std::nullopt;
    // The transfer gets a child token because a passed deadline must end it without cancelling the
    // caller's `stop`.
    const CancelToken own = stop.child();
    request.cancel = own;
    // The pool job can outlive this coroutine when the race is lost, so it owns the request and
    // the sender instead of referring to this frame.
    auto shared = std::make_shared<const HttpRequest>(std::move(request));
    auto [sender, receiver] = make_oneshot<Sent>();
    // A receiver gone (the race was lost) drops the answer, which nobody waits for.
    auto transfer = [shared, sender = std::move(sender)]() mutable { (void)sender.send(send_http_blocking(*shared)); };
    asio::post(runtime.blocking_pool(), std::move(transfer));
    auto receiving = receiver.receive();
    auto stopping = stop.wait();
    // Without a deadline, a wait on a fresh token that nobody cancels takes the third place, so
    // the race has the same three parts either way.
    auto late = deadline ? sleep_for(*deadline - Clock::now()) : CancelToken().wait();
    auto raced = co_await (std::move(receiving) || std::move(stopping) || std::move(late));
    // Index 0 is the receiver, 1 the stop and 2 the deadline. Both of the latter give none, so a
    // caller that passes both cannot tell from the result which one won.
    if (raced.index() != 0) {
        own.cancel();
        co_return std::nullopt;
    }
    auto& received = std::get<0>(raced);
    // The pool dropped the transfer unrun: the program is ending.
    if (!received) co_return Sent(std::unexpected(HttpError{HttpFailure::Cancelled, "The request was stopped"}));
    co_return std::move(*received);
}

// Sorts an outcome by what the caller may do next. The flag in FarUnreachable is false where no
// connection came about, so nothing can have arrived, and true where the host may have received
// the request: send_run gives up on a first attempt that was refused a connection, but repeats one
// that timed out. FarRefused is final for the callers here.
FarReply reply_of_answer(const Peer& peer, const Sent& sent) {
    if (!sent) {
        switch (sent.error().kind) {
        case HttpFailure::Refused: return FarUnreachable{not_answering(peer.name, kRefusedReason), false};
        case HttpFailure::NoConnection:
        case HttpFailure::NoClient: return FarUnreachable{not_answering(peer.name, kOffReason), false};
        case HttpFailure::TimedOut:
        case HttpFailure::Cancelled:
        case HttpFailure::Failed: return FarUnreachable{not_answering(peer.name, kOffReason), true};
        // The host answered with more than it ever sends, so asking again would bring the same.
        case HttpFailure::TooLarge: return FarRefused{peer_answer_too_long_text(peer.name, kPeerAnswerBytes)};
        }
        return FarUnreachable{not_answering(peer.name, kOffReason), true};
    }
    if (sent->status == 200) {
        auto parsed = parse_json(sent->body);
        // A 200 whose body does not parse counts as an answer cut off on the way, so it may be
        // asked for again.
        if (!parsed) return FarUnreachable{not_answering(peer.name, kLostReason), true};
        return std::move(*parsed);
    }
    if (sent->status == 401) return FarRefused{peer.name + " does not know this computer any more. Pair them again on the Devices page."};
    // The host's own "error" text is shown as it came; a body without one falls through to the
    // general text below.
    if (auto parsed = parse_json(sent->body))
        if (const json::string* error = json_text(*parsed, "error")) return FarRefused{std::string(*error)};
    return FarRefused{peer.name + " needs the newest Quorvane."};
}

}  // namespace

const json::value* far_reply(const FarReply& reply) { return std::get_if<json::value>(&reply); }

std::optional<std::string> far_failure_text(const FarReply& reply) {
    if (const auto* unreachable = std::get_if<FarUnreachable>(&reply)) return unreachable->text;
    if (const auto* refused = std::get_if<FarRefused>(&reply)) return refused->text;
    return std::nullopt;
}

// Gives a copy of the peer, since the settings lock is let go on return and the list may change
// after that.
std::optional<Peer> find_paired_computer(Far& far, std::string_view id) {
    if (!far.sync) return std::nullopt;
    auto cfg = far.sync->cfg().lock();
    for (const Peer& peer : cfg->peers)
        if (peer.id == id && peer.is_computer()) return peer;
    return std::nullopt;
}

namespace {

// far_request raced against the token and a deadline: none when one of them won.
asio::awaitable<std::optional<FarReply>> far_request_raced(std::chrono::milliseconds timeout, Far& far,
                                                          std::string computer, std::string what, json::value body,
                                                          CancelToken stop, std::optional<Clock::time_point> deadline) {
    // Looked up anew for each request, so unpairing the computer during a long answer turns the
    // next request into a refusal, which ends the loop.
    const auto peer = find_paired_computer(far, computer);
    if (!peer) co_return FarReply(FarRefused{std::string(kNotPairedAnyMoreText)});
    if (!far.app) co_return FarReply(FarUnreachable{std::string(kStillStarting), false});
    Runtime& runtime = far.app->runtime();
    auto posting = peer_post(runtime, *peer, "/work/" + what, body);
    auto prepared = co_await std::move(posting);
    // Nothing was sent yet, so the flag is false and a first run request ends here instead of
    // being repeated.
    if (!prepared) co_return FarReply(FarUnreachable{std::move(prepared.error()), false});
    HttpRequest request = std::move(*prepared);
    request.time_limit = request_time(timeout);
    request.connect_time_limit = request.time_limit;
    // An answer over this size comes back as TooLarge, which reply_of_answer turns into a refusal
    // rather than a retry.
    request.max_body = kPeerAnswerBytes;
    auto sending = send_unless(runtime, std::move(request), std::move(stop), deadline);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::nullopt;
    co_return reply_of_answer(*peer, *sent);
}

}  // namespace

asio::awaitable<std::optional<FarReply>> far_request_unless(std::chrono::milliseconds timeout, Far& far,
                                                           std::string computer, std::string what, json::value body,
                                                           CancelToken stop) {
    auto asking = far_request_raced(timeout, far, std::move(computer), std::move(what), std::move(body),
                                    std::move(stop), std::nullopt);
    co_return co_await std::move(asking);
}

asio::awaitable<FarReply> far_request(std::chrono::milliseconds timeout, Far& far, std::string computer,
                                      std::string what, json::value body) {
    auto asking = far_request_unless(timeout, far, std::move(computer), std::move(what), std::move(body), CancelToken());
    auto reply = co_await std::move(asking);
    // The token above is fresh and there is no deadline, so nothing can win the race against the
    // transfer and the optional holds a reply.
    co_return std::move(*reply);
}

std::string picture_mime(std::string_view path) {
    const auto dot = path.rfind('.');
    // "shot.JPG" is looked up as "jpg". A path without a dot is looked up whole, and an extension
    // that is not known counts as PNG.
    const std::string extension = ascii_lower(dot == path.npos ? path : path.substr(dot + 1));
    return std::string(picture_mime_for_extension(extension).value_or("image/png"));
}

json::value far_stopped_end() { return json::object{{"error", "Stopped"}}; }

json::value far_unreachable_end(std::string_view display_name) {
    return json::object{{"error", "Stopped here. " + std::string(display_name) +
                                      " is not reachable right now, so it stops there when the connection is back."}};
}

// In this code an unreachable reply gets here only from upload_pictures and send_run, before a
// turn was accepted; watch passes refusals alone. That is why "notSent" goes with the unreachable
// case.
json::value far_error_end(const FarReply& failure) {
    if (const auto* unreachable = std::get_if<FarUnreachable>(&failure))
        return json::object{{"error", unreachable->text}, {"notSent", true}};
    return json::object{{"error", far_failure_text(failure).value_or("")}};
}

void send_far_news(const NewsSink& sink, std::string_view pane, json::value news) {
    sink(json::object{{"pane", pane}, {"news", std::move(news)}});
}

// Built once per answer and kept in the loop: upload_pictures changes the picture paths inside its
// `messages`, and each retry in send_run carries the same run id.
json::value far_run_body(const FarAsk& ask) {
    json::object body;
    body["run"] = json_copy(ask.on, "run");
    body["pane"] = ask.pane;
    body["pick"] = ask.pick;
    body["messages"] = ask.messages;
    body["use_key"] = ask.use_key;
    body["folder"] = json_copy(ask.on, "folder");
    body["approve"] = ask.approve ? json::value(*ask.approve) : json::value(nullptr);
    return body;
}

void spawn_far_stop(std::shared_ptr<Far> far, std::string computer, std::string run) {
    if (!far->app) return;
    // Taken before `far` is moved into the task. The task shares ownership of Far, so the stop can
    // still go out after the answer's own loop has ended.
    Runtime& runtime = far->app->runtime();
    json::value body = json::object{{"run", std::move(run)}};
    runtime.spawn("stopping an answer on another computer", far_stop_task(std::move(far), std::move(computer), std::move(body)));
}

namespace {

// One far answer's loop and what it has done so far.
struct FarLoop {
    std::shared_ptr<Far> far;
    NewsSink sink;
    std::string pane;
    std::string computer;
    std::string run;
    json::value body;
    std::string display_name;
    CancelToken token;
    // How many news items were relayed, sent as `from`. With the cursor at 10 and five new items,
    // a picture lost at the third leaves it at 12, and the next watch asks from there.
    std::uint64_t cursor = 0;
    bool away_shown = false;
    // Set at the first failed send that is tried again. From then on a refused connection is
    // retried too, because an earlier attempt may have started the run there.
    bool retrying = false;
    // Set for a resumed answer: the first watch answer sends one "again" item ahead of the news,
    // which then come from cursor 0.
    bool again_pending = false;
    // Empty while the answer runs normally. Once set, the token is already cancelled and would end
    // each request at once, so watch goes by this time alone.
    std::optional<Clock::time_point> stop_deadline;
};

void set_far_away(FarLoop& loop, bool on) {
    // Only a change is reported, so a long row of failed tries tells the chat once, and the next
    // answer clears the notice with a null.
    if (loop.away_shown == on) return;
    loop.away_shown = on;
    json::value away = on ? json::value("Lost the connection to " + loop.display_name +
                                        ". It keeps working there, and this chat catches up.")
                          : json::value(nullptr);
    send_far_news(loop.sink, loop.pane, json::object{{"away", std::move(away)}});
}

Runtime& runtime_of(FarLoop& loop) { return loop.far->app->runtime(); }

Store& store_of(FarLoop& loop) { return *loop.far->app->state<App>()->store; }

// Waits `wait`, cut short by the token; false when the token ended it.
asio::awaitable<bool> pause_unless(std::chrono::milliseconds wait, const CancelToken& token) {
    auto sleeping = sleep_for(wait);
    auto raced = race_cancel(token, std::move(sleeping));
    co_return co_await std::move(raced);
}

// Sends the chat's pictures there once per computer, putting the host's
// paths in their place; the end record when the answer must end.
asio::awaitable<std::optional<json::value>> upload_pictures(FarLoop& loop) {
    json::value* messages = loop.body.as_object().if_contains("messages");
    if (!messages || !messages->is_array()) co_return std::nullopt;
    for (json::value& message : messages->get_array()) {
        json::object* fields = message.if_object();
        if (!fields) continue;
        for (std::string_view list_key : {"files", "made"}) {
            json::value* list = fields->if_contains(list_key);
            if (!list || !list->is_array()) continue;
            for (json::value& item : list->get_array()) {
                json::object* entry = item.if_object();
                const json::string* given = entry ? json_text(item, "path") : nullptr;
                if (!given) continue;
                if (loop.token.is_cancelled()) co_return far_stopped_end();
                const std::string path(*given);
                const std::pair<std::string, std::string> key(loop.computer, path);
                std::optional<std::string> uploaded;
                {
                    // The lock ends with this block. Held across the waits below, it would keep
                    // the table from other answers for a whole disk read and transfer.
                    auto uploads = loop.far->uploads().lock();
                    if (auto found = uploads->find(key); found != uploads->end()) uploaded = found->second;
                }
                if (!uploaded) {
                    Store& store = store_of(loop);
                    auto read = [&store, path]() -> std::optional<std::string> {
                        auto real = inside_pictures_dir(store, path);
                        return real ? read_stored_picture(*real) : std::nullopt;
                    };
                    auto bytes = co_await runtime_of(loop).run_blocking(std::move(read));
                    // A path that does not resolve inside the pictures folder and a picture that
                    // cannot be read end alike: the answer stops before its turn is sent.
                    if (!bytes) co_return json::value(json::object{{"error", kPictureGoneText}});
                    json::value pic = json::object{{"name", json_copy(item, "name")},
                                                   {"mime", picture_mime(path)},
                                                   {"data", base64_encode(*bytes)}};
                    // The raw bytes are let go before the long wait. Base64 makes 4 characters of
                    // 3 bytes, so a 3 MB picture would otherwise hold 3 MB beside its 4 MB of
                    // text.
                    bytes.reset();
                    auto sending = far_request_unless(kFarPictureTime, *loop.far, loop.computer, "pic", std::move(pic),
                                                      loop.token);
                    auto reply = co_await std::move(sending);
                    // Only pictures have gone out so far, not the turn, so a stop here needs no
                    // spawn_far_stop.
                    if (!reply) co_return far_stopped_end();
                    const json::value* answer = far_reply(*reply);
                    if (!answer) co_return far_error_end(*reply);
                    uploaded = std::string(json_text_or_empty(*answer, "path"));
                    // Another chat may have sent the same picture during the wait; the later path
                    // then takes the earlier one's place in the table.
                    loop.far->uploads().lock()->insert_or_assign(key, *uploaded);
                }
                (*entry)["path"] = *uploaded;
            }
        }
    }
    co_return std::nullopt;
}

// Sends the turn there until it arrives; the end record when the answer ends instead.
asio::awaitable<std::optional<json::value>> send_run(FarLoop& loop) {
    // Stopped before anything was sent: there is nothing to stop there.
    if (loop.token.is_cancelled()) co_return far_stopped_end();
    for (;;) {
        auto sending = far_request_unless(kFarRunTime, *loop.far, loop.computer, "run", loop.body, loop.token);
        auto reply = co_await std::move(sending);
        if (!reply) {
            // The stop came while the request was on its way, so the run may already exist there
            // and has to be stopped there as well.
            spawn_far_stop(loop.far, loop.computer, loop.run);
            co_return far_stopped_end();
        }
        if (far_reply(*reply)) co_return std::nullopt;
        if (std::holds_alternative<FarRefused>(*reply)) co_return far_error_end(*reply);
        const auto& unreachable = std::get<FarUnreachable>(*reply);
        // A connection refused at the first attempt ends the answer as not sent. After a time-out
        // `retrying` is set, and the same refusal then leads to another try, until an answer, a
        // refusal by the host or a stop.
        if (!unreachable.lost && !loop.retrying) co_return far_error_end(*reply);
        loop.retrying = true;
        set_far_away(loop, true);
        auto pausing = pause_unless(kRunRetryWait, loop.token);
        if (!co_await std::move(pausing)) {
            // The last attempt failed, so the computer is probably still away: the stop is handed
            // to its own task and the chat is told that it takes effect later.
            spawn_far_stop(loop.far, loop.computer, loop.run);
            co_return far_unreachable_end(loop.display_name);
        }
    }
}

// Puts `local` in place of `path` in the item, or, when there is none,
// drops the item's pictures of that path.
void replace_picture(json::value& item, const std::string& path, const std::optional<std::string>& local) {
    // `item` must be a JSON object, as as_object throws otherwise; watch checks this before it
    // calls fetch_pictures.
    json::object& fields = item.as_object();
    if (json::value* made = fields.if_contains("made"); made && json_text_or_empty(*made, "path") == path) {
        if (local) made->as_object()["path"] = *local;
        else fields.erase("made");
    }
    json::value* step = fields.if_contains("step");
    json::value* pics = step && step->is_object() ? step->as_object().if_contains("pics") : nullptr;
    if (!pics || !pics->is_array()) return;
    // The list is rebuilt so that the other pictures keep their order and each entry with this
    // path is handled, even when the path occurs more than once.
    json::array kept;
    for (json::value& pic : pics->get_array()) {
        if (json_text_or_empty(pic, "path") != path) {
            kept.push_back(std::move(pic));
        } else if (local) {
            pic.as_object()["path"] = *local;
            kept.push_back(std::move(pic));
        }
    }
    *pics = std::move(kept);
}

// Lost means the host could not be reached, so the item must be asked for again. A picture that
// the host refuses, or that cannot be stored here, still ends as Done and is taken out of the
// item.
enum class Fetched { Done, Lost };

// Brings the item's pictures here before the item is relayed; a picture
// already brought for this run (the item came again) is not fetched again.
asio::awaitable<Fetched> fetch_pictures(FarLoop& loop, json::value& item) {
    for (const std::string& path : far_item_pictures(item)) {
        auto key = std::make_tuple(loop.computer, loop.run, path);
        std::optional<std::string> local;
        {
            auto fetched = loop.far->fetched().lock();
            if (auto found = fetched->find(key); found != fetched->end()) local = found->second;
        }
        if (!local) {
            json::value asked = json::object{{"run", loop.run}, {"path", path}};
            // No stop token is passed, so a stop during this request is noticed by watch only
            // after it has returned.
            auto fetching = far_request(kFarPictureTime, *loop.far, loop.computer, "picture", std::move(asked));
            FarReply reply = co_await std::move(fetching);
            if (std::holds_alternative<FarUnreachable>(reply)) co_return Fetched::Lost;
            if (const json::value* answer = far_reply(reply)) {
                Store& store = store_of(loop);
                auto store_it = [&store, answer = *answer] { return picture_from_json(store, answer); };
                auto stored = co_await runtime_of(loop).run_blocking(std::move(store_it));
                if (stored) {
                    local = std::string(json_text_or_empty(*stored, "path"));
                    // Remembered per picture, not per item: if the second of two pictures is lost,
                    // the repeated item finds the first one here and fetches only the second.
                    loop.far->fetched().lock()->insert_or_assign(std::move(key), *local);
                }
            }
        }
        replace_picture(item, path, local);
    }
    co_return Fetched::Done;
}

// Keeps the item's card among the far cards; its id when the table did not
// hold it yet.
std::optional<std::string> keep_card(FarLoop& loop, const json::value& item) {
    const json::value change = json_copy(item, "change");
    const json::string* id = json_text(change, "id");
    if (!id) return std::nullopt;
    std::string card(*id);
    // The hash is of `change` as the host sent it: replace_picture has already run on the item,
    // but touches only "made" and "step".
    FarCard far_card{loop.computer, loop.run, card_hash(change), loop.pane, loop.sink};
    // insert_or_assign renews the entry either way, so a changed card gets its new hash; `second`
    // is true only for a new id, which limits the store write to the first time.
    const bool added = loop.far->cards().lock()->insert_or_assign(card, std::move(far_card)).second;
    if (!added) return std::nullopt;
    return card;
}

// The watch phase: news until the end record comes, or the answer ends here.
asio::awaitable<json::value> watch(FarLoop& loop) {
    for (;;) {
        std::optional<FarReply> reply;
        json::value asked = json::object{{"run", loop.run}, {"from", loop.cursor}};
        if (!loop.stop_deadline) {
            auto watching = far_request_unless(kFarWatchTime, *loop.far, loop.computer, "watch", std::move(asked), loop.token);
            reply = co_await std::move(watching);
            if (!reply) {
                spawn_far_stop(loop.far, loop.computer, loop.run);
                // A stop does not end the watching at once. The request to stop goes there in its
                // own task, and the loop goes on until this time so that the last news and the
                // run's own end record can still arrive.
                loop.stop_deadline = Clock::now() + shortened_in_tests("QUORVANE_TEST_FAR_STOP_MS", kFarStopDeadline);
                continue;
            }
        } else {
            // Once stopped only the deadline counts.
            auto watching = far_request_raced(kFarWatchTime, *loop.far, loop.computer, "watch", std::move(asked),
                                              CancelToken(), loop.stop_deadline);
            reply = co_await std::move(watching);
            // The token passed above is fresh, so none can only mean that the deadline has passed.
            if (!reply) co_return far_unreachable_end(loop.display_name);
        }
        if (const json::value* answer = far_reply(*reply)) {
            set_far_away(loop, false);
            if (loop.again_pending) {
                loop.again_pending = false;
                send_far_news(loop.sink, loop.pane, json::object{{"again", true}});
            }
            json::value news = json_copy(*answer, "news");
            const json::value end = json_copy(*answer, "end");
            bool lost = false;
            if (news.is_array())
                for (json::value& item : news.get_array()) {
                    if (item.is_object()) {
                        auto fetching = fetch_pictures(loop, item);
                        if (co_await std::move(fetching) == Fetched::Lost) {
                            // Leaves before the item is relayed and counted, so the next watch
                            // brings it again along with everything after it.
                            lost = true;
                            break;
                        }
                        // The card store is written once per card, not at each of its news.
                        if (auto card = keep_card(loop, item)) {
                            Store& store = store_of(loop);
                            auto remember = [&store, id = std::move(*card), computer = loop.computer] {
                                remember_card(store, id, computer);
                            };
                            co_await runtime_of(loop).run_blocking(std::move(remember));
                        }
                    }
                    // Relayed only after its pictures are here and its card is recorded, so the
                    // chat gets local paths and the card's computer can already be looked up. The
                    // cursor moves last.
                    send_far_news(loop.sink, loop.pane, std::move(item));
                    ++loop.cursor;
                }
            if (!lost) {
                // The end record counts only when the whole batch was relayed. After a lost
                // picture it is dropped here, and the next watch asks for the rest again.
                if (!end.is_null()) co_return end;
                continue;
            }
            set_far_away(loop, true);
        } else if (std::holds_alternative<FarRefused>(*reply)) {
            co_return far_error_end(*reply);
        } else {
            // After a stop one failed watch is enough: the answer ends here without waiting out
            // the deadline.
            if (loop.stop_deadline) co_return far_unreachable_end(loop.display_name);
            set_far_away(loop, true);
        }
        if (!loop.stop_deadline) {
            // A stop during the pause is seen at once by the next watch.
            auto pausing = pause_unless(kWatchRetryWait, loop.token);
            (void)co_await std::move(pausing);
        } else {
            // Reached only after a lost picture, since an unreachable watch has returned above.
            // With 400 ms left it sleeps 400 ms, with 5 s left 1000 ms. Past the deadline it
            // sleeps 0, and the next request gives none at once.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*loop.stop_deadline - Clock::now());
            co_await sleep_for(std::clamp(left, std::chrono::milliseconds(0), kWatchRetryWait));
        }
    }
}

asio::awaitable<json::value> far_run_loop(FarLoop& loop, bool resume) {
    // A resumed run was sent earlier, so neither its pictures nor its turn go out again.
    if (resume) {
        loop.again_pending = true;
    } else {
        auto uploading = upload_pictures(loop);
        if (auto end = co_await std::move(uploading)) co_return std::move(*end);
        auto running = send_run(loop);
        if (auto end = co_await std::move(running)) co_return std::move(*end);
    }
    auto watching = watch(loop);
    co_return co_await std::move(watching);
}

}  // namespace

CancelToken register_far_answer(Far& far, std::string_view pane, const std::string& computer, const std::string& run) {
    CancelToken token;
    // Each statement locks and lets go of its own table, so the two are not held together. An
    // earlier answer of the same pane is replaced in the table, but its token is not cancelled
    // here.
    far.answers().lock()->insert_or_assign(std::string(pane), FarAnswer{computer, run, token});
    // This entry outlasts the answer: neither forget_far_answer nor far_run_watcher removes it.
    far.chats().lock()->insert_or_assign(std::string(pane), computer);
    return token;
}

void forget_far_answer(Far& far, std::string_view pane, const CancelToken& token) {
    auto answers = far.answers().lock();
    // The token is compared because a newer answer may have taken the pane meanwhile, and its
    // entry must stay.
    if (auto found = answers->find(pane); found != answers->end() && found->second.stop == token) answers->erase(found);
}

asio::awaitable<void> far_run_watcher(std::shared_ptr<Far> far, NewsSink sink, std::string pane, std::string computer,
                                      std::string run, bool resume, json::value body, CancelToken token) {
    FarLoop loop{.far = far, .sink = sink, .pane = pane, .computer = computer, .run = run, .body = std::move(body),
                 .token = std::move(token)};
    const auto paired = find_paired_computer(*far, computer);
    loop.display_name = paired ? paired->name : std::string(kThatComputer);
    json::value end;
    auto looping = far_run_loop(loop, resume);
    // A failure inside the loop comes back as an error text instead of leaving this coroutine, so
    // the clean-up and the end record below still follow.
    auto settled = co_await far->app->runtime().settle("an answer on another computer", std::move(looping));
    end = settled ? std::move(*settled) : json::value(json::object{{"error", settled.error()}});
    {
        auto answers = far->answers().lock();
        // The run id is compared so that a newer answer registered under the same pane keeps its
        // entry.
        if (auto found = answers->find(pane); found != answers->end() && found->second.run == run) answers->erase(found);
    }
    std::erase_if(*far->cards().lock(), [&run](const auto& entry) { return entry.second.run == run; });
    // Sent last, so whoever starts a new answer on this end finds the old one's entries already
    // gone.
    sink(json::object{{"pane", pane}, {"end", std::move(end)}});
}

void far_ask(std::shared_ptr<Far> far, NewsSink sink, const FarAsk& ask, std::optional<CancelToken> taken) {
    if (!far->app) return;
    json::value body = far_run_body(ask);
    const std::string computer(json_text_or_empty(ask.on, "id"));
    const std::string run(json_text_or_empty(ask.on, "run"));
    const bool resuming = json_true(ask.on, "resume");
    // With `taken`, the caller supplies the token and nothing is registered here; otherwise the
    // pane is registered before the task starts, so a stop can find it from the first moment.
    CancelToken token = taken ? std::move(*taken) : register_far_answer(*far, ask.pane, computer, run);
    Runtime& runtime = far->app->runtime();
    // `ask` is only a reference and the task runs on after this function returns, so the coroutine
    // gets its own copies of the pane, the ids and the body.
    runtime.spawn("an answer on another computer", far_run_watcher(std::move(far), std::move(sink), ask.pane, computer,
                                                                    run, resuming, std::move(body), std::move(token)));
}

}  // namespace qv
