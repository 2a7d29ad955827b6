#include "screen/safety_gate.h"

#include "util/text.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace qv {

namespace {

constexpr std::string_view kRiskyStep = "this is part of a risky step";

const RE2& risky_pattern() {
    static const RE2 pattern(
        R"((?i)\b(send(s|ing)?|sent|submit(s|ting)?|submissions?|repl(y|ies|ying)|forward(s|ing)?|publish(es|ing)?|)"
        R"(post(s|ing)?|tweet(s|ing)?|delet(e|es|ing|ions?)|remov(e|es|ing|al)|eras(e|es|ing|ure)|trash(es|ing)?|)"
        R"(empty(ing)?\s+(the\s+)?trash|permanently|uninstall(s|ing)?|format|rm\s+-rf|drop\s+table|buy(s|ing)?|)"
        R"(purchas(e|es|ing)|pay(s|ing)?|payments?|checkout|check\s+out|plac(e|es|ing)\s+(an?\s+|the\s+|your\s+)?)"
        R"(orders?|order\s+now|transfer(s|ring)?|wires?|passwords?|passcodes?|passphrases?|credentials?|)"
        R"((api|secret|private)\s+keys?|unsubscrib(e|es|ing)|sign(s|ing)?[\s-]*in|log(s|ging)?[\s-]*in|logins?|)"
        R"(resend(s|ing)?|confirm(s|ing)?|cancel(s|ing|ling)?\s+(my\s+|the\s+|your\s+)?(subscriptions?|)"
        R"(membership|plan|account|order))\b)");
    return pattern;
}

const RE2& safe_button_pattern() {
    static const RE2 pattern(R"((?i)^(cancel|no|not now|don'?t\b.*|keep\b.*|close|back|dismiss|never mind)$)");
    return pattern;
}

// Beside the wiping and download-and-run commands: the Linux ways to become
// root, wipe a disk or power off, and a download run through a command or
// process substitution, which reaches the shell as surely as a pipe.
const RE2& dangerous_command_pattern() {
    static const RE2 pattern(
        R"((?i)(rm\s+-[a-z]*r[a-z]*f|rm\s+-[a-z]*f[a-z]*r|\bsudo\b|\bmkfs\b|\bdd\s+if=|:\(\)\s*\{|)"
        R"(\b(curl|wget|iwr|irm|invoke-webrequest|invoke-restmethod)\b[^\n]*\|\s*(ba|z|da|k|a)?sh\b|)"
        R"(\b(curl|wget)\b[^\n]*\|\s*(python|perl|ruby|node|php|powershell|pwsh)|\b(iex|invoke-expression)\b|)"
        R"(\b(powershell|pwsh)(\.exe)?\b[^\n]*\s[-/]e(nc|ncodedcommand|c)?\b|\bformat(\.com)?\s+[a-z]:|)"
        R"(\b(del|erase)\s+[^\n]*/[sq]|\b(rd|rmdir)\s+[^\n]*/s|remove-item\b[^\n]*-recurse|)"
        R"(set-mppreference\b[^\n]*-disable|\breg(\.exe)?\s+delete\b|\bdiskpart\b|\bvssadmin\b[^\n]*delete|)"
        R"(\bbcdedit\b|\bcipher\s+/w|\bdiskutil\s+erase|\bcsrutil\s+disable|\bwmic\b[^\n]*delete|)"
        R"(\bnet\s+user\b[^\n]*/add|\bshutdown\b|)"
        R"(\bpkexec\b|\bdoas\b|\bsu\s+(\S+\s+)*?-c\b|\bshred\b|\bwipefs\b|\bsystemctl\s+(-\S+\s+)*(poweroff|reboot)\b|)"
        R"(\b((ba|z|da|k|a)?sh|eval|source|exec|python[0-9.]*|perl|ruby|node|php)\b[^\n]*)"
        R"((\$\(|<\(|`)[^)`\n]*\b(curl|wget|iwr|irm|invoke-webrequest|invoke-restmethod)\b|)"
        R"((^|[\n;&|])\s*(\.\s+<\(|\$\(|`)[^)`\n]*\b(curl|wget|iwr|irm|invoke-webrequest|invoke-restmethod)\b))");
    return pattern;
}

const RE2& secret_words_pattern() {
    static const RE2 pattern(
        R"((?i)(password|passcode|passphrase|pwd|\bpin\b|\botp\b|one[- ]time code|verification code|security code|)"
        R"(2fa|cvv|cvc|card number|secret|api key|token|seed phrase|recovery phrase))");
    return pattern;
}

// Published prefixes: OpenAI-style keys, Stripe live secret and publishable
// keys, GitHub personal, OAuth and fine-grained tokens, Slack bot, user and
// app tokens, AWS access key IDs, Google API keys and OAuth access tokens,
// and JSON Web Tokens (Base64 of '{"').
const RE2& token_prefix_pattern() {
    static const RE2 pattern(R"(^(sk-|sk_live_|pk_live_|ghp_|gho_|github_pat_|xox[bpa]-|AKIA|AIza|ya29\.|eyJ))");
    return pattern;
}

const RE2& terminal_pattern() {
    static const RE2 pattern(
        R"((?i)^(cmd|command prompt|powershell|pwsh|windows powershell|terminal|windows terminal|wt|iterm2?|bash|)"
        R"(zsh|sh|wsl|ubuntu|warp|hyper|alacritty|kitty|regedit|registry editor|)"
        R"(xterm|gnome-terminal|konsole|xfce4-terminal|tilix|foot)$)");
    return pattern;
}

GateOutcome ask(std::string reason) { return {.kind = GateOutcome::Kind::Ask, .reason = std::move(reason)}; }

GateOutcome run() { return {}; }

// Key sets are kept folded and sorted, as `folded_key_set` makes them.
using KeySet = std::vector<std::string>;

KeySet key_set(std::initializer_list<std::string_view> keys) {
    KeySet set(keys.begin(), keys.end());
    std::sort(set.begin(), set.end());
    return set;
}

struct KeySetRule {
    std::vector<KeySet> sets;
    std::string_view reason;
};

const std::vector<KeySetRule>& key_set_rules() {
    static const std::vector<KeySetRule> rules = {
        {.sets = {key_set({"cmd", "q"}), key_set({"cmd", "w"}), key_set({"option", "f4"}), key_set({"control", "f4"}),
                  key_set({"control", "w"}), key_set({"control", "q"}), key_set({"control", "shift", "q"}),
                  key_set({"control", "shift", "w"}), key_set({"control", "option", "delete"}),
                  key_set({"control", "option", "forwarddelete"})},
         .reason = "this key closes or quits"},
        {.sets = {key_set({"cmd", "delete"}), key_set({"cmd", "shift", "delete"}),
                  key_set({"cmd", "option", "delete"}), key_set({"shift", "forwarddelete"})},
         .reason = "this key deletes"},
        {.sets = {key_set({"cmd", "return"}), key_set({"cmd", "shift", "d"}), key_set({"control", "return"}),
                  key_set({"option", "s"}), key_set({"control", "m"})},
         .reason = "this key can send"},
        {.sets = {key_set({"return"}), key_set({"option", "return"})},
         .reason = "Return can send or confirm something"},
    };
    return rules;
}

// "rightcontrol" is "control"; "right" alone is the arrow key.
std::string fold_key(std::string_view name) {
    if (name.starts_with("right") && is_modifier_key(name.substr(5))) return std::string(name.substr(5));
    return std::string(name);
}

KeySet folded_key_set(std::span<const std::string> pressed, std::span<const std::string> held) {
    KeySet set;
    for (const auto& key : pressed) set.push_back(fold_key(key));
    for (const auto& key : held) set.push_back(fold_key(key));
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
}

std::optional<GateOutcome> judge_key_set(const KeySet& set, bool risky_goal) {
    for (const auto& rule : key_set_rules())
        if (std::find(rule.sets.begin(), rule.sets.end(), set) != rule.sets.end())
            return ask(std::string(rule.reason));
    if (risky_goal && set == KeySet{"space"})
        return ask("Space presses the selected button");
    return std::nullopt;
}

// The key a typed character lands on, for judging it under held modifiers.
std::string key_of_character(std::string_view character) {
    if (character == " ") return "space";
    if (character == "\t") return "tab";
    if (character == "\n" || character == "\r") return "return";
    if (auto key = parse_key_name(character)) return *key;
    return std::string(character);
}

bool holds_command_modifier(std::span<const std::string> held) {
    return std::any_of(held.begin(), held.end(), [](const std::string& key) {
        const std::string folded = fold_key(key);
        return is_modifier_key(folded) && folded != "shift";
    });
}

// Under a held control, alt, Super or fn each typed character is a shortcut.
std::optional<GateOutcome> judge_typed_under_held(std::string_view text, std::span<const std::string> held,
                                                  bool risky_goal) {
    if (!holds_command_modifier(held)) return std::nullopt;
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        const std::string key = key_of_character(text.substr(0, step.length));
        text.remove_prefix(step.length);
        if (auto outcome = judge_key_set(folded_key_set(std::span(&key, 1), held), risky_goal)) return outcome;
    }
    return std::nullopt;
}

