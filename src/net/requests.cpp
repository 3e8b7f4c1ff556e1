// The request functions: a request prepared from its URL and headers, its body in the form it
// is sent, and the answer taken within its body limit and byte budget and, for the JSON
// requests, parsed within its value limit, with the outcome recorded in the network status.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "net/internal.hpp"
#include "util/text.hpp"

namespace velk {

using net_detail::allowed_target;
using net_detail::make_error;
using net_detail::parse_url;
using net_detail::PreparedRequest;
using net_detail::recorded;
using net_detail::send_with_retry;
using net_detail::Transfer;
using net_detail::url_text;

namespace {

// Builds the request that the public functions below all start from, with no body and no stream
// limits. Refusals are recorded here, before anything is sent, so callers hand the error on
// without recording it again.
NetResult<PreparedRequest> prepare(std::string_view method, std::string_view url,
                                   std::string_view label,
                                   const std::optional<HeaderMap>& headers) {
  // The URL is parsed only to be checked. What goes into the request is the result of url_text,
  // the text form the parser reads, not the caller's raw string.
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return std::unexpected(recorded(make_error(label, url, NetFailure::NotSent, "invalid url")));
  }
  // Plain http to another machine stops here, so headers with credentials are never sent to it in
  // clear text. Redirect targets get the same check later, in send_once.
  if (!allowed_target(*parsed)) {
    return std::unexpected(recorded(make_error(label, url, NetFailure::NotSent, "https required")));
  }
  return PreparedRequest{std::string(method), url_text(url), build_header_map(headers), {}, {}};
}

// Looks for a semicolon as well as a colon because libcurl takes "Name;" as a header sent with an
// empty value. The whole name before the separator must match, so "content-type: text/plain"
// counts and "Content-Type-Options: x" does not.
bool is_content_type_line(std::string_view line) {
  const auto colon = line.find_first_of(":;");
  return colon != std::string_view::npos &&
         equals_ignore_ascii_case(line.substr(0, colon), "content-type");
}

// A form body always says what it is; a JSON body leaves a content type the caller chose.
enum class GivenType { Replace, Keep };
void set_content_type(PreparedRequest& request, std::string_view type, GivenType given) {
  const auto given_line = [](const std::string& line) { return is_content_type_line(line); };
  // The caller's line wins here even when it is the "Content-Type;" form with no value.
  if (given == GivenType::Keep &&
      std::any_of(request.headers.begin(), request.headers.end(), given_line)) {
    return;
  }
  // Clearing first leaves exactly one content type line, even if the caller gave several.
  std::erase_if(request.headers, given_line);
  request.headers.push_back(fmt::format("Content-Type: {}", type));
}

// The whole body within the limit, taken from the budget when there is one.
std::expected<std::string, HttpResponse::ReadError> read_body(HttpResponse& response,
                                                            const BodyLimit& limit) {
  ByteBudget* budget = limit.budget;
  // The smaller of the two limits rules. With max_bytes 1000 and 300 left in the budget, a 500
  // byte body is refused and the budget drops to zero; with 2000 left, a 1500 byte body is refused
  // by max_bytes and the budget stays as it was.
  const std::size_t most = budget ? std::min(limit.max_bytes, budget->left) : limit.max_bytes;
  auto body = response.read_all(most);
  if (!body) {
    // Refused for what the budget had left: what was read of it spends the rest.
    if (budget && most < limit.max_bytes && body.error().too_long) {
      budget->left = 0;
      budget->exceeded = true;
    }
    return body;
  }
  // Cannot wrap below zero: read_all returns at most `most` bytes, and that is no more than
  // budget->left.
  if (budget) budget->left -= body->size();
  return body;
}

// The error of a 2xx answer whose body could not be taken: one refused for its length says so
// and names the limit, one whose transfer failed says it was cut off and why, so the user is
// never told the service failed when it did not.
NetError body_error(std::string_view label, std::string_view url,
                    const HttpResponse::ReadError& error, const BodyLimit& limit) {
  if (!error.too_long) {
    return make_error(label, url, NetFailure::CutOff,
                      error.message.empty() ? std::string(kCutOff)
                                            : fmt::format("{}: {}", kCutOff, error.message));
  }
  // read_body has to run first, since it sets this flag when the budget was the limit that refused
  // the body.
  if (limit.budget && limit.budget->exceeded) {
    return make_error(
        label, url, NetFailure::TooManyBytes,
        fmt::format("{}: the answer is larger than what the task may still receive", kTooLarge));
  }
  return make_error(label, url, NetFailure::TooManyBytes,
                    fmt::format("{}: the answer is larger than {}", kTooLarge,
                                size_text(limit.max_bytes, SizeForm::Limit)));
}

// Turns the outcome of send_with_retry into parsed JSON: read, parse, charge the budget, then mark
// the host as ok. A null `parse` means the general parser.
NetResult<Json> json_answer(NetResult<std::unique_ptr<Transfer>> sent, std::string_view label,
                            std::string_view url, const BodyLimit& limit = {},
                            const JsonAnswerParser* parse = nullptr) {
  // send_with_retry has already recorded this failure.
  if (!sent) return std::unexpected(std::move(sent).error());
  HttpResponse response(std::move(*sent));
  auto body = read_body(response, limit);
  if (!body) {
    return std::unexpected(recorded(body_error(label, url, body.error(), limit)));
  }
  ByteBudget* budget = limit.budget;
  // The value limit follows from the byte limit, so a caller who raises max_bytes also allows more
  // values.
  const std::size_t own_values = limit.max_bytes / kBytesPerValue;
  const std::size_t most = budget ? std::min(own_values, budget->values_left) : own_values;
  // Without a budget the largest size_t stands for no limit on memory held.
  const std::size_t most_held =
      budget ? budget->held_left : std::numeric_limits<std::size_t>::max();
  // A caller's parser is given the value limit but not most_held; what it reports as held is only
  // charged afterwards.
  auto value = parse ? (*parse)(*body, most) : parse_json_counted(*body, most, most_held);
  *body = std::string();  // the text goes before the value is handed on
  if (!value) {
    if (value.error().kind == JsonRefusal::Kind::TooManyBytes && budget) {
      budget->held_left = 0;
      budget->exceeded = true;
      return std::unexpected(recorded(make_error(
          label, url, NetFailure::TooManyValues,
          fmt::format("{}: the answer would take more memory than the task may still hold",
                      kTooLarge))));
    }
    // Must come before the steps below, which take the refusal to be about the number of values.
    if (value.error().kind != JsonRefusal::Kind::TooManyValues) {
      return std::unexpected(
          recorded(make_error(label, url, NetFailure::NotJson, std::string(kNotJson))));
    }
    // Refused for what the budget had left: the budget is spent, as for bytes.
    if (budget && most < own_values) {
      // With own_values 1000 and 200 values left, an answer of 500 values is refused at 200 and
      // ends up here.
      budget->values_left = 0;
      budget->exceeded = true;
      return std::unexpected(recorded(
          make_error(label, url, NetFailure::TooManyValues,
                     fmt::format("{}: the answer holds more values than the task may still parse",
                                 kTooLarge))));
    }
    return std::unexpected(recorded(make_error(
        label, url, NetFailure::TooManyValues,
        fmt::format("{}: the answer holds more than {} values", kTooLarge, own_values))));
  }
  if (budget) {
    // Relies on the parser reporting no more than `most` values, which is at most values_left; a
    // larger count would wrap this unsigned number.
    budget->values_left -= value->values;
    // Capped because a caller's parser may hold more than was left: 100 left and 150 held gives 0
    // instead of wrapping.
    budget->held_left -= std::min(budget->held_left, value->held);
  }
  // Only now, with the body read and parsed, is an earlier failure of this label and host cleared
  // from the status.
  record_host_ok(label, url);
  return std::move(value->value);
}

}  // namespace

