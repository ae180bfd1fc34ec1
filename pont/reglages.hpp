#pragma once

// What the site's settings page may write, and the folder it asks to pick:
// the bodies read and checked before anything changes.
#include <string>
#include <string_view>
#include <vector>

#include "base/resultat.hpp"

namespace vrix::pont {

inline constexpr std::string_view TEXTE_OBJET_ILLISIBLE = "Corps illisible : un objet JSON est attendu.";
inline constexpr std::string_view INVITE_VEILLE = "Quel dossier veiller pour ce projet ?";
inline constexpr std::string_view EVENEMENT_VEILLES = "veilles-changees";

// One accepted member of a settings write.
struct Changement {
  enum class Quoi { DemarrageSession, OublierActivite, RetirerVeille };
  Quoi quoi = Quoi::DemarrageSession;
  bool actif = false;       // launch at login
  std::string identifiant;  // the activity's organisation or the watch

  bool operator==(const Changement&) const = default;
};

// The members in their names' byte order, the last of a repeated name
// counting; the first refusal ends the check.
Resultat<std::vector<Changement>> verifier_reglages(std::string_view corps);

// A folder to pick for an activity or to watch for a project.
struct ChoixDossier {
  enum class Pour { Activite, Veille };
  Pour pour = Pour::Activite;
  std::string org;     // activity
  std::string projet;  // watch
  std::string titre;   // watch: at most 200 characters, empty when not given

  bool operator==(const ChoixDossier&) const = default;
};

Resultat<ChoixDossier> lire_choix_dossier(std::string_view corps);

// The banners' permission as the settings page names it.
std::string_view notifications(std::string_view etat_autorisation);

}  // namespace vrix::pont
