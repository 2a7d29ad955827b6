// The Hive map: rule files, Claude's memory notes and their references, the
// skills, and the reveal of a file the map has shown.
#include "apps/hive.h"
#include "apps/hive_memory.h"

#include "support/app_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::replaced;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

// Every file and folder of a fixture gets this modification time.
constexpr std::int64_t kFixtureSeconds = 1700000000;
// Times are cut to whole milliseconds: 123456789 nanoseconds give 123, the last three digits of
// kFixtureMs. The two constants and the seconds must be changed together.
constexpr long kFixtureNanoseconds = 123456789;
constexpr std::string_view kFixtureMs = "1700000000123";

// Gives each file and folder below the root one known time, so that goldens can name it. It has to
// run after the last write, because writing a file or adding an entry to a folder sets a new time.
void set_fixture_times(const fs::path& root) {
    // The system call takes the access time first and the modification time second; the map shows
    // the second.
    const timespec times[2] = {{kFixtureSeconds, kFixtureNanoseconds}, {kFixtureSeconds, kFixtureNanoseconds}};
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
}

// Files of a fixture, under its root; a name ending in "/" is a folder, one
// ending in "|" a named pipe (its "|" dropped).
struct FixtureFile {
    std::string path;
    // Written just for ordinary files; a folder or a named pipe ignores it.
    std::string text;
};

// A fixture home with its data folder and work folders: {root}, {home}
// and {T} (the fixture time) stand in the texts.
class HiveFixture {
public:
    // Placeholders work in paths as well as in texts, because both go through fill. Missing parent
    // folders are made on the way, so a case lists just the entries it cares about.
    explicit HiveFixture(const std::vector<FixtureFile>& files) {
        for (const auto& file : files) {
            std::string name = fill(file.path);
            if (name.ends_with("|")) name.pop_back();
            const fs::path path = root() / name;
            // The kind is read from file.path and not from name, which has already lost the "|"
            // that marks a pipe.
            if (file.path.ends_with("/")) {
                fs::create_directories(path);
            } else if (file.path.ends_with("|")) {
                fs::create_directories(path.parent_path());
                ::mkfifo(path.c_str(), 0600);
            } else {
                write_bytes(path, fill(file.text));
            }
        }
        // A case may list nothing below these two folders. They are made regardless, so an empty
        // map comes from empty folders and not from missing ones.
        fs::create_directories(home());
        fs::create_directories(data());
        set_fixture_times(root());
    }

    // The reference points into the fixture's own member, so it must not be kept longer than the
    // fixture.
    const fs::path& root() const { return m_root.path(); }
    fs::path home() const { return root() / "home"; }
    fs::path data() const { return root() / "data"; }

    // Goldens write {T} without quotes, so that it turns into a JSON number, while {root} and
    // {home} stand inside quoted texts.
    std::string fill(std::string text) const {
        text = replaced(std::move(text), "{root}", root().string());
        text = replaced(std::move(text), "{home}", home().string());
        return replaced(std::move(text), "{T}", kFixtureMs);
    }

    std::vector<std::string> fill(const std::vector<std::string>& texts) const {
        std::vector<std::string> filled;
        for (const auto& text : texts) filled.push_back(fill(text));
        return filled;
    }

    // Fills the placeholders in the work folders itself, so cases can pass "{root}/work/site" as
    // written. A text without placeholders passes through unchanged.
    json::object map(const std::vector<std::string>& folders) const {
        return hive_nodes(home(), fill(folders), data(), nullptr);
    }

private:
    TempDir m_root;
};

// The map as compact JSON, members in order; with `any_order` the nodes
// and links are sorted first, for maps of many project folders, which
// the listing gives in no fixed order.
std::string map_text(json::object map, bool any_order = false) {
    if (any_order) {
        for (const char* list : {"nodes", "links"}) {
            std::vector<std::string> items;
            // Items are ordered by their compact JSON text, which gives nodes and links alike a
            // fixed place. Just the order of the two lists is lost: the members inside an item
            // keep theirs and are still compared.
            for (const auto& item : map[list].as_array()) items.push_back(write_json(item));
            std::sort(items.begin(), items.end());
            json::array sorted;
            for (const auto& item : items) sorted.push_back(*parse_json(item));
            map[list] = std::move(sorted);
        }
    }
    return write_json(map);
}

// Sends the golden through the same writer as the map, so its line breaks and indentation do not
// matter while the order of members does. A golden that does not parse fails the test at once and
// gives an empty text, which no map can equal.
std::string golden_text(const HiveFixture& fixture, std::string_view golden, bool any_order = false) {
    auto parsed = parse_json(fixture.fill(std::string(golden)));
    EXPECT_TRUE(parsed) << parsed.error() << "\n" << golden;
    return parsed && parsed->is_object() ? map_text(parsed->get_object(), any_order) : "";
}

// Keeps the order the nodes have on the map; tests below rely on this when they look at the first
// or last id.
std::vector<std::string> ids_of(const json::object& map, std::string_view kind) {
    std::vector<std::string> ids;
    for (const auto& node : map.at("nodes").as_array())
        if (node.at("kind").as_string() == kind) ids.emplace_back(node.at("id").as_string());
    return ids;
}

// A header block with a name, which the map shows in place of the file's own name. The golden
// cases show two exceptions: MEMORY.md is "Memory index" whatever its header says, and a name of
// blanks falls back to the file name.
std::string note_of(std::string_view name) {
    return "---\nname: " + std::string(name) + "\n---\n";
}

struct GoldenCase {
    const char* what;
    std::vector<FixtureFile> files;
    // The picked work folders, with their placeholders still in. A case that leaves them empty
    // still gets the rules for every chat and the memory folders.
    std::vector<std::string> folders;
    const char* golden;
    // Needed when a case has several project folders, since the disk lists those in no fixed
    // order. Cases without it also pin the order of nodes and links.
    bool any_order = false;
};

