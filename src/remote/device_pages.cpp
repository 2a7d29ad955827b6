#include "remote/device_pages.h"

#include <array>

namespace qv {

namespace {

constexpr std::string_view kPairingPage =
    "<!doctype html>\r\n"
    "<html lang=\"en\">\r\n"
    "<head>\r\n"
    "<meta charset=\"utf-8\">\r\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n"
    "<title>Pair with Quorvane</title>\r\n"
    "<link rel=\"stylesheet\" href=\"tip.css\">\r\n"
    "<script src=\"tip.js\"></script>\r\n"
    "<link rel=\"stylesheet\" href=\"style.css\">\r\n"
    "<link rel=\"stylesheet\" href=\"remote.css\">\r\n"
    "</head>\r\n"
    "<body class=\"pairing\">\r\n"
    "<main class=\"pair\">\r\n"
    "<h1>Use Quorvane from this device</h1>\r\n"
    "<p>Type the 6 digit code from Quorvane on your computer. It is on the Devices page, under Add a device.</p>\r\n"
    "<form id=\"f\">\r\n"
    "<input id=\"code\" inputmode=\"numeric\" autocomplete=\"one-time-code\" maxlength=\"6\" placeholder=\"000000\" "
    "aria-label=\"Code from your computer\">\r\n"
    "<input id=\"name\" maxlength=\"40\" aria-label=\"Name of this device\" placeholder=\"Name of this device\">\r\n"
    "<button id=\"go\">Pair</button>\r\n"
    "</form>\r\n"
    "<p id=\"msg\" class=\"bad\" role=\"status\"></p>\r\n"
    "<p id=\"how\" class=\"foot\"></p>\r\n"
    "</main>\r\n"
    "<script src=\"pair.js\"></script>\r\n"
    "</body>\r\n"
    "</html>\r\n";

constexpr std::string_view kPolicyElement = "<meta http-equiv=\"Content-Security-Policy\"";

constexpr std::string_view kHeadSnippet =
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n"
    "<link rel=\"manifest\" href=\"manifest.webmanifest\">\n"
    "<link rel=\"apple-touch-icon\" href=\"apple-touch-icon.png\">\n"
    "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">\n"
    "<meta name=\"mobile-web-app-capable\" content=\"yes\">\n"
    "<meta name=\"apple-mobile-web-app-title\" content=\"Quorvane\">\n"
    "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black-translucent\">\n"
    "<meta name=\"theme-color\" content=\"#1c1c1b\">\n"
    "</head>";

constexpr std::array<std::string_view, 12> kPublicNames = {
    "manifest.webmanifest", "apple-touch-icon.png", "sw.js",     "tip.js",       "tip.css",      "pair.js",
    "icon.png",             "style.css",            "remote.css", "icon-192.png", "icon-512.png", "icon-light.png",
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

}  // namespace

std::string_view pairing_page_html() { return kPairingPage; }

std::string remote_page_html(std::string_view index_html) {
    std::string page(index_html);
    if (auto start = page.find(kPolicyElement); start != std::string::npos) {
        auto end = page.find('>', start);
        page.erase(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    }
    page = replace_all(std::move(page), "<script src=\"bridge.js\"></script>", "<script src=\"remote-bridge.js\"></script>");
    page = replace_all(std::move(page), "</head>", kHeadSnippet);
    page = replace_all(std::move(page), "</body>", "<script src=\"remote-ui.js\"></script>\n</body>");
    return page;
}

bool is_refused_page_name(std::string_view name) {
    return name == "bridge.js" || name == "index.html" || name.starts_with('.') ||
           name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

bool is_public_page_name(std::string_view name) {
    for (auto public_name : kPublicNames)
        if (name == public_name) return true;
    return false;
}

}  // namespace qv
