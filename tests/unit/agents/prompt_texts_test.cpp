/*
 * Pins down, as exact text, what the prompt and text helpers give back for chats handed to another
 * agent, for skills and servers, copied chats, link news, pictures and usage limits. The helpers
 * are called directly with hand-built values, and only the picture test touches the disk, in a
 * temporary folder of its own. The expected strings include blank lines and separators, so a
 * change of wording in the helpers has to be made here as well.
 */
#include "agents/prompt_texts.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

Message message(std::string role, std::string text, std::optional<std::string> who = std::nullopt) {
    Message m;
    m.role = std::move(role);
    m.text = std::move(text);
    m.who = std::move(who);
    return m;
}

TEST(HandOver, a_lone_new_message_has_no_frame) {
    std::vector<Message> chat{message("user", "hello")};
    auto prompt = chat_so_far_prompt(chat);
    EXPECT_EQ(prompt.text, "hello");
    EXPECT_TRUE(chat_so_far_prompt({}).text.empty());
}

TEST(HandOver, earlier_messages_are_labelled) {
    // The third message carries its own name, so it is labelled "Codex" where the second falls
    // back to "Assistant".
    std::vector<Message> chat{message("user", "q1"), message("assistant", "a1"), message("assistant", "a2", "Codex"),
                              message("user", "q2")};
    EXPECT_EQ(chat_so_far_prompt(chat).text,
              "The chat so far:\n\nUser: q1\n\nAssistant: a1\n\nCodex: a2\n\n"
              "The user's new message, answer this one:\n\nq2");
}

TEST(HandOver, a_long_chat_keeps_the_newest_part_that_fits) {
    std::vector<Message> chat;
    // Each text is one digit and 49,998 x's, so four make 199,996 characters before labels and
    // blank lines are added. The digit shows which messages survived: 1 is the first one kept and
    // 0 is gone.
    for (int i = 0; i < 4; ++i) chat.push_back(message("user", std::to_string(i) + std::string(49'998, 'x')));
    chat.push_back(message("user", "new"));
    auto text = chat_so_far_prompt(chat).text;
    EXPECT_TRUE(text.starts_with("The chat so far (the oldest part is left out because it is long):\n\nUser: 1"));
    EXPECT_EQ(text.find("User: 0"), std::string::npos);
    EXPECT_TRUE(text.ends_with("answer this one:\n\nnew"));
    // A new message alone past the bound is still given whole, and alone.
    std::vector<Message> big{message("user", "old"), message("user", std::string(200'000, 'y'))};
    EXPECT_EQ(chat_so_far_prompt(big).text, std::string(200'000, 'y'));
}

TEST(HandOver, files_come_before_pictures_and_pictures_are_collected) {
    Message m = message("user", "look");
    m.files.push_back({.name = "pic.png", .image = "image/png", .path = "/p/pic.png"});
    // Added after the picture, yet expected before it in the text, so the order comes from the
    // kind of attachment and not from the list.
    m.files.push_back({.name = "notes.txt", .text = "body"});
    Message answer = message("assistant", "made it");
    answer.made.push_back({.name = "m", .image = "image/jpeg", .path = "/p/m.jpg"});
    // Without a path there is nothing to hand over: this picture still counts in "made 2
    // picture(s)" but is missing from the collected pairs.
    answer.made.push_back({.name = "no path", .image = "image/jpeg"});
    EXPECT_EQ(attachments_text(m),
              "look\n\n--- File: notes.txt ---\nbody\n--- End of notes.txt ---\n[Picture attached: pic.png]");
    EXPECT_EQ(attachments_text(answer), "made it\n[This answer made 2 picture(s), attached]");
    std::vector<Message> chat{answer, m};
    auto prompt = chat_so_far_prompt(chat);
    ASSERT_EQ(prompt.pictures.size(), 2u);
    // Pictures follow the order of the chat, so the earlier answer's comes before the new
    // message's.
    EXPECT_EQ(prompt.pictures[0], (PicturePair{"/p/m.jpg", "image/jpeg"}));
    EXPECT_EQ(prompt.pictures[1], (PicturePair{"/p/pic.png", "image/png"}));
}

TEST(SkillsAndServers, lists_each_part_only_when_it_has_entries) {
    std::vector<NamedSkill> skills{{"tidy", "cleans up"}, {"plan", "plans"}};
    std::vector<NamedServer> servers{{"git", "~/.config/x.json"}};
    EXPECT_EQ(skills_and_servers_prompt({}, {}), "");
    auto both = skills_and_servers_prompt(skills, servers);
    EXPECT_TRUE(both.starts_with("\n\nSkills: "));
    EXPECT_NE(both.find("/name.\n- tidy: cleans up\n- plan: plans\n\nTools from the user's other apps"), std::string::npos);
    EXPECT_TRUE(both.ends_with("changes something.\n- git: from ~/.config/x.json"));
    EXPECT_TRUE(skills_and_servers_prompt({}, servers).starts_with("\n\nTools from"));
}

TEST(CopyNote, names_the_application_unless_the_reason_stands_alone) {
    EXPECT_EQ(copy_note("codex", "the session is gone"), "Copy: ChatGPT could not be continued (the session is gone).");
    EXPECT_EQ(copy_note("claude", "no file"), "Copy: Claude could not be continued (no file).");
    // Here the reason is a full statement, so neither the application's name nor the brackets are
    // put around it.
    EXPECT_EQ(copy_note("codex", "Gemini took over"), "Copy: Gemini took over");
    EXPECT_EQ(copy_note("claude", "on your plan now"), "Copy: on your plan now");
}

TEST(OriginalNews, live_and_ended_links) {
    // Fields left unset must be absent from the JSON, not written as null or empty text.
    EXPECT_EQ(write_json(original_news({.live = true, .app = "Claude"})), R"({"live":true,"app":"Claude"})");
    EXPECT_EQ(write_json(original_news({.live = false, .why = "gone"})), R"({"live":false,"why":"gone"})");
}

TEST(ChatPicture, reads_padded_base64_or_says_it_is_gone) {
    testing::TempDir dir;
    std::ofstream(dir / "p.bin", std::ios::binary) << "ab";
    // Two bytes are 16 bits, which fill three base64 digits and need one "=" to reach four.
    EXPECT_EQ(read_chat_picture((dir / "p.bin").string()).value(), "YWI=");
    EXPECT_EQ(read_chat_picture((dir / "missing").string()).error(), kPictureGoneText);
    // A folder exists but cannot be read as a picture, and gives the same error as a missing file.
    EXPECT_EQ(read_chat_picture(dir.path().string()).error(), kPictureGoneText);
}

TEST(UsageLimit, matches_limit_texts_only) {
    for (const char* text : {"You hit your weekly Opus limit", "RATE LIMIT", "rate-limit exceeded", "Quota exceeded",
                             "credits exhausted", "out of usage"})
        EXPECT_TRUE(usage_limit_regex(text)) << text;
    for (const char* text : {"Invalid API key", "The tool closed (code 1)"}) EXPECT_FALSE(usage_limit_regex(text)) << text;
}

}  // namespace
}  // namespace qv
