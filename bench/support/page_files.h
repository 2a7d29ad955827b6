// The program's embedded page files served to a bare WebKitGTK view under the
// program's own scheme, for benchmarks that measure the pages themselves.
#pragma once

#include "platform/pages.h"

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

namespace qv::bench {

inline void serve_page(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    auto page = qv::find_page(path);
    if (!page) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    std::string type(page->content_type.substr(0, page->content_type.find(';')));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->bytes.size()), type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The same tweak the program's shell makes on machines without a GPU.
inline void use_software_rendering_without_a_gpu() {
    bool render_node = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        render_node = render_node || entry.path().filename().string().starts_with("renderD");
    if (!render_node) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

// The default context with the program's scheme, which serves index.html and the rest.
inline WebKitWebContext* page_files_context() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "quorvane", serve_page, nullptr, nullptr);
    return context;
}

}  // namespace qv::bench
