// The step grammar as a model writes it: each line gives an action (shown in
// its canonical text), a message for the model, or nothing at all for prose.
#include "screen/step_grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Coordinates start at 0, so the last point inside is 1279,719, while 1280 or 720 is already
// outside.
constexpr PictureSize kPicture{.width = 1280, .height = 720};

// "-" for a line that is not a command, else the action's text or "bad: " and the message.
std::string outcome(const std::optional<ParsedLine>& parsed) {
    // The order matters: an empty result has nothing to look into, and a bad one is shown by its
    // message before the action is dereferenced.
    if (!parsed) return "-";
    if (parsed->bad()) return "bad: " + parsed->message;
    return action_text(*parsed->action);
}

// Counts copies of the piece, not bytes: 2000 copies of a two-byte letter make 4000 bytes but 2000
// characters, which is how the limits are tested.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// One line as written, the picture it is read against, and the result in the form that outcome()
// gives.
struct LineCase {
    std::string line;
    // Empty means that there is no picture to check points against: 50000 90000 is then accepted,
    // but a negative point is still refused.
    std::optional<PictureSize> picture;
    // Canonical text rather than the input: aliases are replaced, a left button and a single click
    // are left out, and text is put in double quotes.
    std::string expected;
};

// Runs the table through parse_action_line and compares text, so the wording of the messages is
// held fixed along with the actions.
TEST(StepGrammar, each_line_gives_its_action_its_message_or_nothing) {
    // The cases separate prose from failed commands. A capital first letter makes "Type hello"
    // prose, but quoted text after it makes it a command again. For click, a first argument that
    // is no number means prose, while a good first and a bad second give a message. So 1000000000,
    // which is over the limit, yields nothing as X but a message as Y. Rounding comes before the
    // limit: 999999999.5 becomes a billion and is refused. The literal before "b" is split because
    // a hex escape would otherwise take the b as another digit.
    const std::vector<LineCase> cases = {
        // Bullets, numbering, backticks and the call form.
        {"- 1. `click 410 220 \"Save\"`", kPicture, "click 410 220 \"Save\""},
        {"* `click 410 220 \"Save\"` ", kPicture, "click 410 220 \"Save\""},
        {"> 2) ``press ctrl+s``", {}, "press control+s"},
        {"click(410, 220);", kPicture, "click 410 220"},
        {"type(\"a, b\")", {}, "type \"a, b\""},
        // Prose is left alone; a clear command with wrong arguments gets a message.
        {"Click the blue button", kPicture, "-"},
        {"click the blue button", kPicture, "-"},
        {"click 10 abc", kPicture, "bad: click needs X Y"},
        {"click 10", kPicture, "bad: click needs X Y"},
        {"right_click 5 x", kPicture, "bad: click needs X Y"},
        {"Type hello", {}, "-"},
        {"Type \"hello\"", {}, "type \"hello\""},
        {"type hello", {}, "type \"hello\""},
        {"type: hello there ", {}, "type \"hello there\""},
        {"type #general", {}, "bad: there is no element table here: use X Y pixels of the screen picture"},
        {"Type #general", {}, "-"},
        {"click #12", {}, "bad: there is no element table here: use X Y pixels of the screen picture"},
        {"focus 10 20", {}, "bad: there is no element table here: use X Y pixels of the screen picture"},
        {"done", {}, "done \"\""},
        {"Done", {}, "-"},
        {"Say hello", {}, "-"},
        {"say: 'it\\'s here'", {}, "say \"it's here\""},
        {"note", {}, "note \"\""},
        {"# click 1 2", {}, "-"},
        {"// click 1 2", {}, "-"},
        {"", {}, "-"},
        {"clicking 1 2", {}, "-"},
        {"click5 1 2", {}, "-"},
        // Word aliases.
        {"sleep 5", {}, "wait 5"},
        {"key ctrl+s", {}, "press control+s"},
        {"hotkey Return", {}, "press return"},
        {"write hi", {}, "type \"hi\""},
        {"finish \"all set\"", {}, "done \"all set\""},
        {"hover 1 2", {}, "move 1 2"},
        {"mouse_move 1 2", {}, "move 1 2"},
        {"dblclick 3 4 \"File\"", {}, "double 3 4 \"File\""},
        // Quotes and text limits, counted in characters rather than bytes.
        {"type “hi”", {}, "type \"hi\""},
        {"type ‘hi’", {}, "type \"hi\""},
        {"type a\xFF\xC3" "b", {}, "type \"a\uFFFD\uFFFDb\""},
        {"type \"abc", {}, "bad: a quote opens and never closes"},
        {"type \"", {}, "bad: a quote opens and never closes"},
        {"type \"a\\\"", {}, "bad: a quote opens and never closes"},
        {"type \"\"", {}, "bad: type needs text"},
        {"type \"a\\tb\\\\n\\q\"", {}, "type \"a\\tb\\\\n\\\\q\""},
        {"type " + repeated("é", 2000), {}, "type \"" + repeated("é", 2000) + "\""},
        {"type " + repeated("é", 2001), {}, "bad: type text is longer than 2000 characters"},
        // Points, the picture's edges and labels.
        {"click 1280 10", kPicture, "bad: point 1280,10 is outside the screen picture"},
        {"click 1279 719", kPicture, "click 1279 719"},
        {"move 10 720", kPicture, "bad: point 10,720 is outside the screen picture"},
        {"click 50000 90000", {}, "click 50000 90000"},
        {"click -1 5", {}, "bad: point -1,5 is outside the screen picture"},
        {"point 10 20: \"Here\"", kPicture, "point 10 20 \"Here\""},
        {"point 10 20", kPicture, "point 10 20"},
        {"point 10 20 30", kPicture, "bad: point needs X Y: point X Y \"label\""},
        {"point here", kPicture, "bad: point needs X Y: point X Y \"label\""},
        {"Point at the menu", kPicture, "-"},
        {"point 2000 20", kPicture, "bad: point 2000,20 is outside the screen picture"},
        {"point 1 2 \"" + repeated("a", 120) + "\"", {}, "point 1 2 \"" + repeated("a", 120) + "\""},
        {"point 1 2 \"" + repeated("a", 121) + "\"", {}, "bad: the label after point is too long"},
        {"point 1 2 \"a\\tb\"", {}, "bad: the label after point is too long"},
        {"click 1 2 \"" + repeated("ß", 121) + "\"", {}, "bad: the name after the click is too long"},
        {"click 1 2 'say \"hi\"'", {}, "click 1 2 \"say \\\"hi\\\"\""},
        // Numbers: rounded halves away from zero, and not past a billion.
        {"scroll 5 5 -2.5 10.5", {}, "scroll 5 5 -3 11"},
        {"click 999999999 1", {}, "click 999999999 1"},
        {"click 1000000000 1", {}, "-"},
        {"click 1 1000000000", {}, "bad: click needs X Y"},
        {"click 1e3 1", {}, "-"},
        // The limit holds for the rounded value, which its text must read back as.
        {"click 999999999.5 1", {}, "-"},
        {"wait 999999999.5", {}, "bad: wait needs MS"},
        {"scroll 1 1 0 -999999999.5", {}, "bad: scroll needs X Y DX DY"},
        {"scroll 1 1 0 -999999999.4", {}, "scroll 1 1 0 -999999999"},
        // Click options, double and move.
        {"click 100 200 right x2 \"Menu\"", kPicture, "click 100 200 right x2 \"Menu\""},
        {"click 100 200 middle X3", kPicture, "click 100 200 middle x3"},
        {"rightclick 5 5", kPicture, "click 5 5 right"},
        {"rightclick 5 5 left", kPicture, "click 5 5"},
        {"click 5 5 x4", kPicture, "bad: unknown click option x4"},
        {"click 5 5 \"a\" right", kPicture, "bad: unknown click option \"a\""},
        {"move 1 2 3", {}, "bad: move takes only X Y"},
        {"move 1 2 \"x\"", {}, "bad: move takes only X Y"},
        {"double 1 2 3", {}, "bad: double takes only X Y and a name"},
        // Drag, scroll and wait.
        {"drag 1 2 3 4 5", kPicture, "drag 1 2 3 4"},
        {"drag 1 2 3", kPicture, "bad: drag needs X1 Y1 X2 Y2"},
        {"drag 1 2 3 720", kPicture, "bad: a drag point is outside the screen picture"},
        {"scroll 10 10 0 -240 more", kPicture, "scroll 10 10 0 -240"},
        {"scroll 10 10 0", kPicture, "bad: scroll needs X Y DX DY"},
        {"scroll 1280 0 0 120", kPicture, "bad: the scroll point is outside the screen picture"},
        {"wait 10000", {}, "wait 10000"},
        {"wait 10001", {}, "bad: wait must be 0 to 10000 ms"},
        {"wait -1", {}, "bad: wait must be 0 to 10000 ms"},
        {"wait 2.5", {}, "wait 3"},
        {"wait", {}, "bad: wait needs MS"},
        {"wait soon", {}, "bad: wait needs MS"},
        // Keys.
        {"press ctrl + shift + t", {}, "press control+shift+t"},
        {"press cmd c", {}, "press cmd"},
        {"press cmd++", {}, "press cmd++"},
        {"press +", {}, "bad: unknown key in +"},
        {"press ctrl+", {}, "bad: unknown key in ctrl+"},
        {"press ctrl+nope", {}, "bad: unknown key in ctrl+nope"},
        {"press", {}, "bad: press needs KEY[+KEY]"},
        {"press ⌘+⇧+Z", {}, "press cmd+shift+z"},
        {"press Page_Up", {}, "press pageup"},
        {"press backspace+del", {}, "press delete+forwarddelete"},
        {"press a+a", {}, "press a+a"},
        {"press super+backslash", {}, "press cmd+\\"},
        // Keys whose character would not read back are written as their words.
        {"hold grave", {}, "hold backtick"},
        {"press ctrl+backtick", {}, "press control+backtick"},
        {"press plus", {}, "press plus"},
        {"press comma", {}, "press comma"},
        {"press ctrl+,", {}, "press control+comma"},
        {"hold mouse", {}, "hold mouse left"},
        {"release mouse right", {}, "release mouse right"},
        {"hold mouse up", {}, "bad: unknown mouse button"},
        {"release all", {}, "release all"},
        {"release ALL", {}, "release all"},
        {"hold all", {}, "bad: unknown key all"},
        {"hold", {}, "bad: hold needs KEY"},
        {"release", {}, "bad: release needs KEY"},
        {"hold rightctrl", {}, "hold rightcontrol"},
        {"release Alt", {}, "release option"},
        // Open targets.
        {"open Safari", {}, "open \"Safari\""},
        {"open Safari.app", {}, "bad: open takes the app's name without .exe or another ending"},
        {"open setup.exe", {}, "bad: open takes the app's name without .exe or another ending"},
        {"open .sh", {}, "bad: open takes the app's name without .exe or another ending"},
        {"open My Setup.exe", {}, "open \"My Setup.exe\""},
        {"open C:\\Temp", {}, "bad: open takes a name, not a path: open \"Notepad\" or open \"Downloads\""},
        {"open ~/Downloads", {}, "bad: open takes a name, not a path: open \"Notepad\" or open \"Downloads\""},
        {"open ftp://x", {}, "bad: open cannot open ftp: links, only https, http and mailto"},
        {"open https://a b", {}, "bad: open cannot open https: links, only https, http and mailto"},
        {"open \":x\"", {}, "bad: open cannot open : links, only https, http and mailto"},
        {"open HTTPS://example.com/a", {}, "open \"HTTPS://example.com/a\""},
        {"open mailto:a@b.test", {}, "open \"mailto:a@b.test\""},
        {"open \"\"", {}, "bad: open needs an app, folder or link (1 to 200 characters)"},
        {"open " + repeated("ö", 201), {}, "bad: open needs an app, folder or link (1 to 200 characters)"},
    };
    for (const auto& c : cases) {
        // Names the input line in a failure, since every case fails at the same statement.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(outcome(parse_action_line(c.line, c.picture)), c.expected);
    }
}

