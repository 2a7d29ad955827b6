/*
 * Reads lines of text as screen actions and writes actions back as lines. parse_action_lines cuts
 * the text and handles code fences, clean_line strips list marks and call syntax, and
 * parse_cleaned finds the command word and passes the arguments to the parser for its group. A
 * line ends in one of three ways: no result when it reads as prose or a comment, a message when a
 * command has wrong arguments, or an action. action_text goes the other way, so a change to
 * quoting or key words has to be made on both sides. The patterns and tables are constant and
 * shared by these functions.
 */
#include "screen/step_grammar.h"

#include "util/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace qv {

namespace {

// This limit and those for labels and open targets count characters, not bytes.
constexpr std::size_t kMaxTypeChars = 2000;
constexpr std::uint32_t kMaxWaitMs = 10000;
constexpr std::size_t kMaxLabelChars = 120;
constexpr std::size_t kMaxOpenChars = 200;
// Lies below the largest std::int32_t (2,147,483,647), so the cast in parse_number cannot
// overflow.
constexpr double kNumberLimit = 1'000'000'000.0;

// The answer to arguments such as `#3`, and to the word focus.
constexpr std::string_view kNoElementTable = "there is no element table here: use X Y pixels of the screen picture";
constexpr std::string_view kOpenQuote = "a quote opens and never closes";
constexpr std::string_view kPointNeedsXY = "point needs X Y: point X Y \"label\"";
constexpr std::string_view kOpenPath = "open takes a name, not a path: open \"Notepad\" or open \"Downloads\"";

// The five fixed expressions; RE2 reads them as UTF-8. Their white space is
// Unicode white space, as in the trimming of lines and arguments.
#define QV_SPACE R"(\s\x{0B}\x{85}\p{Z})"

// Compiled on first use and then kept, like the other patterns. It accepts `-12` and `3.5` but
// refuses `+5`, `.5`, `5.` and `1e3`.
const RE2& number_pattern() {
    static const RE2 pattern(R"(^-?\d+(?:\.\d+)?$)");
    return pattern;
}
// Matches `click(10, 20);` with the word directly before the bracket. The greedy middle part runs
// to the last closing bracket, so brackets inside a quoted text survive.
const RE2& call_form_pattern() {
    static const RE2 pattern(R"(^([A-Za-z_]+)\((.*)\)[)" QV_SPACE "]*;?$");
    return pattern;
}
// The word boundary keeps `click2` from being read as click, while `say: hello` gives the word
// `say` and the rest `: hello`.
const RE2& command_form_pattern() {
    static const RE2 pattern(R"(^([A-Za-z_]+)\b(.*)$)");
    return pattern;
}
// A run of blanks and commas is one separator, so `10, 20` and `10 20` split alike.
const RE2& separator_pattern() {
    static const RE2 pattern("[" QV_SPACE ",]+");
    return pattern;
}
// Marks may follow one another: "- 1. `click 5 5" loses everything before `click`. A number goes
// only with a dot or bracket and a blank after it, so a line starting with `3.5` keeps it.
const RE2& list_prefix_pattern() {
    static const RE2 pattern("^[" QV_SPACE "]*(?:[-*•>]+[" QV_SPACE "]*|\\d+[.)][" QV_SPACE "]+|`+[" QV_SPACE "]*)*");
    return pattern;
}

#undef QV_SPACE

// The canonical names that actions carry. Here `delete` is the backspace key and `forwarddelete`
// the one marked Del; the aliases below follow that.
constexpr std::array<std::string_view, 87> kKeyNames = {
    "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v",
    "w", "x", "y", "z", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "=", "+", "-", "]", "[", "'", ";", "\\",
    ",", "/", ".", "`", "return", "tab", "space", "delete", "escape", "forwarddelete", "home", "end", "pageup",
    "pagedown", "left", "right", "down", "up", "capslock", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9",
    "f10", "f11", "f12", "volumeup", "volumedown", "mute", "cmd", "shift", "option", "control", "fn", "rightcmd",
    "rightshift", "rightoption", "rightcontrol"};

// Looked up after lower-casing, so the left side must be in lower case and the right side must be
// a name from kKeyNames. No right side is itself an alias, which parse_key_name relies on.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kKeyAliases = {{
    {"command", "cmd"},     {"meta", "cmd"},        {"super", "cmd"},         {"win", "cmd"},
    {"windows", "cmd"},     {"⌘", "cmd"},           {"rightwin", "rightcmd"}, {"rightalt", "rightoption"},
    {"rightctrl", "rightcontrol"},                  {"alt", "option"},        {"opt", "option"},
    {"⌥", "option"},        {"ctrl", "control"},    {"ctl", "control"},       {"⌃", "control"},
    {"⇧", "shift"},         {"enter", "return"},    {"ret", "return"},        {"↩", "return"},
    {"esc", "escape"},      {"backspace", "delete"}, {"bksp", "delete"},      {"del", "forwarddelete"},
    {"pgup", "pageup"},     {"page_up", "pageup"},  {"pgdn", "pagedown"},     {"page_down", "pagedown"},
    {"arrowleft", "left"},  {"arrowright", "right"}, {"arrowup", "up"},       {"arrowdown", "down"},
    {"spacebar", "space"},  {"minus", "-"},         {"equal", "="},           {"equals", "="},
    {"comma", ","},         {"period", "."},        {"slash", "/"},           {"semicolon", ";"},
    {"backslash", "\\"},    {"quote", "'"},         {"backtick", "`"},        {"grave", "`"},
    {"plus", "+"},
}};

