// The bare reference of the desktop benchmark: one GTK 3 window with a WebKitGTK 4.1 web
// view and nothing else of the program. It shows the program's own page files (read once
// from a folder, then served from memory on the "app" scheme) with the program's window
// settings, under the same global script object, through a bridge that answers every
// call at once on the UI thread: `get_config` with a fixed JSON text, everything else
// with null. The web context is left as WebKit makes it.
//
//   bare_window --page-dir DIR --config-reply FILE [--driver-script FILE]
//
// With a driver script (see page_driver.js) the page also calls `bench_next` between
// batches of calls: the window prints one line to standard output, "times" and the
// microseconds between the arrivals of the batch's calls, and waits for one line on
// standard input with the next order ({"command":..,"args":..,"count":..}) or "null".
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/handle.h"

namespace {

using Clock = std::chrono::steady_clock;
template <typename T>
using GRef = support::Handle<T*, g_object_unref>;

constexpr std::string_view k_page_base = "app://localhost/";

// The program's global script object as far as its page uses it: invoke, listen, emit.
// Calls travel as the program's do: a JSON text posted to a message handler, answered
// by a script that carries the reply as a JSON text.
constexpr const char* k_bridge_script = R"JS((function () {
  'use strict';
  const channel = window.webkit.messageHandlers.bridge;
  const pending = new Map();
  let nextCall = 1;
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      channel.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
    });
  }
  Object.defineProperty(window, '__bare_ipc', {
    value: Object.freeze({
      reply(id, ok, text) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        (ok ? call.resolve : call.reject)(JSON.parse(text));
      },
    }),
  });
  window.shell = {
    core: { invoke },
    event: {
      listen: (event, handler) => invoke('listen', { event }).then(() => () => {}),
      emit: (event, payload) => invoke('emit', { event, payload }),
    },
  };
})();
)JS";

