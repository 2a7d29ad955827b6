/*
 * Turns a short spoken or typed sentence into at most one screen command, and a command into one
 * line of step grammar. Parsing trims the sentence, strips polite words, then tries fixed patterns
 * in a set order; the first step that claims the sentence decides, even when its answer is none.
 * The patterns are compiled once and shared, and the helpers below them each build one kind of
 * command from the matched text. Parsing keeps no state: repeats rest on the last scroll the
 * caller passes in. Writing the line comes second, as it needs the pointer's position and the
 * display height.
 */
#include "screen/instant_commands.h"

#include "screen/step_grammar.h"
#include "util/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace qv {

namespace {

// Counted in bytes on the raw sentence, polite words and outer white space included. 2000 one-byte
// characters with "type " and two quotes come to 2007 bytes and fit; text of longer characters
// reaches this limit before kMaxTypedChars.
constexpr std::size_t kMaxSentenceBytes = 2016;
constexpr std::size_t kMaxTypedChars = 2000;
constexpr std::size_t kMaxAppNameChars = 60;
constexpr std::size_t kMaxAppNameWords = 4;
constexpr std::string_view kLeftQuote = "\u201C";
constexpr std::string_view kRightQuote = "\u201D";
constexpr std::string_view kRightSingleQuote = "\u2019";

// Endings that make a bare "name.ending" a file rather than a web address. Some, such as "rs" and
// "zip", are also real top-level domains, so those sites need their scheme spoken or typed.
// Entries must be lower case, as the ending is lowered before the lookup.
constexpr std::array<std::string_view, 22> kFileTypeWords = {"md",  "js",  "py",  "rs",   "app",  "exe",  "txt",  "pdf",
                                                             "doc", "xls", "png", "jpg",  "gif",  "zip",  "lnk",  "bat",
                                                             "cmd", "ps1", "docx", "xlsx", "jpeg", "json"};
// Compared with the whole lowered name, so "open window" is refused while a longer name that
// merely contains "window" is not.
constexpr std::array<std::string_view, 8> kRefusedAppNames = {"it",     "up",      "tab",       "this",
                                                              "that",   "window",  "new tab",   "a new tab"};

// The patterns' \s and \w mean Unicode white space and word characters, as
// the sentences come from speech and typing in any language.
constexpr std::string_view kSpaceClass = R"(\t\n\x{0B}\f\r\x{85}\p{Z})";
constexpr std::string_view kWordClass = R"(\p{L}\p{N}\p{M}\p{Pc})";

// Rewrites \s and \w into explicit Unicode lists, since RE2's own mean ASCII only. Every other
// escape, \b included, passes through unchanged and keeps RE2's ASCII meaning.
std::string unicode_pattern(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // An escape is consumed as a pair, so an escaped bracket never reaches the class tracking
        // below.
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[++i];
            const std::string_view cls = next == 's' ? kSpaceClass : next == 'w' ? kWordClass : std::string_view();
            if (cls.empty()) {
                out += c;
                out += next;
            } else if (in_class) {
                // Inside a class only the bare list may be added: [,\s] becomes one class with the
                // comma and all the spaces, where a second pair of brackets would break it.
                out += cls;
            } else {
                out += '[';
                out += cls;
                out += ']';
            }
            continue;
        }
        if (c == '[' && !in_class) in_class = true;
        else if (c == ']' && in_class) in_class = false;
        out += c;
    }
    return out;
}

std::unique_ptr<const RE2> compile(std::string_view pattern) {
    return std::make_unique<const RE2>(unicode_pattern(pattern));
}

