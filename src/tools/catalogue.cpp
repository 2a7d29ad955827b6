/*
 * Builds the list of tools an agent is offered, each as a JSON object with a name, a description,
 * an input schema and hints. The list grows in layers: `tools_catalogue` picks by the kind of
 * agent, `skills_tools` cuts that down when there is no folder and adds the skill and app tools,
 * and `screen_tool_list` adds the screen and note tools for one pane. Nothing is run here, and the
 * descriptions are what the agent has to go by, so a change of wording can change what it does.
 * What depends on the running program is asked through optional callbacks in `FilesState`, where
 * an absent one means the feature is off.
 */
#include "tools/catalogue.h"

namespace qv {

namespace {

using Names = std::initializer_list<std::string_view>;

// Wraps the properties in a closed object: with `additionalProperties` false, an argument that is
// not listed breaks the schema. Each name in `required` must also be a key of `properties`, or no
// call could fit; nothing here checks that. `Names` only points at the caller's braces, so it is
// copied into an array at once and must not be kept.
json::object input_schema(json::object properties, Names required) {
    json::array names;
    for (auto name : required) names.emplace_back(name);
    return json::object{
        {"type", "object"},
        {"properties", std::move(properties)},
        {"required", std::move(names)},
        {"additionalProperties", false},
    };
}

// The one place where the outer shape of a tool is made. The helpers that call it differ only in
// the annotations they pass, and the filters further down rely on `name` being there as a string.
json::object entry(std::string_view name, std::string_view description, json::object properties, Names required,
                   json::object annotations) {
    return json::object{
        {"name", name},
        {"description", description},
        {"inputSchema", input_schema(std::move(properties), required)},
        {"annotations", std::move(annotations)},
    };
}

// Carries no minimum or maximum, so a rule such as "from 1" stands only in the description and has
// to be checked by the tool itself.
json::object integer_property(std::string_view description) {
    return json::object{{"type", "integer"}, {"description", description}};
}

// For a property whose name says enough, such as `replace_all`, and for the item type of a list.
json::object bare(std::string_view type) { return json::object{{"type", type}}; }

json::object boolean_property(std::string_view description) {
    return json::object{{"type", "boolean"}, {"description", description}};
}

// The schema sets no bound on the length; "Up to 4" in the text of `make_picture` is advice to the
// agent, not something a validator would catch.
json::object text_list_property(std::string_view description) {
    return json::object{{"type", "array"}, {"items", bare("string")}, {"description", description}};
}

constexpr std::string_view kFileInFolder = "File, relative to the folder.";
constexpr std::string_view kServerName = "The server's name.";

json::object make_picture_entry(std::string_view kind) {
    json::object properties{
        {"prompt", string_property("The whole picture: subject, style, light, colors, shape (square, wide or tall), "
                                   "any exact words in it.")},
        {"from_chat", boolean_property("True to change or build on this chat's pictures.")},
    };
    // The kind "draw" gets no folder tools from `tools_catalogue`, so it is not offered files from
    // a folder either. For the others `files` stays optional, as only `prompt` is required.
    if (kind != "draw") properties["files"] = text_list_property("Up to 4 pictures in the folder to work from.");
    return tool_json("make_picture",
                     "Make or change a picture, only when the user asks for one. The user sees it at once and it comes "
                     "back to you. Takes 20 to 90 seconds.",
                     std::move(properties), {"prompt"}, true);
}

// The steps have no id, so a single changed step could not be matched to an earlier one; this is
// why the description asks for the whole list each time.
json::object checklist_entry() {
    // Written out by hand because `input_schema` closes only the outermost object. The inner one
    // needs its own `required` and `additionalProperties`, or a step without a state would pass.
    json::object step{
        {"type", "object"},
        {"properties",
         json::object{
             {"text", string_property("A few plain words.")},
             {"state", json::object{{"type", "string"}, {"enum", json::array{"pending", "in_progress", "completed"}}}},
         }},
        {"required", json::array{"text", "state"}},
        {"additionalProperties", false},
    };
    return tool_json("checklist", "Show the user your checklist. Send the whole list each time a step starts or ends.",
                     json::object{{"steps", json::object{{"type", "array"}, {"items", std::move(step)}}}}, {"steps"},
                     true);
}

// Gives the names twice: as an enum that limits the argument, and in the description for the agent
// to read. For "build" and "test" the enum is ["build", "test"] and the text says "build, test".
// The caller leaves the tool out when there are no names, since an empty enum would accept no
// value at all.
json::object run_command_entry(std::span<const std::string> names) {
    json::array choices;
    std::string joined;
    for (const auto& name : names) {
        choices.emplace_back(name);
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    json::object name{{"type", "string"}, {"enum", std::move(choices)}, {"description", "Which command."}};
    return tool_json("run_command",
                     "Run a command the user allows here, by name: " + joined +
                         ". The user is asked the first time; it can take many minutes. Gives the exit code (0 is "
                         "good) and the end of the output.",
                     json::object{{"name", std::move(name)}}, {"name"}, false);
}

// `tools_catalogue` adds it for the kind "gemini" alone. The ticket is a plain number that the
// agent has to hand back until the work is finished.
json::object wait_for_user_entry() {
    return tool_json("wait_for_user",
                     "Keep waiting for a change the user is deciding on or a command still running. Call again while it "
                     "says not finished.",
                     json::object{{"ticket", bare("integer")}}, {"ticket"}, true);
}

void append_folder_tools(json::array& list) {
    // No argument is required, so an empty object is a valid call and means the whole folder.
    list.push_back(tool_json("list_files", "List the files in the folder, or in one folder inside it.",
                             json::object{{"path", string_property("Folder inside it. Leave out for all.")}}, {}, true));
    list.push_back(tool_json("search_files",
                             "Find plain text (not a pattern, any case) in the files. Gives file, line number and line.",
                             json::object{{"text", string_property("Text to find.")},
                                          {"path", string_property("Folder or file to search in. Optional.")}},
                             {"text"}, true));
    // `start` and `end` can be left out separately: only `start` reads from that line to the end
    // of the file.
    list.push_back(tool_json("read_file",
                             "Read a text file or some of its lines. In a long file, find the lines with search_files "
                             "first, then read only that part.",
                             json::object{{"path", string_property(kFileInFolder)},
                                          {"start", integer_property("First line, from 1.")},
                                          {"end", integer_property("Last line. Leave out for the rest.")}},
                             {"path"}, true));
    list.push_back(tool_json("view_picture", "Look at a png, jpg, webp or gif file.",
                             json::object{{"path", string_property(kFileInFolder)}}, {"path"}, true));
    // `replace_all` is not required, so a call without it falls under the rule that `old_text`
    // occurs exactly once. The three tools from here on are not marked read-only, unlike the four
    // above.
    list.push_back(tool_json("edit_file", "Change part of a file. The user allows or refuses it, so it can take minutes.",
                             json::object{{"path", string_property(kFileInFolder)},
                                          {"old_text", string_property("Exact text to replace, in the file once unless "
                                                                       "replace_all.")},
                                          {"new_text", string_property("Text to put there.")},
                                          {"replace_all", bare("boolean")}},
                             {"path", "old_text", "new_text"}, false));
    list.push_back(tool_json("write_file",
                             "Create a file or replace a whole one; the user allows or refuses it. For small changes use "
                             "edit_file.",
                             json::object{{"path", string_property(kFileInFolder)},
                                          {"text", string_property("The whole content.")}},
                             {"path", "text"}, false));
    list.push_back(tool_json("delete_file", "Delete one file; the user allows or refuses it.",
                             json::object{{"path", string_property(kFileInFolder)}}, {"path"}, false));
}

// `with_shot` is false for an agent that is not to be given pictures; the other four tools work
// with text and numbers alone.
void append_browser_tools(json::array& list, bool with_shot) {
    // A new object for each use, as it is moved into the schema. Sharing the text keeps clicking
    // and typing agreed on where the number comes from: the latest list, not an older one.
    auto ref = [] {
        return integer_property("The number of the element, from the list browser_read or browser_open gave.");
    };
    list.push_back(browser_tool_schemas(
        "browser_open",
        "Open an address in the chat's browser, for example http://localhost:3000. Gives back the page text and a "
        "numbered list of what can be clicked or typed in. Sites other than localhost ask the user first.",
        json::object{{"url", string_property("The address.")}}, {"url"}, true));
    list.push_back(browser_tool_schemas("browser_read",
                                        "Read the open page again: address, title, text, errors the page logged, and a "
                                        "numbered list of what can be clicked or typed in.",
                                        json::object{}, {}, true));
    list.push_back(browser_tool_schemas("browser_click",
                                        "Click one element of the open page, by its number from the last list.",
                                        json::object{{"ref", ref()}}, {"ref"}, false));
    // `enter` is not required; without it the text is only put in the field. That passwords are
    // off limits is said in the words alone, and the schema cannot hold the agent to it.
    list.push_back(browser_tool_schemas(
        "browser_type",
        "Type text into one field of the open page (replaces what is there), by its number from the last list. Never a "
        "password.",
        json::object{{"ref", ref()},
                     {"text", string_property("What to type.")},
                     {"enter", boolean_property("True to press Enter afterwards, which usually sends the form.")}},
        {"ref", "text"}, false));
    if (with_shot)
        list.push_back(browser_tool_schemas(
            "browser_shot", "Take a small picture of what the open page looks like right now, to check how it looks.",
            json::object{}, {}, true));
}

// Skills and servers are tested separately, so a user with servers but no skills gets just the two
// app tools. Until the summary is ready neither pair is offered, whatever its other fields say.
void append_skill_and_app_tools(json::array& list, const SkillsSummary& skills) {
    if (!skills.ready) return;
    if (skills.has_skills) {
        list.push_back(skills_tool_json(
            "use_skill",
            "Open one of the user's skills or advisors by name. Gives back its full instructions and the list of its "
            "files.",
            json::object{{"name", string_property("The skill's name, from the list in your instructions.")}}, {"name"},
            true));
        list.push_back(skills_tool_json(
            "skill_file", "Read one file inside a skill, such as a reference the skill names.",
            json::object{{"name", string_property("The skill's name.")},
                         {"path", string_property("The file's path inside the skill, as use_skill listed it.")}},
            {"name", "path"}, true));
    }
    if (skills.has_servers) {
        list.push_back(skills_tool_json(
            "mcp_tools",
            "List the tools of one of the user's apps (an MCP server from your instructions), with what each needs.",
            json::object{{"server", string_property(kServerName)}}, {"server"}, true));
        // `arguments` is left out of the required names, so a tool that needs nothing can be
        // called without it. Its inner schema is open, with no list of properties, because the
        // shape differs from tool to tool and is learnt from `mcp_tools`.
        list.push_back(skills_tool_json(
            "mcp_call",
            "Use one tool of one of the user's apps. The user is asked first when the tool changes something, so this "
            "can take minutes.",
            json::object{{"server", string_property(kServerName)},
                         {"tool", string_property("The tool's name, from mcp_tools.")},
                         {"arguments", json::object{{"type", "object"},
                                                    {"description", "What the tool needs, as mcp_tools described it."}}}},
            {"server", "tool"}, false));
    }
}

// The picture also sets the scale for `screen_do`: its coordinates are pixels of this picture, not
// of the real screen, so a change of the width affects both tools.
json::object look_at_screen_entry() {
    return screen_tool_entry(
        "look_at_screen",
        "See the user's screen now: a picture of the screen the pointer is on, at most 1280 pixels wide. Only sent "
        "again when the screen changed. Coordinates in screen_do are pixels of this picture.",
        json::object{{"again", boolean_property("True to get the picture even when nothing changed.")}}, {}, true);
}

// The whole command language stands in the description, because the schema knows `lines` only as
// one string. A new or changed command has to be written here too, or the agent will not know of
// it; the limit of 12 lines is likewise only told, not enforced by the schema.
json::object screen_do_entry() {
    return screen_tool_entry(
        "screen_do",
        "Act on the user's screen with command lines, one per line, run in order. In Dry run the user only sees what "
        "would happen; in Guide only point, say, note, done and wait work; in Drive the mouse and keyboard really move. "
        "Quorvane asks the user before risky lines, and the user can stop with Esc twice or by touching the mouse. "
        "Lines: move X Y | click X Y [right|middle] [x2] \"Visible name\" | double X Y \"Visible name\" | drag X1 Y1 X2 "
        "Y2 | scroll X Y DX DY | type \"text\" | press KEY[+KEY] | hold KEY | release KEY | hold mouse | release mouse | "
        "wait MS | open \"App, folder or https link\" | point X Y \"label\" | say \"...\" | note \"...\" | done \"...\".",
        json::object{{"lines", string_property("The command lines, one per line, at most 12.")},
                     {"goal", string_property("What these lines do, in a few plain words. The user sees it.")}},
        {"lines", "goal"}, false);
}

// The limit of 300 letters is in the wording alone, as `string_property` sets no maximum length.
json::object suggest_note_entry() {
    return tool_json("suggest_note",
                     "Suggest one short line for this project's shared notes (a rule, a decision or what is next). The "
                     "user sees the exact text and allows or refuses it. Nothing is saved without a yes.",
                     json::object{{"text", string_property("The exact line, plain words, under 300 letters.")}}, {"text"},
                     false);
}

}  // namespace

json::object string_property(std::string_view description) {
    return json::object{{"type", "string"}, {"description", description}};
}

// In MCP a missing `destructiveHint` counts as true, so a tool that writes says false outright.
// For a read-only tool that hint has no meaning and is left out.
json::object tool_json(std::string_view name, std::string_view description, json::object properties, Names required,
                       bool read_only) {
    json::object annotations = read_only ? json::object{{"readOnlyHint", true}}
                                         : json::object{{"readOnlyHint", false}, {"destructiveHint", false}};
    return entry(name, description, std::move(properties), required, std::move(annotations));
}

json::object screen_tool_entry(std::string_view name, std::string_view description, json::object properties,
                               Names required, bool read_only) {
    // The screen tools act on the whole desktop: the one entry that may say it destroys.
    json::object annotations = read_only ? json::object{{"readOnlyHint", true}}
                                         : json::object{{"readOnlyHint", false}, {"destructiveHint", true}};
    return entry(name, description, std::move(properties), required, std::move(annotations));
}

// Sets no `destructiveHint`, so by the MCP default `mcp_call` counts as possibly destructive. That
// fits a tool of someone else's server, whose effects cannot be known here.
json::object skills_tool_json(std::string_view name, std::string_view description, json::object properties,
                              Names required, bool read_only) {
    return entry(name, description, std::move(properties), required, json::object{{"readOnlyHint", read_only}});
}

// `openWorldHint` is true both ways, as even reading a page deals with content from outside.
// Opening and reading pages pass as read-only, while clicking and typing do not.
json::object browser_tool_schemas(std::string_view name, std::string_view description, json::object properties,
                                  Names required, bool read_only) {
    json::object annotations =
        read_only ? json::object{{"readOnlyHint", true}, {"openWorldHint", true}}
                  : json::object{{"readOnlyHint", false}, {"destructiveHint", false}, {"openWorldHint", true}};
    return entry(name, description, std::move(properties), required, std::move(annotations));
}

// Without commands, "claude" gets 14 tools: 7 for the folder, 5 for the browser, the picture and
// the checklist. "gemini" gets 11: the same 7 without `view_picture`, 4 for the browser and
// `wait_for_user`. A kind not named here gets the 12 folder and browser tools. Allowed commands
// add one tool to each of these, but none to "draw".
json::array tools_catalogue(std::string_view kind, std::span<const std::string> command_names) {
    // Both are made before the kinds part ways, because "draw" returns just these two and "claude"
    // adds them at the end.
    json::object picture = make_picture_entry(kind);
    json::object checklist = checklist_entry();
    if (kind == "draw") return json::array{std::move(picture), std::move(checklist)};
    json::array list;
    append_folder_tools(list);
    if (!command_names.empty()) list.push_back(run_command_entry(command_names));
    // One of three places that keep pictures from "gemini"; the others are the filter below and
    // the test in `screen_tool_list`. A new tool that answers with a picture needs the same care.
    append_browser_tools(list, kind != "gemini");
    if (kind == "claude") {
        list.push_back(std::move(picture));
        list.push_back(std::move(checklist));
    }
    if (kind == "gemini") {
        // The entries are moved into a second array, which keeps their order; the old one then
        // holds emptied values and is replaced as a whole.
        json::array kept;
        for (auto& tool : list)
            if (tool.as_object().at("name").as_string() != "view_picture") kept.push_back(std::move(tool));
        list = std::move(kept);
        list.push_back(wait_for_user_entry());
    }
    return list;
}

// Without a folder, "draw" keeps its two tools, as neither needs one. From the other kinds only
// `wait_for_user` is kept, so "gemini" starts with one tool and "claude" with none, before the
// skill and app tools are added. Command names are ignored then, as commands belong to a folder.
json::array skills_tools(const SkillsSummary& skills, std::string_view kind,
                         std::span<const std::string> command_names, bool has_folder) {
    json::array list;
    if (has_folder) {
        list = tools_catalogue(kind, command_names);
    } else if (kind == "draw") {
        list = tools_catalogue(kind, {});
    } else {
        // Picks by name what may stay instead of naming what must go, so a tool added to the
        // catalogue later does not turn up in chats without a folder by itself.
        for (auto& tool : tools_catalogue(kind, {}))
            if (tool.as_object().at("name").as_string() == "wait_for_user") list.push_back(std::move(tool));
    }
    append_skill_and_app_tools(list, skills);
    return list;
}

// The full list for one session and the outermost of the three layers. It is worked out from the
// present state on each call, so a screen switched on or a pane moved into a project shows only in
// a list asked for afterwards.
json::array screen_tool_list(const FilesState& files, const ToolSession& session,
                             std::span<const std::string> command_names) {
    json::array list = skills_tools(skills_summary(files), session.kind, command_names, session.has_folder);
    if (pane_screen_on(files, session.pane)) {
        // "gemini" may get `screen_do` without this tool, and then has no picture to take
        // coordinates from.
        if (session.kind != "gemini") list.push_back(look_at_screen_entry());
        list.push_back(screen_do_entry());
    }
    auto in_project = files.pane_in_project.get();
    // Both a missing callback and a no from it leave the tool out; the test of the pointer has to
    // come first.
    if (in_project && (*in_project)(session.pane)) list.push_back(suggest_note_entry());
    return list;
}

// Without a provider the answer is a default summary, so callers need no null test of their own.
SkillsSummary skills_summary(const FilesState& files) {
    auto skills = files.skills.get();
    return skills ? (*skills)() : SkillsSummary{};
}

// Off unless all three hold: a screen part is registered, it has a `screen_on` function, and that
// says yes for this pane. The order matters, as each test guards the next from using something
// empty.
bool pane_screen_on(const FilesState& files, std::string_view pane) {
    auto screen = files.screen.get();
    return screen && screen->screen_on && screen->screen_on(pane);
}

// An empty list means both "no provider" and "no commands for this folder"; `tools_catalogue`
// treats them alike and leaves `run_command` out.
std::vector<std::string> folder_commands(const FilesState& files, const std::string& folder) {
    auto commands = files.folder_commands.get();
    return commands ? (*commands)(folder) : std::vector<std::string>{};
}

}  // namespace qv