// Canonical names too; an alias such as `ctrl` must be resolved before it is looked up here.
constexpr std::array<std::string_view, 9> kModifierKeys = {"fn",       "cmd",        "shift",       "option",
                                                           "control",  "rightcmd",   "rightshift",  "rightoption",
                                                           "rightcontrol"};

// `focus` is listed although no action exists for it, so that it gets a message instead of being
// passed over as prose.
constexpr std::array<std::string_view, 16> kCommandWords = {"say",   "move",  "drag",  "type",  "hold",  "wait",
                                                            "open",  "note",  "done",  "click", "press", "point",
                                                            "focus", "double", "scroll", "release"};

// The two right-click spellings become a plain click here; parse_pointing takes the button from
// the word as it was written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kWordAliases = {{
    {"key", "press"},         {"hotkey", "press"},        {"keypress", "press"},    {"hover", "move"},
    {"mouse_move", "move"},   {"sleep", "wait"},          {"write", "type"},        {"finish", "done"},
    {"dblclick", "double"},   {"doubleclick", "double"},  {"double_click", "double"}, {"rightclick", "click"},
    {"right_click", "click"},
}};

// If a size is larger than its list, the array is filled up with empty entries, and an empty word
// would then count as a key. Checking the last entry catches this at compile time; a size that is
// too small does not compile anyway.
static_assert(kKeyNames.back() == "rightcontrol" && kKeyAliases.back().first == "plus" &&
              kWordAliases.back().first == "right_click");

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

bool is_quote(char c) { return c == '"' || c == '\''; }

// Must be given code points, not bytes: 0x80 to 0x9F also occur as bytes inside ordinary UTF-8
// letters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Invalid bytes are stepped over without counting as control characters. The loop ends only if
// decode_utf8 reports a length of at least one for them as well.
bool has_control_char(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        if (step.valid && is_control(step.code_point)) return true;
        text.remove_prefix(step.length);
    }
    return false;
}

bool has_whitespace(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        if (step.valid && is_unicode_whitespace(step.code_point)) return true;
        text.remove_prefix(step.length);
    }
    return false;
}

// Compares just the first and last character, so `"a" or "b"` counts as quoted as well. The size
// check keeps a lone quote from being its own partner.
bool is_quoted(std::string_view text) {
    const std::string_view t = trim(text);
    return t.size() >= 2 && is_quote(t.front()) && t.front() == t.back();
}

// Concerns only text that begins with a quote: `"abc` is open, `"a" b` is closed and `don't` is
// not looked at further. The character after a backslash is skipped, so `"abc\"` is still open.
bool has_open_quote(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty() || !is_quote(t.front())) return false;
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;
            continue;
        }
        if (t[i] == t.front()) return false;
    }
    return true;
}

// The quoted label or name at the end of the arguments, if any, and the rest.
struct LabelSplit {
    // A view into the arguments passed in, so it must not outlive them. The label is a string of
    // its own because unquoting can change it.
    std::string_view coordinates;
    std::string label;
};

