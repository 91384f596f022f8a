/*
 * Turns page requests into GTK and WebKit actions: a folder chooser, alert and confirm boxes,
 * opening an address in the system's handler, and moving or maximizing the window. The chooser and
 * the message box return as soon as they are shown. Their response handlers answer later and
 * release the dialog, and they get what they need through the signal's data pointer.
 */
#include "shell/dialogs.h"

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kw {

void pick_folder(GtkWindow* parent, const std::string& title, Reply reply) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Left alone, the chooser opens on recently used files, which holds no
  // folders to choose; the home folder is where a person starts looking.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
  // The handler is a captureless lambda, so the Reply moves to the heap and rides in the data
  // pointer. The handler takes it back into a unique_ptr and frees it after answering once.
  auto* pending = new Reply(std::move(reply));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Reply> answer(static_cast<Reply*>(data));
                     // Null stays the answer for Cancel, for a closed chooser, and for an accepted
                     // chooser that yields no filename.
                     Json path = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = std::string(chosen);
                         g_free(chosen);
                       }
                     }
                     (*answer)(std::move(path));
                     // Drops the reference from gtk_file_chooser_native_new, after the reply has
                     // been given.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and before-unload checks return false, so WebKit shows its own dialog for them.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
    return false;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(parent));
  // WebKit waits for the answer; the dialog stays alive until it is given.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(
      box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
        auto* page_dialog = static_cast<WebKitScriptDialog*>(data);
        if (webkit_script_dialog_get_dialog_type(page_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
          // Only OK confirms; Cancel, Escape or closing the box all answer false.
          webkit_script_dialog_confirm_set_confirmed(page_dialog, response == GTK_RESPONSE_OK);
        }
        webkit_script_dialog_close(page_dialog);
        // Closing hands the answer to WebKit; unref then drops the reference taken above.
        webkit_script_dialog_unref(page_dialog);
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      dialog);
  gtk_widget_show(box);
  return true;
}

Result<Json> open_externally(GtkWindow* parent, const std::string& uri) {
  GError* error = nullptr;
  // On failure the GError's message becomes the answer when there is one; success answers null.
  if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string text = error != nullptr ? error->message : "the link could not be opened";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  return Json(nullptr);
}

void begin_window_drag(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer == nullptr)
    return;
  gint x = 0;
  gint y = 0;
  // Reads the pointer's position on the screen, which is where the move drag starts from.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

}  // namespace kw
