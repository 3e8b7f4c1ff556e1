/*
 * Builds share texts from JSON order fixtures and compares them whole or by fragments. The text is
 * reached in three ways: through the dispatcher's command, through share_generate, which joins in
 * the history file on disk, and through share_text, which is handed translations and label maps
 * directly. Cases that need history write the file before asking for the text, because an order is
 * matched to its entries by reference or position. The expected blocks are shared, so a change in
 * wording or line order shows in more than one test. The last case swaps in an in-memory shell to
 * check the clipboard command.
 */
#include "commands/share.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/history_files.hpp"
#include "support/test_env.hpp"

namespace velk {
namespace {

using test::fresh_app_paths;
using test::write_file;

// The text must be valid JSON, as the result is dereferenced without a check.
Json parse(const std::string& text) { return *parse_json(text); }

// The store name takes the heading, so the address title "Center" does not appear in kBlockA. The
// VIN and the delivery window carry no date of their own and end up as undated lines.
const char* kOrderA = R"({"order": {"referenceNumber": "RN1", "vin": "VIN1"},
  "view": {"storeName": "Store A"},
  "details": {"tasks": {
    "registration": {"orderDetails": {"reservationDate": "2024-01-05", "orderBookedDate": "2024-02-01"}},
    "scheduling": {"deliveryWindowDisplay": "May", "deliveryAppointmentDate": "2024-05-02T14:30:00Z",
                   "deliveryAddressTitle": "Center"}}}})";
// Has no reference and an empty store name, so the heading falls back to the address title and the
// history has to be found by the order's position.
const char* kOrderB = R"({"view": {"storeName": ""},
  "details": {"tasks": {"registration": {"orderDetails": {"reservationDate": "2024-06-01"}},
                        "scheduling": {"deliveryAddressTitle": "Center B"}}}})";

// RN1 is the reference inside kOrderA, while order-2 is the key for an order without a reference
// in second place. The two manual notes differ, so the note in a text tells which history was
// joined to it.
void write_history() {
  const AppPaths& paths = fresh_app_paths();
  test::write_history_file(paths.history_path, R"({
    "RN1": [{"timestamp": "2024-03-01", "changes": [{"key": "details.orderStatus", "operation": "changed",
               "old_value": "BOOKED", "value": "IN_PRODUCTION"}]},
            {"timestamp": "2024-03-02", "changes": [{"key": "manual.note", "operation": "added",
               "value": "Called the center", "old_value": null}]}],
    "order-2": [{"timestamp": "2024-06-03", "changes": [{"key": "manual.note", "operation": "added",
               "value": "second"}]}]})");
}

// The lines mix order data and history and are not simply dated first, undated last: the two
// undated ones stand between the note of 2024-03-02 and the appointment of 2024-05-02. The
// appointment 2024-05-02T14:30:00Z is split into the date in front and 14:30 in brackets. There is
// no newline at the end, since either a separator or the closing fence follows.
const std::string kBlockA =
    "#1 Order Details:\n"
    "- Store A\n"
    "\n"
    "Order Timeline:\n"
    "- 2024-01-05: Reservation\n"
    "- 2024-02-01: Order Booked\n"
    "- 2024-03-01: Order Status: IN_PRODUCTION\n"
    "- 2024-03-02: Manual note: Called the center\n"
    "- No tracking data: VIN ASSIGNED\n"
    "- No tracking data: Delivery Window: May\n"
    "- 2024-05-02: Delivery Appointment Date (14:30)";
// Stands outside the code fence and appears once however many orders are shared. The version in it
// is also part of the translated footer expected further down, so both have to change together.
const std::string kFooter = "Generated via VELK v1.5.0 (https://velkapp.org)\n";

TEST(ShareText, OneOrderByteForByte) {
  write_history();
  AppHandle app;
  const Answer answer =
      invoke_command(app, "share_generate", Json{{"detailedOrder", parse(kOrderA)}, {"lang", ""}});
  ASSERT_TRUE(answer.ok);
  // The answer is a JSON string literal, so it is parsed first; compared raw, it would still have
  // its quotes and escaped newlines.
  EXPECT_EQ(parse(answer.json), "```yaml\n" + kBlockA + "\n```\n" + kFooter);
}