struct Bare {
    std::map<std::string, std::string, std::less<>> files;
    std::string config_reply;
    bool driven = false;
    WebKitWebView* view = nullptr;
    // The batch being measured: arrivals of every call but bench_next.
    std::vector<Clock::time_point> arrivals;
    // A bench_next waiting for its order, and orders that came before it was asked.
    std::optional<long long> waiting_id;
    std::vector<std::string> orders;
    std::string input;
};

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` as a JS string literal.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void reply(Bare& bare, long long id, std::string_view json_text) {
    const std::string script =
        "window.__bare_ipc.reply(" + std::to_string(id) + ",true," + literal(json_text) + ");";
    webkit_web_view_evaluate_javascript(bare.view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void hand_over_order(Bare& bare) {
    if (!bare.waiting_id || bare.orders.empty())
        return;
    const long long id = *bare.waiting_id;
    bare.waiting_id.reset();
    std::string order = std::move(bare.orders.front());
    bare.orders.erase(bare.orders.begin());
    bare.arrivals.clear();
    reply(bare, id, order);
}

// The page's messages are JSON.stringify({id, cmd, args}): the keys come in that order.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    const auto now = Clock::now();
    auto& bare = *static_cast<Bare*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* raw = jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    g_free(raw);
    long long id = 0;
    char command[64] = {};
    if (std::sscanf(text.c_str(), "{\"id\":%lld,\"cmd\":\"%63[^\"]\"", &id, command) != 2)
        return;
    const std::string_view cmd = command;
    if (cmd == "get_config") {
        reply(bare, id, bare.config_reply);
    } else if (cmd == "bench_next" && bare.driven) {
        std::string line = "times";
        for (std::size_t i = 1; i < bare.arrivals.size(); ++i) {
            const auto us =
                std::chrono::duration<double, std::micro>(bare.arrivals[i] - bare.arrivals[i - 1]);
            line += ' ' + std::to_string(us.count());
        }
        if (const auto error = text.find("\"error\":"); error != std::string::npos)
            line = "error " + text.substr(error);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        bare.waiting_id = id;
        hand_over_order(bare);
    } else {
        bare.arrivals.push_back(now);
        reply(bare, id, "null");
    }
}

gboolean on_input(gint fd, GIOCondition condition, gpointer data) {
    auto& bare = *static_cast<Bare*>(data);
    char buf[4096];
    const ssize_t got = (condition & G_IO_IN) ? read(fd, buf, sizeof buf) : 0;
    if (got <= 0) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    bare.input.append(buf, static_cast<std::size_t>(got));
    for (auto nl = bare.input.find('\n'); nl != std::string::npos; nl = bare.input.find('\n')) {
        bare.orders.push_back(bare.input.substr(0, nl));
        bare.input.erase(0, nl + 1);
    }
    hand_over_order(bare);
    return G_SOURCE_CONTINUE;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& bare = *static_cast<Bare*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string_view key = path ? path : "";
    const auto found = bare.files.find(key);
    if (found == bare.files.end()) {
        GRef<GInputStream> empty(g_memory_input_stream_new());
        webkit_uri_scheme_request_finish(request, empty.get(), 0, "text/plain");
        return;
    }
    const std::string& body = found->second;
    GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
        body.data(), static_cast<gssize>(body.size()), nullptr));
    const char* type = key.ends_with(".html")  ? "text/html; charset=utf-8"
                       : key.ends_with(".js")  ? "text/javascript; charset=utf-8"
                       : key.ends_with(".css") ? "text/css; charset=utf-8"
                                               : "application/octet-stream";
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(body.size()), type);
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    std::string page_dir;
    std::string config_file;
    std::string driver_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--page-dir")
            page_dir = argv[i + 1];
        else if (flag == "--config-reply")
            config_file = argv[i + 1];
        else if (flag == "--driver-script")
            driver_file = argv[i + 1];
    }
    Bare bare;
    for (const char* name : {"index.html", "app.js", "styles.css"}) {
        auto body = read_file(page_dir + "/" + name);
        if (!body) {
            std::fprintf(stderr, "cannot read %s/%s\n", page_dir.c_str(), name);
            return 2;
        }
        bare.files.emplace(std::string("/") + name, std::move(*body));
    }
    auto config = read_file(config_file);
    std::optional<std::string> driver;
    if (!driver_file.empty())
        driver = read_file(driver_file);
    if (!config || (!driver_file.empty() && !driver)) {
        std::fprintf(stderr, "cannot read the config reply or the driver script\n");
        return 2;
    }
    bare.config_reply = std::move(*config);
    bare.driven = driver.has_value();

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    GRef<WebKitWebContext> context(webkit_web_context_new());
    webkit_web_context_register_uri_scheme(context.get(), "app", &serve, &bare, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    std::vector<std::string> scripts = {k_bridge_script};
    if (driver)
        scripts.push_back(*driver);
    for (const std::string& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(content.get(), "script-message-received::bridge", G_CALLBACK(&on_message),
                     &bare);
    webkit_user_content_manager_register_script_message_handler(content.get(), "bridge");

    // The program's window: frameless, 296 by 400, above others, translucent, its icon.
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, "TUVEL-Ruzavodizi");
    gtk_window_set_default_size(window, 296, 400);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_deletable(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_keep_below(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, FALSE);
    gtk_window_set_skip_pager_hint(window, FALSE);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_focus_on_map(window, TRUE);
    std::vector<unsigned char> pixels(32 * 32 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 0x1E;
        pixels[i + 1] = 0x64;
        pixels[i + 2] = 0x78;
        pixels[i + 3] = 0xFF;
    }
    GRef<GdkPixbuf> icon(gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32,
                                                  32, 32 * 4, nullptr, nullptr));
    gtk_window_set_icon(window, icon.get());
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
        gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    g_signal_connect(widget, "draw", G_CALLBACK(&on_draw), nullptr);

    bare.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                             "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(bare.view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(bare.view, &clear);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(bare.view));
    g_signal_connect(widget, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
    gtk_widget_show_all(widget);
    gtk_window_present(window);

    if (bare.driven)
        g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input,
                      &bare);
    const std::string uri = std::string(k_page_base) + "index.html";
    webkit_web_view_load_uri(bare.view, uri.c_str());
    gtk_main();
    return 0;
}