// In the case of the picked folder, references are matched without regard to letter case, by file
// name or by the name in the header. A.md names itself twice and gets no link for it. B.md refers
// back to A.md, but the two are already linked, and a pair is linked once whichever side names it.
// MEMORY.md names the deploy note twice, once with an alias and once with a section, and again one
// link results. Web addresses and names that match no note add nothing.
TEST(HiveMap, rule_files_and_memory_notes_give_the_map_the_page_draws) {
    // The six characters of "[[A]] " and the filler make 262,145 bytes, one more than 256 KiB. The
    // golden keeps big.md as a note but has no link from it to A.md, so a note of this size is
    // listed without its references.
    const std::string big_note = "[[A]] " + std::string(262145 - 6, 'x');
    // No note has this name of 120 letters, so it must add nothing and leave the references before
    // it in the same note untouched.
    const std::string long_target = "[[" + std::string(120, 'q') + "]]";
    // A rule file is linked to the agents that read it: .quorvane/rules.md to all three, and
    // CLAUDE.md, AGENTS.md and GEMINI.md to one each. Memory belongs to a picked folder when the
    // project folder's name equals the key made from that folder's path; otherwise it gets a
    // "memdir:" node of its own, linked to the brain. In odd.md the byte 0xFF is no UTF-8, so that
    // note is shown under its file name but its [[A]] gives no link.
    const GoldenCase cases[] = {
        {"nothing to show", {}, {"{root}/work/none", "relative/folder"}, R"j({"nodes":[],"links":[]})j"},
        {"the rules for every chat",
         {{"data/rules.md", "- Answer in British English\n"}},
         {},
         R"j({"nodes":[{"id":"rule:everywhere","kind":"rule","name":"Everywhere rules","sub":"rules.md, every chat",
                       "path":"{root}/data/rules.md","at":{T}}],
             "links":[["rule:everywhere","brain","rule"],["rule:everywhere","model:claude","reads"],
                      ["rule:everywhere","model:codex","reads"],["rule:everywhere","model:gemini","reads"]]})j"},
        {"a folder's four rule files, each linked to its readers",
         {{"work/site/.quorvane/rules.md", "- a\n"},
          {"work/site/CLAUDE.md", "c"},
          {"work/site/AGENTS.md", "a"},
          {"work/site/GEMINI.md", "g"}},
         {"{root}/work/site"},
         R"j({"nodes":[
              {"id":"file:{root}/work/site/.quorvane/rules.md","kind":"rule","name":"rules.md","sub":"Rules in site",
               "path":"{root}/work/site/.quorvane/rules.md","at":{T},"folder":"folder:{root}/work/site"},
              {"id":"file:{root}/work/site/CLAUDE.md","kind":"rule","name":"CLAUDE.md","sub":"Rules in site",
               "path":"{root}/work/site/CLAUDE.md","at":{T},"folder":"folder:{root}/work/site"},
              {"id":"file:{root}/work/site/AGENTS.md","kind":"rule","name":"AGENTS.md","sub":"Rules in site",
               "path":"{root}/work/site/AGENTS.md","at":{T},"folder":"folder:{root}/work/site"},
              {"id":"file:{root}/work/site/GEMINI.md","kind":"rule","name":"GEMINI.md","sub":"Rules in site",
               "path":"{root}/work/site/GEMINI.md","at":{T},"folder":"folder:{root}/work/site"}],
             "links":[
              ["folder:{root}/work/site","file:{root}/work/site/.quorvane/rules.md","rule"],
              ["file:{root}/work/site/.quorvane/rules.md","model:claude","reads"],
              ["file:{root}/work/site/.quorvane/rules.md","model:codex","reads"],
              ["file:{root}/work/site/.quorvane/rules.md","model:gemini","reads"],
              ["folder:{root}/work/site","file:{root}/work/site/CLAUDE.md","rule"],
              ["file:{root}/work/site/CLAUDE.md","model:claude","reads"],
              ["folder:{root}/work/site","file:{root}/work/site/AGENTS.md","rule"],
              ["file:{root}/work/site/AGENTS.md","model:codex","reads"],
              ["folder:{root}/work/site","file:{root}/work/site/GEMINI.md","rule"],
              ["file:{root}/work/site/GEMINI.md","model:gemini","reads"]]})j"},
        {"rule files that are folders add nothing",
         {{"work/odd/CLAUDE.md/", ""}, {"work/odd/.quorvane/rules.md/", ""}, {"data/rules.md/", ""}},
         {"{root}/work/odd"},
         R"j({"nodes":[],"links":[]})j"},
        // Trailing separators and backslashes fold into one folder; letter case
        // does not, since App and app are two folders here.
        {"one folder in several spellings, and another differing in case",
         {{"work/App/CLAUDE.md", "upper"}, {"work/app/CLAUDE.md", "lower"}},
         {"{root}/work/App/", "{root}/work/App", "{root}\\work\\App", "{root}/work/App//", "{root}/work/app"},
         R"j({"nodes":[
              {"id":"file:{root}/work/App/CLAUDE.md","kind":"rule","name":"CLAUDE.md","sub":"Rules in App",
               "path":"{root}/work/App/CLAUDE.md","at":{T},"folder":"folder:{root}/work/App"},
              {"id":"file:{root}/work/app/CLAUDE.md","kind":"rule","name":"CLAUDE.md","sub":"Rules in app",
               "path":"{root}/work/app/CLAUDE.md","at":{T},"folder":"folder:{root}/work/app"}],
             "links":[
              ["folder:{root}/work/App","file:{root}/work/App/CLAUDE.md","rule"],
              ["file:{root}/work/App/CLAUDE.md","model:claude","reads"],
              ["folder:{root}/work/app","file:{root}/work/app/CLAUDE.md","rule"],
              ["file:{root}/work/app/CLAUDE.md","model:claude","reads"]]})j"},
        // Notes in byte order: A.md, B.md, MEMORY.md, Notes.MD, big.md, deploy.md, odd.md, pipe.md
        // (a named pipe, which is never waited on); the folder sub.md is no note.
        {"a picked folder's memory notes and the references between them",
         {{"home/.claude/projects/-home-ann-Work-site/memory/A.md", "See [[b]], [[ A ]] and [[a]]."},
          {"home/.claude/projects/-home-ann-Work-site/memory/B.md", "Back to [the first](A.md)."},
          {"home/.claude/projects/-home-ann-Work-site/memory/MEMORY.md",
           note_of("Ignored") +
               "- [[Deploy Notes|how we deploy]]\n- [[deploy notes#steps]]\n- [guide](guide.md#part)\n"
               "- [web](https://example.com/deploy.md)\n- [big]( big.md )\n- [[Nowhere]]\n" + long_target},
          {"home/.claude/projects/-home-ann-Work-site/memory/Notes.MD", "[[a|alias]] [[\n]]"},
          {"home/.claude/projects/-home-ann-Work-site/memory/big.md", big_note},
          {"home/.claude/projects/-home-ann-Work-site/memory/deploy.md", note_of("Deploy Notes") + "[x](..\\memory\\big.md)"},
          {"home/.claude/projects/-home-ann-Work-site/memory/odd.md", note_of("  ") + "\xff [[A]]"},
          {"home/.claude/projects/-home-ann-Work-site/memory/pipe.md|", ""},
          {"home/.claude/projects/-home-ann-Work-site/memory/sub.md/", ""},
          {"home/.claude/projects/-home-ann-Work-site/memory/readme.txt", "[[A]]"},
          {"home/.claude/projects/-home-ann-Work-site/memory/.md", "[[A]]"},
          {"home/.claude/projects/-home-ann-Work-site/memory/inner/C.md", "[[A]]"}},
         {"/home/ann/Work/site/"},
         R"j({"nodes":[
              {"id":"note:-home-ann-Work-site/A.md","kind":"note","name":"A","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-Work-site/memory/A.md","at":{T},"folder":"folder:/home/ann/Work/site"},
              {"id":"note:-home-ann-Work-site/B.md","kind":"note","name":"B","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-Work-site/memory/B.md","at":{T},"folder":"folder:/home/ann/Work/site"},
              {"id":"note:-home-ann-Work-site/MEMORY.md","kind":"note","name":"Memory index","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-Work-site/memory/MEMORY.md","at":{T},"folder":"folder:/home/ann/Work/site"},
              {"id":"note:-home-ann-Work-site/Notes.MD","kind":"note","name":"Notes","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-Work-site/memory/Notes.MD","at":{T},"folder":"folder:/home/ann/Work/site"},
              {"id":"note:-home-ann-Work-site/big.md","kind":"note","name":"big","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-Work-site/memory/big.md","at":{T},"folder":"folder:/home/ann/Work/site"},
              {"id":"note:-home-ann-Work-site/deploy.md","kind":"note","name":"Deploy Notes","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-Work-site/memory/deploy.md","at":{T},"folder":"folder:/home/ann/Work/site"},
              {"id":"note:-home-ann-Work-site/odd.md","kind":"note","name":"odd","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-Work-site/memory/odd.md","at":{T},"folder":"folder:/home/ann/Work/site"},
              {"id":"note:-home-ann-Work-site/pipe.md","kind":"note","name":"pipe","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-Work-site/memory/pipe.md","at":{T},"folder":"folder:/home/ann/Work/site"}],
             "links":[
              ["folder:/home/ann/Work/site","note:-home-ann-Work-site/A.md","note"],
              ["folder:/home/ann/Work/site","note:-home-ann-Work-site/B.md","note"],
              ["folder:/home/ann/Work/site","note:-home-ann-Work-site/MEMORY.md","note"],
              ["folder:/home/ann/Work/site","note:-home-ann-Work-site/Notes.MD","note"],
              ["folder:/home/ann/Work/site","note:-home-ann-Work-site/big.md","note"],
              ["folder:/home/ann/Work/site","note:-home-ann-Work-site/deploy.md","note"],
              ["folder:/home/ann/Work/site","note:-home-ann-Work-site/odd.md","note"],
              ["folder:/home/ann/Work/site","note:-home-ann-Work-site/pipe.md","note"],
              ["note:-home-ann-Work-site/A.md","note:-home-ann-Work-site/B.md","note"],
              ["note:-home-ann-Work-site/MEMORY.md","note:-home-ann-Work-site/deploy.md","note"],
              ["note:-home-ann-Work-site/MEMORY.md","note:-home-ann-Work-site/big.md","note"],
              ["note:-home-ann-Work-site/Notes.MD","note:-home-ann-Work-site/A.md","note"],
              ["note:-home-ann-Work-site/deploy.md","note:-home-ann-Work-site/big.md","note"]]})j"},
        // The key keeps letter case: -home-ann-work-site is not /home/ann/Work/site's.
        {"memory folders of no picked folder, an empty one and a project without one",
         {{"home/.claude/projects/-home-ann-work-site/memory/idea.md", note_of("Blog ideas")},
          {"home/.claude/projects/-home-ann-empty/memory/", ""},
          {"home/.claude/projects/-home-ann-none/notes.md", "[[idea]]"},
          {"home/.claude/projects/C--Users-ann-my-app/memory/", ""},
          {"home/.claude/projects/plain/memory/", ""},
          // Names that are no UTF-8 are written with U+FFFD in their place.
          {"home/.claude/projects/-home-\xffx/memory/n\xff.md", ""}},
         {"/home/ann/Work/site"},
         R"j({"nodes":[
              {"id":"memdir:-home-ann-work-site","kind":"folder","name":"ann work site","sub":"Folder with Claude memory"},
              {"id":"note:-home-ann-work-site/idea.md","kind":"note","name":"Blog ideas","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-work-site/memory/idea.md","at":{T},"folder":"memdir:-home-ann-work-site"},
              {"id":"memdir:-home-ann-empty","kind":"folder","name":"ann empty","sub":"Folder with Claude memory"},
              {"id":"memdir:C--Users-ann-my-app","kind":"folder","name":"my app","sub":"Folder with Claude memory"},
              {"id":"memdir:plain","kind":"folder","name":"plain","sub":"Folder with Claude memory"},
              {"id":"memdir:-home-\uFFFDx","kind":"folder","name":"\uFFFDx","sub":"Folder with Claude memory"},
              {"id":"note:-home-\uFFFDx/n\uFFFD.md","kind":"note","name":"n\uFFFD","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-\uFFFDx/memory/n\uFFFD.md","at":{T},"folder":"memdir:-home-\uFFFDx"}],
             "links":[
              ["brain","memdir:-home-ann-work-site","folder"],
              ["memdir:-home-ann-work-site","note:-home-ann-work-site/idea.md","note"],
              ["brain","memdir:-home-ann-empty","folder"],
              ["brain","memdir:C--Users-ann-my-app","folder"],
              ["brain","memdir:plain","folder"],
              ["brain","memdir:-home-\uFFFDx","folder"],
              ["memdir:-home-\uFFFDx","note:-home-\uFFFDx/n\uFFFD.md","note"]]})j",
         true},
        // Pass 2 finds a path's end in any folder; pass 3 a name in any folder;
        // a name in the note's own folder comes first.
        {"references across memory folders",
         {{"home/.claude/projects/-home-ann-one/memory/x.md",
           "[y](-home-ann-two/memory/Y.md) [[z]] [[w]] [[ghost]]"},
          {"home/.claude/projects/-home-ann-one/memory/w.md", ""},
          {"home/.claude/projects/-home-ann-two/memory/Y.md", ""},
          {"home/.claude/projects/-home-ann-two/memory/z.md", ""},
          {"home/.claude/projects/-home-ann-two/memory/w.md", ""}},
         {},
         R"j({"nodes":[
              {"id":"memdir:-home-ann-one","kind":"folder","name":"ann one","sub":"Folder with Claude memory"},
              {"id":"note:-home-ann-one/w.md","kind":"note","name":"w","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-one/memory/w.md","at":{T},"folder":"memdir:-home-ann-one"},
              {"id":"note:-home-ann-one/x.md","kind":"note","name":"x","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-one/memory/x.md","at":{T},"folder":"memdir:-home-ann-one"},
              {"id":"memdir:-home-ann-two","kind":"folder","name":"ann two","sub":"Folder with Claude memory"},
              {"id":"note:-home-ann-two/Y.md","kind":"note","name":"Y","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-two/memory/Y.md","at":{T},"folder":"memdir:-home-ann-two"},
              {"id":"note:-home-ann-two/w.md","kind":"note","name":"w","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-two/memory/w.md","at":{T},"folder":"memdir:-home-ann-two"},
              {"id":"note:-home-ann-two/z.md","kind":"note","name":"z","sub":"Claude memory",
               "path":"{home}/.claude/projects/-home-ann-two/memory/z.md","at":{T},"folder":"memdir:-home-ann-two"}],
             "links":[
              ["brain","memdir:-home-ann-one","folder"],
              ["memdir:-home-ann-one","note:-home-ann-one/w.md","note"],
              ["memdir:-home-ann-one","note:-home-ann-one/x.md","note"],
              ["brain","memdir:-home-ann-two","folder"],
              ["memdir:-home-ann-two","note:-home-ann-two/Y.md","note"],
              ["memdir:-home-ann-two","note:-home-ann-two/w.md","note"],
              ["memdir:-home-ann-two","note:-home-ann-two/z.md","note"],
              ["note:-home-ann-one/x.md","note:-home-ann-two/Y.md","note"],
              ["note:-home-ann-one/x.md","note:-home-ann-two/z.md","note"],
              ["note:-home-ann-one/x.md","note:-home-ann-one/w.md","note"]]})j",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each case keeps files of one case out of the next. The map and the golden
        // must be filled from the same fixture, because {root} differs between fixtures.
        HiveFixture fixture(c.files);
        EXPECT_EQ(map_text(fixture.map(c.folders), c.any_order), golden_text(fixture, c.golden, c.any_order));
    }
}