TEST(ShareText, TwoOrdersAndTheReferenceOfASingleOrder) {
  write_history();
  // The note "second" is stored under order-2, so positions count from 1 and kOrderB in second
  // place finds it.
  const std::string block_b =
      "#2 Order Details:\n"
      "- Center B\n"
      "\n"
      "Order Timeline:\n"
      "- 2024-06-01: Reservation\n"
      "- 2024-06-03: Manual note: second";
  // A line of 60 equals signs with an empty line on either side. It joins the blocks inside one
  // shared fence.
  const std::string separator = "\n\n" + std::string(60, '=') + "\n\n";
  // The given reference belongs to the shared single order; listed orders without their own
  // reference are looked up as order-N, never under it.
  const std::string two = share_generate(
      parse(kOrderB), Json::array({parse(kOrderA), parse(kOrderB)}), std::nullopt, "RN1");
  EXPECT_EQ(two, "```yaml\n" + kBlockA + separator + block_b + "\n```\n" + kFooter);

  // An object lists its members in name order.
  const std::string by_name = share_generate(
      std::nullopt, Json{{"b", parse(kOrderB)}, {"a", parse(kOrderA)}}, "en", std::nullopt);
  // Member "a" holds kOrderA and so becomes #1, although "b" is written first. The equality also
  // shows that language "en" gives the same text as no language here.
  EXPECT_EQ(by_name, two);

  // A single order without a reference of its own takes the given one.
  const std::string single = share_generate(parse(kOrderB), Json::array(), std::nullopt, "RN1");
  // Only RN1 holds the note about the center and only order-2 holds "second", so finding the one
  // and missing the other proves which key was used. The empty list beside the order does not hide
  // it.
  EXPECT_NE(single.find("- 2024-03-02: Manual note: Called the center"), std::string::npos);
  EXPECT_EQ(single.find("second"), std::string::npos);
}

TEST(ShareText, NothingToShareAndOddOrders) {
  fresh_app_paths();
  EXPECT_EQ(share_generate(std::nullopt, std::nullopt, std::nullopt, std::nullopt), "");
  EXPECT_EQ(share_generate(std::nullopt, Json::array(), std::nullopt, std::nullopt), "");
  // A value that is neither a list nor an object still counts as one order: it gets a heading and
  // an empty timeline, unlike the empty list above, which gives no text at all.
  EXPECT_EQ(share_generate(std::nullopt, Json("text"), std::nullopt, std::nullopt),
            "```yaml\n#1 Order Details:\n\nOrder Timeline:\n```\n" + kFooter);
  const std::string three =
      share_generate(std::nullopt, Json::array({1, 2, 3}), std::nullopt, std::nullopt);
  std::size_t separators = 0;
  // The search moves on by one character, so the length is checked too: a run of 61 signs would
  // match at two positions and raise the count above 2.
  for (auto at = three.find(std::string(60, '=')); at != std::string::npos;
       at = three.find(std::string(60, '='), at + 1)) {
    ++separators;
  }
  EXPECT_EQ(separators, 2u);
}

