#pragma once

// What every list of locations answers, run over the double and over the host
// through its client, so the double cannot drift from the real thing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/fournisseur.hpp"

namespace vrix::essai {

// Starts from no location; leaves none.
inline void verifier_contrat_domaines(plateforme::Domaines& d) {
  using plateforme::DomaineFournisseur;
  using plateforme::RefusDomaines;
  using Liste = std::vector<DomaineFournisseur>;
  using namespace std::chrono_literals;
  // Answers may come on another thread: each is awaited, 5 s at most.
  auto liste = [&] {
    auto p = std::make_shared<std::promise<std::pair<Liste, std::optional<RefusDomaines>>>>();
    d.domaines([p](Liste x, std::optional<RefusDomaines> r) { p->set_value({std::move(x), r}); });
    auto f = p->get_future();
    if (f.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "domaines : pas de réponse";
      return Liste{};
    }
    auto [l, refus] = f.get();
    EXPECT_FALSE(refus.has_value()) << refus->description;
    return l;
  };
  // The refusal's description, "" when none.
  auto reponse = [](auto&& demande) {
    auto p = std::make_shared<std::promise<std::string>>();
    demande([p](std::optional<RefusDomaines> x) { p->set_value(x ? x->description : ""); });
    auto f = p->get_future();
    return f.wait_for(5s) == std::future_status::ready ? f.get() : std::string("pas de réponse");
  };
  const DomaineFournisseur a{"org-a", "Alpha"}, b{"org-b", "Beta"};

  EXPECT_EQ(liste(), Liste{});
  EXPECT_EQ(reponse([&](auto f) { d.ajouter(a, f); }), "");
  EXPECT_EQ(reponse([&](auto f) { d.ajouter(b, f); }), "");
  EXPECT_EQ(liste(), (Liste{a, b}));

  // The same identifier again: renamed where it stands.
  EXPECT_EQ(reponse([&](auto f) { d.ajouter({"org-a", "Alpha Été"}, f); }), "");
  EXPECT_EQ(liste(), (Liste{{"org-a", "Alpha Été"}, b}));

  auto g = d.gestionnaire({"org-a", "Alpha Été"});
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(reponse([&](auto f) { g->signaler_ensemble_de_travail(f); }), "");
  EXPECT_TRUE(g->temporaryDirectory().has_value());
  EXPECT_EQ(d.gestionnaire({"org-x", "X"}), nullptr);

  EXPECT_EQ(reponse([&](auto f) { d.retirer({"org-x", "X"}, f); }), "emplacement inconnu");
  EXPECT_EQ(reponse([&](auto f) { d.retirer(a, f); }), "");
  EXPECT_EQ(liste(), (Liste{b}));
  EXPECT_EQ(reponse([&](auto f) { d.retirer(b, f); }), "");
  EXPECT_EQ(liste(), Liste{});
}

}  // namespace vrix::essai
