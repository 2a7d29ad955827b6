// Keys and text through XTEST. A character the keymap lacks is typed by
// mapping it to a keycode no key uses, and that keycode is put back once the
// text is typed, on every way out.
#include "platform/linux/x11_backend.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <thread>

namespace qv::x11 {

namespace {

// Clients read a changed keymap only when the next key event reaches them,
// so a spare keycode keeps its character a moment after the last press.
constexpr auto kSpareSettle = std::chrono::milliseconds(120);

// The name is compared exactly in key_action, so an entry matches only in the lower case written
// here.
struct NamedKey {
    std::string_view name;
    KeySym keysym;
};

// The table gives keysyms, not keycodes: stroke_for looks up which key carries the symbol in the
// mapping of the moment. A name missing here can still be pressed when it is exactly one
// character, such as "a".
constexpr NamedKey kNamedKeys[] = {
    {"return", XK_Return},
    {"tab", XK_Tab},
    {"space", XK_space},
    {"escape", XK_Escape},
    {"delete", XK_BackSpace},
    {"forwarddelete", XK_Delete},
    {"home", XK_Home},
    {"end", XK_End},
    {"pageup", XK_Prior},
    {"pagedown", XK_Next},
    {"left", XK_Left},
    {"right", XK_Right},
    {"up", XK_Up},
    {"down", XK_Down},
    {"capslock", XK_Caps_Lock},
    {"f1", XK_F1},
    {"f2", XK_F2},
    {"f3", XK_F3},
    {"f4", XK_F4},
    {"f5", XK_F5},
    {"f6", XK_F6},
    {"f7", XK_F7},
    {"f8", XK_F8},
    {"f9", XK_F9},
    {"f10", XK_F10},
    {"f11", XK_F11},
    {"f12", XK_F12},
    {"volumeup", XF86XK_AudioRaiseVolume},
    {"volumedown", XF86XK_AudioLowerVolume},
    {"mute", XF86XK_AudioMute},
    // The command key of the step language is the Super key here.
    {"cmd", XK_Super_L},
    {"rightcmd", XK_Super_L},
    {"option", XK_Alt_L},
    {"rightoption", XK_Alt_L},
    {"shift", XK_Shift_L},
    {"rightshift", XK_Shift_R},
    {"control", XK_Control_L},
    {"rightcontrol", XK_Control_R},
};

// The code points of UTF-8 text; nothing when it is not UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t point = 0;
        // The lead byte tells how many bytes follow and holds the top bits; each following byte
        // adds six more. The euro sign E2 82 AC starts with extra 2 and point 0x02, becomes 0x82
        // after the second byte and 0x20AC after the third.
        if (lead < 0x80) point = lead;
        else if ((lead & 0xE0) == 0xC0) extra = 1, point = lead & 0x1F;
        else if ((lead & 0xF0) == 0xE0) extra = 2, point = lead & 0x0F;
        else if ((lead & 0xF8) == 0xF0) extra = 3, point = lead & 0x07;
        else return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            // A sequence cut off by the end of the text refuses the whole text instead of reading
            // past it.
            if (i + k >= text.size()) return std::nullopt;
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            point = (point << 6) | (next & 0x3F);
        }
        // Three bytes can spell surrogates and four can go beyond 0x10FFFF; neither is a
        // character.
        if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
        points.push_back(point);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return points;
}

// Line feed and tab count as control characters here too, so type_text lets them through before it
// asks.
bool is_control(char32_t point) { return point < 0x20 || point == 0x7F || (point >= 0x80 && point < 0xA0); }

// Latin-1 characters are their own keysyms; every other one has the Unicode form.
KeySym keysym_of(char32_t point) {
    // U+00E9 stays 0xE9, while U+20AC becomes 0x010020AC. Keymap::find compares keysyms exactly,
    // so a key that carries an older keysym for the same character does not match, and the
    // character goes to a spare keycode.
    if ((point >= 0x20 && point < 0x7F) || (point >= 0xA0 && point <= 0xFF)) return point;
    return 0x01000000 | point;
}

std::string code_name(char32_t point) {
    // Room for "U+", eight hex digits and the terminator; short values are padded to four digits,
    // as in U+0007.
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(point));
    return text;
}

}  // namespace

// The keyboard mapping as the server has it now.
struct KeyTyper::Keymap {
    // Keycodes run from min to max inclusive, and symbols holds per_code entries for each of them,
    // one keycode after the other.
    int min = 0, max = 0, per_code = 0;
    std::vector<KeySym> symbols;

