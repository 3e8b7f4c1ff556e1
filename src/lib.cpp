#include "lib.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <unordered_map>

#include "commands/auth.hpp"
#include "commands/banner.hpp"
#include "commands/clipboard.hpp"
#include "commands/derived_state.hpp"
#include "commands/history.hpp"
#include "commands/orders.hpp"
#include "commands/settings.hpp"
#include "commands/settings_tokens.hpp"
#include "commands/share.hpp"
#include "commands/storage.hpp"
#include "commands/telemetry.hpp"
#include "commands/timeline.hpp"
#include "commands/update.hpp"
#include "config.hpp"
#include "locale.hpp"
#include "net.hpp"
#include "oauth_plugin.hpp"
#include "orchestrator.hpp"
#include "runtime.hpp"

namespace velk {

void StateRegistry::fatal_duplicate(const char* type) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", type);
  std::fflush(stderr);
  std::_Exit(101);
}

// --- argument readers ---

namespace args {

std::string rejection(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<Json*> lookup(CallArgs& call, std::string_view command, std::string_view key) {
  if (call.bytes_payload) {
    return fail(rejection(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  }
  if (!call.object.is_object()) return nullptr;
  auto it = call.object.find(key);
  return it == call.object.end() ? nullptr : &*it;
}

namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", compact_json(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

}  // namespace

std::string type_mismatch(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

Result<std::int64_t> Reader<std::int64_t>::read(std::string_view cmd, std::string_view key,
                                                const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return fail(rejection(key, cmd, fmt::format("invalid value: integer `{}`, expected i64", u)));
  }
  return fail(rejection(key, cmd, type_mismatch(v, "i64")));
}

Result<std::uint64_t> Reader<std::uint64_t>::read(std::string_view cmd, std::string_view key,
                                                  const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail(rejection(key, cmd, fmt::format("invalid value: integer `{}`, expected u64", i)));
  }
  return fail(rejection(key, cmd, type_mismatch(v, "u64")));
}

}  // namespace args

Answer resolved_text(std::string json_text) { return Answer{true, std::move(json_text)}; }

Answer rejected_message(std::string_view message) {
  return Answer{false, ascii_json(Json(std::string(message)))};
}

namespace {

// The cached orders are answered from their text, made once per snapshot.
Answer orders_get_cached_answer() { return resolved_text(*orders_get_cached_text()); }

// The refresh answers the text it wrote: parsing it back to answer it again would hold the
// orders twice more.
Answer orders_fetch_answer(std::string access_token, bool save,
                           std::optional<std::uint64_t> max_retries,
                           std::optional<bool> write_history) {
  auto text = orders_fetch_text(std::move(access_token), save, max_retries, write_history);
  if (!text) return rejected_message(text.error());
  return resolved_text(std::move(*text));
}

// The commands that read the page's orders back take only what they read of them.
OrderDerivedState derived_state_answer(std::string order_reference, DetailedOrder order) {
  return order_derived_state_from_order(std::move(order_reference), std::move(order.value));
}

OrderedJson timeline_answer(std::string order_reference, DetailedOrder order) {
  return timeline_from_order(std::move(order_reference), std::move(order.value));
}

std::string share_answer(std::optional<DetailedOrder> detailed_order,
                         std::optional<DetailedOrders> orders, std::optional<std::string> lang,
                         std::optional<std::string> order_reference) {
  std::optional<Json> detailed;
  if (detailed_order) detailed = std::move(detailed_order->value);
  std::optional<Json> list;
  if (orders) list = std::move(orders->value);
  return share_generate(std::move(detailed), std::move(list), std::move(lang),
                        std::move(order_reference));
}

Json usage_answer(AppHandle& app, DetailedOrders orders, std::optional<Json> params) {
  return telemetry_track_usage(app, std::move(orders.value), std::move(params));
}

}  // namespace

// --- the template command ---

std::string greet(std::string name) {
  return fmt::format("Hello, {}! You've been greeted from Velkapp.", name);
}

// --- the table ---

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> t;
    // Shell
    t.push_back(command("greet", Runs::Now, {"name"}, &greet));