// Searches backwards from the closing quote for the nearest matching one without a backslash
// before it. In `10 20: "Save \"all\""` both inner quotes are skipped, the label is `Save "all"`,
// and the colon is dropped to leave `10 20`.
LabelSplit split_trailing_label(std::string_view arguments) {
    const std::string_view t = trim(arguments);
    if (t.size() < 2 || !is_quote(t.back())) return {.coordinates = t, .label = {}};
    const char quote = t.back();
    // The decrement inside the condition starts the search just before the closing quote and stops
    // after index 0 without wrapping round.
    for (std::size_t i = t.size() - 1; i-- > 0;) {
        if (t[i] != quote || (i > 0 && t[i - 1] == '\\')) continue;
        std::string_view before = trim(t.substr(0, i));
        while (!before.empty() && before.back() == ':') before.remove_suffix(1);
        return {.coordinates = trim(before), .label = unquote_text(t.substr(i))};
    }
    // A closing quote without a partner leaves the whole text as coordinates, where the stray word
    // is then refused as a number or an option.
    return {.coordinates = t, .label = {}};
}

// An empty label passes; a control character fails just as too great a length does.
bool check_label(std::string_view text) { return count_chars(text) <= kMaxLabelChars && !has_control_char(text); }

// Empty pieces do not appear: `, 10,,20` gives `10` and `20`. The pieces are views into `text`.
std::vector<std::string_view> split_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    const re2::StringPiece input(text.data(), text.size());
    std::size_t at = 0;
    re2::StringPiece separator;
    while (at < text.size()) {
        if (!separator_pattern().Match(input, at, input.size(), RE2::UNANCHORED, &separator, 1)) {
            pieces.push_back(text.substr(at));
            break;
        }
        // The match points into the buffer of `text`, so the difference of the pointers is a byte
        // offset.
        const auto start = static_cast<std::size_t>(separator.data() - text.data());
        if (start > at) pieces.push_back(text.substr(at, start - at));
        at = start + separator.size();
    }
    return pieces;
}

std::optional<std::int32_t> parse_number(std::string_view piece) {
    // The pattern comes first because std::from_chars alone would also take `1e3` or `inf`.
    if (!RE2::FullMatch(piece, number_pattern())) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    // Halves away from zero; the limit holds for the rounded value, so that
    // 999999999.5 is refused rather than read as a number written back too large.
    const double rounded = std::round(value);
    if (!(std::fabs(rounded) < kNumberLimit)) return std::nullopt;
    // For example, `12.5` becomes 13 and `-0.5` becomes -1.
    return static_cast<std::int32_t>(rounded);
}