TEST(HiveMap, every_path_on_a_map_can_be_revealed_for_the_rest_of_the_run) {
    HiveFixture fixture({{"data/rules.md", "- r\n"},
                         {"work/site/CLAUDE.md", "c"},
                         {"home/.claude/projects/-p/memory/n.md", ""}});
    // The folder is filled here already, and the second filling inside map finds nothing left to
    // replace.
    const json::object map = fixture.map({fixture.fill("{root}/work/site")});
    std::vector<std::string> paths;
    for (const auto& node : map.at("nodes").as_array())
        if (const auto* path = node.as_object().if_contains("path")) paths.emplace_back(path->as_string());
    // The three are the rules for every chat, CLAUDE.md and the note. The node of the memory
    // folder is also on the map, but it carries no path.
    ASSERT_EQ(paths.size(), 3u);
    // The file goes, and a newer map is drawn without its folder. The earlier path must still
    // count, so the record neither looks at the disk nor shrinks to what the latest map shows.
    fs::remove_all(fixture.root() / "work");
    (void)fixture.map({});
    for (const auto& path : paths) {
        EXPECT_TRUE(on_hive_map(path)) << path;
        // A path is compared as exact text, so even a trailing slash makes it a different one.
        EXPECT_FALSE(on_hive_map(path + "/")) << path;
    }
    // Neither a spelling in other letter case nor the work folder itself counts. The folder
    // appears on the map as an id, not as the path of a node.
    EXPECT_FALSE(on_hive_map(fixture.fill("{root}/work/site/claude.md")));
    EXPECT_FALSE(on_hive_map(fixture.fill("{root}/work/site")));
}