// Group numbers are part of each pattern's contract: the command builders read groups by index, so
// a new capturing group shifts those after it. Use (?:...) for grouping that nobody reads.
struct Patterns {
    // The outer + strips several polite openings in a row: "please can you scroll down" leaves
    // "scroll down".
    std::unique_ptr<const RE2> polite = compile(R"((?i)^(?:please\s+|hey\s+quorvane[,\s]+|quorvane[,\s]+|can you\s+|could you\s+)+)");
    std::unique_ptr<const RE2> please_suffix = compile(R"((?i)[,\s]+please[.!]*$)");
    // Group 1 is the scheme, 2 the host, 3 the last label and 4 the path. The last label takes
    // letters only, so a version number such as "3.11" is no address.
    std::unique_ptr<const RE2> web_address =
        compile(R"((?i)^(https?://)?((?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+([a-z]{2,24}))(/[^\s]*)?$)");
    // Group 1 is the direction, 2 a number, 3 a phrase such as "a lot". "Pages" is not among the
    // units, which leaves "scroll down 2 pages" to the next pattern.
    std::unique_ptr<const RE2> scroll_lines = compile(
        R"((?i)^scroll\s+(up|down)(?:\s+(?:by\s+)?(\d{1,3})(?:\s+(?:times|notches|steps|lines))?|\s+(a\s+(?:little\s+)?bit|a\s+little|a\s+lot|more))?$)");
    // Group 1 is the direction, 2 "half", 3 a number word or digits. Either 2 or 3 takes part,
    // never both.
    std::unique_ptr<const RE2> scroll_pages = compile(
        R"((?i)^(?:scroll|go|move)\s+(up|down)\s+(?:by\s+)?(?:(half)\s+(?:a\s+|of\s+a\s+)?|(a|one|two|three|four|five|\d{1,2})\s+(?:full\s+|whole\s+|entire\s+)?)(?:page|screen)s?$)");
    std::unique_ptr<const RE2> page_key = compile(R"((?i)^page\s+(up|down)$)");
    std::unique_ptr<const RE2> another_page =
        compile(R"((?i)^(?:another|one\s+more|next)\s+(?:full\s+)?(?:page|screen)$|^another(?:\s+one)?$)");
    std::unique_ptr<const RE2> next_tab = compile(R"((?i)^(?:(?:go|switch)\s+to\s+)?(?:the\s+)?(next|previous|prev)\s+tab$)");
    std::unique_ptr<const RE2> zoom = compile(R"((?i)^zoom\s+(in|out)$)");
    std::unique_ptr<const RE2> click = compile(R"((?i)^(?:(double|right)[\s-]+)?click(?:\s+(?:here|there|it|that))?$)");
    // Group 1 is a full repeat, group 2 a smaller one such as "a bit more"; only which of them
    // took part matters.
    std::unique_ptr<const RE2> again = compile(
        R"((?i)^(?:(again|once\s+more|one\s+more\s+time|keep\s+going|keep\s+scrolling|scroll\s+more|more)|((?:a\s+)?(?:little|tiny|bit|wee)(?:\s+bit)?\s+more))$)");
    std::unique_ptr<const RE2> article = compile(R"((?i)^(a|an|the|my|some|this|that|new)\b)");
    // Words and punctuation that suggest a longer request than one name or one text, such as
    // "firefox and search for cats".
    std::unique_ptr<const RE2> joining_words = compile(
        R"((?i)\b(and|then|in|into|on|onto|to|with|for|from|at|about|after|before|until|so|that|which|if)\b|[,;:!?])");
    std::unique_ptr<const RE2> app_name = compile(R"(^[\w .'&+~-]+$)");
    std::unique_ptr<const RE2> app_owner = compile(R"((?i)^(the|my)\s+)");
    std::unique_ptr<const RE2> app_kind = compile(R"((?i)\s(app|application|folder)$)");
    std::unique_ptr<const RE2> key_article = compile(R"((?i)^the\s+)");
    std::unique_ptr<const RE2> key_word = compile(R"((?i)\s(key|keys)$)");

