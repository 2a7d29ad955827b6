// Replays every kept fuzz input through its target.
#include "fuzz/fuzz_target.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Runs each fuzz target over the files in the corpus folder that bears its name, and fails when a
// target throws. A missing folder ends the whole test, while an empty folder or a failing input is
// noted and the replay goes on.
TEST(FuzzCorpus, every_kept_input_passes_its_target) {
    const fs::path corpus = QUORVANE_FUZZ_CORPUS;
    ASSERT_FALSE(fuzz::targets().empty());
    for (const auto& target : fuzz::targets()) {
        SCOPED_TRACE(target.name);
        const fs::path folder = corpus / target.name;
        ASSERT_TRUE(fs::is_directory(folder)) << "no corpus for " << target.name;
        std::vector<fs::path> inputs;
        for (const auto& entry : fs::directory_iterator(folder)) inputs.push_back(entry.path());
        // The directory iterator promises no order, so sorting keeps failures in the same order
        // between runs.
        std::sort(inputs.begin(), inputs.end());
        EXPECT_FALSE(inputs.empty());
        for (const auto& input : inputs) {
            try {
                target.run(testing::read_text(input));
            } catch (const std::exception& broken) {
                ADD_FAILURE() << input.filename() << ": " << broken.what();
            }
        }
    }
}

}  // namespace
}  // namespace qv
