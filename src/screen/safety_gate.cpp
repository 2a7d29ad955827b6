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

// Terminal apps named as a whole: the names a model knows from other
// systems, and the Linux ones whose names do not say "term".
const RE2& terminal_pattern() {
    static const RE2 pattern(
        R"((?i)^(cmd|command prompt|powershell|pwsh|windows powershell|terminal|windows terminal|wt|iterm2?|bash|)"
        R"(zsh|sh|wsl|ubuntu|warp|hyper|alacritty|kitty|regedit|registry editor|)"
        R"(fish|dash|ksh|csh|tcsh|konsole|tilix|foot|footclient|u?rxvt(-unicode)?|st|guake|tilda|yakuake|sakura|kgx|)"
        R"(console|ptyxis|ghostty|blackbox|contour|rio|tabby|zutty|kmscon|terminator|.* terminal( emulator)?)$)");
    return pattern;
}

// What the shell's reading of a typed line must not hold. Each rule starts
// where a command starts (the line's start, or after one of the separators
// `shell_reading` writes), and names are matched with their case, as the
// shell does.
const RE2& shell_reading_pattern() {
    static const RE2 pattern(
        R"((?:^|[;|] )(?:(?:poweroff|reboot|halt)(?: |$)|(?:tel)?init [06](?: |$)|)"
        R"((?:loginctl|systemctl)(?: -\S+)* (?:poweroff|reboot|halt|kexec)(?: |$)|)"
        R"(find [^;|]* -delete(?: |$)|dd [^;|]*\b(?:if|of)=|)"
        R"((?:chmod|chown|chgrp) -[A-Za-z]*R[A-Za-z]*(?: [^;|]*)? )"
        R"((?:~|~/\*?|/\*?|\$HOME/?\*?|\$\{HOME\}/?\*?|/home(?:/[^ /;|]+)?/?|)"
        R"(/(?:etc|usr|var|bin|sbin|boot|lib|lib32|lib64|opt|root|srv|sys|proc|dev|run)/?)(?: |$)|)"
        R"(chmod -[A-Za-z]*R[A-Za-z]* (?:0+|[ugoa]*=|[ugoa]*-rwx)(?: |$)|)"
        R"(git clean -[A-Za-z]*f)|)"
        // Whatever reaches a shell through a pipe is run: a download, a decoded text.
        R"(\| (?:ba|z|da|k|mk|a|c|tc|fi|y)?sh(?: |$))");
    return pattern;
}

constexpr std::string_view kWipes =
    "it types a command that can wipe files, run code from the web or turn protection off";
constexpr std::string_view kRunsWipes =
    "it runs a command that can wipe files, run code from the web or turn protection off";
constexpr std::string_view kReturnReason = "Return can send or confirm something";
constexpr std::string_view kCanSend = "this key can send";
constexpr std::string_view kTypedLine = "it runs the line typed in the terminal";
// How much of a typed command a card shows.
constexpr std::size_t kShownCommandChars = 80;

GateOutcome ask(std::string reason) { return {.kind = GateOutcome::Kind::Ask, .reason = std::move(reason)}; }

GateOutcome refuse(std::string_view reason) {
    return {.kind = GateOutcome::Kind::Refuse, .reason = std::string(reason)};
}

GateOutcome run() { return {}; }

// ---- The shell's reading of a line.

struct SimpleCommand {
    std::vector<std::string> words;
    bool piped = false;  // its input comes through a pipe
};

// Cuts a command text into simple commands as a POSIX shell would: quotes
// and backslashes undone, operators, substitutions and comments as
// boundaries, redirections left out. Every byte is looked at once.
std::vector<SimpleCommand> simple_commands(std::string_view text) {
    std::vector<SimpleCommand> commands;
    SimpleCommand current;
    std::string word;
    bool in_word = false, redirect = false;
    const auto end_word = [&] {
        if (!in_word) return;
        if (!redirect) current.words.push_back(std::move(word));
        word.clear();
        in_word = redirect = false;
    };
    const auto end_command = [&](bool next_piped) {
        end_word();
        redirect = false;
        if (!current.words.empty()) commands.push_back(std::move(current));
        current = SimpleCommand{.words = {}, .piped = next_piped};
    };
    const auto next_is = [&](std::size_t i, char c) { return i + 1 < text.size() && text[i + 1] == c; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\':
            if (next_is(i, '\n')) {
                ++i;
            } else if (i + 1 < text.size()) {
                word += text[++i];
                in_word = true;
            }
            break;
        case '\'': {
            std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) close = text.size();
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close;
            break;
        }
        case '"':
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                word += text[i];
            }
            in_word = true;
            break;
        case '$':
            if (next_is(i, '(')) {
                end_command(false);
                ++i;
            } else if (!next_is(i, '\'')) {  // $'...' reads as a quote
                word += c;
                in_word = true;
            }
            break;
        case '|':
            if (next_is(i, '|')) {
                end_command(false);
                ++i;
            } else {
                end_command(true);
                if (next_is(i, '&')) ++i;
            }
            break;
        case '<':
        case '>':
            // "2>" names a descriptor, not a word of the command.
            if (in_word && std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; })) {
                word.clear();
                in_word = false;
            }
            end_word();
            if (next_is(i, '(')) {
                end_command(false);
                ++i;
                break;
            }
            while (next_is(i, '>') || next_is(i, '&') || next_is(i, '|')) ++i;
            redirect = true;
            break;
        case ';':
        case '&':
        case '\n':
        case '(':
        case ')':
        case '`':
            end_command(false);
            break;
        case '#':
            if (in_word) {
                word += c;
                break;
            }
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            break;
        case ' ':
        case '\t':
        case '\r':
        case '\v':
        case '\f':
            end_word();
            break;
        default:
            word += c;
            in_word = true;
        }
    }
    end_command(false);
    return commands;
}