    // Settings and locale
    t.push_back(app_command("app_version", Runs::Now, {}, &app_version));
    t.push_back(command("settings_get", Runs::Now, {}, &settings_get));
    t.push_back(command("settings_set", Runs::Now, {"key", "value"}, &settings_set));
    t.push_back(command("settings_delete", Runs::Now, {"key"}, &settings_delete));
    t.push_back(app_command("settings_list_themes", Runs::Now, {}, &settings_list_themes));
    t.push_back(command("settings_list_languages", Runs::Now, {}, &settings_list_languages));
    t.push_back(command("locale_get_language", Runs::Now, {}, &locale_get_language));
    t.push_back(command("locale_get_translations", Runs::Now, {"lang"}, &locale_get_translations));

    // Network and sign-in
    t.push_back(app_command("auth_start_in_app", Runs::Task, {}, &auth_start_in_app));
    t.push_back(command("auth_build_url", Runs::Task, {}, &auth_build_url));
    t.push_back(command("auth_exchange_code", Runs::Task, {"authCode", "codeVerifier", "save"},
                        &auth_exchange_code));
    t.push_back(command("auth_refresh_token", Runs::Task, {"refreshToken", "save"},
                        &auth_refresh_token));
    t.push_back(command("auth_is_token_valid", Runs::Now, {"accessToken"}, &auth_is_token_valid));
    t.push_back(command("auth_get_saved_tokens", Runs::Now, {}, &auth_get_saved_tokens));
    t.push_back(app_command("tokens_delete", Runs::Task, {}, &tokens_delete));
    t.push_back(command("network_status", Runs::Now, {}, &network_status));

    // History, timeline and order interpretation. What reads or rewrites the history runs off
    // the window's thread (years of changes take long enough to hold it still), in call order.
    t.push_back(command("order_derived_state_from_order", Runs::InOrder,
                        {"orderReference", "detailedOrder"}, &derived_state_answer));
    t.push_back(command("share_generate", Runs::Now,
                        {"detailedOrder", "orders", "lang", "orderReference"}, &share_answer));
    t.push_back(app_command("clipboard_write", Runs::Now, {"text"}, &clipboard_write));
    t.push_back(command("history_append", Runs::InOrder, {"changes"}, &history_append));
    t.push_back(command("history_get_by_order", Runs::InOrder,
                        {"orderReference", "detailsMode", "shareMode", "allKeysMode"},
                        &history_get_by_order));
    t.push_back(command("history_delete_entry", Runs::InOrder,
                        {"orderReference", "viewIndex", "detailsMode", "allKeysMode"},
                        &history_delete_entry));
    t.push_back(command("history_add_manual_entry", Runs::InOrder,
                        {"orderReference", "date", "text"}, &history_add_manual_entry));
    t.push_back(command("history_list_backups", Runs::Now, {}, &history_list_backups));
    t.push_back(command("history_backup_status", Runs::Now, {}, &history_backup_status));
    t.push_back(command("history_restore_backup", Runs::InOrder, {"backupDir"},
                        &history_restore_backup));
    t.push_back(command("timeline_from_order", Runs::InOrder, {"orderReference", "detailedOrder"},
                        &timeline_answer));

    // Orders
    t.push_back(command("orders_fetch", Runs::Task,
                        {"accessToken", "save", "maxRetries", "writeHistory"},
                        &orders_fetch_answer));
    t.push_back(command("orders_get_cached", Runs::Now, {}, &orders_get_cached_answer));

