#include "commands/mac_commands.h"

#include "library/mac_library.h"

namespace qv {

CommandResult macs_command(CommandContext& ctx) {
    json::array macs;
    if (ctx.app().test_run()) return Reply(json::value(std::move(macs)));
    for (const auto& mac : list_macs()) macs.push_back(json::object{{"id", mac.host}, {"name", mac.name}});
    return Reply(json::value(std::move(macs)));
}

}  // namespace qv
