// How much decoded form a decoder may build, as a function of its input.
//
// A protobuf message can be two bytes on the wire and a large struct (and a
// Python dictionary) once decoded, so a fixed budget lets a small crafted
// input take gigabytes. The message reader charges every message it creates
// (message.hpp, kMessageOverhead) and every repeated scalar; the decoders
// below allow a charge proportional to what they read, plus a floor so that
// small inputs are never refused.
//
// The factors come from measured data, the charge of real bodies per input
// byte, with a margin of about two over the densest real shape. What the
// budget means for memory, decoded structs and result objects together, is
// measured on crafted worst cases (tests/test_memory_bounds.py): at most
// about three times the budget, reached while a vector doubles its storage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor::codec {

// `per_byte` × `input` + `floor`, saturating.
constexpr std::size_t proportional_budget(std::size_t input, std::size_t per_byte, std::size_t floor) noexcept {
  if (input > (SIZE_MAX - floor) / per_byte) return SIZE_MAX;
  return input * per_byte + floor;
}

// Envelopes: charged per decompressed byte. The kit's spans charge about 10
// per byte; spans with ids, a name and times only, the densest real shape,
// about 28.
inline constexpr std::size_t kEnvelopeBudgetPerByte = 64;
inline constexpr std::size_t kEnvelopeBudgetFloor = std::size_t{4} << 20;

// OTLP trace requests: charged per request byte. Requests exported from the
// kit's spans and by the OpenTelemetry SDK charge 9 to 10 per byte, bare
// spans included.
inline constexpr std::size_t kOtlpBudgetPerByte = 20;
inline constexpr std::size_t kOtlpBudgetFloor = std::size_t{4} << 20;

constexpr std::size_t envelope_budget(std::size_t decompressed) noexcept {
  return proportional_budget(decompressed, kEnvelopeBudgetPerByte, kEnvelopeBudgetFloor);
}

constexpr std::size_t otlp_budget(std::size_t request) noexcept {
  return proportional_budget(request, kOtlpBudgetPerByte, kOtlpBudgetFloor);
}

}  // namespace velmor::codec
