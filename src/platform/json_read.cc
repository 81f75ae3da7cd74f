#include "platform/json_read.h"

namespace vorq::platform {

std::optional<nlohmann::json> parse_json_limited(std::string_view text, std::size_t max_depth) {
  struct TooDeep {};
  try {
    return nlohmann::json::parse(text, [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      // The callback's depth counts the enclosing containers; a container that
      // starts at depth d is itself at level d + 1.
      if ((event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start) &&
          static_cast<std::size_t>(depth) + 1 > max_depth)
        throw TooDeep{};
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

const std::string* string_at(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace vorq::platform