    // The browser phrases: each row's key, in order.
    std::array<std::pair<std::unique_ptr<const RE2>, std::string_view>, 6> browser{{
        {compile(R"((?i)^(?:find|find\s+(?:on|in)\s+(?:this\s+|the\s+)?page|(?:open|show)\s+(?:the\s+)?find(?:\s+bar)?|search\s+(?:on\s+)?(?:this|the)\s+page)$)"),
         "find"},
        {compile(R"((?i)^(?:(?:go\s+)?back|go\s+back\s+a\s+page)$)"), "back"},
        {compile(R"((?i)^go\s+forward$)"), "forward"},
        {compile(R"((?i)^(?:reload|refresh)(?:\s+(?:the|this)\s+page)?$)"), "reload"},
        {compile(R"((?i)^(?:open\s+)?(?:a\s+)?new\s+tab$)"), "new_tab"},
        {compile(R"((?i)^undo(?:\s+(?:that|it|this))?$)"), "undo"},
    }};
};

// Built on the first call and kept for the program's life; the language runs this initialisation
// once even if several threads arrive together.
const Patterns& patterns() {
    static const Patterns shared;
    return shared;
}

// A match: the whole and each group, none for a group that took no part.
struct Found {
    // Byte offsets into the searched text, end exclusive. The groups are copies, so they outlive
    // that text.
    std::size_t start = 0, end = 0;
    std::vector<std::optional<std::string>> groups;  // [0] is group 1

    [[nodiscard]] bool has(std::size_t group) const { return group <= groups.size() && groups[group - 1].has_value(); }
    // Only for a group that `has` confirmed or that the pattern cannot match without; an absent
    // one would dereference an empty optional.
    [[nodiscard]] const std::string& at(std::size_t group) const { return *groups[group - 1]; }
};

// Searches anywhere in the text; patterns that must cover the whole sentence carry their own ^ and
// $.
std::optional<Found> find(const RE2& re, std::string_view text) {
    const int n = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, pieces.data(), n))
        return std::nullopt;
    Found found;
    found.start = static_cast<std::size_t>(pieces[0].data() - text.data());
    found.end = found.start + pieces[0].size();
    for (int i = 1; i < n; ++i) {
        const auto& piece = pieces[static_cast<std::size_t>(i)];
        // RE2 gives a null pointer for a group that took no part, which keeps it apart from one
        // that matched empty text.
        if (piece.data() == nullptr) found.groups.emplace_back();
        else found.groups.emplace_back(std::string(piece.data(), piece.size()));
    }
    return found;
}

bool matches(const RE2& re, std::string_view text) { return find(re, text).has_value(); }

// `text` without the first match of `re`.
std::string without_first(const RE2& re, std::string_view text) {
    const auto found = find(re, text);
    if (!found) return std::string(text);
    return std::string(text.substr(0, found->start)) + std::string(text.substr(found->end));
}

// The parts are views into `text`, which must outlive them. Runs of separators give no empty
// parts, and with `at_plus` "ctrl + c" splits just like "ctrl+c".
std::vector<std::string_view> split_whitespace(std::string_view text, bool at_plus = false) {
    std::vector<std::string_view> parts;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        const Utf8Step step = decode_utf8(text.substr(i));
        // Only a whole decoded code point can be white space; bytes that do not decode stay in
        // their part.
        const bool cut = (step.valid && is_unicode_whitespace(step.code_point)) || (at_plus && text[i] == '+');
        if (cut) {
            if (i > start) parts.push_back(text.substr(start, i - start));
            start = i + step.length;
        }
        i += step.length;
    }
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

struct Unquoted {
    std::string text;
    bool quoted = false;
};

// Removes one matching pair of outer quotes after trimming. White space inside the quotes stays,
// as the user marked the text as exact.
Unquoted unquote(std::string_view text) {
    const std::string_view t = trim_unicode_whitespace(text);
    // With a single character the same quote would count as both the opening and the closing one.
    if (count_chars(t) >= 2) {
        if ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))
            return {std::string(t.substr(1, t.size() - 2)), true};
        if (t.starts_with(kLeftQuote) && t.ends_with(kRightQuote))
            return {std::string(t.substr(kLeftQuote.size(), t.size() - kLeftQuote.size() - kRightQuote.size())), true};
    }
    return {std::string(t), false};
}

