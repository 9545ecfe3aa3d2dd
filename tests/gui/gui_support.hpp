// Helpers for tests that drive GTK and WebKit in the test process itself: a running main
// context, JavaScript in a view, and a picture of the screen when a test fails.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tolvara::test {

// Runs the main context until pred holds or the time is up.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs an async function body in the page and returns the string it returns ("ERROR: ..."
// when the script fails).
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  std::optional<std::string> result;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<std::optional<std::string>*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          *out = std::string("ERROR: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
          return;
        }
        char* s = jsc_value_to_string(v);
        *out = s ? s : "";
        g_free(s);
        g_object_unref(v);
      },
      &result);
  if (!pump_until([&] { return result.has_value(); })) return "ERROR: timed out";
  return *result;
}

// GTest fixture base: GTK once per process, and a screenshot of the screen when a test
// fails, into $TVA_GUI_SHOTS (or the working folder).
struct GuiTest : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  void TearDown() override {
    if (!HasFailure()) return;
    const char* dir = std::getenv("TVA_GUI_SHOTS");
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string cmd = "import -window root '" + std::string(dir ? dir : ".") + "/" + name + ".png' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "no screenshot taken\n");
  }
};

}  // namespace tolvara::test
