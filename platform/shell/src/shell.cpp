// The only translation unit that includes GTK and WebKit.
#include <cv/shell/shell.hpp>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

namespace cv::shell {

namespace {

// Injected at document start into the top frame of pages on the application's own origin only.
constexpr const char* kBridge = R"JS((() => {
  if (location.origin !== 'app://localhost' || window.top !== window || '__CORVALLEN_IPC__' in window) return;
  // XHR rather than fetch: a reply of megabytes, which WebKit hands over in thousands of small pieces,
  // reaches the page about 100 ms sooner.
  const XHR = window.XMLHttpRequest;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      const xhr = new XHR();
      xhr.open('POST', 'ipc://localhost/' + encodeURIComponent(String(cmd)));
      xhr.setRequestHeader('Content-Type', 'text/plain');
      xhr.onload = () => {
        const text = xhr.responseText;
        if (xhr.status < 200 || xhr.status > 299) return reject(new Error(text));
        try { resolve(parse(text)); } catch (e) { reject(e); }
      };
      xhr.onerror = () => reject(new TypeError('Load failed'));
      xhr.send(stringify(args === undefined ? {} : args) ?? 'null');
    });
  }
  Object.defineProperty(window, '__CORVALLEN_IPC__', {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });
})();)JS";

struct Shell {
  App app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The page loads and draws while the setup hook builds the gateway; its IPC calls wait here (owned
  // references) until the hook has returned.
  bool ready = false;
  std::vector<WebKitURISchemeRequest*> waiting;
  std::thread setup;
  int ended_by = 0;  // the signal that closed the window, if one did
};
Shell* g_shell = nullptr;

// The signals that ask a desktop program to end, from a session manager, a terminal or `kill`.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool on_app_origin(const char* uri) {
  const std::string_view u = uri ? uri : "";
  return u.starts_with(kAppOrigin) && (u.size() == kAppOrigin.size() || u[kAppOrigin.size()] == '/');
}

using Headers = std::vector<std::pair<const char*, std::string>>;

// A reply this large is a large catalogue listing.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;

// The gateway's malloc settings keep freed memory for its own large messages, so what a large reply
// took on its way here would stay with the process: give it back once WebKit has let go of the body.
void release_large_body(gpointer body) {
  delete static_cast<std::string*>(body);
  (void)::malloc_trim(0);
}

void release_body(gpointer body) { delete static_cast<std::string*>(body); }

// The body is handed over, not copied: a listing can be megabytes.
GBytes* take_bytes(std::string body) {
  auto* owned = new std::string(std::move(body));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    owned->size() >= kLargeBody ? release_large_body : release_body, owned);
}

// Must run on the GTK thread.
void finish(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
            const Headers& extra) {
  const auto size = static_cast<gint64>(body.size());
  GBytes* bytes = take_bytes(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // Setting headers replaces the content type given above, so it goes into the map as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

const Headers& ipc_headers() {
  static const Headers h = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}, {"Cache-Control", "no-store"}};
  return h;
}

// One settled (or abandoned) IPC call on its way to the GTK thread.
struct Settle {
  WebKitURISchemeRequest* request;  // owned reference
  bool ok;
  std::string body;
};

gboolean run_settle(gpointer data) {
  auto* s = static_cast<Settle*>(data);
  if (s->ok)
    finish(s->request, 200, "application/json", std::move(s->body), ipc_headers());
  else
    finish(s->request, 400, "text/plain; charset=utf-8", std::move(s->body), ipc_headers());
  g_object_unref(s->request);
  delete s;
  return G_SOURCE_REMOVE;
}

void post_settle(WebKitURISchemeRequest* request, bool ok, std::string body) {
  g_object_ref(request);
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_settle, new Settle{request, ok, std::move(body)},
                             nullptr);
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buf[16384];
  for (;;) {
    const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  return body;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

namespace detail {
struct ReplyState {
  WebKitURISchemeRequest* request;  // owned reference
  std::string command;
  std::atomic<bool> settled{false};

  ReplyState(WebKitURISchemeRequest* r, std::string c) : request(r), command(std::move(c)) { g_object_ref(request); }
  ~ReplyState() {
    if (!settled.exchange(true)) post_settle(request, false, "command " + command + " ended without an answer");
    // The last reference may go on a worker thread; WebKit objects are released on the GTK thread.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer r) {
          g_object_unref(r);
          return G_SOURCE_REMOVE;
        },
        request, nullptr);
  }
};
}  // namespace detail

void Reply::resolve(std::string json_text) const {
  if (!state_->settled.exchange(true)) post_settle(state_->request, true, std::move(json_text));
}

void Reply::reject(std::string message) const {
  if (!state_->settled.exchange(true)) post_settle(state_->request, false, std::move(message));
}

namespace {

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view path = uri.substr(std::min(uri.size(), uri.find('/', std::string_view("app://").size())));
  if (!on_app_origin(uri.data())) path = "/";  // another host of the scheme sees the document only
  Response r = g_shell->app.serve(path.empty() ? "/" : path);
  Headers headers;
  if (r.content_security_policy) headers.emplace_back("Content-Security-Policy", *r.content_security_policy);
  finish(request, r.status, r.content_type.c_str(), std::move(r.body), headers);
}

