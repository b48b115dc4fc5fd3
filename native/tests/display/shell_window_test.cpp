// The GTK backend on a real display: the window, the page it serves, the page's calls
// and the events sent to it. Each test runs the shell's event loop with a small page
// table of its own and test-only commands that the page calls to report what it saw.
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_descriptor.h"
#include "shell/builder.h"
#include "support/json.h"
#include "support/loopback_server.h"

namespace {

namespace json = support::json;

// The exit status the 30-second watchdog in PageRun::run passes to exit(), so a page that never
// calls done() ends the run with 99 instead of hanging the test; the tests expect only 0 or 7.
constexpr int k_timed_out = 99;

// Standard error goes to a file for the life of the object (the web process started
// meanwhile writes there too); finish() restores it, copies the text to it and returns it.
class LogCapture {
  public:
    // If tmpfile() fails, m_saved stays -1: stderr is never redirected and finish() returns empty
    // text without touching any descriptor.
    LogCapture() : m_file(std::tmpfile()) {
        if (!m_file)
            return;
        // Flushing first sends text already buffered in the stderr stream to the terminal, not
        // into the capture file.
        std::fflush(stderr);
        // The redirect is done on descriptor 2 itself, so anything that writes to that descriptor
        // directly, not only this process's stderr stream, lands in the file.
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(m_file), STDERR_FILENO);
    }
    // The destructor restores stderr even when an ASSERT returns early or something throws; after
    // an explicit finish() it does nothing, because finish() resets m_saved.
    ~LogCapture() { finish(); }
    // Copies are deleted because two objects would each restore and close the same saved
    // descriptor and file.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string finish() {
        std::string text;
        // m_saved below zero means no redirect is active, either because the constructor never
        // made one or because finish() already ran; this is what makes a second call harmless.
        if (m_saved < 0)
            return text;
        // Flushes what the stream still buffers so it reaches the file before descriptor 2 points
        // back at the original.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        // Cleared at once so the destructor's later call returns at the check above.
        m_saved = -1;
        // The writes left the position at the end of the file, so reading starts again from the
        // beginning.
        std::rewind(m_file);
        char buf[4096];
        std::size_t n;
        // Reads in 4096-byte chunks until fread returns 0 at end of file.
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
            text.append(buf, n);
        // A std::tmpfile file is deleted when it is closed, so nothing is left on disk.
        std::fclose(m_file);
        // Echoes the captured text to the restored stderr so the test output still shows what the
        // run logged.
        std::fwrite(text.data(), 1, text.size(), stderr);
        return text;
    }

  private:
    // Receives stderr while the capture is active; null only when tmpfile() failed.
    std::FILE* m_file = nullptr;
    // Holds the duplicate of the original stderr while capturing, -1 otherwise; finish() uses it
    // as its "is active" flag.
    int m_saved = -1;
};

// A run of the shell with a page of its own. The page calls "report" with {key, value}
// for each thing it observed and "done" when it has finished (then the run exits 0).
struct PageRun {
    // Keys are matched exactly, leading slash included, so "/index.html" is served but
    // "/INDEX.html" or "/index.htm" is not.
    std::map<std::string, std::string> files;  // request path -> file text
    // Consulted for every command other than report and done; it returns true when it took the
    // call and false to leave it unhandled.
    std::function<bool(const shell::AppHandle&, shell::Invoke&)> extra;  // more commands
    // Runs inside the builder's setup step, before the page exists.
    std::function<void(const shell::AppHandle&)> on_setup;

    // Key to the last value the page reported under it; a repeated key overwrites the earlier
    // value.
    std::map<std::string, json::Value> reports;
    // Set only when builder.run succeeds; it stays empty when the run fails.
    std::optional<int> status;
    // builder.run's error text, empty on success; the tests assert it is empty before they look at
    // anything else.
    std::string error;
    std::string log;  // standard error during the run

