// What the streaming benchmarks share: a temporary home whose stand-in agent
// program reads a few lines and then prints a file of JSON lines, and the
// reference of `cat` of the same file into a pipe read to its end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace qv::bench {

class StreamedLines {
public:
    // `program` goes to the home's .local/bin; it reads `lines_to_read` lines
    // of its input before it prints what `write_lines` wrote.
    StreamedLines(const std::string& program, int lines_to_read, const std::function<void(std::ostream&)>& write_lines) {
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        m_home = ::mkdtemp(pattern);
        m_lines = m_home / "lines.jsonl";
        std::ofstream out(m_lines);
        write_lines(out);
        out.close();
        std::filesystem::create_directories(m_home / ".local/bin");
        const std::filesystem::path path = m_home / ".local/bin" / program;
        std::ofstream script(path);
        script << "#!/bin/sh\n";
        for (int i = 0; i < lines_to_read; ++i) script << "read line\n";
        script << "cat '" << m_lines.string() << "'\nexec sleep 1000\n";
        script.close();
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        ::setenv("HOME", m_home.c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~StreamedLines() { std::filesystem::remove_all(m_home); }
    StreamedLines(const StreamedLines&) = delete;
    StreamedLines& operator=(const StreamedLines&) = delete;

    const std::filesystem::path& lines() const { return m_lines; }

private:
    std::filesystem::path m_home;
    std::filesystem::path m_lines;
};

// The reference: `cat` of the lines into a pipe that is read to its end.
inline void cat_into_pipe(benchmark::State& state, const std::filesystem::path& lines) {
    const std::string command = "cat '" + lines.string() + "'";
    std::string buffer(1 << 16, '\0');
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        std::size_t total = 0;
        while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) total += got;
        ::pclose(pipe);
        benchmark::DoNotOptimize(total);
    }
}

}  // namespace qv::bench
