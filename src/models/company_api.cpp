#include "models/company_api.h"

#include <cstdlib>

namespace qv {

std::string api_base(std::string_view kind) {
#ifdef QUORVANE_TEST_BUILD
    // Test build only: a local server stands in for every company.
    if (const char* base = std::getenv("QUORVANE_TEST_API_BASE"); base && *base) return base;
#endif
    if (kind == "claude") return "https://api.anthropic.com";
    if (kind == "codex") return "https://api.openai.com";
    return "https://generativelanguage.googleapis.com";
}

std::string gemini_api_base() {
    return api_base("gemini");
}

void api_auth_headers(HttpRequest& request, std::string_view kind, std::string_view key) {
    if (kind == "codex") {
        request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
    } else if (kind == "claude") {
        request.headers.push_back({"x-api-key", std::string(key)});
        request.headers.push_back({"anthropic-version", "2023-06-01"});
    } else {
        request.headers.push_back({"x-goog-api-key", std::string(key)});
    }
}

}  // namespace qv