// Reads the first n pieces and ignores what follows, so `wait 500 ms` works. Callers that allow no
// extra pieces check the count themselves.
std::optional<std::vector<std::int32_t>> parse_numbers(const std::vector<std::string_view>& pieces, std::size_t n) {
    if (pieces.size() < n) return std::nullopt;
    std::vector<std::int32_t> numbers;
    for (std::size_t i = 0; i < n; ++i) {
        const auto number = parse_number(pieces[i]);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    return numbers;
}

// The far edges are outside: in a picture 1920 wide, x may be 0 to 1919. Without a picture, any
// point that is not negative passes. Negative values are refused first, so the casts see none.
bool inside(std::int32_t x, std::int32_t y, std::optional<PictureSize> picture) {
    if (x < 0 || y < 0) return false;
    if (!picture) return true;
    return static_cast<std::uint32_t>(x) < picture->width && static_cast<std::uint32_t>(y) < picture->height;
}

std::string outside_message(std::int32_t x, std::int32_t y) {
    return "point " + std::to_string(x) + "," + std::to_string(y) + " is outside the screen picture";
}

// Typographic quotes as a model writes them become plain ones; bytes that
// are not UTF-8 become U+FFFD, so that every action holds valid text.
std::string plain_quotes(std::string_view line) {
    // The whole line is converted, quoted text included: `type “it’s”` types it's with a plain
    // apostrophe.
    std::string out;
    out.reserve(line.size());
    while (!line.empty()) {
        const Utf8Step step = decode_utf8(line);
        const char32_t c = step.code_point;
        if (step.valid && (c == U'\u2018' || c == U'\u2019'))
            out += '\'';
        else if (step.valid && (c == U'\u201C' || c == U'\u201D' || c == U'\u201E'))
            out += '"';
        else if (!step.valid)
            append_utf8(out, kReplacementCharacter);
        else
            out.append(line.substr(0, step.length));
        line.remove_prefix(step.length);
    }
    return out;
}

// Steps 1 to 4 of a line: quotes, list prefix, trailing backticks, call form.
std::string clean_line(std::string_view raw) {
    std::string line = plain_quotes(raw);
    re2::StringPiece prefix;
    // The prefix can be empty, and then nothing is erased.
    if (list_prefix_pattern().Match(line, 0, line.size(), RE2::ANCHOR_START, &prefix, 1)) line.erase(0, prefix.size());
    // Trailing blanks go first so that "`click 1 2` " loses its backtick too.
    std::string_view rest = trim_unicode_whitespace_end(line);
    while (!rest.empty() && rest.back() == '`') rest.remove_suffix(1);
    std::string cleaned(trim(rest));
    std::string word, arguments;
    // Tried last, because the pattern covers the whole line and a leftover list mark or backtick
    // would defeat it. "- `click(10, 20)`" has become `click(10, 20)` by now and leaves as `click
    // 10, 20`.
    if (RE2::FullMatch(cleaned, call_form_pattern(), &word, &arguments)) cleaned = word + " " + arguments;
    return cleaned;
}

// A result holds either a message or an action. Its line is the cleaned one, not the raw text.
ParsedLine bad(std::string line, std::string message) {
    return ParsedLine{.line = std::move(line), .action = std::nullopt, .message = std::move(message)};
}

ParsedLine good(std::string line, ScreenAction action) {
    return ParsedLine{.line = std::move(line), .action = std::move(action), .message = {}};
}

std::optional<ParsedLine> parse_text_word(std::string line, std::string_view word, std::string_view arguments,
                                          bool capitalised) {
    std::string_view text = arguments;
    // Allows `say: hello`.
    if (!text.empty() && text.front() == ':') text = trim(text.substr(1));
    // A capital suggests a sentence, so `Open the file menu` is passed over while `Open "Notepad"`
    // is a command.
    if (capitalised && !is_quoted(text)) return std::nullopt;
    // Must come before unquoting, which would return such a text with its opening quote still in
    // it.
    if (has_open_quote(text)) return bad(std::move(line), std::string(kOpenQuote));
    std::string value = unquote_text(text);
    // say, note and done accept an empty text, unlike type and open.
    if (word == "say") return good(std::move(line), screen_act::Say{std::move(value)});
    if (word == "note") return good(std::move(line), screen_act::Note{std::move(value)});
    if (word == "done") return good(std::move(line), screen_act::Done{std::move(value)});
    if (word == "type") {
        if (value.empty()) return bad(std::move(line), "type needs text");
        if (count_chars(value) > kMaxTypeChars)
            return bad(std::move(line), "type text is longer than " + std::to_string(kMaxTypeChars) + " characters");
        return good(std::move(line), screen_act::Type{std::move(value)});
    }
    // Just `open` is left here, as the caller passes five words and four are handled above.
    if (auto message = check_open_target(value)) return bad(std::move(line), std::move(*message));
    return good(std::move(line), screen_act::Open{std::string(trim(value))});
}

std::optional<ParsedLine> parse_point(std::string line, std::string_view arguments, bool capitalised,
                                      std::optional<PictureSize> picture) {
    LabelSplit split = split_trailing_label(arguments);
    const auto pieces = split_pieces(split.coordinates);
    // Exactly two pieces are wanted, so an unquoted label such as `point 10 20 Save` is not
    // accepted.
    const auto numbers = pieces.size() == 2 ? parse_numbers(pieces, 2) : std::nullopt;
    if (!numbers) {
        // Lets a sentence like `Point 3 is important` pass as prose; in lower case it gets the
        // message.
        if (capitalised) return std::nullopt;
        return bad(std::move(line), std::string(kPointNeedsXY));
    }
    const std::int32_t x = (*numbers)[0], y = (*numbers)[1];
    if (!inside(x, y, picture)) return bad(std::move(line), outside_message(x, y));
    if (!check_label(split.label)) return bad(std::move(line), "the label after point is too long");
    return good(std::move(line), screen_act::Point{.label = std::move(split.label), .x = x, .y = y});
}

std::optional<ParsedLine> parse_pointing(std::string line, std::string_view word, std::string_view written,
                                         const std::vector<std::string_view>& pieces, std::string name,
                                         std::optional<PictureSize> picture) {
    const auto numbers = parse_numbers(pieces, 2);
    if (!numbers) {
        // Without a number in first place the line is taken as prose: `click the button` gives
        // nothing, while `click 10` gets the message `click needs X Y`.
        if (pieces.empty() || !parse_number(pieces[0])) return std::nullopt;
        return bad(std::move(line), std::string(word) + " needs X Y");
    }
    const std::int32_t x = (*numbers)[0], y = (*numbers)[1];
    if (!inside(x, y, picture)) return bad(std::move(line), outside_message(x, y));
    if (word != "move" && !check_label(name)) return bad(std::move(line), "the name after the click is too long");
    if (word == "move") {
        if (pieces.size() > 2) return bad(std::move(line), "move takes only X Y");
        return good(std::move(line), screen_act::Move{.x = x, .y = y});
    }
    if (word == "double") {
        if (pieces.size() > 2) return bad(std::move(line), "double takes only X Y and a name");
        return good(std::move(line), screen_act::Double{.name = std::move(name), .x = x, .y = y});
    }
    screen_act::Click click{.name = std::move(name), .x = x, .y = y};
    // `word` is already `click` for the right-click spellings, so the button must come from
    // `written`. A button named later in the line still overrides it.
    click.button = written.starts_with("right") ? MouseButton::Right : MouseButton::Left;
    // Options may stand in any order, and the last of a kind wins: `click 10 20 right x2` is a
    // right click with count 2. The count goes from x1 to x3; x4 is reported as unknown.
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        if (const auto button = parse_mouse_button(piece)) {
            click.button = *button;
        } else if (piece.size() == 2 && (piece[0] == 'x' || piece[0] == 'X') && piece[1] >= '1' && piece[1] <= '3') {
            click.count = static_cast<std::uint8_t>(piece[1] - '0');
        } else {
            return bad(std::move(line), "unknown click option " + std::string(piece));
        }
    }
    return good(std::move(line), std::move(click));
}

