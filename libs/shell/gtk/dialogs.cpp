// File dialogs through the desktop's own chooser (GtkFileChooserNative: a portal where there is one).
#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<FileDialogDone*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) {
      paths.emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  (*done)(std::move(paths));
  delete done;
  g_object_unref(dialog);
}
}  // namespace

void GtkApp::pick_files(FileDialog d, FileDialogDone done) {
  impl_->now_or_later([impl = impl_.get(), d = std::move(d), done = std::move(done)]() mutable {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (d.mode == FileDialog::Mode::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (d.mode == FileDialog::Mode::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    WindowState* parent = impl->find(d.window.empty() ? std::string_view("main") : std::string_view(d.window));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        d.title.empty() ? nullptr : d.title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, action, nullptr,
        nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, d.mode == FileDialog::Mode::OpenMany);
    if (!d.folder.empty()) gtk_file_chooser_set_current_folder(chooser, d.folder.c_str());
    if (d.mode == FileDialog::Mode::Save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!d.file_name.empty()) gtk_file_chooser_set_current_name(chooser, d.file_name.c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new FileDialogDone(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace zd::shell::gtk
