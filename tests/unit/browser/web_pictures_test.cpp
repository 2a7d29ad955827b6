// Pictures from web addresses, fetched from a local HTTPS server that the
// test build's name table and port stand in for the internet.
#include "browser/web_pictures.h"

#include "support/app_fixture.h"
#include "support/https_server.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::ScopedEnv;
using testing::SeenRequest;
using testing::TestAnswer;
using testing::TestHttpsServer;

// Just the opening bytes matter; what follows is filler, so neither of these is a picture that
// could be drawn. body() names no content type, and the types the tests expect follow these
// opening bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg";

TEST(PublicAddresses, leave_out_the_reserved_blocks) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"93.184.216.34", true},  {"8.8.8.8", true},        {"0.1.2.3", false},         {"10.0.0.5", false},
        {"100.64.0.1", false},    {"100.128.0.1", true},    {"127.0.0.1", false},       {"169.254.1.1", false},
        {"172.16.0.1", false},    {"172.32.0.1", true},     {"192.0.0.8", false},       {"192.0.2.1", false},
        {"192.168.1.1", false},   {"198.18.0.1", false},    {"198.20.0.1", true},       {"198.51.100.7", false},
        {"203.0.113.9", false},   {"224.0.0.1", false},     {"255.255.255.255", false}, {"223.255.255.255", true},
        {"2606:4700::1111", true}, {"::1", false},          {"fe80::1", false},         {"fc00::1", false},
        {"2001:db8::1", false},   {"2001:0:1::1", false},   {"2001:200::1", true},      {"2002::1", false},
        {"::ffff:8.8.8.8", true}, {"::ffff:10.0.0.1", false}, {"3fff::1", true},        {"4000::1", false},
    };
    for (const auto& [text, public_one] : cases)
        EXPECT_EQ(is_public_ip(boost::asio::ip::make_address(text)), public_one) << text;
}

// What the stand-in internet answers: by host and path.
class WebPictures : public ::testing::Test {
protected:
    // The server comes first because the variables after it take its certificate file and port.
    // The table gives most names a public address. The name inner.test has one public and one
    // private address, to show that a single private one is enough for a refusal.
    WebPictures()
        : server([this](const SeenRequest& request) { return answer(request); },
                 {"pics.test", "shop.test", "cdn.test", "hop.test", "inner.test", "local.test", "photos.test",
                  "www.shop-r.test"}),
          ca("QUORVANE_TEST_CA_FILE", server.certificate_file().c_str()),
          port("QUORVANE_TEST_PICTURE_PORT", std::to_string(server.port()).c_str()),
          hosts("QUORVANE_TEST_PICTURE_HOSTS",
                "pics.test=93.184.216.34;shop.test=2606:4700::1111;cdn.test=8.8.8.8;hop.test=8.8.4.4;"
                "inner.test=93.184.216.34,10.0.0.5;local.test=127.0.0.1;photos.test=1.1.1.1;www.shop-r.test=1.0.0.1") {}

    TestAnswer answer(const SeenRequest& request) {
        std::lock_guard guard(lock);
        // The key is the host followed by path and query, as in "pics.test/q.png?x=1&y=2". It has
        // no port in it, so the Host header must not name the test port either.
        const std::string key = request.header("Host") + request.target;
        if (auto found = pages.find(key); found != pages.end()) return found->second;
        // An address that no test has set up gets a 404, so a wrongly built address fails instead
        // of finding some other picture.
        return TestAnswer{.status = 404, .pieces = {"no"}};
    }

    // Setting the same key again replaces the old answer, which several tests use to change a page
    // between two searches. The lock is needed because the server may be reading the map while it
    // answers.
    void page(const std::string& key, TestAnswer answer) {
        std::lock_guard guard(lock);
        pages[key] = std::move(answer);
    }
    static TestAnswer body(std::string text) { return TestAnswer{.pieces = {std::move(text)}}; }
    static TestAnswer moved(std::string to) { return TestAnswer{.status = 302, .headers = {{"Location", std::move(to)}}}; }

    // Waits for the search to finish. A task that gives nothing back becomes the error "no
    // answer", so callers always have a result to look at.
    std::expected<WebPicture, std::string> find(std::string address, std::optional<RetailerRule> rule = {}) {
        auto got = testing::run_task(runtime, find_picture_body(runtime, std::move(address), std::move(rule)));
        return got ? std::move(*got) : std::unexpected(std::string("no answer"));
    }

    // The order of these members matters. The server's handler uses the lock and the pages, so
    // they are made before the server and destroyed after it, and the variables below are made
    // from the server.
    std::mutex lock;
    std::map<std::string, TestAnswer> pages;
    TestHttpsServer server;
    ScopedEnv ca, port, hosts;
    Runtime runtime;
};