// Has no way out for prose: a line that starts with press, hold or release gives an action or a
// message.
ParsedLine parse_keys_word(std::string line, std::string_view word, std::string_view arguments,
                           const std::vector<std::string_view>& pieces) {
    if (word == "press") {
        if (pieces.empty()) return bad(std::move(line), "press needs KEY[+KEY]");
        // With a plus sign the full arguments are used, so `press ctrl + s` works in spite of its
        // blanks. Otherwise the first piece counts, and `press enter now` presses return.
        const std::string_view combo = arguments.find('+') != std::string_view::npos ? arguments : pieces[0];
        auto keys = parse_key_combo(combo);
        if (!keys) return bad(std::move(line), "unknown key in " + std::string(arguments));
        return good(std::move(line), screen_act::Press{std::move(*keys)});
    }
    const bool hold = word == "hold";
    if (pieces.empty()) return bad(std::move(line), std::string(word) + " needs KEY");
    // Tested before the key names; without a named button the left one is meant.
    if (equals_ignore_ascii_case(pieces[0], "mouse")) {
        MouseButton button = MouseButton::Left;
        if (pieces.size() > 1) {
            const auto named = parse_mouse_button(pieces[1]);
            if (!named) return bad(std::move(line), "unknown mouse button");
            button = *named;
        }
        if (hold) return good(std::move(line), screen_act::HoldMouse{button});
        return good(std::move(line), screen_act::ReleaseMouse{button});
    }
    // Valid for release alone; `hold all` falls through and is refused as an unknown key.
    if (!hold && equals_ignore_ascii_case(pieces[0], "all")) return good(std::move(line), screen_act::ReleaseAll{});
    // Takes a single key, so `hold shift+a` is refused as unknown.
    auto key = parse_key_name(pieces[0]);
    if (!key) return bad(std::move(line), "unknown key " + std::string(pieces[0]));
    if (hold) return good(std::move(line), screen_act::Hold{std::move(*key)});
    return good(std::move(line), screen_act::Release{std::move(*key)});
}