    // Start-up check, updates, telemetry, banners, storage
    t.push_back(app_command("bootstrap", Runs::Task, {}, &bootstrap));
    t.push_back(app_command("update_check_manifest", Runs::Task, {}, &update_check_manifest));
    // The page's update downloads within the default limits.
    t.push_back(app_command("update_perform", Runs::Task, {"latest"},
                            +[](AppHandle& app, std::string latest) {
                              return update_perform(app, std::move(latest));
                            }));
    t.push_back(command("banners_list", Runs::Now, {}, &banners_list));
    t.push_back(command("banners_get_active", Runs::Now, {}, &banners_get_active));
    t.push_back(command("banners_mark_dismissed", Runs::Now, {"uid"}, &banners_mark_dismissed));
    t.push_back(command("banner_mark_seen", Runs::Now, {"uid"}, &banner_mark_seen));
    t.push_back(command("banner_fetch_update", Runs::Task, {}, &banner_fetch_update));
    t.push_back(command("banner_mark_clicked", Runs::Task, {"uid"}, &banner_mark_clicked));
    t.push_back(app_command("external_open", Runs::Task, {"url"}, &external_open));
    t.push_back(command("telemetry_get_status", Runs::Now, {}, &telemetry_get_status));
    t.push_back(command("telemetry_set_consent", Runs::Now, {"consent"}, &telemetry_set_consent));
    t.push_back(command("telemetry_should_prompt", Runs::Now, {}, &telemetry_should_prompt));
    t.push_back(app_command("telemetry_track_usage", Runs::Task, {"orders", "params"},
                            &usage_answer));
    t.push_back(command("storage_private_status", Runs::Now, {}, &storage_private_status));
    t.push_back(app_command("storage_open_private_dir", Runs::Now, {}, &storage_open_private_dir));
    t.push_back(command("storage_preview_private_dir", Runs::Now, {"sourceDir"},
                        &storage_preview_private_dir));
    // The import switches the private folder as the restore does: off the window's thread, in
    // the history's lane, so the history commands called after it read what it put in place.
    t.push_back(command("storage_import_private_data", Runs::InOrder, {"sourceDir", "overwrite"},
                        &storage_import_private_data));
    t.push_back(app_command("storage_pick_install_dir", Runs::Task, {"defaultPath"},
                            &storage_pick_install_dir));
    return t;
  }();
  return table;
}

namespace {

// The history commands: off the window's thread, yet answered in the order of the calls, as the
// pages expect of a read after a write.
TaskLane& history_lane() {
  static TaskLane lane;
  return lane;
}

const Command* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> map;
    for (const Command& c : command_table()) map.emplace(c.name, &c);
    return map;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// A body never lets an exception escape as a lost reply: it becomes the rejection text. A large
// answer, or the work behind it, leaves memory freed but still held by the allocator (in the
// arena of the thread that ran it): it goes back to the system once the answer is made.
Answer run_bound(BoundCall& call) {
  Answer answer;
  try {
    answer = call();
  } catch (const std::exception& e) {
    answer = rejected_message(e.what());
  }
  call = nullptr;  // what the body read goes before the memory is given back
  if (answer.json.size() >= kLargeCallBytes) malloc_trim(0);
  return answer;
}

}  // namespace

bool dispatch_command(AppHandle& app, std::string_view name, CallArgs args, Reply reply) {
  const Command* command = find_command(name);
  if (!command) return false;
  // The arguments are read as the call arrives; the page's own are let go at once.
  std::expected<BoundCall, Answer> bound = std::unexpected(Answer{});
  try {
    bound = command->bind(app, std::move(args));
  } catch (const std::exception& e) {
    bound = std::unexpected(rejected_message(e.what()));
  }
  args = CallArgs{};
  auto settle = [bound = std::move(bound), reply = std::move(reply)]() mutable {
    reply(bound ? run_bound(*bound) : bound.error());
  };
  if (command->runs == Runs::Now) {
    settle();
  } else if (command->runs == Runs::InOrder) {
    // A rejection waits its turn too: the page reads the answers in the order of its calls.
    spawn_in_lane(history_lane(), std::move(settle));
  } else {
    spawn_task(std::move(settle));
  }
  return true;
}

Answer invoke_command(AppHandle& app, std::string_view name, Json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  const bool handled = dispatch_command(app, name, CallArgs{std::move(args)},
                                        [promise](Answer answer) { promise->set_value(answer); });
  if (!handled) return rejected_message(fmt::format("Command {} not found", name));
  return future.get();
}

// --- start-up ---

