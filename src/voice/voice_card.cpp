/*
 * Works out what voice mode says for an approval card and whether a spoken answer may decide it.
 * The title comes from the card's act and file; the click reason comes from a chain of tests in
 * which the first match wins. For a card held in two copies, the reasons are combined so that
 * either copy can demand a click.
 */
#include "voice/voice_card.h"

#include "util/json_member.h"
#include "util/text.h"

#include <array>
#include <string_view>

namespace qv {

namespace {

constexpr std::string_view kNeedsClick = "This one needs a click.";
constexpr std::string_view kDeleting = "Deleting needs a click.";
constexpr std::string_view kOutside = "Anything outside the folder needs a click.";
constexpr std::string_view kSecrets = "Keys, passwords and payments need a click.";

// Matched as plain substrings of the lower-cased text, in this order.
constexpr std::array<std::string_view, 22> kSecretWords = {
    ".env",     "secret",  "password", "passwd", "token",    "api_key",     "api-key",  "apikey",
    "credential", ".pem",  ".key",     "id_rsa", "id_ed25519", "keys.json", "wallet",   "payment",
    "billing",  "stripe",  "paypal",   "card number", "checkout", "purse"};

std::string name_of(const std::string& file) {
    // Cuts at either kind of slash: "src/a.txt" gives "a.txt", and a path ending in a slash gives
    // empty text.
    const auto cut = file.find_last_of("/\\");
    return cut == std::string::npos ? file : file.substr(cut + 1);
}

std::string title_of(const json::value& card) {
    const std::string_view act = json_text_or_empty(card, "act");
    const std::string file(json_text_or_empty(card, "file"));
    if (act == "run") return "Run " + file;
    if (act == "create") return "New file " + name_of(file);
    if (act == "delete") return "Delete " + name_of(file);
    if (act == "edit") return "Change " + name_of(file);
    // The card's own title is spoken just for acts not named above.
    if (std::string_view title = json_text_or_empty(card, "title"); !title.empty()) return std::string(title);
    return "Allow " + name_of(file);
}

std::optional<std::string> click_of(const json::value& card) {
    if (json_true(card, "manual") || json_true(card, "hard")) return std::string(kNeedsClick);
    const std::string file(json_text_or_empty(card, "file"));
    if (json_text_or_empty(card, "act") == "delete") return std::string(kDeleting);
    const bool absolute = file.starts_with('/') || file.starts_with('\\') || file.starts_with('~');
    const bool drive = file.size() > 1 && file[1] == ':';
    // Judged by the text alone, without resolving the path: "a/../b" needs a click even though it
    // stays inside the folder.
    if (file.find("..") != std::string::npos || absolute || drive || json_true(card, "outside"))
        return std::string(kOutside);
    const std::string said = to_lower(file + " " + std::string(json_text_or_empty(card, "title")) + " " +
                                      std::string(json_text_or_empty(card, "command")));
    // Substrings match inside longer words too, so "src/tokenizer.cpp" needs a click because of
    // "token".
    for (const std::string_view word : kSecretWords)
        if (said.find(word) != std::string::npos) return std::string(kSecrets);
    return std::nullopt;
}

}  // namespace

VoiceCard voice_card(const json::value& card) { return VoiceCard{.title = title_of(card), .click = click_of(card)}; }

json::object voice_card_answer(const json::value& card, const json::value& kept) {
    VoiceCard answer = voice_card(card);
    // The kept copy can add a click but not remove one, and the page's own reason wins when both
    // have one. The title stays the page's.
    if (!kept.is_null() && !answer.click) answer.click = voice_card(kept).click;
    json::object out;
    out["title"] = answer.title;
    out["click"] = answer.click ? json::value(*answer.click) : json::value(nullptr);
    return out;
}

}  // namespace qv
