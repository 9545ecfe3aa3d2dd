#include "platform/json_members.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

namespace tolvara::json {
namespace detail {

namespace {

// Up to this many members, a name is looked up by going through them.
constexpr std::size_t kHashedFrom = 8;

// The room an object grows to when it is full, as a vector grows.
std::size_t grown(std::size_t size) { return std::max<std::size_t>(4, 2 * size); }

Json::object_t* emptied(Json& object) {
  object = Json::object();
  return object.get_ptr<Json::object_t*>();
}

}  // namespace

void reserve_members(Json::object_t& members, std::size_t count) {
  if (count <= members.capacity()) return;
  Json::object_t::Container moved;
  moved.reserve(count);
  for (auto& [name, value] : members) moved.emplace_back(name, std::move(value));
  static_cast<Json::object_t::Container&>(members) = std::move(moved);
}

ObjectReading::ObjectReading(Json& object) : members_(emptied(object)) {}

std::size_t ObjectReading::find(std::string_view name, std::size_t hash) const {
  const Json::object_t& members = *members_;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask; slots_[i].at != 0; i = (i + 1) & mask) {
    if (slots_[i].hash == hash && members.begin()[slots_[i].at - 1].first == name) return slots_[i].at - 1;
  }
  return members.size();
}

void ObjectReading::index(std::size_t at, std::size_t hash) {
  std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].at != 0) i = (i + 1) & mask;
  slots_[i] = {hash, at + 1};
}

Json* ObjectReading::member(std::string&& name, RepeatedMembers repeated) {
  Json::object_t& members = *members_;
  std::size_t count = members.size();
  std::size_t found = count;
  std::size_t hash = 0;
  if (count < kHashedFrom) {
    for (std::size_t i = 0; i < count; ++i) {
      if (members.begin()[i].first == name) {
        found = i;
        break;
      }
    }
  } else {
    // At most half full with this member; a power of two of slots, so that a hash's slot
    // is its low bits.
    if (2 * (count + 1) > slots_.size()) {
      std::size_t size = std::max<std::size_t>(2 * slots_.size(), std::bit_ceil(2 * (count + 1)));
      std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
      if (old.empty()) {
        for (std::size_t i = 0; i < count; ++i) index(i, std::hash<std::string_view>{}(members.begin()[i].first));
      } else {
        for (const Slot& slot : old)
          if (slot.at != 0) index(slot.at - 1, slot.hash);
      }
    }
    hash = std::hash<std::string_view>{}(name);
    found = find(name, hash);
  }
  if (found < count) return repeated == RepeatedMembers::refused ? nullptr : &members.begin()[found].second;
  if (count == members.capacity()) reserve_members(members, grown(count));
  members.emplace_back(std::move(name), Json());
  if (!slots_.empty()) index(count, hash);
  return &members.back().second;
}

}  // namespace detail

void append_member(Json& object, std::string name, Json value) {
  auto& members = object.get_ref<Json::object_t&>();
  if (members.size() == members.capacity()) detail::reserve_members(members, detail::grown(members.size()));
  members.emplace_back(std::move(name), std::move(value));
}

}  // namespace tolvara::json
