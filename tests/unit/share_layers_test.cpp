// The share text is built from order data and the timeline: its header must not bring in the
// command dispatcher or the shell, so it can be built and tested without either.
#include "commands/share.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

// Were the dispatcher's AppHandle visible here, naming this one below would be ambiguous and
// this file would not compile.
struct AppHandle {
  bool share_only = true;
};

TEST(ShareLayers, ShareTextNeedsNoCommandOrShellLayer) {
  const AppHandle handle;
  EXPECT_TRUE(handle.share_only);
  const Json order = Json{{"order", {{"referenceNumber", "RN1"}}}};
  const std::string text = share_text(order, std::nullopt, std::nullopt, {}, OptionLabelMaps{});
  EXPECT_TRUE(text.starts_with("```")) << text;
  EXPECT_NE(text.find("#1 Order Details:"), std::string::npos) << text;
}

}  // namespace
}  // namespace velk
