/*
 * Carries one pairing request from its body to its answer in a single coroutine. The refusals that
 * need no settings come first; then a snapshot of the settings decides whether to answer at once,
 * refuse or ask the person. Asking opens the pending slot, which yields a receiver, and the
 * coroutine then sleeps on a race between that receiver and the client leaving. Only an allowed
 * answer reaches the settings.
 */
#include "server/pair_route.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/random.h"
#include "pairing/pair_request.h"
#include "pairing/pending_pair.h"
#include "veveruv/veveruv.h"

namespace kv {

namespace {

HttpAnswer paired_answer(const Veveruv& v) {
  return HttpAnswer{200, "application/json", write_json(Json{{"machineName", v.machine_name}, {"paired", true}})};
}

// The person's answer, the end of the time, or the client gone (Cancelled).
asio::awaitable<AnswerWait> wait_for_answer(AnswerReceiver& rx, const RouteCall& call, Duration real_time) {
  using asio::experimental::awaitable_operators::operator||;
  auto answer = rx.wait(real_time);
  auto gone = call.client_gone();
  auto race = std::move(answer) || std::move(gone);  // named: see RouteCall::run_blocking
  // Index 0 is the receiver's own result, a timeout included; the other index means client_gone
  // ended first.
  const auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::get<0>(first);
  // The client left. An answer that arrived in the meantime was delivered
  // (the window was told so) and still counts.
  const std::optional<bool> delivered = rx.close();
  if (!delivered) co_return AnswerWait::Cancelled;
  co_return *delivered ? AnswerWait::Allowed : AnswerWait::Denied;
}

}  // namespace

asio::awaitable<std::expected<HttpAnswer, ApiError>> handle_pair(const RouteCall& call) {
  const std::shared_ptr<Veveruv> v = call.veveruv;
  auto request = read_pair_request(call.body.bytes());
  if (!request) co_return std::unexpected(api_error_invalid_body(request.error().text()));
  const std::string_view origin = header_str(call.headers, "Origin").value_or("");

  // Taken before the fields are checked, so a request with a bad field costs a token too, as does
  // one whose key turns out to be paired already.
  if (!v->pair_bucket.take(v->clock->now_mono())) {
    co_return std::unexpected(api_error_new(429, kCodePairRateLimit, kMsgPairRateLimit));
  }
  auto key = check_pair_request(*request, origin);
  if (!key) co_return std::unexpected(std::move(key.error()));

  // One snapshot serves both checks below, so they judge the same list of keys even if the
  // settings change meanwhile.
  const Config config = config_snapshot(v->config);
  if (is_already_paired(config.paired_keys, key->key_id, key->public_key, key->origin)) {
    co_return paired_answer(*v);
  }
  // The request's own id is left out of the count, so a stored key can pair again, say from
  // another origin, when the list is full: with ten stored keys, this one among them, the count is
  // nine.
  if (count_other_keys(config.paired_keys, key->key_id) >= kMaxPairedKeys) {
    co_return std::unexpected(api_error_new(409, kCodePairLimit, kMsgPairLimit));
  }

  // Read once, so that the expiry given to the window and the sleep below use the same lifetime.
  const std::chrono::milliseconds ttl = v->pair_request_ttl.load();
  const PendingPair pending{
      .request_id = uuid_text(new_uuid_v4()),
      .store_name = key->store_name,
      .terminal_name = key->terminal_name,
      .origin = key->origin,
      .expires_at = v->clock->now_unix_ms() + static_cast<std::uint64_t>(ttl.count()),
  };
  // The slot gets a clone because `pending` is still needed here, for the event and for the
  // request id that clears the slot.
  std::optional<AnswerReceiver> rx = open_pending_pair(v->pending_pair_slot, clone_pending_pair(pending));
  if (!rx) co_return std::unexpected(api_error_new(409, kCodePairBusy, kMsgPairBusy));
  v->events->pair_requested(pending);

  const AnswerWait outcome = co_await wait_for_answer(*rx, call, v->clock->begin_sleep(ttl));
  // A client that left abandons its request, which stays until replaced.
  if (outcome != AnswerWait::Cancelled) v->pending_pair_slot.clear(pending.request_id);

  switch (outcome) {
    case AnswerWait::Allowed: {
      // Stamped when the person allows it, not when the page asked, and before the next line moves
      // the key away.
      key->paired_at = v->clock->now_unix_ms();
      auto store = [v, k = std::move(*key)] { return add_paired_key(v->config, k); };
      const auto stored = co_await call.run_blocking(std::move(store));
      if (!stored) co_return std::unexpected(api_error_new(500, kCodeInternal, kMsgPairSave));
      v->events->veveruv_changed();
      co_return paired_answer(*v);
    }
    case AnswerWait::TimedOut: co_return std::unexpected(api_error_new(408, kCodePairTimeout, kMsgPairTimeout));
    case AnswerWait::Denied:
    case AnswerWait::Closed:
    case AnswerWait::Cancelled:  // nobody reads this answer
      break;
  }
  co_return std::unexpected(api_error_new(403, kCodePairDenied, kMsgPairDenied));
}

}  // namespace kv
