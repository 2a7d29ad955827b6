// Addresses as the browser reads them, with Node's URL class as the oracle,
// and the browser's rules, site list and redaction on top.
#include "browser/addresses.h"

#include "core/tool_servers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace qv {
namespace {

using testing::TempDir;

// Node's reading of each (input, base): its href, or null for a failure.
json::array node_hrefs(const json::array& cases) {
    TempDir dir;
    // The unnamed stream is closed at the end of the statement, so the cases are fully on disk
    // before node starts. The same goes for the script below.
    std::ofstream(dir / "cases.json") << write_json(cases);
    std::ofstream(dir / "oracle.js")
        << "const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
           "console.log(JSON.stringify(cases.map(([input, base]) => {\n"
           "  try { return base === null ? new URL(input).href : new URL(input, base).href; } catch (e) { return null; }\n"
           "})));\n";
    // Node sets argv[0] to itself and argv[1] to the script, so the script finds the cases file in
    // argv[2].
    const std::string command = "node " + (dir / "oracle.js").string() + " " + (dir / "cases.json").string();
    // A null pipe means that the shell could not be started. If only node is missing, the pipe
    // opens but brings no output, and the parsing below turns that into an empty array.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char chunk[4096];
    while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
    ::pclose(pipe);
    auto parsed = parse_json(out);
    // The empty array stands for no answer. The caller notices it by the size, since node gives
    // one entry for each case, with null for an address it rejects.
    if (!parsed || !parsed->is_array()) return {};
    return parsed->as_array();
}

TEST(WebAddresses, are_read_as_node_reads_them) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://Example.COM", ""},
        {"https://example.com:443/a/../b/./c", ""},
        {"HTTP://example.com:80/%7Efoo", ""},
        {"http://example.com:8080?x=1#top", ""},
        {"  http://a.b/ c d\t\n  ", ""},
        {"http://user:pa ss@host.test/path", ""},
        {"http://@host.test", ""},
        {"http://a@b@c.test/", ""},
        {"https://münchen.de/straße?q=ä#ü", ""},
        {"https://xn--mnchen-3ya.de/", ""},
        {"https://EXAMPLE.com./", ""},
        {"http://0x7f.1/", ""},
        {"http://0177.0.0.1/", ""},
        {"http://2130706433/", ""},
        {"http://127.0.0.1.:3000", ""},
        {"http://256.0.0.1/", ""},
        {"http://1.2.3.4.5/", ""},
        {"http://foo.0x/", ""},
        {"http://[::1]:8080/", ""},
        {"http://[0:0:0:0:0:0:0:1]/", ""},
        {"http://[2001:db8:0:0:1:0:0:1]/", ""},
        {"http://[::ffff:192.168.0.1]/", ""},
        {"http://[1:2:3:4:5:6:7:8:9]/", ""},
        {"http://[::1/", ""},
        {"http://exa mple.com/", ""},
        {"http://exa%20mple.com/", ""},
        {"http://a%2Eb.test/", ""},
        {"http://host:65535/", ""},
        {"http://host:65536/", ""},
        {"http://host:12ab/", ""},
        {"http:\\\\host.test\\a\\b", ""},
        {"https:host.test/x", ""},
        {"http:///host.test", ""},
        {"http://", ""},
        {"about:blank", ""},
        {"about:config", ""},
        {"mailto:a@b.c?subject=hi there", ""},
        {"javascript:alert(1)", ""},
        {"foo://Host/a%2/b c?q r#f g", ""},
        {"foo://", ""},
        {"foo:/.//a", ""},
        {"file:///home/me/a.txt", ""},
        {"file://localhost/etc/x", ""},
        {"file:///C:/x/../y", ""},
        {"data:text/plain,hi", ""},
        {"not a url?x=1", ""},
        {"/relative/path", ""},
        {"http://a.test/q?a='b'&c=\"d\"#<e>", ""},
        {"http://a.test/%2e%2E/x/.%2e/y", ""},
        {"/img.png", "https://shop.test/a/b?c"},
        {"//cdn.test/p.jpg", "https://shop.test/a/b"},
        {"../up?x", "https://shop.test/a/b/c"},
        {"?only", "https://shop.test/a/b"},
        {"#frag", "https://shop.test/a/b?c"},
        {"", "https://shop.test/a/b?c#d"},
        {"http:rel", "http://a.test/b/c"},
        {"x", "about:blank"},
        {"#x", "about:blank"},
        {"https://other.test/p", "https://shop.test/a"},
        {"\\\\back\\slash", "https://shop.test/a"},
    };
    // The missing base has to become null for the script, because an empty text would be passed to
    // the URL class as a base and make it fail.
    json::array oracle_input;
    for (const auto& [input, base] : cases)
        oracle_input.push_back(json::array{json::value(input), base.empty() ? json::value(nullptr) : json::value(base)});
    const json::array expected = node_hrefs(oracle_input);
    // Guards the indexing below and makes a machine without node fail the test instead of passing
    // with nothing compared.
    ASSERT_EQ(expected.size(), cases.size()) << "node did not answer";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [input, base_text] = cases[i];
        // Kept in a variable of its own because parse_url takes the base by pointer. A base that
        // did not parse would leave that pointer null and the input would be read alone, so the
        // bases in the table have to be valid.
        std::optional<Url> base;
        if (!base_text.empty()) base = parse_url(base_text);
        auto ours = parse_url(input, base ? &*base : nullptr);
        // The streamed href is evaluated only if the expectation fails, which is exactly when ours
        // holds an address, so the empty optional is not dereferenced.
        if (expected[i].is_null()) EXPECT_FALSE(ours) << input << " gave " << ours->href();
        else if (!ours) ADD_FAILURE() << input << " failed; node gives " << expected[i].as_string();
        else EXPECT_EQ(ours->href(), expected[i].as_string()) << input << " on " << base_text;
    }
}

