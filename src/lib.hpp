#pragma once
// Start-up and the command dispatcher: the one handler through which the pages reach the native
// side. A command is one row of the table (name, where it runs, argument keys, body); the body's
// parameter types say how each argument is read.
#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "context/context.hpp"
#include "platform/shell.hpp"
#include "util/json.hpp"
#include "util/order_reading.hpp"

namespace velk {

// Managed state: one instance per type, registered once at start-up.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    if (!states_.emplace(std::type_index(typeid(T)), std::move(state)).second) {
      fatal_duplicate(typeid(T).name());
    }
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  [[noreturn]] static void fatal_duplicate(const char* type);
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// What a command body may ask of the running application.
struct AppHandle {
  platform::Shell* shell = nullptr;  // null when commands run without a window (tests, tools)
  const ApplicationContext* context = nullptr;
  StateRegistry* states = nullptr;
};

// A call's arguments: a JSON object, or a raw byte body from which nothing can be read.
struct CallArgs {
  Json object = Json::object();
  bool bytes_payload = false;
};

// An order entry the page sends back ("detailedOrder"): only what the commands read of it is
// kept (order_entry_reading), as soon as the call's arguments are read.
struct DetailedOrder {
  Json value;
};
// A list of such entries ("orders"), each kept as DetailedOrder keeps one.
struct DetailedOrders {
  Json value;
};

// The most a page's call may carry: what the refresh lets in (its value budget and the snapshot
// text it keeps) and the views the program adds to its orders. The page sends no more than it
// was answered; a larger call is refused before it is built.
inline constexpr std::size_t kCallValueLimit = (1u << 20) + (1u << 18);
inline constexpr std::size_t kCallByteLimit = 64u << 20;
// A call or an answer of this size leaves memory worth giving back to the system once answered.
inline constexpr std::size_t kLargeCallBytes = 1u << 20;

// The settled reply: the resolved value, or the rejection value, as JSON text.
using Answer = platform::BridgeAnswer;
using Reply = platform::BridgeReply;

// Now: at once on the thread that delivers the call. Task: on the worker pool. InOrder: on the
// worker pool, after every InOrder call made before it has answered.
enum class Runs { Now, Task, InOrder };

// --- argument readers: each gives the value or the full rejection text ---

namespace args {

std::string rejection(std::string_view key, std::string_view command, std::string_view reason);
// Finds the key: the value, nullptr when absent, or a rejection for a bytes payload. A reader may
// take the value found: each key is read once.
Result<Json*> lookup(CallArgs& call, std::string_view command, std::string_view key);
std::string type_mismatch(const Json& found, std::string_view expected);

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static Result<std::string> read(std::string_view cmd, std::string_view key, const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail(rejection(key, cmd, type_mismatch(v, "a string")));
  }
};
template <>
struct Reader<bool> {
  static Result<bool> read(std::string_view cmd, std::string_view key, const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(rejection(key, cmd, type_mismatch(v, "a boolean")));
  }
};
template <>
struct Reader<Json> {
  static Result<Json> read(std::string_view, std::string_view, Json& v) { return std::move(v); }
};
template <>
struct Reader<DetailedOrder> {
  static Result<DetailedOrder> read(std::string_view, std::string_view, const Json& v) {
    return DetailedOrder{order_entry_reading(v)};
  }
};
template <>
struct Reader<DetailedOrders> {
  static Result<DetailedOrders> read(std::string_view, std::string_view, const Json& v) {
    return DetailedOrders{order_list_reading(v)};
  }
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(std::string_view cmd, std::string_view key, const Json& v);
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(std::string_view cmd, std::string_view key, const Json& v);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Result<T> read_arg(CallArgs& call, std::string_view cmd, std::string_view key) {
  VELK_TRY(Json* found, lookup(call, cmd, key));
  if constexpr (IsOptional<T>::value) {
    if (!found || found->is_null()) return T{};
    VELK_TRY(auto value, Reader<typename T::value_type>::read(cmd, key, *found));
    return T{std::move(value)};
  } else {
    if (!found) {
      return fail(rejection(key, cmd, fmt::format("command {} missing required key {}", cmd, key)));
    }
    return Reader<T>::read(cmd, key, *found);
  }
}

}  // namespace args

// --- turning a body's outcome into the reply ---

// Answers are JSON text in ASCII (see BridgeAnswer): `json_text` is written so already.
Answer resolved_text(std::string json_text);
Answer rejected_message(std::string_view message);

inline Answer to_answer(const Json& value) { return resolved_text(ascii_json(value)); }
inline Answer to_answer(const OrderedJson& value) { return resolved_text(ascii_json(value)); }
inline Answer to_answer(Answer answer) { return answer; }

template <class T>
Answer to_answer(const T& value) {
  return to_answer(OrderedJson(value));
}

template <class T, class E>
Answer to_answer(const std::expected<T, E>& outcome) {
  if (!outcome) {
    if constexpr (std::is_same_v<E, std::string>) {
      return rejected_message(outcome.error());
    } else {
      return Answer{false, ascii_json(OrderedJson(outcome.error()))};
    }
  }
  if constexpr (std::is_void_v<T>) {
    return resolved_text("null");
  } else {
    return to_answer(*outcome);
  }
}

// --- the table ---

