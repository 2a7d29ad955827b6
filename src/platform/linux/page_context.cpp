#include "platform/linux/page_context.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace qv::gtk {

namespace {

// Without a GPU render node (Xvfb in CI, containers, some virtual machines)
// WebKit's DMA-BUF renderer has nothing to draw with; the shared-memory path
// draws the same pages. Machines with a GPU keep WebKit's defaults.
struct EnvironmentDefault {
    const char* name;
    const char* value;
};
constexpr EnvironmentDefault kWithoutGpu[] = {
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
};
constexpr const char* kRenderNodeFolder = "/dev/dri";
constexpr std::string_view kRenderNodePrefix = "renderD";

bool has_render_node() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kRenderNodeFolder, error))
        if (entry.path().filename().string().starts_with(kRenderNodePrefix)) return true;
    return false;
}

constexpr mode_t kPrivateFolderMode = 0700;

// GTK reads this once at its start and loads the named theme variant in place of the
// desktop's theme: one theme parsed rather than the light one and then the dark one above it.
// WebKit takes a dark variant asked for here as the system's colour scheme, so it is set only
// around GTK's start, before any web process or other child.
constexpr const char* kThemeVariable = "GTK_THEME";
constexpr const char* kDefaultTheme = "Adwaita";
// The theme whose dark variant GTK was asked for, until the look is settled.
std::optional<std::string> s_asked_theme;

// The dark variant of the desktop's own theme, laid just above it (GTK keeps the theme at the
// settings level); the user's own gtk.css still wins. It replaces the one laid before.
// `gtk-application-prefer-dark-theme` would do the same, but WebKit reads it as the system's
// colour scheme, and the pages ask that for the light desktop's icon.
void lay_dark_variant_above(GdkScreen* screen, const gchar* theme) {
    static GtkCssProvider* laid = nullptr;  // GTK's own, kept for the process
    if (laid) gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(laid));
    laid = gtk_css_provider_get_named(theme ? theme : kDefaultTheme, "dark");
    if (laid)
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(laid), GTK_STYLE_PROVIDER_PRIORITY_SETTINGS + 1);
}

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
    g_autoptr(GError) error = g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                                          "The page %s is not part of the program.", uri);
    webkit_uri_scheme_request_finish_error(request, error);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const auto& lookup = *static_cast<const PageLookup*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_own_page_address(uri)) return finish_not_found(request, uri);
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    std::optional<PageFile> page = lookup(g_uri_get_path(parsed));
    if (!page) return finish_not_found(request, uri);

    g_autoptr(GBytes) bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->bytes.size()));
    webkit_uri_scheme_response_set_status(response, SOUP_STATUS_OK, nullptr);
    // With its charset, so a page without a meta charset still reads as UTF-8.
    webkit_uri_scheme_response_set_content_type(response, std::string(page->content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void free_lookup(gpointer data) { delete static_cast<PageLookup*>(data); }

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || ::chmod(folder.c_str(), kPrivateFolderMode) != 0)
        return std::unexpected("Could not make the web data folder " + folder.string() + ".");
    return {};
}

}  // namespace

void ask_gtk_for_the_dark_theme(const std::string& program) {
    // The user's own choice stays GTK's; a later shell of this process finds GTK started.
    if (std::getenv(kThemeVariable) || gdk_display_get_default()) return;
    // GTK names the display's windows after the program once the display opens, as
    // GApplication would have named it.
    if (!g_get_prgname()) {
        g_autofree gchar* name = g_path_get_basename(program.c_str());
        g_set_prgname(name);
    }
    if (!gdk_init_check(nullptr, nullptr)) return;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    // The desktop's own theme as the display announces it; GTK's settings may still name another.
    std::string theme = kDefaultTheme;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_STRING);
    if (gdk_screen_get_setting(screen, "gtk-theme-name", &value) && g_value_get_string(&value))
        theme = g_value_get_string(&value);
    g_value_unset(&value);
    ::setenv(kThemeVariable, (theme + ":dark").c_str(), /*overwrite=*/1);
    s_asked_theme = std::move(theme);
}

void take_back_the_dark_theme_request() {
    if (s_asked_theme) ::unsetenv(kThemeVariable);
}

void give_gtk_windows_the_dark_look() {
    GdkScreen* screen = gdk_screen_get_default();
    GtkSettings* settings = gtk_settings_get_default();
    if (!screen || !settings) return;
    g_autofree gchar* theme = nullptr;
    g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    bool started_dark = false;
    if (const auto asked = std::exchange(s_asked_theme, std::nullopt)) {
        started_dark = theme && *asked == theme;
        // GTK's settings name another theme than the display did: GTK loads that theme itself
        // again, as without the request, and its dark variant goes above it.
        if (!started_dark) g_object_notify(G_OBJECT(settings), "gtk-theme-name");
    }
    if (!started_dark) lay_dark_variant_above(screen, theme);
    // GTK loads a theme the desktop changes to later in its light variant.
    static bool following = false;
    if (std::exchange(following, true)) return;
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(+[](GtkSettings* changed, GParamSpec*, gpointer) {
                         g_autofree gchar* name = nullptr;
                         g_object_get(changed, "gtk-theme-name", &name, nullptr);
                         if (GdkScreen* shown = gdk_screen_get_default()) lay_dark_variant_above(shown, name);
                     }),
                     nullptr);
}

void prepare_webkit_environment() {
    if (has_render_node()) return;
    for (const auto& variable : kWithoutGpu) ::setenv(variable.name, variable.value, /*overwrite=*/0);
}

std::expected<GObjectRef<WebKitWebContext>, std::string> make_page_context(
    const std::optional<std::filesystem::path>& data_folder, PageLookup lookup) {
    GObjectRef<WebKitWebsiteDataManager> data;
    if (data_folder) {
        const std::filesystem::path cache = *data_folder / "cache";
        if (auto made = make_private_folder(*data_folder); !made) return std::unexpected(made.error());
        if (auto made = make_private_folder(cache); !made) return std::unexpected(made.error());
        data = GObjectRef<WebKitWebsiteDataManager>::adopt(
            webkit_website_data_manager_new("base-data-directory", data_folder->c_str(), "base-cache-directory",
                                            cache.c_str(), nullptr));
    } else {
        data = GObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    }
    auto context = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    // The program's pages are its own files: a secure origin (so storage and
    // the other secure-context features work) that keeps a normal origin
    // (not "local", which would share one origin with every file).
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    const std::string scheme(kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), serve_page, new PageLookup(std::move(lookup)),
                                           free_lookup);
    // The document viewer's cache keeps nothing that is not in use, so every
    // script the preload scanner fetched was fetched again when the parser
    // reached it: the main page's start took twice its requests.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    return context;
}

bool is_own_page_address(std::string_view address) {
    g_autoptr(GUri) parsed = g_uri_parse(std::string(address).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* host = g_uri_get_host(parsed);
    // Our pages never carry a port or a user name; an address with one is
    // somebody else's origin dressed up as ours.
    return std::string_view(g_uri_get_scheme(parsed)) == kPageScheme && host && std::string_view(host) == kPageHost &&
           g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
}

std::string own_page_address(std::string_view page) {
    while (page.starts_with('/')) page.remove_prefix(1);
    std::string address(kPageScheme);
    address += "://";
    address += kPageHost;
    address += '/';
    address += page;
    return address;
}

}  // namespace qv::gtk
