// The GTK 3 + WebKitGTK 4.1 backend of the shell. A window shows the page table's pages
// (under app://localhost/) in its top frame and nothing else: a navigation to any other
// address, a new window, and the load of any frame, even one of the table's own pages,
// are refused.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "shell/builder.h"
#include "shell/dispatch.h"
#include "shell/gtk/glib_handle.h"
#include "shell/page_script.h"
#include "support/json.h"
#include "support/log.h"

namespace shell::detail {

namespace {

constexpr std::string_view k_log_tag = "shell";
constexpr const char* k_scheme = "app";
// Every page of the application lives under this address; the page table serves it.
constexpr std::string_view k_page_base = "app://localhost/";
// Events waiting for a page that has not finished loading; the oldest go first beyond this.
constexpr std::size_t k_max_queued_events = 1024;

using UserScript = support::Handle<WebKitUserScript*, webkit_user_script_unref>;

bool is_page_address(std::string_view uri) {
    return uri.starts_with(k_page_base);
}

// The prefix of every message the page script of one window posts: 128 bits from the
// system's random source. No frame loads, and the page script hands the key to the
// native post alone, so no other script of the page can learn it.
std::string new_message_key() {
    std::random_device source;
    std::string key;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        key += part;
    }
    return key;
}

std::string_view content_type_for(std::string_view path) {
    if (path.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (path.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (path.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (path.ends_with(".png"))
        return "image/png";
    if (path.ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

void finish_request(WebKitURISchemeRequest* request, std::string body, guint status,
                    std::string_view content_type) {
    auto* bytes_owner = new std::string(std::move(body));
    GBytesRef bytes(g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(),
        [](gpointer data) { delete static_cast<std::string*>(data); }, bytes_owner));
    gsize size = g_bytes_get_size(bytes.get());
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    bytes.reset();  // the stream holds its own reference
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

class GtkApp;

// One window with its web view. Owned by GtkApp; UI thread only.
class PageWindow final : public CallingWindow {
  public:
    PageWindow(GtkApp& app, const WindowSettings& settings, WebKitWebContext* context,
               const Icon& icon, const std::vector<std::string>& scripts);
    ~PageWindow() override;
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;

    std::string_view label() const override { return m_label; }
    PageOrigin origin() const override;
    void minimize() override;
    void close() override;
    bool start_dragging() override;

    void load();
    // Delivers an event now when the page has finished loading, else once it has.
    void send_event(std::string script);
    // Settles call `id` of the page shown as `generation`; dropped when that page is gone.
    void deliver_reply(std::uint64_t generation, std::uint64_t id, const Invoke::Reply& reply);

  private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer);

    void handle_message(std::string_view text);
    void run_script(const std::string& script);
    void show_alert(WebKitScriptDialog* request);

    GtkApp& m_app;
    std::string m_label;
    std::string m_page;
    std::string m_message_key;
    bool m_keep_above = false;
    GtkWidget* m_window = nullptr;  // owned by GTK while shown; null once destroyed
    WebKitWebView* m_view = nullptr;
    GRef<WebKitUserContentManager> m_content;
    gulong m_message_handler_id = 0;
    std::uint64_t m_generation = 0;
    bool m_loaded = false;
    std::deque<std::string> m_queued_events;
};

class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
  public:
    GtkApp(AppDescriptor descriptor, std::vector<Plugin> plugins, InvokeHandler handler)
        : m_descriptor(std::move(descriptor)),
          m_dispatcher(m_descriptor, plugins, std::move(handler)) {
        for (const Plugin& plugin : plugins) {
            if (!plugin.page_script.empty())
                m_scripts.push_back(plugin.page_script);
        }
        for (const WindowSettings& window : m_descriptor.windows)
            m_labels.push_back(window.label);
    }

    ~GtkApp() override { destroy_windows(); }

    std::optional<std::filesystem::path> app_config_dir() const override {
        auto base = platform::config_base_dir();
        if (!base)
            return std::nullopt;
        return *base / m_descriptor.identity.identifier;
    }

    std::optional<std::filesystem::path> resource_dir() const override {
        return platform::resource_dir();
    }

    void emit(std::string_view event, std::string payload_json) override {
        std::string script = dispatch_script(event, payload_json);
        post_to_ui([weak = weak_from_this(), script = std::move(script)] {
            if (auto self = weak.lock()) {
                for (auto& window : self->m_windows)
                    window->send_event(script);
            }
        });
    }

    bool minimize_window(std::string_view label) override {
        // Windows are made once from the descriptor, so the label list answers from any thread.
        if (std::find(m_labels.begin(), m_labels.end(), label) == m_labels.end())
            return false;
        post_to_ui([weak = weak_from_this(), label = std::string(label)] {
            if (auto self = weak.lock()) {
                if (PageWindow* window = self->find_window(label))
                    window->minimize();
            }
        });
        return true;
    }

    void exit(int status) override {
        post_to_ui([weak = weak_from_this(), status] {
            if (auto self = weak.lock())
                self->quit(status);
        });
    }

    // UI thread from here on. Makes the start-up windows and starts loading their pages.
    void start(WebKitWebContext* context) {
        for (const WindowSettings& settings : m_descriptor.windows) {
            if (!settings.create_at_startup)
                continue;
            m_windows.push_back(std::make_unique<PageWindow>(
                *this, settings, context, m_descriptor.default_window_icon, m_scripts));
        }
        for (auto& window : m_windows)
            window->load();
    }

    int run_loop() {
        m_loop.reset(g_main_loop_new(nullptr, FALSE));
        if (!m_quit_requested)
            g_main_loop_run(m_loop.get());
        m_loop.reset();
        return m_status;
    }

    void quit(int status) {
        if (m_quit_requested)
            return;
        m_quit_requested = true;
        m_status = status;
        if (m_loop)
            g_main_loop_quit(m_loop.get());
    }

    // A window is gone (closed by the page, the user or the window manager): the
    // application ends with status 0 when it was the last one.
    void window_destroyed(PageWindow* window) {
        post_to_ui([weak = weak_from_this(), window] {
            if (auto self = weak.lock())
                self->reap(window);
        });
    }

    void dispatch(PageWindow& window, Invoke invoke) {
        m_dispatcher.dispatch(shared_from_this(), window, std::move(invoke));
    }

    PageWindow* find_window(std::string_view label) {
        for (auto& window : m_windows) {
            if (window->label() == label)
                return window.get();
        }
        return nullptr;
    }

    void destroy_windows() { m_windows.clear(); }

  private:
    void reap(PageWindow* window) {
        std::erase_if(m_windows, [window](const auto& owned) { return owned.get() == window; });
        if (m_windows.empty())
            quit(0);
    }

    AppDescriptor m_descriptor;
    Dispatcher m_dispatcher;
    std::vector<std::string> m_scripts;  // the plug-ins' page scripts
    std::vector<std::string> m_labels;
    std::vector<std::unique_ptr<PageWindow>> m_windows;
    MainLoop m_loop;
    bool m_quit_requested = false;
    int m_status = 0;
};

PageWindow::PageWindow(GtkApp& app, const WindowSettings& settings, WebKitWebContext* context,
                       const Icon& icon, const std::vector<std::string>& scripts)
    : m_app(app),
      m_label(settings.label),
      m_page(settings.page),
      m_message_key(new_message_key()),
      m_keep_above(settings.always_on_top) {
    m_content = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
    // The top frame only: the page script holds the message key, and no frame may.
    const auto add_script = [this](const std::string& source) {
        UserScript script(
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(m_content.get(), script.get());
    };
    add_script(global_page_script(m_message_key));
    for (const std::string& source : scripts)
        add_script(source);
    const std::string signal = "script-message-received::" + std::string(k_message_handler);
    m_message_handler_id = g_signal_connect(m_content.get(), signal.c_str(),
                                            G_CALLBACK(&PageWindow::on_message), this);
    webkit_user_content_manager_register_script_message_handler(
        m_content.get(), std::string(k_message_handler).c_str());

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, static_cast<gint>(settings.inner_width),
                                static_cast<gint>(settings.inner_height));
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_deletable(window, settings.closable);
    gtk_window_set_keep_above(window, settings.always_on_top);
    gtk_window_set_keep_below(window, settings.always_below);
    gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, settings.skip_taskbar);
    gtk_window_set_accept_focus(window, settings.focusable);
    gtk_window_set_focus_on_map(window, settings.focus);
    if (settings.centered)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (settings.visible_on_all_workspaces)
        gtk_window_stick(window);
    if (settings.maximized)
        gtk_window_maximize(window);
    if (settings.fullscreen)
        gtk_window_fullscreen(window);

    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() >= icon.width * icon.height * 4) {
        // The pixels are static data of the program: the pixbuf borrows them.
        GRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
            icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
        gtk_window_set_icon(window, pixbuf.get());
    }

    if (settings.transparent) {
        // An RGBA visual lets the page's translucent background show the desktop through
        // (where a compositor runs); the window itself paints nothing.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window))) {
            gtk_widget_set_visual(m_window, visual);
        }
        gtk_widget_set_app_paintable(m_window, TRUE);
        g_signal_connect(m_window, "draw", G_CALLBACK(&PageWindow::on_draw), nullptr);
    }

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", m_content.get(), nullptr));
    WebKitSettings* web_settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_javascript(web_settings, settings.javascript_enabled);
    webkit_settings_set_enable_developer_extras(web_settings, settings.devtools);
    if (settings.transparent) {
        const GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(m_view, &clear);
    }
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&PageWindow::on_load_changed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&PageWindow::on_decide_policy), this);
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(&PageWindow::on_script_dialog), this);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "destroy", G_CALLBACK(&PageWindow::on_destroy), this);

    if (settings.visible) {
        gtk_widget_show_all(m_window);
        if (settings.focus)
            gtk_window_present(window);
    }
}

