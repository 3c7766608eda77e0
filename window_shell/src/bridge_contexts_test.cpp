// Which script contexts the shell hears: the default context of the window's top document only.
#include <gtest/gtest.h>

#include "bridge_contexts.hpp"

namespace window_shell {
namespace {

using nlohmann::json;

constexpr const char* kTop = "TOP-FRAME";
constexpr const char* kApp = "http://pavo.localhost";

json context(int id, json aux, const char* origin = kApp) {
  return {{"id", id}, {"origin", origin}, {"name", ""}, {"uniqueId", "u" + std::to_string(id)}, {"auxData", std::move(aux)}};
}

TEST(BridgeContextsTest, OnlyTheTopDocumentsDefaultContextIsHeard) {
  struct Case {
    const char* what;
    json reported;
    const char* origin;  // null: refused
  };
  const std::vector<Case> cases{
      {"the app page", context(1, {{"isDefault", true}, {"type", "default"}, {"frameId", kTop}}), kApp},
      {"the start page", context(2, {{"isDefault", true}, {"type", "default"}, {"frameId", kTop}}, "://"), "://"},
      {"a mail body frame on the app's origin", context(3, {{"isDefault", true}, {"type", "default"}, {"frameId", "CHILD"}}), nullptr},
      {"an isolated world of the top document", context(4, {{"isDefault", false}, {"type", "isolated"}, {"frameId", kTop}}), nullptr},
      {"an isolated world of a frame", context(5, {{"isDefault", false}, {"type", "isolated"}, {"frameId", "CHILD"}}), nullptr},
      {"no frame named", context(6, {{"isDefault", true}, {"type", "default"}}), nullptr},
      {"isDefault missing", context(7, {{"frameId", kTop}}), nullptr},
      {"isDefault not a boolean", context(8, {{"isDefault", "true"}, {"frameId", kTop}}), nullptr},
      {"frame id not a string", context(9, {{"isDefault", true}, {"frameId", 1}}), nullptr},
      {"no auxData", json{{"id", 10}, {"origin", kApp}}, nullptr},
      {"auxData not an object", json{{"id", 11}, {"origin", kApp}, {"auxData", "x"}}, nullptr},
  };
  BridgeContexts contexts;
  for (const Case& c : cases) contexts.created(c.reported, kTop);
  for (const Case& c : cases) {
    const int id = c.reported["id"];
    const std::string* origin = contexts.origin(id);
    if (c.origin) {
      ASSERT_NE(origin, nullptr) << c.what;
      EXPECT_EQ(*origin, c.origin) << c.what;
    } else {
      EXPECT_EQ(origin, nullptr) << c.what;
    }
  }
  EXPECT_EQ(contexts.origin(99), nullptr) << "a context never reported";
}

TEST(BridgeContextsTest, AContextThatWentOrWasReplacedIsNoLongerHeard) {
  const json top = {{"isDefault", true}, {"type", "default"}, {"frameId", kTop}};
  BridgeContexts contexts;
  // Before the window's top frame is known nothing counts.
  contexts.created(context(1, top), "");
  EXPECT_EQ(contexts.origin(1), nullptr);

  contexts.created(context(1, top), kTop);
  contexts.created(context(2, top), kTop);
  contexts.destroyed(1);
  EXPECT_EQ(contexts.origin(1), nullptr);
  ASSERT_NE(contexts.origin(2), nullptr);
  // A reload or a new renderer after a crash: every context goes, the new document's comes.
  contexts.cleared();
  EXPECT_EQ(contexts.origin(2), nullptr);
  contexts.created(context(3, top), kTop);
  ASSERT_NE(contexts.origin(3), nullptr);
  // An id given again to a frame's context is that frame's now.
  contexts.created(context(3, {{"isDefault", true}, {"type", "default"}, {"frameId", "CHILD"}}), kTop);
  EXPECT_EQ(contexts.origin(3), nullptr);
  // Reports of another shape change nothing.
  contexts.created(json::array(), kTop);
  contexts.created(json{{"id", "4"}}, kTop);
  contexts.created(context(4, top), kTop);
  EXPECT_NE(contexts.origin(4), nullptr);
}

}  // namespace
}  // namespace window_shell
