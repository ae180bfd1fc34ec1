#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vrix {
namespace {

// Each row: a text, then the address we read from it (none: refused). The
// refused rows are those where a browser reads another host than libcurl.
TEST(Url, LuCommeLeNavigateurLeLiraitOuRefuse) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"https://vrix.app/x", "https://vrix.app/x"},
      {"HTTPS://Vrix.App:8443/a/../p?q=1#f", "https://vrix.app:8443/p?q=1#f"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"vrix-local://localhost/ouverture.html", "vrix-local://localhost/ouverture.html"},
      // libcurl: user "evil.com\", host vrix.app; the browser: host evil.com.
      {"https://evil.com\\@vrix.app/x", std::nullopt},
      {"https://vrix.app\\evil.com/", std::nullopt},
      {"https://vrix.app/a\\b", std::nullopt},
      // The browser decodes the host, then finds "/" or "\".
      {"https://evil.com%2F.vrix.app/", std::nullopt},
      {"https://evil.com%5C.vrix.app/", std::nullopt},
      {"https://vrix%2Eapp/", std::nullopt},
      // The browser drops tabs and line feeds: "vrix.app.evil.com".
      {"https://vrix.app\t.evil.com/", std::nullopt},
      {"https://vrix.app\n.evil.com/", std::nullopt},
      {"https://vrix.app/a\rb", std::nullopt},
      {"https://vrix.app/a b", std::nullopt},
      // User information.
      {"https://vrix.app@evil.com/", std::nullopt},
      {"https://moi:secret@vrix.app/", std::nullopt},
      {"https://@vrix.app/", std::nullopt},
      // Look-alikes and what IDNA maps: a Cyrillic "і", an ideographic full
      // stop, a full-width slash.
      {"https://vr\xd1\x96x.app/", std::nullopt},
      {"https://vrix.app\xe3\x80\x82" "evil.com/", std::nullopt},
      {"https://evil.com\xef\xbc\x8f.vrix.app/", std::nullopt},
      // Slashes the browser would skip or supply.
      {"https:///evil.com/", std::nullopt},
      {"https:/evil.com/", std::nullopt},
      {"https:evil.com", std::nullopt},
      {"/chemin/seul", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [texte, attendu] : cas) {
    auto a = url::analyser(texte);
    EXPECT_EQ(a ? std::optional(a->texte()) : std::nullopt, attendu) << texte;
  }
}

TEST(Url, HoteEtCheminBrutsDUneAdresseDeSchema) {
  using P = std::pair<std::string, std::string>;
  const std::pair<std::string_view, P> cas[] = {
      {"vrix-local://localhost/index.html?x=1#h", {"localhost", "/index.html"}},
      {"vrix-local://localhost", {"localhost", "/"}},
      {"vrix-local://localhost/a%20b/", {"localhost", "/a%20b/"}},
      {"sans-separateur", {"", ""}},
  };
  for (const auto& [adresse, attendu] : cas) EXPECT_EQ(url::hote_et_chemin(adresse), attendu) << adresse;
}

TEST(Url, PartiesDeLAdresse) {
  auto a = url::analyser("HTTPS://Studio.Vrix.App:8443/p/é?q=1#ancre");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->schema, "https");
  EXPECT_EQ(a->hote, "studio.vrix.app");
  EXPECT_EQ(a->port, 8443u);
  EXPECT_EQ(a->origine(), "https://studio.vrix.app:8443");
  EXPECT_EQ(a->chemin, "/p/é");
  EXPECT_EQ(a->requete, "q=1");
  EXPECT_EQ(a->fragment, "ancre");
  EXPECT_EQ(url::analyser("https://vrix.app")->texte(), "https://vrix.app/");
}

}  // namespace
}  // namespace vrix
