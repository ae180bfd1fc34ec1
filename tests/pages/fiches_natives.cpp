// Writes, on standard output, the records that the panel reads, as the
// application's own serializers write them, so that the page tests' stand-in
// answers cannot drift from the native records. One JSON object, each key a
// fixture.
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "envois/file.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"

namespace {

using vrix::envois::EtatTache;
using vrix::envois::Tache;

Tache tache(const char* id, const char* nom, std::uint64_t taille, EtatTache etat, std::uint64_t envoye) {
  Tache t;
  t.id = id;
  t.chemin = std::string("/home/essai/Studio/") + nom;
  t.nom = nom;
  t.taille = taille;
  t.projet = "7c3e1a52-0d44-4b7e-9a51-2f1f6f0c9b10";
  t.projet_titre = "Album d'été";
  t.etat = etat;
  t.envoye = envoye;
  t.depuis = 1766000000;
  return t;
}

}  // namespace

int main() {
  using vrix::reseau::EtatReseau;
  using vrix::session::EtatSession;

  std::vector<Tache> file = {
      tache("0b6c1f8e-1111-4a2b-8c3d-000000000001", "basse.wav", 48'000'000, EtatTache::encours, 12'000'000),
      tache("0b6c1f8e-1111-4a2b-8c3d-000000000002", "voix <lead> & \"chœurs\".wav", 1'536, EtatTache::attente, 0),
  };
  file.push_back(tache("0b6c1f8e-1111-4a2b-8c3d-000000000003", "kick.wav", 2'048, EtatTache::echec, 0));
  file.back().message = "Le site a refusé l'envoi (413).";

  // One task per state, in the order of a task's life.
  std::vector<Tache> etats;
  for (auto [etat, n] : {std::pair{EtatTache::aiguillage, '1'}, {EtatTache::repere, '2'}, {EtatTache::attente, '3'},
                         {EtatTache::encours, '4'}, {EtatTache::fait, '5'}, {EtatTache::echec, '6'}}) {
    const std::string id = std::string("5d0e2c7a-2222-4c1d-9e0f-00000000000") + n;
    etats.push_back(tache(id.c_str(), "piste.wav", 4'000'000, etat, etat == EtatTache::encours ? 1'000'000 : 0));
  }
  etats.back().message = "Le fichier a changé pendant l'envoi.";

  nlohmann::ordered_json fiches;
  fiches["session_absente"] = vrix::session::en_json(EtatSession{});
  fiches["session"] = vrix::session::en_json(EtatSession{true, true, "lea@exemple.fr"});
  fiches["session_sans_courriel"] = vrix::session::en_json(EtatSession{true, true, std::nullopt});
  fiches["session_expiree"] = vrix::session::en_json(EtatSession{true, false, "lea@exemple.fr"});
  fiches["en_ligne"] = vrix::reseau::en_json(EtatReseau{});
  fiches["hors_ligne"] = vrix::reseau::en_json(EtatReseau{false, 0});
  fiches["file"] = vrix::envois::en_json(file);
  fiches["taches"] = vrix::envois::en_json(etats);
  std::puts(fiches.dump().c_str());
  return 0;
}
