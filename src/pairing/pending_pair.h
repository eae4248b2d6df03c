// The pending pairing slot: at most one browser's pairing request waits for
// the person's answer at a time. The HTTP request that opened it holds the
// receiving end of its answer channel; the window reads the slot
// (pending_pair) and answers it (pair_respond).
//
// States: empty; waiting (the request's handler still listens); abandoned
// (the slot holds a request whose handler is gone). A new request takes the
// slot when it is empty or abandoned; pending_pair shows only a waiting one.
//
// The slot's mutex is held only to look at or swap its content, and nothing
// else is locked, sent or destroyed while it is held.
#pragma once

#include <optional>
#include <string_view>

#include "base/mutex.h"
#include "events/veveruv_events.h"
#include "json/writer.h"
#include "pairing/answer_channel.h"

namespace kv {

class PendingPairSlot {
 public:
  PendingPairSlot() = default;
  PendingPairSlot(const PendingPairSlot&) = delete;
  PendingPairSlot& operator=(const PendingPairSlot&) = delete;

  // Stores the request with a new answer channel unless a waiting request
  // holds the slot; an abandoned one is dropped. The receiving end, or
  // nullopt when the slot is busy.
  [[nodiscard]] std::optional<AnswerReceiver> open(PendingPair pending) EXCLUDES(mu_);
  // A copy of the waiting request; nullopt when empty or abandoned.
  [[nodiscard]] std::optional<PendingPair> waiting() const EXCLUDES(mu_);
  // Takes out the request with this id (byte for byte) with its sending
  // end; any other content stays as it was.
  [[nodiscard]] std::optional<AnswerSender> take(std::string_view request_id) EXCLUDES(mu_);
  // Empties the slot when it holds the request with this id.
  void clear(std::string_view request_id) EXCLUDES(mu_);

 private:
  struct Held {
    PendingPair pending;
    AnswerSender tx;
  };
  mutable Mutex mu_;
  std::optional<Held> held_ GUARDED_BY(mu_);
};

// A copy of a request.
[[nodiscard]] inline PendingPair clone_pending_pair(const PendingPair& p) { return p; }

// {"requestId", "storeName", "terminalName", "origin", "expiresAt"}, in this
// order.
[[nodiscard]] OrderedJson pending_pair_to_json(const PendingPair& p);

// What the handler of POST /v1/pair calls: slot.open.
[[nodiscard]] inline std::optional<AnswerReceiver> open_pending_pair(PendingPairSlot& slot, PendingPair pending) {
  return slot.open(std::move(pending));
}

// The window's view: the waiting request as pending_pair_to_json, or null
// when the slot is empty or abandoned. Never changes the slot.
[[nodiscard]] OrderedJson pending_pair(const PendingPairSlot& slot);

// The window's answer: when the slot holds the request with this id, takes
// it out (the slot becomes empty) and sends `allow` to its handler; true
// when the handler received it, false when it was gone. Another id or an
// empty slot leaves the slot as it was and answers false. Emits nothing:
// the handler stores the key and tells the window itself.
[[nodiscard]] bool pair_respond(PendingPairSlot& slot, std::string_view request_id, bool allow);

}  // namespace kv
