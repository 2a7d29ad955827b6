/*
 * Carries command calls, their answers and events between a page's script and the C++ side, all as
 * JSON text. The injected script posts a call as text, which is parsed here into a name and
 * arguments; a responder then wraps the result and settles the page's promise. Events go the other
 * way, as a generated script that calls the page's hidden deliver function. Answers may come from
 * another thread, but the WebKit objects are used for them on the main thread only.
 */
#include "platform/linux/page_bridge.h"

#include "platform/linux/main_thread.h"
#include "util/base64.h"

#include <atomic>

namespace qv::gtk {

namespace {

// Replies travel as JSON text in one of three wrappers, {"value": ...},
// {"bytes": "<base64>"} or {"error": "..."}, which the page unwraps, so that
// a failure reaches the page as the bare text and bytes as a Uint8Array.
constexpr std::string_view kBridgeScript = R"js(
(() => {
  "use strict";
  if (window.__SHELL__) return;
  const channel = window.webkit.messageHandlers.quorvane;
  const listeners = new Map();
  const textOf = (error) =>
    error !== null && typeof error === "object" && "message" in error ? String(error.message) : String(error);
  const bytesOf = (base64) => {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    let message;
    try {
      message = JSON.stringify(raw ? {name: String(name), raw: true}
                                   : {name: String(name), args: args === undefined ? {} : args});
    } catch (error) {
      reject(textOf(error));
      return;
    }
    channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if ("error" in answer) reject(answer.error);
      else if ("bytes" in answer) resolve(bytesOf(answer.bytes));
      else resolve(answer.value);
    }, (error) => reject(textOf(error)));
  });
  const listen = (event, handler, options) => {
    const name = String(event);
    const entry = {handler, target: options && options.target != null ? String(options.target) : null};
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return () => {
      const entries = listeners.get(name);
      if (entries) entries.delete(entry);
    };
  };
  const deliver = (event, target, payloadText) => {
    const entries = listeners.get(event);
    if (!entries || entries.size === 0) return;
    const payload = JSON.parse(payloadText);
    for (const entry of [...entries]) {
      if (!entries.has(entry)) continue;
      if (entry.target !== null && entry.target !== target) continue;
      try {
        entry.handler({event, payload});
      } catch (error) {
        console.error(error);
      }
    }
  };
  // Pages draw their own title bar; pressing on it moves the window.
  const startDragging = () => { channel.postMessage(JSON.stringify({name: "__start_drag", args: {}})).catch(() => {}); };
  const shell = {label: LABEL, core: Object.freeze({invoke}), event: Object.freeze({listen}),
                 window: Object.freeze({startDragging})};
  Object.defineProperty(shell, "__deliver", {value: deliver});
  Object.defineProperty(window, "__SHELL__", {value: Object.freeze(shell)});
})();
)js";

constexpr std::string_view kLabelPlaceholder = "LABEL";
constexpr std::string_view kNoAnswer = kNoCommandAnswerText;

// `json_text` goes in unescaped, so it must already be valid JSON; plain text passes through
// json_string first, as in {"error":"no"}.
std::string wrapped(std::string_view key, std::string_view json_text) {
    std::string out = "{";
    append_json_string(out, key);
    out += ':';
    out += json_text;
    out += '}';
    return out;
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// Settles one page call at most once. It owns a reference to the reply and one to the context, and
// the first answer hands both to the code that sends it.
class ReplyResponder final : public Responder {
public:
    ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
    // A responder dropped without an answer still rejects, since the page's promise would
    // otherwise stay pending.
    ~ReplyResponder() override {
        if (!m_answered) reject(std::string(kNoAnswer));
    }

    void resolve(json::value result) override { answer(wrapped("value", write_json(result))); }
    void resolve_bytes(std::string bytes) override { answer(wrapped("bytes", json_string(base64_encode(bytes)))); }
    void reject(std::string message) override { answer(wrapped("error", json_string(message))); }

private:
    // The reply and the context are GObject-like and belong to the main
    // thread, so only the first answer touches them, and only there.
    void answer(std::string text) {
        // The exchange lets one caller through even when two threads answer together. Later
        // answers are dropped, so the references below are released only once.
        if (m_answered.exchange(true)) return;
        // The lambda captures the pointers and the text rather than `this`, because the responder
        // may be destroyed before a queued send runs.
        auto send = [reply = m_reply, context = m_context, text = std::move(text)] {
            g_autoptr(JSCValue) value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // Until remember_main_thread has run, no thread counts as the main one and the answer is
        // queued.
        if (on_main_thread()) send();
        else post_to_main_loop(std::move(send));
    }

    // Neither pointer may be used after the first answer, as sending it gives up both references.
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::atomic<bool> m_answered = false;
};

}  // namespace

std::string bridge_script(std::string_view label) {
    std::string script(kBridgeScript);
    // Only the first LABEL is replaced, so the script must not use that word earlier. The label
    // goes in as a quoted literal: main gives `label: "main"`.
    script.replace(script.find(kLabelPlaceholder), kLabelPlaceholder.size(), json_string(label));
    return script;
}

std::string delivery_script(std::string_view event, std::optional<std::string_view> target,
                            std::string_view payload_json) {
    // The guard makes the script do nothing in a page that has no bridge object. Event "tick"
    // without a target and with payload {"n":1} calls __deliver("tick",null,"{\"n\":1}").
    std::string script = "window.__SHELL__&&window.__SHELL__.__deliver(";
    append_json_string(script, event);
    script += ',';
    // With null, deliver calls only the listeners that were registered without a target.
    if (target) append_json_string(script, *target);
    else script += "null";
    script += ',';
    // The payload is quoted once more as a string, which deliver parses only if the event has
    // listeners.
    append_json_string(script, payload_json);
    script += ");void 0;";
    return script;
}

std::expected<CommandMessage, std::string> parse_command_message(std::string_view text) {
    // The pointers taken below look into `parsed`, so the name and arguments are copied into the
    // result before it goes.
    auto parsed = parse_json(text);
    const json::object* message = parsed ? parsed->if_object() : nullptr;
    const json::value* name = message ? message->if_contains("name") : nullptr;
    if (!name || !name->is_string()) return std::unexpected("The page sent a command call that is not understood.");
    CommandMessage call{.name = std::string(name->get_string())};
    const json::value* raw = message->if_contains("raw");
    const json::value* args = message->if_contains("args");
    // A true `raw` wins over any `args` and leaves the optional empty, which is how a call made
    // with a binary buffer arrives. Missing or null `args` become an empty object, so {"name":"x"}
    // reads as a call without arguments. Other kinds, such as an array, also leave the optional
    // empty.
    if (raw && raw->is_bool() && raw->get_bool()) call.args = std::nullopt;
    else if (!args || args->is_null()) call.args = json::object();
    else if (args->is_object()) call.args = args->get_object();
    return call;
}

ResponderPtr make_reply_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
    return std::make_unique<ReplyResponder>(reply, context);
}

}  // namespace qv::gtk
