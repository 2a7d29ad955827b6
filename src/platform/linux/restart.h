// Starting the program anew in place of this process.
#pragma once

#include <string>
#include <vector>

namespace qv::gtk {

// The command line this process was started with, from /proc/self/cmdline.
[[nodiscard]] std::vector<std::string> own_command_line();

// The running program file as it is named now; empty when it cannot be read.
[[nodiscard]] std::string own_program_path();

// Replaces this process with `program` (/proc/self/exe when empty) run with
// `arguments` (argv[0] first). Every descriptor above standard error is
// closed in the new program, so it can bind the ports and take the locks
// this one held. Returns only when the new program could not start, with the
// reason.
[[nodiscard]] std::string start_program_again(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace qv::gtk
