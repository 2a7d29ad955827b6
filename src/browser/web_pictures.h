// Pictures from web addresses: the picture itself, or a page's own preview
// picture. Only ordinary https addresses of machines on the public internet
// are fetched; every redirect passes the same rules again, and the
// connection goes only to the addresses that were checked.
#pragma once

#include "browser/url.h"
#include "core/store.h"
#include "util/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t kLongestPictureAddress = 1500;
inline constexpr std::size_t kPictureRequests = 6;
inline constexpr std::size_t kLargestWebPicture = 8'000'000;
inline constexpr std::size_t kPageTextRead = 1'500'000;
inline constexpr auto kPictureConnectLimit = std::chrono::seconds(6);
inline constexpr auto kPictureRequestLimit = std::chrono::seconds(15);
inline constexpr std::string_view kPictureUserAgent = "Quorvane/0.4.0 (desktop chat app)";
inline constexpr std::string_view kPictureAccept = "image/jpeg,image/png,image/gif,text/html;q=0.8";

// One shop whose pages are never fetched: its own product photo is, by the
// product number in the address. The settings key "picture_retailer"
// ({name, domain, image_host, path}); absent or empty, the rule is off.
struct RetailerRule {
    std::string name;
    std::string domain;      // also with "www." in front
    std::string image_host;
    std::string path;        // the fixed folder of its photos, like "/images"
};
[[nodiscard]] std::optional<RetailerRule> retailer_rule(Store& store);

// False for the private, shared, loopback, link-local, documentation,
// benchmark, multicast and reserved blocks; IPv4 inside IPv6 is judged as IPv4.
[[nodiscard]] bool is_public_ip(const boost::asio::ip::address& address);

struct WebBody {
    std::string address;  // after redirects
    std::string body;
};
[[nodiscard]] asio::awaitable<std::expected<WebBody, std::string>> web_picture(
    Runtime& runtime, Url address, std::optional<RetailerRule> retailer);

struct WebPicture {
    std::string mime;
    std::string bytes;
    std::string address;  // where the picture came from
};
// The picture at the address, or the preview picture of the page there.
[[nodiscard]] asio::awaitable<std::expected<WebPicture, std::string>> find_picture_body(
    Runtime& runtime, std::string address, std::optional<RetailerRule> retailer);

// The stored picture's name: the address's last path part, else its host.
[[nodiscard]] std::string web_picture_name(std::string_view address);

}  // namespace qv