    void run() {
        LogCapture capture;
        // The descriptor starts from the embedded page table, and its assets are then replaced so
        // every page and file comes from this run's map.
        shell::AppDescriptor descriptor = build_context(shell::PageTable::embedded());
        // The init-capture copies the map, so the callback owns its own files; a path that is not
        // in it yields nullopt, which the page sees as a 404.
        descriptor.assets = [files = files](std::string_view path) -> std::optional<std::string> {
            auto it = files.find(std::string(path));
            if (it == files.end())
                return std::nullopt;
            return it->second;
        };
        shell::Builder builder;
        builder.plugin(shell::clipboard_plugin())
            .setup([this](const shell::AppHandle& app) -> std::expected<void, std::string> {
                if (on_setup)
                    on_setup(app);
                return {};
            })
            .invoke_handler([this](const shell::AppHandle& app, shell::Invoke& invoke) {
                // A report with no key, or a key that is not a string, is dropped, but the call
                // still resolves so the page's await goes on.
                if (invoke.command() == "report") {
                    const json::Value* key = invoke.args().find("key");
                    const json::Value* value = invoke.args().find("value");
                    if (key && key->as_string()) {
                        // A missing value is stored as a default-constructed json::Value.
                        reports[*key->as_string()] = value ? *value : json::Value();
                    }
                    // Without this resolve, the page's awaited report would never settle and the
                    // page script would stall there.
                    invoke.resolve(json::Value());
                    return true;
                }
                if (invoke.command() == "done") {
                    invoke.resolve(json::Value());
                    // The call is resolved first and the app then asked to exit, which makes the
                    // run's status 0.
                    app->exit(0);
                    return true;
                }
                // When there is no extra handler, or it declines, the call stays unhandled; the
                // page then gets an error such as "command nosuch not found".
                return extra && extra(app, invoke);
            });
        // The watchdog's source id; it stays 0 when Ready never arrives, so nothing is removed
        // afterwards.
        guint timer = 0;
        auto result = builder.run(
            std::move(descriptor), [&](const shell::AppHandle& app, shell::RunEvent event) {
                // Only the Ready event starts the watchdog; every other event is ignored.
                if (event != shell::RunEvent::Ready)
                    return;
                // The handle is copied to the heap because the timeout outlives this lambda; the
                // destroy notify deletes the copy when the source goes away, whether it fired or
                // was removed.
                auto* handle = new shell::AppHandle(app);
                // Watchdog: after 30000 ms without a done() call, the app exits with k_timed_out.
                timer = g_timeout_add_full(
                    G_PRIORITY_DEFAULT, 30000,
                    [](gpointer data) -> gboolean {
                        (*static_cast<shell::AppHandle*>(data))->exit(k_timed_out);
                        // The timeout fires at most once; returning G_SOURCE_REMOVE also runs the
                        // destroy notify.
                        return G_SOURCE_REMOVE;
                    },
                    handle, [](gpointer data) { delete static_cast<shell::AppHandle*>(data); });
            });
        // A run that ends through done() leaves the watchdog pending; removing it here frees the
        // handle copy and keeps it from firing after this run.
        if (timer)
            g_source_remove(timer);
        if (result) {
            status = *result;
        } else {
            error = result.error();
        }
        // Finished explicitly so that log holds the text before the assertions read it; the
        // destructor then has nothing left to do.
        log = capture.finish();
    }

    bool logged(const std::string& line) const {
        // Requires the text to end a line, but the line may begin with other text: logged("x")
        // matches a line "prefix x".
        return log.find(line + "\n") != std::string::npos;
    }

    std::string report_text(const std::string& key) const {
        auto it = reports.find(key);
        // Returns "(no report)" for a missing key, so an assertion can show that the page never
        // reported something.
        return it == reports.end() ? "(no report)" : json::to_compact(it->second);
    }
};

// The page's helper: report(key, value) and done().
constexpr const char* k_report_js = R"JS(
const report = (key, value) => window.shell.core.invoke('report', { key, value });
const done = () => window.shell.core.invoke('done');
)JS";

std::string page_with_script(const std::string& head_extra = "") {
    // head_extra goes in before the stylesheet link; the body holds #bar, #btn and #plain for the
    // tests to query, and app.js loads last so those elements already exist when it runs.
    return "<!DOCTYPE html><html><head><meta charset=\"UTF-8\">" + head_extra +
           "<link rel=\"stylesheet\" href=\"styles.css\"></head><body>"
           "<div id=\"bar\"><button id=\"btn\">x</button></div><div id=\"plain\">p</div>"
           "<script src=\"app.js\"></script></body></html>";
}