Result<void> setup_app(platform::Shell& shell) {
  VELK_CHECK(init_paths(shell_path_resolver()));
  // The orders page asks for every order's milestones and timeline as soon as it shows them,
  // and a history of years takes longer to read than the page takes to load: reading them
  // starts now, in the history's lane, so those calls find them read.
  spawn_in_lane(history_lane(), [] {
    // The page lists orders by reference: the top ones, which are opened most, are read last,
    // so their lists are the ones kept.
    const std::vector<std::string> references = history_order_references();
    for (auto it = references.rbegin(); it != references.rend(); ++it) prepare_order_history(*it);
    // Reading a long history leaves the file's text and the parsed lists freed but still held
    // by the allocator; what was derived from them stays, the rest goes back to the system.
    malloc_trim(0);
  });
  // The cached orders are the page's largest answer at start and are asked for on the thread
  // that delivers the page's calls: they are made now, while the page loads, so that call finds
  // them made instead of holding up every call behind it.
  // Making them reads the whole snapshot, whose records are freed but still held by the
  // allocator once the text is made: they go back to the system.
  spawn_task([] {
    (void)orders_get_cached_text();
    malloc_trim(0);
  });
  if (!shell.has_window(kMainWindowLabel)) return {};
  (void)shell.set_window_title(kMainWindowLabel,
                               fmt::format("{} v{}", kLongProductName, kPackageVersion));
  return {};
}

namespace {

struct ContextThread {
  std::optional<ApplicationContext> context;
};

void* context_thread_body(void* data) {
  auto* slot = static_cast<ContextThread*>(data);
  try {
    slot->context = context_thread_main();
  } catch (...) {
    slot->context.reset();
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack and joined before the shell.
ApplicationContext build_context_on_thread() {
  ContextThread slot;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) != 0 ||
      pthread_create(&thread, &attr, &context_thread_body, &slot) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!slot.context) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }
  return std::move(*slot.context);
}

}  // namespace

std::string page_config_text(const ApplicationContext& context) {
  // The vehicle pictures load in the page itself, from the same compositor host the native
  // side is pointed at. The default theme is what the pages' own choice picks once the theme
  // list has come; a page applies it before its first frame.
  return compact_json(Json{{"compositorBaseUrl", service_urls().compositor},
                           {"defaultTheme", default_theme(context.assets)}});
}

std::string first_page_background(const ApplicationContext& context) {
  // The pages keep the theme in their own storage; the settings page writes the same choice to
  // the settings file, the one copy readable before a page runs.
  Json settings = Json::object();
  if (auto paths = build_app_paths(shell_path_resolver(), project_dir())) {
    settings = load_settings(paths->settings_path).values;
  }
  const std::vector<std::string> themes = list_app_themes(context.assets);
  return theme_background(context.assets, start_theme(settings, themes)).value_or("");
}

void run() {
  // A service address that cannot be used stops the start: falling back to the real service
  // would send a test set-up's requests, and its tokens, where it never meant them to go.
  if (auto urls = service_urls_from_environment(); !urls) {
    std::fprintf(stderr, "%s\n", urls.error().c_str());
    std::exit(2);
  }
  // Before any thread exists: setenv and unsetenv are not safe once others may read.
  take_fingerprint_key_from_environment();
  platform::drop_relative_folder_variables();
  static StateRegistry states;
  states.manage(std::make_shared<AuthState>());
  states.manage(std::make_shared<StartUpdateCheck>());

  static const ApplicationContext context = build_context_on_thread();
  static AppHandle app{.shell = nullptr, .context = &context, .states = &states};

  platform::ShellOptions options;
  options.context = &context;
  options.page_config = page_config_text(context);
  options.page_background = first_page_background(context);
  options.handler = [](const std::string& name, Json& call_args, Reply reply) {
    return dispatch_command(app, name, CallArgs{std::move(call_args)}, std::move(reply));
  };
  options.max_call_bytes = kCallByteLimit;
  options.max_call_values = kCallValueLimit;
  options.large_call_bytes = kLargeCallBytes;
  options.setup = [](platform::Shell& shell) -> Result<void> {
    app.shell = &shell;
    return setup_app(shell);
  };
  // Two instances on one data folder would overwrite each other's files: one runs, a second
  // start shows its window. A folder that cannot be resolved fails in the setup hook instead.
  if (auto folder = shell_path_resolver().app_data_dir()) {
    options.instance_folder = folder->string();
  }
  if (auto web = web_view_folders()) {
    options.web_data_folder = web->data.string();
    options.web_cache_folder = web->cache.string();
  }
  const int code = platform::run_gtk_shell(std::move(options));
  // The shell has closed and answers every later call with a failure; tasks still on their way
  // (a request in back-off) get a moment to end. The process then ends without running static
  // destructors, which tasks still running would otherwise find destroyed under them.
  (void)wait_for_tasks_for(std::chrono::seconds(3));
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace velk
