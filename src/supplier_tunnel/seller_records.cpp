#include "supplier_tunnel/seller_records.hpp"

#include "platform/json_record.hpp"

namespace tolvara::supplier_tunnel {

std::expected<SellingHours, std::string> read_selling_hours(const json::Json& value) {
  json::RecordReader r(value, "SellingHours", {"start", "end"});
  SellingHours hours;
  hours.start = r.text("start");
  hours.end = r.text("end");
  if (auto error = r.error()) return std::unexpected(std::move(*error));
  return hours;
}

std::expected<SellInput, std::string> read_sell_input(const json::Json& value) {
  json::RecordReader r(value, "SellInput",
                       {"local_url", "local_kind", "max_concurrency", "hours", "utc_offset_minutes"});
  SellInput input;
  input.local_url = r.text("local_url");
  input.local_kind = r.text("local_kind");
  input.max_concurrency = r.u32("max_concurrency");
  if (const json::Json* hours = r.optional_member("hours")) {
    if (auto read = read_selling_hours(*hours)) {
      input.hours = std::move(*read);
    } else {
      r.fail(std::move(read.error()));
    }
  }
  input.utc_offset_minutes = r.optional_i32("utc_offset_minutes");
  if (auto error = r.error()) return std::unexpected(std::move(*error));
  return input;
}

}  // namespace tolvara::supplier_tunnel
