#include "app/gtk_main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

#include "app/page_reply.h"
#include "app/scheme.h"

namespace kv {

namespace gtk_window_detail {
struct State {
  AppContext context;
  WebKitWebContext* web_context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
  std::vector<std::function<void()>> loaded_callbacks;
  PageCommandHandler command_handler;
};
}  // namespace gtk_window_detail

using gtk_window_detail::State;

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* state = static_cast<const State*>(data);
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  GUri* uri = g_uri_parse(uri_text, G_URI_FLAGS_NONE, nullptr);
  const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
  const char* path = uri != nullptr ? g_uri_get_path(uri) : nullptr;
  SchemeAnswer answer = answer_scheme_request(state->context.assets, host != nullptr ? host : "",
                                              path != nullptr ? path : "");
  if (uri != nullptr) g_uri_unref(uri);

  const gsize size = answer.body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(answer.body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        std::string(answer.reason).c_str());
  webkit_uri_scheme_response_set_content_type(response, std::string(answer.content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", state->context.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  const auto* state = static_cast<const State*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && page_may_navigate(state->context.permissions, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
  }
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // TRUE stops WebKit from showing the menu.
  return TRUE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<State*>(data);
  // A reload clears the flag at once, so emit stays silent until the new document has finished
  // loading.
  if (event == WEBKIT_LOAD_STARTED) state->loaded = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  state->loaded = true;
  // A callback may add another one; call the ones there now.
  const auto callbacks = state->loaded_callbacks;
  for (const auto& callback : callbacks) callback();
}

constexpr std::string_view kNoCommandHandler = "Kavri Veveruv todavía no atiende comandos.";

// Answers a reply with page_reply_text as a JS string: the engine would
// reorder the keys of an object handed over as a value.
void return_reply(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, page_reply_text(ok, text).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// One command's reply: held until it is answered, and answered with a
// failure should its last holder go without answering, so the page's
// Promise always settles.
class ReplyHolder {
 public:
  ReplyHolder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;
  ~ReplyHolder() {
    if (!answered_) answer(false, "Error interno: el comando terminó sin respuesta.");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  void answer(bool ok, const std::string& text) {
    if (answered_) return;
    answered_ = true;
    return_reply(reply_, context_, ok, text);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

gboolean command_received(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) {
  const auto* state = static_cast<const State*>(data);
  if (!state->command_handler) {
    return_reply(reply, jsc_value_get_context(message), false, std::string(kNoCommandHandler));
    return TRUE;
  }
  auto holder = std::make_shared<ReplyHolder>(reply, jsc_value_get_context(message));
  char* json = jsc_value_to_json(message, 0);
  std::string text = json != nullptr ? json : "";
  g_free(json);
  state->command_handler(std::move(text), [holder](bool ok, std::string answer) { holder->answer(ok, answer); });
  return TRUE;
}

// The pixbuf uses the vector's bytes without copying them, so the vector is freed only when the
// pixbuf lets go of its pixels.
void free_pixels(guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

GList* icon_list(const std::vector<RgbaImage>& icon) {
  GList* list = nullptr;
  for (const RgbaImage& image : icon) {
    auto* pixels = new std::vector<std::uint8_t>(image.rgba);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), free_pixels, pixels);
    list = g_list_append(list, pixbuf);
  }
  return list;
}

// The caller owns the returned settings and must release them.
WebKitSettings* page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  return settings;
}

}  // namespace

GtkMainWindow::GtkMainWindow(AppContext context) : impl_(std::make_unique<State>()) {
  State& m = *impl_;
  m.context = std::move(context);
  const WindowSettings& ws = m.context.window;

  // Nothing of the page is kept on disk, and one page needs no cache.
  m.web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(m.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The engine opens a connection to a link's host before it asks whether
  // the page may go there. The page has no use for the network: every
  // connection goes to a proxy address that cannot accept.
  WebKitNetworkProxySettings* no_network = webkit_network_proxy_settings_new("http://127.0.0.1:0", nullptr);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(m.web_context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, no_network);
  webkit_network_proxy_settings_free(no_network);
  const std::string scheme(kSchemeName);
  webkit_web_context_register_uri_scheme(m.web_context, scheme.c_str(), serve, &m, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Module scripts are fetched in CORS mode.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitSettings* settings = page_settings();
  m.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.web_context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(decide_policy), &m);
  g_signal_connect(m.view, "context-menu", G_CALLBACK(no_context_menu), &m);
  g_signal_connect(m.view, "load-changed", G_CALLBACK(load_changed), &m);
  gtk_drag_dest_unset(GTK_WIDGET(m.view));
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(m.view);
  g_signal_connect(content, "script-message-with-reply-received::kavri", G_CALLBACK(command_received), &m);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kavri", nullptr);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(m.window);
  GtkWindow* w = GTK_WINDOW(m.window);
  const std::string title(ws.title);
  const std::string label(ws.label);
  gtk_window_set_title(w, title.c_str());
  gtk_window_set_role(w, label.c_str());
  gtk_widget_set_name(m.window, label.c_str());
  gtk_window_set_default_size(w, ws.width, ws.height);
  GdkGeometry geometry{};
  geometry.min_width = ws.min_width;
  geometry.min_height = ws.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (ws.centred) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(w, ws.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, ws.skip_taskbar);
  gtk_window_set_resizable(w, ws.resizable);
  gtk_window_set_decorated(w, ws.decorations);
  gtk_window_set_keep_above(w, ws.always_on_top);
  if (!m.context.icon.empty()) {
    GList* icons = icon_list(m.context.icon);
    gtk_window_set_icon_list(w, icons);
    g_list_free_full(icons, g_object_unref);
  }
  g_signal_connect(m.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return on_window_event(*static_cast<GtkMainWindow*>(self), WindowEvent::CloseRequested);
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
  gtk_widget_show(GTK_WIDGET(m.view));
  if (ws.visible) gtk_widget_show(m.window);

  const std::string url(ws.url);
  webkit_web_view_load_uri(m.view, url.c_str());
}

GtkMainWindow::~GtkMainWindow() {
  State& m = *impl_;
  g_signal_handlers_disconnect_by_data(m.view, &m);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(m.view), &m);
  gtk_widget_destroy(m.window);
  g_object_unref(m.window);
  g_object_unref(m.web_context);
}

void GtkMainWindow::show() {
  GtkWindow* w = GTK_WINDOW(impl_->window);
  gtk_window_deiconify(w);
  gtk_widget_show(impl_->window);
  gtk_window_present(w);
}

void GtkMainWindow::hide() { gtk_widget_hide(impl_->window); }

void GtkMainWindow::set_keep_above(bool above) { gtk_window_set_keep_above(GTK_WINDOW(impl_->window), above); }

void GtkMainWindow::emit(std::string_view event, std::string_view payload_json) {
  if (!impl_->loaded || !page_may_receive(impl_->context.permissions, event)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  const std::string name(event);
  const std::string payload(payload_json);
  g_variant_dict_insert(&args, "name", "s", name.c_str());
  g_variant_dict_insert(&args, "payload", "s", payload.c_str());
  // The data travel as arguments: no script text is built from them.
  webkit_web_view_call_async_javascript_function(
      impl_->view, "if (typeof window.__kavriEvent === 'function') window.__kavriEvent(name, payload);", -1,
      g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkMainWindow::set_startup_id(std::string_view startup_id) {
  gtk_window_set_startup_id(GTK_WINDOW(impl_->window), std::string(startup_id).c_str());
}

GtkWindow* GtkMainWindow::gtk_window() const { return GTK_WINDOW(impl_->window); }
WebKitWebView* GtkMainWindow::web_view() const { return impl_->view; }
bool GtkMainWindow::page_loaded() const { return impl_->loaded; }

void GtkMainWindow::on_page_loaded(std::function<void()> callback) {
  // A callback added after the page has loaded is not called at once; it waits for the next
  // finished load.
  impl_->loaded_callbacks.push_back(std::move(callback));
}

void GtkMainWindow::on_command(PageCommandHandler handler) { impl_->command_handler = std::move(handler); }

}  // namespace kv
