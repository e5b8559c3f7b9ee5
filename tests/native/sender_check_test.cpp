// Who may send commands: only the main window's view on the page origin.
#include <gtest/gtest.h>

#include "shell/sender_check.h"

namespace halvane {
namespace {

TEST(SenderCheck, OnlyTheMainViewOnThePageOrigin) {
  struct Case {
    SenderFacts facts;
    bool allowed;
  } cases[] = {
      {{true, "app://localhost/index.html", "app://localhost"}, true},
      {{true, "app://localhost/index.html", std::nullopt}, true},
      {{true, "app://localhost", std::nullopt}, true},
      {{false, "app://localhost/index.html", "app://localhost"}, false},
      {{true, "https://example.com/", "https://example.com"}, false},
      {{true, "app://localhost/index.html", "https://example.com"}, false},
      {{true, "app://localhost/index.html", "null"}, false},
      {{true, "app://localhost.evil/index.html", std::nullopt}, false},
      {{true, "app://localhostx", std::nullopt}, false},
      {{true, "", std::nullopt}, false},
      {{true, "about:blank", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!refuse_sender(c.facts).has_value(), c.allowed)
        << c.facts.view_uri << " " << c.facts.origin.value_or("-");
  }
}

}  // namespace
}  // namespace halvane
