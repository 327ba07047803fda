#include "sys/url_mask.h"
#include "sys/http.h"

#include <gtest/gtest.h>

#include <string>

namespace quillomat::sys {
namespace {

TEST(UrlMask, CredentialsHiddenTheRestKept) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"https://user:pass@mirror.test/cft/x.json", "https://***@mirror.test/cft/x.json"},
      {"https://token@mirror.test", "https://***@mirror.test"},
      {"GET https://a:b@m:8443?q=1 failed; and http://c:d@n/ too", "GET https://***@m:8443?q=1 failed; and http://***@n/ too"},
      {"not \"https://u:p@m\"; fix it", "not \"https://***@m\"; fix it"},
      {"a password with @ in it: https://u:p@ss@m/x", "a password with @ in it: https://***@m/x"},
      {"https://mirror.test/a@b", "https://mirror.test/a@b"},  // an @ in the path is no user
      {"mail me at a@b.test, see https://m.test", "mail me at a@b.test, see https://m.test"},
      {"https://***@m", "https://***@m"},
      {"://u:p@m", "://u:p@m"},  // no scheme, no address
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.text), c.shown) << c.text;
}

TEST(UrlMask, HttpErrorsShowNoCredentials) {
  const HttpError e(HttpError::Kind::Connect, "GET https://u:secret@m.test/x failed: refused");
  EXPECT_EQ(std::string(e.what()), "GET https://***@m.test/x failed: refused");
}

}  // namespace
}  // namespace quillomat::sys
