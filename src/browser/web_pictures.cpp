/*
 * Finds a picture for a web address: the address may be the picture itself, or a page whose markup
 * names a preview image. find_picture_body drives web_picture once or twice, and web_picture loops
 * over redirects, repeating the scheme, host and DNS checks for each hop before request_picture
 * connects to the addresses just checked. A PictureReading shared with the HTTP callbacks carries
 * the body and the reasons for stopping back to web_picture. An optional RetailerRule swaps a
 * shop's product page for a photo address built from its product number. Failures travel back as
 * text in the error side of std::expected.
 */
#include "browser/web_pictures.h"

#include "core/attachments.h"
#include "tools/pictures.h"
#include "util/http_client.h"
#include "util/percent.h"
#include "util/text.h"

#include <boost/asio/ip/tcp.hpp>
#include <re2/re2.h>

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <vector>

namespace qv {

namespace {

namespace ip = boost::asio::ip;

// The result converts to the error side of an expected with any value type, so each coroutine here
// can return it whatever it yields.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kNoPicture = "There is no picture on that page";
constexpr std::string_view kNoAnswer = "The website did not answer";
constexpr std::string_view kNotPublic = "That address is not on the public internet";
constexpr std::string_view kBadAddress = "That address does not work";

struct Block {
    std::array<unsigned char, 16> bytes;
    unsigned bits;
};

bool in_block(const std::array<unsigned char, 16>& address, std::size_t size, const std::array<unsigned char, 16>& block,
              unsigned bits) {
    for (std::size_t i = 0; i < size && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
        if ((address[i] & mask) != (block[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

bool public_v4(const ip::address_v4& address) {
    // Private, loopback, link-local, shared, documentation, benchmarking, multicast and reserved
    // ranges. Bytes left out of an entry are zero; {224} with 3 bits covers 224 to 255, and {198,
    // 18} with 15 bits covers 198.18 and 198.19.
    static const std::vector<std::pair<std::array<unsigned char, 16>, unsigned>> kBlocks = {
        {{0}, 8},           {{10}, 8},          {{100, 64}, 10},     {{127}, 8},       {{169, 254}, 16},
        {{172, 16}, 12},    {{192, 0, 0}, 24},  {{192, 0, 2}, 24},   {{192, 168}, 16}, {{198, 18}, 15},
        {{198, 51, 100}, 24}, {{203, 0, 113}, 24}, {{224}, 3},
    };
    // in_block takes 16-byte arrays for both families; the size of 4 passed below keeps the zero
    // padding out of the comparison.
    std::array<unsigned char, 16> bytes{};
    const auto v4 = address.to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
    for (const auto& [block, bits] : kBlocks)
        if (in_block(bytes, 4, block, bits)) return false;
    return true;
}

// The test build can stand a table of names and one port of a local server
// in for the internet.
struct Lookup {
    std::vector<ip::address> addresses;
    // Kept apart from an empty list: a name can resolve and still leave no usable address, and
    // pinned_public_host answers the two cases differently.
    bool found = false;
};

#ifdef QUORVANE_TEST_BUILD
// Reads entries of the form "name=address,address;name=address". None means only that the variable
// is unset; once a table exists, a host missing from it comes back as not found and real DNS is
// not asked.
std::optional<Lookup> test_lookup(const std::string& host) {
    const char* table = std::getenv("QUORVANE_TEST_PICTURE_HOSTS");
    if (!table) return std::nullopt;
    Lookup lookup;
    std::string_view rest = table;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos || entry.substr(0, equals) != host) continue;
        lookup.found = true;
        std::string_view list = entry.substr(equals + 1);
        while (!list.empty()) {
            const auto comma = list.find(',');
            boost::system::error_code error;
            auto address = ip::make_address(std::string(list.substr(0, comma)), error);
            // An address that does not parse is dropped while `found` stays true, so a test can
            // name a host that has no addresses.
            if (!error) lookup.addresses.push_back(address);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return lookup;
}
#endif

// Blocks while the resolver works, so it belongs on a blocking thread, as pinned_public_host runs
// it.
Lookup look_up(const std::string& host) {
#ifdef QUORVANE_TEST_BUILD
    if (auto table = test_lookup(host)) return *table;
#endif
    Lookup lookup;
    addrinfo hints{};
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return lookup;
    // Frees the whole list on every way out; `found` stays a plain pointer for walking it.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    lookup.found = true;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        ip::tcp::endpoint endpoint;
        // The copy below writes raw bytes into the endpoint's own storage, so an entry larger than
        // that must be skipped first. The resize afterwards tells the endpoint how much was
        // written.
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        lookup.addresses.push_back(endpoint.address());
    }
    return lookup;
}

// Accepts only tabs and printable ASCII, so a redirect header with control or non-ASCII bytes is
// refused before it is parsed.
bool visible_location(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

bool on_domain(const std::optional<std::string>& host, const std::string& domain) {
    return host && !domain.empty() && (*host == domain || *host == "www." + domain);
}

// Seven or eight digits after "/sku/", "/" or "skuId=", with an optional ".p". What follows must
// be a separator or the end, so a nine-digit number does not match by its first eight digits.
const RE2& product_number() {
    static const RE2 pattern(R"re((?:/sku/|/|skuId=)(\d{7,8})(?:\.p)?(?:[/?&#]|$))re");
    return pattern;
}
// Each meta tag of a page, the whole tag in the group.
const RE2& meta_tag() {
    static const RE2 pattern(R"re((?i)(<meta\s[^>]*>))re");
    return pattern;
}
// The character required after the name keeps out longer properties: "og:image:width" fails
// because ":" follows "og:image" and is not in the closing set.
const RE2& preview_name() {
    static const RE2 pattern(
        R"re((?i)(?:property|name)\s*=\s*["']?(og:image(?::secure_url|:url)?|twitter:image(?::src)?)["'\s>/])re");
    return pattern;
}
// One group for each quoting style, so that a value in double quotes may contain an apostrophe and
// the reverse. The group that took no part is left empty.
const RE2& content_value() {
    static const RE2 pattern(R"re((?i)content\s*=\s*(?:"([^"]+)"|'([^']+)'))re");
    return pattern;
}
const RE2& large_product_picture() {
    static const RE2 pattern(R"re(data-old-hires="(https://[^"]+)")re");
    return pattern;
}

// Takes the first preview tag in page order that has a content value. Tags without one are passed
// over, and the large product picture attribute is tried only when no meta tag served.
std::optional<std::string> preview_address(const std::string& page) {
    re2::StringPiece rest(page);
    std::string whole;
    while (RE2::FindAndConsume(&rest, meta_tag(), &whole)) {
        if (!RE2::PartialMatch(whole, preview_name())) continue;
        std::string double_quoted, single_quoted;
        if (!RE2::PartialMatch(whole, content_value(), &double_quoted, &single_quoted)) continue;
        if (!double_quoted.empty()) return double_quoted;
        if (!single_quoted.empty()) return single_quoted;
    }
    std::string hires;
    if (RE2::PartialMatch(page, large_product_picture(), &hires)) return hires;
    return std::nullopt;
}

}  // namespace

// IPv4 is judged by the blocks of public_v4. IPv6 must lie in the global unicast range and outside
// the special blocks within it.
bool is_public_ip(const ip::address& address) {
    if (address.is_v4()) return public_v4(address.to_v4());
    const auto bytes = address.to_v6().to_bytes();
    bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
    for (int i = 0; i < 10; ++i) mapped = mapped && bytes[i] == 0;
    if (mapped) return public_v4(ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]}));
    std::array<unsigned char, 16> raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    // 2000::/3, that is a first byte from 0x20 to 0x3F. Loopback, unique local, link-local and
    // multicast addresses all fall outside it.
    if (!in_block(raw, 16, {0x20}, 3)) return false;
    // Special ranges inside 2000::/3: the protocol assignments from 2001:0:: through 2001:1ff::,
    // the documentation block, and 6to4, which embeds an IPv4 address.
    for (const auto& [block, bits] : std::vector<std::pair<std::array<unsigned char, 16>, unsigned>>{
             {{0x20, 0x01, 0x00}, 23}, {{0x20, 0x01, 0x0d, 0xb8}, 32}, {{0x20, 0x02}, 16}})
        if (in_block(raw, 16, block, bits)) return false;
    return true;
}

// None unless the setting is an object with both a domain and an image host. Values that are
// missing or not strings read as empty, which is accepted for the name and the path.
std::optional<RetailerRule> retailer_rule(Store& store) {
    auto setting = read_setting(store, "picture_retailer");
    if (!setting || !setting->is_object()) return std::nullopt;
    auto text = [&](std::string_view key) {
        const auto* value = setting->get_object().if_contains(key);
        return value && value->is_string() ? std::string(value->get_string()) : std::string();
    };
    RetailerRule rule{text("name"), ascii_lower(text("domain")), text("image_host"), text("path")};
    if (rule.domain.empty() || rule.image_host.empty()) return std::nullopt;
    return rule;
}

// The last path segment that is not empty, percent-decoded: ".../pets/cat%20one.png" gives "cat
// one.png", and ".../pets/" gives "pets". Without such a segment it is the host name, and text
// that does not parse comes back unchanged.
std::string web_picture_name(std::string_view text) {
    auto address = parse_url(text);
    if (!address) return std::string(text);
    for (auto it = address->path.rbegin(); it != address->path.rend(); ++it)
        if (!it->empty()) return lossy_utf8(percent_decode(*it));
    return address->hostname();
}

namespace {

// The retailer's own photo of the product that the page address names.
std::expected<Url, std::string> retailer_photo_address(const Url& address, const RetailerRule& retailer) {
    std::string number;
    const std::string text = address.href();
    std::optional<Url> photo;
    if (RE2::PartialMatch(text, product_number(), &number))
        photo = parse_url("https://" + retailer.image_host + retailer.path + "/" + number.substr(0, 4) + "/" + number +
                          "_sd.jpg");
    if (!photo) return fail(retailer.name + " does not show its pages to programs");
    return std::move(*photo);
}

// The host's addresses, all of them public, as curl's pinned "host:443:a,b":
// the connection then goes only where the check looked.
asio::awaitable<std::expected<std::string, std::string>> pinned_public_host(Runtime& runtime, const Url& address) {
    const std::string host = address.hostname();
    // Holds its own copy of the host, since the lookup runs on another thread.
    auto find = [host] { return look_up(host); };
    Lookup lookup = co_await runtime.run_blocking(std::move(find));
    if (!lookup.found) co_return fail("That website was not found");
    if (lookup.addresses.empty()) co_return fail(kNotPublic);
    std::string pinned = ascii_lower(host) + ":443:";
    for (std::size_t i = 0; i < lookup.addresses.size(); ++i) {
        // One address outside the public ranges refuses the whole host, because curl may connect
        // to any address in the pinned list.
        if (!is_public_ip(lookup.addresses[i])) co_return fail(kNotPublic);
        const std::string text = lookup.addresses[i].to_string();
        pinned += (i ? "," : "") + (lookup.addresses[i].is_v6() ? "[" + text + "]" : text);
    }
    co_return pinned;
}

// What one request read: the body, kept only while it can still be a
// picture of at most kLargestWebPicture bytes.
struct PictureReading {
    std::string body;
    bool head = false;
    bool too_large = false;
};

// The caller and both callbacks share `reading`, so web_picture can inspect it after the request
// ends, including when it failed.
asio::awaitable<std::expected<HttpResponse, HttpError>> request_picture(Runtime& runtime, const Url& address,
                                                                        std::string pinned,
                                                                        std::shared_ptr<PictureReading> reading) {
    auto request = std::make_shared<HttpRequest>();
    request->url = address.href();
    request->headers = {{"Accept", std::string(kPictureAccept)}, {"User-Agent", std::string(kPictureUserAgent)}};
    request->time_limit = kPictureRequestLimit;
    request->connect_time_limit = kPictureConnectLimit;
    request->resolve = {std::move(pinned)};
    request->direct = true;
#ifdef QUORVANE_TEST_BUILD
    if (const char* port = std::getenv("QUORVANE_TEST_PICTURE_PORT"); port && *port)
        request->connect_to = {"::127.0.0.1:" + std::string(port)};
#endif
    request->on_head = [reading](long) { reading->head = true; };
    // Returning false stops the transfer. web_picture relies on a body stopped here still counting
    // as an answer, since it looks at too_large only after the error check.
    request->on_body = [reading](std::string_view piece) {
        reading->body.append(piece);
        if (reading->body.size() > kLargestWebPicture) {
            reading->too_large = true;
            return false;
        }
        // Past kPageTextRead bytes only a recognised picture is read on; a page is cut there, and
        // what has arrived is kept for the search for a preview tag.
        return !(reading->body.size() > kPageTextRead && !picture_kind(reading->body));
    };
    std::shared_ptr<const HttpRequest> sent = std::move(request);
    co_return co_await send_http(runtime, std::move(sent));
}

}  // namespace

// Fetches one address, following redirects itself so that each new target passes the same checks
// as the first. The address returned is that of the last hop, which relative links in the body
// need.
asio::awaitable<std::expected<WebBody, std::string>> web_picture(Runtime& runtime, Url address,
                                                                 std::optional<RetailerRule> retailer) {
    bool retailer_photo = false;
    // `count` is the number of the current request, so a redirect answering request
    // kPictureRequests is refused rather than followed.
    for (std::size_t count = 1;; ++count) {
        // Done at most once per call: without the flag, a photo address on the shop's own domain
        // would be rewritten again after a redirect. It comes before the checks below so that they
        // apply to the photo's address.
        if (retailer && !retailer_photo && on_domain(address.host, retailer->domain)) {
            auto photo = retailer_photo_address(address, *retailer);
            if (!photo) co_return std::unexpected(std::move(photo.error()));
            address = std::move(*photo);
            retailer_photo = true;
        }
        // A written-out ":443" passes, since the parser drops a scheme's default port. Any other
        // port must be refused because the pinned entry covers 443 alone.
        if (address.scheme != "https" || address.port || !address.username.empty() || !address.password.empty())
            co_return fail("Only normal https addresses work");
        if (!address.host || address.host->empty()) co_return fail(kBadAddress);
        auto pinning = pinned_public_host(runtime, address);
        auto pinned = co_await std::move(pinning);
        if (!pinned) co_return std::unexpected(std::move(pinned.error()));

        auto reading = std::make_shared<PictureReading>();
        auto asking = request_picture(runtime, address, std::move(*pinned), reading);
        auto answer = co_await std::move(asking);
        // Once a response head has arrived the failure came partway through, which gets its own
        // message.
        if (!answer) co_return fail(reading->head ? "The picture stopped halfway" : kNoAnswer);
        const long status = answer->status;
        if (status >= 300 && status <= 399) {
            auto location = answer->header("Location");
            if (!location || !visible_location(*location)) co_return fail(kNoAnswer);
            // Resolved against the current hop, so a relative Location works; `address` must not
            // be replaced until this has been parsed.
            auto next = parse_url(*location, &address);
            if (!next) co_return fail(kNoAnswer);
            if (count >= kPictureRequests) co_return fail("The website keeps sending it somewhere else");
            address = std::move(*next);
            continue;
        }
        if (status >= 200 && status <= 299) {
            if (reading->too_large) co_return fail(over_picture_limit_text("That picture"));
            // A body that is no picture at all fails here too, so a shop's error page sent with a
            // success status is not taken for a photo.
            if (retailer_photo && picture_kind(reading->body) != "image/jpeg")
                co_return fail(retailer->name + " has no photo of that product");
            co_return WebBody{address.href(), std::move(reading->body)};
        }
        co_return fail("The website said no (" + std::to_string(status) + ")");
    }
}

// Looks one level deep: the address is tried as a picture, then as a page naming one. If the named
// address gives another page, the search ends with kNoPicture.
asio::awaitable<std::expected<WebPicture, std::string>> find_picture_body(Runtime& runtime, std::string text,
                                                                          std::optional<RetailerRule> retailer) {
    if (text.size() > kLongestPictureAddress) co_return fail("That address is too long");
    auto address = parse_url(text);
    if (!address) co_return fail(kBadAddress);
    // `retailer` is copied, not moved, because the second fetch needs it too.
    auto page = co_await web_picture(runtime, std::move(*address), retailer);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (auto kind = picture_kind(page->body)) co_return WebPicture{*kind, std::move(page->body), page->address};

    auto candidate = preview_address(lossy_utf8(page->body));
    if (!candidate) co_return fail(kNoPicture);
    std::string cleaned = *candidate;
    // Resuming one past the inserted "&" undoes a single level of escaping: "&amp;amp;" becomes
    // "&amp;" and is left so.
    for (auto at = cleaned.find("&amp;"); at != std::string::npos; at = cleaned.find("&amp;", at + 1))
        cleaned.replace(at, 5, "&");
    // The base is where the page was finally found, not the address typed, so relative picture
    // links resolve correctly after redirects.
    auto base = parse_url(page->address);
    auto picture = base ? parse_url(trim_unicode_whitespace(cleaned), &*base) : std::nullopt;
    if (!picture) co_return fail(kNoPicture);
    // web_picture refuses plain http, so an http picture address is tried over https. A default
    // port 80 was already dropped by the parser; another explicit port still fails there.
    if (picture->scheme == "http") picture->scheme = "https";
    auto fetched = co_await web_picture(runtime, std::move(*picture), retailer);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    auto kind = picture_kind(fetched->body);
    if (!kind) co_return fail(kNoPicture);
    co_return WebPicture{*kind, std::move(fetched->body), fetched->address};
}

}  // namespace qv
