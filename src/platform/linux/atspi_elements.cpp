// What the accessibility bus (AT-SPI) tells of the element under a point and
// of the focused element, asked over a D-Bus connection of our own. The
// toolkit's own bridge shares the accessibility library's connection and
// main loop, so the questions go around that library: nothing here touches
// the bridge that serves our windows to screen readers. Asked briefly: every
// call has the question's deadline; no bus or no answer in time gives nothing.
#include "platform/linux/x11_backend.h"

#include <X11/Xatom.h>
#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <cstdlib>
#include <mutex>

namespace qv::x11 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
// Elements looked at, at most, in search of the focus, and levels below a window.
constexpr int kFocusSearchBudget = 3000;
constexpr int kAtPointDepth = 40;

// Names one element: the bus name of the connection that serves it and the object path there. Both
// parts are needed, since different applications may use the same path.
struct Ref {
    std::string bus;
    std::string path;
    bool null() const { return bus.empty() || path == kNullPath; }
};

// Guards the map below and is held while a connection is being opened, so two threads cannot open
// one address twice.
std::mutex s_connections_mutex;
// One connection for each bus address, kept for later questions. The map owns one reference to
// each, and a null entry means the last attempt to connect failed.
std::map<std::string, GDBusConnection*>& connections() {
    static std::map<std::string, GDBusConnection*> open;
    return open;
}

// Where the accessibility bus is: the environment, the X root window's
// AT_SPI_BUS property, else the session bus's launcher.
std::optional<std::string> bus_address(Display* display, Clock::time_point deadline) {
    // A variable that is set but empty counts as unset, and the search goes on to the root window.
    if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) return std::string(set);
    {
        ErrorTrap trap(display);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> found;
        // Xlib counts the length in units of 32 bits, so 4096 allows up to 16384 bytes. With
        // format 8 the returned count is in bytes, which is why it can serve as the string's
        // length.
        if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False), 0,
                               4096, False, XA_STRING, &type, &format, &count, &after, &data) == Success &&
            data && type == XA_STRING && format == 8 && count > 0)
            found = std::string(reinterpret_cast<char*>(data), count);
        // Xlib allocated the buffer, so it is released whether or not its content was accepted;
        // the text has been copied by then.
        if (data) XFree(data);
        if (found) return found;
    }
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // The time already spent counts against the launcher's answer. GDBus reads a timeout of -1 as
    // its own default, so a spent deadline must skip the call instead of being passed on.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    GVariant* reply = left > 0 ? g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                             "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                             G_DBUS_CALL_FLAGS_NONE, static_cast<int>(left), nullptr,
                                                             &error)
                               : nullptr;
    // Drops only our reference; the session connection is shared within the process.
    g_object_unref(session);
    g_clear_error(&error);
    if (!reply) return std::nullopt;
    const char* address = nullptr;
    // The "&s" form borrows the text from the reply, so it is copied before the reply is released.
    g_variant_get(reply, "(&s)", &address);
    std::string found = address ? address : "";
    g_variant_unref(reply);
    if (found.empty()) return std::nullopt;
    return found;
}

