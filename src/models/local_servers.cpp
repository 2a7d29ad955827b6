/*
 * Knows which model servers a chat can use and talks to them over HTTP. Two fixed loopback
 * addresses come first, followed by the servers kept in the store, and a server's key is looked up
 * under its id. A typed address is parsed by libcurl, checked and rebuilt in a standard form. The
 * model list is asked for below the server's own address, while questions about loaded models go
 * to the root of the host. Failures come back either as a sentence for the user or as an empty
 * result, depending on whether the caller has something to show.
 */
#include "models/local_servers.h"

#include "core/keys.h"
#include "models/local_stream.h"
#include "util/http_client.h"
#include "util/json_member.h"
#include "util/linux_words.h"
#include "util/text.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cmath>
#include <memory>

namespace qv {

namespace {

constexpr std::string_view kBuiltInNote = linux_words::kBuiltInServerNote;
constexpr std::string_view kBuiltInLabel = linux_words::kBuiltInServerLabel;
// Caps how much of a server's own error body is quoted after the status sentence.
constexpr std::size_t kErrorBodyChars = 200;
// After the server's name, for a server at a loopback address.
constexpr std::string_view kLoopbackNotAnswering = " is not answering. Is it on?";

struct BuiltIn {
    std::string_view name;
    std::string_view url;
};
// The address doubles as the server's id, so changing one here also changes the ids of the model
// entries built from it.
constexpr BuiltIn kBuiltIns[] = {
    {"Ollama", "http://127.0.0.1:11434/v1"},
    {"LM Studio", "http://127.0.0.1:1234/v1"},
};


std::string without_final_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The result is a view into the caller's text, so that text must outlive it. Whitespace goes
// first, otherwise a trailing space would hide the slashes before it.
std::string_view trim_slashes_and_space(std::string_view text) {
    text = trim_unicode_whitespace(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Lets a unique_ptr own the libcurl handle, so each return from the parser releases it.
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed address; none when it is absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    // A failed lookup is how libcurl reports a missing part, so it becomes none and not an error.
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string copy(text);
    // libcurl allocated this text and it must go back through curl_free; the copy is made first
    // for that reason.
    curl_free(text);
    return copy;
}

// The optional parts keep "not there" apart from "there", which the address check relies on.
// Scheme and host are stored in lower case so they can be compared directly; the other parts keep
// their case.
struct ParsedUrl {
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string host;
    std::optional<std::string> port;  // only when it is not the scheme's default
    std::string path;
};

std::optional<ParsedUrl> parse_url(const std::string& text) {
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialised;  // only its making matters: libcurl is set up once
    // c_str() would end at an embedded zero byte, and the rest of the address would be dropped
    // unnoticed.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return std::nullopt;
    // Schemes unknown to libcurl are let through here, so that local_check_url can answer them
    // with its sentence about http and https instead of "not an address".
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    ParsedUrl parsed;
    parsed.scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    parsed.user = url_part(url.get(), CURLUPART_USER);
    parsed.password = url_part(url.get(), CURLUPART_PASSWORD);
    parsed.query = url_part(url.get(), CURLUPART_QUERY);
    parsed.fragment = url_part(url.get(), CURLUPART_FRAGMENT);
    parsed.host = ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
    parsed.port = url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    parsed.path = url_part(url.get(), CURLUPART_PATH).value_or("");
    return parsed;
}

bool private_ipv4(const in_addr& address) {
    // The address is held in network byte order, so octet[0] is the first written number on any
    // machine.
    const auto* octet = reinterpret_cast<const unsigned char*>(&address.s_addr);
    if (octet[0] == 10 || octet[0] == 127) return true;
    if (octet[0] == 100 && octet[1] >= 64 && octet[1] <= 127) return true;
    // Link-local addresses, which a device gives itself when no other is assigned.
    if (octet[0] == 169 && octet[1] == 254) return true;
    if (octet[0] == 172 && octet[1] >= 16 && octet[1] <= 31) return true;
    return octet[0] == 192 && octet[1] == 168;
}

bool private_ipv6(const in6_addr& address) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    if (std::equal(std::begin(address.s6_addr), std::end(address.s6_addr), std::begin(loopback.s6_addr))) return true;
    const unsigned char first = address.s6_addr[0];
    const unsigned char second = address.s6_addr[1];
    // Masking the lowest bit lets both fc and fd through.
    if ((first & 0xfe) == 0xfc) return true;                // fc00::/7
    // Only the top two bits of the second byte count, so fe80 up to febf match.
    return first == 0xfe && (second & 0xc0) == 0x80;       // fe80::/10
}

// 127.0.0.0/8, ::1 (also as ::ffff:127.x.x.x) and the localhost names: the
// server is on this computer itself.
bool loopback_host(std::string_view host) {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    const std::string name = ascii_lower(host);
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // In a mapped address the IPv4 part fills the last four bytes, so byte 12 holds its first
    // number.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// A time limit that passed or a connection that was never made.
bool got_no_answer(const HttpError& error) {
    return error.kind == HttpFailure::TimedOut || error.kind == HttpFailure::Refused ||
           error.kind == HttpFailure::NoConnection;
}

// The scheme, host and a port other than the default; falls back to the
// address without its "/v1" when it does not parse.
std::string server_root(const std::string& url) {
    if (auto parsed = parse_url(url); parsed && !parsed->host.empty()) {
        std::string root = parsed->scheme + "://" + parsed->host;
        if (parsed->port) root += ":" + *parsed->port;
        return root;
    }
    std::string root = url;
    while (root.ends_with("/v1")) root.resize(root.size() - 3);
    return root;
}

json::object model_entry(const LocalServer& server, const std::string& id, const std::string& note,
                         const std::string& label) {
    json::object entry;
    entry["id"] = server.id + "#" + id;
    entry["name"] = id;
    entry["note"] = note;
    entry["server"] = label;
    entry["levels"] = json::array();
    entry["level"] = nullptr;
    return entry;
}

}  // namespace

// The built-in servers are listed even when the stored file is missing or has another shape. A
// stored entry lacking its id, name or address is skipped without affecting the others.
std::vector<LocalServer> local_servers(Store& store) {
    std::vector<LocalServer> servers;
    for (const auto& built_in : kBuiltIns)
        servers.push_back({.id = std::string(built_in.url), .name = std::string(built_in.name),
                           .url = std::string(built_in.url), .saved = false});
    auto stored = read_store_file_locked(store, "servers");
    if (!stored || !stored->is_object()) return servers;
    const auto* list = stored->get_object().if_contains("list");
    if (!list || !list->is_array()) return servers;
    for (const auto& entry : list->get_array()) {
        if (!entry.is_object()) continue;
        auto id = json_optional_text(entry.get_object(), "id");
        auto name = json_optional_text(entry.get_object(), "name");
        auto url = json_optional_text(entry.get_object(), "url");
        if (!id || !name || !url) continue;
        servers.push_back({.id = std::move(*id), .name = std::move(*name), .url = std::move(*url), .saved = true});
    }
    return servers;
}

// Builds the rows for the server list. The row's "key" carries only the "end" taken from the key's
// summary, and stays null for a built-in server or one with no key entry.
json::array local_server_list_answer(Store& store) {
    auto servers = local_servers(store);
    json::value keys = read_store_file_locked(store, "keys").value_or(json::object());
    json::array answer;
    for (const auto& server : servers) {
        json::object row;
        row["id"] = server.id;
        row["name"] = server.name;
        row["url"] = server.url;
        row["builtIn"] = !server.saved;
        json::value end = nullptr;
        if (server.saved)
            if (auto summary = key_entry_summary(keys, "server:" + server.id)) end = summary->at("end");
        row["key"] = std::move(end);
        answer.push_back(std::move(row));
    }
    return answer;
}

// A built-in server has no key, so the key store is not touched for it.
std::optional<std::string> local_server_key(Store& store, const LocalServer& server) {
    if (!server.saved) return std::nullopt;
    return read_api_key(store, "server:" + server.id);
}

std::expected<std::string, std::string> local_check_url(std::string_view typed) {
    std::string text(trim_slashes_and_space(typed));
    if (text.empty()) return std::unexpected(std::string("Give the server's address"));
    // Must come before parsing, because the scheme decides the default port and whether the
    // private-network rule applies.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = parse_url(text);
    if (!parsed) return std::unexpected(std::string("That is not an address. It looks like http://192.168.1.50:8000/v1"));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return std::unexpected(std::string("The address has to start with http:// or https://"));
    // An empty user name alone is tolerated, as the address is rebuilt below without it.
    if ((parsed->user && !parsed->user->empty()) || parsed->password)
        return std::unexpected(std::string("Put the key in the key box, not in the address"));
    if (parsed->query || parsed->fragment) return std::unexpected(std::string("The address cannot have ? or # in it"));
    if (parsed->host.empty()) return std::unexpected(std::string("The address needs a computer name or number"));
    // Over plain http the key and the chat travel unencrypted, so the host has to look like one on
    // a private network; https may go anywhere.
    if (parsed->scheme == "http" && !local_address_private(parsed->host))
        return std::unexpected(std::string(
            "Plain http is only allowed on your own network (like 192.168.x.x, 10.x.x.x or a Tailscale name). Use "
            "https for an address on the internet."));
    std::string result = parsed->scheme + "://" + parsed->host;
    if (parsed->port) result += ":" + *parsed->port;
    std::string path = parsed->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    result += path.empty() ? std::string("/v1") : path;
    return result;
}

// Judges the host by its text alone, with no name lookup. Numeric addresses are settled first by
// their ranges; otherwise an IPv6 address such as 2001:db8::1, having no dot, would pass as a
// plain computer name. After that "nas" and "nas.lan" pass and "example.com" does not.
bool local_address_private(std::string_view host) {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    const std::string name = ascii_lower(host);
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return private_ipv4(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return private_ipv6(v6);
    if (name.find('.') == std::string::npos) return true;
    for (std::string_view ending : {".local", ".localhost", ".lan", ".home.arpa", ".internal", ".ts.net"})
        if (name.ends_with(ending)) return true;
    return false;
}

// Timeouts and failed connections get the "not answering" wording; other failures get the general
// one.
std::string local_unreachable_text(std::string_view name, const HttpError& error) {
    if (got_no_answer(error)) return std::string(name) + std::string(linux_words::kServerNotAnswering);
    return unreachable_text(name);
}

// A loopback server gets its own wording, since the network cannot be the cause when it runs on
// this computer. Other cases go to the overload that takes a name.
std::string local_unreachable_text(const LocalServer& server, const HttpError& error) {
    const auto parsed = parse_url(server.url);
    if (got_no_answer(error) && parsed && loopback_host(parsed->host))
        return server.name + std::string(kLoopbackNotAnswering);
    return local_unreachable_text(server.name, error);
}

// Asks the server for its model names. The server and key are taken by value so they live in the
// coroutine's frame while it waits; the runtime is a reference and must outlive the call. JSON
// without a usable list is an empty success, while a body that is not JSON is an error.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> local_probe_models(
    Runtime& runtime, LocalServer server, std::optional<std::string> key, std::chrono::milliseconds limit) {
    HttpRequest request{
        .method = "GET",
        .url = without_final_slash(server.url) + "/models",
        .time_limit = limit,
        .connect_time_limit = limit,
    };
    if (key) request.headers.push_back({"Authorization", "Bearer " + *key});
    auto shared = std::make_shared<const HttpRequest>(std::move(request));
    auto answer = co_await send_http(runtime, shared);
    if (!answer) co_return std::unexpected(local_unreachable_text(server, answer.error()));
    // Tested before the general status check, so a refused key gets its own sentence.
    if (answer->status == 401 || answer->status == 403)
        co_return std::unexpected(server.name + " did not accept the key");
    if (answer->status < 200 || answer->status > 299)
        co_return std::unexpected(answered_with_error_text(server.name, answer->status));
    auto parsed = parse_json(answer->body);
    if (!parsed)
        co_return std::unexpected(server.name +
                                  " did not answer like an OpenAI-compatible server. Check that the address ends in /v1.");
    std::vector<std::string> ids;
    if (!parsed->is_object()) co_return ids;
    const auto& object = parsed->get_object();
    const json::value* list = object.if_contains("data");
    // Falls back only when "data" is missing or not an array; an empty "data" array stands as no
    // models.
    if (!list || !list->is_array()) list = object.if_contains("models");
    if (!list || !list->is_array()) co_return ids;
    for (const auto& model : list->get_array()) {
        if (!model.is_object()) continue;
        auto id = json_optional_text(model.get_object(), "id");
        if (!id) id = json_optional_text(model.get_object(), "name");
        if (id) ids.push_back(std::move(*id));
    }
    co_return ids;
}

// Builds the entries for one server's models. A server that cannot be reached contributes an empty
// array, and its error sentence is dropped. The store and runtime must outlive the call.
asio::awaitable<json::array> local_model_choices(Runtime& runtime, Store& store, LocalServer server) {
    std::optional<std::string> key;
    if (server.saved) {
        // The key store may wait for the user to unlock the keyring.
        auto read_key = [&store, &server] { return local_server_key(store, server); };
        // Runs as a blocking task so that the wait does not hold up the event loop. The lambda and
        // the server it refers to stay in this coroutine's frame meanwhile.
        key = co_await runtime.run_blocking(read_key);
    }
    auto probe = local_probe_models(runtime, server, std::move(key), kLocalModelsTimeLimit);
    auto ids = co_await std::move(probe);
    json::array entries;
    if (!ids) co_return entries;
    const std::string note = server.saved ? "On " + server.name : std::string(kBuiltInNote);
    const std::string label = server.saved ? server.name : std::string(kBuiltInLabel);
    for (const auto& id : *ids) entries.push_back(model_entry(server, id, note, label));
    co_return entries;
}

// Sends one request to an endpoint outside the OpenAI-style path: POST when there is a body, GET
// otherwise. No answer, a status outside 200 to 299 and unreadable JSON all end as none, so the
// caller cannot tell them apart.
asio::awaitable<std::optional<json::value>> local_native_request(Runtime& runtime, LocalServer server,
                                                                 NativeRequest native) {
    HttpRequest request{
        .method = native.body ? "POST" : "GET",
        .url = server_root(server.url) + native.path,
        .time_limit = native.limit,
        .connect_time_limit = native.limit,
        .cancel = native.cancel,
    };
    if (native.body) {
        request.body = write_json(*native.body);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    if (native.key) request.headers.push_back({"Authorization", "Bearer " + *native.key});
    auto shared = std::make_shared<const HttpRequest>(std::move(request));
    auto answer = co_await send_http(runtime, shared);
    if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
    auto parsed = parse_json(answer->body);
    if (!parsed) co_return std::nullopt;
    co_return std::move(*parsed);
}

// Asks the Ollama endpoint first, then LM Studio's. The second is reached only if the first
// request fails or its answer has no "models" array, because local_ollama_models otherwise gives a
// result even for a model that is not listed.
asio::awaitable<std::optional<LoadedModel>> local_loaded_models(Runtime& runtime, LocalServer server,
                                                                std::optional<std::string> key, std::string model,
                                                                CancelToken cancel) {
    // Both questions share one deadline; each asks no longer than is left.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kLoadedModelsTimeLimit;
    // Can be zero or negative once the deadline has passed, which is why the second question is
    // checked before it is sent.
    auto left = [&] {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return std::min(rest, std::chrono::duration_cast<std::chrono::milliseconds>(kLoadedModelsRequestLimit));
    };
    // The key and cancel token are copied, not moved, as the second request needs them too.
    NativeRequest ps{.path = "/api/ps", .limit = left(), .key = key, .cancel = cancel};
    auto running = co_await local_native_request(runtime, server, std::move(ps));
    if (running)
        if (auto found = local_ollama_models(*running, model)) co_return found;
    const auto rest = left();
    if (rest <= std::chrono::milliseconds(0)) co_return std::nullopt;
    NativeRequest list{.path = "/api/v0/models", .limit = rest, .key = key, .cancel = cancel};
    auto listed = co_await local_native_request(runtime, server, std::move(list));
    if (listed)
        if (auto found = local_context_lengths(*listed, model)) co_return found;
    co_return std::nullopt;
}

// None means the answer does not have this shape. A proper list without the model is a real
// result: the endpoint lists running models, so absence means not loaded.
std::optional<LoadedModel> local_ollama_models(const json::value& answer, std::string_view model) {
    if (!answer.is_object()) return std::nullopt;
    const auto* models = answer.get_object().if_contains("models");
    if (!models || !models->is_array()) return std::nullopt;
    for (const auto& element : models->get_array()) {
        if (!element.is_object()) continue;
        const auto& object = element.get_object();
        auto name = json_optional_text(object, "name");
        auto id = json_optional_text(object, "model");
        // Either field may carry the name, and one match is enough.
        if ((name && same_model_name(*name, model)) || (id && same_model_name(*id, model)))
            return LoadedModel{.context = json_whole_number(json_member(object, "context_length")),
                               .ollama = true,
                               .loaded = LoadState::Yes};
    }
    return LoadedModel{.ollama = true, .loaded = LoadState::No};
}

// Unlike the Ollama list, a model missing here gives none and not "not loaded". The largest
// possible context is read whatever the state.
std::optional<LoadedModel> local_context_lengths(const json::value& answer, std::string_view model) {
    if (!answer.is_object()) return std::nullopt;
    const auto* data = answer.get_object().if_contains("data");
    if (!data || !data->is_array()) return std::nullopt;
    for (const auto& element : data->get_array()) {
        if (!element.is_object()) continue;
        const auto& object = element.get_object();
        auto id = json_optional_text(object, "id");
        if (!id || !same_model_name(*id, model)) continue;
        LoadedModel found{.max_context = json_whole_number(json_member(object, "max_context_length")), .ollama = false};
        if (auto state = json_optional_text(object, "state")) {
            found.loaded = *state == "loaded" ? LoadState::Yes : LoadState::No;
            // The context in use is read only for a loaded model; otherwise it stays unset and
            // only the maximum is known.
            if (found.loaded == LoadState::Yes)
                found.context = json_whole_number(json_member(object, "loaded_context_length"));
        }
        return found;
    }
    return std::nullopt;
}

// Ollama treats a name without a tag as ":latest", so "Llama3:latest" and "llama3" compare equal,
// while "llama3:8b" stays different.
bool same_model_name(std::string_view a, std::string_view b) {
    auto bare = [](std::string_view name) {
        if (name.ends_with(":latest")) name.remove_suffix(7);
        return to_lower(name);
    };
    return bare(a) == bare(b);
}

// Makes the sentence for a failed status. A refused key and a missing model get fixed wording
// without the body; other statuses quote the start of what the server sent.
std::string local_server_error(std::string_view name, long status, std::string_view body) {
    if (status == 401 || status == 403)
        return std::string(name) + " did not accept the key. Check it on the Usage and keys page.";
    if (status == 404) return std::string(name) + " does not have that model any more";
    std::string text = answered_with_error_text(name, status);
    // The body may hold bytes that are not valid UTF-8, so it is repaired before being cut by
    // characters. This string must stay alive while the trimmed view is in use.
    const std::string safe = lossy_utf8(body);
    std::string_view trimmed = trim_unicode_whitespace(safe);
    if (!trimmed.empty()) text += ": " + std::string(first_chars(trimmed, kErrorBodyChars));
    return text;
}

// Counts below 1000 are shown exactly; from there the unit is 1024, so 8192 reads "8k". Adding 512
// before the division rounds to the nearest: 1535 gives "1k" and 1536 gives "2k".
std::string thousands_text(std::uint64_t count) {
    if (count < 1000) return std::to_string(count);
    // Rounds halves away from zero.
    return std::to_string((count + 512) / 1024) + "k";
}

}  // namespace qv