PageWindow::~PageWindow() {
    if (m_content && m_message_handler_id) {
        g_signal_handler_disconnect(m_content.get(), m_message_handler_id);
    }
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        g_signal_handlers_disconnect_by_data(m_view, this);
        gtk_widget_destroy(m_window);
    }
}

PageOrigin PageWindow::origin() const {
    const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    return uri && is_page_address(uri) ? PageOrigin::PageTable : PageOrigin::Other;
}

void PageWindow::minimize() {
    if (m_window)
        gtk_window_iconify(GTK_WINDOW(m_window));
}

void PageWindow::close() {
    if (m_window)
        gtk_window_close(GTK_WINDOW(m_window));
}

bool PageWindow::start_dragging() {
    if (!m_window)
        return false;
    GdkWindow* gdk_window = gtk_widget_get_window(m_window);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gdk_window || !pointer)
        return false;
    // The press may already be over by the time the page's call arrives; a move begun
    // without a held button would follow the pointer until the next click.
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK))
        return false;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), 1, x, y, GDK_CURRENT_TIME);
    return true;
}

void PageWindow::load() {
    if (!m_view)
        return;
    const std::string uri = std::string(k_page_base) + m_page;
    webkit_web_view_load_uri(m_view, uri.c_str());
}

void PageWindow::send_event(std::string script) {
    if (m_loaded) {
        run_script(script);
        return;
    }
    if (m_queued_events.size() == k_max_queued_events)
        m_queued_events.pop_front();
    m_queued_events.push_back(std::move(script));
}