bool is_assignment(std::string_view word) {
    const auto equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals), [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Words in front of a command that leave the command as it is.
bool is_wrapper(std::string_view word) {
    static constexpr std::string_view kWrappers[] = {
        "!",      "{",     "}",      "then",  "do",    "else",   "elif",    "if",      "while",    "until",
        "time",   "command", "builtin", "exec", "nohup", "env",   "nice",    "ionice",  "setsid",   "stdbuf",
        "timeout", "xargs", "busybox", "chrt", "taskset", "unbuffer", "caffeinate", "systemd-run"};
    return std::find(std::begin(kWrappers), std::end(kWrappers), word) != std::end(kWrappers);
}

// The options and numbers a wrapper takes before the command it starts.
bool is_wrapper_argument(std::string_view word) {
    if (word.starts_with('-') || word == "{}" || is_assignment(word)) return true;
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 's' || c == 'm' || c == 'h' || c == 'd';
    }) && word.front() >= '0' && word.front() <= '9';
}

bool is_shell_name(std::string_view name) {
    static constexpr std::string_view kShells[] = {"sh",  "bash", "zsh",  "dash", "ksh", "mksh",
                                                   "ash", "fish", "csh", "tcsh", "yash"};
    return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

std::string_view basename_of(std::string_view word) {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The short letter a long option stands for, for the commands whose rules
// look at flags.
std::optional<char> short_of(std::string_view command, std::string_view option) {
    struct Long {
        std::string_view command, option;
        char letter;
    };
    static constexpr Long kLongs[] = {{"rm", "recursive", 'r'},   {"rm", "force", 'f'},
                                      {"chmod", "recursive", 'R'}, {"chown", "recursive", 'R'},
                                      {"chgrp", "recursive", 'R'}, {"git clean", "force", 'f'}};
    for (const auto& known : kLongs)
        if (known.command == command && known.option == option) return known.letter;
    return std::nullopt;
}

// A script handed to the shell inside a command (`sh -c`, `eval`) is read
// as commands too, this deep at most.
constexpr int kNestedScripts = 4;

void read_text(std::string_view text, int depth, std::string& out);

void append_command(std::string& out, bool piped, std::string_view rendered) {
    if (rendered.empty()) return;
    if (!out.empty()) out += piped ? " | " : " ; ";
    out += rendered;
}

void read_command(std::span<const std::string> words, bool piped, int depth, std::string& out) {
    std::size_t at = 0;
    while (at < words.size() && (is_assignment(words[at]) || is_wrapper(words[at]))) {
        const bool wrapper = is_wrapper(words[at]);
        ++at;
        while (wrapper && at < words.size() && is_wrapper_argument(words[at])) ++at;
    }
    if (at == words.size()) return;
    std::string name(basename_of(words[at++]));
    auto rest = words.subspan(at);

    if (name == "dd") {
        std::string line = "dd";
        if (!rest.empty()) line += " " + join_texts(rest, " ");
        return append_command(out, piped, line);
    }
    if (name == "find") {
        // The command of -exec runs on every file found: it is read as one of its own.
        std::string line = "find";
        std::size_t i = 0;
        for (; i < rest.size(); ++i) {
            const std::string& word = rest[i];
            line += " " + word;
            if (word == "-exec" || word == "-execdir" || word == "-ok" || word == "-okdir") break;
        }
        append_command(out, piped, line);
        if (i < rest.size()) {
            std::size_t end = i + 1;
            while (end < rest.size() && rest[end] != ";" && rest[end] != "+") ++end;
            read_command(rest.subspan(i + 1, end - i - 1), false, depth, out);
        }
        return;
    }
    if (name == "eval" && depth < kNestedScripts) {
        append_command(out, piped, "eval");
        return read_text(join_texts(rest, " "), depth + 1, out);
    }
    if (name == "git") {
        std::size_t i = 0;
        while (i < rest.size() && rest[i].starts_with('-')) {
            const std::string& option = rest[i];
            const bool takes_value = option == "-C" || option == "-c" || option == "--git-dir" ||
                                     option == "--work-tree" || option == "--namespace";
            i += takes_value ? 2 : 1;
        }
        if (i < rest.size()) {
            name += " " + rest[i];
            rest = rest.subspan(i + 1);
        } else {
            rest = {};
        }
    }

    std::string letters, longs, arguments;
    std::optional<std::string> script;
    bool options = true;
    for (const std::string& word : rest) {
        if (options && word == "--") {
            options = false;
            continue;
        }
        if (options && word.starts_with("--")) {
            const std::string option = word.substr(2, word.find('=') == std::string::npos ? std::string::npos
                                                                                           : word.find('=') - 2);
            if (auto letter = short_of(name, option)) letters += *letter;
            else longs += " " + word;
            continue;
        }
        if (options && word.size() > 1 && word.starts_with('-')) {
            letters += word.substr(1);
            continue;
        }
        // The first word after a shell's -c is the script it runs.
        if (!script && is_shell_name(name) && letters.find('c') != std::string::npos) script = word;
        arguments += " " + word;
    }
    std::string line = name;
    if (!letters.empty()) line += " -" + letters;
    line += longs + arguments;
    append_command(out, piped, line);
    if (script && depth < kNestedScripts) read_text(*script, depth + 1, out);
}

void read_text(std::string_view text, int depth, std::string& out) {
    for (const SimpleCommand& command : simple_commands(text)) read_command(command.words, command.piped, depth, out);
}

// ---- Keys.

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
         .reason = kCanSend},
        {.sets = {key_set({"return"}), key_set({"option", "return"})}, .reason = kReturnReason},
        // The desktops' keys for a new terminal and for their run dialog.
        {.sets = {key_set({"control", "option", "t"}), key_set({"option", "f2"})},
         .reason = "this key opens a terminal or a run dialog"},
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

// The verdict on a line that ends in a terminal: what the run typed there
// is what the shell runs now.
GateOutcome judge_terminal_line(std::string_view typed, std::string_view goal) {
    if (is_dangerous_command(typed)) return refuse(kRunsWipes);
    const std::string_view command = trim_unicode_whitespace(typed);
    bool secret = command.empty() || secret_words_in(goal);
    for (std::string_view rest = command; !secret && !rest.empty();) {
        const auto blank = rest.find_first_of(" \t");
        secret = looks_like_secret(rest.substr(0, blank));
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    }
    // A card is kept with the chat: what may be a password is not shown on it.
    if (secret) return ask(std::string(kTypedLine));
    std::string shown;
    std::string_view rest = command;
    for (std::size_t count = 0; !rest.empty() && count < kShownCommandChars; ++count) {
        const Utf8Step step = decode_utf8(rest);
        if (step.valid && step.code_point >= 0x20 && step.code_point != 0x7F) shown.append(rest.substr(0, step.length));
        else shown += ' ';
        rest.remove_prefix(step.length);
    }
    if (!rest.empty()) shown += "…";
    return ask("it runs \"" + shown + "\" in the terminal");
}

std::optional<GateOutcome> judge_key_set(const KeySet& set, const GateContext& context, bool risky_goal,
                                         std::string_view typed) {
    if (context.terminal && ends_terminal_line(set)) return judge_terminal_line(typed, context.goal);
    for (const auto& rule : key_set_rules())
        if (std::find(rule.sets.begin(), rule.sets.end(), set) != rule.sets.end())
            return ask(std::string(rule.reason));
    // Beside the listed sets: Return with other modifiers, and control with
    // the letters a terminal reads as a line's end.
    if (ends_terminal_line(set))
        return ask(std::string(std::find(set.begin(), set.end(), "return") != set.end() ? kReturnReason : kCanSend));
    if (risky_goal && set == KeySet{"space"}) return ask("Space presses the selected button");
    return std::nullopt;
}

}  // namespace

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

