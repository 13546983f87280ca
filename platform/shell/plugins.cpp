// The shell's own commands. Each facility answers "plugin:<facility>|<command>" with a JSON
// object of camel-case arguments, like the application's commands.
#include "platform/shell/plugins.h"

#include <functional>
#include <map>
#include <string>

#include <thread>

#include "foundation/ipc/arguments.h"
#include "foundation/threads.h"
#include "platform/shell/autostart.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/fs_scope.h"
#include "platform/shell/global_shortcuts.h"
#include "platform/shell/opener.h"
#include "platform/shell/updater.h"
#include "platform/shell/window_state.h"

namespace brisko::shell {
namespace {

using json = nlohmann::json;
// The facilities read their arguments as the command table does, in the shell's wording.
using Args = ipc::Arguments;
// `command` is the full name with its "plugin:" prefix, as handle_plugin and the background
// handlers pass it on.
Args arguments(const json& args, std::string_view command) {
  return Args(args, command, ipc::ArgumentStyle::Shell);
}
using Handler = std::function<void(Invocation&, const Args&)>;

// A handler whose answer is ready at once.
Handler sync(std::function<Result<json>(Invocation&, const Args&)> f) {
  // `f` runs on the calling thread and the reply is settled before the handler returns, so work
  // placed here holds up that thread until it ends.
  return [f = std::move(f)](Invocation& inv, const Args& a) { inv.reply.settle(f(inv, a)); };
}

// Gives a command without a result a JSON null as its success value, so that it fits the
// Result<json> the handlers return.
Result<json> done(const Result<void>& r) {
  if (!r) return fail(r.error());
  return json(nullptr);
}

// Blocking work (network, large files) runs on a thread of its own; the reply is thread-safe.
Handler background(std::function<Result<json>(const json& args, const std::string& command)> f) {
  // The Args parameter is ignored on purpose: it is a local of handle_plugin and may be gone
  // before the thread reads it. The thread gets its own copies of the JSON and the command name,
  // and `f` builds a new Args from them.
  return [f = std::move(f)](Invocation& inv, const Args&) {
    // `f` is copied, not moved, because the handler stays in the table for later calls. Reply is
    // move-only, so it is put behind a shared_ptr, which keeps the closure copyable. After this
    // statement inv.reply is moved from and must not be used.
    threads::start("plugin-call", [f, args = inv.args, command = inv.command,
                                   reply = std::make_shared<Reply>(std::move(inv.reply))] {
      reply->settle(f(args, command));
    }).detach();
  };
}

// Calls `f` before returning, which is why callers may pass lambdas that capture their locals by
// reference. A missing or mistyped path answers with the error and `f` is not called.
Result<json> path_op(const Args& a, const std::function<Result<json>(const std::string&)>& f) {
  auto path = a.required<std::string>("path");
  if (!path) return fail(path.error());
  return f(*path);
}

// The window a window command is for: `label` when given, else the calling window.
Result<std::string> target_window(Invocation& inv, const Args& a) {
  // A label that cannot be read is an error, not a reason to fall back to the calling window, so a
  // bad argument does not act on the wrong window. An empty string counts as given and is passed
  // on as it is.
  auto label = a.optional<std::string>("label");
  if (!label) return fail(label.error());
  return label->value_or(inv.window_label);
}

// Fits the window functions that take a label and nothing else; their failure becomes the
// command's error, their success a null.
Handler window_op(Result<void> (*op)(std::string_view)) {
  return sync([op](Invocation& inv, const Args& a) -> Result<json> {
    auto label = target_window(inv, a);
    if (!label) return fail(label.error());
    return done(op(*label));
  });
}

// A window command that takes two integers (a size, a position); the first bad argument answers.
Handler window_pair_op(Result<void> (*op)(std::string_view, int, int), const char* first,
                       const char* second) {
  // `first` and `second` are captured as bare pointers and the handler lives in a static table, so
  // pass string literals. All three values are read before any is checked, and the checks set the
  // priority: with a bad width and a bad height, the width is reported.
  return sync([op, first, second](Invocation& inv, const Args& a) -> Result<json> {
    auto label = target_window(inv, a);
    auto one = a.required<int>(first);
    auto two = a.required<int>(second);
    if (!label) return fail(label.error());
    if (!one) return fail(one.error());
    if (!two) return fail(two.error());
    return done(op(*label, *one, *two));
  });
}

// The match is exact, and any other word, "info" or "Warning" included, gives Info instead of an
// error.
MessageKind message_kind(const std::string& kind) {
  if (kind == "warning") return MessageKind::Warning;
  if (kind == "error") return MessageKind::Error;
  return MessageKind::Info;
}

// Answers later, from the dialog's callback, so it cannot use `sync`. Bad arguments are answered
// at once and no dialog opens.
Handler message(Buttons buttons) {
  return [buttons](Invocation& inv, const Args& a) {
    auto text = a.required<std::string>("message");
    auto title = a.optional<std::string>("title");
    auto kind = a.optional<std::string>("kind");
    if (!text || !title || !kind) {
      // One error is sent even when several arguments are bad, in the order message, title, kind.
      inv.reply.error(!text ? text.error() : !title ? title.error() : kind.error());
      return;
    }
    MessageOptions o{inv.window_label, title->value_or(""), *text,
                     message_kind(kind->value_or("info")), buttons};
    // The callback is stored in a std::function, which needs a copyable callable; the shared_ptr
    // provides that for the move-only Reply and keeps it alive until the user has chosen.
    auto reply = std::make_shared<Reply>(std::move(inv.reply));
    message_dialog(std::move(o), [reply, buttons](bool yes) {
      // A plain message has nothing to choose, so it answers null; the ask and confirm dialogs
      // answer true or false.
      reply->ok(buttons == Buttons::Ok ? json(nullptr) : json(yes));
    });
  };
}

// Checks the shape of the whole list by hand and gives up at the first bad entry, so a caller gets
// either every filter or an error, never a partial list.
Result<std::vector<FileFilter>> read_filters(const Args& a) {
  std::vector<FileFilter> out;
  auto filters = a.optional<json>("filters");
  if (!filters) return fail(filters.error());
  // No filters, or an explicit null, is valid and gives an empty list.
  if (!*filters || (*filters)->is_null()) return out;
  if (!(*filters)->is_array()) return a.invalid("filters", "expected an array");
  for (const auto& f : **filters) {
    // is_object has to be tested first, since json::value throws on anything but an object. The
    // null default makes a missing name or extensions fail its type test in the same way as one of
    // the wrong type.
    if (!f.is_object() || !f.value("name", json()).is_string() ||
        !f.value("extensions", json()).is_array()) {
      return a.invalid("filters", "expected a list of {name, extensions}");
    }
    // `f` is const, and operator[] on a const object requires the key to exist; the test above
    // guarantees that.
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return a.invalid("filters", "expected a list of {name, extensions}");
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Serves both the open and the save dialog. As with `message`, the reply is handed to the dialog's
// callback and the handler returns before the user has answered.
Handler file(bool save) {
  return [save](Invocation& inv, const Args& a) {
    auto title = a.optional<std::string>("title");
    auto path = a.optional<std::string>("defaultPath");
    auto directory = a.optional<bool>("directory");
    auto multiple = a.optional<bool>("multiple");
    auto filters = read_filters(a);
    // Each entry is null for an argument that was read well, else points at its error. The first
    // non-null one is answered, so the order of the list is the order of priority. The pointers
    // stay valid because the results are locals of this handler.
    for (const std::string* e :
         {title ? nullptr : &title.error(), path ? nullptr : &path.error(),
          directory ? nullptr : &directory.error(), multiple ? nullptr : &multiple.error(),
          filters ? nullptr : &filters.error()}) {
      if (e != nullptr) {
        inv.reply.error(*e);
        return;
      }
    }
    FileDialogOptions o;
    o.parent_label = inv.window_label;
    // `directory` has no influence on a save dialog; for an open dialog it picks folders instead
    // of files.
    o.kind =
        save ? FileDialogKind::Save
             : (directory->value_or(false) ? FileDialogKind::OpenFolder : FileDialogKind::OpenFile);
    o.title = title->value_or("");
    o.default_path = path->value_or("");
    o.multiple = multiple->value_or(false);
    o.filters = std::move(*filters);
    // Worked out before `o` is moved into the dialog. A save dialog answers with a single path
    // even if the page asked for `multiple`.
    const bool many = o.multiple && !save;
    auto reply = std::make_shared<Reply>(std::move(inv.reply));
    // The shape of the answer depends on the request: null when nothing was chosen, an array of
    // paths when several were allowed (even if one was picked), else a single string.
    file_dialog(std::move(o), [reply, many](std::optional<std::vector<std::string>> paths) {
      if (!paths || paths->empty()) {
        reply->ok(nullptr);
      } else if (many) {
        reply->ok(*paths);
      } else {
        reply->ok(paths->front());
      }
    });
  };
}

// Maps the name after "plugin:" to its handler. The table is built at the first call, which the
// language makes thread-safe for a static local, and is only read afterwards. std::less<> lets a
// string_view be looked up without making a string. Handlers made with `sync` answer before they
// return, while the dialog and `background` ones take the reply away and answer later.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = [] {
    std::map<std::string, Handler, std::less<>> t;
    // Events between pages.
    t["event|emit"] = sync([](Invocation&, const Args& a) -> Result<json> {
      auto event = a.required<std::string>("event");
      if (!event) return fail(event.error());
      // The payload is passed on as JSON of any type; only the event name has its type checked
      // here.
      return done(emit(*event, a.value("payload")));
    });
    t["event|emit_to"] = sync([](Invocation&, const Args& a) -> Result<json> {
      auto target = a.required<std::string>("target");
      auto event = a.required<std::string>("event");
      if (!target) return fail(target.error());
      if (!event) return fail(event.error());
      return done(emit_to(*target, *event, a.value("payload")));
    });
    // Windows.
    t["window|show"] = window_op(&show_window);
    t["window|hide"] = window_op(&hide_window);
    t["window|close"] = window_op(&close_window);
    t["window|destroy"] = window_op(&destroy_window);
    t["window|minimize"] = window_op(&minimize_window);
    t["window|unminimize"] = window_op(&unminimize_window);
    t["window|maximize"] = window_op(&maximize_window);
    t["window|unmaximize"] = window_op(&unmaximize_window);
    t["window|set_focus"] = window_op(&focus_window);
    t["window|set_title"] = sync([](Invocation& inv, const Args& a) -> Result<json> {
      auto label = target_window(inv, a);
      auto title = a.required<std::string>("title");
      if (!label) return fail(label.error());
      if (!title) return fail(title.error());
      return done(set_window_title(*label, *title));
    });
    t["window|set_size"] = window_pair_op(&set_window_size, "width", "height");
    t["window|set_position"] = window_pair_op(&set_window_position, "x", "y");
    t["window|set_always_on_top"] = sync([](Invocation& inv, const Args& a) -> Result<json> {
      auto label = target_window(inv, a);
      auto on = a.required<bool>("alwaysOnTop");
      if (!label) return fail(label.error());
      if (!on) return fail(on.error());
      return done(set_always_on_top(*label, *on));
    });
    t["window|set_focusable"] = sync([](Invocation& inv, const Args& a) -> Result<json> {
      auto label = target_window(inv, a);
      auto on = a.required<bool>("focusable");
      if (!label) return fail(label.error());
      if (!on) return fail(on.error());
      return done(set_focusable(*label, *on));
    });
    t["window|geometry"] = sync([](Invocation& inv, const Args& a) -> Result<json> {
      auto label = target_window(inv, a);
      if (!label) return fail(label.error());
      auto g = window_geometry(*label);
      if (!g) return fail(g.error());
      // The position is that of the outer frame but the size is the inner one, so together they do
      // not describe one rectangle.
      return json{{"x", g->x},
                  {"y", g->y},
                  {"width", g->width},
                  {"height", g->height},
                  {"maximized", g->maximized},
                  {"minimized", g->minimized},
                  {"visible", g->visible}};
    });
    t["window|exists"] = sync([](Invocation&, const Args& a) -> Result<json> {
      // The label is required here, unlike in the other window commands: falling back to the
      // calling window would answer about the wrong one. An unknown label is a successful false,
      // not an error.
      auto label = a.required<std::string>("label");
      if (!label) return fail(label.error());
      return json(window_exists(*label));
    });
    t["window|labels"] =
        sync([](Invocation&, const Args&) -> Result<json> { return json(window_labels()); });
    // Process.
    t["process|exit"] = sync([](Invocation&, const Args& a) -> Result<json> {
      auto code = a.optional<int>("code");
      if (!code) return fail(code.error());
      // Inside this namespace the name finds the shell's own exit, not the C library's: it ends
      // the event loop and returns here, so the null below is still answered.
      exit(code->value_or(0));
      return json(nullptr);
    });
    t["process|restart"] = sync([](Invocation&, const Args&) -> Result<json> {
      restart();
      return json(nullptr);
    });
    // Dialogs.
    t["dialog|message"] = message(Buttons::Ok);
    t["dialog|ask"] = message(Buttons::YesNo);
    t["dialog|confirm"] = message(Buttons::OkCancel);
    t["dialog|open"] = file(false);
    t["dialog|save"] = file(true);
    // Opener.
    // xdg-open's answer is waited for (briefly): away from the window's thread.
    t["opener|open_url"] = background([](const json& args, const std::string& cmd) -> Result<json> {
      // Arguments are read on the worker thread from its own copy of the JSON, so a bad address is
      // reported from there too.
      auto url = arguments(args, cmd).required<std::string>("url");
      if (!url) return fail(url.error());
      return done(open_url(*url));
    });
    t["opener|open_path"] =
        background([](const json& args, const std::string& cmd) -> Result<json> {
          auto path = arguments(args, cmd).required<std::string>("path");
          if (!path) return fail(path.error());
          return done(open_path(*path));
        });
    t["opener|reveal_item_in_dir"] =
        background([](const json& args, const std::string& cmd) -> Result<json> {
          auto path = arguments(args, cmd).required<std::string>("path");
          if (!path) return fail(path.error());
          return done(reveal_in_folder(*path));
        });
    // Application.
    t["app|commands"] = sync(
        [](Invocation&, const Args&) -> Result<json> { return json(application_command_names()); });
    t["app|name"] = sync([](Invocation&, const Args&) -> Result<json> { return product_name(); });
    t["app|version"] =
        sync([](Invocation&, const Args&) -> Result<json> { return product_version(); });
    // Global shortcuts.
    t["global-shortcut|register"] = sync([](Invocation& inv, const Args& a) -> Result<json> {
      auto s = a.required<std::string>("shortcut");
      if (!s) return fail(s.error());
      // The shortcut is registered for the calling window; there is no `label` argument to choose
      // another one.
      auto r = register_shortcut(*s, inv.window_label);
      if (!r) return fail(r.error());
      return json(*r);
    });
    t["global-shortcut|unregister"] = sync([](Invocation&, const Args& a) -> Result<json> {
      auto s = a.required<std::string>("shortcut");
      if (!s) return fail(s.error());
      return done(unregister_shortcut(*s));
    });
    t["global-shortcut|unregister_all"] = sync([](Invocation&, const Args&) -> Result<json> {
      unregister_all_shortcuts();
      return json(nullptr);
    });
    t["global-shortcut|is_registered"] = sync([](Invocation&, const Args& a) -> Result<json> {
      auto s = a.required<std::string>("shortcut");
      if (!s) return fail(s.error());
      return json(is_shortcut_registered(*s));
    });
    // Autostart.
    t["autostart|enable"] = sync([](Invocation&, const Args&) -> Result<json> {
      // All three autostart commands derive the entry from product_name(), so that disabling and
      // querying find the entry that enabling wrote. Change them together.
      return done(enable_autostart(autostart_entry(product_name())));
    });
    t["autostart|disable"] = sync([](Invocation&, const Args&) -> Result<json> {
      return done(disable_autostart(autostart_entry(product_name())));
    });
    t["autostart|is_enabled"] = sync([](Invocation&, const Args&) -> Result<json> {
      return json(autostart_enabled(autostart_entry(product_name())));
    });
    // Window state.
    t["window-state|save_window_state"] = sync([](Invocation& inv, const Args& a) -> Result<json> {
      auto label = target_window(inv, a);
      if (!label) return fail(label.error());
      return done(save_window_state(*label));
    });
    t["window-state|restore_state"] = sync([](Invocation& inv, const Args& a) -> Result<json> {
      auto label = target_window(inv, a);
      if (!label) return fail(label.error());
      return done(restore_window_state(*label));
    });
    // File system, within the scope.
    t["fs|read_text_file"] = background([](const json& args, const std::string& cmd) {
      // The file's bytes become a JSON string, which is meant to hold UTF-8; read_file returns the
      // content as numbers instead and suits binary data.
      return path_op(arguments(args, cmd), [](const std::string& p) -> Result<json> {
        auto r = fs_read(p);
        if (!r) return fail(r.error());
        return json(*r);
      });
    });
    t["fs|read_file"] = background([](const json& args, const std::string& cmd) {
      return path_op(arguments(args, cmd), [](const std::string& p) -> Result<json> {
        auto r = fs_read(p);
        if (!r) return fail(r.error());
        // Going through uint8_t makes the answer an array of numbers from 0 to 255. A byte 0xFF
        // held in a signed char would otherwise come out as -1.
        return json(std::vector<std::uint8_t>(r->begin(), r->end()));
      });
    });
    t["fs|write_text_file"] = background([](const json& args, const std::string& cmd) {
      const Args a = arguments(args, cmd);
      auto contents = a.required<std::string>("contents");
      // The lambda has no declared return type, so each return must have the same one; the
      // explicit Result<json> makes this error match what path_op returns.
      if (!contents) return Result<json>(fail(contents.error()));
      // Capturing `contents` by reference is fine because path_op runs the lambda before it
      // returns.
      return path_op(a, [&](const std::string& p) { return done(fs_write(p, *contents)); });
    });
    t["fs|write_file"] = background([](const json& args, const std::string& cmd) {
      const Args a = arguments(args, cmd);
      const json data = a.value("data");
      // A missing or null `data` is refused here as well, while an empty array is accepted and
      // writes an empty file content.
      if (!data.is_array()) return Result<json>(a.invalid("data", "expected an array of bytes"));
      std::string bytes;
      for (const auto& b : data) {
        // The type is tested before the value is read, so -1, 1.5 and "65" are refused without a
        // conversion; 256 fails the limit.
        if (!b.is_number_unsigned() || b.get<unsigned>() > 255) {
          return Result<json>(a.invalid("data", "expected an array of bytes"));
        }
        // The cast keeps the bit pattern: 200 may become -56 as a signed char, but the byte stored
        // is still 0xC8.
        bytes.push_back(static_cast<char>(b.get<unsigned>()));
      }
      // Reached only after the whole array has been checked, so a bad element leaves the file
      // untouched.
      return path_op(a, [&](const std::string& p) { return done(fs_write(p, bytes)); });
    });
    t["fs|exists"] = sync([](Invocation&, const Args& a) -> Result<json> {
      return path_op(a, [](const std::string& p) -> Result<json> {
        // A failed check is an error and stays distinct from false, which means the check worked
        // and found nothing.
        auto r = fs_exists(p);
        if (!r) return fail(r.error());
        return json(*r);
      });
    });
    t["fs|mkdir"] = sync([](Invocation&, const Args& a) -> Result<json> {
      // Read before the path, so a bad `recursive` is reported first. Left out, it counts as
      // false.
      auto recursive = a.optional<bool>("recursive");
      if (!recursive) return fail(recursive.error());
      return path_op(
          a, [&](const std::string& p) { return done(fs_mkdir(p, recursive->value_or(false))); });
    });
    t["fs|remove"] = sync([](Invocation&, const Args& a) -> Result<json> {
      auto recursive = a.optional<bool>("recursive");
      // Removing a tree has to be asked for: without the flag, fs_remove is told false.
      if (!recursive) return fail(recursive.error());
      return path_op(
          a, [&](const std::string& p) { return done(fs_remove(p, recursive->value_or(false))); });
    });
    t["fs|read_dir"] = sync([](Invocation&, const Args& a) -> Result<json> {
      return path_op(a, [](const std::string& p) -> Result<json> {
        auto r = fs_read_dir(p);
        if (!r) return fail(r.error());
        // Starting from an explicit array makes an empty folder answer [] where a
        // default-constructed json would answer null.
        json out = json::array();
        for (const auto& e : *r) {
          out.push_back({{"name", e.name}, {"isDirectory", e.is_directory}, {"isFile", e.is_file}});
        }
        return out;
      });
    });
    // Updater: on this platform a verified package is kept and shown, not installed.
    t["updater|check"] = background([](const json&, const std::string&) -> Result<json> {
      auto info = check_for_update(updater_config());
      if (!info) return fail(info.error());
      // Having no update is a success too, so the page must look at `available` rather than at
      // whether the call failed.
      return json{{"available", info->available},
                  {"version", info->version},
                  {"notes", info->notes},
                  {"date", info->date}};
    });
    t["updater|download_and_install"] =
        background([](const json&, const std::string&) -> Result<json> {
          // Read once, so that the check and the download work from the same settings.
          const auto config = updater_config();
          // Checks again instead of taking details from the page, so this command does not depend
          // on an earlier updater|check.
          auto info = check_for_update(config);
          if (!info) return fail(info.error());
          auto path = download_update(config, *info);
          if (!path) return fail(path.error());
          (void)reveal_in_folder(path->string());
          // Answered even if showing the folder failed, since that result is dropped; the page
          // still gets the path. `installed` is a constant false.
          return json{{"path", path->string()}, {"version", info->version}, {"installed", false}};
        });
    return t;
  }();
  return table;
}

}  // namespace

// Takes the invocation by value, so it owns the reply and a handler can move it out to answer
// later.
void handle_plugin(Invocation inv) {
  constexpr std::string_view kPrefix = "plugin:";
  // A view into inv.command, so the command must not be changed or moved before the lookup is
  // over.
  std::string_view name = inv.command;
  // The prefix is cut off without being compared, so callers must pass only commands that begin
  // with it: "plugin:window|show" is looked up as "window|show".
  name.remove_prefix(kPrefix.size());
  const auto& table = handlers();
  auto it = table.find(name);
  if (it == table.end()) {
    // Reports the full command as the page sent it, prefix included.
    inv.reply.error("Command " + inv.command + " not found");
    return;
  }
  // Lives only until the handler returns; a handler that works on after that must copy what it
  // needs, as `background` does.
  const Args args = arguments(inv.args, inv.command);
  it->second(inv, args);
}

}  // namespace brisko::shell
