// Building the objects that the JSON readers read, for the readers only.
//
// An object keeps its members in a vector in their order; looking a name up there goes
// through every member, and growing it copies every member's name (its names are const,
// so the vector cannot move them). A reader that looked each name up in the object would
// take time in the square of the member count; one that grew each object as its members
// came would leave it with room for up to twice as many members as it has, and a value of
// many small objects would take several times the room of its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace tolvara::json::detail {

// SipHash with `C` rounds per 8 bytes and `D` rounds at the end, of `bytes` under a 128-bit
// key: a keyed function whose values cannot be told in advance without the key, so no
// choice of names makes them agree more often than chance does.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};
template <int C, int D>
std::uint64_t sip_hash(HashKey key, std::string_view bytes);

// The hash the readers place member names by: SipHash-1-3 under a key drawn from the
// system's random source once per process.
std::uint64_t name_hash(std::string_view name);

// The members of the objects a reader has open, the innermost last. An object's members
// wait here until it closes and then move to it at once, into exactly the room they take.
class OpenMembers {
 private:
  friend class ObjectReading;
  std::vector<std::pair<std::string, Json>> members_;
};

// One object as a reader reads it, member by member. The names read are looked up in a
// hash of them, not in the object, so reading an object takes time in proportion to its
// size.
class ObjectReading {
 public:
  // Makes `object` an empty object and reads into it; its members wait in `open` until
  // `close`. Objects read within this one are read with the same `open` and closed
  // before this one takes its next member. `object` may itself wait in `open`, where it
  // moves as the members of the objects within it come: it is not used after this.
  ObjectReading(Json& object, OpenMembers& open);

  // Where the value of the member of that name goes: a new member at the end, taking the
  // name (moved from), or, for a name read before, the member in its first place, whose
  // value the new one replaces, as the library's own reader does. nullptr when names must
  // not repeat (the name is then left as it was). The place holds until the next member
  // of any object is read: a value is put there before its own members are read (an
  // array or object takes the room it holds its items in, which stays where it is).
  Json* member(std::string&& name, RepeatedMembers repeated);

  // Gives the object its members, in their order, in exactly the room they take. An object
  // whose reading fails is never closed: the reader drops its value and its OpenMembers.
  void close();

 private:
  // Where the member of that name (of that hash) is among the object's members; their
  // count when there is none.
  std::size_t find(std::string_view name, std::uint64_t hash) const;
  void index(std::size_t at, std::uint64_t hash);

  Json::object_t* object_;
  OpenMembers* open_;
  std::size_t first_;  // where the object's members start in open_
  // The hash of the names read, once the object has more than a few members (for fewer,
  // going through them is quicker): open addressing, at most half full, each slot holding
  // a name's hash and its member's index + 1 (0 for an empty slot).
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t at = 0;
  };
  std::vector<Slot> slots_;
};

}  // namespace tolvara::json::detail
