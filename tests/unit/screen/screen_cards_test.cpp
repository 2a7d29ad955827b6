// What a screen run tells the agent and the chat, and its approval cards:
// the report text of every mode and ending, typed secrets kept out of every
// text made from a run, the cards' values and what each way a card's wait
// can end means for the run.
#include "screen/screen_cards.h"
#include "screen/screen_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

using Kind = LineOutcome::Kind;

constexpr std::string_view kDryHead =
    "Dry run: nothing was done on the screen. The user sees these lines and what would happen. To really do them, "
    "the user has to switch this chat to Drive.\n";
constexpr std::string_view kGuideHead = "Guide mode: nothing was done on the screen. Points were shown to the user.\n";
constexpr std::string_view kSecretReason = "it may type a password, key or code";

LineReport line(std::string text, Kind kind, std::string why = {}) {
    return LineReport{.text = std::move(text), .outcome = {.kind = kind, .text = std::move(why)}};
}

struct ReportCase {
    std::string_view name;
    ScreenMode mode;
    std::vector<LineReport> lines;
    std::optional<StopReason> stop;
    std::string expected;
};

TEST(ScreenCards, ReportTextPerModeAndEnding) {
    const std::vector<ReportCase> cases = {
        {"dry run, every dry outcome, no closing note",
         ScreenMode::DryRun,
         {line("click 10 20 \"Save\"", Kind::WouldRun), line("press return", Kind::WouldAsk, "Return can send"),
          line("open \"Terminal\"", Kind::WouldRefuse, "it opens a terminal"),
          line("clack 1 2", Kind::NotUnderstood, "unknown command")},
         std::nullopt,
         std::string(kDryHead) + "click 10 20 \"Save\"  ->  would run\n" +
             "press return  ->  would ask the user first (Return can send)\n" +
             "open \"Terminal\"  ->  would be refused (it opens a terminal)\n" +
             "clack 1 2  ->  NOT UNDERSTOOD: unknown command\n"},
        {"guide stops at the first acting line",
         ScreenMode::Guide,
         {line("point 5 6 \"Here\"", Kind::Shown),
          line("click 5 6 \"Save\"", Kind::NotDone, "Guide mode points and explains, and never acts"),
          line("say \"hi\"", Kind::NotRun)},
         StopReason::Guide,
         std::string(kGuideHead) + "point 5 6 \"Here\"  ->  shown to the user\n" +
             "click 5 6 \"Save\"  ->  NOT DONE: Guide mode points and explains, and never acts\n" +
             "say \"hi\"  ->  not run\n" +
             "Guide mode never acts: use point X Y \"label\" and say \"...\" to show the user what to do.\n"},
        {"guide ending normally has no note",
         ScreenMode::Guide,
         {line("point 5 6 \"Here\"", Kind::Shown)},
         std::nullopt,
         std::string(kGuideHead) + "point 5 6 \"Here\"  ->  shown to the user\n"},
        {"drive ending normally",
         ScreenMode::Drive,
         {line("move 1 2", Kind::Performed)},
         std::nullopt,
         "move 1 2  ->  done\nLook at the screen again before the next step.\n"},
        {"drive, the user said no",
         ScreenMode::Drive,
         {line("press return", Kind::NotDone, "Return can send"), line("wait 100", Kind::NotRun)},
         StopReason::Refused,
         "press return  ->  NOT DONE: the user said no (Return can send)\nwait 100  ->  not run\n"
         "Do not try it another way. Say what was left out.\n"},
        {"drive, refused by the rules",
         ScreenMode::Drive,
         {line("type \"rm -rf /\"", Kind::RefusedByRules, "it types a command that can wipe files")},
         StopReason::Denied,
         "type \"rm -rf /\"  ->  NOT DONE: refused by Quorvane's safety rules (it types a command that can wipe "
         "files)\n"},
        {"drive, a bad line",
         ScreenMode::Drive,
         {line("clack", Kind::NotUnderstood, "unknown command"), line("move 1 2", Kind::NotRun)},
         StopReason::Bad,
         "clack  ->  NOT UNDERSTOOD: unknown command\nmove 1 2  ->  not run\n"
         "Nothing after the line that was not understood ran. Fix it and send the rest again.\n"},
        {"drive, paused by the user",
         ScreenMode::Drive,
         {line("move 1 2", Kind::Performed), line("move 3 4", Kind::NotRun)},
         StopReason::Paused,
         "move 1 2  ->  done\nmove 3 4  ->  not run\n"
         "The user touched the mouse or keyboard, so Quorvane paused. Ask the user before you go on.\n"},
        {"drive, Esc twice",
         ScreenMode::Drive,
         {line("wait 5000", Kind::NotRun)},
         StopReason::Stopped,
         "wait 5000  ->  not run\nThe user pressed Esc twice: everything stopped, and this chat is back to Dry run. "
         "Do not try again unless the user asks.\n"},
        {"drive, failed",
         ScreenMode::Drive,
         {line("open \"nothing\"", Kind::Failed, "no such app")},
         StopReason::Failed,
         "open \"nothing\"  ->  FAILED: no such app\n"},
        {"drive, one of our own windows",
         ScreenMode::Drive,
         {line("click 1 1 \"Send\"", Kind::RefusedByRules, "one of Quorvane's own windows is at that place")},
         StopReason::Ours,
         "click 1 1 \"Send\"  ->  NOT DONE: refused by Quorvane's safety rules (one of Quorvane's own windows is at "
         "that place)\n"},
    };
    for (const auto& c : cases) {
        RunReport report;
        report.lines = c.lines;
        report.stop = c.stop;
        EXPECT_EQ(screen_report_text(report, c.mode), c.expected) << c.name;
    }
}