using CommandBody = std::function<Answer(AppHandle&, const CallArgs&)>;
// A call whose arguments are read: runs the body and gives its answer.
using BoundCall = std::function<Answer()>;
// Reads a call's arguments, taking them from the call, into the call of the body; or the
// rejection. The dispatcher reads them as the call arrives, so a call that waits its turn holds
// what its body reads, not the page's whole arguments.
using CommandBinder =
    std::function<std::expected<BoundCall, Answer>(const AppHandle&, CallArgs&&)>;

struct Command {
  std::string name;
  Runs runs = Runs::Now;
  CommandBody body;  // reads and runs at once, on a copy of the arguments
  std::vector<std::string> arguments;  // "key: type" in reading order ("viewIndex: index")
  CommandBinder bind;
};

namespace detail {

// The interface name of an argument type.
template <class T>
std::string argument_type_name() {
  if constexpr (args::IsOptional<T>::value) {
    return "optional " + argument_type_name<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, DetailedOrder> ||
                       std::is_same_v<T, DetailedOrders>) {
    return "JSON value";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "integer";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "index";
  } else {
    return typeid(T).name();  // a type of its own; the interface test shows it
  }
}

template <class... A>
std::vector<std::string> describe_arguments(std::array<std::string_view, sizeof...(A)> keys) {
  const std::array<std::string, sizeof...(A)> types{argument_type_name<std::decay_t<A>>()...};
  std::vector<std::string> described;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    described.push_back(fmt::format("{}: {}", keys[i], types[i]));
  }
  return described;
}

template <class Fn, class... A, std::size_t... I>
CommandBinder make_binder(std::string name, std::array<std::string_view, sizeof...(A)> keys,
                          Fn call, std::index_sequence<I...>) {
  return [name = std::move(name), keys, call](const AppHandle& app, CallArgs&& call_args)
             -> std::expected<BoundCall, Answer> {
    using Values = std::tuple<std::optional<std::decay_t<A>>...>;
    auto values = std::make_shared<Values>();
    std::string error;
    // Arguments are read in the table's order; the first failure stops the reading.
    const bool ok = ([&] {
      auto value = args::read_arg<std::decay_t<A>>(call_args, name, keys[I]);
      if (!value) {
        error = std::move(value).error();
        return false;
      }
      std::get<I>(*values).emplace(std::move(*value));
      return true;
    }() && ...);
    if (!ok) return std::unexpected(rejected_message(error));
    return BoundCall([app = AppHandle(app), call, values]() mutable -> Answer {
      using R = decltype(call(app, std::move(*std::get<I>(*values))...));
      if constexpr (std::is_void_v<R>) {
        call(app, std::move(*std::get<I>(*values))...);
        return resolved_text("null");
      } else {
        return to_answer(call(app, std::move(*std::get<I>(*values))...));
      }
    });
  };
}

// Reads and runs at once.
inline CommandBody body_of(CommandBinder bind) {
  return [bind = std::move(bind)](AppHandle& app, const CallArgs& call_args) -> Answer {
    auto bound = bind(app, CallArgs(call_args));
    return bound ? (*bound)() : bound.error();
  };
}

}  // namespace detail

// A row whose body takes the application handle first.
template <class R, class... A>
Command app_command(std::string name, Runs runs, std::array<std::string_view, sizeof...(A)> keys,
                R (*body)(AppHandle&, A...)) {
  auto call = [body](AppHandle& app, auto&&... a) {
    return body(app, std::forward<decltype(a)>(a)...);
  };
  auto bind = detail::make_binder<decltype(call), A...>(name, keys, call,
                                                        std::index_sequence_for<A...>{});
  return Command{std::move(name), runs, detail::body_of(bind),
                 detail::describe_arguments<A...>(keys), bind};
}

// A row whose body needs only its arguments.
template <class R, class... A>
Command command(std::string name, Runs runs, std::array<std::string_view, sizeof...(A)> keys,
                R (*body)(A...)) {
  auto call = [body](AppHandle&, auto&&... a) { return body(std::forward<decltype(a)>(a)...); };
  auto bind = detail::make_binder<decltype(call), A...>(name, keys, call,
                                                        std::index_sequence_for<A...>{});
  return Command{std::move(name), runs, detail::body_of(bind),
                 detail::describe_arguments<A...>(keys), bind};
}

// The program's command table.
const std::vector<Command>& command_table();

// Handles one call: false (nothing touched) when the name is not in the table; otherwise the
// reply is settled, at once or by the task that the call started.
bool dispatch_command(AppHandle& app, std::string_view name, CallArgs args, Reply reply);

// Dispatches and waits for the answer, task commands included; an unknown name answers the
// shell's "Command {} not found" rejection. For tests and tools; never call it on the main thread
// of a running shell for a task that needs the main thread.
Answer invoke_command(AppHandle& app, std::string_view name, Json args);

// The greeting of the template command.
std::string greet(std::string name);

// The shell's setup hook: resolves the folders and titles the main window.
[[nodiscard]] Result<void> setup_app(platform::Shell& shell);

// The settings of this run that every page reads from the bridge's `config` before any command:
// the compositor's address and the theme a page starts with when the user stored none.
std::string page_config_text(const ApplicationContext& context);
// The background of the theme the first page will be drawn in, "#rrggbb", or "" when unknown.
std::string first_page_background(const ApplicationContext& context);

// The program: builds the shell and runs its event loop; does not return.
[[noreturn]] void run();

}  // namespace velk