TEST(ShareText, RepeatedLabelsAndValues) {
  const AppPaths& paths = fresh_app_paths();
  // The records cover a structured value, a blank timestamp, a blank value, a key that gives no
  // line (deliveryAppointment on 2024-03-03) and an appointment that is not a date.
  test::write_history_file(paths.history_path, R"({"RN1": [
    {"timestamp": "2024-03-01", "changes": [{"key": "details.orderStatus", "value": {"b": 1, "a": [true]}}]},
    {"timestamp": "  ", "changes": [{"key": "details.orderStatus", "value": "skipped"}]},
    {"timestamp": "2024-03-02", "changes": [{"key": "details.orderStatus", "value": "  "}]},
    {"timestamp": "2024-03-03", "changes": [{"key": "details.deliveryAppointment", "value": 1}]},
    {"timestamp": "2024-03-04", "changes": [{"key": "details.tasks.scheduling.deliveryAppointmentDate",
       "operation": "changed", "old_value": "a", "value": "Morning"}]}]})");
  const std::string text = share_generate(Json{{"order", {{"referenceNumber", "RN1"}}}},
                                          std::nullopt, std::nullopt, std::nullopt);
  // Matched as one run from the heading to the closing fence, so an extra line would break it. The
  // object is printed compactly with its members in name order, a blank value leaves just the
  // label, a blank timestamp makes the line undated, and a repeated label gets "new" in front.
  // "Morning" holds no date, so the record's own 2024-03-04 is used and the text goes in brackets.
  EXPECT_NE(text.find("Order Timeline:\n"
                      "- 2024-03-01: Order Status: {\"a\":[true],\"b\":1}\n"
                      "- 2024-03-02: new Order Status\n"
                      "- No tracking data: new Order Status: skipped\n"
                      "- 2024-03-04: Delivery Appointment Date (Morning)\n```"),
            std::string::npos)
      << text;
}

TEST(ShareText, TranslationsAndVehicleLine) {
  fresh_app_paths();
  OptionLabelMaps maps;
  // The model has a long and a short label, and the short one is expected. Paint and interior have
  // only long ones, which lose their endings: "All Black Interior" becomes "All Black".
  maps.label_en = {{"PPSW", "Pearl White Multi-Coat Paint"},
                   {"IN3PB", "All Black Interior"},
                   {"MTY05", "Model Y Long Range AWD"}};
  maps.label_en_short = {{"MTY05", "Model Y LR AWD"}};
  maps.category = {{"PPSW", "paints"}, {"IN3PB", "interiors"}, {"MTY05", "models"}};
  // "Share VIN" is translated to itself, which counts as no translation: the line reads "VIN
  // ASSIGNED", and the separate "VIN" entry does not replace it. In the footer the version goes in
  // after the first program name only, while {url} is filled in both places.
  const ShareTranslations tr = {
      {"Order Details", "Bestelldetails"},
      {"Order Timeline", "Zeitachse"},
      {"new", "neu"},
      {"Share VIN", "Share VIN"},
      {"Share CAR BUILT", "Gebaut"},
      {"VIN", "FIN"},
      {"Reservation", "Reservierung"},
      {"Generated via VELK ({url})", "Erstellt mit VELK ({url}), VELK, {url}"}};
  // The options come as paint, interior, model, but the expected line starts with the model, so
  // the category map decides the order and not the list.
  const Json order = parse(R"({"order": {"mktOptions": "PPSW,IN3PB,MTY05", "vin": "V1"},
    "details": {"tasks": {"registration": {"orderDetails": {"reservationDate": "2024-01-05",
                                                            "vehicleOdometer": 12}}}}})");
  EXPECT_EQ(share_text(order, std::nullopt, std::nullopt, tr, maps),
            "```yaml\n"
            "#1 Bestelldetails:\n"
            "- Model Y LR AWD / Pearl White / All Black\n"
            "\n"
            "Zeitachse:\n"
            "- No tracking data: VIN ASSIGNED\n"
            "- No tracking data: Gebaut\n"
            "- 2024-01-05: Reservierung\n"
            "```\n"
            "Erstellt mit VELK v1.5.0 (https://velkapp.org), VELK, https://velkapp.org\n");
}

TEST(ShareText, UndatedEventsInTheShareLanguage) {
  fresh_app_paths();
  const Json order = parse(R"({"order": {"vin": "V1"}})");
  const OptionLabelMaps maps;
  // The placeholder for the missing date and the event text are looked up under separate keys, so
  // one line needs both entries.
  const ShareTranslations german = {{"No tracking data", "Kein Datum"},
                                    {"Share VIN", "FIN zugeteilt"}};
  EXPECT_NE(share_text(order, std::nullopt, std::nullopt, german, maps)
                .find("- Kein Datum: FIN zugeteilt\n"),
            std::string::npos);
  // Without a translation the text stands for itself; an empty one counts as none.
  EXPECT_NE(share_text(order, std::nullopt, std::nullopt, {}, maps)
                .find("- No tracking data: VIN ASSIGNED\n"),
            std::string::npos);
  const ShareTranslations empty = {{"No tracking data", ""}, {"Share VIN", ""}};
  EXPECT_NE(share_text(order, std::nullopt, std::nullopt, empty, maps)
                .find("- No tracking data: VIN ASSIGNED\n"),
            std::string::npos);
}

