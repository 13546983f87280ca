// GTK message dialogs and file choosers.
#include "platform/shell/dialogs.h"

#include <gtk/gtk.h>

#include "platform/shell/shell.h"

namespace brisko::shell {
namespace {

// Searches the toplevel windows for one whose role equals the label. Without a match the result is
// null and the dialog opens with no parent.
GtkWindow* parent_window(const std::string& label) {
  if (label.empty()) return nullptr;
  // The shell's GTK windows carry their label as the window role.
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = list; it != nullptr && found == nullptr; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    const char* role = gtk_window_get_role(w);
    if (role != nullptr && label == role) found = w;
  }
  // Frees only the list; the windows in it still belong to GTK.
  g_list_free(list);
  return found;
}

GtkWidget* build_message(const MessageOptions& o) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (o.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
  if (o.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
  // An Info message that offers a choice gets the question icon; warnings and errors keep theirs.
  if (o.buttons != Buttons::Ok) type = o.kind == MessageKind::Info ? GTK_MESSAGE_QUESTION : type;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (o.buttons == Buttons::OkCancel) buttons = GTK_BUTTONS_OK_CANCEL;
  if (o.buttons == Buttons::YesNo) buttons = GTK_BUTTONS_YES_NO;
  // One own label is enough to build all the buttons by hand. YesNo with only ok_label "Delete"
  // shows "_No" and "Delete"; the underscore marks the keyboard mnemonic.
  const bool own_labels = !o.ok_label.empty() || !o.cancel_label.empty();
  // The text goes in as an argument of "%s", so percent signs in it are shown and not read as a
  // format.
  GtkWidget* d =
      gtk_message_dialog_new(parent_window(o.parent_label), GTK_DIALOG_MODAL, type,
                             own_labels ? GTK_BUTTONS_NONE : buttons, "%s", o.text.c_str());
  if (own_labels) {
    // The same responses as the toolkit's buttons, under our texts.
    const bool yes_no = o.buttons == Buttons::YesNo;
    // With a single Ok button there is nothing to refuse, and cancel_label has no effect.
    if (o.buttons != Buttons::Ok) {
      const char* refuse =
          o.cancel_label.empty() ? (yes_no ? "_No" : "_Cancel") : o.cancel_label.c_str();
      gtk_dialog_add_button(GTK_DIALOG(d), refuse, yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
    }
    const char* confirm = o.ok_label.empty() ? (yes_no ? "_Yes" : "_OK") : o.ok_label.c_str();
    gtk_dialog_add_button(GTK_DIALOG(d), confirm, yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    // The confirming button is the default, as in the desktop's own confirmations.
    gtk_dialog_set_default_response(GTK_DIALOG(d), yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  }
  if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
  return d;
}

// Any other response, such as closing the window, counts as a refusal.
bool confirmed(int response) {
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ||
         response == GTK_RESPONSE_ACCEPT;
}

// Takes over the heap-allocated callback from message_dialog. Destroying the dialog first means
// the callback runs with it already gone, and no second response can arrive after the delete.
void on_message_response(GtkDialog* d, int response, gpointer data) {
  auto* done = static_cast<std::function<void(bool)>*>(data);
  gtk_widget_destroy(GTK_WIDGET(d));
  if (*done) (*done)(confirmed(response));
  delete done;
}

void on_file_response(GtkDialog* d, int response, gpointer data) {
  auto* done = static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(data);
  std::optional<std::vector<std::string>> paths;
  // Without acceptance paths stays nullopt, which tells the caller that the user cancelled.
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    // Must be read before the dialog is destroyed. The list and each name in it belong to the
    // caller, so every string is copied and freed, then the list.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    for (GSList* it = files; it != nullptr; it = it->next) {
      paths->emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(GTK_WIDGET(d));
  if (*done) (*done)(std::move(paths));
  delete done;
}

}  // namespace

void message_dialog(MessageOptions options, std::function<void(bool)> done) {
  // The options move into the posted task, since the caller returns before the dialog is built.
  // The lambda is mutable so that done can be moved out again.
  post([o = std::move(options), done = std::move(done)]() mutable {
    GtkWidget* d = build_message(o);
    // GTK passes only a plain pointer to the handler, so the callback goes on the heap;
    // on_message_response deletes it.
    g_signal_connect(d, "response", G_CALLBACK(on_message_response),
                     new std::function<void(bool)>(std::move(done)));
    gtk_widget_show(d);
  });
}

bool message_dialog_blocking(const MessageOptions& options) {
  GtkWidget* d = build_message(options);
  // Runs a nested main loop until the user answers, so other events are still handled during the
  // wait and may call back into the program.
  const int response = gtk_dialog_run(GTK_DIALOG(d));
  // gtk_dialog_run leaves the dialog alive, so it is destroyed here.
  gtk_widget_destroy(d);
  return confirmed(response);
}

void file_dialog(FileDialogOptions options,
                 std::function<void(std::optional<std::vector<std::string>>)> done) {
  post([o = std::move(options), done = std::move(done)]() mutable {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (o.kind == FileDialogKind::OpenFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (o.kind == FileDialogKind::Save) {
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
    }
    GtkWidget* d = gtk_file_chooser_dialog_new(o.title.c_str(), parent_window(o.parent_label),
                                               action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                               GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(d);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    // GTK does not allow selecting several files in save mode, so multiple is ignored there.
    gtk_file_chooser_set_select_multiple(chooser, o.multiple && o.kind != FileDialogKind::Save);
    if (o.kind == FileDialogKind::Save)
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!o.default_path.empty()) {
      // An existing folder is opened as it is. For Save, a path such as /home/me/clip.mp4 is split
      // into the folder /home/me and the suggested name clip.mp4; the other kinds preselect the
      // file.
      if (g_file_test(o.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
      } else if (o.kind == FileDialogKind::Save) {
        gchar* dir = g_path_get_dirname(o.default_path.c_str());
        gchar* base = g_path_get_basename(o.default_path.c_str());
        // If the folder does not exist, only the name is suggested and the chooser keeps its own
        // starting folder.
        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
      }
    }
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // "mp4" becomes the pattern "*.mp4"; a file matching one of the patterns passes the
        // filter.
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      }
      // The chooser takes ownership of the filter, so it is not released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // The same hand-over as for messages: on_file_response deletes the callback after its single
    // call.
    g_signal_connect(
        d, "response", G_CALLBACK(on_file_response),
        new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done)));
    gtk_widget_show(d);
  });
}

}  // namespace brisko::shell
