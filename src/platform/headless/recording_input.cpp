/*
 * Keeps a run as text: acting calls append to one list in call order, and no call reaches a real
 * device. A move also stores its point, which the cursor query later returns. The questions about
 * our own window and focus are answered from values fixed at construction, so nothing done during
 * the run changes them.
 */
#include "platform/headless/recording_input.h"


namespace qv {

// Spelled here too: the step grammar sits above the platform.
static std::string_view button_word(MouseButton button) {
    switch (button) {
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
    }
    // Reached only by a value outside the three enumerators; the switch has no default.
    return "left";
}

RecordingInput::RecordingInput(std::optional<ScreenRect> own_window, bool own_app_focused)
    : m_own_window(own_window), m_own_app_focused(own_app_focused) {}

InputResult RecordingInput::move_mouse(std::int32_t x, std::int32_t y) {
    m_lines.push_back("move " + std::to_string(x) + " " + std::to_string(y));
    // The stored point starts at 0, 0 and only a move changes it; clicks and scrolls leave it
    // alone.
    m_x = x;
    m_y = y;
    return {};
}

InputResult RecordingInput::mouse_button(MouseButton button, bool down) {
    m_lines.push_back(std::string(down ? "down " : "up ") + std::string(button_word(button)));
    return {};
}

InputResult RecordingInput::click_button(MouseButton button, std::uint8_t count) {
    // The count widens to an integer here, so 2 is written as "x2" and not as a character.
    m_lines.push_back("click " + std::string(button_word(button)) + " x" + std::to_string(count));
    return {};
}

InputResult RecordingInput::scroll_wheel(std::int32_t dx, std::int32_t dy, const std::atomic<bool>* /*stop*/) {
    m_lines.push_back("scroll " + std::to_string(dx) + " " + std::to_string(dy));
    return {};
}

InputResult RecordingInput::key_action(std::string_view key, bool down) {
    m_lines.push_back("key " + std::string(key) + (down ? " down" : " up"));
    return {};
}

InputResult RecordingInput::type_text(std::string_view text, const std::atomic<bool>* /*stop*/) {
    m_lines.push_back("text " + std::string(text));
    return {};
}

InputResult RecordingInput::open_target(std::string_view target) {
    m_lines.push_back("open " + std::string(target));
    return {};
}

std::optional<std::pair<std::int32_t, std::int32_t>> RecordingInput::cursor_position() {
    return std::pair{m_x, m_y};
}

bool RecordingInput::is_own_window_at(std::int32_t x, std::int32_t y) {
    // The optional is tested first, so a missing rectangle answers false before it is read. Equal
    // edges hold no point.
    return m_own_window && m_own_window->left <= x && x < m_own_window->right && m_own_window->top <= y &&
           y < m_own_window->bottom;
}

bool RecordingInput::is_own_app_focused() { return m_own_app_focused; }

}  // namespace qv