GtkWindow* find_window(const char* title) {
    // The list must be freed, but the windows in it are not released.
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        const char* t = gtk_window_get_title(window);
        // When several toplevels share the title, the last one in the list wins; nullptr means
        // none matched.
        if (t && std::string(t) == title)
            found = window;
    }
    g_list_free(windows);
    return found;
}

TEST(ShellWindow, GlobalObjectExistsBeforeThePageScriptAndCallsRoundTrip) {
    PageRun run;
    run.files["/index.html"] = page_with_script(
        // An inline script in the head runs before anything else of the page.
        "<script>window.__seenInHead = typeof window.shell;</script>");
    // Sets a custom property that the page reads back through getComputedStyle, expected as
    // ["drag","no-drag"].
    run.files["/styles.css"] = "#bar { --app-region: drag; } #btn { --app-region: no-drag; }";
    run.files["/app.js"] =
        std::string("const atFirstLine = typeof window.shell;\n") + k_report_js + R"JS(
(async () => {
  await report('head', window.__seenInHead);
  await report('first-line', atFirstLine);
  await report('api', [typeof shell.core.invoke, typeof shell.event.listen,
                       typeof shell.event.emit, typeof shell.clipboard]);
  await report('echo', await shell.core.invoke('echo', { text: 'a\u2014b', n: [1, 2.5, null] }));
  await report('name', await shell.core.invoke('shell:app|name'));
  await report('version', await shell.core.invoke('shell:app|version'));
  const refused = async (cmd, args) => {
    try { await shell.core.invoke(cmd, args); return 'resolved'; } catch (e) { return e; }
  };
  await report('unknown', await refused('nosuch'));
  await report('not-granted', await refused('shell:window|set_size', { width: 10 }));
  await report('clipboard', await refused('shell:clipboard|read_text'));
  await report('bad-args', await refused('echo', [1, 2]));
  await report('thrown', await refused('throw'));
  await report('drag-region', [
    getComputedStyle(document.getElementById('bar')).getPropertyValue('--app-region').trim(),
    getComputedStyle(document.getElementById('btn')).getPropertyValue('--app-region').trim()]);
  // No button is held, so the shell declines to start a move.
  await report('drag-without-button', await refused('shell:window|start_dragging'));
  await report('dash', document.getElementById('plain').textContent + '\u2014');
  await done();
})();
)JS";
    // "throw" makes the handler throw, "echo" answers with its arguments unchanged, and anything
    // else is declined, so "nosuch" stays unknown.
    run.extra = [](const shell::AppHandle&, shell::Invoke& invoke) {
        if (invoke.command() == "throw")
            throw std::runtime_error("table failure");
        if (invoke.command() != "echo")
            return false;
        invoke.resolve(invoke.args());
        return true;
    };
    run.run();
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report_text("head"), "\"object\"");
    EXPECT_EQ(run.report_text("first-line"), "\"object\"");
    EXPECT_EQ(run.report_text("api"), R"(["function","function","function","object"])");
    EXPECT_EQ(run.report_text("echo"),
              "{\"n\":[1,2.5,null],\"text\":\"a\xE2\x80\x94"
              "b\"}");
    EXPECT_EQ(run.report_text("name"), "\"TUVEL-Ruzavodizi\"");
    EXPECT_EQ(run.report_text("version"), "\"0.1.0\"");
    EXPECT_EQ(run.report_text("unknown"), "\"command nosuch not found\"");
    // These messages name the command without its "shell:" prefix.
    EXPECT_EQ(run.report_text("not-granted"),
              "\"command window|set_size not allowed: it is not granted to the page\"");
    EXPECT_EQ(run.report_text("clipboard"),
              "\"command clipboard|read_text not allowed: it is not granted to the page\"");
    EXPECT_EQ(run.report_text("bad-args"),
              "\"invalid args for command `echo`: expected an object of named arguments\"");
    // An exception thrown by the handler reaches the page as this rejection, not as the
    // exception's own text.
    EXPECT_EQ(run.report_text("thrown"), "\"command produced no reply\"");
    EXPECT_EQ(run.report_text("drag-region"), R"(["drag","no-drag"])");
    EXPECT_EQ(run.report_text("drag-without-button"), "\"no pointer button is held\"");
    EXPECT_EQ(run.report_text("dash"), "\"p\xE2\x80\x94\"");
}

