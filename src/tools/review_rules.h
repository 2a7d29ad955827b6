// The judgement of one action an agent wants to take in the user's folder:
// the fixed always-ask rules that send it to the user whatever the approval
// mode, and the reviewer's prompt and the reading of its one-line answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace qv {

inline constexpr std::size_t kReviewUserChars = 2000;
inline constexpr std::size_t kReviewRulesChars = 3000;
inline constexpr std::size_t kReviewActionChars = 3000;
inline constexpr std::size_t kReviewWhyChars = 120;

// What an action does in the user's folder.
enum class ChangeAct : std::uint8_t { Create, Edit, Delete, Run };

// "create", "edit", "delete" or "run": the `act` of the action's card and undo note.
[[nodiscard]] std::string_view change_act_text(ChangeAct act);

struct ReviewAction {
    std::string text;  // the changed lines, or the command's text
    ChangeAct act = ChangeAct::Edit;
    std::string path;  // the shown path, or the command's name
};

struct ReviewAnswer {
    bool allow = false;
    std::string why;  // never empty
};

// Why the user must decide this action whatever the mode, or nothing.
[[nodiscard]] std::optional<std::string> always_ask_reason(const ReviewAction& action);

// Keys, passwords and payment words, case-insensitive; built once.
[[nodiscard]] const re2::RE2& secret_text_pattern();

// The folder's CLAUDE.md, else its AGENTS.md, else "".
[[nodiscard]] std::string folder_rules_for_review(const std::filesystem::path& folder);

[[nodiscard]] std::string review_prompt(std::string_view last_user_text, std::string_view rules,
                                        const ReviewAction& action);

// The first `chars` characters and "\n(cut)" when the text is longer.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t chars);

// {"allow": bool, "why": text}, perhaps in a code fence; anything else is
// "The reviewer's answer could not be read".
[[nodiscard]] std::expected<ReviewAnswer, std::string> read_review_answer(std::string_view answer);

}  // namespace qv