// One question to the bus, all its calls within one deadline.
class Question {
public:
    // The deadline is fixed before the address is looked up, so that search uses up part of the
    // limit. When no address or connection is found the object still exists, but usable() is false
    // and call() returns null.
    Question(Display* display, std::chrono::milliseconds limit) : m_deadline(Clock::now() + limit) {
        auto address = bus_address(display, m_deadline);
        if (!address) return;
        std::scoped_lock lock(s_connections_mutex);
        // A reference to the map's slot, created as null for a new address. Assigning to it below
        // stores the connection for later questions; after a failure it stays null and the next
        // question tries again.
        GDBusConnection*& open = connections()[*address];
        // A connection that has closed, for example because the bus went away, is dropped here and
        // opened anew below.
        if (open && g_dbus_connection_is_closed(open)) g_clear_object(&open);
        if (!open) {
            GError* error = nullptr;
            open = g_dbus_connection_new_for_address_sync(
                address->c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_clear_error(&error);
        }
        // The question holds its own reference, because another thread may find the connection
        // closed and drop the map's reference while this one is still asking.
        if (open) m_connection = G_DBUS_CONNECTION(g_object_ref(open));
    }
    ~Question() {
        if (m_connection) g_object_unref(m_connection);
    }
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

    bool usable() const { return m_connection && !late(); }
    bool late() const { return Clock::now() >= m_deadline; }

    // The reply, or null on an error or the deadline.
    GVariant* call(const Ref& ref, const char* interface, const char* method, GVariant* arguments,
                   const char* reply_type) {
        // Each call gets only what is left: with a limit of 300 ms and 120 ms spent, the next may
        // wait at most 180 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        if (!m_connection || left <= 0) {
            // Callers pass a fresh floating variant that the D-Bus call would have consumed. On
            // this early return nobody takes it, so it is sunk and released here.
            if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
            return nullptr;
        }
        GError* error = nullptr;
        // GDBus checks the reply against the given type and reports a mismatch as an error, so
        // callers can unpack a non-null reply without checking its shape. The flag keeps a
        // question from starting a service that is not running.
        GVariant* reply = g_dbus_connection_call_sync(m_connection, ref.bus.c_str(), ref.path.c_str(), interface,
                                                      method, arguments, G_VARIANT_TYPE(reply_type),
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left),
                                                      nullptr, &error);
        g_clear_error(&error);
        return reply;
    }

    // An error gives the same empty list as an element without children, so callers that care
    // about the deadline must ask late() themselves.
    std::vector<Ref> children(const Ref& ref) {
        std::vector<Ref> found;
        GVariant* reply = call(ref, kAccessible, "GetChildren", nullptr, "(a(so))");
        if (!reply) return found;
        GVariantIter* items = nullptr;
        // The iterator is ours to free. The strings it yields point into the reply and are copied
        // into each Ref before the reply goes.
        g_variant_get(reply, "(a(so))", &items);
        const char* bus = nullptr;
        const char* path = nullptr;
        while (g_variant_iter_next(items, "(&s&o)", &bus, &path)) found.push_back({bus, path});
        g_variant_iter_free(items);
        g_variant_unref(reply);
        return found;
    }

    // One step down from the given element. Both a failed call and the null reference, the bus's
    // way of saying that nothing is there, come back as nothing.
    std::optional<Ref> at_point(const Ref& ref, std::int32_t x, std::int32_t y) {
        GVariant* reply = call(ref, kComponent, "GetAccessibleAtPoint",
                               g_variant_new("(iiu)", x, y, static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)), "((so))");
        if (!reply) return std::nullopt;
        const char* bus = nullptr;
        const char* path = nullptr;
        g_variant_get(reply, "((&s&o))", &bus, &path);
        Ref found{bus, path};
        g_variant_unref(reply);
        if (found.null()) return std::nullopt;
        return found;
    }

    bool contains(const Ref& ref, std::int32_t x, std::int32_t y) {
        GVariant* reply = call(ref, kComponent, "Contains",
                               g_variant_new("(iiu)", x, y, static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)), "(b)");
        if (!reply) return false;
        gboolean inside = FALSE;
        g_variant_get(reply, "(b)", &inside);
        g_variant_unref(reply);
        return inside;
    }

    // The states arrive as a bit set in 32-bit words. State number 40, for example, is bit 8 of
    // word 1, since 40 / 32 is 1 and 40 % 32 is 8. A set too short to hold the state, or no reply,
    // gives false.
    bool has_state(const Ref& ref, AtspiStateType state) {
        GVariant* reply = call(ref, kAccessible, "GetState", nullptr, "(au)");
        if (!reply) return false;
        GVariantIter* words = nullptr;
        g_variant_get(reply, "(au)", &words);
        guint32 word = 0;
        bool set = false;
        for (unsigned index = 0; g_variant_iter_next(words, "u", &word); ++index)
            if (index == static_cast<unsigned>(state) / 32) set = (word >> (static_cast<unsigned>(state) % 32)) & 1;
        g_variant_iter_free(words);
        g_variant_unref(reply);
        return set;
    }

    // Asks the bus daemon itself, not the application, which process owns the connection.
    std::optional<int> pid_of(const std::string& bus) {
        GVariant* reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)");
        if (!reply) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<int>(pid);
    }

    ScreenElement describe(const Ref& ref) {
        ScreenElement described;
        if (GVariant* reply = call(ref, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", kAccessible, "Name"), "(v)")) {
            // The property comes wrapped in a variant. Its inner type is checked before reading,
            // since the reply type only promises that some value is inside; without a string the
            // name stays empty.
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                described.name = g_variant_get_string(value, nullptr);
            if (value) g_variant_unref(value);
            g_variant_unref(reply);
        }
        if (GVariant* reply = call(ref, kAccessible, "GetRole", nullptr, "(u)")) {
            guint32 role = 0;
            g_variant_get(reply, "(u)", &role);
            described.password = role == ATSPI_ROLE_PASSWORD_TEXT;
            g_variant_unref(reply);
        }
        return described;
    }

    // The applications on the bus, only that of `pid` when it is known.
    std::vector<Ref> applications(std::optional<int> pid) {
        std::vector<Ref> found;
        // The registry root's children are the applications. Given a pid, each costs one more
        // call, and one whose process cannot be told is left out because nothing never equals a
        // known pid.
        for (Ref& app : children({kRegistry, kRootPath}))
            if (!pid || pid_of(app.bus) == pid) found.push_back(std::move(app));
        return found;
    }

private:
    Clock::time_point m_deadline;
    // An owned reference, released in the destructor; null when the bus could not be reached.
    GDBusConnection* m_connection = nullptr;
};

}  // namespace

