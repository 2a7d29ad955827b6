// The X11 capture platform: one connection of its own, used by one caller
// at a time; the monitor under the pointer from RandR, its pixels through
// MIT-SHM when the server can share memory with us, else over the wire.
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_backend.h"
#include "platform/linux/x11_session.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>

namespace qv {

namespace {

constexpr std::string_view kWayland =
    "Pemmo needs an X11 session to see the screen, and this is a Wayland session. Log in to an X11 session (such "
    "as \"GNOME on Xorg\"), then try again.";
constexpr std::string_view kNoDisplay = "Pemmo needs an X11 session to see the screen, and there is no X display here.";

std::string not_seen(std::string_view why) { return "The screen could not be seen: " + std::string(why); }

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

std::optional<std::pair<int, int>> pointer_on(Display* display, Window root) {
    Window root_back = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // False: the pointer is on another screen of this display.
    if (!XQueryPointer(display, root, &root_back, &child, &root_x, &root_y, &x, &y, &mask)) return std::nullopt;
    return std::pair(root_x, root_y);
}

// The RandR monitors, active ones only; none without RandR 1.5.
std::vector<std::pair<Area, bool>> monitors_of(Display* display, Window root) {
    std::vector<std::pair<Area, bool>> found;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
        (major == 1 && minor < 5) || major < 1)
        return found;
    x11::ErrorTrap trap(display);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    if (trap.failure() || !monitors) return found;
    for (int i = 0; i < count; ++i)
        found.emplace_back(Area{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height},
                           monitors[i].primary != 0);
    XRRFreeMonitors(monitors);
    return found;
}

// The monitor under the pointer, else the primary one, else the first,
// else the whole root; always inside the root window.
Area area_under_pointer(Display* display, Window root) {
    const Area whole{0, 0, DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
    const auto monitors = monitors_of(display, root);
    const auto pointer = pointer_on(display, root);
    const std::pair<Area, bool>* chosen = nullptr;
    if (pointer)
        for (const auto& monitor : monitors)
            if (monitor.first.contains(pointer->first, pointer->second)) {
                chosen = &monitor;
                break;
            }
    if (!chosen)
        for (const auto& monitor : monitors)
            if (monitor.second) {
                chosen = &monitor;
                break;
            }
    if (!chosen && !monitors.empty()) chosen = &monitors.front();
    if (!chosen) return whole;
    Area area = chosen->first;
    const int left = std::max(area.x, 0), top = std::max(area.y, 0);
    const int right = std::min(area.x + area.width, whole.width), bottom = std::min(area.y + area.height, whole.height);
    if (right <= left || bottom <= top) return whole;
    return Area{left, top, right - left, bottom - top};
}

struct Channel {
    unsigned long mask = 0;
    int shift = 0;
    unsigned long top = 0;  // the largest value the channel holds

    explicit Channel(unsigned long m) : mask(m), shift(m ? std::countr_zero(m) : 0), top(m ? m >> shift : 0) {}
    std::uint8_t read(unsigned long pixel) const {
        const unsigned long value = (pixel & mask) >> shift;
        return static_cast<std::uint8_t>(top == 255 ? value : (value * 255 + top / 2) / top);
    }
};

// The pixels of a ZPixmap image of a TrueColor visual, in RGBA.
std::expected<RgbaImage, std::string> to_rgba(const XImage& image, const Visual& visual) {
    const Channel red(visual.red_mask), green(visual.green_mask), blue(visual.blue_mask);
    if (!red.top || !green.top || !blue.top) return std::unexpected(not_seen("the display's colours have no masks"));
    const int bytes = image.bits_per_pixel / 8;
    if (image.bits_per_pixel % 8 != 0 || bytes < 2 || bytes > 4)
        return std::unexpected(not_seen("the display uses " + std::to_string(image.bits_per_pixel) +
                                        " bits a pixel, which cannot be read"));
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(image.width);
    out.height = static_cast<std::uint32_t>(image.height);
    out.pixels.resize(std::size_t(out.width) * out.height * 4);
    const bool lsb = image.byte_order == LSBFirst;
    // The common case, four bytes a pixel with eight bits a channel, by byte offsets.
    const bool bytewise = bytes == 4 && red.top == 255 && green.top == 255 && blue.top == 255 && red.shift % 8 == 0 &&
                          green.shift % 8 == 0 && blue.shift % 8 == 0;
    auto offset = [&](const Channel& channel) { return lsb ? channel.shift / 8 : 3 - channel.shift / 8; };
    const int r_at = offset(red), g_at = offset(green), b_at = offset(blue);
    std::uint8_t* target = out.pixels.data();
    // The usual X server on this machine's byte order: one word a pixel, red and blue change places.
    const bool native_bgrx = bytewise && lsb && std::endian::native == std::endian::little && r_at == 2 &&
                             g_at == 1 && b_at == 0;
    for (int y = 0; y < image.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(image.data) + std::size_t(y) * image.bytes_per_line;
        if (native_bgrx) {
            for (int x = 0; x < image.width; ++x, row += 4, target += 4) {
                std::uint32_t pixel;
                std::memcpy(&pixel, row, 4);
                pixel = ((pixel >> 16) & 0xFFu) | (pixel & 0xFF00u) | ((pixel & 0xFFu) << 16) | 0xFF000000u;
                std::memcpy(target, &pixel, 4);
            }
            continue;
        }
        if (bytewise) {
            for (int x = 0; x < image.width; ++x, row += 4, target += 4) {
                target[0] = row[r_at];
                target[1] = row[g_at];
                target[2] = row[b_at];
                target[3] = 255;
            }
            continue;
        }
        for (int x = 0; x < image.width; ++x, row += bytes, target += 4) {
            unsigned long pixel = 0;
            for (int i = 0; i < bytes; ++i)
                pixel |= static_cast<unsigned long>(row[i]) << (8 * (lsb ? i : bytes - 1 - i));
            target[0] = red.read(pixel);
            target[1] = green.read(pixel);
            target[2] = blue.read(pixel);
            target[3] = 255;
        }
    }
    return out;
}

// An XImage that gives back its shared memory and its data on every way out.
class SharedImage {
public:
    SharedImage(Display* display, Visual* visual, int depth, const Area& area)
        : m_display(display), m_visual(visual), m_depth(depth), m_width(area.width), m_height(area.height) {
        m_image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &m_info,
                                  static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
        if (!m_image) return;
        // Only our user may read the segment: it holds the screen.
        m_info.shmid = shmget(IPC_PRIVATE, std::size_t(m_image->bytes_per_line) * m_image->height, IPC_CREAT | 0600);
        if (m_info.shmid < 0) return;
        void* memory = shmat(m_info.shmid, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            shmctl(m_info.shmid, IPC_RMID, nullptr);
            m_info.shmid = -1;
            return;
        }
        m_info.shmaddr = m_image->data = static_cast<char*>(memory);
        m_info.readOnly = False;
        x11::ErrorTrap trap(display);
        const bool attached = XShmAttach(display, &m_info) && !trap.failure();
        // Marked for removal at once (the server has it now), so that it goes even if we do not.
        shmctl(m_info.shmid, IPC_RMID, nullptr);
        m_attached = attached;
    }
    ~SharedImage() {
        if (m_attached) {
            XShmDetach(m_display, &m_info);
            XSync(m_display, False);
        }
        if (m_info.shmaddr) shmdt(m_info.shmaddr);
        if (m_image) {
            m_image->data = nullptr;
            XDestroyImage(m_image);
        }
    }
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    // Null when the server could not share memory with us (another machine, another namespace).
    XImage* image() const { return m_attached ? m_image : nullptr; }
    bool fits(const Visual* visual, int depth, const Area& area) const {
        return visual == m_visual && depth == m_depth && area.width == m_width && area.height == m_height;
    }

private:
    Display* m_display;
    const Visual* m_visual;
    int m_depth, m_width, m_height;
    XShmSegmentInfo m_info{};
    XImage* m_image = nullptr;
    bool m_attached = false;
};

struct ImageOwner {
    XImage* image;
    ~ImageOwner() {
        if (image) XDestroyImage(image);
    }
};

// The segment of the last picture is kept for the next one of the same
// size; `shared_refused` remembers a server that cannot share memory.
std::expected<RgbaImage, std::string> grab(Display* display, Window root, const Area& area,
                                           std::unique_ptr<SharedImage>& shared, bool& shared_refused) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, root, &attributes) || !attributes.visual)
        return std::unexpected(not_seen("the X server did not describe the screen"));
    Visual* visual = attributes.visual;
    if (visual->c_class != TrueColor) return std::unexpected(not_seen("the display's colours are not TrueColor"));
    if (!shared_refused && XShmQueryExtension(display)) {
        if (!shared || !shared->fits(visual, attributes.depth, area)) {
            shared.reset();
            shared = std::make_unique<SharedImage>(display, visual, attributes.depth, area);
        }
        if (XImage* image = shared->image()) {
            x11::ErrorTrap trap(display);
            if (XShmGetImage(display, root, image, area.x, area.y, AllPlanes) && !trap.failure())
                return to_rgba(*image, *visual);
        } else {
            shared_refused = true;
        }
        shared.reset();
    }
    x11::ErrorTrap trap(display);
    ImageOwner owner{XGetImage(display, root, area.x, area.y, static_cast<unsigned>(area.width),
                               static_cast<unsigned>(area.height), AllPlanes, ZPixmap)};
    if (auto failure = trap.failure()) return std::unexpected(not_seen(*failure));
    if (!owner.image) return std::unexpected(not_seen("the X server sent no picture"));
    return to_rgba(*owner.image, *visual);
}

