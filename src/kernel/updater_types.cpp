#include "kernel/updater_types.hpp"

namespace tolvara::kernel {

namespace {
template <class T>
json::Json or_null(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}
}  // namespace

json::Json to_json(const UpdateStatus& s) {
  json::Json out = json::Json::object();
  out["phase"] = s.phase;
  out["current"] = s.current;
  out["version"] = or_null(s.version);
  out["notes"] = or_null(s.notes);
  out["pub_date"] = or_null(s.pub_date);
  out["required"] = s.required;
  out["downloaded"] = s.downloaded;
  out["total"] = or_null(s.total);
  out["last_checked"] = or_null(s.last_checked);
  out["error"] = or_null(s.error);
  return out;
}

}  // namespace tolvara::kernel
