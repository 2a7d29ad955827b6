// The skills scan over a fixture home, the front matter, the skills' texts
// for the agents and the Skills page's record.
#include "apps/skill_tools.h"
#include "apps/skills_page.h"
#include "apps/skills_scan.h"

#include "support/temp_dir.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

// Puts one skill on one line, its parts split by " | " and the other sources' labels by a bare
// comma. A skill that is not Claude only leaves that part empty, so two bars stand with nothing
// between them. The folder is made relative by its text alone, so a linked folder shows where the
// link is, not where it leads.
std::string line_of(const Skill& skill, const fs::path& home) {
    std::string also;
    for (const auto& label : skill.also) also += (also.empty() ? "" : ",") + label;
    return skill.name + " | " + skill.about + " | " + skill.from + " | " + also + " | " +
           (skill.claude_only ? "claude only" : "") + " | " + skill.folder.lexically_relative(home).string();
}

// Keeps the order of the scan, so comparing the whole vector checks the sorting as well as each
// skill.
std::vector<std::string> lines_of(const std::vector<Skill>& skills, const fs::path& home) {
    std::vector<std::string> lines;
    for (const auto& skill : skills) lines.push_back(line_of(skill, home));
    return lines;
}

TEST(SkillsScan, front_matter_values_are_read_from_plain_quoted_and_block_lines) {
    // An empty optional means that no value was found, which the cases keep apart from any text
    // that was read.
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> value;
    };
    const std::optional<std::string> none;
    // Quotes come off only as a matching pair, so a lone or mixed quote stays in the value. In a
    // block the indented lines are trimmed and joined by one space each: "first line", an empty
    // line and "second line" give two spaces in the middle. The block ends at the first line that
    // is not indented, and of two equal keys the first counts.
    const Case cases[] = {
        {{"name: review"}, "review"},
        {{"title: x", "name:   spaced  "}, "spaced"},
        {{"name: 'quoted'"}, "quoted"},
        {{R"(name: "say \"hi\"")"}, R"(say "hi")"},
        {{"name: \"", }, "\""},
        {{"name: 'mixed\""}, "'mixed\""},
        {{"name: >", "  first line", "", "\tsecond line", "next: key"}, "first line  second line"},
        {{"name: |", "  kept"}, "kept"},
        {{"name:", "  from the next line"}, "from the next line"},
        {{"name: >", "not indented"}, none},
        {{"  name: indented"}, none},
        {{"name : spaced colon"}, none},
        {{"names: other key"}, none},
        {{"name:"}, none},
        {{"name: first", "name: second"}, "first"},
    };
    // The first line of a case labels its failure, so a case needs at least one line.
    for (const auto& c : cases) EXPECT_EQ(front_matter_value(c.lines, "name"), c.value) << c.lines.front();

    // Both byte order marks must be passed over before the opening dashes are seen, and the CRLF
    // line ends must not leave a carriage return on the value.
    EXPECT_EQ(skill_front_matter("\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: x\r\ndescription: d\r\n---\r\nname: no").name, "x");
    EXPECT_EQ(skill_front_matter("---\nname: open\n").name, "open") << "a front matter without its end runs on";
    // The dashes have to open the text. After any other first line they start no front matter, so
    // the name below them is not found.
    EXPECT_EQ(skill_front_matter("text\n---\nname: late\n---\n").name, std::nullopt);
}