TEST(ShellWindow, EventsReachListenersFromAnyThreadAndEarlyOnesWait) {
    PageRun run;
    run.files["/index.html"] = page_with_script();
    run.files["/styles.css"] = "";
    // Listeners are registered synchronously as the script runs; the 'ping' listener reports once
    // seen holds four entries (one early and three pings), and 'unheard' has no listener, so it
    // must never appear.
    run.files["/app.js"] = std::string(k_report_js) + R"JS(
const seen = [];
shell.event.listen('early', (e) => seen.push(['early', e.payload]));
shell.event.listen('ping', async (e) => {
  seen.push([e.event, e.payload, typeof e.id]);
  if (seen.length === 4) { await report('seen', seen); await done(); }
}).then((unlisten) => report('unlisten-type', typeof unlisten));
shell.event.listen('bad name', () => {}).catch((e) => report('bad-listen', e));
window.addEventListener('load', () => shell.core.invoke('start'));
)JS";
    // The emit here happens before the page exists; the test expects the event at index 0 of seen.
    run.on_setup = [](const shell::AppHandle& app) {
        // Sent before the page exists: delivered once it has loaded and subscribed.
        app->emit("early", "{\"at\":\"setup\"}");
    };
    run.extra = [](const shell::AppHandle& app, shell::Invoke& invoke) {
        if (invoke.command() != "start")
            return false;
        invoke.resolve(json::Value());
        // Two detached threads emit at once, so the order of the three pings is not fixed; the
        // test sorts them before comparing. Each thread holds its own copy of the app handle.
        std::thread([app] {
            app->emit("ping", "1");
            app->emit("unheard", "null");
            app->emit("ping", "{\"text\":\"</script>\\\"'\\u2028\"}");
        }).detach();
        std::thread([app] { app->emit("ping", "[true]"); }).detach();
        return true;
    };
    run.run();
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    const json::Value& seen = run.reports["seen"];
    ASSERT_TRUE(seen.as_array()) << run.report_text("seen");
    ASSERT_EQ(seen.as_array()->size(), 4u);
    EXPECT_EQ(json::to_compact((*seen.as_array())[0]), R"(["early",{"at":"setup"}])");
    std::vector<std::string> pings;
    for (std::size_t i = 1; i < 4; ++i)
        pings.push_back(json::to_compact((*seen.as_array())[i]));
    // Sorting the compact texts gives one fixed order to compare against, whatever order the
    // threads delivered in.
    std::sort(pings.begin(), pings.end());
    EXPECT_EQ(pings, (std::vector<std::string>{
                         R"(["ping",1,"number"])", R"(["ping",[true],"number"])",
                         "[\"ping\",{\"text\":\"</script>\\\"'\xE2\x80\xA8\"},\"number\"]"}));
    EXPECT_EQ(run.report_text("unlisten-type"), "\"function\"");
    // An event name containing a space is rejected; only part of the error text is checked.
    EXPECT_NE(run.report_text("bad-listen").find("invalid args `event`"), std::string::npos)
        << run.report_text("bad-listen");
}

TEST(ShellWindow, MalformedMessagesAreDroppedAndTheChannelStaysUp) {
    PageRun run;
    run.files["/index.html"] = page_with_script();
    // The messages go straight to the handler: non-strings, an object without a command, an
    // envelope whose args is a number, 100000 nested brackets and a 100000-character command name.
    // The 1 << 20-character call afterwards must still get the usual "not found", which shows the
    // channel survived.
    run.files["/app.js"] = std::string(k_report_js) + R"JS(
(async () => {
  const channel = window.webkit.messageHandlers.shell;
  for (const message of ['garbage', 42, { id: 1 }, null, '{"id":999999,"cmd":"echo","args":7}',
                         '[' .repeat(100000), '{"id":999998,"cmd":"' + 'x'.repeat(100000) + '"}']) {
    channel.postMessage(message);
  }
  try { await shell.core.invoke('nosuch', { big: 'y'.repeat(1 << 20) }); } catch (e) { await report('big', e); }
  await done();
})();
)JS";
    run.run();
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report_text("big"), "\"command nosuch not found\"");
}