bool has_whitespace(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8(text.substr(i));
        if (step.valid && is_unicode_whitespace(step.code_point)) return true;
        i += step.length;
    }
    return false;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8(text.substr(i));
        // The C0 controls, which include tab and line breaks, then DEL and the C1 range.
        if (step.code_point < 32 || (step.code_point >= 127 && step.code_point <= 159)) return true;
        i += step.length;
    }
    return false;
}

// Exact comparison: callers lower the word first.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Step 3: "open" and a web address.
// Anything else goes on with the other steps.
std::optional<InstantCommand> web_address_command(std::string_view text) {
    // Runs before the sentence is prepared, so the address still has its own case and punctuation.
    // Only these two spellings of "open" count here.
    if (text.size() <= 4 || !(text.starts_with("open ") || text.starts_with("Open "))) return std::nullopt;
    const std::string_view x = text.substr(5);
    const Unquoted unquoted = unquote(x);
    // An unquoted address is one word; "open Visual Studio" leaves here for the application step.
    if (!unquoted.quoted && has_whitespace(trim_unicode_whitespace(x))) return std::nullopt;
    std::string_view candidate;
    std::string_view bare = trim_unicode_whitespace(x);
    if (unquoted.quoted) {
        // Dots at the end of an unquoted address belong to the sentence: "open example.com." gives
        // "example.com".
        candidate = trim_unicode_whitespace(unquoted.text);
    } else {
        while (bare.ends_with('.')) bare.remove_suffix(1);
        candidate = trim_unicode_whitespace(bare);
    }
    const auto found = find(*patterns().web_address, candidate);
    if (!found) return std::nullopt;
    if (found->has(1)) return InstantOpen{std::string(candidate)};
    if (found->has(3) && one_of(kFileTypeWords, to_lower(found->at(3)))) return std::nullopt;
    return InstantOpen{"https://" + std::string(candidate)};
}

// Quoted text is taken word for word. Unquoted text must not open with an article or hold joining
// words: "type hello" is typed, but "type the end" gives none because it may describe what to
// write.
std::optional<InstantCommand> type_command(std::string_view rest) {
    const Unquoted unquoted = unquote(rest);
    std::string text;
    if (unquoted.quoted) {
        text = unquoted.text;
    } else {
        if (matches(*patterns().article, rest) || matches(*patterns().joining_words, rest)) return std::nullopt;
        text = std::string(rest);
    }
    // Control characters are refused in quoted text too, so a tab or line break cannot be typed
    // this way.
    if (text.empty() || count_chars(text) > kMaxTypedChars || has_control_character(text)) return std::nullopt;
    return InstantType{std::move(text)};
}

std::optional<InstantCommand> open_command(std::string_view rest) {
    const Patterns& p = patterns();
    // The owner goes before the kind: "the Firefox app" becomes "Firefox app", then "Firefox".
    const std::string owned = without_first(*p.app_kind, without_first(*p.app_owner, rest));
    const std::string name(trim_unicode_whitespace(owned));
    if (name.empty() || count_chars(name) > kMaxAppNameChars || split_whitespace(name).size() > kMaxAppNameWords)
        return std::nullopt;
    // Double quotes and slashes are outside the allowed characters, so quoted names and paths give
    // none here.
    if (!matches(*p.app_name, name)) return std::nullopt;
    // Tested after the stripping, so "a folder", now only "a", is refused, while "the Firefox app"
    // has already lost its article.
    if (matches(*p.article, name) || matches(*p.joining_words, name)) return std::nullopt;
    if (one_of(kRefusedAppNames, to_lower(name))) return std::nullopt;
    return InstantOpen{name};
}