TEST(HiveMap, notes_past_six_hundred_are_left_off_while_later_memory_folders_keep_their_node) {
    std::vector<FixtureFile> files;
    for (int i = 0; i < 700; ++i) {
        char name[16];
        // Three digits with leading zeros make byte order equal to number order, so the 600 notes
        // that stay are n000 to n599 and can be named below.
        std::snprintf(name, sizeof name, "n%03d.md", i);
        files.push_back({std::string("home/.claude/projects/-big/memory/") + name, "[[n000]]"});
    }
    {
        // The inner block ends this fixture before the second one is built from the longer list of
        // files.
        HiveFixture fixture(files);
        const json::object map = fixture.map({});
        const std::vector<std::string> notes = ids_of(map, "note");
        ASSERT_EQ(notes.size(), 600u);
        EXPECT_EQ(notes.front(), "note:-big/n000.md");
        EXPECT_EQ(notes.back(), "note:-big/n599.md");
    }
    // There are now 702 notes in two folders. The limit is shared by all folders and is not
    // counted for each one, so the total must stay at 600.
    files.push_back({"home/.claude/projects/-later/memory/a.md", ""});
    files.push_back({"home/.claude/projects/-later/memory/b.md", ""});
    HiveFixture fixture(files);
    const json::object map = fixture.map({});
    EXPECT_EQ(ids_of(map, "note").size(), 600u);
    const std::vector<std::string> folders = ids_of(map, "folder");
    // The disk may list either folder first. If -later comes first, its two notes and 598 of the
    // others fill the limit; if it comes second, no room is left for its notes. The sum and the
    // two folder nodes hold both ways, so the test compares these and not the ids of the notes.
    EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()),
              (std::set<std::string>{"memdir:-big", "memdir:-later"}));
}

