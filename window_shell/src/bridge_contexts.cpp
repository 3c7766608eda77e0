/*
 * Keeps a map from context id to origin for the contexts allowed to use the bridge. `created`
 * first drops any entry under the reported id, then adds one only when `auxData` names `top_frame`
 * and has `isDefault` true. `destroyed` and `cleared` remove entries, and `origin` looks an id up
 * and hands back a pointer into the map.
 */
#include "bridge_contexts.hpp"

namespace window_shell {

void BridgeContexts::created(const nlohmann::json& context, std::string_view top_frame) {
  if (!context.is_object()) return;
  auto id = context.find("id");
  if (id == context.end() || !id->is_number_integer()) return;
  const int key = id->get<int>();
  // An id the browser gives again is a new context: what was known of the old one goes.
  origins_.erase(key);
  auto aux = context.find("auxData");
  if (top_frame.empty() || aux == context.end() || !aux->is_object()) return;
  auto frame = aux->find("frameId");
  auto is_default = aux->find("isDefault");
  if (frame == aux->end() || !frame->is_string() || frame->get_ref<const std::string&>() != top_frame) return;
  if (is_default == aux->end() || !is_default->is_boolean() || !is_default->get<bool>()) return;
  auto origin = context.find("origin");
  // A context that passes the checks but has no string origin is still admitted, with an empty
  // origin.
  origins_[key] = origin != context.end() && origin->is_string() ? origin->get<std::string>() : std::string();
}

const std::string* BridgeContexts::origin(int id) const {
  auto found = origins_.find(id);
  // The pointer stays valid only until the next change to the map; a later `created`, `destroyed`
  // or `cleared` for this id invalidates it.
  return found == origins_.end() ? nullptr : &found->second;
}

}  // namespace window_shell