TEST(WebAddresses, give_host_name_and_port_apart) {
    // The host keeps the brackets of an IPv6 address, as they are written in a URL, while
    // hostname() gives the bare address.
    auto v6 = parse_url("http://[::1]:8080/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6->host, "[::1]");
    EXPECT_EQ(v6->hostname(), "::1");
    EXPECT_EQ(v6->port_or_default(), 8080);
    auto plain = parse_url("https://a.test/x");
    ASSERT_TRUE(plain);
    // A port that was not written stays empty, and the 443 comes from the scheme only when
    // port_or_default() is asked.
    EXPECT_FALSE(plain->port);
    EXPECT_EQ(plain->port_or_default(), 443);
}

TEST(TypedAddresses, are_made_whole) {
    // Without a scheme, localhost and the loopback addresses get http and the rest https. The
    // match is on the exact name: LOCALHOST in capitals and localhost.evil.test both get https. A
    // scheme that was typed is kept, even ftp, because refusing it is left to address_rule.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  localhost:5173/app  ", "http://localhost:5173/app"},
        {"[::1]:8080", "http://[::1]:8080/"},
        {"127.0.0.1", "http://127.0.0.1/"},
        {"localhost", "http://localhost/"},
        {"LOCALHOST:3000", "https://localhost:3000/"},
        {"example.com", "https://example.com/"},
        {"localhost.evil.test", "https://localhost.evil.test/"},
        {"about:blank", "about:blank"},
        {"about:config", "about:config"},
        {"ftp://files.test/x", "ftp://files.test/x"},
        {"http://Example.com/Path", "http://example.com/Path"},
    };
    for (const auto& [typed, want] : cases) {
        auto made = normalize_address(typed);
        ASSERT_TRUE(made) << typed << ": " << made.error();
        EXPECT_EQ(made->href(), want) << typed;
    }
    // Spaces alone count as nothing typed, and a text of 2001 characters gets the same answer. The
    // other two fail on a space inside the host.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"", "Give an address"},
        {"   ", "Give an address"},
        {std::string(2001, 'a'), "Give an address"},
        {"http://exa mple.com", "That is not an address"},
        {"a b c", "That is not an address"},
    };
    for (const auto& [typed, want] : failures) {
        auto made = normalize_address(typed);
        ASSERT_FALSE(made) << typed;
        EXPECT_EQ(made.error(), want);
    }
}

TEST(AddressRules, open_refuse_or_ask_for_the_site) {
    struct Case {
        std::string typed;
        std::string outcome;  // "open", "ask:<host>" or the refusal
    };
    const std::vector<Case> cases = {
        {"about:blank", "open"},
        {"about:config", "Only http and https pages open in the browser"},
        {"ftp://files.test/", "Only http and https pages open in the browser"},
        {"http://me@site.test/", "Addresses with a name or password in them are not opened"},
        {"http://me:pw@site.test/", "Addresses with a name or password in them are not opened"},
        {"http://:pw@site.test/", "Addresses with a name or password in them are not opened"},
        {"localhost:3000", "open"},
        {"LOCALHOST:3000", "open"},
        {"http://127.0.0.1:8000/x", "open"},
        {"http://[::1]:9000/", "open"},
        {"http://app.localhost/", "That address belongs to Quorvane itself"},
        {"http://app.localhost./", "That address belongs to Quorvane itself"},
        {"localhost.evil.test", "ask:localhost.evil.test"},
        {"https://Docs.Example.com/a", "ask:docs.example.com"},
        {"https://münchen.de/", "ask:xn--mnchen-3ya.de"},
        {"http://10.0.0.5/", "ask:10.0.0.5"},
    };
    for (const auto& c : cases) {
        auto address = normalize_address(c.typed);
        // Addresses that are refused must get through this step too, since the refusal under test
        // comes from the rule and not from the reading.
        ASSERT_TRUE(address) << c.typed;
        AddressRule rule = address_rule(*address);
        std::string got;
        // The last branch takes for granted that only a refusal is left; std::get throws if the
        // rule holds something else.
        if (std::holds_alternative<AddressOpen>(rule)) got = "open";
        else if (auto* ask = std::get_if<AddressNeedsSite>(&rule)) got = "ask:" + ask->host;
        else got = std::get<AddressRefused>(rule).sentence;
        EXPECT_EQ(got, c.outcome) << c.typed;
    }
}

