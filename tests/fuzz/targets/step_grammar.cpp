// The step grammar over any block of text: it never fails as a whole, every
// line it reads is an action or a message, and the text an action is shown
// by reads back as that same action.
#include "fuzz/fuzz_target.h"
#include "screen/step_grammar.h"

using namespace qv;

QV_FUZZ_TARGET(step_grammar) {
    fuzz::Bytes in(bytes);
    std::optional<PictureSize> picture;
    if (in.byte() % 2 == 1) {
        const unsigned width = 1u + in.byte() * 16u;
        const unsigned height = 1u + in.byte() * 16u;
        picture = PictureSize{.width = width, .height = height};
    }
    for (const ParsedLine& line : parse_action_lines(in.rest(), picture)) {
        if (line.bad()) {
            fuzz::require(!line.message.empty(), "a line was refused without a message");
            continue;
        }
        const std::string written = action_text(*line.action);
        const auto back = parse_action_line(written, picture);
        fuzz::require(back.has_value() && !back->bad(), "an action's text did not read back");
        fuzz::require(*back->action == *line.action, "an action's text read back as another action");
        fuzz::require(back->line == written, "an action's text was cleaned into another line");
        fuzz::require(parse_action_lines(written, picture).size() == 1, "an action's text made more than one line");
    }
}
