/*
 * Keeps the list of local model servers and tests whether one answers. Adding and removing touch
 * two places, the list in the "servers" store file and the key saved under "server:" plus the id,
 * so the id is what ties them together. A test first settles which server and key to use, then
 * asks for the model list, and last collects memory notes. Only the first two steps can fail the
 * test; the notes are extra, and a server that gives none still gets its models and timing
 * answered.
 */
#include "commands/server_commands.h"

#include "commands/key_commands.h"
#include "core/app.h"
#include "core/keys.h"
#include "models/local_servers.h"
#include "util/cipher.h"
#include "util/http_client.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/text.h"
#include "util/uuid.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace qv {

namespace {

// Counted in characters after trimming, while the key's limit below is counted in bytes.
constexpr std::size_t kLongestName = 60;
constexpr std::size_t kLongestKey = 2000;
constexpr std::size_t kIdHexDigits = 10;

// Accepts only visible ASCII, '!' to '~'. A space, a line break or a control character inside the
// key would break the Authorization header it is later put in. An empty key passes, so callers
// test for that themselves.
bool looks_like_server_key(std::string_view key) {
    if (key.size() > kLongestKey) return false;
    for (unsigned char c : key)
        if (c < '!' || c > '~') return false;
    return true;
}

// Drops the dashes of a UUID and keeps its first ten hex digits after an "s": 1b4e28ba-2fa1-...
// becomes "s1b4e28ba2f". The id is stored in the list and is part of the key's name, so it must
// not change later.
std::string new_server_id() {
    std::string hex;
    for (char c : new_uuid())
        if (c != '-') hex += c;
    return "s" + hex.substr(0, kIdHexDigits);
}

// A request beside the OpenAI-style base: the answer's JSON for a 2xx
// status, none for anything else.
asio::awaitable<std::optional<json::value>> ask_json(Runtime& runtime, std::string url, std::optional<json::value> body,
                                                     std::optional<std::string> key) {
    // The presence of a body picks the method. A failed connection, a status outside 200 to 299
    // and an answer that is not JSON all come back as none, so callers can treat any of them as
    // "this server does not know the question" and go on.
    HttpRequest request{
        .method = body ? "POST" : "GET",
        .url = std::move(url),
        .time_limit = kServerTestAskLimit,
        .connect_time_limit = kServerTestAskLimit,
    };
    if (body) {
        request.body = write_json(*body);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    if (key) request.headers.push_back({"Authorization", "Bearer " + *key});
    auto shared = std::make_shared<const HttpRequest>(std::move(request));
    auto answer = co_await send_http(runtime, shared);
    if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
    auto parsed = parse_json(answer->body);
    if (!parsed) co_return std::nullopt;
    co_return std::move(*parsed);
}

// Context sizes of one model, each none until a server tells it. An Ollama server can fill all
// three; LM Studio's answer fills only `running` and `largest`.
struct ModelFacts {
    std::optional<std::uint64_t> running;
    std::optional<std::uint64_t> when_loaded;
    std::optional<std::uint64_t> largest;
};

// The largest context of a model and its size when loaded, from Ollama's /api/show.
void read_ollama_show(const json::value& show, ModelFacts& facts) {
    if (!show.is_object()) return;
    const auto& object = show.get_object();
    // The part before ".context_length" differs between model families, as in
    // "llama.context_length", so the key is matched by its ending. A value that is no whole number
    // is passed over.
    if (const auto* info = object.if_contains("model_info"); info && info->is_object())
        for (const auto& member : info->get_object())
            if (std::string_view(member.key()).ends_with(".context_length"))
                if (auto size = json_whole_number(&member.value())) facts.largest = size;
    // `parameters` is plain text with one setting on each line. From "num_ctx    8192" the seven
    // letters of the name are cut and the rest is trimmed to "8192", which sets when_loaded to
    // 8192. A rest that is empty or holds anything but digits is skipped, and a later num_ctx line
    // replaces an earlier one.
    if (const auto* parameters = object.if_contains("parameters"); parameters && parameters->is_string()) {
        std::string_view lines = parameters->get_string();
        while (!lines.empty()) {
            auto end = lines.find('\n');
            std::string_view line = lines.substr(0, end);
            lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
            if (!line.starts_with("num_ctx")) continue;
            std::string number(trim_unicode_whitespace(line.substr(7)));
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
            facts.when_loaded = std::stoull(number);
        }
    }
}

// The size in use now outranks the size the model would be loaded with, so the two never appear
// together. With running and largest known the text reads "A running, up to B"; with nothing known
// it is empty, and the caller then leaves the model out.
std::string memory_note(const ModelFacts& facts) {
    std::vector<std::string> notes;
    if (facts.running)
        notes.push_back(thousands_text(*facts.running) + " running");
    else if (facts.when_loaded)
        notes.push_back(thousands_text(*facts.when_loaded) + " when loaded");
    if (facts.largest) notes.push_back("up to " + thousands_text(*facts.largest));
    std::string joined;
    for (const auto& part : notes) joined += (joined.empty() ? "" : ", ") + part;
    return joined;
}

json::array id_list(const std::vector<std::string>& ids) {
    json::array list;
    for (const auto& id : ids) list.push_back(json::value(id));
    return list;
}

// The server that server_test checks: a saved one by its id, with its
// saved key, or the typed address with the typed key. The key goes to
// `server_key`, which the caller wipes.
asio::awaitable<std::expected<LocalServer, std::string>> server_to_test(Runtime& runtime, Store& store,
                                                                        const std::optional<std::string>& id,
                                                                        const std::optional<std::string>& url,
                                                                        const std::optional<std::string>& key,
                                                                        std::optional<std::string>& server_key) {
    // Without an id the typed address is tested. A missing address is checked as an empty text, so
    // local_check_url decides what is said about it. The entry made here is never stored; its
    // address doubles as its id. A blank key leaves `server_key` none, so no Authorization header
    // is sent.
    if (!id) {
        auto checked = local_check_url(url.value_or(""));
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        std::string trimmed(trim_unicode_whitespace(key.value_or("")));
        if (!trimmed.empty()) server_key = std::move(trimmed);
        co_return LocalServer{.id = *checked, .name = "The server", .url = *checked, .saved = false};
    }
    // With an id, the typed address and key are ignored. The list is read afresh, since the server
    // may have been removed after the page was drawn.
    LocalServer server;
    bool found = false;
    for (auto& listed : local_servers(store)) {
        if (listed.id != *id) continue;
        server = std::move(listed);
        found = true;
        break;
    }
    if (!found) co_return std::unexpected(std::string("That server is not in the list any more"));
    // Reading the key can block, so it runs on the pool. The closure refers to locals of this
    // coroutine, which stay alive because it waits for the job right here.
    auto read_key = [&store, &server] { return local_server_key(store, server); };
    server_key = co_await runtime.run_blocking(read_key);
    co_return server;
}

// What the server tells of the memory of its first models: an Ollama
// server through /api/ps and /api/show, LM Studio through /api/v0/models.
asio::awaitable<json::object> memory_notes(Runtime& runtime, const LocalServer& server,
                                           const std::optional<std::string>& server_key,
                                           const std::vector<std::string>& models) {
    // The memory questions sit beside the OpenAI-style base, not under it, so a final "/v1" is
    // cut: three characters.
    std::string root = server.url;
    if (root.ends_with("/v1")) root.resize(root.size() - 3);
    auto ask_ps = ask_json(runtime, root + "/api/ps", std::nullopt, server_key);
    auto ps = co_await std::move(ask_ps);
    std::optional<json::value> lm_studio;
    // An answer to /api/ps is taken as the sign of an Ollama server; the LM Studio list is asked
    // for only when there is none. If both fail, the loop below finds no facts and the notes stay
    // empty.
    if (!ps) {
        auto ask_list = ask_json(runtime, root + "/api/v0/models", std::nullopt, server_key);
        lm_studio = co_await std::move(ask_list);
    }

    json::object memory;
    // The questions go out one after another, so the cap bounds the wait: with 20 models on an
    // Ollama server, 8 are looked at, which makes one /api/ps and eight /api/show requests.
    const std::size_t asked = std::min(models.size(), kServerTestModels);
    for (std::size_t i = 0; i < asked; ++i) {
        const std::string& model = models[i];
        ModelFacts facts;
        if (ps) {
            const auto* running = ps->is_object() ? ps->get_object().if_contains("models") : nullptr;
            // Some other server may answer /api/ps with JSON of its own; without a `models` array
            // nothing in it is used and /api/show is not asked.
            if (!running || !running->is_array()) continue;
            // Only a model that is loaded now has a running size; for the others the note rests on
            // what /api/show tells.
            if (auto loaded = local_ollama_models(*ps, model); loaded && loaded->loaded == LoadState::Yes)
                facts.running = loaded->context;
            std::optional<json::value> body = json::value(json::object{{"model", model}});
            auto ask_show = ask_json(runtime, root + "/api/show", std::move(body), server_key);
            auto show = co_await std::move(ask_show);
            if (show) read_ollama_show(*show, facts);
        } else if (lm_studio) {
            if (auto loaded = local_context_lengths(*lm_studio, model)) {
                if (loaded->loaded == LoadState::Yes) facts.running = loaded->context;
                facts.largest = loaded->max_context;
            }
        }
        // A model with no known size gets no entry, so the page must expect gaps in `memory`.
        if (auto text = memory_note(facts); !text.empty()) memory[model] = std::move(text);
    }
    co_return memory;
}

}  // namespace

boost::asio::awaitable<CommandResult> servers_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    co_return Reply(local_server_list_answer(*app->store));
}