TEST(ShareText, VehicleLineJoinsEveryPresentPart) {
  const std::optional<std::string> none;
  // Only an absent part is left out; an empty one keeps its place and its slash, so an empty model
  // with "Red" gives " / Red". An empty line and no line are also different results: one empty
  // part gives "", no part gives nullopt.
  const struct {
    VehicleDescription vehicle;
    std::optional<std::string> line;
  } cases[] = {
      {{"Model Z", "Red", "Black"}, "Model Z / Red / Black"},
      {{none, "Red", none}, "Red"},
      {{"", "Red", none}, " / Red"},
      {{"Model Z", "", ""}, "Model Z /  / "},
      {{"", none, none}, ""},
      {{none, none, none}, none},
  };
  for (const auto& c : cases) EXPECT_EQ(vehicle_line_text(c.vehicle), c.line) << c.line.value_or("none");
}

// Keeps the clipboard text in memory; the other calls answer with harmless defaults and have no
// effect.
struct ClipboardShell : platform::Shell {
  std::string clipboard;
  bool broken = false;
  // Runs the function at once on the calling thread, so the test needs no event loop.
  void post_to_main(std::function<void()> fn) override { fn(); }
  Result<platform::WindowOpened> create_window(platform::WindowSpec) override {
    return platform::WindowOpened::Created;
  }
  bool has_window(std::string_view) override { return false; }
  Result<void> set_window_title(std::string_view, std::string_view) override { return {}; }
  Result<void> focus_window(std::string_view) override { return {}; }
  Result<void> close_window(std::string_view) override { return {}; }
  Result<void> emit(std::string_view, std::string_view, const nlohmann::json&) override {
    return {};
  }
  Result<std::vector<platform::Cookie>> list_cookies() override {
    return std::vector<platform::Cookie>{};
  }
  Result<void> delete_cookie(const platform::Cookie&) override { return {}; }
  Result<void> write_clipboard(std::string_view text) override {
    // Fails before storing, so the text of an earlier write stays in place.
    if (broken) return fail("clipboard held by another program");
    clipboard = text;
    return {};
  }
  Result<void> open_with_default(std::string_view) override { return {}; }
  std::optional<std::string> pick_folder(const std::optional<std::string>&,
                                         std::string_view) override {
    return {};
  }
  void exit(int) override {}
  Result<std::string> window_title(std::string_view) override { return std::string(); }
  Result<std::string> window_url(std::string_view) override { return std::string(); }
  Result<void> wait_for_page(std::string_view) override { return {}; }
  Result<std::string> run_script(std::string_view, std::string_view) override {
    return std::string("null");
  }
};

TEST(Clipboard, WritesThroughTheShellOrRejects) {
  ClipboardShell shell;
  AppHandle app{.shell = &shell};
  // Success is answered as JSON null and a failure as a JSON string with the shell's message. The
  // accented letter shows that UTF-8 text arrives unchanged.
  EXPECT_EQ(invoke_command(app, "clipboard_write", Json{{"text", "héllo"}}).json, "null");
  EXPECT_EQ(shell.clipboard, "héllo");
  shell.broken = true;
  EXPECT_EQ(invoke_command(app, "clipboard_write", Json{{"text", "x"}}).json,
            R"("clipboard held by another program")");
  // With no shell set, the command has to answer with a failure.
  AppHandle headless;
  const Answer answer = invoke_command(headless, "clipboard_write", Json{{"text", "x"}});
  EXPECT_FALSE(answer.ok);
}

}  // namespace
}  // namespace velk
