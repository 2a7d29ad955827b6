// The request of one chat turn on a key, for each company, and the texts
// that a company's refusal becomes.
#include "models/company_api.h"

#include "agents/prompt_texts.h"
#include "core/api_errors.h"
#include "tools/prompts.h"
#include "util/base64.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

Message said(std::string role, std::string text) {
    return Message{.role = std::move(role), .text = std::move(text)};
}

// The extra text follows the fixed prompt directly, with no separator added; a caller that wants
// one must bring it along.
std::string system_text(std::string_view extra) {
    return std::string(kPlainChatPrompt) + std::string(extra);
}

class CompanyApi : public ::testing::Test {
public:
    // A user message with one stored picture and one text file.
    Message with_picture() {
        // Binary mode keeps the bytes as they are on every platform. The stream is a temporary, so
        // the file is closed and complete at the end of this statement.
        std::ofstream(dir / "cat.png", std::ios::binary) << "\x89PNG-bytes";
        Message message = said("user", "look");
        // The text file is attached before the picture on purpose: the request tests expect the
        // picture first all the same.
        message.files.push_back(Attached{.name = "notes.txt", .text = "a note"});
        // The message carries the picture's path and not its bytes, so the file is read when the
        // request is built. The test with the removed file depends on this.
        message.files.push_back(
            Attached{.name = "cat.png", .image = "image/png", .path = (dir / "cat.png").string()});
        return message;
    }
    // Encodes the same bytes that with_picture() writes, so the two literals must be changed
    // together.
    std::string picture_data() const { return base64_encode("\x89PNG-bytes"); }

    testing::TempDir dir;
};

TEST_F(CompanyApi, the_plain_chat_prompt_is_the_whole_fixed_text) {
    // The length is in bytes. Any edit of the prompt that changes it must be made here too, so the
    // prompt does not change unnoticed.
    EXPECT_EQ(kPlainChatPrompt.size(), 853u);
    EXPECT_TRUE(kPlainChatPrompt.starts_with("You answer inside Quorvane, a desktop chat app."));
    EXPECT_TRUE(kPlainChatPrompt.ends_with("then use a review of that product."));
}

// OpenAI's highest effort has another name: "ultra" from the pick is sent as "max". The text file
// is not a part of its own but is folded into the message by attachments_text, and an assistant
// message uses "output_text" where a user message has "input_text".
TEST_F(CompanyApi, an_openai_turn_is_a_responses_request_with_pictures_first) {
    const std::vector<Message> chat = {with_picture(), said("assistant", "a cat")};
    auto request = api_request({.kind = "codex", .model = "gpt-6.1-sol", .effort = "ultra"}, chat, "RULES");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->path, "/v1/responses");
    const json::object expected{
        {"model", "gpt-6.1-sol"},
        {"stream", true},
        {"store", false},
        {"instructions", system_text("RULES")},
        {"input",
         json::array{
             json::object{{"role", "user"},
                          {"content", json::array{json::object{{"type", "input_image"},
                                                               {"image_url", "data:image/png;base64," + picture_data()}},
                                                  json::object{{"type", "input_text"},
                                                               {"text", attachments_text(chat[0])}}}}},
             json::object{{"role", "assistant"},
                          {"content", json::array{json::object{{"type", "output_text"}, {"text", "a cat"}}}}}}},
        {"prompt_cache_key", "quorvane-gpt-6.1-sol"},
        {"reasoning", json::object{{"effort", "max"}}}};
    // Compared as written JSON, so a mismatch prints both bodies in full.
    EXPECT_EQ(write_json(request->body), write_json(expected));
}

// Two places are marked for the cache: the system block and the last text of the newest message.
// The earlier messages stay unmarked, which the expected body shows for "one" and "two". The
// effort "ultra" goes out unchanged here, unlike for OpenAI.
TEST_F(CompanyApi, an_anthropic_turn_marks_the_newest_text_and_the_system_block_for_the_cache) {
    const std::vector<Message> chat = {said("user", "one"), said("assistant", "two"), with_picture()};
    auto request = api_request({.kind = "claude", .model = "claude-sonnet-4-6", .effort = "ultra"}, chat, "");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->path, "/v1/messages");
    const json::object ephemeral{{"type", "ephemeral"}};
    const json::object expected{
        {"model", "claude-sonnet-4-6"},
        {"max_tokens", 32000},
        {"stream", true},
        {"system", json::array{json::object{{"type", "text"}, {"text", system_text("")}, {"cache_control", ephemeral}}}},
        {"messages",
         json::array{
             json::object{{"role", "user"}, {"content", json::array{json::object{{"type", "text"}, {"text", "one"}}}}},
             json::object{{"role", "assistant"},
                          {"content", json::array{json::object{{"type", "text"}, {"text", "two"}}}}},
             json::object{
                 {"role", "user"},
                 {"content",
                  json::array{json::object{{"type", "image"},
                                           {"source", json::object{{"type", "base64"},
                                                                   {"media_type", "image/png"},
                                                                   {"data", picture_data()}}}},
                              json::object{{"type", "text"},
                                           {"text", attachments_text(chat[2])},
                                           {"cache_control", ephemeral}}}}}}},
        {"output_config", json::object{{"effort", "ultra"}}}};
    EXPECT_EQ(write_json(request->body), write_json(expected));
}

