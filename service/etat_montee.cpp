#include "service/etat_montee.hpp"

#include <iterator>

#include "noyau/appli.hpp"

namespace vrix::etat_montee {

namespace {

struct LignesEnAttente {
  std::vector<Ligne> lignes;
};

nlohmann::ordered_json optionnel(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json en_json(const Ligne& l) {
  nlohmann::ordered_json j;
  j["org"] = l.org;
  j["projet"] = optionnel(l.projet);
  j["dossier"] = l.dossier;
  j["fichiers"] = l.fichiers;
  j["octets"] = l.octets;
  j["montes"] = l.montes;
  j["octets_montes"] = l.octets_montes;
  j["echecs"] = l.echecs;
  j["etat"] = l.etat;
  j["motif"] = optionnel(l.motif);
  j["quand"] = l.quand;
  return j;
}

Ligne nouvelle_ligne(std::string dossier, std::optional<std::string> projet) {
  Ligne l;
  l.projet = std::move(projet);
  l.dossier = std::move(dossier);
  l.etat = "en_attente";
  return l;
}

void ajouter_lignes(Appli& app, std::vector<Ligne> lignes) {
  app.etat_ou_nouveau<LignesEnAttente>().avec([&](LignesEnAttente& e) {
    e.lignes.insert(e.lignes.end(), std::make_move_iterator(lignes.begin()), std::make_move_iterator(lignes.end()));
  });
}

std::vector<Ligne> prendre_lignes(Appli& app) {
  return app.etat_ou_nouveau<LignesEnAttente>().avec([](LignesEnAttente& e) { return std::exchange(e.lignes, {}); });
}

}  // namespace vrix::etat_montee