TEST(ShellWindow, ServesOnlyTableKeysAndRefusesOtherAddresses) {
    PageRun run;
    run.files["/index.html"] = page_with_script();
    run.files["/styles.css"] = "body { color: rgb(1, 2, 3); }";
    // 'styles.css' resolves to /styles.css and gets 200; the other three miss the table exactly
    // and get 404. The http, data: and window.open moves that follow are all expected to leave the
    // page where it is.
    run.files["/app.js"] = std::string(k_report_js) + R"JS(
(async () => {
  const status = async (path) => { try { return (await fetch(path)).status; } catch (e) { return String(e); } };
  await report('statuses', [await status('styles.css'), await status('missing.js'),
                            await status('/INDEX.html'), await status('/index.htm')]);
  await report('style', getComputedStyle(document.body).color);
  await report('address', location.href);
  sessionStorage.setItem('loads', String(Number(sessionStorage.getItem('loads') || 0) + 1));
  await report('loads', sessionStorage.getItem('loads'));
  location.href = 'http://127.0.0.1:61999/elsewhere.html';
  setTimeout(async () => {
    location.href = 'data:text/html,<p>elsewhere</p>';
  }, 200);
  setTimeout(async () => {
    window.open('app://localhost/index.html');
    await report('after', location.href);
    await done();
  }, 700);
})();
)JS";
    run.run();
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report_text("statuses"), "[200,404,404,404]");
    EXPECT_EQ(run.report_text("style"), "\"rgb(1, 2, 3)\"");
    EXPECT_EQ(run.report_text("address"), "\"app://localhost/index.html\"");
    EXPECT_EQ(run.report_text("loads"), "\"1\"");  // the page was never left and reloaded
    EXPECT_EQ(run.report_text("after"), "\"app://localhost/index.html\"");
}

// Addresses that resemble the page table's base without being under it. The page
// served at each one calls a command at once, and ends the run.
constexpr const char* k_foreign_page =
    "<!DOCTYPE html><html><body><script>"
    "shell.core.invoke('report', { key: 'foreign', value: location.href })"
    ".finally(() => shell.core.invoke('done'));"
    "</script></body></html>";

TEST(ShellWindow, LookAlikeAddressesAreRefusedAndTheirCallsNeverAnswered) {
    // The loopback server serves the foreign page at a plain http address, which the first case
    // uses.
    test_support::LoopbackServer server([](httplib::Server& http) {
        http.Get("/lookalike.html", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(k_foreign_page, "text/html");
        });
    });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"the base in the query", server.base_url() + "/lookalike.html?app://localhost/"},
        {"the base's scheme, another host", "app://example/lookalike.html"},
        {"the base's host as the start of another", "app://localhost.example/lookalike.html"},
        {"a user-info part", "app://localhost@example/lookalike.html"},
        {"the host in other letter case", "app://LOCALHOST/lookalike.html"},
    };
    std::string addresses;  // a JSON array of the addresses, for the page
    for (const auto& [name, address] : cases) {
        // The first element opens the array and later ones add a comma, e.g. two addresses give
        // ["a","b"]; write_string adds the quotes and escaping.
        addresses += addresses.empty() ? "[" : ",";
        json::write_string(addresses, address);
    }
    addresses += "]";

    PageRun run;
    run.files["/index.html"] = page_with_script();
    // Our own scheme serves any host the same table: only the address check stands
    // between these look-alikes and the commands.
    run.files["/lookalike.html"] = k_foreign_page;
    run.files["/app.js"] = std::string(k_report_js) + "const addresses = " + addresses + ";" + R"JS(
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
window.addEventListener('load', async () => {
  for (const address of addresses) {
    location.href = address;
    await pause(1000);  // the refusal leaves no trace in the page: give it time
  }
  await report('still', location.href);
  await done();
});
)JS";
    run.run();
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    for (const auto& [name, address] : cases) {
        SCOPED_TRACE(name);
        // Each refusal has to appear in the log, because the page itself cannot observe it.
        EXPECT_TRUE(run.logged("[shell] navigation refused: " + address)) << run.log;
    }
    // Had any look-alike page loaded and been allowed to call, it would have reported 'foreign'.
    EXPECT_EQ(run.report_text("foreign"), "(no report)");
    EXPECT_EQ(run.report_text("still"), "\"app://localhost/index.html\"");
}

