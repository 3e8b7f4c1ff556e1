/*
 * Checks the fixed label tables: exact lookup of sensitive keys, lookup of timeline labels that
 * the caller has normalised, and a single shared table for all threads.
 */
#include "util/history_labels.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "util/text.hpp"

namespace velk {
namespace {

// Another letter case, a leading blank or a "0." prefix is enough to make a key unknown.
TEST(HistoryLabels, SensitiveKeysMatchExactly) {
  EXPECT_EQ(sensitive_field_label("details.tasks.deliveryDetails.regData.orderDetails.vin"), "VIN");
  for (const char* key : {"details.tasks.deliveryDetails.regData.orderDetails.VIN",
                          " details.tasks.deliveryDetails.regData.orderDetails.vin",
                          "0.details.tasks.deliveryDetails.regData.orderDetails.vin"}) {
    EXPECT_EQ(sensitive_field_label(key), std::nullopt) << key;
  }
  EXPECT_EQ(sensitive_field_labels().size(), 1u);
}

TEST(HistoryLabels, TimelineLabelsAreStoredNormalised) {
  for (const char* label : {"VIN", " vin ", "Car  Built", "ETA to Delivery Center"}) {
    EXPECT_TRUE(is_timeline_event_label(normalize_spaces(label))) << label;
  }
  for (const char* label : {"VIN ASSIGNED", "Delivery", "Odometer"}) {
    EXPECT_FALSE(is_timeline_event_label(normalize_spaces(label))) << label;
  }
  EXPECT_FALSE(is_timeline_event_label("Order Booked"));  // the test does not normalise
  // The sizes are pinned, so adding or removing a label means changing this number too.
  EXPECT_EQ(timeline_event_labels().size(), 11u);
}

TEST(HistoryLabels, BuiltOnceForAllThreads) {
  std::vector<std::future<const void*>> readers;
  // launch::async gives each reader its own thread; a deferred task would run only inside get(),
  // one after another.
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(
        std::launch::async, [] { return static_cast<const void*>(&timeline_event_labels()); }));
  }
  // A future gives its value once, so the loop starts at 1.
  const void* first = readers[0].get();
  for (std::size_t i = 1; i < readers.size(); ++i) EXPECT_EQ(readers[i].get(), first);
}

}  // namespace
}  // namespace velk