// The result also carries the line it was read from, without the list marks, backticks or call
// form around it.
TEST(StepGrammar, keeps_the_cleaned_line_with_each_result) {
    const auto bullet = parse_action_line("- 1. `click 410 220 \"Save\"`", kPicture);
    ASSERT_TRUE(bullet.has_value());
    // The bullet, the number and the backticks are gone, but the quotes stay, as they belong to
    // the argument.
    EXPECT_EQ(bullet->line, "click 410 220 \"Save\"");
    // The call form is rewritten even when its argument is wrong: the brackets and the semicolon
    // go, and a space follows the word.
    const auto call = parse_action_line("  wait(abc);", kPicture);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->line, "wait abc");
    // The message stands alone here; the "bad: " seen in the table is added by outcome().
    EXPECT_EQ(call->message, "wait needs MS");
}

// Backticks are stripped from each line and the rest is judged by itself, so an unclosed or oddly
// long fence hides nothing that follows it.
TEST(StepGrammar, a_block_skips_fences_and_prose_and_keeps_the_order) {
    // Line ends are mixed on purpose, and a carriage return must not end up in an argument. The
    // words bash and python after a fence are no commands and vanish. The word wait is one and
    // gives a message for its missing number, while Type with a capital is prose. A command on the
    // fence line itself, with backticks at both ends, is read too.
    const std::string block =
        "Here is my plan:\r\n"
        "```\r\n"
        "```bash\n"
        "- click 1 2 \"A\"\n"
        "```wait\n"
        "```` move 1 2\n"
        "```python\n"
        "``````\n"
        "  ```Type\n"
        "```say \"in the fence\"```\n"
        "done\r\n"
        "\n"
        "say \"last\"";
    std::vector<std::string> seen;
    // Prose leaves no entry at all, so "-" does not occur in the expected list.
    for (const auto& line : parse_action_lines(block, kPicture)) seen.push_back(outcome(line));
    const std::vector<std::string> expected = {"click 1 2 \"A\"", "bad: wait needs MS", "move 1 2",
                                               "say \"in the fence\"", "done \"\"", "say \"last\""};
    // Compares the whole list, so an extra, missing or misplaced line fails as well.
    EXPECT_EQ(seen, expected);
    // No text gives an empty list, not one empty entry.
    EXPECT_TRUE(parse_action_lines("", {}).empty());
}

