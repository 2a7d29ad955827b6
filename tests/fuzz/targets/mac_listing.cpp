// What another computer's listing script printed, as its reader takes it:
// whatever the bytes, the preferences are the first line that is an object, every
// session comes from a line with a text scope and reads as a session
// record, banners before the output change nothing, and the groups made of
// it hold only those sessions and keep their cached shape.
#include "fuzz/fuzz_target.h"
#include "library/mac_listing.h"
#include "library/shelf.h"
#include "util/json_member.h"

#include <algorithm>
#include <set>
#include <string>

using namespace qv;

namespace {

std::string sessions_text(const std::vector<ScopedSession>& sessions) {
    std::string text;
    for (const auto& s : sessions) text += s.scope + "\n" + s.session.session_id + "\n";
    return text;
}

}  // namespace

QV_FUZZ_TARGET(mac_listing) {
    const MacListing listing = read_mac_listing(bytes);

    std::set<std::string> scopes;
    for (const auto& record : mac_listing_entries(bytes)) scopes.insert(record.scope);
    std::set<std::string> ids;
    for (const auto& session : listing.sessions) {
        fuzz::require(scopes.contains(session.scope), "a session whose scope no line gave");
        ids.insert(session.session.session_id);
    }
    fuzz::require(listing.sessions.size() <= std::size_t(std::count(bytes.begin(), bytes.end(), '\n')) + 1,
                  "more sessions than lines");

    const std::string banners = "Last login: today\n\n  \n";
    const MacListing after_banners = read_mac_listing(banners + std::string(bytes));
    fuzz::require(write_json(after_banners.prefs) == write_json(listing.prefs), "a banner changed the preferences");
    fuzz::require(sessions_text(after_banners.sessions) == sessions_text(listing.sessions),
                  "a banner changed the sessions");

    const json::array groups = read_desktop_sidebar(listing.prefs, listing.sessions);
    for (const auto& group : groups) {
        fuzz::require(parse_json(write_json(group)).has_value(), "a group that does not read back");
        const json::object cached = cached_group(group);
        fuzz::require(cached.size() == 6, "a cached group with other keys");
        for (const auto& chat : group.at("chats").as_array()) {
            const auto* id = json_text(chat, "id");
            fuzz::require(id && ids.contains(std::string(*id)), "a chat that is no listed session");
        }
        for (const auto& chat : cached.at("chats").as_array())
            fuzz::require(chat.as_object().size() == 3, "a cached chat with other keys");
    }
}
