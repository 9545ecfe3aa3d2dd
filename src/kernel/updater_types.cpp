#include "kernel/updater_types.hpp"

namespace tolvara::kernel {

json::Json to_json(const UpdateStatus& s) {
  json::Json out = json::Json::object();
  out["phase"] = s.phase;
  out["current"] = s.current;
  out["version"] = json::or_null(s.version);
  out["notes"] = json::or_null(s.notes);
  out["pub_date"] = json::or_null(s.pub_date);
  out["required"] = s.required;
  out["downloaded"] = s.downloaded;
  out["total"] = json::or_null(s.total);
  out["last_checked"] = json::or_null(s.last_checked);
  out["error"] = json::or_null(s.error);
  out["left_aside"] = s.left_aside;
  return out;
}

}  // namespace tolvara::kernel
