/*
 * Builds the page's JSON from the registry's current lists and the user's switches, without
 * starting a scan. Skills and servers that are off are listed too, so the on/off state is worked
 * out here for each one. For skills this repeats the rule in switched_on_skills, and the two must
 * change together or the page will show something other than what the agents get.
 */
#include "apps/skills_page.h"

#include <algorithm>

namespace qv {

namespace {

// Constant text, sent with each answer even when no skill or server was found.
constexpr std::pair<std::string_view, std::string_view> kBrowserNotes[] = {
    {"Claude",
     "Claude in Chrome: Anthropic's Chrome extension. It works your real Chrome with your sign-ins, but only for "
     "Claude, and only in Claude's own apps."},
    {"ChatGPT",
     "Codex's Chrome plugin and its own browser (and OpenAI's Atlas browser): only for ChatGPT, in OpenAI's apps. "
     "Quorvane switches them off in its ChatGPT chats."},
    {"Gemini", "Gemini in Chrome and Antigravity's browser agent: only for Gemini, in Google's apps."},
    {"Quorvane",
     "Quorvane's own built-in browser (being built) works the same for all three models. A browser MCP server, such "
     "as Playwright's, added to Claude's settings shows up above and works for all three too."},
};

json::array texts(const std::vector<std::string>& list) {
    json::array out;
    for (const auto& text : list) out.emplace_back(text);
    return out;
}

}  // namespace

json::object skills_page_body(SkillsState& state) {
    const std::optional<json::value> choices = read_setting(*state.store, "skills");
    // Points into `choices`, which must stay alive through the loop. A missing setting or one that
    // is not an object leaves it null, and each skill then gets its default.
    const json::object* chosen = choices && choices->is_object() ? &choices->get_object() : nullptr;
    json::array skills;
    for (const auto& skill : state.skills()) {
        const json::value* entry = chosen ? chosen->if_contains(skill.name) : nullptr;
        // Only a boolean entry counts. A Claude-only skill without one is off, with `true` it is
        // on, and with a text such as "yes" it falls back to off.
        const bool on = entry && entry->is_bool() ? entry->get_bool() : !skill.claude_only;
        skills.push_back(json::object{{"name", skill.name},
                                      {"about", skill.about},
                                      {"from", skill.from},
                                      {"also", texts(skill.also)},
                                      {"claudeOnly", skill.claude_only},
                                      {"on", on}});
    }
    const std::vector<std::string> off = servers_off_list(state.hub, *state.store);
    json::array servers;
    for (const auto& server : state.hub.servers()) {
        const bool shared = server.usable();
        // A server that cannot be used shows as off even when its name is not in the off list.
        const bool on = shared && std::find(off.begin(), off.end(), server.name) == off.end();
        servers.push_back(json::object{
            {"name", server.name},
            {"from", server.from},
            {"kind", server.kind},
            {"shared", shared},
            {"on", on},
            {"who", shared ? json::array{"claude", "codex", "gemini"} : texts(server.who)},
            {"why", server.why},
        });
    }
    json::array chrome;
    for (const auto& [who, what] : kBrowserNotes) chrome.push_back(json::object{{"who", who}, {"what", what}});
    return json::object{{"skills", std::move(skills)}, {"servers", std::move(servers)}, {"chrome", std::move(chrome)}};
}

}  // namespace qv