// Writing and reading must be inverse: if action_text left out an escape, the action read back
// would differ from the one written.
TEST(StepGrammar, the_text_of_an_action_parses_back_to_the_same_action) {
    using namespace screen_act;
    // Chosen for the places where quoting can go wrong: a backslash right before the closing
    // quote, a backslash and an n that are not a line feed, spaces at both ends, a leading # that
    // could pass for an element, and keys such as + and comma that have a meaning in the line
    // itself. Empty labels and names must come back empty.
    const std::vector<ScreenAction> actions = {
        Move{.x = 0, .y = 719},
        Click{.name = "Say \"yes\" \\ now", .x = 410, .y = 220},
        Click{.name = " padded ", .x = 1, .y = 2, .button = MouseButton::Middle, .count = 3},
        Click{.name = "it's", .x = 5, .y = 6, .button = MouseButton::Right, .count = 2},
        Double{.name = "ends in \\", .x = 7, .y = 8},
        Double{.name = "", .x = 7, .y = 8},
        Drag{.x1 = 1, .y1 = 2, .x2 = 3, .y2 = 4},
        Scroll{.x = 5, .y = 6, .dx = -120, .dy = 360},
        Type{.text = "line one\nline two\ttabbed"},
        Type{.text = "C:\\path\\"},
        Type{.text = "\\n is not a line feed, \\\" is not a quote"},
        Type{.text = "  héllo ß 🙂 日本  "},
        Type{.text = "'single' and \"double\""},
        Type{.text = "#hashtag"},
        Type{.text = "a\rb"},
        Press{.keys = {"cmd", "+"}},
        Press{.keys = {"shift", "\\"}},
        Press{.keys = {"control", ",", "'"}},
        Press{.keys = {"`"}},
        Press{.keys = {"control", "`"}},
        Press{.keys = {"+"}},
        Press{.keys = {"+", "cmd"}},
        Press{.keys = {","}},
        Hold{.key = "`"},
        Release{.key = ","},
        Hold{.key = "rightoption"},
        Release{.key = "f12"},
        HoldMouse{.button = MouseButton::Right},
        ReleaseMouse{.button = MouseButton::Middle},
        ReleaseAll{},
        Wait{.ms = 0},
        Open{.target = "https://example.com/?q=\"x\""},
        Point{.label = "a \"quoted\" label", .x = 3, .y = 4},
        Point{.label = "", .x = 3, .y = 4},
        Say{.text = "two\nlines"},
        Note{.text = "back\\slash"},
        Done{.text = ""},
    };
    for (const auto& action : actions) {
        const std::string text = action_text(action);
        SCOPED_TRACE(text);
        // Without a picture there are no right and lower edges, so the points in the list can't
        // fail for lying outside one.
        const auto parsed = parse_action_line(text, std::nullopt);
        // This and the next check stop the test, because the lines below them dereference the
        // result and its action.
        ASSERT_TRUE(parsed.has_value());
        ASSERT_FALSE(parsed->bad()) << parsed->message;
        EXPECT_TRUE(*parsed->action == action);
        // Canonical text must already be clean: stripping marks and rewriting calls may change
        // nothing in it.
        EXPECT_EQ(parsed->line, text);
        // A line feed inside a text has to be written as an escape. A raw one would split the line
        // in two, and the count would no longer be 1.
        EXPECT_EQ(parse_action_lines(text + "\n", std::nullopt).size(), 1u);
    }
}

