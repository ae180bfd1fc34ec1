#include "pont/reglages.hpp"

#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "pont/corps.hpp"

namespace vrix::pont {

namespace {

Erreur refus(std::string_view texte) { return Erreur(std::string(texte)); }

bool uuid(const nlohmann::json& v) { return v.is_string() && texte::est_uuid(v.get_ref<const std::string&>()); }

}  // namespace

Resultat<std::vector<Changement>> verifier_reglages(std::string_view corps) {
  // The parsed object is a map sorted by name, a repeated name keeping its last value.
  const auto json = nlohmann::json::parse(corps, nullptr, false);
  if (json.is_discarded()) return refus(TEXTE_OBJET_ILLISIBLE);
  if (!json.is_object()) return refus("Un objet JSON est attendu.");
  if (json.empty()) return refus("Rien à écrire.");
  std::vector<Changement> changements;
  for (const auto& [nom, valeur] : json.items()) {
    if (nom == "retirer_veille") {
      if (!valeur.is_string() || valeur.get_ref<const std::string&>().empty() ||
          valeur.get_ref<const std::string&>().size() > 64) {
        return refus("retirer_veille : l'identifiant d'une veille.");
      }
      changements.push_back({.quoi = Changement::Quoi::RetirerVeille, .actif = false, .identifiant = valeur.get<std::string>()});
    } else if (nom == "oublier_activite") {
      if (!uuid(valeur)) return refus("oublier_activite : l'identifiant d'une activité.");
      changements.push_back({.quoi = Changement::Quoi::OublierActivite, .actif = false, .identifiant = valeur.get<std::string>()});
    } else if (nom == "demarrage_session") {
      if (!valeur.is_boolean()) return refus("demarrage_session : vrai ou faux.");
      changements.push_back({.quoi = Changement::Quoi::DemarrageSession, .actif = valeur.get<bool>(), .identifiant = {}});
    } else {
      return Erreur("Champ non modifiable : " + nom + ".");
    }
  }
  return changements;
}

Resultat<ChoixDossier> lire_choix_dossier(std::string_view corps) {
  const auto json = nlohmann::json::parse(corps, nullptr, false);
  if (json.is_discarded()) return refus(TEXTE_OBJET_ILLISIBLE);
  const auto membre = [&json](const char* nom) -> const nlohmann::json* {
    if (!json.is_object()) return nullptr;
    auto it = json.find(nom);
    return it == json.end() ? nullptr : &*it;
  };
  const auto* pour = membre("pour");
  if (!pour || !pour->is_string() || (*pour != "activite" && *pour != "veille")) {
    return refus("pour : « activite » ou « veille ».");
  }
  ChoixDossier choix;
  if (*pour == "veille") {
    choix.pour = ChoixDossier::Pour::Veille;
    const auto* projet = membre("projet");
    if (!projet || !uuid(*projet)) return refus(TEXTE_PROJET_REQUIS);
    choix.projet = projet->get<std::string>();
    if (const auto* titre = membre("titre"); titre && titre->is_string()) {
      choix.titre = std::string(texte::debut(titre->get_ref<const std::string&>(), 200));
    }
    return choix;
  }
  const auto* org = membre("org");
  if (!org || !uuid(*org)) return refus("org : l'identifiant de l'activité.");
  choix.org = org->get<std::string>();
  return choix;
}

std::string_view notifications(std::string_view etat) {
  if (etat == "non déterminée") return "a_demander";
  if (etat == "REFUSÉE") return "refusees";
  if (etat == "accordée" || etat == "provisoire") return "accordees";
  if (etat == "hors paquet") return "hors_paquet";
  return "inconnu";
}

}  // namespace vrix::pont
