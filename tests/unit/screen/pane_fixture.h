// A test of the pane screen table over injected capture and input platforms.
// The table lives as long as the program: every test uses its own panes and
// leaves none behind, with the platforms reset.
#pragma once

#include "platform/input_backend.h"
#include "platform/screen_capture.h"
#include "screen/pane_screen.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qv::testing {

template <class Capture, class Input>
class PaneTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_capture_platform(capture);
        set_input_platform(input);
    }
    void TearDown() override {
        for (const auto& pane : panes) remove_pane_screen(pane);
        set_capture_platform(nullptr);
        set_input_platform(nullptr);
    }
    // A pane of this test's own, removed at its end.
    std::string pane(std::string name) {
        name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
        panes.push_back(name);
        return name;
    }
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::shared_ptr<Input> input = std::make_shared<Input>();
    std::vector<std::string> panes;
};

}  // namespace qv::testing
