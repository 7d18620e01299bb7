// A bare WebKitGTK window showing one small page, set up as the application's window is (no GPU
// compositing, no DMA-BUF renderer, no caches): the floor for the application's start and typing. The
// page shows a logo tile where the application's sidebar has its own, so first_paint finds both the same
// way, and a focused field to type into.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head>
<body style="margin:0;font:14px sans-serif;background:#fff;color:#0f172a">
<div style="display:flex;height:100vh"><aside style="width:288px;border-right:1px solid #e2e8f0;background:#f8fafc">
<div style="display:flex;align-items:center;gap:8px;height:56px;padding:0 12px;border-bottom:1px solid #e2e8f0">
<div style="width:28px;height:28px;border-radius:6px;background:#0f172a;color:#f8fafc;font-weight:700;font-size:12px;
display:flex;align-items:center;justify-content:center">C</div><b style="font-family:monospace">bare</b></div></aside>
<main style="padding:32px"><h1 style="font-size:24px">Overview</h1><p>A bare WebKitGTK window.</p>
<input autofocus style="font:14px sans-serif;padding:4px 12px;border:1px solid #e2e8f0;border-radius:6px"></main></div>
</body></html>)";

}  // namespace

int main(int argc, char** argv) {
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 1000);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