// --- request functions ---

NetResult<Json> get_json(std::string_view url, std::string_view label,
                         const std::optional<HeaderMap>& headers, RetryLimits retry,
                         BodyLimit limit) {
  auto request = prepare("GET", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  return json_answer(send_with_retry(*request, label, url, retry, Resend::Allowed), label, url,
                     limit);
}

// The parser is used by pointer only during this call, so the reference need not outlive it.
NetResult<Json> get_json(std::string_view url, std::string_view label,
                         const std::optional<HeaderMap>& headers, RetryLimits retry,
                         BodyLimit limit, const JsonAnswerParser& parse) {
  auto request = prepare("GET", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  return json_answer(send_with_retry(*request, label, url, retry, Resend::Allowed), label, url,
                     limit, &parse);
}

// Resends are allowed, so the server may receive the same body more than once, after a 5xx answer
// or a lost connection. Use it only for requests that can bear repeating.
NetResult<Json> post_json(std::string_view url, std::string_view label,
                          const std::optional<HeaderMap>& headers, const Json& body,
                          RetryLimits retry, BodyLimit limit) {
  auto request = prepare("POST", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  set_content_type(*request, "application/json", GivenType::Keep);
  // Written out once; each attempt sends a copy of the same bytes.
  request->body = compact_json(body);
  return json_answer(send_with_retry(*request, label, url, retry, Resend::Allowed), label, url,
                     limit);
}

// The caller chooses `resend`. With OnlyUnsent, an attempt is repeated only if it cannot have
// reached a server, and a 5xx answer is final.
NetResult<Json> post_form(std::string_view url, std::string_view label,
                          const std::optional<HeaderMap>& headers, const FormFields& fields,
                          RetryLimits retry, Resend resend, BodyLimit limit) {
  auto request = prepare("POST", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  set_content_type(*request, "application/x-www-form-urlencoded", GivenType::Replace);
  request->body = form_urlencode(fields);
  return json_answer(send_with_retry(*request, label, url, retry, resend), label, url, limit);
}

// Hands over a 2xx answer with its body unread. The attempt's time budget still runs while the
// caller reads, so a slow reader can see the body fail. Success is not recorded here, as that
// failure is still possible.
NetResult<HttpResponse> get_response(std::string_view url, std::string_view label,
                                     const std::optional<HeaderMap>& headers,
                                     RetryLimits retry) {
  auto request = prepare("GET", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  auto sent = send_with_retry(*request, label, url, retry, Resend::Allowed);
  if (!sent) return std::unexpected(std::move(sent).error());
  return HttpResponse(std::move(*sent));
}

NetResult<HttpResponse> get_stream(std::string_view url, std::string_view label,
                                   const std::optional<HeaderMap>& headers,
                                   RetryLimits retry, StreamLimits limits) {
  auto request = prepare("GET", url, label, headers);
  if (!request) return std::unexpected(std::move(request).error());
  // Must be set before sending: it makes the transfer use the connect, stall and rate limits in
  // place of the total time budget, so a long download can finish.
  request->stream = limits;
  auto sent = send_with_retry(*request, label, url, retry, Resend::Allowed);
  if (!sent) return std::unexpected(std::move(sent).error());
  return HttpResponse(std::move(*sent));
}

NetResult<std::string> get_bytes(std::string_view url, std::string_view label,
                                 const std::optional<HeaderMap>& headers,
                                 RetryLimits retry) {
  auto response = get_response(url, label, headers, retry);
  if (!response) return std::unexpected(std::move(response).error());
  auto body = read_body(*response, BodyLimit{});
  if (!body) {
    // The error is built from the same default limit that read_body was given, so the size in the
    // message is the one that applied.
    return std::unexpected(recorded(body_error(label, url, body.error(), BodyLimit{})));
  }
  record_host_ok(label, url);
  return std::move(*body);
}

}  // namespace velk