// Goes through key_names() itself, so a key added there is covered without a change here.
TEST(StepGrammar, every_key_reads_back_alone_and_with_others_in_each_key_line) {
    using namespace screen_act;
    for (const std::string_view name : key_names()) {
        const std::string key(name);
        // The key stands alone, last and first in a combination, since a character such as + can
        // read differently in each place. Hold and release take a single key and are tried
        // separately. A key that meets itself, as in a+a, is kept twice.
        const std::vector<ScreenAction> actions = {Press{.keys = {key}}, Press{.keys = {"control", key}},
                                                   Press{.keys = {key, "shift"}}, Hold{.key = key},
                                                   Release{.key = key}};
        for (const auto& action : actions) {
            const std::string text = action_text(action);
            const auto parsed = parse_action_line(text, std::nullopt);
            // Tested in one expression that stops at the first false part, so nothing empty is
            // dereferenced and the loop still goes on to report every failing key.
            EXPECT_TRUE(parsed && !parsed->bad() && *parsed->action == action) << key << ": " << text;
        }
    }
}

// Tests the two helpers on their own, including broken quoting that a whole line would be refused
// for.
TEST(StepGrammar, quoting_escapes_in_a_fixed_order_and_unquoting_undoes_it) {
    // The backslash has to be escaped before the quote. A backslash and a quote then become three
    // backslashes and a quote. The other way round, the backslash added for the quote would be
    // doubled too, giving four, and the quote would end the text early.
    EXPECT_EQ(quote_text("a\\\"b\n\t"), "\"a\\\\\\\"b\\n\\t\"");
    // Only a matching pair of outer quotes is removed, after the spaces around it. The last quote
    // counts as the closing one even behind a backslash, which then stays as a plain character. An
    // unknown escape such as \x keeps its backslash. Text without a matching pair is trimmed but
    // its escapes are left alone, so "plain \n" stays as it is.
    const std::vector<std::pair<std::string, std::string>> unquoted = {
        {"  \"a\\\"b\\'c\\\\d\\ne\\tf\\xg\\\"  ", "a\"b'c\\d\ne\tf\\xg\\"},
        {"'ends in \\'", "ends in \\"},
        {"\"lone\\", "\"lone\\"},
        {"\"a' ", "\"a'"},
        {"\"", "\""},
        {"plain \\n", "plain \\n"},
    };
    for (const auto& [text, expected] : unquoted) EXPECT_EQ(unquote_text(text), expected) << text;
}