std::optional<InstantCommand> press_command(std::string_view rest) {
    const Patterns& p = patterns();
    // "the enter key" becomes "enter".
    const std::string cleaned = without_first(*p.key_word, without_first(*p.key_article, rest));
    // Keys may be joined by spaces, plus signs or both: "ctrl shift + t" is rebuilt as
    // "ctrl+shift+t" for parse_key_combo, which decides whether the names are keys.
    const auto parts = split_whitespace(trim_unicode_whitespace(cleaned), true);
    if (parts.empty() || parts.size() > 5) return std::nullopt;
    std::string combo;
    for (const auto part : parts) {
        if (!combo.empty()) combo += '+';
        combo += part;
    }
    auto keys = parse_key_combo(combo);
    if (!keys) return std::nullopt;
    return InstantPress{std::move(*keys)};
}

// Any word but "down" counts as up, so call it only with a group that matched one of the two.
std::int32_t direction(const std::string& word) { return to_lower(word) == "down" ? 1 : -1; }

std::optional<InstantCommand> scroll_lines_command(const Found& found) {
    const std::int32_t sign = direction(found.at(1));
    // Notches for a bare "scroll down", giving 3 * 120 = 360 units.
    std::int32_t count = 3;
    if (found.has(2)) {
        count = std::atoi(found.at(2).c_str());
        // The pattern admits up to three digits, so atoi cannot overflow; 0 and anything above 30
        // give none, and no later step gets the sentence.
        if (count < 1 || count > 30) return std::nullopt;
    } else if (found.has(3)) {
        const std::string phrase = to_lower(found.at(3));
        // "a lot" is 8 notches, so "scroll up a lot" gives -960; "more" is 3, and "a bit", "a
        // little" and "a little bit" are 1.
        count = phrase.find("lot") != std::string::npos ? 8 : phrase == "more" ? 3 : 1;
    }
    return InstantScroll{.lines = sign * 120 * count, .pages = 0};
}

std::optional<InstantCommand> scroll_pages_command(const Found& found) {
    const double sign = direction(found.at(1));
    double amount = 0;
    if (found.has(2)) {
        amount = 0.5;
    } else {
        const std::string word = to_lower(found.at(3));
        // The two arrays are read by the same index and must stay in step.
        constexpr std::array<std::string_view, 6> kWords = {"a", "one", "two", "three", "four", "five"};
        constexpr std::array<double, 6> kAmounts = {1, 1, 2, 3, 4, 5};
        const auto at = std::find(kWords.begin(), kWords.end(), word);
        if (at != kWords.end()) {
            amount = kAmounts[static_cast<std::size_t>(at - kWords.begin())];
        } else {
            const int n = std::atoi(word.c_str());
            // Digits reach up to 99 in the pattern, but only 1 to 10 screens are accepted.
            if (n < 1 || n > 10) return std::nullopt;
            amount = n;
        }
    }
    return InstantScroll{.lines = 0, .pages = sign * amount};
}

// Scales the size, then restores the sign. Zero stays zero, so an axis that did not move is not
// pushed by the minimum: -60 at 0.5 gives 30, raised to a least of 40, so -40, while 0 gives 0.
std::int32_t scaled(std::int32_t value, double factor, std::int32_t least) {
    if (value == 0) return 0;
    // The absolute value is taken as a double because the lowest int32 value has no positive
    // counterpart.
    const auto size = static_cast<std::int64_t>(std::llround(factor * std::abs(static_cast<double>(value))));
    const auto amount = std::max<std::int64_t>(least, size);
    return static_cast<std::int32_t>(value < 0 ? -amount : amount);
}

}  // namespace

// A negative age, from a scroll dated after `now`, does not count.
bool LastScroll::recent() const { return present && age >= 0 && age <= kScrollMemorySeconds && (dx != 0 || dy != 0); }

