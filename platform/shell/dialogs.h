// File and message dialogs of the desktop, modal over one of the application's windows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisko::shell {

enum class MessageKind { Info, Warning, Error };
enum class Buttons { Ok, OkCancel, YesNo };

struct MessageOptions {
  std::string parent_label;  // window to sit over; empty or unknown: no parent
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  Buttons buttons = Buttons::Ok;
  // Own texts for the confirming and the refusing button; empty: the toolkit's.
  std::string ok_label;
  std::string cancel_label;
};

// Shows the dialog without blocking; `done` runs on the main thread with true when the user
// chose Ok or Yes. Callable from any thread.
void message_dialog(MessageOptions options, std::function<void(bool confirmed)> done);

// Main thread only: shows the dialog and waits for the answer (the page's alert and confirm).
bool message_dialog_blocking(const MessageOptions& options);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "mp4"
};

enum class FileDialogKind { OpenFile, OpenFolder, Save };

struct FileDialogOptions {
  std::string parent_label;
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::string title;
  std::string default_path;  // folder to start in, or a file name for Save
  bool multiple = false;
  std::vector<FileFilter> filters;
};

// Shows a file chooser without blocking; `done` runs on the main thread with the chosen paths,
// or nullopt when the user cancelled. Callable from any thread.
void file_dialog(FileDialogOptions options,
                 std::function<void(std::optional<std::vector<std::string>> paths)> done);

}  // namespace brisko::shell