TEST(ScreenCards, ARunDidSomethingOnlyWhenALineWasDoneAndNamesItsFirstWrongLine) {
    struct Case {
        std::string_view name;
        ScreenMode mode;
        std::vector<LineReport> lines;
        RunSummary expected;
        std::string_view goal = "";
    };
    const std::vector<Case> cases = {
        {"a click outside the picture", ScreenMode::Drive,
         {line("click 5000 10 \"OK\"", Kind::NotUnderstood, "x 5000 is outside the picture")},
         {.did = false, .wrong = WrongLine{"click 5000 10 \"OK\"", "was not understood: x 5000 is outside the picture"}}},
        {"a failed line after a done one", ScreenMode::Drive,
         {line("move 1 1", Kind::Performed), line("type \"a\"", Kind::Failed, "the display went away"),
          line("move 2 2", Kind::NotRun)},
         {.did = true, .wrong = WrongLine{"type \"a\"", "did not work: the display went away"}}},
        {"refused by the rules, then the first wrong line is kept", ScreenMode::Drive,
         {line("press cmd+q", Kind::RefusedByRules, "it quits an app"), line("clack", Kind::NotUnderstood, "no")},
         {.did = false, .wrong = WrongLine{"press cmd+q", "was refused by Quorvane's safety rules: it quits an app"}}},
        {"the user's own no is no wrong line", ScreenMode::Drive,
         {line("press return", Kind::NotDone, "Return can send")}, {.did = false, .wrong = std::nullopt}},
        {"guide's no to acting is one", ScreenMode::Guide,
         {line("point 1 1 \"A\"", Kind::Shown), line("click 1 1 \"A\"", Kind::NotDone, "Guide mode never acts")},
         {.did = true, .wrong = WrongLine{"click 1 1 \"A\"", "was not done: Guide mode never acts"}}},
        {"a dry run that would run or ask did something", ScreenMode::DryRun,
         {line("press return", Kind::WouldAsk, "Return can send"), line("open \"Terminal\"", Kind::WouldRefuse, "a terminal")},
         {.did = true, .wrong = WrongLine{"open \"Terminal\"", "would be refused by Quorvane's safety rules: a terminal"}}},
        {"a typed secret that failed shows only its length", ScreenMode::Drive,
         {line("type \"hunter2\"", Kind::Failed, "no keyboard")},
         {.did = false, .wrong = WrongLine{"type [hidden, 7 characters]", "did not work: no keyboard"}},
         "log in with the password"},
    };
    for (const auto& c : cases) {
        const RunReport report{.lines = c.lines};
        EXPECT_EQ(summarize_run(report, c.mode, ReportFacts{.goal = c.goal}), c.expected) << c.name;
    }
}