// The attack on the message key by a script of the page's own origin, in the top frame or
// in a frame of it. stealKey(target) spies on what a call of the page script in `target`
// (this window or the parent) could hand its text to on its way to the handler: the
// handler's postMessage, that of its prototype, and the built-ins a script could pass the
// text through. It makes one call through the page script with the spies in place and
// keeps each text a spy was given (as an argument, in an array argument, or as the string
// a method was called on) other than a bare envelope: the key, alone or before the
// envelope. Then it posts from this window what came before the envelope in the first
// such text followed by an envelope of its own for 'stolen-call' (the bare envelope when
// no spy saw the key), and returns the call's answer and which spies saw the key.
constexpr const char* k_steal_key_js = R"JS(
async function stealKey(target) {
  'use strict';  // a spy's `this` is the string a method was called on, not a wrapper
  const apply = Reflect.apply;
  const channel = target.webkit.messageHandlers.shell;
  const spied = [
    ['handler', channel, 'postMessage'],
    ['prototype', Object.getPrototypeOf(channel), 'postMessage'],
    ['call', target.Function.prototype, 'call'],
    ['apply', target.Function.prototype, 'apply'],
    ['bind', target.Function.prototype, 'bind'],
    ['reflect', target.Reflect, 'apply'],
    ['concat', target.String.prototype, 'concat'],
    ['stringify', target.JSON, 'stringify'],
  ];
  const leaks = [];
  const restore = spied.map(([name, object, property]) => {
    const saved = object[property];
    object[property] = function (...args) {
      for (const value of [this, ...args].flatMap((v) => (Array.isArray(v) ? v : [v]))) {
        if (typeof value === 'string' && !value.startsWith('{')) leaks.push([name, value]);
      }
      return apply(saved, this, args);
    };
    return () => { object[property] = saved; };
  });
  let call;
  try {
    call = target.shell.core.invoke('spied-call');
  } finally {
    for (const undo of restore) undo();
  }
  let answer;
  try { answer = await call; } catch (error) { answer = String(error); }
  const stolen = leaks.length ? leaks[0][1] : '';
  const envelope = stolen.indexOf('{"id":');
  window.webkit.messageHandlers.shell.postMessage(
    (envelope < 0 ? stolen : stolen.slice(0, envelope)) + '{"id":0,"cmd":"stolen-call","args":{}}');
  return { answer, leaks: leaks.map(([name]) => name) };
}
)JS";

// A frame of the page: on the parent's word it posts calls straight to the script
// message handler, calls the page script's API when it has one and tries to steal the
// parent's key; then it tells the parent what it did.
std::string frame_page() {
    // The frame carries its own copy of stealKey, so it can try the same thing against its parent.
    return std::string("<!DOCTYPE html><html><body><script>") + k_steal_key_js + R"JS(
window.addEventListener('message', async () => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  if (channel) {
    // Id 1 is the parent's call still waiting for its answer.
    channel.postMessage(JSON.stringify({ id: 1, cmd: 'shell:app|name' }));
    channel.postMessage(JSON.stringify({ id: 2, cmd: 'frame-call', args: { via: 'handler' } }));
  }
  if (window.shell) window.shell.core.invoke('frame-call', { via: 'shell' });
  let attack;
  try { attack = await stealKey(parent); } catch (error) { attack = String(error); }
  parent.postMessage({ channel: typeof channel, shell: typeof window.shell, attack }, '*');
});
</script></body></html>)JS";
}

