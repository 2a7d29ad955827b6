#include "platform/linux/window_drops.h"

#include <string_view>

namespace qv::gtk {

DropTarget::DropTarget(GtkWidget* widget, Report report)
    : m_widget(widget), m_report(std::move(report)), m_uri_targets(gtk_target_list_new(nullptr, 0)) {
    gtk_target_list_add_uri_targets(m_uri_targets, 0);
    // The web view is a drag destination of its own already; make sure its
    // targets include file lists.
    if (!gtk_drag_dest_get_target_list(widget)) gtk_drag_dest_set(widget, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(widget);
    // Connected before the view's own class handlers, which they keep from
    // running for outside file drags.
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), this);
}

DropTarget::~DropTarget() {
    g_signal_handlers_disconnect_by_data(m_widget, this);
    if (m_leave_source) g_source_remove(m_leave_source);
    gtk_target_list_unref(m_uri_targets);
}

bool DropTarget::is_file_drag_from_outside(GdkDragContext* context) const {
    return gtk_drag_get_source_widget(context) == nullptr &&
           gtk_drag_dest_find_target(m_widget, context, m_uri_targets) != GDK_NONE;
}

gboolean DropTarget::on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto& self = *static_cast<DropTarget*>(data);
    if (!self.m_inside && !self.is_file_drag_from_outside(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    if (self.m_leave_source) {
        // Left and came back within one pass of the loop: still the same visit.
        g_source_remove(self.m_leave_source);
        self.m_leave_source = 0;
    }
    if (self.m_inside) return TRUE;
    self.m_inside = true;
    self.m_report(WindowEventKind::DragEnter, {});
    return TRUE;
}

void DropTarget::on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto& self = *static_cast<DropTarget*>(data);
    if (!self.m_inside) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also sends a leave right before every drop; a drop that follows in
    // the same pass of the loop cancels this leave.
    if (!self.m_leave_source) self.m_leave_source = g_idle_add(on_leave_settled, data);
}

gboolean DropTarget::on_leave_settled(gpointer data) {
    auto& self = *static_cast<DropTarget*>(data);
    self.m_leave_source = 0;
    if (self.m_dropping || !self.m_inside) return G_SOURCE_REMOVE;
    self.m_inside = false;
    self.m_report(WindowEventKind::DragLeave, {});
    return G_SOURCE_REMOVE;
}

gboolean DropTarget::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto& self = *static_cast<DropTarget*>(data);
    if (!self.m_inside && !self.is_file_drag_from_outside(context)) return FALSE;
    self.m_inside = true;
    self.m_dropping = true;
    gtk_drag_get_data(widget, context, gtk_drag_dest_find_target(widget, context, self.m_uri_targets), time);
    return TRUE;
}

void DropTarget::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                         guint, guint time, gpointer data) {
    auto& self = *static_cast<DropTarget*>(data);
    if (!self.m_dropping) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    self.m_dropping = false;
    self.m_inside = false;
    g_auto(GStrv) uris = gtk_selection_data_get_uris(selection);
    std::vector<std::filesystem::path> paths = local_paths_from_uris(uris);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty()) self.m_report(WindowEventKind::DragLeave, {});
    else self.m_report(WindowEventKind::Drop, std::move(paths));
}

std::vector<std::filesystem::path> local_paths_from_uris(const char* const* uris) {
    std::vector<std::filesystem::path> paths;
    for (; uris && *uris; ++uris) {
        g_autofree char* host = nullptr;
        g_autofree char* path = g_filename_from_uri(*uris, &host, nullptr);
        // A file on another computer (file://server/...) is not a local path.
        if (path && (!host || std::string_view(host) == "localhost")) paths.emplace_back(path);
    }
    return paths;
}

}  // namespace qv::gtk
