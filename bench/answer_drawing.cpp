// Answer drawing in WebKitGTK: the time to draw and lay out a chat whose
// answer is one unbroken line of 200,000 characters, beside the same
// characters split in lines of 100. The page is the program's own with its
// own bridge, in a bare web view whose shell answers the page's first
// commands with that chat.
#include "support/page_view.h"
#include "util/json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace json = qv::json;

constexpr int kRounds = 5;
constexpr int kAnswerChars = 200'000;
constexpr int kLineChars = 100;
constexpr auto kPageLimit = std::chrono::seconds(60);
constexpr auto kDrawLimit = std::chrono::seconds(300);

// The answer's characters, and the same with a line end after every kLineChars.
std::pair<std::string, std::string> answer_texts() {
    constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text, lines;
    for (long i = 0; i < kAnswerChars; ++i) {
        text += letters[static_cast<std::size_t>((i * 7919) % 64)];
        lines += text.back();
        if ((i + 1) % kLineChars == 0) lines += '\n';
    }
    return {text, lines};
}

json::value chat(const std::string& id, std::string answer) {
    json::array messages{json::object{{"id", id + "-q"}, {"role", "user"}, {"text", "Show me the data"}},
                         json::object{{"id", id + "-a"}, {"role", "assistant"}, {"text", std::move(answer)}, {"who", "Opus"}}};
    return json::object{{"id", id},
                        {"title", id},
                        {"panes", json::array{json::object{{"id", id + "-pane"},
                                                           {"pick", json::object{{"kind", "claude"}, {"model", "opus"}}},
                                                           {"messages", std::move(messages)}}}}};
}

// Milliseconds to draw the chat `id` from nothing and lay it out, or none.
std::optional<double> draw_ms(qv::bench::PageView& page, const std::string& id) {
    auto answer = page.run("const v = all()[0]; const c = chats.find((x) => x.id === '" + id +
                               "'); if (v.chat !== c) show(c); v.drawn = null; v.log.replaceChildren();"
                               " document.body.offsetHeight; const t0 = performance.now(); drawView(v);"
                               " document.body.offsetHeight; return performance.now() - t0;",
                           kDrawLimit);
    if (!answer || answer->starts_with("error")) {
        std::printf("answer_drawing: %s failed: %s\n", id.c_str(), answer ? answer->c_str() : "it took too long");
        return std::nullopt;
    }
    return std::strtod(answer->c_str(), nullptr);
}

struct Spread {
    double min = 0;
    double median = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::puts("answer_drawing: no display; skipped (run under Xvfb or a desktop)");
        return 0;
    }
    // "one" holds the answer in one line, "lines" the same characters in lines.
    auto [text, lines_text] = answer_texts();
    const json::array chats{chat("one", std::move(text)), chat("lines", std::move(lines_text))};
    qv::bench::PageView page([&](const std::string& name, const json::object&) {
        return qv::bench::PageView::start_answer(name, chats);
    });
    if (!page.open("return typeof all === 'function' && all().length > 0 && chats.length === 2;", kPageLimit)) {
        std::puts("answer_drawing: the page did not start");
        return 1;
    }

    std::vector<double> one, lines, ratios;
    for (int round = 0; round < kRounds; ++round) {
        auto a = draw_ms(page, "one");
        auto b = draw_ms(page, "lines");
        if (!a || !b) return 1;
        one.push_back(*a);
        lines.push_back(*b);
        ratios.push_back(*b > 0 ? *a / *b : 0);
    }
    const Spread o = spread(one), l = spread(lines), r = spread(ratios);
    std::printf("answer_drawing: one line of %d characters: min %.1f ms, median %.1f ms\n", kAnswerChars, o.min,
                o.median);
    std::printf("answer_drawing: the same in lines of %d: min %.1f ms, median %.1f ms\n", kLineChars, l.min, l.median);
    std::printf("ratio one line / lines = min %.2f, median %.2f\n", r.min, r.median);
    return 0;
}