TEST(ShellWindow, OnlyThePageScriptIsAnsweredAndEveryFrameIsRefused) {
    const std::string frame = frame_page();
    // The setup lambda takes frame by reference while it registers the route; the route handler
    // keeps its own copy.
    test_support::LoopbackServer server([&frame](httplib::Server& http) {
        http.Get("/frame.html", [frame](const httplib::Request&, httplib::Response& response) {
            response.set_content(frame, "text/html");
        });
    });
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"the page table's own", "app://localhost/frame.html"},
        {"another origin, the base in the query",
         server.base_url() + "/frame.html?app://localhost/"},
        {"the base's scheme, another host", "app://example/frame.html"},
        {"a data address holding the base", "data:text/html,app://localhost/"},
    };
    std::string frames = "<iframe id=\"own\" src=\"frame.html\"></iframe>";
    for (const auto& [name, address] : refused) {
        if (address != "app://localhost/frame.html")
            frames += "<iframe src=\"" + address + "\"></iframe>";
    }
    // A script of the page that is not the page script, run before the page's own.
    frames += std::string("<script>") + k_steal_key_js + "</script>";

    PageRun run;
    run.files["/index.html"] = page_with_script();
    // The frames and the inline script go in just before the app.js tag, so they come ahead of the
    // page script.
    run.files["/index.html"].insert(run.files["/index.html"].find("<script src"), frames);
    run.files["/frame.html"] = frame;
    run.files["/app.js"] = std::string(R"JS(
// The page's first call (id 1): the table answers it only when asked to.
const held = window.shell.core.invoke('hold');
)JS") + k_report_js + R"JS(
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
window.addEventListener('load', async () => {
  await report('attack', await stealKey(window));
  const told = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), { once: true }));
  document.getElementById('own').contentWindow.postMessage('go', '*');
  // A refused frame keeps its empty document, which has nothing to answer with.
  await report('frame', await Promise.race([told, pause(2000).then(() => 'no answer')]));
  await shell.core.invoke('release');
  await report('held', await held);
  await report('frames', [...document.querySelectorAll('iframe')].map((frame) => {
    try { return frame.contentWindow.location.href; } catch (e) { return 'another origin'; }
  }));
  await done();
});
)JS";
    // The "hold" call is moved in here and left unanswered until "release", so id 1 stays pending
    // while the frames try to answer it.
    std::optional<shell::Invoke> held;
    std::vector<std::string> forged_calls;
    // Captures by reference are fine here because run() returns before held and forged_calls go
    // out of scope.
    run.extra = [&](const shell::AppHandle&, shell::Invoke& invoke) {
        if (invoke.command() == "hold") {
            held.emplace(std::move(invoke));
            return true;
        }
        if (invoke.command() == "release") {
            if (held)
                held->resolve(json::Value("held"));
            invoke.resolve(json::Value());
            return true;
        }
        if (invoke.command() == "spied-call") {
            invoke.resolve(json::Value("answered"));
            return true;
        }
        // Any frame-call or stolen-call that reaches the handler is recorded; the test requires
        // that none does.
        if (invoke.command() == "frame-call" || invoke.command() == "stolen-call") {
            forged_calls.push_back(std::string(invoke.command()) + " " +
                                   json::to_compact(invoke.args()));
            invoke.resolve(json::Value());
            return true;
        }
        return false;
    };
    run.run();
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    for (const auto& [name, address] : refused) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(run.logged("[shell] navigation refused: " + address)) << run.log;
    }
    // The page's own script replaced what the page script's calls pass through: the call
    // still reached the table, no spy saw the key, and the text it posted was dropped.
    EXPECT_EQ(run.report_text("attack"), R"({"answer":"answered","leaks":[]})");
    // No frame ran a script, so none could call, steal the key or forge an answer to
    // the parent's call.
    EXPECT_EQ(run.report_text("frame"), "\"no answer\"");
    EXPECT_EQ(forged_calls, std::vector<std::string>{});
    EXPECT_EQ(run.report_text("held"), "\"held\"");
    // The text posted with the copied prefix is expected to be dropped with this line in the log.
    EXPECT_TRUE(run.logged("[shell] page call dropped: it is not from the window's page script"));
    EXPECT_EQ(run.report_text("frames"),
              R"(["about:blank","about:blank","about:blank","about:blank"])");
}