TEST_F(WebPictures, come_straight_from_a_picture_address_in_one_request) {
    page("pics.test/cat.png", body(kPng));
    auto found = find("https://pics.test/cat.png");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->mime, "image/png");
    EXPECT_EQ(found->bytes, kPng);
    auto seen = server.requests();
    // One request is enough: the answer that shows the address to be a picture is also the one the
    // bytes are taken from.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), "Quorvane/0.4.0 (desktop chat app)");
    EXPECT_EQ(seen[0].header("Accept"), "image/jpeg,image/png,image/gif,text/html;q=0.8");
    EXPECT_EQ(web_picture_name(found->address), "cat.png");
}

TEST_F(WebPictures, come_from_a_pages_preview_tag) {
    page("pics.test/a.png", body(kPng));
    page("pics.test/b.jpg", body(kJpeg));
    page("pics.test/q.png?x=1&y=2", body(kPng));
    struct Case {
        std::string name, html, mime;
    };
    // The expected type tells which picture was chosen, as a.png and b.jpg have different opening
    // bytes. In the third case twitter:image wins over og:image because it stands earlier in the
    // page. The q.png case works only if &amp; is decoded, since the raw form would match no key
    // and get a 404.
    const std::vector<Case> cases = {
        {"name before content, single quotes", "<meta name='og:image' content='https://pics.test/a.png'>", "image/png"},
        {"&amp; in the query", R"(<meta property="og:image" content="https://pics.test/q.png?x=1&amp;y=2">)", "image/png"},
        {"the first of two", R"(<meta name="twitter:image" content="https://pics.test/b.jpg"><meta property="og:image" content="https://pics.test/a.png">)",
         "image/jpeg"},
        {"a tag without content is passed over", R"(<META PROPERTY="og:image:secure_url"><meta property="og:image:url" content=" //pics.test/b.jpg ">)",
         "image/jpeg"},
        {"http becomes https", R"(<meta property="og:image" content="http://pics.test/a.png">)", "image/png"},
        {"a product page's large picture", R"(<img data-old-hires="https://pics.test/b.jpg">)", "image/jpeg"},
    };
    for (const auto& c : cases) {
        page("shop.test/item", body("<html><head>" + c.html + "</head></html>"));
        auto found = find("https://shop.test/item");
        ASSERT_TRUE(found) << c.name << ": " << found.error();
        EXPECT_EQ(found->mime, c.mime) << c.name;
    }
}

TEST_F(WebPictures, resolve_a_relative_preview_against_the_page_they_were_sent_to) {
    page("shop.test/old", moved("https://cdn.test/new/page"));
    page("cdn.test/new/page", body(R"(<meta property="og:image" content="/img/p.png">)"));
    page("cdn.test/img/p.png", body(kPng));
    auto found = find("https://shop.test/old");
    ASSERT_TRUE(found) << found.error();
    // The path /img/p.png is joined to cdn.test, where the redirect ended. Joined to shop.test it
    // would have met a 404.
    EXPECT_EQ(found->address, "https://cdn.test/img/p.png");
}

TEST_F(WebPictures, follow_five_redirects_but_not_six) {
    // Each page n sends on to n + 1. Replacing page 5 with a picture makes the way from 0 exactly
    // five redirects long; sending 5 on to 6 below makes it six, and the picture waiting there
    // must not be reached.
    for (int i = 0; i < 6; ++i) page("hop.test/" + std::to_string(i), moved("/" + std::to_string(i + 1)));
    page("hop.test/5", body(kPng));
    ASSERT_TRUE(find("https://hop.test/0"));
    page("hop.test/5", moved("/6"));
    page("hop.test/6", body(kPng));
    EXPECT_EQ(find("https://hop.test/0").error(), "The website keeps sending it somewhere else");
}

TEST_F(WebPictures, are_refused_off_the_public_internet_and_off_plain_https) {
    // The first address is fine and only the redirect leads inside, so each new target has to be
    // checked like the address the user gave.
    page("shop.test/to-local", moved("https://local.test/x.png"));
    page("shop.test/no-where", TestAnswer{.status = 301});
    // The target holds a control character. The expected words are those for a redirect without
    // any target, not "not found", so it is given up before the name is looked up.
    page("shop.test/bad-where", moved("https://a.test/\x01"));
    page("shop.test/gone", TestAnswer{.status = 410});
    page("shop.test/page", body("<p>words</p>"));
    // The preview points to a page of words and not to a picture, so the search ends there.
    page("shop.test/not-a-picture", body(R"(<meta property="og:image" content="/page">)"));
    // The connection closes after the first of two pieces. What did arrive must not be treated as
    // the whole page.
    page("shop.test/half", TestAnswer{.pieces = {"<html>", "more"}, .mode = TestAnswer::Mode::CloseAfterFirstPiece});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://inner.test/x.png", "That address is not on the public internet"},
        {"https://shop.test/to-local", "That address is not on the public internet"},
        {"https://nowhere.test/x.png", "That website was not found"},
        {"https://shop.test:8443/x.png", "Only normal https addresses work"},
        {"https://shop.test:1/x.png", "Only normal https addresses work"},
        {"http://shop.test/x.png", "Only normal https addresses work"},
        {"https://me@shop.test/x.png", "Only normal https addresses work"},
        {"https://shop.test/no-where", "The website did not answer"},
        {"https://shop.test/bad-where", "The website did not answer"},
        {"https://shop.test/gone", "The website said no (410)"},
        {"https://shop.test/page", "There is no picture on that page"},
        {"https://shop.test/not-a-picture", "There is no picture on that page"},
        {"https://shop.test/half", "The picture stopped halfway"},
        {"https://" + std::string(1500, 'a'), "That address is too long"},
        {"not an address", "That address does not work"},
    };
    for (const auto& [address, want] : cases) {
        auto found = find(address);
        // This has to stop the test, because asking for the error of a result that holds a value
        // is undefined.
        ASSERT_FALSE(found) << address;
        EXPECT_EQ(found.error(), want) << address;
    }
}

TEST_F(WebPictures, take_up_to_8_MB_and_read_pages_only_so_far) {
    // The filler is shortened by the length of the opening, so the whole is exactly 8,000,000
    // bytes. That size is still taken, and a single byte more is refused.
    std::string exact = kPng + std::string(8'000'000 - kPng.size(), 'x');
    page("pics.test/exact.png", TestAnswer{.pieces = {exact.substr(0, 4'000'000), exact.substr(4'000'000)}});
    page("pics.test/over.png", body(exact + "x"));
    auto found = find("https://pics.test/exact.png");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->bytes.size(), 8'000'000u);
    EXPECT_EQ(find("https://pics.test/over.png").error(), "That picture is over 8 MB");

    // The picture does exist, so the refusal below can only come from the tag being out of reach.
    page("pics.test/a.png", body(kPng));
    const std::string filler(1'000'000, ' ');
    // The tag follows 3,000,000 spaces, further than a page is read, so the search ends as if the
    // tag were not there.
    page("shop.test/long",
         TestAnswer{.pieces = {filler, filler, filler, R"(<meta property="og:image" content="https://pics.test/a.png">)"}});
    EXPECT_EQ(find("https://shop.test/long").error(), "There is no picture on that page");
}

TEST_F(WebPictures, of_the_set_retailer_are_its_own_product_photos) {
    const RetailerRule rule{"Shop R", "shop-r.test", "photos.test", "/prod"};
    // The photo's address is built from the product number: the first four digits make the folder,
    // and the full number with _sd.jpg makes the file, so 1234567 gives /prod/1234/1234567_sd.jpg.
    page("photos.test/prod/1234/1234567_sd.jpg", body(kJpeg));
    page("photos.test/prod/7654/76543210_sd.jpg", body(kPng));
    auto found = find("https://www.shop-r.test/site/item/1234567.p?skuId=1234567", rule);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->address, "https://photos.test/prod/1234/1234567_sd.jpg");
    // A number of six digits is not taken for a product, while those of seven and eight digits
    // are. Without one there is no photo to ask for, and the shop's page is not tried instead.
    EXPECT_EQ(find("https://shop-r.test/sku/123456", rule).error(), "Shop R does not show its pages to programs");
    // The address 76543210_sd.jpg does answer, but with PNG bytes, and that does not count as a
    // product photo.
    EXPECT_EQ(find("https://shop-r.test/sku/76543210", rule).error(), "Shop R has no photo of that product");
    // The only host ever asked is the one for photos, so the shop's own pages were not fetched in
    // any of the three searches.
    for (const auto& seen : server.requests()) EXPECT_EQ(seen.header("Host"), "photos.test");
}

TEST(RetailerRule, is_off_until_the_settings_name_one) {
    testing::TempDir data;
    Store store(data.path());
    EXPECT_FALSE(retailer_rule(store));
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before it is read. An entry without its fields counts as no rule.
    std::ofstream(data / "settings.json") << R"({"picture_retailer":{}})";
    EXPECT_FALSE(retailer_rule(store));
    std::ofstream(data / "settings.json")
        << R"({"picture_retailer":{"name":"Shop R","domain":"Shop-R.test","image_host":"photos.test","path":"/p"}})";
    // The same store sees each new version of the file, so the rule is not kept from an earlier
    // look. The domain comes back in small letters.
    auto rule = retailer_rule(store);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->domain, "shop-r.test");
}

TEST_F(WebPictures, found_by_the_page_are_stored_as_the_chats_pictures) {
    page("pics.test/dog.png", body(kPng));
    testing::AppFixture app;
    // This goes through the app's command and not the search alone. The picture is saved to a
    // file, and the page gets its name, type and path instead of the bytes.
    auto stored = app.call("find_picture", json::object{{"address", "https://pics.test/dog.png"}});
    ASSERT_TRUE(stored->value && stored->value->is_object()) << stored->error.value_or("") << write_json(stored->value.value_or(nullptr));
    EXPECT_EQ(stored->value->at("name"), "dog.png");
    EXPECT_EQ(stored->value->at("image"), "image/png");
    EXPECT_EQ(testing::read_text(std::string(stored->value->at("path").as_string())), kPng);
    // The reason for a refusal must reach the page in the same words that the search itself gives.
    EXPECT_EQ(app.error_of("find_picture", json::object{{"address", "https://inner.test/x.png"}}),
              "That address is not on the public internet");
}

}  // namespace
}  // namespace qv
