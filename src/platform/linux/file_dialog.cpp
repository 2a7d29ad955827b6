// The file and folder picker, through the desktop's own dialog where there is one.
#include "platform/linux/gtk_shell_impl.h"

namespace qv::gtk {

namespace {

using Picked = std::function<void(std::vector<std::filesystem::path>)>;

// Keeps the dialog alive while it is shown, since pick_files returns at once. It is made there and
// freed by on_response.
struct OpenDialog {
    GObjectRef<GtkFileChooserNative> dialog;
    Picked done;
};

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* item = files; item; item = item->next) {
        g_autofree char* path = g_file_get_path(G_FILE(item->data));
        // A chosen file with no local path, such as one on a remote mount, gives null and is left
        // out.
        if (path) paths.emplace_back(path);
    }
    // The caller owns both the list and a reference to each file in it.
    g_slist_free_full(files, g_object_unref);
    return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes the record back from the signal's raw pointer, so it is freed on every way out.
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    // The handler's data is about to be freed, so no later response may reach it.
    g_signal_handlers_disconnect_by_data(dialog, data);
    std::vector<std::filesystem::path> paths;
    // Any other response, such as cancel, leaves the list empty, and done still runs with it.
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    Picked done = std::move(open->done);
    // The dialog is still inside its own signal; let it go on a later pass.
    g_idle_add(
        [](gpointer object) {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(dialog));
    // Drops the record's reference before done runs; the idle call's own reference keeps the
    // dialog until then.
    open.reset();
    done(std::move(paths));
}

}  // namespace

void GtkShell::pick_files(const FileDialogOptions& options, Picked done) {
    ShellWindow* parent = options.parent_label.empty() ? nullptr : find_window(options.parent_label);
    const std::string title =
        !options.title.empty() ? options.title : options.folders ? "Choose a folder" : "Choose files";
    auto* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent ? parent->gtk_window() : nullptr,
        options.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    // Without a parent there is no window to block.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    auto* open = new OpenDialog{GObjectRef<GtkFileChooserNative>::adopt(dialog), std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qv::gtk
