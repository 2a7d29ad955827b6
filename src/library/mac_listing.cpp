/*
 * Reads chat lists and single transcripts from another computer by running shell scripts over ssh
 * and parsing their output as it arrives. list_mac_chats answers from the cache while the last
 * list is fresh; otherwise it runs the listing script, feeds a MacListingReader, then records the
 * outcome in the cache and saves it. read_mac_chat runs the open script with a growing tail window
 * until a MacChatReader has enough messages for a page. Both readers take pieces through feed and
 * are then finished once, since finish moves their contents out.
 */
#include "library/mac_listing.h"

#include "core/store.h"
#include "library/library_texts.h"
#include "library/mac_library.h"
#include "library/shelf.h"
#include "library/ssh_mac.h"
#include "util/json_member.h"
#include "util/uuid.h"

#include <cstdio>

namespace qv {

namespace {

// The desktop app's folder on the other computer: where a Mac keeps it,
// else where it lives on Linux. "Application Support" has a blank, so every
// path stays quoted; the scripts run under any POSIX sh.
constexpr std::string_view kFolderLines = R"sh(D="$HOME/Library/Application Support/Claude"
if [ ! -d "$D/claude-code-sessions" ]; then
  case "${XDG_CONFIG_HOME-}" in
    /*) L="$XDG_CONFIG_HOME/Claude" ;;
    *) L="$HOME/.config/Claude" ;;
  esac
  if [ -d "$L/claude-code-sessions" ]; then D="$L"; fi
fi
if ! command -v jq >/dev/null 2>&1; then
  echo "jq is missing" >&2
  exit 3
fi
)sh";

// A file holding more than one JSON value is no record: -s with a length
// of one. The scope reaches jq only as a variable.
constexpr std::string_view kListingLines = R"sh(P=$(jq -c -s 'if length == 1 then .[0] else error("not one value") end
  | (.preferences.epitaxyPrefs // {})
  | {"dframe-group-scopes": .["dframe-group-scopes"],
     "dframe-code-sections": .["dframe-code-sections"],
     "starred-local-code-sessions": .["starred-local-code-sessions"]}' \
  "$D/claude_desktop_config.json" 2>/dev/null) || P='{}'
[ -n "$P" ] || P='{}'
printf '%s\n' "$P"
for f in "$D"/claude-code-sessions/*/*/local_*.json; do
  [ -f "$f" ] || continue
  o="${f%/*}"
  p="${o%/*}"
  jq -c -s --arg scope "${p##*/}/${o##*/}" 'if length == 1 then .[0] else error("not one value") end
    | {scope: $scope, chat: {sessionId: .sessionId, cliSessionId: .cliSessionId, title: .title, cwd: .cwd,
       lastActivityAt: .lastActivityAt, isArchived: .isArchived, isStarred: .isStarred,
       scheduledTaskId: .scheduledTaskId, model: .model, effort: .effort}}' "$f" 2>/dev/null
done
exit 0
)sh";

// Takes the session file's name without .json as $1 and a byte count as $2. Prints one compact
// JSON header line (model, effort, transcript size), then the transcript's last $2 bytes;
// MacChatReader relies on that order. Exits with 4 when a file is not found and with 5 when the
// transcript id is empty or holds anything but hex digits and hyphens, so no slash or dot gets
// into the path made from it.
constexpr std::string_view kOpenLines = R"sh(f=
for c in "$D"/claude-code-sessions/*/*/"$1.json"; do
  if [ -f "$c" ]; then f="$c"; break; fi
done
[ -n "$f" ] || exit 4
t=$(jq -r -s 'if length == 1 then .[0] else error("not one value") end | .cliSessionId | strings' "$f" 2>/dev/null)
case "$t" in
  ''|*[!0-9A-Fa-f-]*) exit 5 ;;