// A canonical name must map to itself; otherwise text written with it would not lead back to the
// same key.
TEST(StepGrammar, key_names_are_the_canonical_set_and_aliases_reach_them) {
    for (const std::string_view name : key_names()) {
        EXPECT_EQ(parse_key_name(name), std::string(name));
        // In a combination + is the separator, so alone it names no key there, although
        // parse_key_name accepts it. The written form uses the word plus instead.
        if (name != "+") {
            EXPECT_EQ(parse_key_combo(name), std::vector<std::string>{std::string(name)}) << name;
        }
    }
    // Spaces around a word and its case are ignored, and symbols work like words. A word that
    // names no key gives an empty result rather than a guess. That includes "all", which has a
    // meaning only after release, where it is an action of its own.
    const std::vector<std::pair<std::string, std::optional<std::string>>> words = {
        {" ENTER ", "return"}, {"windows", "cmd"}, {"⌥", "option"}, {"rightwin", "rightcmd"}, {"grave", "`"},
        {"pgdn", "pagedown"},  {"f13", std::nullopt}, {"ß", std::nullopt}, {"all", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [word, key] : words) EXPECT_EQ(parse_key_name(word), key) << word;
    // Left and right forms both count, but the names have to be canonical.
    for (const std::string_view name : {"fn", "cmd", "rightshift", "rightcontrol"}) EXPECT_TRUE(is_modifier_key(name));
    // "ctrl" is refused although it is an alias of control: is_modifier_key does not resolve
    // aliases, so a word has to go through parse_key_name first. "right" shows that the beginning
    // of a name such as rightshift is not enough.
    for (const std::string_view name : {"right", "capslock", "ctrl", "a"}) EXPECT_FALSE(is_modifier_key(name));
}

}  // namespace
}  // namespace qv
