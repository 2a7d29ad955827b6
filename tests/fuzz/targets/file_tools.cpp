// A few calls of the folder and change tools on a small chat folder that has
// links inside it and to a folder outside: no call may read, show, change,
// copy or move anything outside the folder, or hang.
#include "fuzz/tool_world.h"

using namespace qv;

namespace {

constexpr std::string_view kPaths[] = {
    "a.txt", "sub", "sub/b.md", "p.png", ".hidden", "inside-link", "out", "out/a.txt", "out-file", "new.txt",
    "sub/new/c.txt", "..", "../outside/a.txt", "", ".", "sub/../a.txt", "/etc/passwd", "sub/b.md/x",
};
constexpr std::string_view kTools[] = {"list_files", "search_files", "read_file",   "edit_file",
                                       "write_file", "delete_file",  "view_picture"};

std::string path_from(fuzz::Bytes& input) {
    const unsigned char pick = input.byte();
    if (pick < 0xF0) return std::string(kPaths[pick % std::size(kPaths)]);
    return std::string(input.piece(32));
}

}  // namespace

QV_FUZZ_TARGET(file_tools) {
    auto& world = fuzz::ToolWorld::get();
    world.reset();
    const std::string clean = fuzz::without_mark(bytes);
    fuzz::Bytes input(clean);
    for (int calls = 0; calls < 6 && !input.empty(); ++calls) {
        const std::string tool(kTools[input.byte() % std::size(kTools)]);
        json::object arguments;
        const unsigned char present = input.byte();
        if (present & 1) arguments["path"] = path_from(input);
        if (present & 2) arguments["text"] = std::string(input.piece(24));
        if (present & 4) arguments["old_text"] = std::string(input.piece(12));
        if (present & 8) arguments["new_text"] = std::string(input.piece(24));
        if (present & 16) arguments["replace_all"] = true;
        if (present & 32) arguments["start"] = static_cast<std::int64_t>(input.byte()) - 8;
        if (present & 64) arguments["end"] = static_cast<std::int64_t>(input.byte());
        world.check(world.call(tool, std::move(arguments)));
    }
}