esac
x=
for c in "$HOME"/.claude/projects/*/"$t.jsonl"; do
  if [ -f "$c" ]; then x="$c"; break; fi
done
[ -n "$x" ] || exit 4
s=$(wc -c < "$x" | tr -d ' ')
jq -c -s --argjson size "$s" '.[0] | {model: .model, effort: .effort, size: $size}' "$f" 2>/dev/null || exit 4
tail -c "$2" "$x"
)sh";

// Text that ends in a newline gives an empty last line, and empty text gives one empty line. The
// lines are views into the text, which must outlive them.
std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::string_view mac_listing_script() {
    // The folder lines come first because they set D, which the listing lines use. Built once and
    // kept, so the returned view stays valid until exit.
    static const std::string script = std::string(kFolderLines) + std::string(kListingLines);
    return script;
}

std::string_view mac_open_script() {
    static const std::string script = std::string(kFolderLines) + std::string(kOpenLines);
    return script;
}

std::vector<MacListingRecord> mac_listing_records(std::span<const std::string_view> lines) {
    std::vector<MacListingRecord> records;
    for (auto line : lines) {
        auto value = parse_json(line);
        // Lines that are no JSON object or have no text scope are skipped one by one, so a stray
        // line costs only itself. The chat is copied unchecked; session_from_value judges it.
        if (!value || !value->is_object()) continue;
        const auto* scope = json_text(*value, "scope");
        if (!scope) continue;
        records.push_back({std::string(*scope), json_copy(*value, "chat")});
    }
    return records;
}

std::vector<MacListingRecord> mac_listing_entries(std::string_view text) {
    const auto lines = output_lines(text);
    return mac_listing_records(lines);
}

std::vector<ScopedSession> session_from_value(std::span<const MacListingRecord> records) {
    std::vector<ScopedSession> sessions;
    for (const auto& record : records) {
        // The same strict reading as a session file of this computer.
        auto session = session_from_text(write_json(record.chat));
        // A chat that session_from_text refuses is left out and the others are kept.
        if (session) sessions.push_back({record.scope, std::move(*session)});
    }
    return sessions;
}

void MacListingReader::feed(std::string_view piece) {
    m_lines.feed(piece, [this](std::string_view line) { take_line(line); });
}

// The first JSON object becomes the preferences, and each later line is tried as a session record.
// The order matters: a session line arriving before the preferences would be taken for them.
void MacListingReader::take_line(std::string_view line) {
    if (!m_prefs) {
        // Only an object is what the script prints first; anything before it is a banner.
        if (auto value = parse_json(line); value && value->is_object()) m_prefs = std::move(*value);
        return;
    }
    // Past the limit further sessions are dropped without failing the listing, unlike an overlong
    // line, which makes finish refuse it all.
    if (m_sessions.size() >= kMacListingSessions) return;
    const std::string_view one[] = {line};
    const auto records = mac_listing_records(one);
    for (auto& session : session_from_value(records)) m_sessions.push_back(std::move(session));
}

std::optional<MacListing> MacListingReader::finish() {
    // Hands over a last line that had no newline; this must come before the check below, as that
    // line may be the preferences.
    m_lines.finish([this](std::string_view line) { take_line(line); });
    if (!m_prefs || m_lines.overlong()) return std::nullopt;
    return MacListing{.prefs = std::move(*m_prefs), .sessions = std::move(m_sessions)};
}

MacListing read_mac_listing(std::string_view output) {
    MacListingReader reader;
    reader.feed(output);
    auto listing = reader.finish();
    // Null preferences mark output that finish refused, since a listing that was read has an
    // object there.
    if (!listing) return MacListing{.prefs = nullptr, .sessions = {}};
    return std::move(*listing);
}

json::object slim_shelf_chat(const json::value& chat) {
    return json::object{{"id", json_copy(chat, "id")},
                        {"title", json_copy(chat, "title")},
                        {"at", json_copy(chat, "at")}};
}

bool mac_list_is_fresh(const MacCacheRecord& record, std::chrono::steady_clock::time_point now) {
    // A failed fetch clears online but leaves the fetch time, so both are checked. A time before
    // the fetch counts as stale rather than giving a negative age that would pass the limit.
    if (!record.online || !record.fetched || now < *record.fetched) return false;
    // The cast drops the fraction, so an age of 10.9 seconds is compared as 10.
    return std::chrono::duration_cast<std::chrono::seconds>(now - *record.fetched) <= kMacListFresh;
}

json::object keep_mac_fetch(std::vector<MacCacheRecord>& records, const std::string& host, const std::string& name,
                            const std::expected<json::array, std::string>& fetched,
                            std::chrono::steady_clock::time_point now) {
    auto found = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.host == host; });
    // Inserting may move the vector's storage, so the iterator it returns is used from here on.
    if (found == records.end()) found = records.insert(records.end(), MacCacheRecord{.host = host, .name = name});
    if (!fetched) {
        // Only the online mark changes: the groups of the last good fetch stay for display while
        // the computer sleeps, and the next call is not fresh and tries ssh again. A computer
        // first met by a failed fetch gets a record with no groups.
        found->online = false;
        return json::object{{"online", false}, {"error", fetched.error()}};
    }
    *found = MacCacheRecord{.host = host, .name = name, .groups = *fetched, .online = true, .fetched = now};
    return json::object{{"online", true}, {"error", nullptr}};
}

asio::awaitable<std::expected<json::object, std::string>> list_mac_chats(std::string host) {
    // Only a host that list_macs gives can be reached; any other text is turned away before ssh
    // runs.
    auto mac = find_listed_mac(host);
    if (!mac) co_return std::unexpected(std::string(kUnknownComputerText));
    const std::string name(mac->name);
    // The cache reads macs-cache.json on its first use, here too.
    bool fresh = false;
    // The lock is held for the lookup only and is free during the fetch, which may take long. Two
    // calls for one host can therefore both fetch, and the one that finishes last sets the record.
    with_macs_cache([&](std::vector<MacCacheRecord>& records) {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& record : records)
            if (record.host == host) fresh = mac_list_is_fresh(record, now);
    });
    // The answer carries only the state, never the chats; those are read from the cache. It has
    // the same shape as after a successful fetch.
    if (fresh) co_return json::object{{"online", true}, {"error", nullptr}};

    // The output callback holds a reference to this reader, so it must live in the coroutine's
    // frame until the run has been awaited.
    MacListingReader reader;
    MacScript run{.host = host,
                  .script = std::string(mac_listing_script()),
                  .timeout_secs = kMacListingSeconds,
                  .output_limit = kMacListingBytes,
                  .on_output = [&reader](std::string_view piece) { reader.feed(piece); }};
    auto running = ssh_mac(std::move(run));
    auto ran = co_await std::move(running);
    // The empty error is a placeholder; each branch below replaces it.
    std::expected<json::array, std::string> fetched = std::unexpected(std::string());
    // A failed run decides the outcome even if the reader already holds usable lines, so a listing
    // cut short does not replace the cached one.
    if (!ran) {
        fetched = std::unexpected(std::move(ran.error()));
    } else if (auto listing = reader.finish()) {
        fetched = read_desktop_sidebar(listing->prefs, listing->sessions);
    } else {
        fetched = std::unexpected(mac_answer_unreadable(name));
    }

    json::object answer;
    // Updating and saving under one lock keeps a second fetch from writing between the two. The
    // fetch time is taken here, after the run, so freshness counts from the end of the fetch.
    with_macs_cache([&](std::vector<MacCacheRecord>& records) {
        answer = keep_mac_fetch(records, host, name, fetched, std::chrono::steady_clock::now());
        // The cache in memory holds even when the file cannot be written, and
        // the next fetch writes the file whole again.
        if (auto saved = save_macs_cache(records); !saved)
            std::fprintf(stderr, "quorvane: macs-cache.json was not written: %s\n", saved.error().c_str());
    });
    co_return answer;
}

// The header line may arrive split over several pieces and is gathered until its newline; what
// follows in the same piece is already transcript. Once broken, the reader ignores further input
// and finish gives none.
void MacChatReader::feed(std::string_view piece) {
    if (m_broken) return;
    if (!m_header) {
        const auto end = piece.find('\n');
        const std::size_t part = end == std::string_view::npos ? piece.size() : end;
        // Checked before appending, so the gathered header cannot grow past its limit when no
        // newline comes.
        if (m_header_bytes.size() + part > kMacOpenHeaderBytes) {
            m_broken = true;
            return;
        }
        m_header_bytes.append(piece.substr(0, part));
        if (end == std::string_view::npos) return;
        auto header = parse_json(m_header_bytes);
        if (!header) {
            m_broken = true;
            return;
        }
        const auto size = json_unsigned(json_member(*header, "size"));
        // With a window of 400 bytes and a transcript of 1000, the tail leaves out 600 and there
        // is more. A header without a usable size counts as the whole transcript.
        m_more = size && *size > m_window;
        // A tail that starts inside the transcript starts inside a line.
        m_cut_line = m_more;
        m_header = std::move(*header);
        piece.remove_prefix(end + 1);
    }
    m_lines.feed(piece, [this](std::string_view line) { take_line(line); });
}

void MacChatReader::take_line(std::string_view line) {
    if (m_cut_line) {
        m_cut_line = false;
        return;
    }
    read_transcript_line(m_messages, line);
}

std::optional<MacChatRead> MacChatReader::finish() {
    if (m_broken || !m_header) return std::nullopt;
    m_lines.finish([this](std::string_view line) { take_line(line); });
    MacChatRead read;
    // Worked out before the messages are moved away on the next line. Exactly as many messages as
    // wanted still asks for a wider window: with 50 wanted, 50 read tries again and 51 do not,
    // provided earlier bytes exist and the window may still grow.
    read.wider = m_more && m_messages.size() <= m_want && m_window <= kMacWidestWindowBefore;
    read.page = chat_page_json(chat_page(std::move(m_messages), m_want, m_more));
    read.page["model"] = json_copy(*m_header, "model");
    read.page["level"] = json_copy(*m_header, "effort");
    return read;
}

std::optional<MacChatRead> read_mac_chat_output(std::string_view output, std::uint64_t window, std::size_t want) {
    MacChatReader reader(window, want);
    reader.feed(output);
    return reader.finish();
}

asio::awaitable<std::expected<json::object, std::string>> read_mac_chat(std::string host, std::string session_id,
                                                                       std::size_t want) {
    // The other computer names its files by the UUID's canonical spelling.
    auto uuid = session_id.starts_with("local_") ? parse_uuid(std::string_view(session_id).substr(6)) : std::nullopt;
    if (!uuid) co_return std::unexpected(std::string(kMacChatUnreadableText));
    // The rebuilt name has no blanks, so joining it to the window with one space gives the script
    // exactly its two arguments.
    const std::string session = "local_" + *uuid;
    // Each round reads the tail afresh with a new reader. A first window of 100 would be followed
    // by 400 and 1600. The loop ends because finish stops asking for more once the window is above
    // kMacWidestWindowBefore, so the last window read can be up to four times that value.
    for (std::uint64_t window = kMacFirstWindow;; window *= 4) {
        MacChatReader reader(window, want);
        MacScript run{.host = host,
                      .script = std::string(mac_open_script()),
                      .args = session + " " + std::to_string(window),
                      .timeout_secs = kMacOpenSeconds,
                      .output_limit = static_cast<std::size_t>(window) + kMacOpenHeaderBytes,
                      .on_output = [&reader](std::string_view piece) { reader.feed(piece); }};
        auto running = ssh_mac(std::move(run));
        auto ran = co_await std::move(running);
        if (!ran) co_return std::unexpected(std::move(ran.error()));
        auto read = reader.finish();
        if (!read) co_return std::unexpected(std::string(kMacChatUnreadableText));
        // A page that asks for a wider window is thrown away, as the next round reads its messages
        // again.
        if (!read->wider) co_return std::move(read->page);
    }
}

json::object cached_chat(const json::value& chat) {
    return slim_shelf_chat(chat);
}

// Cutting happens only when the file's text is made; records in memory keep their groups as
// fetched. A group whose chats are missing or no array is written with an empty list.
json::object cached_group(const json::value& group) {
    json::array chats;
    if (const auto* listed = json_member(group, "chats"); listed && listed->is_array())
        for (const auto& chat : listed->get_array()) chats.push_back(cached_chat(chat));
    return json::object{{"id", json_copy(group, "id")},
                        {"name", json_copy(group, "name")},
                        {"closed", json_copy(group, "closed")},
                        {"by_hand", json_copy(group, "by_hand")},
                        {"hand", json_copy(group, "hand")},
                        {"chats", std::move(chats)}};
}

}  // namespace qv