std::optional<ParsedLine> parse_cleaned(std::string line, std::optional<PictureSize> picture) {
    if (line.empty() || line.starts_with('#') || line.starts_with("//")) return std::nullopt;
    std::string written, rest;
    if (!RE2::FullMatch(line, command_form_pattern(), &written, &rest)) return std::nullopt;
    // Must be read before the word is lower-cased. Several parsers use it to tell the start of a
    // sentence from a command.
    const bool capitalised = written.front() >= 'A' && written.front() <= 'Z';
    written = ascii_lower(written);
    std::string_view word = written;
    // The loop goes on after a hit, which works because no replacement is itself an alias.
    // `written` keeps the original spelling for parse_pointing.
    for (const auto& [alias, canonical] : kWordAliases)
        if (word == alias) word = canonical;
    if (!contains(kCommandWords, word)) return std::nullopt;
    // A view into `rest`, not into `line`, so it stays valid when `line` is moved into the result.
    const std::string_view arguments = trim(rest);

    // Applies to text words too: `type #tag` gets the message, while `type "#tag"` passes because
    // the quote comes first.
    if (arguments.starts_with('#')) {
        if (capitalised) return std::nullopt;
        return bad(std::move(line), std::string(kNoElementTable));
    }
    if (word == "focus") return bad(std::move(line), std::string(kNoElementTable));

    // Handled before the arguments are split, since their blanks and commas belong to the text.
    if (word == "say" || word == "type" || word == "note" || word == "done" || word == "open")
        return parse_text_word(std::move(line), word, arguments, capitalised);
    if (word == "point") return parse_point(std::move(line), arguments, capitalised, picture);
    if (word == "click" || word == "double") {
        // The name is taken off first, or its blanks and commas would be split like coordinates.
        LabelSplit split = split_trailing_label(arguments);
        return parse_pointing(std::move(line), word, written, split_pieces(split.coordinates), std::move(split.label),
                              picture);
    }

    const auto pieces = split_pieces(arguments);
    if (word == "move") return parse_pointing(std::move(line), word, written, pieces, {}, picture);
    if (word == "drag") {
        const auto n = parse_numbers(pieces, 4);
        if (!n) return bad(std::move(line), "drag needs X1 Y1 X2 Y2");
        if (!inside((*n)[0], (*n)[1], picture) || !inside((*n)[2], (*n)[3], picture))
            return bad(std::move(line), "a drag point is outside the screen picture");
        return good(std::move(line), screen_act::Drag{.x1 = (*n)[0], .y1 = (*n)[1], .x2 = (*n)[2], .y2 = (*n)[3]});
    }
    if (word == "scroll") {
        const auto n = parse_numbers(pieces, 4);
        if (!n) return bad(std::move(line), "scroll needs X Y DX DY");
        // Just the starting point has to lie in the picture; the two amounts may be negative or
        // larger than it.
        if (!inside((*n)[0], (*n)[1], picture))
            return bad(std::move(line), "the scroll point is outside the screen picture");
        return good(std::move(line), screen_act::Scroll{.x = (*n)[0], .y = (*n)[1], .dx = (*n)[2], .dy = (*n)[3]});
    }
    if (word == "wait") {
        const auto n = parse_numbers(pieces, 1);
        if (!n) return bad(std::move(line), "wait needs MS");
        // The sign is tested before the cast, which would turn a negative value into a huge one.
        // Both 0 and 10000 are allowed.
        if ((*n)[0] < 0 || static_cast<std::uint32_t>((*n)[0]) > kMaxWaitMs)
            return bad(std::move(line), "wait must be 0 to " + std::to_string(kMaxWaitMs) + " ms");
        return good(std::move(line), screen_act::Wait{static_cast<std::uint32_t>((*n)[0])});
    }
    return parse_keys_word(std::move(line), word, arguments, pieces);
}

// Also true for an empty text, so the caller tests for that first.
bool is_fence_tag(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string point_text(std::int32_t x, std::int32_t y) { return std::to_string(x) + " " + std::to_string(y); }

// A key as a line names it. The backtick would be cut off as a code mark at
// the end of a line, a lone comma is a separator, and a plus sign reads back
// only as the last of several keys: these are written as their words.
std::string key_text(std::string_view key, bool last_of_several = false) {
    if (key == "`") return "backtick";
    if (key == ",") return "comma";
    if (key == "+" && !last_of_several) return "plus";
    return std::string(key);
}

// The plus sign stays a sign in last place: control and + give `control++`, while + and a give
// `plus+a`. parse_key_combo reads both back.
std::string keys_text(const std::vector<std::string>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += '+';
        out += key_text(keys[i], keys.size() > 1 && i + 1 == keys.size());
    }
    return out;
}

// Adds its own leading blank, so an empty name leaves no trace in the line.
void append_quoted_part(std::string& out, std::string_view text) {
    if (text.empty()) return;
    out += ' ';
    out += quote_text(text);
}

}  // namespace

std::vector<ParsedLine> parse_action_lines(std::string_view text, std::optional<PictureSize> picture) {
    std::vector<ParsedLine> parsed;
    // Lines without a command add nothing, so positions in the result do not match line numbers of
    // the text.
    const auto take = [&](std::string_view line) {
        if (auto one = parse_action_line(line, picture)) parsed.push_back(std::move(*one));
    };
    while (true) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view trimmed = trim(line);
        if (trimmed.size() >= 3 && trimmed.starts_with("```")) {
            std::string_view rest = trimmed;
            while (!rest.empty() && rest.front() == '`') rest.remove_prefix(1);
            rest = trim(rest);
            // A bare fence is dropped. "```text" is a language tag and is dropped too, "```click 5
            // 5" is no tag and is read as a line, and "```done" is read because its tag is a
            // command word.
            if (!rest.empty()) {
                if (!is_fence_tag(rest))
                    take(rest);
                else if (contains(kCommandWords, ascii_lower(rest)))
                    take(rest);
            }
        } else {
            take(line);
        }
        // The last part is handled before this exit, so a text without a final line break loses
        // nothing.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parsed;
}