namespace {

// Under a held control, alt, Super or fn each typed character is a shortcut;
// one that ends a terminal's line runs what was typed before it.
std::optional<GateOutcome> judge_typed_under_held(std::string_view text, const GateContext& context,
                                                  bool risky_goal) {
    if (!holds_command_modifier(context.held)) return std::nullopt;
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        const std::string key = key_of_character(text.substr(0, step.length));
        text.remove_prefix(step.length);
        // The characters before were shortcuts too, so the line holds only what was typed before.
        if (auto outcome =
                judge_key_set(folded_key_set(std::span(&key, 1), context.held), context, risky_goal, context.typed))
            return outcome;
    }
    return std::nullopt;
}

GateOutcome judge_type(std::string_view text, const GateContext& context, bool risky_goal) {
    if (is_dangerous_command(text)) return refuse(kWipes);
    // In a terminal the text joins what the run typed there before.
    const std::string line = std::string(context.typed) + std::string(text);
    if (context.terminal && is_dangerous_command(line)) return refuse(kWipes);
    if (const auto at = text.find_first_of("\n\r"); at != std::string_view::npos) {
        if (context.terminal) return judge_terminal_line(std::string_view(line).substr(0, context.typed.size() + at),
                                                         context.goal);
        return ask("the text has a line break, which presses Return and can send it");
    }
    if (looks_like_secret(text) || secret_words_in(context.goal)) return ask(std::string(kMayTypeSecret));
    return judge_typed_under_held(text, context, risky_goal).value_or(run());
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

GateOutcome gate_reason(const ScreenAction& action, const GateContext& context) {
    const bool risky_goal = is_risky_text(context.goal);
    return std::visit(
        [&](const auto& a) -> GateOutcome {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, screen_act::Click> || std::is_same_v<A, screen_act::Double>) {
                return judge_click(a.name, risky_goal);
            } else if constexpr (std::is_same_v<A, screen_act::Drag> || std::is_same_v<A, screen_act::ReleaseMouse>) {
                return risky_goal ? ask(std::string(kRiskyStep)) : run();
            } else if constexpr (std::is_same_v<A, screen_act::Type>) {
                return judge_type(a.text, context, risky_goal);
            } else if constexpr (std::is_same_v<A, screen_act::Press>) {
                // The keys alone first, so that a held key never hides what they do.
                if (auto alone = judge_key_set(folded_key_set(a.keys, {}), context, risky_goal, context.typed))
                    return *alone;
                return judge_key_set(folded_key_set(a.keys, context.held), context, risky_goal, context.typed)
                    .value_or(run());
            } else if constexpr (std::is_same_v<A, screen_act::Hold>) {
                if (is_modifier_key(a.key)) return run();
                return ask("it holds down a key that is not shift, control, alt or the Super key");
            } else if constexpr (std::is_same_v<A, screen_act::Open>) {
                if (names_a_terminal(a.target)) return ask("it opens a terminal");
                return run();
            } else {
                return run();
            }
        },
        action);
}