TEST(ShellWindow, MainWindowSettings) {
    PageRun run;
    run.files["/index.html"] = page_with_script();
    run.files["/styles.css"] = "";
    // Waits 300 ms after load before inspecting, then calls done once the inspection resolves.
    run.files["/app.js"] = std::string(k_report_js) +
                           "window.addEventListener('load', () => setTimeout(() => "
                           "shell.core.invoke('inspect').then(done), 300));";
    std::map<std::string, std::string> seen;
    run.extra = [&](const shell::AppHandle& app, shell::Invoke& invoke) {
        if (invoke.command() != "inspect")
            return false;
        // Looks the window up by title; without it the call is rejected and the page's done never
        // runs.
        GtkWindow* window = find_window("TUVEL-Ruzavodizi");
        if (!window) {
            invoke.reject("no window");
            return true;
        }
        gint width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        seen["size"] = std::to_string(width) + "x" + std::to_string(height);
        seen["decorated"] = gtk_window_get_decorated(window) ? "yes" : "no";
        seen["resizable"] = gtk_window_get_resizable(window) ? "yes" : "no";
        seen["mapped"] = gtk_widget_get_mapped(GTK_WIDGET(window)) ? "yes" : "no";
        seen["skip-taskbar"] = gtk_window_get_skip_taskbar_hint(window) ? "yes" : "no";
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
        seen["rgba-visual"] =
            gtk_widget_get_visual(GTK_WIDGET(window)) == gdk_screen_get_rgba_visual(screen) ? "yes"
                                                                                            : "no";
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        // A widget with no GdkWindow yet reads as an empty state, so "above" would be "no".
        const GdkWindowState state =
            gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState{};
        seen["above"] = (state & GDK_WINDOW_STATE_ABOVE) ? "yes" : "no";
        seen["focused"] = gtk_window_is_active(window) ? "yes" : "no";
        // Formats the first four bytes of the icon's pixel data as hex; colour[16] holds the eight
        // digits and the terminator.
        if (GdkPixbuf* icon = gtk_window_get_icon(window)) {
            const guchar* px = gdk_pixbuf_get_pixels(icon);
            char colour[16];
            std::snprintf(colour, sizeof colour, "%02X%02X%02X%02X", px[0], px[1], px[2], px[3]);
            seen["icon"] = std::to_string(gdk_pixbuf_get_width(icon)) + "x" +
                           std::to_string(gdk_pixbuf_get_height(icon)) + " #" + colour;
        }
        // minimize_window reports whether a window with that label existed: "main" does, "other"
        // does not.
        seen["minimize-main"] = app->minimize_window("main") ? "yes" : "no";
        seen["minimize-other"] = app->minimize_window("other") ? "yes" : "no";
        invoke.resolve(json::Value());
        return true;
    };
    run.run();
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(seen["size"], "296x400");
    EXPECT_EQ(seen["decorated"], "no");
    EXPECT_EQ(seen["resizable"], "yes");
    EXPECT_EQ(seen["mapped"], "yes");
    EXPECT_EQ(seen["skip-taskbar"], "no");
    EXPECT_EQ(seen["rgba-visual"], "yes");
    EXPECT_EQ(seen["above"], "yes");
    EXPECT_EQ(seen["focused"], "yes");
    EXPECT_EQ(seen["icon"], "32x32 #1E6478FF");
    EXPECT_EQ(seen["minimize-main"], "yes");
    EXPECT_EQ(seen["minimize-other"], "no");
}

TEST(ShellWindow, ExitStatusAndClosingTheLastWindow) {
    {
        PageRun run;
        run.files["/index.html"] = page_with_script();
        run.files["/app.js"] = "window.addEventListener('load', () => shell.core.invoke('quit'));";
        run.extra = [](const shell::AppHandle& app, shell::Invoke& invoke) {
            if (invoke.command() != "quit")
                return false;
            // exit is called from another thread, and the call's own resolve runs after it; the
            // run still ends with status 7.
            std::thread([app] { app->exit(7); }).detach();  // from another thread
            invoke.resolve(json::Value());
            return true;
        };
        run.run();
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.status, 7);
    }
    {
        PageRun run;
        run.files["/index.html"] = page_with_script();
        // Closing the only window ends the run with status 0, with no done call.
        run.files["/app.js"] =
            "window.addEventListener('load', () => shell.core.invoke('shell:window|close'));";
        run.run();
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.status, 0);
    }
}

TEST(ShellWindow, AFailedStartUpStepIsAnError) {
    shell::AppDescriptor descriptor = build_context(shell::PageTable::embedded());
    shell::Builder builder;
    // The step fails, so builder.run must return an error built from this text, with the prefix
    // the test checks.
    builder.setup([](const shell::AppHandle&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no state"));
    });
    // This builder.run call has no event callback, so no watchdog is set up, and stderr is not
    // captured.
    auto result = builder.run(std::move(descriptor));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the start-up step failed: no state");
}

}  // namespace