// [from, to] of every link between two notes.
std::set<std::pair<std::string, std::string>> note_links(const json::object& map) {
    // The kind of a link is not enough here, because the link from a folder to its note is called
    // "note" too; both ends must be notes. The result is a set, so a pair listed twice would look
    // the same as a pair listed once.
    std::set<std::pair<std::string, std::string>> links;
    for (const auto& link : map.at("links").as_array()) {
        const auto& ends = link.as_array();
        const std::string from(ends[0].as_string()), to(ends[1].as_string());
        if (from.starts_with("note:") && to.starts_with("note:")) links.emplace(from, to);
    }
    return links;
}

TEST(HiveMap, linked_notes_are_matched_by_name_and_each_note_gives_only_its_first_references) {
    // 600 notes in six memory folders, each naming the next note, then
    // thousands of distinct notes that are nowhere, then the note after next.
    constexpr int kNotes = 600;
    TempDir root;
    const fs::path home = root.path() / "home";
    std::set<std::pair<std::string, std::string>> expected;
    // Note i lies in folder i / 100, so most references stay inside a folder and some cross to
    // another. Note 99 in -p0 names note 100 in -p1, and note 599 wraps round to note 0 in -p0.
    for (int i = 0; i < kNotes; ++i) {
        std::string text = "[[q" + std::to_string((i + 1) % kNotes) + "]]\n";
        // A ghost reference takes at most 19 bytes, so 3,000 of them make about 57,000, far below
        // the size at which big.md above lost its references. What hides the last reference of a
        // note is therefore the number before it.
        for (int j = 0; j < 3000; ++j) text += "[[ghost " + std::to_string(i) + " " + std::to_string(j) + "]] ";
        text += "\n[[q" + std::to_string((i + 2) % kNotes) + "]]\n";
        const std::string folder = "-p" + std::to_string(i / 100);
        write_bytes(home / ".claude/projects" / folder / "memory" / ("q" + std::to_string(i) + ".md"), text);
        const int next = (i + 1) % kNotes;
        // Just the link to the next note is expected. The one to the note after next stands behind
        // the ghosts, past the references that are taken from one note, and must not appear.
        expected.emplace("note:" + folder + "/q" + std::to_string(i) + ".md",
                         "note:-p" + std::to_string(next / 100) + "/q" + std::to_string(next) + ".md");
    }
    const json::object map = hive_nodes(home, {}, root.path() / "data", nullptr);
    EXPECT_EQ(ids_of(map, "note").size(), std::size_t(kNotes));
    EXPECT_EQ(note_links(map), expected);
}

TEST(HiveMap, memory_folders_past_four_hundred_are_left_off) {
    std::vector<FixtureFile> files;
    // Each memory folder is empty, so the limit on notes plays no part and the folder nodes alone
    // are counted.
    for (int i = 0; i < 1000; ++i) files.push_back({"home/.claude/projects/-f" + std::to_string(i) + "/memory/", ""});
    HiveFixture fixture(files);
    const json::object map = fixture.map({});
    EXPECT_EQ(ids_of(map, "folder").size(), kHiveMemoryFolderLimit);
    // Without notes, each folder has a single link, the one from the brain. The number of links
    // must therefore equal the number of nodes that stayed, or folders that were left off would
    // still be linked.
    EXPECT_EQ(map.at("links").as_array().size(), kHiveMemoryFolderLimit);
}

// Below Claude's projects folder nothing is reached through a link: a note
// that is a link is shown but never read, and a memory or project folder
// that is a link is not visited.
TEST(HiveMap, a_link_in_the_memory_tree_is_never_followed) {
    // The files outside carry header names and one of them a reference, so that reading through a
    // link would show up on the map as a changed name or as an extra link.
    HiveFixture fixture({{"outside/passwd", note_of("root:x:0:0") + "[[inside]]"},
                         {"outside/memory/a.md", note_of("Elsewhere")},
                         {"outside/project/memory/b.md", note_of("Elsewhere too")},
                         {"home/.claude/projects/-p/memory/inside.md", note_of("Inside")},
                         {"home/.claude/projects/-q/notes.md", ""}});
    const fs::path projects = fixture.home() / ".claude/projects";
    fs::create_symlink(fixture.root() / "outside/passwd", projects / "-p/memory/leak.md");
    // This link leads to a note in its own folder, which is on the map anyway. It is still not
    // read: its node is called "again" and not "Inside".
    fs::create_symlink("inside.md", projects / "-p/memory/again.md");
    // Project -q is a real folder whose memory folder is a link, while -r is a link as a whole.
    // Neither may appear as a node.
    fs::create_directory_symlink(fixture.root() / "outside/memory", projects / "-q/memory");
    fs::create_directory_symlink(fixture.root() / "outside/project", projects / "-r");
    const json::object map = fixture.map({});

    std::map<std::string, std::string> names;
    for (const auto& node : map.at("nodes").as_array())
        names.emplace(node.at("id").as_string(), node.at("name").as_string());
    // A note that was read would carry its header's name, so "leak" and "again" show that just the
    // file names were used. The folder -p is shown as " p", with a blank where its leading dash
    // was.
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"memdir:-p", " p"},
                                                          {"note:-p/again.md", "again"},
                                                          {"note:-p/inside.md", "Inside"},
                                                          {"note:-p/leak.md", "leak"}}));
    // The outside text refers to [[inside]], a note that does exist here. Had the text been read,
    // there would be a link from leak.md to inside.md.
    EXPECT_TRUE(note_links(map).empty()) << "a link's target was read";
}