LastScroll last_scroll_of(std::optional<std::chrono::steady_clock::time_point> at, std::int32_t dx, std::int32_t dy,
                          std::chrono::steady_clock::time_point now) {
    if (!at) return {};
    const auto elapsed = now - *at;
    // Whole seconds and the remainder are converted apart and then added: 2.5 s becomes 2 +
    // 500000000 / 1e9.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return {.present = true,
            .age = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9,
            .dx = dx,
            .dy = dy};
}

std::optional<InstantCommand> parse_instant_command(std::string_view raw, const LastScroll& last) {
    const Patterns& p = patterns();
    // 1. One short line.
    if (raw.size() > kMaxSentenceBytes) return std::nullopt;
    // Trimmed first, so a line break at the end of the sentence does no harm; one in the middle
    // means more than one line.
    const std::string_view trimmed = trim_unicode_whitespace(raw);
    if (trimmed.find('\n') != std::string_view::npos) return std::nullopt;

    // 2. Without the polite words around it.
    std::string text = without_first(*p.polite, trimmed);
    // The pattern reaches the end of the text, so cutting at its start drops all of "scroll down,
    // please!" after "down".
    if (const auto suffix = find(*p.please_suffix, text)) text.resize(suffix->start);

    // 3. "open" and a web address.
    if (auto web = web_address_command(text)) return web;

    // 4. The prepared text, its lowered form, its first word and the rest.
    std::string prepared = replaced_all(text, kRightSingleQuote, "'");
    // Marks and white space can alternate at the end, so both are removed in turn until neither is
    // left: "zoom in! ." loses the dot, the space and then the mark.
    while (!prepared.empty()) {
        const char c = prepared.back();
        if (c == '!' || c == '.') {
            prepared.pop_back();
            continue;
        }
        const std::string_view kept = trim_unicode_whitespace(prepared);
        if (kept.size() == prepared.size()) break;
        prepared.resize(static_cast<std::size_t>(kept.data() - prepared.data()) + kept.size());
    }
    if (prepared.empty()) return std::nullopt;
    // Patterns are matched on the lowered text, so their groups can be compared with lower-case
    // words; `rest` comes from `prepared` and keeps the case of typed text and application names.
    const std::string lowered = to_lower(prepared);
    std::string first_word;
    std::string rest;
    {
        const auto words = split_whitespace(prepared);
        const std::string_view first = words.empty() ? std::string_view(prepared) : words.front();
        first_word = to_lower(first);
        // Valid because the words are views into `prepared`, which must not change between the
        // split and this line.
        const std::size_t after = static_cast<std::size_t>(first.data() - prepared.data()) + first.size();
        rest = std::string(trim_unicode_whitespace(std::string_view(prepared).substr(after)));
    }

    // 5. Browser phrases, only without quotes.
    const bool has_quotes = prepared.find_first_of("\"'") != std::string::npos ||
                            prepared.find(kLeftQuote) != std::string::npos ||
                            prepared.find(kRightQuote) != std::string::npos;
    if (!has_quotes) {
        for (const auto& [pattern, key] : p.browser) {
            if (!matches(*pattern, lowered)) continue;
            // The one browser phrase that becomes a command. The others end the parse with none,
            // so "open a new tab" never reaches the application step.
            if (key == "undo") return InstantPress{{"control", "z"}};
            return std::nullopt;
        }
    }

    // 6, 7. Typing and opening an application.
    if (first_word == "type" && !rest.empty()) return type_command(rest);
    if (first_word == "open" && !rest.empty()) return open_command(rest);

    // 8 to 13. Scrolling, tabs and zoom.
    if (const auto found = find(*p.scroll_lines, lowered)) return scroll_lines_command(*found);
    if (const auto found = find(*p.scroll_pages, lowered)) return scroll_pages_command(*found);
    if (const auto found = find(*p.page_key, lowered))
        return InstantScroll{.lines = 0, .pages = direction(found->at(1)) * 1.0};
    if (matches(*p.another_page, lowered)) {
        // The amounts are copied into the command, so a repeat follows the direction of the last
        // scroll, up included.
        if (last.recent()) return InstantRepeat{.dx = last.dx, .dy = last.dy, .factor = 1.0};
        // Without a recent scroll, "another" or "another one" does not say what to repeat and
        // gives none, while "another page" still means one screen down.
        if (lowered.size() > 6 && lowered.starts_with("another") && lowered.find("page") == std::string::npos &&
            lowered.find("screen") == std::string::npos)
            return std::nullopt;
        return InstantScroll{.lines = 0, .pages = 1.0};
    }
    if (const auto found = find(*p.next_tab, lowered)) {
        if (found->at(1) == "next") return InstantPress{{"control", "tab"}};
        // Both "previous" and "prev" end here.
        return InstantPress{{"control", "shift", "tab"}};
    }
    if (const auto found = find(*p.zoom, lowered)) {
        if (found->at(1) == "in") return InstantPress{{"control", "="}};
        return InstantPress{{"control", "-"}};
    }

    // 14. A key or keys.
    if (first_word == "press" && !rest.empty()) return press_command(rest);

    // 15, 16. A click where the pointer is; the last scroll again.
    if (const auto found = find(*p.click, lowered)) {
        if (!found->has(1)) return InstantClick{.count = 1, .right = false};
        if (found->at(1) == "right") return InstantClick{.count = 1, .right = true};
        return InstantClick{.count = 2, .right = false};
    }
    if (const auto found = find(*p.again, lowered)) {
        if (!last.recent()) return std::nullopt;
        // After a recent scroll of 360, "a bit more" repeats it at half, 180, and "again" at the
        // full 360.
        return InstantRepeat{.dx = last.dx, .dy = last.dy, .factor = found->has(2) ? 0.5 : 1.0};
    }
    return std::nullopt;
}