// Expects a single line: a line break inside the text matches no command and gives no result.
std::optional<ParsedLine> parse_action_line(std::string_view line, std::optional<PictureSize> picture) {
    return parse_cleaned(clean_line(line), picture);
}

// Escaping line breaks keeps the result on one line. unquote_text undoes these four escapes.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string unquote_text(std::string_view text) {
    const std::string_view t = trim(text);
    // Unquoted text comes back trimmed, with its backslashes untouched.
    if (!is_quoted(t)) return std::string(t);
    const std::string_view inner = t.substr(1, t.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        // A backslash in last place has nothing to escape and is kept.
        if (inner[i] != '\\' || i + 1 == inner.size()) {
            out += inner[i];
            continue;
        }
        const char next = inner[++i];
        if (next == '"' || next == '\'' || next == '\\')
            out += next;
        else if (next == 'n')
            out += '\n';
        else if (next == 't')
            out += '\t';
        else {
            // An unknown escape keeps its backslash, so `"C:\dir"` stays as written; `"C:\new"`,
            // however, gets a line break from its \n.
            out += '\\';
            out += next;
        }
    }
    return out;
}

std::optional<MouseButton> parse_mouse_button(std::string_view word) {
    const std::string lower = ascii_lower(word);
    if (lower == "left") return MouseButton::Left;
    if (lower == "right") return MouseButton::Right;
    if (lower == "middle") return MouseButton::Middle;
    return std::nullopt;
}

std::string_view mouse_button_word(MouseButton button) {
    switch (button) {
        case MouseButton::Right: return "right";
        case MouseButton::Middle: return "middle";
        case MouseButton::Left: break;
    }
    return "left";
}

// Blanks are removed first, so `ctrl + s` and `ctrl+s` are the same. One unknown key makes the
// whole combination fail.
std::optional<std::vector<std::string>> parse_key_combo(std::string_view text) {
    std::string compact;
    std::string_view rest = trim(text);
    while (!rest.empty()) {
        const Utf8Step step = decode_utf8(rest);
        if (!(step.valid && is_unicode_whitespace(step.code_point))) compact.append(rest.substr(0, step.length));
        rest.remove_prefix(step.length);
    }
    // A lone plus sign would split into two empty pieces; that key has to be written `plus`.
    if (compact.empty() || compact == "+") return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view left = compact;
    while (true) {
        const std::size_t plus = left.find('+');
        pieces.push_back(left.substr(0, plus));
        if (plus == std::string_view::npos) break;
        left.remove_prefix(plus + 1);
    }
    // `ctrl++` splits into `ctrl` and two empty pieces, which are replaced by a single `+`. An
    // empty piece anywhere else, as in `ctrl+`, is refused below.
    if (compact.ends_with("++")) {
        pieces.resize(pieces.size() - 2);
        pieces.push_back("+");
    }
    std::vector<std::string> keys;
    for (const std::string_view piece : pieces) {
        if (piece.empty()) return std::nullopt;
        auto key = parse_key_name(piece);
        if (!key) return std::nullopt;
        keys.push_back(std::move(*key));
    }
    return keys;
}

// Returns the canonical name. Case is lost, so `A` gives the key a without any shift.
std::optional<std::string> parse_key_name(std::string_view word) {
    const std::string lower = to_lower(trim(word));
    if (count_chars(lower) == 1 && contains(kKeyNames, lower)) return lower;
    std::string_view key = lower;
    for (const auto& [alias, canonical] : kKeyAliases)
        if (key == alias) key = canonical;
    if (!contains(kKeyNames, key)) return std::nullopt;
    return std::string(key);
}

std::span<const std::string_view> key_names() { return kKeyNames; }

// Expects a canonical name: `control` is a modifier here, `ctrl` is not.
bool is_modifier_key(std::string_view name) { return contains(kModifierKeys, name); }

