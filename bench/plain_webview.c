// The smallest GTK + WebKitGTK program that shows a page full screen: the
// yardstick the window benchmark holds the shell against.
//
//   plain_webview [--no-compositing] URL
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

// Points into argv. main sets it before the application runs, and activate reads it from there.
static const char* url;
static gboolean compositing = TRUE;

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  GtkWidget* window = gtk_application_window_new(app);
  GtkWidget* view = webkit_web_view_new();
  // Without the option WebKit's own acceleration policy stays untouched, so the plain run shows
  // the engine's default.
  if (!compositing)
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--no-compositing") == 0)
      compositing = FALSE;
    else
      url = argv[i];
  }
  if (!url) {
    g_printerr("usage: plain_webview [--no-compositing] URL\n");
    return 2;
  }
  // Each run stays a process of its own and never hands its activation to one already running.
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  // Only the program name is passed on: GApplication would take the URL for a file to open, which
  // this application does not handle, and activate would not run.
  char* program[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, program);
  g_object_unref(app);
  return status;
}