    explicit Keymap(Display* display) {
        XDisplayKeycodes(display, &min, &max);
        // When the mapping cannot be read, symbols stays empty; stroke_for checks for that before
        // it searches.
        KeySym* mapped = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per_code);
        if (mapped) {
            symbols.assign(mapped, mapped + static_cast<std::size_t>(max - min + 1) * per_code);
            XFree(mapped);
        }
    }
    KeySym at(int code, int level) const {
        if (level >= per_code || symbols.empty()) return NoSymbol;
        // With min 8 and per_code 7, level 1 of keycode 38 is entry (38 - 8) * 7 + 1 = 211. The
        // code is not checked, so callers must stay within min and max.
        return symbols[static_cast<std::size_t>(code - min) * per_code + level];
    }
    // The symbol a key gives with Shift: a single lower-case letter gives its capital.
    KeySym shifted(int code) const {
        // An explicit second symbol wins. A key that lists only "a" gives "A", while one that
        // lists only "1" has no other case and gives NoSymbol.
        KeySym second = at(code, 1);
        if (second != NoSymbol) return second;
        KeySym lower = 0, upper = 0;
        XConvertCase(at(code, 0), &lower, &upper);
        return upper != lower ? upper : NoSymbol;
    }
    // Looks at every level, so a key with a symbol only on a higher level is not taken for a
    // spare.
    bool empty_at(int code) const {
        for (int level = 0; level < per_code; ++level)
            if (at(code, level) != NoSymbol) return false;
        return true;
    }
    // Repeats in this copy what the server was told, so the same character is found at level 0
    // next time and the keycode no longer counts as free.
    void set(int code, KeySym keysym) {
        for (int level = 0; level < per_code; ++level)
            symbols[static_cast<std::size_t>(code - min) * per_code + level] = level < 2 ? keysym : NoSymbol;
    }
    // Level 0 searches the plain symbols, any other level the shifted ones. Zero can mean "no key"
    // because X keycodes start at 8.
    unsigned int find(KeySym keysym, int level) const {
        for (int code = min; code <= max; ++code)
            if ((level == 0 ? at(code, 0) : shifted(code)) == keysym) return static_cast<unsigned int>(code);
        return 0;
    }
};

// Held keys go up before the spares are cleared, and m_held must be empty by then, because
// restore_spares leaves alone a spare that a held key still uses.
KeyTyper::~KeyTyper() {
    for (const auto& [name, held] : m_held) {
        XTestFakeKeyEvent(m_display, held.keycode, False, CurrentTime);
        if (held.shift) XTestFakeKeyEvent(m_display, held.shift, False, CurrentTime);
    }
    m_held.clear();
    restore_spares();
}

// Success means only that the request was issued. An error the server reports for it later shows
// up in the caller's ErrorTrap.
InputResult KeyTyper::press(unsigned int keycode, bool down) {
    if (!XTestFakeKeyEvent(m_display, keycode, down ? True : False, CurrentTime))
        return std::unexpected(did_not_respond("the X server did not take a key event"));
    return {};
}

// Tries the plain key, then the key with Shift, then a spare keycode that it maps to the
// character. A symbol found only on a higher level therefore gets a spare too. The caller's keymap
// is updated along the way, so one copy serves a whole text.
std::expected<KeyTyper::Stroke, std::string> KeyTyper::stroke_for(Keymap& keymap, unsigned long keysym) {
    if (keymap.symbols.empty()) return std::unexpected(did_not_respond("the keyboard mapping could not be read"));
    if (unsigned int code = keymap.find(keysym, 0)) return Stroke{code, false, false};
    if (unsigned int code = keymap.find(keysym, 1)) return Stroke{code, true, false};
    auto free_code = [&]() -> unsigned int {
        for (int code = keymap.max; code >= keymap.min; --code)
            if (keymap.empty_at(code)) return static_cast<unsigned int>(code);
        return 0;
    };
    unsigned int code = free_code();
    if (!code && !m_spares_in_use.empty()) {
        // Every spare keycode holds a character already: give them back first.
        restore_spares();
        // The old copy still shows the cleared keycodes as taken. Spares of held keys were not
        // given back, so the second search can fail as well.
        keymap = Keymap(m_display);
        code = free_code();
    }
    if (!code) return std::unexpected(did_not_respond("the keyboard has no free key for a character it lacks"));
    // The same symbol on both levels makes the key give this character whether or not Shift is
    // down.
    KeySym pair[2] = {keysym, keysym};
    ErrorTrap trap(m_display);
    XChangeKeyboardMapping(m_display, static_cast<int>(code), 2, pair, 1);
    // The spare is recorded only after the server took the change, so m_spares_in_use names
    // keycodes that were really mapped.
    if (auto failure = trap.failure()) return std::unexpected(did_not_respond(*failure));
    keymap.set(static_cast<int>(code), keysym);
    m_spares_in_use[code] = keysym;
    return Stroke{code, false, true};
}

// Clears the spares no held key needs. Calling it with nothing to clear costs no wait.
void KeyTyper::restore_spares() {
    std::vector<unsigned int> codes;
    for (const auto& [code, keysym] : m_spares_in_use) {
        bool held = false;
        for (const auto& [name, key] : m_held) held = held || (key.spare && key.keycode == code);
        if (!held) codes.push_back(code);
    }
    if (codes.empty()) return;
    // The server must have handled the key events sent so far before the wait starts; otherwise
    // the mapping could go before a client has looked up its last character.
    XSync(m_display, False);
    std::this_thread::sleep_for(kSpareSettle);
    ErrorTrap trap(m_display);
    for (unsigned int code : codes) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(m_display, static_cast<int>(code), 2, none, 1);
        // The codes were gathered beforehand because erasing inside a loop over m_spares_in_use
        // would upset that loop.
        m_spares_in_use.erase(code);
    }
    // A spare the server refused to clear stays mapped and harmless; the trap only keeps the error quiet.
    (void)trap.failure();
}