// Takes the first showing window that contains the point and describes the deepest element found
// in it; later windows are not asked.
std::optional<ScreenElement> accessible_at(Display* display, std::int32_t x, std::int32_t y, std::optional<int> pid,
                                           std::chrono::milliseconds limit) {
    Question question(display, limit);
    if (!question.usable()) return std::nullopt;
    for (const Ref& app : question.applications(pid))
        for (const Ref& window : question.children(app)) {
            // Once time is up every call fails and would read as "not showing", so the search ends
            // here instead of going through the remaining windows.
            if (question.late()) return std::nullopt;
            if (!question.has_state(window, ATSPI_STATE_SHOWING) || !question.contains(window, x, y)) continue;
            // Down to the deepest element that holds the point.
            Ref current = window;
            // Each answer becomes the next element to ask. The descent ends when nothing lies
            // deeper or an element names itself; the depth bound ends it when elements keep naming
            // one another.
            for (int depth = 0; depth < kAtPointDepth && !question.late(); ++depth) {
                auto inner = question.at_point(current, x, y);
                if (!inner || (inner->bus == current.bus && inner->path == current.path)) break;
                current = std::move(*inner);
            }
            // Time may have run out halfway down, with only an outer container reached. That would
            // describe the wrong element, so nothing is returned.
            if (question.late()) return std::nullopt;
            return question.describe(current);
        }
    return std::nullopt;
}

// Searches depth first below each active window and describes the first element that has the
// focus.
std::optional<ScreenElement> focused_accessible(Display* display, std::optional<int> pid,
                                                std::chrono::milliseconds limit) {
    Question question(display, limit);
    if (!question.usable()) return std::nullopt;
    // Shared by all windows of all applications, not renewed for each, so it bounds the whole
    // search.
    int budget = kFocusSearchBudget;
    for (const Ref& app : question.applications(pid))
        for (const Ref& window : question.children(app)) {
            if (!question.has_state(window, ATSPI_STATE_ACTIVE)) continue;
            // The window itself is the first candidate, so a window that holds the focus is found
            // too.
            std::vector<Ref> stack{window};
            while (!stack.empty() && budget-- > 0) {
                if (question.late()) return std::nullopt;
                Ref element = std::move(stack.back());
                stack.pop_back();
                if (question.has_state(element, ATSPI_STATE_FOCUSED)) return question.describe(element);
                // Nothing below a hidden element is searched, which saves calls and budget. The
                // focus test comes first, so a focused element counts even when it is not marked
                // as showing.
                if (!question.has_state(element, ATSPI_STATE_SHOWING)) continue;
                // The stack is taken from its end, so of children a, b and c, c and everything
                // below it is looked at first.
                for (Ref& child : question.children(element)) stack.push_back(std::move(child));
            }
        }
    return std::nullopt;
}

}  // namespace qv::x11
