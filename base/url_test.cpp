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

// Each row: the bytes, the extra bytes kept, the encoding.
TEST(Url, EncodagePourcent) {
  struct Cas {
    std::string texte;
    std::string garder;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"", "", ""},
      {"", "/", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d=e&f#g", "", "a%20b%2Fc%3Fd%3De%26f%23g"},
      {"+%", "", "%2B%25"},
      // Upper-case hexadecimal, NUL and high bytes included.
      {std::string("\0\x1f\x7f\xab\xff", 5), "", "%00%1F%7F%AB%FF"},
      // UTF-8 bytes one by one.
      {"é€", "", "%C3%A9%E2%82%AC"},
      // What a caller keeps on top of the unreserved bytes.
      {"/projets/a b/é.wav", "/", "/projets/a%20b/%C3%A9.wav"},
      {"!*'()", "", "%21%2A%27%28%29"},
      {"!*'()", "!*'()", "!*'()"},
      {"é", "\xc3", "\xc3%A9"},
  };
  for (const auto& [texte, garder, attendu] : cas) {
    EXPECT_EQ(url::encoder_pourcent(texte, garder), attendu) << texte << " / " << garder;
  }
  EXPECT_EQ(url::encoder_pourcent("a b"), "a%20b");
}

TEST(Url, EncodageFormulaire) {
  EXPECT_EQ(url::encoder_formulaire({}), "");
  EXPECT_EQ(url::encoder_formulaire({{"select", "id,name"},
                                     {"name", "ilike.*a b*"},
                                     {"project_id", "in.(\"x&y=z\",\"é~\")"},
                                     {"order", "id"}}),
            "select=id%2Cname&name=ilike.*a+b*&project_id=in.%28%22x%26y%3Dz%22%2C%22%C3%A9%7E%22%29&order=id");
}

TEST(Url, DecodageFormulaire) {
  using Paires = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(url::decoder_formulaire(""), Paires{});
  EXPECT_EQ(url::decoder_formulaire("code=a+b%2Bc&&etat=%C3%A9t%C3%A9&seul&=v&x=1=2"),
            (Paires{{"code", "a b+c"}, {"etat", "été"}, {"seul", ""}, {"", "v"}, {"x", "1=2"}}));
  // What the encoder writes reads back as it was, repeated names and order kept.
  const Paires paires{{"b", "x y"}, {"a", "&=+%"}, {"b", "2"}, {"é", ""}};
  EXPECT_EQ(url::decoder_formulaire(url::encoder_formulaire(paires)), paires);
}

TEST(Url, DecodagePourcent) {
  const std::pair<std::string_view, std::string_view> cas[] = {
      {"a%20b", "a b"},       {"%2f%2F", "//"},   {"a+b", "a+b"},   {"%", "%"},       {"%4", "%4"},
      {"%zz%41", "%zzA"},     {"100%", "100%"},   {"%C3%A9", "é"},  {"", ""},
  };
  for (const auto& [texte, attendu] : cas) EXPECT_EQ(url::decoder_pourcent(texte), attendu) << texte;
  // An empty view inside a longer text decodes to nothing, not to what follows it.
  const std::string long_texte = "a%41b";
  EXPECT_EQ(url::decoder_pourcent(std::string_view(long_texte).substr(1, 0)), "");
  EXPECT_EQ(url::decoder_pourcent(std::string_view(long_texte).substr(1, 2)), "%4");
}

TEST(Url, ChaqueOctetEncodeSeDecodeEnLuiMeme) {
  std::string octets;
  for (int c = 0; c < 256; ++c) octets += static_cast<char>(c);
  const std::string encode = url::encoder_pourcent(octets);
  EXPECT_EQ(encode.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
            std::string::npos);
  EXPECT_EQ(encode.size(), 66u + 3u * (256u - 66u));
  EXPECT_EQ(url::decoder_pourcent(encode), octets);
}

}  // namespace
}  // namespace vrix