// Presses or releases one key and remembers under its name what went down, so that the release
// undoes exactly that press.
InputResult KeyTyper::key_action(std::string_view key, bool down) {
    if (key == "fn") return std::unexpected("The key fn cannot be pressed here");
    std::optional<KeySym> keysym;
    for (const auto& named : kNamedKeys)
        if (named.name == key) keysym = named.keysym;
    if (!keysym) {
        // An empty name gives no code points and is refused here, as is a longer word the table
        // does not know.
        auto points = code_points(key);
        if (!points || points->size() != 1 || is_control(points->front()))
            return std::unexpected("The key " + std::string(key) + " cannot be pressed here");
        keysym = keysym_of(points->front());
    }
    ErrorTrap trap(m_display);
    if (auto held = m_held.find(key); held != m_held.end()) {
        // A copy, since the entry is erased before its values are used. The stored keycode is
        // released rather than looked up again, because the mapping may have changed since the
        // press.
        const Held pressed = held->second;
        if (down) {
            // Pressing a key that is already held sends its key event again; its Shift is still
            // down.
            if (auto pressed_again = press(pressed.keycode, true); !pressed_again) return pressed_again;
        } else {
            // Erased first, or restore_spares below would still see the spare as held and keep it.
            m_held.erase(held);
            if (auto released = press(pressed.keycode, false); !released) return released;
            if (pressed.shift)
                if (auto released = press(pressed.shift, false); !released) return released;
            if (pressed.spare) restore_spares();
        }
    } else {
        Keymap keymap(m_display);
        if (!down) {
            // Letting go of a key the run never pressed: its plain key, when there is one.
            if (unsigned int code = keymap.find(*keysym, 0))
                if (auto released = press(code, false); !released) return released;
        } else {
            auto stroke = stroke_for(keymap, *keysym);
            if (!stroke) return std::unexpected(stroke.error());
            Held pressed{stroke->keycode, 0, stroke->spare};
            if (stroke->shifted) {
                pressed.shift = keymap.find(XK_Shift_L, 0);
                if (!pressed.shift) return std::unexpected(did_not_respond("the keyboard has no Shift key"));
                if (auto shift = press(pressed.shift, true); !shift) return shift;
            }
            // Recorded before the press, so the destructor lets go of the key and its Shift even
            // if the press fails.
            m_held.emplace(std::string(key), pressed);
            if (auto pressed_now = press(pressed.keycode, true); !pressed_now) return pressed_now;
        }
    }
    if (auto failure = trap.failure()) return std::unexpected(did_not_respond(*failure));
    return {};
}

// The whole text is checked before the first key event, so a refused text leaves nothing half
// typed.
InputResult KeyTyper::type_text(std::string_view text, const std::atomic<bool>* stop) {
    auto points = code_points(text);
    if (!points) return std::unexpected("The text cannot be typed: it is not UTF-8 text");
    for (char32_t point : *points)
        if (point != '\n' && point != '\t' && is_control(point))
            return std::unexpected("The text cannot be typed: it holds the control character " + code_name(point) +
                                   ", and only line feeds and tabs can be typed");
    if (points->empty()) return {};

    // Runs on every return below. Spares pile up over the text and are normally cleared together,
    // so the settling wait comes once and not after each character. Being declared before the
    // trap, it runs after that trap has ended.
    struct GiveBack {
        KeyTyper& typer;
        ~GiveBack() { typer.restore_spares(); }
    } give_back{*this};
    ErrorTrap trap(m_display);
    Keymap keymap(m_display);
    // A missing Shift key matters only once a character needs it, so it is not an error yet.
    const unsigned int shift = keymap.find(XK_Shift_L, 0);
    for (char32_t point : *points) {
        // A stop takes effect between characters, never between a press and its release, and
        // counts as success with the rest left untyped.
        if (stop && stop->load()) break;
        const KeySym keysym = point == '\n' ? XK_Return : point == '\t' ? XK_Tab : keysym_of(point);
        auto stroke = stroke_for(keymap, keysym);
        if (!stroke) return std::unexpected(stroke.error());
        if (stroke->shifted && !shift) return std::unexpected(did_not_respond("the keyboard has no Shift key"));
        if (stroke->shifted)
            if (auto pressed = press(shift, true); !pressed) return pressed;
        for (bool down : {true, false})
            if (auto pressed = press(stroke->keycode, down); !pressed) return pressed;
        if (stroke->shifted)
            if (auto released = press(shift, false); !released) return released;
        // Sends each character out at once instead of leaving it in Xlib's buffer.
        XFlush(m_display);
    }
    if (auto failure = trap.failure()) return std::unexpected(did_not_respond(*failure));
    return {};
}

}  // namespace qv::x11