boost::asio::awaitable<CommandResult> server_add_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, std::string, url);
    QV_CO_ARG(ctx, std::string, key);
    QV_CO_ARG(ctx, std::string, name);
    // The untrimmed key is wiped as soon as the trimmed copy exists. The guard wipes that copy on
    // every way out, including the early refusals below.
    std::string trimmed_key(trim_unicode_whitespace(key));
    wipe(key);
    ScopeGuard forget([&] { wipe(trimmed_key); });

    const std::string trimmed_name(trim_unicode_whitespace(name));
    // Counted after trimming, so a name of spaces alone has length 0 and is refused. Lengths 1 to
    // 60 pass.
    const std::size_t name_chars = count_chars(trimmed_name);
    if (name_chars < 1 || name_chars > kLongestName) co_return std::unexpected(std::string("Give the server a short name"));
    auto checked = local_check_url(url);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (!trimmed_key.empty() && !looks_like_server_key(trimmed_key))
        co_return std::unexpected(std::string(kNotAKey));
    Store& store = *app->store;
    // Compared with the checked form of the address, which is also the form that gets stored, so
    // stored and new addresses are written alike.
    for (const auto& server : local_servers(store))
        if (server.url == *checked) co_return std::unexpected(std::string("That server is already in the list"));

    const std::string id = new_server_id();
    // The key is saved before the server is listed: if saving it fails or is refused, the list is
    // still unchanged. A server without a key skips this step.
    if (!trimmed_key.empty()) {
        // The keeper may ask the user to unlock it: that waits off the workers.
        auto save = [&] { return save_api_key(store, "server:" + id, trimmed_key); };
        auto saved = co_await ctx.app().runtime().run_blocking(save);
        if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    auto added = update_store_file(store, "servers", [&](json::object& stored) {
        if (!stored.contains("list")) stored["list"] = json::array();
        if (auto* list = stored["list"].if_array())
            list->push_back(json::object{{"id", id}, {"name", trimmed_name}, {"url", *checked}});
    });
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return Reply(local_server_list_answer(store));
}

