/*
 * Holds one pairing request together with the sending end of its answer channel, and hands that
 * end to whoever answers. Whether a request still waits is read from the channel, so a handler
 * that goes away frees the slot without touching it.
 */
#include "pairing/pending_pair.h"

namespace kv {

std::optional<AnswerReceiver> PendingPairSlot::open(PendingPair pending) {
  auto [tx, rx] = make_answer_channel();
  std::optional<Held> dropped;  // an abandoned request, destroyed after the lock
  {
    MutexLock lock(mu_);
    if (held_ && held_->tx.receiver_open()) return std::nullopt;
    dropped = std::move(held_);
    held_.emplace(Held{std::move(pending), std::move(tx)});
  }
  return std::move(rx);
}

std::optional<PendingPair> PendingPairSlot::waiting() const {
  MutexLock lock(mu_);
  if (!held_ || !held_->tx.receiver_open()) return std::nullopt;
  return held_->pending;
}

std::optional<AnswerSender> PendingPairSlot::take(std::string_view request_id) {
  MutexLock lock(mu_);
  if (!held_ || held_->pending.request_id != request_id) return std::nullopt;
  // The sender leaves the slot before the reset, which would otherwise destroy it and end the
  // handler's wait as Closed.
  AnswerSender tx = std::move(held_->tx);
  held_.reset();
  return tx;
}

void PendingPairSlot::clear(std::string_view request_id) {
  // Declared before the lock, so it is destroyed after the unlock: dropping an unanswered sender
  // wakes the handler, which takes the channel's own lock.
  std::optional<Held> dropped;
  MutexLock lock(mu_);
  if (!held_ || held_->pending.request_id != request_id) return;
  dropped = std::move(held_);
  held_.reset();
}

OrderedJson pending_pair_to_json(const PendingPair& p) {
  OrderedJson j = OrderedJson::object();
  j["requestId"] = p.request_id;
  j["storeName"] = p.store_name;
  j["terminalName"] = p.terminal_name;
  j["origin"] = p.origin;
  j["expiresAt"] = p.expires_at;
  return j;
}

OrderedJson pending_pair(const PendingPairSlot& slot) {
  const std::optional<PendingPair> p = slot.waiting();
  return p ? pending_pair_to_json(*p) : OrderedJson(nullptr);
}

bool pair_respond(PendingPairSlot& slot, std::string_view request_id, bool allow) {
  // A second answer to the same id finds the slot without it and returns false.
  std::optional<AnswerSender> tx = slot.take(request_id);
  return tx && tx->send(allow);
}

}  // namespace kv