// Gemini calls the assistant's role "model", takes the system text in a field of its own, and has
// the model name in the path instead of the body.
TEST_F(CompanyApi, a_gemini_turn_names_the_model_in_the_path_and_thinks_only_with_a_level) {
    const std::vector<Message> chat = {said("user", "hi"), said("assistant", "hello")};
    auto with_level = api_request({.kind = "gemini", .model = "gemini-4-neon", .effort = "high"}, chat, "X");
    ASSERT_TRUE(with_level) << with_level.error();
    EXPECT_EQ(with_level->path, "/v1beta/models/gemini-4-neon:streamGenerateContent?alt=sse");
    const json::object expected{
        {"systemInstruction", json::object{{"parts", json::array{json::object{{"text", system_text("X")}}}}}},
        {"contents", json::array{json::object{{"role", "user"}, {"parts", json::array{json::object{{"text", "hi"}}}}},
                                 json::object{{"role", "model"},
                                              {"parts", json::array{json::object{{"text", "hello"}}}}}}},
        {"generationConfig", json::object{{"thinkingConfig", json::object{{"thinkingLevel", "high"}}}}}};
    EXPECT_EQ(write_json(with_level->body), write_json(expected));

    // With no effort picked, each company's own field for it is left out completely rather than
    // sent empty: generationConfig, reasoning and output_config.
    auto without = api_request({.kind = "gemini", .model = "gemini-4-neon"}, chat, "");
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->body.contains("generationConfig"));
    auto openai = api_request({.kind = "codex", .model = "m"}, chat, "");
    ASSERT_TRUE(openai);
    EXPECT_FALSE(openai->body.contains("reasoning"));
    auto anthropic = api_request({.kind = "claude", .model = "m"}, chat, "");
    ASSERT_TRUE(anthropic);
    EXPECT_FALSE(anthropic->body.contains("output_config"));
}

TEST_F(CompanyApi, only_plain_gemini_model_names_are_sent) {
    struct Case {
        std::string model;
        bool works;
    };
    // Letters, digits, minus, underscore and dot pass, and an empty name is not rejected here. A
    // blank, a slash or a letter outside ASCII fails, since the name is put into the path as it
    // stands.
    const std::vector<Case> cases = {{"gemini-4-neon", true}, {"gemini_4.1-x", true}, {"", true},
                                     {"gemini 4", false},     {"../x", false},        {"gemini-ß", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto request = api_request({.kind = "gemini", .model = c.model}, std::vector{said("user", "hi")}, "");
        if (c.works) {
            EXPECT_TRUE(request);
        } else {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error(), kBadModelNameText);
        }
    }
    // Other companies take the name as the user picked it.
    EXPECT_TRUE(api_request({.kind = "codex", .model = "gpt 6"}, std::vector{said("user", "hi")}, ""));
}

// The picture is removed after the message was made, as when a stored file disappears between two
// turns. The request must fail for all three companies rather than go out without the picture.
TEST_F(CompanyApi, a_picture_that_is_gone_fails_the_whole_request) {
    Message message = with_picture();
    std::filesystem::remove(dir / "cat.png");
    for (std::string kind : {"codex", "claude", "gemini"}) {
        SCOPED_TRACE(kind);
        auto request = api_request({.kind = kind, .model = "m"}, std::vector{message}, "");
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), kPictureGoneText);
    }
}