boost::asio::awaitable<CommandResult> server_remove_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, std::string, id);
    Store& store = *app->store;
    // The list can also hold servers that are not `saved`. They have no entry in the file to take
    // out, so they are refused like an unknown id.
    bool listed = false;
    for (const auto& server : local_servers(store))
        if (server.saved && server.id == id) listed = true;
    if (!listed) co_return std::unexpected(std::string("That server cannot be removed"));
    auto removed = update_store_file(store, "servers", [&](json::object& stored) {
        auto* list = stored.if_contains("list");
        if (!list || !list->is_array()) return;
        // The list is rebuilt without the matching id. Entries that are no objects or have no text
        // id are kept as they are, so a removal drops nothing else from the file.
        json::array kept;
        for (auto& entry : list->get_array()) {
            const auto* entry_id = entry.is_object() ? entry.get_object().if_contains("id") : nullptr;
            if (!(entry_id && entry_id->is_string() && entry_id->get_string() == id)) kept.push_back(std::move(entry));
        }
        *list = std::move(kept);
    });
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    // The key goes only after the list was written: if that write fails, the server is still
    // listed and still has its key.
    if (auto forgot = remove_api_key(store, "server:" + id); !forgot) co_return std::unexpected(std::move(forgot.error()));
    co_return Reply(local_server_list_answer(store));
}

boost::asio::awaitable<CommandResult> server_test_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_OPTIONAL_ARG(ctx, std::string, id);
    QV_CO_OPTIONAL_ARG(ctx, std::string, url);
    QV_CO_OPTIONAL_ARG(ctx, std::string, key);
    Runtime& runtime = ctx.app().runtime();
    Store& store = *app->store;

    std::optional<std::string> server_key;
    // Declared after both keys, so it runs before they are destroyed, and placed before the first
    // wait, so a failed test wipes them too.
    ScopeGuard forget([&] {
        if (key) wipe(*key);
        if (server_key) wipe(*server_key);
    });
    auto choosing = server_to_test(runtime, store, id, url, key, server_key);
    auto server = co_await std::move(choosing);
    if (!server) co_return std::unexpected(std::move(server.error()));

    // The clock starts after the key was read and stops before the memory questions, so `ms`
    // covers the model list alone and not a wait for the user to unlock the key.
    const auto started = std::chrono::steady_clock::now();
    auto probe = local_probe_models(runtime, *server, server_key, kServerTestListLimit);
    auto models = co_await std::move(probe);
    if (!models) co_return std::unexpected(std::move(models.error()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    auto asking = memory_notes(runtime, *server, server_key, *models);
    json::object memory = co_await std::move(asking);
    json::object answer;
    answer["models"] = id_list(*models);
    answer["ms"] = static_cast<std::int64_t>(ms.count());
    answer["memory"] = std::move(memory);
    co_return Reply(std::move(answer));
}

}  // namespace qv