TEST(RedactedAddresses, hide_secrets_names_and_fragments) {
    // A hidden value becomes an ellipsis, which is %E2%80%A6 when percent-encoded. Names are
    // matched without regard to case and also in part, so Authority and passage are hidden, yet
    // side and sidebar are kept although sid is hidden. The query is put together anew: the empty
    // piece in "&&b" goes, b gains its equals sign, and the invalid byte %ff turns into the
    // replacement character. Text that is no address is cut at its question mark or hash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://a.test/p?a=1&token=xyz&&b", "https://a.test/p?a=1&token=%E2%80%A6&b="},
        {"https://a.test/?Authority=x&session_id=y&side=z&passage=w",
         "https://a.test/?Authority=%E2%80%A6&session_id=%E2%80%A6&side=z&passage=%E2%80%A6"},
        {"https://a.test/?sid=1&sidebar=2", "https://a.test/?sid=%E2%80%A6&sidebar=2"},
        {"https://me:pw@a.test/x#part", "https://a.test/x"},
        {"https://a.test/?q=a+b%21&x=%ff", "https://a.test/?q=a+b%21&x=%EF%BF%BD"},
        {"not a url?x=1", "not a url"},
        {"no address#here", "no address"},
        {"plain", "plain"},
        {"http://localhost:3000/", "http://localhost:3000/"},
    };
    for (const auto& [input, want] : cases) EXPECT_EQ(redact_address(input), want) << input;
}

TEST(AllowedSites, are_kept_per_chat_in_browser_json) {
    TempDir data;
    Store store(data.path());
    EXPECT_FALSE(site_allowed(store, "p1", "a.test"));

    update_browser_file(store, "p1", "a.test");
    update_browser_file(store, "p1", "b.test");
    // Allowing the same host again adds nothing, so the file below lists a.test once and in its
    // first place.
    update_browser_file(store, "p1", "a.test");
    EXPECT_TRUE(site_allowed(store, "p1", "a.test"));
    // Hosts are compared letter by letter. The hosts that address_rule asks for are already in
    // small letters, so the two fit together.
    EXPECT_FALSE(site_allowed(store, "p1", "A.test"));
    EXPECT_FALSE(site_allowed(store, "p2", "a.test"));
    std::ifstream file(data / "browser.json");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // The file is read right after the last update, so each update must be on disk by the time the
    // call returns. The hosts stand in the order they were added.
    EXPECT_EQ(text, R"({"p1":["a.test","b.test"]})");
}

TEST(AllowedSites, an_array_file_allows_nothing_until_the_next_host_replaces_it) {
    TempDir data;
    Store store(data.path());
    // Written after the store was made, so the answers below depend on the file being read at each
    // question and not once at the start.
    std::ofstream(data / "browser.json") << R"(["a.test"])";
    EXPECT_FALSE(site_allowed(store, "p1", "a.test"));
    // For p1 a text stands where a list belongs, and it allows nothing even though it equals the
    // host. For p2 the number in the list is passed over and the host after it still counts.
    std::ofstream(data / "browser.json") << R"({"p1":"a.test","p2":[1,"a.test"]})";
    EXPECT_FALSE(site_allowed(store, "p1", "a.test"));
    EXPECT_TRUE(site_allowed(store, "p2", "a.test"));
    std::ofstream(data / "browser.json") << R"(["a.test"])";
    // The array cannot hold chats, so the update starts from an empty object. The a.test in it is
    // gone afterwards and is not carried over to p1.
    update_browser_file(store, "p1", "b.test");
    std::ifstream file(data / "browser.json");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(text, R"({"p1":["b.test"]})");
}

}  // namespace
}  // namespace qv