GateOutcome judge_click(std::string_view name, bool risky_goal) {
    const std::string_view trimmed = trim_unicode_whitespace(name);
    if (trimmed.empty()) return ask("the click has no name, so Quorvane cannot tell what it presses");
    if (RE2::FullMatch(trimmed, safe_button_pattern())) return run();
    if (is_risky_text(trimmed)) return ask("it clicks \"" + std::string(trimmed) + "\"");
    if (risky_goal) return ask(std::string(kRiskyStep));
    return run();
}

bool is_letter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_alphanumeric(char32_t c) {
    if (is_letter(c)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

GateOutcome gate_reason(const ScreenAction& action, std::string_view goal, std::span<const std::string> held) {
    const bool risky_goal = is_risky_text(goal);
    return std::visit(
        [&](const auto& a) -> GateOutcome {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, screen_act::Click> || std::is_same_v<A, screen_act::Double>) {
                return judge_click(a.name, risky_goal);
            } else if constexpr (std::is_same_v<A, screen_act::Drag> || std::is_same_v<A, screen_act::ReleaseMouse>) {
                return risky_goal ? ask(std::string(kRiskyStep)) : run();
            } else if constexpr (std::is_same_v<A, screen_act::Type>) {
                if (RE2::PartialMatch(a.text, dangerous_command_pattern()))
                    return {.kind = GateOutcome::Kind::Refuse,
                            .reason = "it types a command that can wipe files, run code from the web or turn "
                                      "protection off"};
                if (a.text.find_first_of("\n\r") != std::string::npos)
                    return ask("the text has a line break, which presses Return and can send it");
                if (looks_like_secret(a.text) || secret_words_in(goal)) return ask(std::string(kMayTypeSecret));
                return judge_typed_under_held(a.text, held, risky_goal).value_or(run());
            } else if constexpr (std::is_same_v<A, screen_act::Press>) {
                // The keys alone first, so that a held key never hides what they do.
                if (auto alone = judge_key_set(folded_key_set(a.keys, {}), risky_goal)) return *alone;
                return judge_key_set(folded_key_set(a.keys, held), risky_goal).value_or(run());
            } else if constexpr (std::is_same_v<A, screen_act::Hold>) {
                if (is_modifier_key(a.key)) return run();
                return ask("it holds down a key that is not shift, control, alt or the Super key");
            } else if constexpr (std::is_same_v<A, screen_act::Open>) {
                if (RE2::FullMatch(trim_unicode_whitespace(a.target), terminal_pattern()))
                    return ask("it opens a terminal");
                return run();
            } else {
                return run();
            }
        },
        action);
}

bool looks_like_secret(std::string_view text) {
    const std::string_view t = trim_unicode_whitespace(text);
    if (RE2::PartialMatch(t, token_prefix_pattern())) return true;
    if (count_chars(t) < 8) return false;
    bool space = false, letter = false, digit = false, symbol = false, lower = false, upper = false;
    for (std::string_view rest = t; !rest.empty();) {
        const Utf8Step step = decode_utf8(rest);
        rest.remove_prefix(step.length);
        const char32_t c = step.code_point;
        if (step.valid && is_unicode_whitespace(c)) space = true;
        if (c >= '0' && c <= '9') digit = true;
        if (is_letter(c)) {
            letter = true;
            lower = lower || u_isULowercase(static_cast<UChar32>(c));
            upper = upper || u_isUUppercase(static_cast<UChar32>(c));
        }
        if (!is_alphanumeric(c)) symbol = true;
    }
    if (space) return false;
    if (t.find("://") != std::string_view::npos) return false;
    if (t.find('@') != std::string_view::npos && t.find('.') != std::string_view::npos && !digit) return false;
    if (!letter) return false;
    if (!digit) return symbol;
    return symbol || (lower && upper) || count_chars(t) > 15;
}

bool is_risky_text(std::string_view text) { return RE2::PartialMatch(text, risky_pattern()); }

bool secret_words_in(std::string_view text) { return RE2::PartialMatch(text, secret_words_pattern()); }

}  // namespace qv
