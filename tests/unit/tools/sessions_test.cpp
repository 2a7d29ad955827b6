/*
 * Checks the shared state that links an agent's URL to a chat pane. The URL's key finds a session,
 * and the pane and folder of that session lead to the live answer, which carries the approve mode,
 * the user's last text and the stop signal. Opening an answer replaces the pane's earlier one, and
 * stopping a pane ends its current one. Saved pictures use the same state for their folder and are
 * covered at the end.
 */
#include "tools/sessions.h"

#include "core/store.h"
#include "tools/pictures.h"
#include "tools_fixture.h"

#include <re2/re2.h>

namespace qv {
namespace {

using testing::ToolsFixture;

TEST(ToolSessions, a_tool_url_holds_the_port_and_a_fresh_64_digit_key) {
    ToolsFixture fixture;
    const std::string url = fixture.url("p", "claude");
    const std::string prefix = "http://127.0.0.1:" + std::to_string(fixture.files().port) + "/";
    // The rest of the test cuts the key out at the prefix length, so a wrong start has to end the
    // test here.
    ASSERT_TRUE(url.starts_with(prefix)) << "the URL has the wrong shape";
    const std::string key = url.substr(prefix.size());
    // Two version-4 UUIDs without hyphens.
    EXPECT_TRUE(RE2::FullMatch(key, "([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}")) << "the key has the wrong shape";
    // Asking again for the same pane and kind gives a new key, so a key belongs to one request and
    // not to a pane.
    EXPECT_NE(ToolsFixture::key_of(fixture.url("p", "claude")), key);
    auto session = fixture.session_of(fixture.url("p", "draw"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->kind, "draw");
    EXPECT_FALSE(session->has_folder);
    EXPECT_EQ(session->next_ticket, 0u);
    EXPECT_TRUE(fixture.session_of(fixture.url("p", "gemini"))->has_folder);
    // The key must match in full. One digit less or one more finds no session.
    EXPECT_FALSE(find_tool_session(fixture.files(), key.substr(0, 63)));
    EXPECT_FALSE(find_tool_session(fixture.files(), key + "0"));
}

TEST(ToolSessions, approve_texts_choose_a_mode_only_when_exact) {
    // Anything but the two exact words falls back to Ask, the mode that leaves the decision with
    // the user. Capitals and a trailing space are enough for that.
    const std::pair<const char*, ApproveMode> cases[] = {
        {"auto", ApproveMode::Auto}, {"full", ApproveMode::Full}, {"Auto", ApproveMode::Ask},
        {"FULL", ApproveMode::Ask},  {"", ApproveMode::Ask},      {"ask", ApproveMode::Ask},
        {"auto ", ApproveMode::Ask},
    };
    for (const auto& [text, mode] : cases) EXPECT_EQ(approve_mode_of(text), mode) << text;
}

TEST(ToolSessions, a_live_answer_takes_the_panes_last_mode_and_text) {
    ToolsFixture fixture;
    // A pane that was never given a mode starts with Ask and an empty user text.
    auto fresh = open_tool_session(fixture.files(), "never-asked", "/f", {});
    EXPECT_EQ(fresh->mode, ApproveMode::Ask);
    EXPECT_EQ(fresh->last_user_text, "");
    set_pane_approve_mode(fixture.files(), "p", "full", "first");
    // The second call replaces both values of the first. They are set before the answer is opened,
    // which is when it takes them over.
    set_pane_approve_mode(fixture.files(), "p", "auto", "fix the build");
    auto live = open_tool_session(fixture.files(), "p", "/f", {});
    EXPECT_EQ(live->mode, ApproveMode::Auto);
    EXPECT_EQ(live->last_user_text, "fix the build");
    EXPECT_FALSE(live->stop.is_cancelled());
}

TEST(ToolSessions, a_new_live_answer_replaces_the_old_without_stopping_it_and_stop_cancels) {
    ToolsFixture fixture;
    const std::string url = fixture.url("p", "claude");
    auto session = fixture.session_of(url);
    auto old = open_tool_session(fixture.files(), "p", fixture.folder(), {});
    // The added slash makes the folder text differ from the session's, yet the answer must still
    // count as being for the same folder.
    auto current = open_tool_session(fixture.files(), "p", fixture.folder() + "/", {});
    EXPECT_FALSE(old->stop.is_cancelled());
    EXPECT_EQ(current_live_answer(fixture.files(), *session), current);
    stop_pane_tools(fixture.files(), "p");
    EXPECT_TRUE(current->stop.is_cancelled());
    // Stopping reaches the current answer alone. The replaced one keeps running until something
    // else ends it.
    EXPECT_FALSE(old->stop.is_cancelled());
    EXPECT_FALSE(current_live_answer(fixture.files(), *session));
    // Stopping a pane twice, or one that never had an answer, must do nothing and not fail.
    stop_pane_tools(fixture.files(), "p");
    stop_pane_tools(fixture.files(), "never-opened");
}

TEST(ToolSessions, a_live_answer_is_current_only_for_its_own_folder) {
    ToolsFixture fixture;
    auto session = fixture.session_of(fixture.url("p", "claude"));
    // The returned pointer is dropped here, and the answer is still found on the next line, so the
    // shared state keeps it alive by itself.
    open_tool_session(fixture.files(), "p", fixture.folder() + "/./", {});
    EXPECT_TRUE(current_live_answer(fixture.files(), *session));
    // The new answer takes the pane over, but its folder differs from the session's, so the
    // session is left with no current answer.
    open_tool_session(fixture.files(), "p", fixture.folder() + "/sub", {});
    EXPECT_FALSE(current_live_answer(fixture.files(), *session));
}

TEST(ToolSessions, paths_compare_part_by_part) {
    // Only the text of the paths is compared, without a look at the disk. Doubled slashes, a
    // trailing slash and "." parts are ignored, but ".." is not resolved, so "/a/b/.." is not
    // "/a". Case counts.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/a/b", "/a/b/", true}, {"/a//b", "/a/b", true}, {"/a/./b", "/a/b", true}, {"/a/b", "/a/c", false},
        {"a/b", "/a/b", false},  {"/a/b/..", "/a", false}, {"/", "//", true},       {"/A", "/a", false},
    };
    for (const auto& [a, b, same] : cases) EXPECT_EQ(same_path_parts(a, b), same) << a << " " << b;
}

TEST(ToolSessions, a_saved_picture_is_named_by_a_uuid_and_its_own_kind) {
    ToolsFixture fixture;
    // Type and extension come from the leading bytes, since no name or type is passed in. The file
    // must hold the same bytes afterwards.
    auto saved = save_picture_file(fixture.files(), std::string("\xFF\xD8\xFF\xE0 jpeg bytes"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->mime, "image/jpeg");
    const std::string name = std::filesystem::path(saved->path).filename().string();
    EXPECT_TRUE(RE2::FullMatch(name, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.jpeg")) << name;
    EXPECT_EQ(std::filesystem::path(saved->path).parent_path(), fixture.files().pictures_dir);
    EXPECT_EQ(read_file_string(saved->path).value(), std::string("\xFF\xD8\xFF\xE0 jpeg bytes"));
    auto refused = save_picture_file(fixture.files(), "plain text");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "That is not a picture");
}

TEST(ToolSessions, picture_kinds_come_from_the_first_bytes) {
    // JPEG needs three bytes to be recognised. For WEBP and AVIF the mark does not start at the
    // first byte: "1234" stands for four bytes that may hold anything. "RIFF1234WEB" is one byte
    // short, and the brand after "ftyp" must be avif or avis.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {std::string("\xFF\xD8\xFF"), "image/jpeg"},
        {std::string("\xFF\xD8"), std::nullopt},
        {std::string("\x89PNG"), "image/png"},
        {"GIF89a", "image/gif"},
        {"RIFF1234WEBP", "image/webp"},
        {"RIFF1234WEB", std::nullopt},
        {"1234ftypavif", "image/avif"},
        {"1234ftypavis", "image/avif"},
        {"1234ftypavix", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const auto& [bytes, kind] : cases) EXPECT_EQ(picture_kind(bytes), kind) << bytes;
}

}  // namespace
}  // namespace qv
