#include "platform/linux/caret_rest.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qv::gtk {
namespace {

constexpr gint64 kMicrosPerSecond = 1'000'000;
// A timeout this long means the desktop never stops the blink.
constexpr gint kLongestTimeoutSeconds = 24 * 60 * 60;
// The web process learns of a new focus a moment after GTK does.
constexpr guint kAfterFocusMs = 100;

// The focus leaves the box and comes back after a frame has been drawn
// without it (a box refocused before that keeps its hidden half); the
// listeners of the page never see either. A key pressed meanwhile brings the
// box back at once, so it still lands there. The late timer covers a page
// that draws no frame.
constexpr std::string_view kShowCaretScript = R"((() => {
  const box = document.activeElement;
  if (!box || !document.hasFocus() || document.visibilityState !== 'visible') return;
  if (box.tagName !== 'TEXTAREA' && !(box.tagName === 'INPUT' && typeof box.selectionStart === 'number')) return;
  const kinds = ['blur', 'focusout', 'focus', 'focusin'];
  const unseen = (event) => { if (event.target === box) event.stopImmediatePropagation(); };
  let back = false;
  const again = () => {
    if (back) return;
    back = true;
    window.removeEventListener('keydown', again, true);
    box.focus({ preventScroll: true });
    for (const kind of kinds) window.removeEventListener(kind, unseen, true);
  };
  for (const kind of kinds) window.addEventListener(kind, unseen, true);
  window.addEventListener('keydown', again, true);
  box.blur();
  requestAnimationFrame(() => requestAnimationFrame(again));
  setTimeout(again, 250);
})();)";

// The desktop's blink timeout; none when it never stops the blink.
std::optional<gint64> blink_timeout_us() {
    gint seconds = 10;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-cursor-blink-timeout", &seconds, nullptr);
    if (seconds >= kLongestTimeoutSeconds) return std::nullopt;
    return std::max(seconds, 1) * kMicrosPerSecond;
}

void set_blink_time(gint ms) {
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-cursor-blink-time", ms, nullptr);
}

void show_caret(WebKitWebView* view) {
    const std::string_view script = show_caret_script();
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), kCaretWorld,
                                        nullptr, nullptr, nullptr, nullptr);
}

// A view that may go before its timer fires.
struct LaterView {
    GWeakRef view;
};

}  // namespace

std::string_view show_caret_script() {
    return kShowCaretScript;
}

CaretRest::CaretRest(Views views) : m_views(std::move(views)) {}

CaretRest::~CaretRest() {
    if (m_timer) g_source_remove(m_timer);
    // GTK's settings outlive the shell: they get the desktop's values back.
    if (m_found)
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_set(settings, "gtk-cursor-blink", m_found->blink, "gtk-cursor-blink-time", m_found->time, nullptr);
}

void CaretRest::start() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gboolean blink = TRUE;
    gint time = 0;
    g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &time, nullptr);
    if (!m_found) m_found = Found{blink, time};
    m_blink_ms = blink && time > 0 && time < kSteadyCaretBlinkMs ? time : 0;
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kSteadyCaretBlinkMs, nullptr);
    m_resting = true;
}

void CaretRest::input() {
    if (m_blink_ms == 0) return;
    m_last_input_us = g_get_monotonic_time();
    if (m_resting) {
        m_resting = false;
        set_blink_time(m_blink_ms);
    }
    if (m_timer) return;
    if (auto timeout = blink_timeout_us()) arm(*timeout);
}

void CaretRest::arm(gint64 after_us) {
    m_timer = g_timeout_add(static_cast<guint>((after_us + 999) / 1000), timer_fired, this);
}

gboolean CaretRest::timer_fired(gpointer self) {
    auto* rest = static_cast<CaretRest*>(self);
    rest->m_timer = 0;
    auto timeout = blink_timeout_us();
    if (!timeout) return G_SOURCE_REMOVE;
    // Input since the timer was set moves the rest on.
    const gint64 due = rest->m_last_input_us + *timeout;
    const gint64 now = g_get_monotonic_time();
    if (now < due) rest->arm(due - now);
    else rest->rest();
    return G_SOURCE_REMOVE;
}

void CaretRest::rest() {
    m_resting = true;
    set_blink_time(kSteadyCaretBlinkMs);
    for (WebKitWebView* view : m_views()) show_caret(view);
}

void CaretRest::focused(WebKitWebView* view) {
    if (!m_resting) return;
    auto* later = new LaterView{};
    g_weak_ref_init(&later->view, view);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kAfterFocusMs,
        [](gpointer data) -> gboolean {
            auto* later = static_cast<LaterView*>(data);
            if (g_autoptr(GObject) view = static_cast<GObject*>(g_weak_ref_get(&later->view)))
                show_caret(WEBKIT_WEB_VIEW(view));
            return G_SOURCE_REMOVE;
        },
        later,
        [](gpointer data) {
            auto* later = static_cast<LaterView*>(data);
            g_weak_ref_clear(&later->view);
            delete later;
        });
}

}  // namespace qv::gtk