TEST(ScreenCards, TypedSecretsShowOnlyTheirLength) {
    struct Case {
        std::string_view line;
        std::string_view goal;
        bool password_field;
        std::string_view shown;
    };
    const std::vector<Case> cases = {
        {"type \"hello\"", "", false, "type \"hello\""},
        {"type \"Äbcdef12\"", "", false, "type [hidden, 8 characters]"},  // characters, not bytes
        {"type \"sk_live_x\"", "", false, "type [hidden, 9 characters]"},
        {"type \"hello\"", "log in with my password", false, "type [hidden, 5 characters]"},
        {"type \"hello\"", "", true, "type [hidden, 5 characters]"},
        {"- write \"sk_live_x\"", "", false, "type [hidden, 9 characters]"},  // as a model may write it
        {"click 1 2 \"sk_live_x\"", "", true, "click 1 2 \"sk_live_x\""},       // only typing is hidden
        {"say \"the password is here\"", "my password", false, "say \"the password is here\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_line(c.line, c.goal, c.password_field), c.shown) << c.line;
        EXPECT_EQ(hides_typing(c.line, c.goal, c.password_field), c.shown != c.line) << c.line;
    }
}

// The step's `out` as it grows, and the final report, from one run's hooks:
// the line typed into a password field is marked by its question.
TEST(ScreenCards, StepReportGrowsAndHidesWhatWentIntoAPasswordField) {
    std::vector<json::value> news;
    int bar_calls = 0;
    StepReport step("file7", [&](json::value value) { news.push_back(std::move(value)); }, "sign in",
                    [&] { ++bar_calls; });
    RunReport report;
    auto run_line = [&](std::string text, LineOutcome outcome) {
        step.on_line(text, outcome);
        report.lines.push_back(LineReport{.text = std::move(text), .outcome = std::move(outcome)});
    };
    run_line("click 1 2 \"Name\"", {.kind = Kind::Performed});
    step.on_question("type \"plain words\"", kSecretReason);
    run_line("type \"plain words\"", {.kind = Kind::Performed});
    // Another question on a later line does not hide a line before it.
    step.on_question("press return", "Return can send or confirm something");
    run_line("press return", {.kind = Kind::NotDone, .text = "Return can send or confirm something"});
    report.lines.push_back(line("type \"later\"", Kind::NotRun));
    report.stop = StopReason::Refused;

    const std::string expected_out = "click 1 2 \"Name\"  (done)\ntype [hidden, 11 characters]  (done)\n"
                                     "press return  (not done)\n";
    EXPECT_EQ(step.text(), expected_out);
    EXPECT_EQ(bar_calls, 3);
    ASSERT_EQ(news.size(), 3U);
    EXPECT_EQ(json::serialize(news[1]),
              R"({"step":{"id":"file7","out":"click 1 2 \"Name\"  (done)\ntype [hidden, 11 characters]  (done)\n"}})");
    EXPECT_EQ(json::serialize(news[2]).find("plain words"), std::string::npos);

    const std::set<std::size_t> password = step.password_lines();
    EXPECT_EQ(password, (std::set<std::size_t>{1}));
    EXPECT_EQ(screen_report_text(report, ScreenMode::Drive, {.goal = "sign in", .password_lines = &password}),
              "click 1 2 \"Name\"  ->  done\ntype [hidden, 11 characters]  ->  done\n"
              "press return  ->  NOT DONE: the user said no (Return can send or confirm something)\n"
              "type \"later\"  ->  not run\nDo not try it another way. Say what was left out.\n");
}

TEST(ScreenCards, StepOutcomeWords) {
    const std::vector<std::pair<Kind, std::string_view>> cases = {
        {Kind::WouldRun, "would run"},       {Kind::WouldAsk, "would ask you"},
        {Kind::WouldRefuse, "would be refused"}, {Kind::Performed, "done"},
        {Kind::Shown, "shown"},             {Kind::NotDone, "not done"},
        {Kind::RefusedByRules, "refused by the safety rules"}, {Kind::NotUnderstood, "not understood"},
        {Kind::Failed, "did not work"},     {Kind::NotRun, "not run"},
    };
    for (const auto& [kind, word] : cases) EXPECT_EQ(step_outcome_word(kind), word);
}

