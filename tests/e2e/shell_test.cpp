/*
 * Exercises the running window program through its main page, its cookie store and its process
 * exit. The page tests send a script into the main window, which calls the native bridge or the
 * browser's own functions, and compare the JSON that comes back. They work on a live page, so
 * scripts that add elements take them out again. The start-up and shutdown tests instead launch a
 * separate process, because they judge its exit status and its output.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "e2e/e2e.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {

class MainWindow : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e::shell().wait_for_page("main")); }

  // The body may use await and return, and its result arrives as JSON text. A failed run is
  // recorded without stopping the test and gives null, which then fails the caller's comparison.
  Json script(const std::string& body) {
    auto result = e2e::shell().run_script("main", body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? Json::parse(*result, nullptr, false) : Json();
  }
};

TEST_F(MainWindow, OpensTheStartPageWithTheVersionedTitle) {
  EXPECT_EQ(e2e::shell().window_title("main").value_or(""), "Velkapp v1.5.0");
  EXPECT_EQ(e2e::shell().window_url("main").value_or(""), "velk://app/index.html");
  const Json size = script("return [window.innerWidth, window.innerHeight];");
  EXPECT_EQ(size[0], 1020);
  EXPECT_EQ(size[1], 1200);
  // The orders page's module ran: it loaded the translations through the bridge (its title) and
  // included the top bar.
  const Json page = script(R"(
    const ready = () => document.title === "Velkapp - GUI" && document.getElementById("fetch-btn");
    if (!ready()) {
      await Promise.race([
        new Promise((resolve) => {
          const watch = new MutationObserver(() => { if (ready()) { watch.disconnect(); resolve(); } });
          watch.observe(document, { subtree: true, childList: true, characterData: true });
        }),
        new Promise((resolve) => setTimeout(resolve, 10000)),
      ]);
    }
    return [document.title, Boolean(document.getElementById("fetch-btn"))];
  )");
  // The script waits for the observer or ten seconds, whichever comes first, and reads the values
  // afterwards. A page that never gets ready therefore shows up as a mismatch here, not as a hang.
  EXPECT_EQ(page, Json::parse(R"(["Velkapp - GUI", true])"));
  e2e::save_screenshot("main-window");
}

TEST_F(MainWindow, PageCallsCommandsThroughTheBridge) {
  // Both handlers passed to then() turn the outcome into a plain value. A rejection gives its
  // message, and an unexpected success gives "resolved", so neither aborts the script.
  const Json answers = script(R"(
    const bridge = window.__VELK__;
    const ok = await bridge.invoke("greet", { name: "Ada" });
    const rejected = await bridge.invoke("greet", {}).then(() => "resolved", (e) => e);
    const unknown = await bridge.invoke("no_such_command", {}).then(() => "resolved", (e) => e);
    return { ok, rejected, unknown };
  )");
  EXPECT_NE(answers["ok"].get<std::string>().find("Ada"), std::string::npos);
  EXPECT_EQ(answers["rejected"],
            "invalid args `name` for command `greet`: command greet missing required key name");
  EXPECT_EQ(answers["unknown"], "Command no_such_command not found");
}

// Answers travel to the page as ASCII text, with every other character escaped: each one, of
// every UTF-8 length and beyond the first plane, arrives as it was, in answers and in rejections.
TEST_F(MainWindow, AnswersReachThePageWithEveryCharacterAsItWas) {
  // The sample covers one byte (A), two (U+00DC), three (U+2013, U+20AC, U+4E2D, U+2028) and four
  // (U+1F600, a surrogate pair in JavaScript). The script spells the same string with its own
  // escapes, which the raw literal passes on untouched, so the name does not depend on how the
  // script text is encoded.
  const std::string name = "A\u00dc\u2013\u20ac\u4e2d\U0001F600\u2028z";
  const Json answers = script(R"(
    const bridge = window.__VELK__;
    const name = "A\u00dc\u2013\u20ac\u4e2d\u{1F600}\u2028z";
    const ok = await bridge.invoke("greet", { name });
    const unknown = await bridge.invoke("no_such_" + name, {}).then(() => "resolved", (e) => e);
    return { ok, unknown };
  )");
  // The native function is called directly with the same name, so any character changed on the way
  // to the page or back makes the two differ.
  EXPECT_EQ(answers["ok"], greet(name));
  EXPECT_EQ(answers["unknown"], fmt::format("Command no_such_{} not found", name));
}

TEST_F(MainWindow, PageArgumentsAreReadWithTheBoundedParser) {
  // Three bad inputs are tried: 200 nested arrays through the normal serialiser, a lone surrogate,
  // which is not valid Unicode text, and 100,000 levels of handmade text. JSON.stringify is
  // replaced just while invoke() starts and restored in the finally block, before the answer is
  // awaited, so later calls serialise normally.
  const Json answers = script(R"(
    const bridge = window.__VELK__;
    const settle = (p) => p.then(() => "resolved", (e) => String(e));
    let deep = "x";
    for (let i = 0; i < 200; i++) deep = [deep];
    const tooDeep = await settle(bridge.invoke("greet", { name: "Ada", deep }));
    const surrogate = await settle(bridge.invoke("greet", { name: "\ud800" }));
    // The page's own serialiser gives up long before 100,000 levels: the text is built by hand
    // and handed over as the serialised arguments of one call, so that it reaches the native side.
    const levels = 100000;
    const deepestText =
        '{"name":"Ada","deepest":' + "[".repeat(levels) + "1" + "]".repeat(levels) + "}";
    const serialise = JSON.stringify;
    let sent;
    JSON.stringify = () => deepestText;
    try {
      sent = bridge.invoke("greet", {});
    } finally {
      JSON.stringify = serialise;
    }
    const veryDeep = await settle(sent);
    const after = await bridge.invoke("greet", { name: "Ada" });
    return { tooDeep, surrogate, veryDeep, after };
  )");
  EXPECT_EQ(answers["tooDeep"], "invalid JSON: JSON nested too deeply");
  EXPECT_TRUE(answers["surrogate"].get<std::string>().starts_with("invalid JSON: ")) << answers;
  EXPECT_EQ(answers["veryDeep"], "invalid JSON: JSON nested too deeply");
  // An ordinary call after the three refusals shows that the bridge still answers.
  EXPECT_NE(answers["after"].get<std::string>().find("Ada"), std::string::npos);
}

TEST_F(MainWindow, EventsReachThePage) {
  // Awaiting once() matters: the events are emitted right after this script returns, and one sent
  // before the listener is registered would be missed.
  script(R"(
    window.__events = [];
    await window.__VELK__.event.once("auth://done", (e) => window.__events.push(e.payload));
    return null;
  )");
  // The quote and the closing script tag would end a string or a script element early if the
  // payload were pasted unescaped into script text.
  ASSERT_TRUE(e2e::shell().emit("main", "auth://done", Json{{"access_token", "a\"b</script>"}}));
  ASSERT_TRUE(e2e::shell().emit("main", "auth://done", Json("second")));
  // Round trip through the page so both deliveries have run; `once` kept only the first.
  const Json events = script("return window.__events;");
  EXPECT_EQ(events, Json::parse(R"([{"access_token":"a\"b</script>"}])"));
}

TEST_F(MainWindow, PagesFetchPartialsAndLoadTheSharedModulesThroughTheBridge) {
  // The style sheet has to finish loading before document.fonts.load() is called, because that
  // function finds only faces already declared and gives an empty list for an unknown family.
  const Json result = script(R"(
    const partial = await fetch("partials/topbar.html");
    const text = await partial.text();
    const font = await fetch("assets/fonts/roboto-mono-v31-latin/roboto-mono-v31-latin-regular.woff2");
    const bytes = new Uint8Array(await font.arrayBuffer());
    const sheet = document.createElement("link");
    sheet.rel = "stylesheet";
    sheet.href = "css/fonts.css";
    const sheetLoaded = new Promise((resolve) => sheet.addEventListener("load", resolve));
    document.head.appendChild(sheet);
    await sheetLoaded;
    const faces = await document.fonts.load("700 14px 'Roboto Mono'");
    sheet.remove();
    const util = await import("./js/util.js");
    await util.initTheme();
    await util.i18nLoad();
    return {
      partial: partial.ok && text.includes('id="fetch-btn"'),
      fontFaces: faces.map((face) => face.status),
      woff2: String.fromCharCode(...bytes.slice(0, 4)),
      themes: util.getAvailableThemes(),
      title: util.t("Title.Settings"),
      bridge: typeof util.invoke,
    };
  )");
  EXPECT_EQ(result["partial"], true);
  // One "loaded" entry means the sheet declared a matching face and its font file could be fetched
  // and used.
  EXPECT_EQ(result["fontFaces"], Json::parse(R"(["loaded"])"));
  // A WOFF2 file begins with these four characters, so binary content arrives as bytes and not as
  // altered text.
  EXPECT_EQ(result["woff2"], "wOF2");
  EXPECT_EQ(result["themes"],
            Json::parse(R"(["crimson","daylight","emerald","garnet","midnight","slate"])"));
  EXPECT_EQ(result["title"], "Settings - VELK");
  EXPECT_EQ(result["bridge"], "function");
}

TEST_F(MainWindow, FramesInsideThePageCannotReachTheCommands) {
  // A srcdoc frame has its parent's origin, so this script can look inside it. Two routes are
  // tried: the bridge object, and the raw message handler beneath it, which a frame could call
  // without the bridge.
  const Json result = script(R"(
    const frame = document.createElement("iframe");
    frame.srcdoc = "<p>inner</p>";
    const loaded = new Promise((resolve) => frame.addEventListener("load", resolve));
    document.body.appendChild(frame);
    await loaded;
    const inner = frame.contentWindow;
    const hasBridge = inner.__VELK__ !== undefined;
    const handlers = inner.webkit && inner.webkit.messageHandlers;
    let direct = "no channel";
    if (handlers && handlers.velk) {
      direct = await handlers.velk.postMessage({ secret: "guess", cmd: "greet", args: "{\"name\":\"x\"}" })
        .then((r) => "answered: " + r, (e) => "refused: " + (e && e.message ? e.message : e));
    }
    frame.remove();
    return { hasBridge, direct };
  )");
  EXPECT_EQ(result["hasBridge"], false);
  const std::string direct = result["direct"].get<std::string>();
  // Having no handler and having the call rejected are both acceptable; an answered call would
  // begin with "answered: " and fail.
  EXPECT_TRUE(direct == "no channel" || direct.starts_with("refused: ")) << direct;

}

TEST_F(MainWindow, OutsideLinksGoToTheDesktopAndTheWindowStaysOnTheApp) {
  // The list of opened links may already hold entries from earlier, so the count taken here proves
  // that the last entry is new.
  const auto before = e2e::opened_links().size();
  // The greet call at the end is a round trip to the native side, which gives the click time to be
  // handled before the list is read.
  script(R"(
    const link = document.createElement("a");
    link.href = "https://example.invalid/help";
    link.target = "_blank";
    link.textContent = "help";
    document.body.appendChild(link);
    link.click();
    link.remove();
    await window.__VELK__.invoke("greet", { name: "sync" });
    return null;
  )");
  auto opened = e2e::opened_links();
  ASSERT_GT(opened.size(), before);
  EXPECT_EQ(opened.back(), "https://example.invalid/help");

  // A same-window navigation to another origin is stopped and handed to the desktop instead.
  script(R"(window.location.href = "https://example.invalid/elsewhere"; return null;)");
  // The navigation may start after the script has returned, so the link is waited for instead of
  // being read at once.
  EXPECT_TRUE(e2e::wait_for_opened("https://example.invalid/elsewhere"));
  ASSERT_TRUE(e2e::shell().wait_for_page("main"));
  EXPECT_TRUE(e2e::shell().window_url("main").value_or("").starts_with("velk://app/"));
  EXPECT_EQ(script("return location.href;"), "velk://app/index.html");

  // The opener refuses schemes other than http, https, mailto and tel.
  const Json refused = script(R"(
    return await window.__VELK_OPENER__.openUrl("file:///etc/passwd").then(() => "opened", (e) => e);
  )");
  EXPECT_EQ(refused, "only http, https, mailto and tel links can be opened");
}

// The sign-out clears the web view's cookies through these calls: what is set is listed with
// every field, and what is deleted is gone from the shared store.
TEST(WebViewCookies, SetListedAndDeletedInTheSharedStore) {
  platform::Cookie cookie;
  cookie.name = "velk-test-session";
  cookie.value = "v1";
  cookie.domain = "auth.example";
  cookie.path = "/";
  cookie.secure = true;
  cookie.http_only = true;
  cookie.expires = 4102444800;  // 2100-01-01
  // Looks the cookie up by name alone. A failed listing also gives nullopt, but it records a
  // failure first, so the final check for absence cannot pass merely because the store could not
  // be read.
  const auto find = [&]() -> std::optional<platform::Cookie> {
    auto listed = e2e::shell().list_cookies();
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    if (!listed) return std::nullopt;
    for (const platform::Cookie& c : *listed) {
      if (c.name == cookie.name) return c;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(e2e::shell().set_cookie(cookie));
  const auto listed = find();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->value, "v1");
  EXPECT_EQ(listed->domain, "auth.example");
  EXPECT_EQ(listed->path, "/");
  EXPECT_TRUE(listed->secure);
  EXPECT_TRUE(listed->http_only);
  EXPECT_EQ(listed->expires, cookie.expires);
  // Deletes the cookie as the store listed it, the same form a caller gets when it walks the list
  // to clear it.
  ASSERT_TRUE(e2e::shell().delete_cookie(*listed));
  EXPECT_FALSE(find());
}

TEST(Startup, AFailedSetupEndsTheProcessWithTheFatalMessage) {
  // The private folder cannot be created where a file stands in the way.
  test::TempDir root;
  test::write_file(root / "velk-data" / "com.varno.velk", "not a folder");
  const std::string log = (root / "stderr.txt").string();
  // The variable is set for the child process alone, so the test program keeps its own data
  // folder. The quotes keep paths with spaces whole, and stderr goes to a file that can be read
  // after the exit.
  const std::string command = "XDG_DATA_HOME='" + (root / "velk-data").string() + "' '" +
                              std::string(VELK_BINARY_DIR) + "/velkapp' 2>'" + log + "'";
  const int status = std::system(command.c_str());
  // WEXITSTATUS has a meaning only after a normal exit, hence this check first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  // Only the start of the message is fixed here; on failure the whole log is printed.
  EXPECT_TRUE(test::read_file(log).starts_with(
      "Failed to setup app: error encountered during setup hook: "))
      << test::read_file(log);
}

TEST(Shutdown, TasksThatOutliveTheWindowsAreAnsweredAtOnce) {
  test::TempDir root;
  const std::string out = (root / "stdout.txt").string();
  // The link is resolved here because the command runs in a shell, where /proc/self/exe would name
  // the shell and not this test program. The program is started again with a probe option, and its
  // stdout is kept while its stderr is dropped.
  const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' --shutdown-probe >'" + out + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The output must match exactly, so any other text the probe printed to stdout would fail the
  // test as well.
  EXPECT_EQ(test::read_file(out),
            "false|the application is closing|the application is closing\n");
}

}  // namespace
}  // namespace velk