// The result is the complaint, so no value means that the target is acceptable.
std::optional<std::string> check_open_target(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty() || count_chars(t) > kMaxOpenChars || has_control_char(t))
        return "open needs an app, folder or link (1 to " + std::to_string(kMaxOpenChars) + " characters)";
    const std::string lower = ascii_lower(t);
    const auto scheme_message = [](std::string_view scheme) {
        return "open cannot open " + std::string(scheme) + ": links, only https, http and mailto";
    };
    // Links are dealt with before the slash test further down, since they contain slashes
    // themselves.
    if (const std::size_t colon = lower.find(':'); colon != std::string::npos) {
        if (colon == 0) return scheme_message("");
        // A single letter before the colon is a drive, as in `C:\dir`.
        if (colon == 1) return std::string(kOpenPath);
        const std::string_view scheme = std::string_view(lower).substr(0, colon);
        const bool scheme_chars = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        });
        // A blank or a slash before the colon cannot belong to a scheme, so the text is treated as
        // a path.
        if (!scheme_chars) return std::string(kOpenPath);
        if (scheme == "mailto") return std::nullopt;
        // A web link with white space in it does not pass.
        if ((scheme == "http" || scheme == "https") && !has_whitespace(t)) return std::nullopt;
        return scheme_message(scheme);
    }
    if (lower.find_first_of("/\\") != std::string::npos) return std::string(kOpenPath);
    static constexpr std::array<std::string_view, 15> kProgramEndings = {
        ".exe", ".bat", ".cmd", ".ps1", ".vbs", ".js", ".msi", ".lnk", ".scr", ".com", ".sh", ".command", ".app",
        ".jar", ".reg"};
    // Names with a blank are not tested: `notepad.exe` is refused, `about node.js` is not.
    if (lower.find(' ') == std::string::npos)
        for (const std::string_view ending : kProgramEndings)
            if (lower.ends_with(ending)) return "open takes the app's name without .exe or another ending";
    return std::nullopt;
}

std::string action_text(const ScreenAction& action) {
    // Has one overload for each action type, so a new type without one fails to compile in
    // std::visit.
    struct Writer {
        std::string operator()(const screen_act::Move& a) const { return "move " + point_text(a.x, a.y); }
        std::string operator()(const screen_act::Click& a) const {
            std::string out = "click " + point_text(a.x, a.y);
            // The left button and a count of 1 are what the parser assumes, so they are left out.
            // A right click with count 2 on Save gives `click 10 20 right x2 "Save"`.
            if (a.button != MouseButton::Left) out.append(" ").append(mouse_button_word(a.button));
            if (a.count == 2 || a.count == 3) out += " x" + std::to_string(a.count);
            append_quoted_part(out, a.name);
            return out;
        }
        std::string operator()(const screen_act::Double& a) const {
            std::string out = "double " + point_text(a.x, a.y);
            append_quoted_part(out, a.name);
            return out;
        }
        std::string operator()(const screen_act::Drag& a) const {
            return "drag " + point_text(a.x1, a.y1) + " " + point_text(a.x2, a.y2);
        }
        std::string operator()(const screen_act::Scroll& a) const {
            return "scroll " + point_text(a.x, a.y) + " " + point_text(a.dx, a.dy);
        }
        std::string operator()(const screen_act::Type& a) const { return "type " + quote_text(a.text); }
        std::string operator()(const screen_act::Press& a) const { return "press " + keys_text(a.keys); }
        // A single key writes + as `plus`, which parse_key_name turns back into the sign.
        std::string operator()(const screen_act::Hold& a) const { return "hold " + key_text(a.key); }
        std::string operator()(const screen_act::Release& a) const { return "release " + key_text(a.key); }
        std::string operator()(const screen_act::HoldMouse& a) const {
            return "hold mouse " + std::string(mouse_button_word(a.button));
        }
        std::string operator()(const screen_act::ReleaseMouse& a) const {
            return "release mouse " + std::string(mouse_button_word(a.button));
        }
        std::string operator()(const screen_act::ReleaseAll&) const { return "release all"; }
        std::string operator()(const screen_act::Wait& a) const { return "wait " + std::to_string(a.ms); }
        std::string operator()(const screen_act::Open& a) const { return "open " + quote_text(a.target); }
        std::string operator()(const screen_act::Point& a) const {
            std::string out = "point " + point_text(a.x, a.y);
            append_quoted_part(out, a.label);
            return out;
        }
        std::string operator()(const screen_act::Say& a) const { return "say " + quote_text(a.text); }
        std::string operator()(const screen_act::Note& a) const { return "note " + quote_text(a.text); }
        std::string operator()(const screen_act::Done& a) const { return "done " + quote_text(a.text); }
    };
    return std::visit(Writer{}, action);
}

}  // namespace qv
