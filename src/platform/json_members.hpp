// Building the objects that the JSON readers read, for the readers only.
//
// An object keeps its members in a vector in their order; looking a name up there goes
// through every member, and growing it copies every member whole (its names are const, so
// the vector cannot move them). A reader that looked each name up in the object would take
// time in the square of the member count, and a large value read early in an object would
// be copied each time the object grew.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace tolvara::json::detail {

// Room for at least `count` members, made by moving the members to the new room: their
// values move, their names are copied.
void reserve_members(Json::object_t& members, std::size_t count);

// One object as a reader reads it, member by member. The names read are looked up in a
// hash of them, not in the object, so reading an object takes time in proportion to its
// size.
class ObjectReading {
 public:
  // Makes `object` an empty object and reads into it.
  explicit ObjectReading(Json& object);

  // Where the value of the member of that name goes: a new member at the end, taking the
  // name (moved from), or, for a name read before, the member in its first place, whose
  // value the new one replaces, as the library's own reader does. nullptr when names must
  // not repeat.
  Json* member(std::string&& name, RepeatedMembers repeated);

 private:
  // Where the member of that name (of that hash) is in the object; its member count when
  // there is none.
  std::size_t find(std::string_view name, std::size_t hash) const;
  void index(std::size_t at, std::size_t hash);

  Json::object_t* members_;
  // The hash of the names read, once the object has more than a few members (for fewer,
  // going through them is quicker): open addressing, at most half full, each slot holding
  // a name's hash and its member's index + 1 (0 for an empty slot).
  struct Slot {
    std::size_t hash = 0;
    std::size_t at = 0;
  };
  std::vector<Slot> slots_;
};

}  // namespace tolvara::json::detail