TEST(HiveMap, the_four_hundred_and_first_folder_has_no_rule_files_but_keeps_its_memory) {
    std::vector<FixtureFile> files;
    std::vector<std::string> folders;
    // Counting from 0 to 400 gives 401 folders, one more than are searched for rule files.
    for (int i = 0; i <= 400; ++i) {
        const std::string folder = "work/f" + std::to_string(i);
        files.push_back({folder + "/CLAUDE.md", "c"});
        folders.push_back("{root}/" + folder);
    }
    HiveFixture fixture(files);
    // Folders are filled on their way into map, but the key and the id below have to be made from
    // the real path, so this one is filled by hand.
    const std::string last = fixture.fill(folders.back());
    // Written after the fixture is made, since the name of the project folder depends on the path
    // of the temporary root. The file's time is therefore not the fixture's, and the test does not
    // look at it.
    write_bytes(fixture.home() / ".claude/projects" / memory_folder_key(last) / "memory/last.md", "");
    const json::object map = fixture.map(folders);
    const std::vector<std::string> rules = ids_of(map, "rule");
    ASSERT_EQ(rules.size(), 400u);
    // Folders are searched in the order they were picked, so f399 is the last one with a rule file
    // and f400 is the one left out.
    EXPECT_EQ(rules.back(), "file:" + fixture.fill("{root}/work/f399/CLAUDE.md"));
    // Memory notes follow the rule files on the map, which makes the only note the last node and
    // its link the last link.
    const json::value& note = map.at("nodes").as_array().back();
    EXPECT_EQ(note.at("kind").as_string(), "note");
    // The note hangs on the picked folder's own id and not on a "memdir:" one: past the limit a
    // folder loses its rule files, but it is still matched with its memory.
    EXPECT_EQ(note.at("folder").as_string(), hive_folder_id(last));
    const json::array& link = map.at("links").as_array().back().as_array();
    EXPECT_EQ(link, (json::array{json::string(hive_folder_id(last)), note.at("id"), "note"}));
}

TEST(HiveMap, folder_ids_and_memory_keys_fold_only_separators) {
    struct Case {
        std::string folder, id, key;
    };
    // The id drops trailing separators and turns backslashes into slashes. The key goes further
    // and puts one dash for each other sign: "C:\" gives "C--", and in "Café/日本" the é, the slash
    // and the two last characters give the four dashes after "Caf". Different folders can share a
    // key, as my_site and my-site do, so a folder cannot be worked out from its key.
    const Case cases[] = {
        {"/home/Ann/My App/", "folder:/home/Ann/My App", "-home-Ann-My-App"},
        {"C:\\Users\\Ann\\site\\", "folder:C:/Users/Ann/site", "C--Users-Ann-site"},
        {"/home/ann/work.v2/my_site", "folder:/home/ann/work.v2/my_site", "-home-ann-work-v2-my-site"},
        // Each character that is no ASCII letter or digit is one "-", however many bytes it takes.
        {"/home/ann/Café/日本", "folder:/home/ann/Café/日本", "-home-ann-Caf----"},
        {"///", "folder:", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hive_folder_id(c.folder), c.id) << c.folder;
        EXPECT_EQ(memory_folder_key(c.folder), c.key) << c.folder;
    }
}

