#include "platform/json_members.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/random.hpp"

namespace tolvara::json {
namespace detail {

namespace {

// Up to this many members, a name is looked up by going through them.
constexpr std::size_t kHashedFrom = 8;

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  template <int Rounds>
  void take(std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < Rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t little_endian(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

HashKey process_key() {
  static const HashKey key = [] {
    std::string bytes = random::bytes(16);
    return HashKey{little_endian(bytes.data(), 8), little_endian(bytes.data() + 8, 8)};
  }();
  return key;
}

// The room an object grows to when it is full, as a vector grows.
std::size_t grown(std::size_t size) { return std::max<std::size_t>(1, 2 * size); }

// Room for at least `count` members, made by moving the members to the new room: their
// values move, their names are copied.
void reserve_members(Json::object_t& members, std::size_t count) {
  if (count <= members.capacity()) return;
  Json::object_t::Container moved;
  moved.reserve(count);
  for (auto& [name, value] : members) moved.emplace_back(name, std::move(value));
  static_cast<Json::object_t::Container&>(members) = std::move(moved);
}

}  // namespace

template <int C, int D>
std::uint64_t sip_hash(HashKey key, std::string_view bytes) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  const char* p = bytes.data();
  std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
    s.take<C>(m);
  }
  s.take<C>(little_endian(p + whole, bytes.size() - whole) | (std::uint64_t{bytes.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template std::uint64_t sip_hash<1, 3>(HashKey, std::string_view);
template std::uint64_t sip_hash<2, 4>(HashKey, std::string_view);

std::uint64_t name_hash(std::string_view name) { return sip_hash<1, 3>(process_key(), name); }

ObjectReading::ObjectReading(Json& object, OpenMembers& open) : open_(&open), first_(open.members_.size()) {
  object = Json::object();
  object_ = object.get_ptr<Json::object_t*>();
}

std::size_t ObjectReading::find(std::string_view name, std::uint64_t hash) const {
  const auto& members = open_->members_;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask; slots_[i].at != 0; i = (i + 1) & mask) {
    if (slots_[i].hash == hash && members[first_ + slots_[i].at - 1].first == name) return slots_[i].at - 1;
  }
  return members.size() - first_;
}

void ObjectReading::index(std::size_t at, std::uint64_t hash) {
  std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].at != 0) i = (i + 1) & mask;
  slots_[i] = {hash, at + 1};
}

Json* ObjectReading::member(std::string&& name, RepeatedMembers repeated) {
  auto& members = open_->members_;
  std::size_t count = members.size() - first_;
  std::size_t found = count;
  std::uint64_t hash = 0;
  if (count < kHashedFrom) {
    for (std::size_t i = 0; i < count; ++i) {
      if (members[first_ + i].first == name) {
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
        for (std::size_t i = 0; i < count; ++i) index(i, name_hash(members[first_ + i].first));
      } else {
        for (const Slot& slot : old)
          if (slot.at != 0) index(slot.at - 1, slot.hash);
      }
    }
    hash = name_hash(name);
    found = find(name, hash);
  }
  if (found < count) return repeated == RepeatedMembers::refused ? nullptr : &members[first_ + found].second;
  members.emplace_back(std::move(name), Json());
  if (!slots_.empty()) index(count, hash);
  return &members.back().second;
}

void ObjectReading::close() {
  auto& members = open_->members_;
  auto first = members.begin() + static_cast<std::ptrdiff_t>(first_);
  Json::object_t::Container exact;
  exact.reserve(static_cast<std::size_t>(members.end() - first));
  for (auto it = first; it != members.end(); ++it) exact.emplace_back(std::move(it->first), std::move(it->second));
  members.erase(first, members.end());
  static_cast<Json::object_t::Container&>(*object_) = std::move(exact);
  slots_ = {};
}

}  // namespace detail

void append_member(Json& object, std::string name, Json value) {
  auto& members = object.get_ref<Json::object_t&>();
  if (members.size() == members.capacity()) detail::reserve_members(members, detail::grown(members.size()));
  members.emplace_back(std::move(name), std::move(value));
}

}  // namespace tolvara::json