GateOutcome gate_reason(const ScreenAction& action, std::string_view goal, std::span<const std::string> held) {
    return gate_reason(action, GateContext{.goal = goal, .held = held});
}

std::string shell_reading(std::string_view text) {
    std::string out;
    read_text(text, 0, out);
    return out;
}

bool is_dangerous_command(std::string_view text) {
    if (RE2::PartialMatch(text, dangerous_command_pattern())) return true;
    const std::string read = shell_reading(text);
    return RE2::PartialMatch(read, dangerous_command_pattern()) || RE2::PartialMatch(read, shell_reading_pattern());
}

bool ends_terminal_line(std::span<const std::string> keys) {
    bool control = false;
    std::vector<std::string> others;
    for (const auto& key : keys) {
        const std::string folded = fold_key(key);
        if (folded == "control") control = true;
        else if (!is_modifier_key(folded)) others.push_back(folded);
    }
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    if (others.size() != 1) return false;
    return others.front() == "return" || (control && (others.front() == "j" || others.front() == "m" ||
                                                      others.front() == "o"));
}

bool names_a_terminal(std::string_view target) {
    const std::string_view trimmed = trim_unicode_whitespace(target);
    if (RE2::FullMatch(trimmed, terminal_pattern())) return true;
    std::string word = ascii_lower(trimmed);
    // Links and names of several words are never a terminal's id.
    if (word.empty() || word.find_first_of(" \t:") != std::string::npos) return false;
    // A menu entry's id: "debian-uxterm", "org.gnome.Terminal.desktop".
    if (word.ends_with(".desktop")) word.resize(word.size() - 8);
    if (word.starts_with("debian-")) word.erase(0, 7);
    if (const auto dot = word.rfind('.'); dot != std::string::npos && dot + 1 < word.size()) word.erase(0, dot + 1);
    return word.find("term") != std::string::npos || RE2::FullMatch(word, terminal_pattern());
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