void PageWindow::deliver_reply(std::uint64_t generation, std::uint64_t id,
                               const Invoke::Reply& reply) {
    if (generation != m_generation)
        return;  // the page that asked is gone
    std::string json_text;
    if (reply) {
        json_text = *reply;
    } else {
        support::json::write_string(json_text, reply.error());
    }
    run_script(reply_script(id, reply.has_value(), json_text));
}

void PageWindow::run_script(const std::string& script) {
    if (!m_view)
        return;
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PageWindow::handle_message(std::string_view text) {
    // The script message handler is reachable from every frame of the page, and a reply
    // goes to the top frame's calls: only the top frame's page script may be answered.
    if (!text.starts_with(m_message_key)) {
        support::log_line(k_log_tag, "page call dropped: it is not from the window's page script");
        return;
    }
    text.remove_prefix(m_message_key.size());
    auto call = parse_page_call(text);
    const std::uint64_t generation = m_generation;
    if (!call) {
        if (call.error().id) {
            Invoke::Reply reply = std::unexpected(call.error().message);
            deliver_reply(generation, *call.error().id, reply);
        } else {
            support::log(k_log_tag, "page call dropped: {}", call.error().message);
        }
        return;
    }
    // The responder may run on any thread: it carries the reply to the UI thread, where
    // it reaches this window only if both are still there.
    std::weak_ptr<GtkApp> weak = m_app.weak_from_this();
    Invoke invoke(std::move(call->command), std::move(call->args),
                  [weak, label = m_label, generation, id = call->id](Invoke::Reply reply) {
                      post_to_ui([weak, label, generation, id, reply = std::move(reply)] {
                          if (auto app = weak.lock()) {
                              if (PageWindow* window = app->find_window(label)) {
                                  window->deliver_reply(generation, id, reply);
                              }
                          }
                      });
                  });
    // Nothing may unwind into GLib's C frames. An Invoke dropped by the unwinding
    // answers the page on its own ("command produced no reply").
    try {
        m_app.dispatch(*this, std::move(invoke));
    } catch (const std::exception& error) {
        support::log(k_log_tag, "command failed: {}", error.what());
    } catch (...) {
        support::log_line(k_log_tag, "command failed");
    }
}

void PageWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) {
        support::log_line(k_log_tag, "page call dropped: the message is not a string");
        return;
    }
    GText text(jsc_value_to_string(value));
    std::string message = text ? text.get() : "";
    static_cast<PageWindow*>(self)->handle_message(message);
}

void PageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<PageWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED) {
        // A new page: replies owed to the old one are dropped, events wait for the new one.
        ++window->m_generation;
        window->m_loaded = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window->m_loaded = true;
        // The page's own scripts have run and subscribed: hand over what waited for them.
        while (!window->m_queued_events.empty()) {
            std::string script = std::move(window->m_queued_events.front());
            window->m_queued_events.pop_front();
            window->run_script(script);
        }
    }
}

gboolean PageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The page uses no frames, and a frame of its own origin could reach into the top
        // frame and its page script. The navigation action does not say which frame it
        // loads; the response does, and refusing it ends the load before the frame's
        // document exists, so none of its script runs.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        support::log(k_log_tag, "navigation refused: {}", uri ? uri : "(no address)");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && is_page_address(uri))
        return FALSE;
    // Only the application's own pages may be shown: anything else could reach its commands.
    support::log(k_log_tag, "navigation refused: {}", uri ? uri : "(no address)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean PageWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT)
        return FALSE;
    static_cast<PageWindow*>(self)->show_alert(dialog);
    return TRUE;
}

// The web view's own alert is drawn inside the page and cut to the window's size; a
// dialog of its own is as large as its text needs. It stays above like the window, and
// the page waits in alert() until it is gone.
void PageWindow::show_alert(WebKitScriptDialog* request) {
    GtkWindow* parent = GTK_WINDOW(m_window);
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(request));
    GtkWindow* window = GTK_WINDOW(dialog);
    gtk_window_set_title(window, gtk_window_get_title(parent));
    gtk_window_set_keep_above(window, m_keep_above);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    // The dialog owns a reference to the request and answers it once, when it goes
    // (by its button, its close or with the window).
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            webkit_script_dialog_close(static_cast<WebKitScriptDialog*>(data));
        }),
        webkit_script_dialog_ref(request),
        [](gpointer data, GClosure*) {
            webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(data));
        },
        G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
}

void PageWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<PageWindow*>(self);
    window->m_window = nullptr;
    window->m_view = nullptr;
    window->m_loaded = false;
    window->m_app.window_destroyed(window);
}

gboolean PageWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;  // the web view draws on top
}

// The open list of a <select> is a popup window of the web view's, drawn by the toolkit
// in its own theme (white under the default one): it takes the page's option colours
// and the border of its fields. The row under the pointer or the keys keeps the theme's
// highlight.
constexpr const char* k_toolkit_style =
    "webkitwebview window treeview.view:not(:selected) {\n"
    "  background-color: #2a2a2a;\n"
    "  color: #fff;\n"
    "}\n"
    "webkitwebview window scrolledwindow.frame { border-color: #444; }\n";

void style_toolkit_widgets() {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen)
        return;
    GRef<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), k_toolkit_style, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<const AssetProvider*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view key = path ? path : "";
    std::optional<std::string> body = assets ? assets(key) : std::nullopt;
    if (!body) {
        finish_request(request, "not found", 404, "text/plain; charset=utf-8");
        return;
    }
    finish_request(request, std::move(*body), 200, content_type_for(key));
}

}  // namespace

std::expected<int, std::string> run_backend(std::vector<Plugin> plugins, SetupFn setup,
                                            InvokeHandler handler, AppDescriptor descriptor,
                                            EventCallback on_event) {
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open the display"));
    style_toolkit_widgets();

    // The context serves one small page of our own from memory: an ephemeral session
    // keeps no website data and no disk cache, and the document-viewer cache model keeps
    // no memory cache or page cache for resources that are never loaded again.
    GRef<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context.get(), k_scheme, &serve_page_request, new AssetProvider(descriptor.assets),
        [](gpointer data) { delete static_cast<AssetProvider*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);

    auto app =
        std::make_shared<GtkApp>(std::move(descriptor), std::move(plugins), std::move(handler));
    app->start(context.get());
    if (setup) {
        std::expected<void, std::string> ready;
        try {
            ready = setup(app);
        } catch (const std::exception& error) {
            ready = std::unexpected(std::string(error.what()));
        }
        if (!ready) {
            app->destroy_windows();
            return std::unexpected("the start-up step failed: " + ready.error());
        }
    }
    if (on_event)
        on_event(app, RunEvent::Ready);
    const int status = app->run_loop();
    if (on_event)
        on_event(app, RunEvent::Exit);
    app->destroy_windows();
    return status;
}

}  // namespace shell::detail