DisplayBounds bounds_of(const Area& area) {
    return DisplayBounds{area.x, area.y, static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)};
}

class X11Capture final : public CapturePlatform {
public:
    explicit X11Capture(std::string display) : m_name(std::move(display)) {}
    ~X11Capture() override {
        m_shared.reset();
        x11::close_display(m_display);
    }

    std::optional<std::string> unavailable() override {
        std::scoped_lock lock(m_mutex);
        return refusal();
    }

    // The cover is taken before this connection's lock: it waits for the
    // main thread, which never waits for this lock.
    std::expected<ScreenCapture, std::string> capture_screen() override {
        std::expected<ScreenCapture, std::string> taken = std::unexpected(not_seen("the picture was not taken"));
        run_covered([&] {
            std::scoped_lock lock(m_mutex);
            if (auto refused = refusal()) {
                taken = std::unexpected(*refused);
                return;
            }
            const Window root = DefaultRootWindow(m_display);
            const Area area = area_under_pointer(m_display, root);
            auto picture = grab(m_display, root, area, m_shared, m_shared_refused);
            if (!picture) taken = std::unexpected(picture.error());
            else taken = ScreenCapture{std::move(*picture), bounds_of(area)};
        });
        return taken;
    }

    std::expected<DisplayBounds, std::string> display_under_pointer() override {
        std::scoped_lock lock(m_mutex);
        if (auto refused = refusal()) return std::unexpected(*refused);
        return bounds_of(area_under_pointer(m_display, DefaultRootWindow(m_display)));
    }

private:
    // Under the lock; opens the connection when it is not open yet.
    std::optional<std::string> refusal() {
        auto problem = x11::session_problem([this] {
            if (!m_display) m_display = x11::open_display(m_name);
            return m_display;
        });
        if (!problem) return std::nullopt;
        return std::string(*problem == x11::SessionProblem::Wayland ? kWayland : kNoDisplay);
    }

    std::string m_name;
    std::mutex m_mutex;
    Display* m_display = nullptr;
    std::unique_ptr<SharedImage> m_shared;
    bool m_shared_refused = false;
};

}  // namespace

std::shared_ptr<CapturePlatform> make_x11_capture_platform(std::string display) {
    return std::make_shared<X11Capture>(std::move(display));
}

}  // namespace qv
