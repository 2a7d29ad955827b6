// The repository's root folder, for benchmarks that run the tests' own
// stand-ins and peers.
#pragma once

#include <filesystem>
#include <system_error>

namespace qv::bench {

// The compiler may name a source file relative to the build folder, which
// holds the benchmark programs' own folder.
inline std::filesystem::path source_root(std::filesystem::path bench_source_file) {
    std::filesystem::path root = bench_source_file.parent_path().parent_path();
    if (root.is_relative()) {
        std::error_code ec;
        root = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / root;
    }
    return std::filesystem::weakly_canonical(root);
}

}  // namespace qv::bench