TEST(ScreenCards, DriveCardShowsTheGoalAndTheNonBlankLinesAsWritten) {
    const ScreenCard card =
        drive_card("id-1", "  click 1 2 \"OK\"\n\n   \n\ttype \"sk_live_x\"\npress return", "");
    EXPECT_EQ(json::serialize(card.news(CardState::Waiting)),
              R"({"change":{"id":"id-1","file":"Use your mouse and keyboard","act":"screen","state":"waiting",)"
              R"("note":"The AI moves the mouse and types for you in this chat, starting with the lines above. )"
              R"(Quorvane still asks before sending, deleting, paying or a password. Press Esc twice, or touch the )"
              R"(mouse, to stop it.","diff":[["@","First lines"],[" ","  click 1 2 \"OK\""],)"
              R"([" ","type [hidden, 9 characters]"],[" ","press return"]],"manual":true}})");
    const ScreenCard named = drive_card("id-2", "type \"hello\"", "enter my password");
    EXPECT_EQ(json::serialize(named.diff), R"([["@","enter my password"],[" ","type [hidden, 5 characters]"]])");
    for (const CardState state : {CardState::Done, CardState::Refused})
        EXPECT_EQ(named.news(state).at("change").at("state").as_string(), card_state_word(state));
}

TEST(ScreenCards, StepCardNamesTheLineAndTheReason) {
    const ScreenCard card = step_card("id-3", "press return", "Return can send or confirm something", "send it");
    EXPECT_EQ(json::serialize(card.news(CardState::Done)),
              R"({"change":{"id":"id-3","file":"press return","act":"screen","state":"done",)"
              R"("note":"Quorvane asks because Return can send or confirm something.",)"
              R"("diff":[[" ","press return"]],"manual":true}})");
    // A password field: the question itself says so.
    const ScreenCard secret = step_card("id-4", "type \"plain words\"", kSecretReason, "");
    EXPECT_EQ(secret.file, "type [hidden, 11 characters]");
    EXPECT_EQ(json::serialize(secret.diff), R"([[" ","type [hidden, 11 characters]"]])");
}

TEST(ScreenCards, WhatEachEndOfTheWaitMeans) {
    const ScreenDoAnswer not_allowed{std::string(kDriveNotAllowedText), "not allowed"};
    const ScreenDoAnswer stopped{std::string(kDriveStoppedText), "stopped"};
    struct Case {
        std::string_view name;
        CardWaitEnd end;
        bool still_drive;
        bool yes;  // the step card's hook answer, and whether Drive is granted
        bool drive_ok;
        std::optional<ScreenDoAnswer> answer;
    };
    const std::vector<Case> cases = {
        {"yes", {CardAnswer::Yes, 4, 4}, true, true, true, std::nullopt},
        {"all is a yes for this card", {CardAnswer::All, 4, 4}, true, true, true, std::nullopt},
        {"always is a yes for this card", {CardAnswer::Always, 4, 4}, true, true, true, std::nullopt},
        {"no", {CardAnswer::No, 4, 4}, true, false, false, not_allowed},
        {"the chat's answer or the call stopped", {std::nullopt, 4, 4}, true, false, false, not_allowed},
        {"a global Stop while waiting", {std::nullopt, 4, 5}, true, false, false, stopped},
        {"a yes after a global Stop", {CardAnswer::Yes, 4, 5}, true, false, false, stopped},
        {"Drive left while waiting, then yes", {CardAnswer::Yes, 4, 4}, false, true, false, std::nullopt},
        {"Drive left while waiting, then no", {CardAnswer::No, 4, 4}, false, false, false, not_allowed},
    };
    for (const auto& c : cases) {
        const CardState state = c.yes ? CardState::Done : CardState::Refused;
        EXPECT_EQ(decide_step_card(c.end), (StepCardDecision{.yes = c.yes, .state = state})) << c.name;
        const DriveCardDecision drive = decide_drive_card(c.end, c.still_drive);
        EXPECT_EQ(drive, (DriveCardDecision{.granted = c.yes, .set_drive_ok = c.drive_ok, .state = state,
                                            .answer = c.answer}))
            << c.name;
    }
}

}  // namespace
}  // namespace qv
