#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

namespace kw {
namespace {

TEST(AppAddress, MatchesTheOriginExactly) {
  for (const char* uri : {"app://localhost", "app://localhost/", "app://localhost/index.html",
                          "app://localhost/?q=1", "app://localhost#top"}) {
    EXPECT_TRUE(is_app_address(uri)) << uri;
  }
  for (const char* uri :
       {"app://localhost.evil.com/", "app://localhost@evil.com/", "app://localhost:8080/",
        "app://evil/", "app:/localhost/", "https://localhost/", "APP://localhost/",
        "xapp://localhost/", "about:blank", ""}) {
    EXPECT_FALSE(is_app_address(uri)) << uri;
  }
}

TEST(ExternalScheme, IsWebMailOrPhone) {
  for (const char* uri : {"http://example.com", "https://example.com/x", "HTTPS://example.com",
                          "mailto:a@example.com", "tel:+4912345"}) {
    EXPECT_TRUE(is_external_scheme(uri)) << uri;
  }
  for (const char* uri : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x",
                          "app://localhost/", "ftp://example.com", "httpx://example.com",
                          "//example.com", "example.com", "blob:app://localhost/1", ""}) {
    EXPECT_FALSE(is_external_scheme(uri)) << uri;
  }
}

TEST(Navigation, StaysInTheAppAndHandsUserLinksToTheSystem) {
  using enum NavigationKind;
  using enum NavigationVerdict;
  struct Case {
    const char* uri;
    NavigationKind kind;
    bool gesture;
    bool link;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      // The app itself loads.
      {"app://localhost/", Load, false, false, Allow},
      {"app://localhost/index.html#x", Load, true, true, Allow},
      // A frame document would share the app's origin, and with it the
      // bridge of the page around it.
      {"about:blank", Load, false, false, Refuse},
      {"about:srcdoc", Load, false, false, Refuse},
      {"about:srcdoc", Load, true, true, Refuse},
      {"about:blank#x", Load, false, false, Refuse},
      // A script sending the page elsewhere does nothing.
      {"https://example.com/", Load, false, false, Refuse},
      {"http://127.0.0.1:9/", Load, false, true, Refuse},
      // A link the user followed opens in the system's handler.
      {"https://example.com/", Load, true, true, OpenExternally},
      {"mailto:a@example.com", Load, true, true, OpenExternally},
      {"https://example.com/", NewWindow, true, false, OpenExternally},
      // ...but a user gesture that is not a link (a form, a script run from a click) does not.
      {"https://example.com/", Load, true, false, Refuse},
      // window.open without a gesture does nothing.
      {"https://example.com/", NewWindow, false, false, Refuse},
      // Never a second window of the app, never other schemes.
      {"app://localhost/", NewWindow, true, false, Refuse},
      {"file:///etc/passwd", Load, true, true, Refuse},
      {"file:///etc/passwd", NewWindow, true, false, Refuse},
      {"javascript:alert(1)", Load, true, true, Refuse},
      {"data:text/html,<script>1</script>", Load, true, true, Refuse},
      {"about:blank", NewWindow, true, false, Refuse},
      {"app://localhost.evil.com/", Load, false, false, Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_navigation({c.uri, c.kind, c.gesture, c.link}), c.verdict)
        << c.uri << " kind=" << static_cast<int>(c.kind) << " gesture=" << c.gesture
        << " link=" << c.link;
  }
}

}  // namespace
}  // namespace kw
