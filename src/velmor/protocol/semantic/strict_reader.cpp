#include "velmor/protocol/semantic/strict_reader.hpp"

#include <utility>

namespace velmor::protocol::semantic {

json::Value* StrictReader::raw(json::Value& object, std::string_view key) noexcept {
  auto* members = object.as_object();
  if (members == nullptr) return nullptr;
  json::Value* found = nullptr;
  for (auto& member : *members) {
    if (member.key != key) continue;
    if (found != nullptr) {
      ok_ = false;
      return nullptr;
    }
    found = &member.value;
  }
  return found;
}

json::Value* StrictReader::any(json::Value& object, std::string_view key) noexcept {
  json::Value* value = raw(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::string* StrictReader::text(json::Value& object, std::string_view key) noexcept {
  json::Value* value = any(object, key);
  if (value == nullptr) return nullptr;
  if (auto* s = value->as_string()) return s;
  ok_ = false;
  return nullptr;
}

std::optional<std::int64_t> StrictReader::integer(json::Value& object, std::string_view key) noexcept {
  json::Value* value = any(object, key);
  if (value == nullptr) return std::nullopt;
  if (auto i = value->to_int64()) return i;
  ok_ = false;
  return std::nullopt;
}

std::optional<double> StrictReader::number(json::Value& object, std::string_view key) noexcept {
  json::Value* value = any(object, key);
  if (value == nullptr) return std::nullopt;
  if (auto d = value->to_double()) return d;
  ok_ = false;
  return std::nullopt;
}

std::optional<bool> StrictReader::flag(json::Value& object, std::string_view key) noexcept {
  json::Value* value = any(object, key);
  if (value == nullptr) return std::nullopt;
  if (const bool* b = value->as_bool()) return *b;
  ok_ = false;
  return std::nullopt;
}

json::Array* StrictReader::array(json::Value& object, std::string_view key) noexcept {
  json::Value* value = any(object, key);
  if (value == nullptr) return nullptr;
  if (auto* a = value->as_array()) return a;
  ok_ = false;
  return nullptr;
}

json::Value* StrictReader::object(json::Value& object, std::string_view key) noexcept {
  json::Value* value = any(object, key);
  if (value == nullptr) return nullptr;
  if (value->as_object() != nullptr) return value;
  ok_ = false;
  return nullptr;
}

std::string* loose_text(json::Value& object, std::string_view key) noexcept {
  json::Value* value = object.find(key);
  return value == nullptr ? nullptr : value->as_string();
}

json::Value* loose_object(json::Value& object, std::string_view key) noexcept {
  json::Value* value = object.find(key);
  return value != nullptr && value->as_object() != nullptr ? value : nullptr;
}

json::Array* loose_array(json::Value& object, std::string_view key) noexcept {
  json::Value* value = object.find(key);
  return value == nullptr ? nullptr : value->as_array();
}

std::string loose_text_or_empty(json::Value& object, std::string_view key) {
  std::string* s = loose_text(object, key);
  return s == nullptr ? std::string() : std::move(*s);
}

json::Value take_or_null(json::Value& object, std::string_view key) {
  json::Value* value = object.find(key);
  return value == nullptr ? json::Value() : std::move(*value);
}

}  // namespace velmor::protocol::semantic