// The window is filled from the newest message backwards up to 150,000, and then assistant
// messages at its front are dropped so that it starts with a user message. The newest message goes
// in any case, even if it is too large or comes from the assistant.
TEST_F(CompanyApi, the_history_window_keeps_the_newest_part_from_a_user_message_on) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::size_t>> chat;  // role and text size, oldest first
        std::size_t sent;                                       // the newest this many go
    };
    // For example, 10,000 and 60,000 make 70,000, and another 100,000 would be too much, so two
    // go. With 145,000 before the newest 10,000 the sum is already 155,000, so one goes. 140,000
    // and 10,000 reach the limit exactly and both fit.
    const std::vector<Case> cases = {
        {"no messages", {}, 0},
        {"one huge message goes alone", {{"user", 200'000}}, 1},
        {"the oldest over the limit is left out", {{"user", 100'000}, {"user", 60'000}, {"user", 10'000}}, 2},
        {"one over the limit leaves only the newest", {{"user", 100'000}, {"user", 145'000}, {"user", 10'000}}, 1},
        {"exactly the limit still fits", {{"user", 140'000}, {"user", 10'000}}, 2},
        {"assistant messages at the front are dropped",
         {{"assistant", 10}, {"assistant", 10}, {"user", 10}, {"assistant", 10}},
         2},
        {"no user message before the newest", {{"assistant", 10}, {"assistant", 10}, {"user", 10}}, 1},
        {"only assistant messages", {{"assistant", 10}, {"assistant", 10}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Message> chat;
        // Each text starts with its index and is filled up to the wanted size. The index has one
        // digit in these short chats, so the size is exact, and messages of equal size can still
        // be told apart.
        for (std::size_t i = 0; i < c.chat.size(); ++i)
            chat.push_back(said(c.chat[i].first, std::to_string(i) + std::string(c.chat[i].second - 1, 'x')));
        auto request = api_request({.kind = "claude", .model = "m"}, chat, "");
        ASSERT_TRUE(request);
        const auto& sent = request->body.at("messages").as_array();
        ASSERT_EQ(sent.size(), c.sent);
        // Checks which messages were sent and not just how many: with two of four sent, sent[0]
        // must be chat[2] and sent[1] must be chat[3].
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto& text = sent[i].at("content").as_array().back().at("text").as_string();
            EXPECT_EQ(text, chat[chat.size() - sent.size() + i].text);
        }
    }
}

// The older text has three letters but brings a file of 149,000. Together with the newest 2,000
// that is over the limit, so one message is left. Counted without the file, both would fit.
TEST_F(CompanyApi, attached_file_texts_count_toward_the_window) {
    Message older = said("user", "old");
    older.files.push_back(Attached{.name = "big.txt", .text = std::string(149'000, 'y')});
    Message newest = said("user", std::string(2'000, 'z'));
    auto request = api_request({.kind = "codex", .model = "m"}, std::vector{older, newest}, "");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body.at("input").as_array().size(), 1u);
}

TEST_F(CompanyApi, the_http_request_posts_json_to_the_company_with_its_key_headers) {
    // Takes the test address out of the environment, so the company's real address is used. The
    // request is just built here and not sent.
    testing::ScopedEnv base("QUORVANE_TEST_API_BASE", nullptr);
    // Used for both companies below, which shows that the path is simply put behind the company's
    // base address.
    const ApiRequest turn{.path = "/v1/responses", .body = json::object{{"model", "m"}}};
    HttpRequest http = api_http_request("codex", "sk-1", turn);
    EXPECT_EQ(http.method, "POST");
    EXPECT_EQ(http.url, "https://api.openai.com/v1/responses");
    EXPECT_EQ(http.body, R"({"model":"m"})");
    EXPECT_EQ(http.connect_time_limit, kApiConnectTimeLimit);
    EXPECT_EQ(kApiConnectTimeLimit, std::chrono::seconds(15));
    auto header = [&](std::string_view name) {
        for (const auto& h : http.headers)
            if (h.name == name) return h.value;
        // A text no header would have, so a missing header cannot be mistaken for an empty one.
        return std::string("<absent>");
    };
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Authorization"), "Bearer sk-1");

    HttpRequest google = api_http_request("gemini", "AIza", turn);
    EXPECT_EQ(google.url, gemini_api_base() + "/v1/responses");
    // The base must not end in a slash, because the path that follows begins with one.
    EXPECT_TRUE(gemini_api_base().starts_with("https://") && !gemini_api_base().ends_with("/"));
    // The key header is expected last, after the ones that do not depend on the company.
    EXPECT_EQ(google.headers.back().name, "x-goog-api-key");
    EXPECT_EQ(google.headers.back().value, "AIza");
}

// An empty result means that no known kind of refusal was found. The answer tests show what the
// user reads then: the general text with status and message.
TEST(ApiErrorText, refusals_become_one_sentence_by_their_kind) {
    const std::string billing =
        "Your OpenAI account has no credit left for this key. Add credit on OpenAI's billing page, then send again.";
    const std::string google_key =
        "Google did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead.";
    const std::string anthropic_rate =
        "Anthropic says you are sending too much right now. Wait a minute, then send again.";
    struct Case {
        std::string kind;
        std::string error;
        std::optional<std::string> text;
    };
    // Words about billing win over a number in the same text, so "billing trouble, 429" is not a
    // rate limit. A kind that is not known gets Google's name. The 429 must stand alone: 4290 and
    // x429 do not count. The literal with the accented letter is split in two because a hex escape
    // would otherwise take in the digits after it.
    const std::vector<Case> cases = {
        {"codex", "INSUFFICIENT_QUOTA", billing},
        {"codex", "billing trouble, 429", billing},
        {"gemini", "401 whatever", google_key},
        {"other", "PERMISSION_DENIED", google_key},
        {"claude", "status 429: slow down", anthropic_rate},
        {"claude", "error 4290", std::nullopt},
        {"claude", "x429", std::nullopt},
        {"claude", "\xC3\xA9" "429", anthropic_rate},  // a letter outside ASCII ends a number's run
        {"codex", "500 server on fire", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(api_error_text(c.kind, c.error), c.text);
    }
}

}  // namespace
}  // namespace qv