std::expected<std::string, std::string> instant_command_line(const InstantCommand& command, std::int32_t x,
                                                             std::int32_t y, std::uint32_t height) {
    const std::string at = std::to_string(x) + " " + std::to_string(y);
    if (const auto* open = std::get_if<InstantOpen>(&command)) {
        // Opening is the only command that can fail here; the check's sentence goes back to the
        // caller as the error.
        if (auto refused = check_open_target(open->target)) return std::unexpected(std::move(*refused));
        return "open " + quote_text(open->target);
    }
    if (const auto* scroll = std::get_if<InstantScroll>(&command)) {
        std::int64_t amount = scroll->lines;
        if (scroll->pages != 0) {
            // A page is 85 percent of the height, so part of the old view stays visible: 1000
            // points give 850. The floor is one notch: half a page at 200 points is 85 and becomes
            // 120. The sign is put back afterwards.
            const auto size = std::llround(std::abs(scroll->pages) * static_cast<double>(height) * 0.85);
            amount = std::max<long long>(120, size);
            if (scroll->pages < 0) amount = -amount;
        }
        return "scroll " + at + " 0 " + std::to_string(amount);
    }
    if (const auto* press = std::get_if<InstantPress>(&command)) return "press " + join_texts(press->keys, "+");
    if (const auto* click = std::get_if<InstantClick>(&command)) {
        // A double click is written without a side; the parser makes right clicks with a count of
        // 1 only.
        if (click->count == 2) return "double " + at + " \"where you point\"";
        return "click " + at + (click->right ? " right" : "") + " \"where you point\"";
    }
    if (const auto* type = std::get_if<InstantType>(&command)) return "type " + quote_text(type->text);
    // The last alternative left. A new kind of command needs its own branch above, or std::get
    // throws here.
    const auto& repeat = std::get<InstantRepeat>(command);
    return "scroll " + at + " " + std::to_string(scaled(repeat.dx, repeat.factor, 40)) + " " +
           std::to_string(scaled(repeat.dy, repeat.factor, 40));
}

}  // namespace qv
