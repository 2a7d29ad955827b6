// The persona's model: the list and the user's choice, and the speed test
// that finds the quickest model able to hit what it is asked to click.
#pragma once

#include "commands/command.h"

#include <boost/asio/awaitable.hpp>

namespace qv {

[[nodiscard]] CommandResult pemmo_models_command(CommandContext& ctx);
// `id`: "auto" or an offered model's id.
[[nodiscard]] CommandResult pemmo_set_model_command(CommandContext& ctx);
// Makes the last speed test's winner the choice.
[[nodiscard]] CommandResult pemmo_use_best_command(CommandContext& ctx);
// `ids`: what a run of those models would send, without sending anything.
[[nodiscard]] CommandResult pemmo_test_plan_command(CommandContext& ctx);
// `ids`: runs the speed test and answers as pemmo_models does.
[[nodiscard]] boost::asio::awaitable<CommandResult> pemmo_test_run_command(CommandContext& ctx);

}  // namespace qv
