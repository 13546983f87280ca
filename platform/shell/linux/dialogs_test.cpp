// Message dialogs as the user sees them: title, text, button texts and what each button answers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/shell/dialogs.h"
#include "tests/support/services.h"

namespace brisko::shell {
namespace {

// Shared between the test body and answer_dialog through the timeout's data pointer: press goes
// in, the other fields come back filled. It lives on the test's stack, so message_dialog_blocking
// must not return before the timeout has removed itself.
struct Seen {
  std::string title;
  std::string text;
  std::vector<std::string> buttons;  // in the order they are laid out
  std::string press;                 // the button to press
  std::string default_button;        // the one Return presses
};

// Walks the widget tree depth first, so buttons come out in the order their containers list them.
// The walk stops at a button, which is itself a GTK container, and does not descend into its
// label.
void collect_buttons(GtkWidget* w, std::vector<GtkWidget*>& out) {
  if (GTK_IS_BUTTON(w)) {
    out.push_back(w);
    return;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* it = children; it != nullptr; it = it->next) {
      collect_buttons(GTK_WIDGET(it->data), out);
    }
    // Frees the list cells only; the child widgets belong to their container.
    g_list_free(children);
  }
}

// Finds the open message dialog, notes what it shows and presses one of its buttons.
gboolean answer_dialog(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GList* list = gtk_window_list_toplevels();
  GtkMessageDialog* dialog = nullptr;
  for (GList* it = list; it != nullptr; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      dialog = GTK_MESSAGE_DIALOG(it->data);
    }
  }
  g_list_free(list);
  // The dialog may not be on screen at the first tick, so the timeout keeps firing every 20 ms
  // until it is.
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  seen->text = text != nullptr ? text : "";
  g_free(text);
  GtkWidget* default_widget = gtk_window_get_default_widget(GTK_WINDOW(dialog));
  if (default_widget != nullptr && GTK_IS_BUTTON(default_widget)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(default_widget));
    seen->default_button = label != nullptr ? label : "";
  }
  std::vector<GtkWidget*> buttons;
  collect_buttons(GTK_WIDGET(dialog), buttons);
  GtkWidget* target = nullptr;
  for (GtkWidget* b : buttons) {
    const char* label = gtk_button_get_label(GTK_BUTTON(b));
    seen->buttons.push_back(label != nullptr ? label : "");
    if (label != nullptr && seen->press == label) target = b;
  }
  if (target != nullptr) {
    gtk_button_clicked(GTK_BUTTON(target));
  } else {
    // With an empty press no label matches, and the dialog gets the response a closed window
    // gives.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  }
  return G_SOURCE_REMOVE;
}

TEST(MessageDialog, OwnButtonTextsAnswerAsOkAndCancel) {
  BRISKO_REQUIRE_X11();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  MessageOptions o;
  o.kind = MessageKind::Warning;
  o.title = "确认退出";
  o.text = "正在录制中，退出应用将停止录制。是否继续退出？";
  o.buttons = Buttons::OkCancel;
  o.ok_label = "退出";
  o.cancel_label = "取消";
  struct Case {
    std::string press;  // empty: the dialog is closed without a button
    bool answer;
  };
  for (const Case& c : {Case{"退出", true}, Case{"取消", false}, Case{"", false}}) {
    SCOPED_TRACE(c.press);
    Seen seen;
    seen.press = c.press;
    // Armed before the blocking call, whose own main loop runs the timeout; afterwards nothing
    // could press the button.
    g_timeout_add(20, answer_dialog, &seen);
    EXPECT_EQ(message_dialog_blocking(o), c.answer);
    EXPECT_EQ(seen.title, "确认退出");
    EXPECT_EQ(seen.text, o.text);
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"取消", "退出"}));
    EXPECT_EQ(seen.default_button, "退出");
  }
  // Without own texts the toolkit's buttons stay.
  o.ok_label.clear();
  o.cancel_label.clear();
  Seen seen;
  g_timeout_add(20, answer_dialog, &seen);
  EXPECT_FALSE(message_dialog_blocking(o));
  // Only the count and the absence of the earlier text are checked, since the toolkit's texts
  // depend on the locale.
  EXPECT_EQ(seen.buttons.size(), 2u);
  EXPECT_EQ(std::find(seen.buttons.begin(), seen.buttons.end(), "退出"), seen.buttons.end());
}

}  // namespace
}  // namespace brisko::shell
