#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "e2e/e2e.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Starts the picker command as the page would and hands back its future answer.
std::future<Answer> start_picker(Json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  e2e::shell().post_to_main([promise, args = std::move(args)] {
    (void)dispatch_command(e2e::app(), "storage_pick_install_dir", CallArgs{args},
                           [promise](Answer a) { promise->set_value(std::move(a)); });
  });
  return answer;
}

// Waits (bounded) until `count` pickers are open and the first shows its folder (a picker
// without a start folder may show recent files instead).
std::vector<platform::Shell::FolderPickerView> wait_for_pickers(std::size_t count) {
  for (int i = 0; i < 300; ++i) {
    auto views = e2e::shell().folder_pickers();
    if (views && views->size() >= count && !views->front().folder.empty()) {
      return *views;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

class FolderPicker : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e::shell().wait_for_page("main")); }
  test::TempDir dir;
};

TEST_F(FolderPicker, TitledDialogOfTheMainWindowLeavesTheWindowUsable) {
  fs::create_directories(dir / "start");
  fs::create_directories(dir / "chosen");
  auto first = start_picker(Json{{"defaultPath", (dir / "start").string()}});
  auto views = wait_for_pickers(1);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].folder, (dir / "start").string());
  // It stays above the main window, says what it asks for, and blocks nothing.
  EXPECT_TRUE(views[0].has_owner);
  EXPECT_EQ(views[0].title, "Select installation folder");
  EXPECT_FALSE(views[0].modal);
  e2e::save_screenshot("folder-picker");

  // The page still gets answers while the dialog is open, and a second call opens a second one.
  auto page = e2e::shell().run_script(
      "main", R"(return await window.__VELK__.invoke("greet", {name: "x"});)");
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("Hello, x"), std::string::npos);
  auto second = start_picker(Json::object());
  ASSERT_EQ(wait_for_pickers(2).size(), 2u);

  ASSERT_TRUE(e2e::shell().answer_folder_picker((dir / "chosen").string()));
  const Answer chosen = first.get();
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.json, compact_json(Json((dir / "chosen").string())));

  ASSERT_TRUE(e2e::shell().answer_folder_picker(std::nullopt));
  const Answer cancelled = second.get();
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
  EXPECT_EQ(e2e::shell()
                .folder_pickers()
                .value_or(std::vector<platform::Shell::FolderPickerView>{1})
                .size(),
            0u);
}

}  // namespace
}  // namespace velk