TEST(HiveMap, a_memory_folder_is_named_after_the_project_it_stands_for) {
    // The results fit one rule: cut everything up to the last double dash, split the rest at its
    // dashes and drop the first two parts if there are more than two. "C--Users-ann-my-app" leaves
    // Users, ann, my, app and gives "my app". A leading dash makes an empty first part, so
    // "-home-ann" has three parts and gives "ann", while "-home" has two, keeps both and shows a
    // leading blank.
    const std::pair<const char*, const char*> cases[] = {
        {"-Users-ann-work-site", "ann work site"},
        {"-home-ann", "ann"},
        {"-home", " home"},
        {"C--Users-ann-my-app", "my app"},
        {"a--b--x-y-z-w", "z w"},
        {"one-dash", "one dash"},
        {"plain", "plain"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(memory_folder_name(name), shown) << name;
}

TEST(HiveMap, only_markdown_entries_of_the_memory_folder_itself_are_notes) {
    TempDir dir;
    // The letter case of the ending does not count, but something must stand before it: ".md"
    // alone is no note, while ".hidden.md" is one.
    for (const char* name : {"a.md", "B.MD", "c.Md", "d.mD", "x.y.md", ".md", "e.mdx", "f.md.txt", "g", ".hidden.md"})
        write_bytes(dir.path() / name, "");
    // A folder is no note even when its name ends like one, and the walk does not go down into
    // folders, so h.md stays out as well.
    fs::create_directories(dir.path() / "folder.md");
    write_bytes(dir.path() / "inner/h.md", "");
    auto walked = hive_walk(dir.path());
    ASSERT_TRUE(walked);
    // Collected in a set so that the check does not depend on the order of the walk.
    std::set<std::string> names;
    for (const auto& path : *walked) names.insert(path.filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a.md", "B.MD", "c.Md", "d.mD", "x.y.md", ".hidden.md"}));
    // A missing folder, or a file where the folder should be, is a failure and not an empty list,
    // so a caller can tell it from a folder without notes.
    EXPECT_FALSE(hive_walk(dir.path() / "missing"));
    EXPECT_FALSE(hive_walk(dir.path() / "a.md"));
}

TEST(HiveMap, modification_times_are_whole_milliseconds_or_none) {
    TempDir dir;
    write_bytes(dir.path() / "f", "");
    // The last nanosecond of a second shows that times are cut: the result ends in 999, where
    // rounding would move it to 1700000001000.
    const timespec after[2] = {{0, 0}, {1700000000, 999999999}};
    ::utimensat(AT_FDCWD, (dir.path() / "f").c_str(), after, 0);
    EXPECT_EQ(modified_ms(dir.path() / "f"), 1700000000999);
    // Five seconds before 1970 would be a negative number, and the function gives no time for it.
    const timespec before[2] = {{0, 0}, {-5, 0}};
    ::utimensat(AT_FDCWD, (dir.path() / "f").c_str(), before, 0);
    EXPECT_EQ(modified_ms(dir.path() / "f"), std::nullopt);
    EXPECT_EQ(modified_ms(dir.path() / "missing"), std::nullopt);
    // The link exists but its target does not. The time asked for is that of the target, so there
    // is none.
    fs::create_symlink(dir.path() / "gone", dir.path() / "broken");
    EXPECT_EQ(modified_ms(dir.path() / "broken"), std::nullopt);
}

TEST(HiveMap, skills_and_advisors_link_to_the_agents_that_have_them) {
    // Each entry tries one way of finding a skill's path. pdf has a SKILL.md and gets its path,
    // and Advisor-Review has none, so the folder itself is given. For deploy, the plain file of
    // that name is passed over in favour of the folder below .codex, and since SKILL.md is a
    // folder there, the path again stops at the skill's folder.
    HiveFixture fixture({{"home/.claude/skills/pdf/SKILL.md", "---\nname: pdf\n---\n"},
                         {"home/.agents/skills/Advisor-Review/", ""},
                         {"home/.claude/skills/deploy", "a file, not a folder"},
                         {"home/.codex/skills/deploy/SKILL.md/", ""},
                         {"home/.claude/skills/SKILL.md", "beside the skills"}});
    // Members of the wrong type count as missing: the texts "true" and "yes" leave notes switched
    // on and open to all three agents. Entries without a name that is a text with something in it
    // are skipped. The name ".." would lead out of the skills folder to one that exists, and it
    // must get no path.
    auto list = parse_json(R"j([
        {"name":"pdf","from":"Claude","claudeOnly":false,"on":true},
        {"name":"Advisor-Review","from":"Shared folder (.agents)","on":true},
        {"name":"deploy","from":"ChatGPT (Codex)","claudeOnly":false,"on":false},
        {"name":"chrome","from":"Claude","claudeOnly":true,"on":true},
        {"name":"notes","claudeOnly":"true","on":"yes"},
        {"name":"Deploy","from":"Gemini","on":true},
        {"name":"..","from":"Claude","on":true},
        5, {"name":""}, {"name":3}, {"from":"Claude"}])j");
    ASSERT_TRUE(list);
    HiveMap map;
    // The nodes are added to a bare map without going through hive_nodes, so the golden holds
    // skills and nothing else.
    hive_skill_nodes(map, fixture.home(), list->as_array());
    // Ids use small letters, so "deploy" and "Deploy" share one node, made by the first of them.
    // The second still adds its links: the first is switched off and linked to the brain alone,
    // then the second, switched on, links the same id to all three agents. The skill chrome is
    // marked for Claude alone and gets a single link.
    const std::string golden = R"j({"nodes":[
        {"id":"skill:pdf","kind":"skill","name":"pdf","sub":"Skill from Claude",
         "path":"{home}/.claude/skills/pdf/SKILL.md","at":{T},"off":false},
        {"id":"skill:advisor-review","kind":"advisor","name":"Advisor-Review","sub":"Advisor from Shared folder (.agents)",
         "path":"{home}/.agents/skills/Advisor-Review","at":{T},"off":false},
        {"id":"skill:deploy","kind":"skill","name":"deploy","sub":"Skill from ChatGPT (Codex), switched off",
         "path":"{home}/.codex/skills/deploy","at":{T},"off":true},
        {"id":"skill:chrome","kind":"skill","name":"chrome","sub":"Skill from Claude","path":null,"at":null,"off":false},
        {"id":"skill:notes","kind":"skill","name":"notes","sub":"Skill from ","path":null,"at":null,"off":false},
        {"id":"skill:..","kind":"skill","name":"..","sub":"Skill from Claude","path":null,"at":null,"off":false}],
       "links":[
        ["skill:pdf","model:claude","skill"],["skill:pdf","model:codex","skill"],["skill:pdf","model:gemini","skill"],
        ["skill:advisor-review","model:claude","skill"],["skill:advisor-review","model:codex","skill"],
        ["skill:advisor-review","model:gemini","skill"],
        ["skill:deploy","brain","skill"],
        ["skill:chrome","model:claude","skill"],
        ["skill:notes","model:claude","skill"],["skill:notes","model:codex","skill"],["skill:notes","model:gemini","skill"],
        ["skill:deploy","model:claude","skill"],["skill:deploy","model:codex","skill"],["skill:deploy","model:gemini","skill"],
        ["skill:..","model:claude","skill"],["skill:..","model:codex","skill"],["skill:..","model:gemini","skill"]]})j";
    EXPECT_EQ(map_text(json::object{{"nodes", map.nodes}, {"links", map.links}}), golden_text(fixture, golden));
}

// The program's own path: the command reads the app's data folder, the
// home folder and the skills its start-up scan found.
class HiveProgram {
public:
    // The program is made last although it is the only member named here, because members are
    // initialised in the order of their declaration.
    explicit HiveProgram(bool test_run = true) : m_program(std::make_unique<AppFixture>(test_run)) {}

    AppFixture& program() { return *m_program; }
    json::object map(const std::vector<std::string>& folders) {
        json::array sent;
        for (const auto& folder : folders) sent.emplace_back(folder);
        auto answer = m_program->call("hive_map", json::object{{"folders", sent}});
        EXPECT_FALSE(answer->error) << answer->error.value_or("");
        // A failed call has already been reported by the check above; the empty object just gives
        // the caller something to return.
        return answer->value && answer->value->is_object() ? answer->value->get_object() : json::object();
    }
    // Gives one text for both outcomes: "null" when the reveal succeeded, or the words of the
    // error.
    std::string reveal(const std::string& path) {
        return m_program->answer_text("hive_reveal", json::object{{"path", path}});
    }

    // This folder, the two variables and the program must stay in this order. The program's
    // start-up scan reads the home folder from the environment, so the variables have to point
    // here before it starts, and they are put back after it has ended.
    TempDir home;

private:
    ScopedEnv m_home{"HOME", home.path().c_str()};
    ScopedEnv m_profile{"USERPROFILE", home.path().c_str()};
    std::unique_ptr<AppFixture> m_program;
};

