// An input backend that touches nothing: each of the seven acting operations
// writes one text line and succeeds. Dry run and Guide hand it to the runner,
// which never acts on it there; the tests read its lines back.
#pragma once

#include "platform/input_backend.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Left and top inside, right and bottom outside.
struct ScreenRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class RecordingInput : public ScreenInput {
public:
    // Without a rectangle no point is on one of our own windows.
    explicit RecordingInput(std::optional<ScreenRect> own_window = std::nullopt, bool own_app_focused = false);

    InputResult move_mouse(std::int32_t x, std::int32_t y) override;
    InputResult mouse_button(MouseButton button, bool down) override;
    InputResult click_button(MouseButton button, std::uint8_t count) override;
    InputResult scroll_wheel(std::int32_t dx, std::int32_t dy, const std::atomic<bool>* stop = nullptr) override;
    InputResult key_action(std::string_view key, bool down) override;
    InputResult type_text(std::string_view text, const std::atomic<bool>* stop = nullptr) override;
    InputResult open_target(std::string_view target) override;
    [[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override;
    [[nodiscard]] bool is_own_window_at(std::int32_t x, std::int32_t y) override;
    [[nodiscard]] bool is_own_app_focused() override;

    // "move 3 4", "down left", "click left x2", "scroll 0 -1", "key shift down",
    // "text hello", "open Files", in the order they came.
    [[nodiscard]] const std::vector<std::string>& lines() const { return m_lines; }

private:
    std::vector<std::string> m_lines;
    std::int32_t m_x = 0, m_y = 0;
    std::optional<ScreenRect> m_own_window;
    bool m_own_app_focused = false;
};

}  // namespace qv
