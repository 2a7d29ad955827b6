/*
 * Reads this process's command line and program path from /proc and replaces the process with a
 * fresh run of a program. start_program_again marks the inherited descriptors close-on-exec, by
 * one system call or else by a walk of /proc/self/fd, and then calls execv, so it returns only on
 * failure.
 */
#include "platform/linux/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qv::gtk {

namespace {

constexpr int kFirstInheritedDescriptor = 3;

// Walks /proc/self/fd where the kernel lacks close_range (before Linux 5.11).
void mark_descriptors_close_on_exec_by_walking() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return;
    const int own = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips ".", ".." and the walk's own descriptor, which closedir closes.
        if (end == entry->d_name || *end != '\0' || fd < kFirstInheritedDescriptor || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

void mark_descriptors_close_on_exec() {
    if (::close_range(kFirstInheritedDescriptor, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    mark_descriptors_close_on_exec_by_walking();
}

}  // namespace

std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        // Each argument ends in a zero byte, so an empty one is kept: "a\0\0b\0" gives "a", "" and
        // "b".
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        arguments.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return arguments;
}

std::string own_program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

std::string start_program_again(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers borrow from `arguments`, which outlives the execv call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>("quorvane"));
    argv.push_back(nullptr);
    // Marked, not closed: if execv fails, this process still has its descriptors open.
    mark_descriptors_close_on_exec();
    ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), argv.data());
    return std::string("Quorvane could not start again: ") + std::strerror(errno) + ".";
}

}  // namespace qv::gtk
