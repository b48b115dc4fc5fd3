/*
 * Tests the shell dispatcher, which routes calls from a page either to built-in shell modules or
 * to the program's own command table. It also tests the parsing of a page call envelope and the
 * scripts that carry replies and events back. The DispatchTest fixture builds a descriptor from
 * the embedded page table, a dispatcher with the clipboard plug-in and a recording table, and a
 * test app. Its call() sends one command from a test window and returns the reply. Commands
 * spelled shell:module|command are checked against the grants, the calling window's label and the
 * page origin, while other commands go to the table. A page not served by the application is
 * refused before either route.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_descriptor.h"
#include "shell/builder.h"
#include "shell/dispatch.h"
#include "shell/page_script.h"
#include "shell/page_table.h"
#include "shell/testing/test_app.h"
#include "support/json.h"

namespace {

namespace json = support::json;
using shell::Invoke;
using shell::PageOrigin;
using shell::testing::TestApp;
using shell::testing::TestWindow;

// Wraps members in a JSON object value so the cases can write their arguments inline.
json::Value object(json::Object members) {
    return json::Value(std::move(members));
}

// A command table that knows one command, "echo", and records what reached it.
struct Table {
    // Every command the dispatcher hands to the table, in order, including ones the table does not
    // know.
    std::vector<std::string> seen;
    // Returning false tells the dispatcher the command is unknown, which it reports as "command X
    // not found". echo resolves with its own arguments.
    shell::InvokeHandler handler() {
        return [this](const shell::AppHandle&, Invoke& invoke) {
            seen.emplace_back(invoke.command());
            if (invoke.command() != "echo")
                return false;
            invoke.resolve(invoke.args());
            return true;
        };
    }
};

class DispatchTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so table already exists when the dispatcher takes
    // table.handler(), which captures its address. The descriptor is likewise ready before the
    // dispatcher.
    DispatchTest()
        : descriptor(build_context(shell::PageTable::embedded())),
          dispatcher(descriptor, {shell::clipboard_plugin()}, table.handler()),
          app(TestApp::create()) {}

    // page_call returns a call whose reply() is empty until answered. A missing reply both fails
    // the test and becomes an error reply, so the caller's comparisons still run.
    Invoke::Reply call(TestWindow& window, std::string command, json::Value args = {}) {
        auto reply =
            shell::testing::page_call(*app, dispatcher, window, std::move(command), std::move(args))
                ->reply();
        EXPECT_TRUE(reply.has_value()) << "no reply";
        return reply.value_or(std::unexpected(std::string("no reply")));
    }

    Table table;
    shell::AppDescriptor descriptor;
    shell::Dispatcher dispatcher;
    std::shared_ptr<TestApp> app;
    // The window labeled main, built without an origin, unlike the foreign window below. The
    // embedded grants name this label.
    TestWindow main_window{"main"};
};

TEST_F(DispatchTest, AppModuleAnswersFromPackageDetails) {
    // Replies are JSON text, so a string result comes back with its quotes.
    EXPECT_EQ(call(main_window, "shell:app|name"), Invoke::Reply("\"TUVEL-Ruzavodizi\""));
    EXPECT_EQ(call(main_window, "shell:app|version"), Invoke::Reply("\"0.1.0\""));
    EXPECT_EQ(call(main_window, "shell:app|identifier"),
              Invoke::Reply("\"com.tuvel-ruzavodizi.app\""));
}

TEST_F(DispatchTest, EventModule) {
    // listen answers with the handler id it was given.
    EXPECT_EQ(call(main_window, "shell:event|listen",
                   object({{"event", "clipboard-change"}, {"handler", 7}})),
              Invoke::Reply("7"));
    EXPECT_EQ(call(main_window, "shell:event|unlisten",
                   object({{"event", "clipboard-change"}, {"eventId", 7}})),
              Invoke::Reply("null"));
    EXPECT_EQ(call(main_window, "shell:event|emit",
                   object({{"event", "ping"}, {"payload", object({{"n", 1}})}})),
              Invoke::Reply("null"));
    EXPECT_EQ(call(main_window, "shell:event|emit", object({{"event", "bare"}})),
              Invoke::Reply("null"));
    // Only emit reaches the app, and an emit without a payload is sent with null.
    EXPECT_EQ(app->emitted(),
              (std::vector<shell::testing::Emitted>{{"ping", "{\"n\":1}"}, {"bare", "null"}}));
}

TEST_F(DispatchTest, EventArgumentsAreChecked) {
    struct Case {
        json::Value args;
        const char* key;
    };
    // Each bad field is named in the error prefix. An event name that is missing, empty, not a
    // string, or contains a space or markup is refused. A handler that is missing, negative or a
    // string is refused.
    const Case cases[] = {
        {object({}), "event"},
        {object({{"event", ""}, {"handler", 1}}), "event"},
        {object({{"event", "a b"}, {"handler", 1}}), "event"},
        {object({{"event", "x<script>"}, {"handler", 1}}), "event"},
        {object({{"event", 5}, {"handler", 1}}), "event"},
        {object({{"event", "ok"}}), "handler"},
        {object({{"event", "ok"}, {"handler", -1}}), "handler"},
        {object({{"event", "ok"}, {"handler", "1"}}), "handler"},
    };
    for (const Case& c : cases) {
        auto reply = call(main_window, "shell:event|listen", c.args);
        ASSERT_FALSE(reply.has_value()) << json::to_compact(c.args);
        EXPECT_TRUE(reply.error().starts_with(std::string("invalid args `") + c.key +
                                              "` for command `shell:event|listen`: "))
            << reply.error();
    }
    // A bad event name also fails emit, and no refused call emitted anything.
    EXPECT_FALSE(call(main_window, "shell:event|emit", object({{"event", "bad name"}})));
    EXPECT_TRUE(app->emitted().empty());
}

TEST_F(DispatchTest, WindowModuleActsOnTheCallingWindow) {
    // Window commands act on the TestWindow that made the call and are counted in its fields.
    EXPECT_EQ(call(main_window, "shell:window|minimize"), Invoke::Reply("null"));
    EXPECT_EQ(main_window.minimized, 1);
    EXPECT_EQ(call(main_window, "shell:window|start_dragging"), Invoke::Reply("null"));
    // start_dragging fails while no button is held. The drag counter of 2 shows that both calls
    // still reached the window.
    main_window.button_held = false;
    EXPECT_EQ(call(main_window, "shell:window|start_dragging"),
              Invoke::Reply(std::unexpected(std::string("no pointer button is held"))));
    EXPECT_EQ(main_window.drags, 2);
    EXPECT_EQ(call(main_window, "shell:window|close"), Invoke::Reply("null"));
    EXPECT_EQ(main_window.closed, 1);
}

TEST_F(DispatchTest, ShellCommandsOutsideTheGrantsAreRefused) {
    struct Case {
        const char* command;
        const char* error;
    };
    // Refusals come in three kinds: not granted, granted but not offered by this shell, and not a
    // known shell command. The first two messages drop the shell: prefix and the third keeps it.
    const Case cases[] = {
        {"shell:window|set_size",
         "command window|set_size not allowed: it is not granted to the page"},
        {"shell:window|hide", "command window|hide not allowed: it is not granted to the page"},
        {"shell:clipboard|read_text",
         "command clipboard|read_text not allowed: it is not granted to the page"},
        {"shell:menu|new", "command menu|new is granted but not available in this shell"},
        {"shell:event|emit_to", "command event|emit_to is granted but not available in this shell"},
        {"shell:nosuch|thing", "command shell:nosuch|thing not found"},
        {"shell:app", "command shell:app not found"},
        {"shell:", "command shell: not found"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(main_window, c.command),
                  Invoke::Reply(std::unexpected(std::string(c.error))))
            << c.command;
    }
    EXPECT_EQ(main_window.minimized + main_window.closed + main_window.drags, 0);
    // Refused shell commands never fall through to the table.
    EXPECT_TRUE(table.seen.empty());  // never handed to the program's table
}

TEST_F(DispatchTest, OtherWindowsGetNoShellCommandsButTheProgramsOwn) {
    // A window labeled other gets no shell commands, since the grants name main, yet the program's
    // own commands still pass.
    TestWindow other("other");
    EXPECT_EQ(call(other, "shell:window|minimize"),
              Invoke::Reply(std::unexpected(
                  std::string("command window|minimize not allowed on window `other`"))));
    EXPECT_EQ(other.minimized, 0);
    EXPECT_EQ(call(other, "echo", object({{"a", 1}})), Invoke::Reply("{\"a\":1}"));
}

TEST_F(DispatchTest, ProgramCommandsGoToTheTable) {
    EXPECT_EQ(call(main_window, "echo", object({{"text", "x"}})),
              Invoke::Reply("{\"text\":\"x\"}"));
    EXPECT_EQ(call(main_window, "nosuch"),
              Invoke::Reply(std::unexpected(std::string("command nosuch not found"))));
    // Command names are case-sensitive: Echo reaches the table but is unknown there.
    EXPECT_EQ(call(main_window, "Echo"),
              Invoke::Reply(std::unexpected(std::string("command Echo not found"))));
    EXPECT_EQ(table.seen, (std::vector<std::string>{"echo", "nosuch", "Echo"}));
}

TEST_F(DispatchTest, PagesFromElsewhereReachNothing) {
    // This window has the granted label but a foreign origin. The origin check comes before both
    // the grants and the table.
    TestWindow foreign("main", PageOrigin::Other);
    for (const char* command : {"echo", "shell:event|listen", "shell:app|name", "nosuch"}) {
        EXPECT_EQ(call(foreign, command, object({{"event", "e"}, {"handler", 1}})),
                  Invoke::Reply(std::unexpected(
                      std::string("calls are accepted only from the application's own pages"))))
            << command;
    }
    EXPECT_TRUE(table.seen.empty());
}

TEST_F(DispatchTest, ATableThatKeepsTheCallAnswersLater) {
    std::optional<Invoke> kept;
    // The handler moves the Invoke out and returns true, leaving the reply to whoever holds it.
    shell::Dispatcher later(descriptor, {}, [&](const shell::AppHandle&, Invoke& invoke) {
        kept.emplace(std::move(invoke));
        return true;
    });
    auto call = shell::testing::page_call(*app, later, main_window, "slow");
    EXPECT_FALSE(call->reply().has_value());
    // resolve_json passes JSON text that is already encoded as the reply.
    kept->resolve_json("42");
    kept->reject("again");  // a second answer is dropped
    EXPECT_EQ(call->reply(), Invoke::Reply("42"));
    EXPECT_EQ(call->reply_count(), 1u);
}

TEST(PageCallEnvelope, Decodes) {
    // The envelope is a JSON object with a numeric id, a command name under cmd, and optional
    // args.
    auto call = shell::parse_page_call(R"({"id":3,"cmd":"save_config","args":{"newConfig":{}}})");
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->id, 3u);
    EXPECT_EQ(call->command, "save_config");
    EXPECT_EQ(json::to_compact(call->args), R"({"newConfig":{}})");

    // Absent or null args both become an empty object.
    for (const char* text : {R"({"id":1,"cmd":"x"})", R"({"id":1,"cmd":"x","args":null})"}) {
        auto bare = shell::parse_page_call(text);
        ASSERT_TRUE(bare) << text;
        EXPECT_EQ(json::to_compact(bare->args), "{}");
    }
}

TEST(PageCallEnvelope, RefusesMalformedCalls) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> id;  // known id: the call can still be rejected
    };
    // The id is reported whenever it parsed as a non-negative integer, even if the rest is bad. A
    // missing, negative, string or fractional id yields none.
    const Case cases[] = {
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"[1,2]", std::nullopt},
        {R"({"cmd":"x"})", std::nullopt},
        {R"({"id":-1,"cmd":"x"})", std::nullopt},
        {R"({"id":"1","cmd":"x"})", std::nullopt},
        {R"({"id":1.5,"cmd":"x"})", std::nullopt},
        {R"({"id":4})", 4},
        {R"({"id":4,"cmd":""})", 4},
        {R"({"id":4,"cmd":7})", 4},
        {R"({"id":4,"cmd":"x","args":[1]})", 4},
        {R"({"id":4,"cmd":"x","args":"a"})", 4},
    };
    for (const Case& c : cases) {
        auto call = shell::parse_page_call(c.text);
        ASSERT_FALSE(call.has_value()) << c.text;
        EXPECT_EQ(call.error().id, c.id) << c.text;
        EXPECT_FALSE(call.error().message.empty());
    }
}

TEST(PageScripts, RepliesAndEventsTravelAsJsonText) {
    // The JSON travels inside a string literal that the page parses, so text that
    // would end the literal or the call stays data.
    EXPECT_EQ(shell::reply_script(9, true, R"({"a":"\");alert(1)//"})"),
              R"(window.__shell_ipc.reply(9,true,"{\"a\":\"\\\");alert(1)//\"}");)");
    // The JSON is quoted again as a JavaScript string, so its own quotes gain a backslash.
    EXPECT_EQ(shell::reply_script(2, false, "\"no\""),
              R"(window.__shell_ipc.reply(2,false,"\"no\"");)");
    // Escapes already in the JSON, such as \n here, get their backslash doubled, so the page
    // decodes the text twice.
    EXPECT_EQ(shell::dispatch_script("clipboard-change", "{\"text\":\"a\\nb\"}"),
              R"(window.__shell_ipc.dispatch("clipboard-change","{\"text\":\"a\\nb\"}");)");
    // Bytes that are not UTF-8 would make the web view refuse the whole script.
    EXPECT_EQ(shell::reply_script(1, true, "\"a\xFF\xC3\""),
              "window.__shell_ipc.reply(1,true,\"\\\"a\xEF\xBF\xBD\xEF\xBF\xBD\\\"\");");
}

}  // namespace