// A request is the UI's own when it comes from the main view showing a page of the application's
// origin, and its Origin header (which WebKit sets on the cross-scheme fetch) names that origin.
bool from_main_view_on_app_origin(WebKitURISchemeRequest* request) {
  if (webkit_uri_scheme_request_get_web_view(request) != g_shell->view) return false;
  if (!on_app_origin(webkit_web_view_get_uri(g_shell->view))) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return origin && std::string_view(origin) == kAppOrigin;
}

void handle_ipc(WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* unescaped = g_uri_unescape_string(raw_path && *raw_path ? raw_path + 1 : "", nullptr);
  const std::string command = unescaped ? unescaped : "";
  g_free(unescaped);
  const Reply reply(std::make_shared<detail::ReplyState>(request, command));

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") return reply.reject("IPC calls are POST requests");
  if (!from_main_view_on_app_origin(request)) return reply.reject(acl_refusal(command));
  std::string body = read_body(request);

  if (command.starts_with("shell:")) {
    const auto it = g_shell->app.builtins.find(command);
    if (it == g_shell->app.builtins.end()) return reply.reject(acl_refusal(command));
    return it->second(std::move(body), reply);
  }
  if (!g_shell->app.dispatch(command, std::move(body), reply)) reply.reject("command " + command + " not found");
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  if (g_shell->ready) return handle_ipc(request);
  g_shell->waiting.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // One window, always on the application's own origin: other pages never get the bridge's origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !on_app_origin(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

#ifdef CV_AUTOMATION
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) { return g_shell->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "corvallen");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}
#endif

gboolean on_setup_done(gpointer) {
  g_shell->setup.join();
  g_shell->ready = true;
  for (WebKitURISchemeRequest* request : std::exchange(g_shell->waiting, {})) {
    handle_ipc(request);
    g_object_unref(request);
  }
  return G_SOURCE_REMOVE;
}

// The hook runs on its own thread, so the event loop keeps answering the page's asset requests meanwhile.
void start_setup() {
  g_shell->setup = std::thread([] {
    if (g_shell->app.setup) {
      if (auto r = g_shell->app.setup(); !r) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    // Queued, never run here: before the loop runs, invoking on the default context would call it on this thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_setup_done, nullptr, nullptr);
  });
}

WebKitWebView* make_view(bool automation) {
  WebKitWebContext* context = webkit_web_context_new();
  // Everything shown comes from the program itself: no page or resource caches to fill.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, nullptr, nullptr);
#ifdef CV_AUTOMATION
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#else
  automation = false;
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* const allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  // Forms and lists need no GPU compositing; without it the first frame reaches the screen hundreds of
  // milliseconds sooner (no GL set-up in the web process), and drivers' compositing faults stay away.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  return view;
}

GtkWidget* make_window(const WindowSettings& w) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (w.icon_size > 0 && w.icon_rgba.size() == static_cast<std::size_t>(w.icon_size * w.icon_size * 4)) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(w.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, w.icon_size,
                                               w.icon_size, w.icon_size * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  return window;
}

// However the window goes (the user closes it, the page closes it, a signal below), the loop ends.
void on_window_destroyed(GtkWidget*, gpointer) {
  g_shell->window = nullptr;
  gtk_main_quit();
}

// The window closes as if the user had closed it, so the program ends through the same path.
gboolean on_end_signal(gpointer signo) {
  if (g_shell->window) {
    g_shell->ended_by = GPOINTER_TO_INT(signo);
    gtk_widget_destroy(g_shell->window);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::expected<Ended, std::string> run(App app) {
  g_set_prgname("corvallen");
  // With GPU compositing off (make_view) the DMA-BUF renderer is never used, yet choosing it sets up
  // EGL in this process, a quarter of a second before anything can show. A user's own setting stays.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(std::string("cannot open a display (DISPLAY is ") +
                           (display && *display ? std::string("\"") + display + "\"" : std::string("not set")) + ")");
  }
  // Lives until the process ends: the event loop's end is the end of the program.
  g_shell = new Shell{.app = std::move(app), .window = nullptr, .view = nullptr, .ready = false, .waiting = {}, .setup = {},
                     .ended_by = 0};
  g_shell->view = make_view(g_shell->app.automation);
  g_signal_connect(g_shell->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_shell->window = make_window(g_shell->app.window);
  gtk_container_add(GTK_CONTAINER(g_shell->window), GTK_WIDGET(g_shell->view));
  g_signal_connect_swapped(g_shell->view, "close", G_CALLBACK(gtk_widget_destroy), g_shell->window);
  g_signal_connect(g_shell->window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  // A signal ignored from the start stays ignored (SIGHUP under nohup, say).
  std::vector<std::pair<int, guint>> signal_sources;
  for (int signo : kEndSignals) {
    struct sigaction current{};
    if (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    signal_sources.emplace_back(signo, g_unix_signal_add(signo, on_end_signal, GINT_TO_POINTER(signo)));
  }
  // The first load starts the web process, the longest step before anything shows, so it goes first
  // and the hook builds the gateway meanwhile; the page's files are served from the start and its IPC
  // calls are answered once the hook has returned.
  webkit_web_view_load_uri(g_shell->view, (std::string(kAppOrigin) + "/").c_str());
  start_setup();
  gtk_widget_show_all(g_shell->window);
  gtk_main();
  // From here on a further signal ends the process at once, and the window is off the screen while the
  // program winds down.
  for (auto [signo, source] : signal_sources) {
    g_source_remove(source);
    std::signal(signo, SIG_DFL);
  }
  gdk_display_flush(gdk_display_get_default());
  return Ended{.status = 0, .signal = g_shell->ended_by};
}

}  // namespace cv::shell
