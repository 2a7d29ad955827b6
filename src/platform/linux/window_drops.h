// Files dragged from other programs onto a window: the page never sees them;
// the shell reports them as window events instead.
#pragma once

#include "platform/shell.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace qv::gtk {

class DropTarget {
public:
    using Report = std::function<void(WindowEventKind kind, std::vector<std::filesystem::path> paths)>;

    // Reports DragEnter once when a file drag comes in, DragLeave when it goes
    // without a drop (or drops nothing local) and Drop with the local paths.
    // Drags that start inside the program stay the page's own. `report` may
    // destroy the widget and this target.
    DropTarget(GtkWidget* widget, Report report);
    ~DropTarget();
    DropTarget(const DropTarget&) = delete;
    DropTarget& operator=(const DropTarget&) = delete;

private:
    static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
    static void on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
    static gboolean on_leave_settled(gpointer self);
    static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
    static void on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                        guint info, guint time, gpointer self);
    bool is_file_drag_from_outside(GdkDragContext* context) const;

    GtkWidget* m_widget;
    Report m_report;
    GtkTargetList* m_uri_targets;
    bool m_inside = false;
    bool m_dropping = false;
    guint m_leave_source = 0;
};

// The local paths among `uris` (file:// addresses on this computer), in order.
[[nodiscard]] std::vector<std::filesystem::path> local_paths_from_uris(const char* const* uris);

}  // namespace qv::gtk
