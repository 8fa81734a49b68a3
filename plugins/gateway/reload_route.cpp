/*
 * Runs a reload on request and reports the outcome as JSON, with the list of faults deciding both
 * status and body: an empty one means success.
 */
#include "plugins/gateway/reload_route.h"

#include <nlohmann/json.hpp>

#include "halvec/index.h"

namespace halvec::gateway {

std::string ReloadAnswer(const std::vector<Error>& faults) {
  // The ordered type keeps insertion order, so "reloaded" comes before "faults"; the default type
  // would sort them.
  nlohmann::ordered_json j;
  j["reloaded"] = faults.empty();
  if (!faults.empty()) {
    j["faults"] = nlohmann::ordered_json::array();
    for (const auto& f : faults) j["faults"].push_back(std::string(f.Text()));
  }
  // A fault quotes the file, whose bytes need not be UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

http::asio::awaitable<void> ReloadRoute(http::Response& w, http::Request& r) {
  if (r.Method != "POST") {
    w.Set("Allow", "POST");
    co_await http::Reply(w, 405, "use POST\n", "text/plain; charset=utf-8");
    co_return;
  }
  std::vector<Error> faults = Reload();
  co_await http::Reply(w, faults.empty() ? 200 : 422, ReloadAnswer(faults), "application/json");
}

}  // namespace halvec::gateway
