// A news sink that keeps every value it is given, for tests of drivers and turns.
#pragma once

#include "core/news.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

struct CollectedNews {
    std::mutex lock;
    std::vector<json::value> news;

    NewsSink sink() {
        return [this](json::value value) {
            std::lock_guard guard(lock);
            news.push_back(std::move(value));
        };
    }
    // The `text` values joined.
    std::string text() {
        std::lock_guard guard(lock);
        std::string all;
        for (const auto& value : news)
            if (auto* piece = value.as_object().if_contains("text")) all += piece->as_string();
        return all;
    }
    // How many values carry `key`.
    std::size_t count(std::string_view key) {
        std::lock_guard guard(lock);
        return std::count_if(news.begin(), news.end(),
                             [&](const json::value& v) { return v.as_object().contains(key); });
    }
    // The values that carry `key`, in order.
    std::vector<json::value> with(std::string_view key) {
        std::lock_guard guard(lock);
        std::vector<json::value> found;
        for (const auto& value : news)
            if (value.as_object().contains(key)) found.push_back(value);
        return found;
    }
    bool empty() {
        std::lock_guard guard(lock);
        return news.empty();
    }
};

}  // namespace qv::testing