TEST(SkillsScan, the_about_text_is_the_first_sentence_cut_at_a_word) {
    // In this text "user," ends at character 116 and the next word, "its", at 120. The cut falls
    // back to the end of "user" and drops the comma before adding the ellipsis.
    const std::string long_one =
        "One long description that goes on and on, telling the model about every single thing this skill can do for "
        "the user, its files and its uses";
    struct Case {
        std::string description;
        std::string about;
    };
    // A full stop ends the sentence only before white space, so "v1.2" stays whole. The limit is
    // 120 characters: 120 are kept as they are, while 121 become 119 and an ellipsis, which is 120
    // again. The ellipsis counts as one character there, although it takes three bytes in UTF-8. A
    // text with no space to fall back to is cut inside the word.
    const Case cases[] = {
        {"Reviews code.  Then it\nwrites notes.", "Reviews code."},
        {"v1.2 is fine", "v1.2 is fine"},
        {long_one,
         "One long description that goes on and on, telling the model about every single thing this skill can do for "
         "the user\u2026"},
        {std::string(120, 'x'), std::string(120, 'x')},
        {std::string(121, 'x'), std::string(119, 'x') + "\u2026"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(skill_about(c.description), c.about) << c.description;
}

TEST(SkillsScan, every_source_is_scanned_in_order_and_the_first_find_of_a_name_wins) {
    TempDir home;
    testing::copy_fixture_home("skills-home", home.path());
    // A linked skill folder counts as a skill folder.
    write_bytes(home.path() / "elsewhere/linked/SKILL.md", "---\nname: linked\n---\nL.\n");
    // The folder of the link has to exist before the link can be made; the call does nothing where
    // the fixture already brought it.
    fs::create_directories(home.path() / ".gemini/config/skills");
    // The real folder lies outside the places that are scanned, so the skill can be found only
    // through this link, and the expected line gives the link's own path.
    fs::create_symlink(home.path() / "elsewhere/linked", home.path() / ".gemini/config/skills/linked");
    // Names are sorted without regard to case; byte order would put Zeta straight after Alpha. The
    // name comes from the front matter, as for deploy in the folder prefixed, and otherwise from
    // the folder, as for nofront. Review is found in three places: the Claude copy supplies the
    // line, and the two later finds only add their labels.
    EXPECT_EQ(lines_of(find_skills(home.path()), home.path()),
              (std::vector<std::string>{
                  "Alpha |  | ChatGPT (Codex) |  |  | .codex/skills/alpha",
                  "chrome-helper | Drives the browser | Claude |  | claude only | .claude/skills/chrome-helper",
                  "deploy | Ships the build to the servers. | Claude |  |  | .claude/skills/prefixed",
                  "gem | Answers with \"quotes\". | Gemini |  |  | .gemini/config/skills/gem",
                  "linked |  | Gemini |  |  | .gemini/config/skills/linked",
                  "lint | Runs the linters. | Claude plugin helper |  |  | .claude/plugins/helper/skills/lint",
                  "nofront |  | Claude |  |  | .claude/skills/nofront",
                  "review | Reviews a change for bugs. | Claude | Shared folder (.agents),ChatGPT (Codex) |  | "
                  ".claude/skills/review",
                  "sync-one |  | Claude plugin webplug (claude.ai) |  |  | "
                  ".claude/plugins/synced/account/webplug/skills/sync-one",
                  "web-skill | A skill synced from the web. | Claude (claude.ai) |  |  | "
                  ".claude/skills/synced/account/web-skill",
                  "Zeta | One long description that goes on and on, telling the model about every single thing this "
                  "skill can do for the user\u2026 | Shared folder (.agents) |  |  | .agents/skills/Zeta",
              }));
    // A home that does not exist gives an empty list, not an exception.
    TempDir nobody;
    EXPECT_TRUE(find_skills(nobody.path() / "missing").empty());
}

// A registry on a copy of the fixture home, scanned.
class SkillsHome : public ::testing::Test {
protected:
    // The members are built before this body runs, so USERPROFILE already points to the temporary
    // home when scan_skills, which is given only the state, looks for it.
    SkillsHome() {
        testing::copy_fixture_home("skills-home", home.path());
        fs::create_directories(data);
        scan_skills(state);
    }
    // Replaces the whole settings file, so choices from an earlier call do not linger. The tests
    // ask again without a new scan and expect the new choices to count at once.
    void choose(const std::string& settings) { write_bytes(data / "settings.json", settings); }
    // Folds both outcomes into one string for the tables. The prefix keeps a file's contents from
    // passing for a refusal with the same words.
    std::string attempt(std::string_view name, std::string_view path) {
        auto text = skill_file_text(state, name, path);
        return text ? "TEXT: " + *text : text.error();
    }

    // The order of these members matters. The profile and the data path are made from home, and
    // the state is given the runtime, so each must come after what it uses. Destruction runs the
    // other way round: the state goes before the runtime, and the temporary home goes last.
    TempDir home;
    ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    fs::path data = home.path() / "data";
    Runtime runtime{RuntimeOptions{.threads = 1, .blocking_threads = 1}};
    SkillsState state{open_store(data), runtime};
};

TEST_F(SkillsHome, a_claude_only_skill_is_off_until_switched_on_and_other_skills_are_on) {
    // Asks for the switched-on skills anew at each call, so the same lambda shows the effect of
    // every change to the settings.
    auto on_names = [&] {
        std::string names;
        for (const auto& skill : switched_on_skills(state)) names += (names.empty() ? "" : " ") + skill.name;
        return names;
    };
    EXPECT_EQ(on_names(), "Alpha deploy gem lint nofront review sync-one web-skill Zeta");
    // Only true and false are choices. The text for gem and the null for Alpha leave both at their
    // default, which is on, while chrome-helper joins the list and review leaves it.
    choose(R"({"skills":{"chrome-helper":true,"review":false,"gem":"yes","Alpha":null}})");
    EXPECT_EQ(on_names(), "Alpha chrome-helper deploy gem lint nofront sync-one web-skill Zeta");
    // Skills that are not an object count as no choices at all, so the list is the default one
    // again.
    choose(R"({"skills":["not an object"]})");
    EXPECT_EQ(on_names(), "Alpha deploy gem lint nofront review sync-one web-skill Zeta");
}

TEST_F(SkillsHome, use_skill_gives_the_instructions_and_the_other_files) {
    // Spaces around the name, leading slashes and everything up to the last colon are dropped, and
    // case is ignored: "//acme:plugin:Review" becomes "review".
    for (std::string_view typed : {"review", " /REVIEW", "//acme:plugin:Review"}) {
        auto text = skill_for_agent(state, typed);
        ASSERT_TRUE(text) << typed << ": " << text.error();
        // The answer holds SKILL.md with its front matter, then the other files by their paths
        // inside the skill. SKILL.md itself is left out of that list because its text is already
        // there.
        EXPECT_EQ(*text, "Skill \"review\" (from Claude):\n\n---\nname: review\ndescription: Reviews a change for "
                         "bugs. Use it before every merge.\n---\nRead the diff and list what could break.\n\nIts other "
                         "files, for skill_file: references/guide.md, scripts/check.sh");
    }
    auto bare = skill_for_agent(state, "nofront");
    ASSERT_TRUE(bare);
    // A skill with no other files gets no closing sentence about them.
    EXPECT_EQ(*bare, "Skill \"nofront\" (from Claude):\n\nJust instructions, no front matter.");
    // The refusal gives the name without the typed slash, and a skill that is switched off gets
    // the same sentence as one that does not exist.
    EXPECT_EQ(skill_for_agent(state, "/chrome-helper").error(),
              "There is no skill called chrome-helper that is switched on. The list in your instructions has every one.");
    // The instructions are read at the time of the call. The skill is still in the scanned list,
    // so the answer is that it could not be read, not that it is unknown.
    fs::remove(home.path() / ".claude/skills/nofront/SKILL.md");
    EXPECT_EQ(skill_for_agent(state, "nofront").error(), "The skill nofront could not be read");
}

TEST_F(SkillsHome, skill_file_reads_only_text_files_inside_the_skill) {
    const fs::path review = home.path() / ".claude/skills/review";
    write_bytes(home.path() / "outside.md", "outside");
    // By its name this link is inside the skill, but it leads out of it, so it is refused only if
    // links are followed before the check.
    fs::create_symlink(home.path() / "outside.md", review / "out-link.md");
    fs::create_symlink("references/guide.md", review / "in-link.md");
    // The length is given because the bytes end in two zeros; without it the string would stop
    // after eight bytes and hold no zero at all.
    write_bytes(review / "picture.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    // The largest size that is still read; the next file is one byte over it.
    write_bytes(review / "big.txt", std::string(300'000, 'a'));
    write_bytes(review / "bigger.txt", std::string(300'001, 'a'));
    struct Case {
        std::string name, path, answer;
    };
    // What counts is where a path ends up, so "../review/SKILL.md" is fine. The check for being
    // inside comes before the one for being there: "../nofront/absent.md" is refused as outside
    // and does not tell that the file is missing. A path of 300 characters is still looked up and
    // 301 are refused. The empty path means the skill's own folder, hence the answer for folders.
    const Case cases[] = {
        {"/Review", "references/guide.md", "TEXT: # Guide\nLook for missing tests.\n"},
        {"review", "in-link.md", "TEXT: # Guide\nLook for missing tests.\n"},
        {"review", "scripts/../references/guide.md", "TEXT: # Guide\nLook for missing tests.\n"},
        {"review", "../review/SKILL.md", "TEXT: ---\nname: review\ndescription: Reviews a change for bugs. Use it "
                                         "before every merge.\n---\nRead the diff and list what could break.\n"},
        {"review", "../nofront/SKILL.md", "That file is outside the skill"},
        {"review", "../nofront/absent.md", "That file is outside the skill"},
        {"review", "references/../../../../absent", "That file is outside the skill"},
        {"review", "out-link.md", "That file is outside the skill"},
        {"review", ".env", "That file is outside the skill"},
        {"review", "/etc/hostname", "Give a path inside the skill"},
        {"review", "\\etc", "Give a path inside the skill"},
        {"review", "C:references/guide.md", "Give a path inside the skill"},
        {"review", std::string(301, 'a'), "Give a path inside the skill"},
        {"review", std::string(300, 'a'), "The skill review has no file " + std::string(300, 'a')},
        {"review", "missing.md", "The skill review has no file missing.md"},
        {"review", "", "That file is too big or is a folder"},
        {"review", "references", "That file is too big or is a folder"},
        {"review", "big.txt", "TEXT: " + std::string(300'000, 'a')},
        {"review", "bigger.txt", "That file is too big or is a folder"},
        {"review", "picture.png", "That is not a text file"},
        {"nothing", "x", "There is no skill called nothing that is switched on. The list in your instructions has "
                         "every one."},
    };
    for (const auto& c : cases) EXPECT_EQ(attempt(c.name, c.path), c.answer) << c.name << " " << c.path;
    // This must come after the table, whose cases need the folder. The state still knows the skill
    // from its scan, so the missing folder gets a sentence of its own.
    fs::rename(review, home.path() / "moved");
    EXPECT_EQ(attempt("review", "SKILL.md"), "That skill is not there any more");
}

TEST(SkillFiles, at_most_sixty_files_are_listed_in_name_order_depth_first) {
    TempDir skill;
    // Three digits in every name make the order by bytes the same as the order by number.
    for (int i = 0; i < 35; ++i) write_bytes(skill.path() / ("a" + std::to_string(100 + i)), "x");
    for (int i = 0; i < 35; ++i) write_bytes(skill.path() / "b" / ("f" + std::to_string(100 + i)), "x");
    write_bytes(skill.path() / "SKILL.md", "s");
    // A capital Z sorts before the small letters, so this file would be well within the first
    // sixty if it were listed. Its absence is therefore not an effect of the limit.
    write_bytes(skill.path() / "Zed/id_ed25519", "key");
    std::vector<std::string> files;
    skill_files(skill.path(), skill.path(), files);
    // Stops the test here on a wrong size, since the fixed indices below would read past the end
    // of a shorter list.
    ASSERT_EQ(files.size(), 60u);
    EXPECT_EQ(files[0], "SKILL.md") << "capitals sort first, byte by byte";
    EXPECT_EQ(files[1], "a100");
    EXPECT_EQ(files[35], "a134");
    EXPECT_EQ(files[36], "b/f100");
    // SKILL.md and the 35 files starting with a fill 36 places. The 24 left go to f100 up to f123.
    EXPECT_EQ(files[59], "b/f123");
    for (const auto& file : files) EXPECT_EQ(file.find("id_ed25519"), std::string::npos);
}

TEST_F(SkillsHome, the_page_shows_every_skill_and_server_with_its_switch) {
    choose(R"({"skills":{"chrome-helper":true,"gem":"yes"},"servers_off":["off-one"]})");
    // The servers go straight into the hub, so no agent's configuration is needed for them. The
    // first two leave who unset, and the page then names all three agents.
    state.hub.set_servers({
        McpServer{.name = "files", .from = "Claude", .kind = "stdio"},
        McpServer{.name = "off-one", .from = "Codex", .kind = "http"},
        McpServer{.name = "web", .from = "claude.ai", .why = "It runs in Anthropic's cloud.", .who = {"claude"},
                  .kind = "cloud"},
    });
    const json::object body = skills_page_body(state);
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    // Compares the keys as a list, so their order on the page is fixed too.
    EXPECT_EQ(keys, (std::vector<std::string>{"skills", "servers", "chrome"}));
    const json::array& skills = body.at("skills").as_array();
    ASSERT_EQ(skills.size(), 10u);
    EXPECT_EQ(write_json(skills[1]), R"({"name":"chrome-helper","about":"Drives the browser","from":"Claude",)"
                                     R"("also":[],"claudeOnly":true,"on":true})");
    EXPECT_EQ(write_json(skills[3]).find(R"("on":true)") != std::string::npos, true) << "a text entry counts as none";
    // The raw string needs a delimiter of its own because the text contains a closing bracket
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(write_json(skills[6].at("also")), R"j(["Shared folder (.agents)","ChatGPT (Codex)"])j");
    // The server off-one is off because servers_off names it. The cloud server is not named there
    // and is off all the same, as it is not shared.
    EXPECT_EQ(write_json(body.at("servers")),
              R"([{"name":"files","from":"Claude","kind":"stdio","shared":true,"on":true,)"
              R"("who":["claude","codex","gemini"],"why":""},)"
              R"({"name":"off-one","from":"Codex","kind":"http","shared":true,"on":false,)"
              R"("who":["claude","codex","gemini"],"why":""},)"
              R"({"name":"web","from":"claude.ai","kind":"cloud","shared":false,"on":false,"who":["claude"],)"
              R"("why":"It runs in Anthropic's cloud."}])");
    const json::array& chrome = body.at("chrome").as_array();
    ASSERT_EQ(chrome.size(), 4u);
    EXPECT_EQ(chrome[3].at("who"), "Quorvane");

    TempDir empty;
    // Takes over from the fixture's profile for the rest of the test. It is declared after the
    // empty folder, so it goes before that folder does.
    ScopedEnv nobody{"USERPROFILE", empty.path().c_str()};
    // The page shows what the state holds, so a new scan is needed before it changes. That scan
    // also clears the servers set above, while the four Chrome entries do not depend on the home.
    scan_skills(state);
    const json::object none = skills_page_body(state);
    EXPECT_EQ(write_json(none.at("skills")), "[]");
    EXPECT_EQ(write_json(none.at("servers")), "[]");
    EXPECT_EQ(none.at("chrome").as_array().size(), 4u);
}

}  // namespace
}  // namespace qv