TEST(HiveMap, the_command_maps_the_data_folders_rules_and_the_skills_of_the_last_scan) {
    TempDir work;
    write_bytes(work.path() / "AGENTS.md", "a");
    // Made before the program starts, so its first scan finds them.
    TempDir skills_home;
    write_bytes(skills_home.path() / ".claude/skills/pdf/SKILL.md", "---\nname: pdf\ndescription: PDFs.\n---\n");
    // The skill's text names a tool of Claude in Chrome, and the expected map links it to Claude
    // alone.
    write_bytes(skills_home.path() / ".claude/skills/chrome/SKILL.md",
                "---\nname: chrome\n---\nUses mcp__claude-in-chrome.\n");
    ScopedEnv home("HOME", skills_home.path().c_str());
    ScopedEnv profile("USERPROFILE", skills_home.path().c_str());
    AppFixture program;
    // This file and the settings below are written after the program has started, yet the expected
    // map shows both: the rules have their node, and pdf is switched off and linked to the brain.
    write_bytes(program.data() / "rules.md", "- r\n");
    write_bytes(program.data() / "settings.json", R"({"skills":{"pdf":false,"chrome":true}})");
    auto answer = program.call("hive_map", json::object{{"folders", json::array{work.path().string()}}});
    ASSERT_TRUE(answer->value) << answer->error.value_or("");
    const std::string data = program.data().string(), home_text = skills_home.path().string(),
                      folder = work.path().string();
    // The files are made by the test itself and carry real times, so the numbers are read back
    // with modified_ms. The text is compared whole, which pins the order too: rules for every
    // chat, then the folder's rule files, then the skills with chrome before pdf.
    const std::string expected = "{\"nodes\":["
        "{\"id\":\"rule:everywhere\",\"kind\":\"rule\",\"name\":\"Everywhere rules\",\"sub\":\"rules.md, every chat\","
        "\"path\":\"" + data + "/rules.md\",\"at\":" + std::to_string(*modified_ms(program.data() / "rules.md")) + "},"
        "{\"id\":\"file:" + folder + "/AGENTS.md\",\"kind\":\"rule\",\"name\":\"AGENTS.md\",\"sub\":\"Rules in " +
        work.path().filename().string() + "\",\"path\":\"" + folder + "/AGENTS.md\",\"at\":" +
        std::to_string(*modified_ms(work.path() / "AGENTS.md")) + ",\"folder\":\"folder:" + folder + "\"},"
        "{\"id\":\"skill:chrome\",\"kind\":\"skill\",\"name\":\"chrome\",\"sub\":\"Skill from Claude\",\"path\":\"" +
        home_text + "/.claude/skills/chrome/SKILL.md\",\"at\":" +
        std::to_string(*modified_ms(skills_home.path() / ".claude/skills/chrome/SKILL.md")) + ",\"off\":false},"
        "{\"id\":\"skill:pdf\",\"kind\":\"skill\",\"name\":\"pdf\",\"sub\":\"Skill from Claude, switched off\",\"path\":\"" +
        home_text + "/.claude/skills/pdf/SKILL.md\",\"at\":" +
        std::to_string(*modified_ms(skills_home.path() / ".claude/skills/pdf/SKILL.md")) + ",\"off\":true}],"
        "\"links\":[[\"rule:everywhere\",\"brain\",\"rule\"],[\"rule:everywhere\",\"model:claude\",\"reads\"],"
        "[\"rule:everywhere\",\"model:codex\",\"reads\"],[\"rule:everywhere\",\"model:gemini\",\"reads\"],"
        "[\"folder:" + folder + "\",\"file:" + folder + "/AGENTS.md\",\"rule\"],[\"file:" + folder +
        "/AGENTS.md\",\"model:codex\",\"reads\"],"
        "[\"skill:chrome\",\"model:claude\",\"skill\"],[\"skill:pdf\",\"brain\",\"skill\"]]}";
    EXPECT_EQ(write_json(*answer->value), expected);
    // One number among the folders refuses the whole call instead of being skipped. Just the start
    // of the message is compared, up to the part that gives the reason.
    EXPECT_TRUE(program.error_of("hive_map", json::object{{"folders", json::array{"a", 1}}})
                    .starts_with("invalid args `folders` for command `hive_map`: "));
}

TEST(HiveMap, a_file_is_revealed_only_when_a_map_of_this_run_has_shown_it) {
    struct Case {
        const char* what;
        bool test_run;
        bool shown;
        bool gone;
        const char* answer;
    };
    // The record of shown paths is asked before the disk, so a file that exists but was not shown
    // is refused with the same words in and out of a test run. For a path that was shown, a test
    // run answers "null" even when the file has gone; outside one, the missing file is reported.
    const Case cases[] = {
        {"never shown, test run", true, false, false, "That file is not on the map"},
        {"never shown", false, false, false, "That file is not on the map"},
        {"shown earlier and gone since, test run", true, true, true, "null"},
        {"shown earlier and gone since", false, true, true, "That file is not there any more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HiveProgram hive(c.test_run);
        // The record belongs to the whole run and not to one program, as on_hive_map takes nothing
        // but a path. A new folder for each case keeps a path shown earlier from counting here.
        TempDir work;
        const fs::path file = work.path() / "CLAUDE.md";
        write_bytes(file, "c");
        // Asking for the map is what puts the file on record; the check on the single node makes
        // sure that it really was shown.
        if (c.shown) { ASSERT_EQ(hive.map({work.path().string()}).at("nodes").as_array().size(), 1u); }
        if (c.gone) {
            fs::remove(file);
            // A later map no longer shows it.
            EXPECT_EQ(hive.map({work.path().string()}).at("nodes").as_array().size(), 0u);
        }
        EXPECT_EQ(hive.reveal(file.string()), c.answer);
        // Another spelling of a path on the map is not on it.
        EXPECT_EQ(hive.reveal(file.string() + "/"), "That file is not on the map");
        // The file is called CLAUDE.md, so this spelling must be refused even where the disk would
        // take both names for the same file.
        EXPECT_EQ(hive.reveal((work.path() / "claude.md").string()), "That file is not on the map");
    }
}

}  // namespace
}  // namespace qv
