#include "velmor/protocol/http1/connection.hpp"

#include <algorithm>

namespace velmor::protocol {

namespace {

constexpr std::string_view kStreamBufferExceeded = "stream_buffer_exceeded";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

Http1Connection::Http1Connection(const Limits& limits)
    : limits_(limits), requests_(true, limits), responses_(false, limits) {
  requests_.stop_at_switches();
  responses_.stop_at_switches();
}

std::vector<Http1Exchange> Http1Connection::feed(bool from_client, std::string_view data) {
  if (upgraded_) {
    if (!stopped_) keep_upgraded(from_client ? client_after_ : server_after_, data);
    return {};
  }
  if (stopped_) return {};
  if (from_client) {
    auto sink = [this](ParsedHttp&& message) { on_request(std::move(message)); };
    requests_.feed(data, sink);
  } else {
    auto sink = [this](ParsedHttp&& message) { on_response(std::move(message)); };
    responses_.feed(data, sink);
  }
  settle();
  return std::exchange(out_, {});
}

std::optional<std::pair<Bytes, Bytes>> Http1Connection::take_upgraded() {
  if (!upgraded_) return std::nullopt;
  return std::pair{std::exchange(client_after_, {}), std::exchange(server_after_, {})};
}

std::vector<Http1Exchange> Http1Connection::close() {
  if (!stopped_ && !upgraded_) {
    if (auto request = requests_.take_in_progress()) on_request(std::move(*request));
    if (auto response = responses_.take_in_progress()) on_response(std::move(*response));
    // A switch needs no bytes after it to take effect.
    if (switching_) switch_protocols();
  }
  stop(std::string_view{});
  return std::exchange(out_, {});
}

void Http1Connection::on_request(ParsedHttp&& message) {
  if (stopped_) {
    // Nothing can answer it any more.
    out_.push_back(Http1Exchange{std::move(message), std::nullopt, {}, false});
    return;
  }
  if ((pending_.empty() || pending_.back().request) && !track(request_kind(message))) {
    out_.push_back(Http1Exchange{std::move(message), std::nullopt, {}, false});
    return;
  }
  pending_.back().request = std::move(message);
  hold(*pending_.back().request);
}

void Http1Connection::on_response(ParsedHttp&& message) {
  if (stopped_) return;
  const auto target = std::find_if(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.response; });
  // Only the response to a request lost to a latch-off has no place; the
  // latch-off is reported.
  if (target == pending_.end()) return;
  const std::uint16_t status = message.status.value_or(0);
  if (is_interim(status, target->kind.may_switch)) {
    target->interim.push_back(std::move(message));
    hold(target->interim.back());
    return;
  }
  target->upgraded = switches_protocols(target->kind, status);
  switching_ = switching_ || target->upgraded;
  target->response = std::move(message);
  hold(*target->response);
}

// A request seen (its head at least): its kind goes to the response
// direction, so that its response is framed and paired right.
bool Http1Connection::track(RequestKind kind) {
  pending_.push_back(Pending{kind, std::nullopt, {}, std::nullopt, false});
  if (responses_.expect_response_to(kind)) {
    kinds_unread_ = true;
    return true;
  }
  note_latches();
  return false;
}

void Http1Connection::hold(const ParsedHttp& message) {
  held_bytes_ += message.weight();
  pump();
  if (held_bytes_ > saturating_add(limits_.max_body_bytes, limits_.max_stream_buffer_bytes))
    stop(kStreamBufferExceeded);
}

void Http1Connection::settle() {
  auto on_request_sink = [this](ParsedHttp&& message) { on_request(std::move(message)); };
  auto on_response_sink = [this](ParsedHttp&& message) { on_response(std::move(message)); };
  for (;;) {
    // A switch first: the bytes after it are kept even when the other
    // direction has latched off meanwhile.
    if (switching_) {
      switch_protocols();
      return;
    }
    note_latches();
    if (stopped_ || upgraded_) return;
    if (const ParsedHttp* arriving = requests_.in_progress();
        arriving && (pending_.empty() || pending_.back().request)) {
      track(request_kind(*arriving));
      continue;
    }
    if (kinds_unread_) {
      // Server bytes held back for want of a request may now be read.
      kinds_unread_ = false;
      responses_.resume(on_response_sink);
      continue;
    }
    if (requests_.stopped() && (pending_.empty() || pending_.back().response)) {
      // The request that might have switched protocols did not.
      requests_.resume(on_request_sink);
      continue;
    }
    return;
  }
}

void Http1Connection::switch_protocols() {
  switching_ = false;
  upgraded_ = true;
  server_after_ = responses_.take_buffered();
  client_after_ = requests_.take_buffered();
  for (Pending& pending : pending_) {
    if (!pending.request) pending.request = requests_.take_in_progress();
    if (pending.request) hand_out(std::move(pending));
  }
  pending_.clear();
  held_bytes_ = 0;
  // A direction that latched off lost its bytes; keeping later ones would
  // leave a gap.
  if (const auto reason = responses_.disabled_reason()) stop(*reason);
  if (const auto reason = requests_.disabled_reason(); reason && !reason_) reason_ = *reason;
  const std::uint64_t bound = limits_.max_stream_buffer_bytes;
  if (server_after_.size() > bound || client_after_.size() > bound) stop(kStreamBufferExceeded);
}

void Http1Connection::keep_upgraded(Bytes& kept, std::string_view data) {
  const std::uint64_t bound = limits_.max_stream_buffer_bytes;
  const std::uint64_t room = bound > kept.size() ? bound - kept.size() : 0;
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
  append(kept, data.substr(0, take));
  if (take < data.size()) stop(kStreamBufferExceeded);
}

void Http1Connection::release(const Pending& pending) {
  std::size_t weight = 0;
  if (pending.request) weight += pending.request->weight();
  if (pending.response) weight += pending.response->weight();
  for (const ParsedHttp& interim : pending.interim) weight += interim.weight();
  held_bytes_ -= std::min(weight, held_bytes_);
}

void Http1Connection::hand_out(Pending&& pending) {
  out_.push_back(Http1Exchange{std::move(*pending.request), std::move(pending.response), std::move(pending.interim),
                               pending.upgraded});
}

void Http1Connection::pump() {
  while (!pending_.empty() && pending_.front().request && pending_.front().response) {
    Pending& front = pending_.front();
    release(front);
    hand_out(std::move(front));
    pending_.pop_front();
  }
}

// Every request still waiting is handed out without a response; nothing more
// is read. An empty reason (a close) records none.
void Http1Connection::stop(std::string_view reason) {
  if (!reason.empty() && !reason_) reason_ = reason;
  stopped_ = true;
  for (Pending& pending : pending_) {
    if (pending.request) hand_out(std::move(pending));
  }
  pending_.clear();
  held_bytes_ = 0;
}

void Http1Connection::note_latches() {
  if (stopped_) return;
  if (const auto reason = responses_.disabled_reason()) {
    stop(*reason);
    return;
  }
  if (!requests_off_) {
    if (const auto reason = requests_.disabled_reason()) {
      requests_off_ = true;
      if (!reason_) reason_ = *reason;
      // A request whose body was arriving is lost with the latch-off.
      if (!pending_.empty() && !pending_.back().request) {
        release(pending_.back());
        pending_.pop_back();
      }
    }
  }
  if (requests_off_ && pending_.empty()) stop(*reason_);
}

}  // namespace velmor::protocol
