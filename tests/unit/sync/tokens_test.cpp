/*
 * Checks how a presented token is matched with stored digests and how request headers lead to a
 * paired device. The first test compares digests directly. The others share a fixture with one
 * browser and one computer, and look them up by the device cookie, the WebSocket sub-protocol or
 * the bearer token. The general lookup accepts browsers, computers and a computer's browser
 * sessions, whereas the bearer lookup finds computers alone.
 */
#include "sync/tokens.h"

#include "sync_fixture.h"
#include "util/hash.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace http = boost::beast::http;

const std::string kToken(40, 't');         // long enough
const std::string kShortToken(31, 's');    // one byte short
const std::string kBrowserToken(48, 'b');
const std::string kSessionToken(64, 'w');

TEST(SyncTokens, a_token_matches_only_its_exact_digest) {
    const std::string digest = sha256_hex(kToken);
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string stored;
        std::string presented;
        bool matches;
    };
    // The full 64 digits or exactly their first 32 will match, in lower case; 40 digits are
    // neither. The short token is refused although its digest is right, because it has 31
    // characters.
    const Case cases[] = {
        {digest, kToken, true},
        {digest.substr(0, 32), kToken, true},  // an older record's short digest
        {digest.substr(0, 40), kToken, false},
        {upper, kToken, false},
        {sha256_hex(kShortToken), kShortToken, false},
        {digest, kToken + "x", false},
        {"", kToken, false},
    };
    for (const auto& c : cases) EXPECT_EQ(token_matches(c.stored, c.presented), c.matches) << c.stored;
    // The short digest accepted above has this same form, the first half of the full one.
    EXPECT_EQ(short_hash("abc"), sha256_hex("abc").substr(0, 32));
}

class SyncTokenLookups : public ::testing::Test {
protected:
    SyncTokenLookups() {
        Cfg cfg;
        Peer browser{.id = "phone", .name = "Phone", .kind = "browser", .inh = sha256_hex(kBrowserToken)};
        // Two different tokens lead to this computer: the session token through `web` and its own
        // through `inh`. The lookups below tell them apart.
        Peer computer{.id = "mac", .name = "Mac", .web = {"", sha256_hex(kSessionToken)}, .inh = sha256_hex(kToken)};
        cfg.peers = {browser, computer};
        m_sync = testing::make_sync(m_dir.path(), cfg);
    }

    testing::TempDir m_dir;
    std::shared_ptr<Sync> m_sync;
};

TEST_F(SyncTokenLookups, the_device_cookie_the_socket_protocol_and_the_bearer_token_find_a_device) {
    using F = http::field;
    struct Case {
        const char* what;
        std::vector<std::pair<F, std::string>> headers;
        std::optional<std::string> device;
    };
    // An empty device cookie ends the search through cookies but not the lookup, so a bearer token
    // can still answer. A cookie header with a byte outside ASCII is passed over and the next one
    // is read. In the sub-protocol list the token must come after "quorvane".
    const Case cases[] = {
        {"cookie after another", {{F::cookie, "a=1; quorvane_device=" + kBrowserToken}}, "phone"},
        {"cookie in a second header", {{F::cookie, "a=1"}, {F::cookie, "quorvane_device=" + kToken}}, "mac"},
        {"empty cookie stops the cookie search",
         {{F::cookie, "quorvane_device=; quorvane_device=" + kBrowserToken}}, std::nullopt},
        {"empty cookie, then a bearer token",
         {{F::cookie, "quorvane_device="}, {F::authorization, "Bearer " + kBrowserToken}}, "phone"},
        {"sub-protocol after quorvane", {{F::sec_websocket_protocol, "quorvane, " + kBrowserToken}}, "phone"},
        {"sub-protocol before quorvane", {{F::sec_websocket_protocol, kBrowserToken + ",quorvane"}}, std::nullopt},
        {"dirty cookie skipped, clean one searched",
         {{F::cookie, "quorvane_device=" + kToken + "\xC3\xA9"}, {F::cookie, "quorvane_device=" + kBrowserToken}},
         "phone"},
        {"dirty sub-protocol", {{F::sec_websocket_protocol, "quorvane, " + kBrowserToken + "\x80"}}, std::nullopt},
        {"a browser session of a computer", {{F::cookie, "quorvane_device=" + kSessionToken}}, "mac"},
        {"a short token", {{F::authorization, "Bearer " + kShortToken}}, std::nullopt},
        {"bearer in lower case", {{F::authorization, "bearer " + kBrowserToken}}, std::nullopt},
        {"no headers", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        http::fields fields;
        // insert keeps earlier fields of the same name, where set would replace them; the rows
        // with two cookie headers need both.
        for (const auto& [name, value] : c.headers) fields.insert(name, value);
        auto found = find_cookie_device(*m_sync, fields);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.device) << c.what;
    }
}

TEST_F(SyncTokenLookups, only_computers_are_found_by_their_bearer_token) {
    // The browser is paired and its token is valid, so it is the kind of the peer that rules it
    // out.
    EXPECT_FALSE(find_peer_by_token(*m_sync, kBrowserToken));
    auto computer = find_peer_by_token(*m_sync, kToken);
    ASSERT_TRUE(computer);
    EXPECT_EQ(computer->id, "mac");
    EXPECT_FALSE(find_peer_by_token(*m_sync, kSessionToken));  // its web list is for the device cookie only

    http::fields fields;
    // One space belongs to the scheme and the second stays in the token, which then matches no
    // digest.
    fields.insert(http::field::authorization, "Bearer  " + kToken);
    EXPECT_EQ(bearer_token(fields), " " + kToken);  // not trimmed
}

}  // namespace
}  // namespace qv
