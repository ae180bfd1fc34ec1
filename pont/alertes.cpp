/*
 * Turns rows of notifications into announcements: a batch is filtered by identifier, then kept,
 * shown as banners, logged, saved and sent to the pages. A shared state behind one lock holds the
 * known identifiers, the marker, the startup question's flag and the recent notifications. It is
 * edited in short calls and copied out before a file is written or an event sent. The recent
 * notifications stay out of the file.
 */
#include "pont/alertes.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "pont/bannieres.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"

namespace vrix::alertes {

namespace {

// The request for banners goes out once per application, hence per process.
struct Autorisation {
  bool demandee = false;
};

// A key that is absent and one holding another type both give none, so callers cannot tell the two
// apart.
std::optional<std::string> texte_de(const nlohmann::json& ligne, std::string_view cle) {
  auto it = ligne.find(cle);
  if (it == ligne.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json ou_nul(const std::optional<std::string>& t) {
  return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<Alerte> lire_notifications(const nlohmann::json& ligne) {
  if (!ligne.is_object()) return std::nullopt;
  auto id = texte_de(ligne, "id");
  auto titre = texte_de(ligne, "title");
  if (!id || !titre) return std::nullopt;
  // Only the identifier and the title are required. A missing type or date becomes an empty text,
  // while a missing body or link stays none and reaches the pages as null.
  return Alerte{std::move(*id),
                texte_de(ligne, "type").value_or(""),
                std::move(*titre),
                texte_de(ligne, "created_at").value_or(""),
                texte_de(ligne, "body"),
                texte_de(ligne, "link")};
}

nlohmann::ordered_json en_json(const std::vector<Alerte>& alertes) {
  auto r = nlohmann::ordered_json::array();
  for (const auto& a : alertes) {
    nlohmann::ordered_json o;
    o["id"] = a.id;
    o["type"] = a.type;
    o["titre"] = a.titre;
    o["corps"] = ou_nul(a.corps);
    o["lien"] = ou_nul(a.lien);
    o["quand"] = a.quand;
    r.push_back(std::move(o));
  }
  return r;
}

std::optional<fs::path> chemin(Appli& app) { return fichiers::chemin(app, "alertes.json"); }

std::optional<SurDisque> lire_sur_disque(std::string_view texte) {
  auto json = commun::lire_json_strict(texte);
  if (!json || !json->is_object()) return std::nullopt;
  auto annonces = commun::textes_du_membre(*json, "annonces");
  auto question = json->find("question_posee");
  if (!annonces || question == json->end() || !question->is_boolean()) return std::nullopt;
  SurDisque d;
  d.question_posee = question->get<bool>();
  d.annonces = std::move(*annonces);
  // An absent marker and a null one both mean none, but any other type refuses the whole file.
  if (auto vu = json->find("dernier_vu"); vu != json->end() && !vu->is_null()) {
    if (!vu->is_string()) return std::nullopt;
    d.dernier_vu = vu->get<std::string>();
  }
  return d;
}

std::string ecrire_sur_disque(const SurDisque& d) {
  nlohmann::ordered_json o;
  o["dernier_vu"] = ou_nul(d.dernier_vu);
  o["annonces"] = d.annonces;
  o["question_posee"] = d.question_posee;
  return o.dump(2);
}

void enregistrer(Appli& app) {
  auto cible = chemin(app);
  if (!cible) return;
  // The copy is taken under the lock and the file written after its release, so a slow disk never
  // holds up the other users of the state.
  const auto d = app.etat<Alertes>().avec([](const Alertes& a) {
    return SurDisque{a.dernier_vu, a.annonces, a.question_posee};
  });
  // Left for the next announcement, which writes the whole file again.
  (void)vrix::fichiers::ecrire_atomique(*cible, ecrire_sur_disque(d));
}

std::vector<Alerte> liste(Appli& app) {
  return app.etat<Alertes>().avec([](const Alertes& a) { return a.gardees; });
}

void autoriser_bannieres(Appli& app) {
  // Reading and setting the flag in one locked step lets a single caller see false, even when two
  // announcements run together.
  const bool premiere = app.etat_ou_nouveau<Autorisation>().avec([](Autorisation& a) {
    return !std::exchange(a.demandee, true);
  });
  // Nobody waits for the answer: no banner depends on it here.
  if (premiere) app.lancer("bannières : autorisation", bannieres::demander_autorisation(app));
}

void poser_banniere(Appli& app, const std::string& titre, const std::string& corps,
                    const std::optional<std::string>& lien, std::uint32_t& posees) {
  if (!bannieres::poser(app, titre, corps, lien)) bannieres::notifier_simple(app, titre, corps);
  ++posees;
}

asio::awaitable<void> annoncer(Appli& app, std::vector<Alerte> alertes) {
  auto& etat = app.etat<Alertes>();
  std::vector<Alerte> acceptees;
  etat.avec([&](Alertes& a) {
    for (auto& n : alertes) {
      // Each accepted identifier is recorded at once, under the same lock as the search, so a
      // repeat is dropped whether it sits in this batch or comes from a concurrent call.
      if (std::ranges::find(a.annonces, n.id) != a.annonces.end()) continue;
      a.annonces.push_back(n.id);
      acceptees.push_back(std::move(n));
    }
    if (a.annonces.size() > MAX_ANNONCES) {
      // Trimming waits for the end of the batch: with 301 identifiers the first one goes.
      // Notifications already accepted are announced even if their identifier is trimmed here.
      a.annonces.erase(a.annonces.begin(), a.annonces.end() - static_cast<std::ptrdiff_t>(MAX_ANNONCES));
    }
  });
  if (acceptees.empty()) co_return;

  etat.avec([&](Alertes& a) {
    for (const auto& n : acceptees) {
      // Byte order; at an equal beginning the longer text is the later one.
      if (!a.dernier_vu || std::string_view(n.quand) > std::string_view(*a.dernier_vu)) a.dernier_vu = n.quand;
    }
    // Inserting one by one at the front reverses the batch: n1, n2, n3 end up as n3, n2, n1, the
    // last received first.
    for (const auto& n : acceptees) a.gardees.insert(a.gardees.begin(), n);
    if (a.gardees.size() > MAX_GARDEES) a.gardees.resize(MAX_GARDEES);
  });

  autoriser_bannieres(app);
  std::uint32_t posees = 0;
  if (acceptees.size() < 4) {
    for (const auto& n : acceptees) poser_banniere(app, n.titre, n.corps.value_or(""), n.lien, posees);
  } else {
    poser_banniere(app, "VRIX", fmt::format("{} nouvelles notifications.", acceptees.size()), std::nullopt, posees);
  }

  std::vector<std::string> types;
  for (const auto& n : acceptees) types.push_back(n.type);
  journal::ecrire(app, fmt::format("{} nouvelle(s), {} bannière(s) posée(s) : {}", acceptees.size(), posees,
                                   fmt::join(types, ", ")));

  // The event goes out only once this write has been attempted.
  co_await app.bloquant([&app] { enregistrer(app); });
  if (app.a_un_bureau()) app.bureau().emettre("nouvelles", en_json(liste(app)).dump());

  // The flag flips under the lock, so one call alone goes on to save it and propose the startup
  // option.
  const bool premiere = etat.avec([](Alertes& a) { return !std::exchange(a.question_posee, true); });
  if (!premiere) co_return;
  co_await app.bloquant([&app] { enregistrer(app); });
  if (app.a_un_bureau()) app.bureau().emettre("proposer-demarrage", "null");
}

}  // namespace vrix::alertes
