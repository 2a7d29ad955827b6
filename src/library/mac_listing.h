// Another computer's Claude desktop chats, read over ssh: the shell scripts
// that run there (POSIX sh and jq, nothing else), the reading of what they
// print, and the fetch that keeps each computer's groups in the cache so
// that they still show while it sleeps.
#pragma once

#include "library/desktop_sessions.h"
#include "library/mac_library.h"
#include "library/transcripts.h"
#include "platform/line_splitter.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kMacListFresh{119};
inline constexpr std::uint64_t kMacFirstWindow = 4'000'000;
inline constexpr std::uint64_t kMacWidestWindowBefore = 249'999'999;
inline constexpr std::string_view kMacChatUnreadableText = "That chat could not be read";
inline constexpr unsigned kMacListingSeconds = 15;
inline constexpr unsigned kMacOpenSeconds = 90;
// A listing is one short line a chat: a computer that sends more is not
// answering the script.
inline constexpr std::size_t kMacListingBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMacListingLineBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMacListingSessions = 20'000;
// An opening sends its header line and at most the window it was asked for.
inline constexpr std::size_t kMacOpenHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMacTranscriptLineBytes = 64 * 1024 * 1024;

// One session line of a listing: its scope and its "chat" value (null when
// the line has none).
struct MacListingRecord {
    std::string scope;
    json::value chat;
};

// A listing read back: the sidebar preferences (null when no line parsed)
// and the sessions that read as session records, in the listing's order.
struct MacListing {
    json::value prefs;
    std::vector<ScopedSession> sessions;
};

// Prints the preferences line, then one line per session file; status 3
// when the computer has no jq. It takes no arguments.
[[nodiscard]] std::string_view mac_listing_script();

// Arguments: a session id and a byte count. Prints the header line
// {model, effort, size} and then the transcript's last bytes; status 4
// when the session or its transcript is not there, 5 when the session has
// no transcript id, 3 without jq.
[[nodiscard]] std::string_view mac_open_script();

// Every line that is a JSON object with a text "scope"; others are skipped.
[[nodiscard]] std::vector<MacListingRecord> mac_listing_records(std::span<const std::string_view> lines);

// The records of a whole output, cut at every line feed (the part after
// the last one included).
[[nodiscard]] std::vector<MacListingRecord> mac_listing_entries(std::string_view text);

// The records whose chat value reads strictly as a session record.
[[nodiscard]] std::vector<ScopedSession> session_from_value(std::span<const MacListingRecord> records);

// The listing script's output read as it comes, line by line, holding one
// line at a time besides the sessions: the first line that is a JSON
// object is the preferences (lines before it, such as banners, are
// skipped), and the later ones that are session records are the sessions,
// the first kMacListingSessions of them.
class MacListingReader {
public:
    void feed(std::string_view piece);
    // The listing once the output has ended; none when it was no listing
    // (no line was an object, or a line passed kMacListingLineBytes).
    [[nodiscard]] std::optional<MacListing> finish();

private:
    void take_line(std::string_view line);

    LineSplitter m_lines{kMacListingLineBytes};
    std::optional<json::value> m_prefs;
    std::vector<ScopedSession> m_sessions;
};

// The whole output of the listing script, read as MacListingReader does;
// the preferences are null when it was no listing.
[[nodiscard]] MacListing read_mac_listing(std::string_view output);

// A chat as the cache keeps it: {id, title, at}, each copied, null when
// missing.
[[nodiscard]] json::object slim_shelf_chat(const json::value& chat);
[[nodiscard]] json::object cached_chat(const json::value& chat);

// A group as macs-cache.json holds it: {id, name, closed, by_hand, hand,
// chats}, its chats slim.
[[nodiscard]] json::object cached_group(const json::value& group);

// Whether the record's list was fetched in this run no longer than
// kMacListFresh ago (counted in whole seconds).
[[nodiscard]] bool mac_list_is_fresh(const MacCacheRecord& record, std::chrono::steady_clock::time_point now);

// Puts one fetch into the records (a new record goes at the end) and gives
// the fetch's answer {"online", "error"}: a failure keeps the groups and
// marks the computer offline; a success replaces its record.
[[nodiscard]] json::object keep_mac_fetch(std::vector<MacCacheRecord>& records, const std::string& host,
                                          const std::string& name,
                                          const std::expected<json::array, std::string>& fetched,
                                          std::chrono::steady_clock::time_point now);

// {"online", "error"} of one fetch of the computer's list, or
// kUnknownComputerText for a host that is not listed. A list fetched in
// the last kMacListFresh is used again without ssh.
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> list_mac_chats(std::string host);

// One opening's output: the header line {model, effort, size}, then the
// transcript's last `window` bytes. {messages, more, model, level}, or
// none with a header missing or broken; `wider` tells that a wider window
// is worth another fetch.
struct MacChatRead {
    json::object page;
    bool wider = false;
};

// An opening's output read as it comes: the header line, then each
// transcript line turned into messages at once, so that only the messages
// and one line are held.
class MacChatReader {
public:
    MacChatReader(std::uint64_t window, std::size_t want) : m_window(window), m_want(want) {}
    void feed(std::string_view piece);
    [[nodiscard]] std::optional<MacChatRead> finish();

private:
    void take_line(std::string_view line);

    std::uint64_t m_window;
    std::size_t m_want;
    std::string m_header_bytes;
    std::optional<json::value> m_header;  // once its line has ended
    bool m_broken = false;                 // the header line was too long or no JSON
    bool m_more = false;
    bool m_cut_line = false;               // the first transcript line is still to be passed over
    LineSplitter m_lines{kMacTranscriptLineBytes};
    std::vector<LibraryMessage> m_messages;
};

[[nodiscard]] std::optional<MacChatRead> read_mac_chat_output(std::string_view output, std::uint64_t window,
                                                              std::size_t want);

// The page of a chat on another computer: {messages, more, model, level};
// the window widens four times while it holds too few messages.
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> read_mac_chat(std::string host,
                                                                                     std::string session_id,
                                                                                     std::size_t want);

}  // namespace qv
