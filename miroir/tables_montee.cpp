/*
 * Tracks upload progress per project and the files left waiting, in two shared states held by the
 * application. A pass opens the progress table with its totals; later successes, failures and
 * pauses edit lines under the table's lock. Each edit also records the line's key among the
 * changed ones, which the progress sender empties. The waiting list is separate and is replaced
 * one project at a time.
 */
#include "miroir/tables_montee.hpp"

#include "service/commun.hpp"

namespace vrix::miroir {

Partage<TableMontee>& table_montee(Appli& app) { return app.etat_ou_nouveau<TableMontee>(); }

void ouvrir_table_montee(Appli& app, std::string org, std::span<const ResumeDeFichier> fichiers) {
  std::map<std::string, etat_montee::Ligne> lignes;
  auto it = lignes.end();
  for (const auto& f : fichiers) {
    // The files of one project come together: its line is usually the last one.
    if (it == lignes.end() || it->first != f.cle) it = lignes.find(f.cle);
    if (it == lignes.end()) it = lignes.emplace(f.cle, etat_montee::nouvelle_ligne(f.cle, std::nullopt)).first;
    auto& l = it->second;
    l.fichiers += 1;
    l.octets += f.taille;
    if (f.fait) {
      l.montes += 1;
      l.octets_montes += f.taille;
    }
  }
  std::set<std::string> changees;
  for (auto& [cle, l] : lignes) {
    // Files are compared, not bytes, so a project of empty files can finish; a line exists only
    // once a file is counted in it.
    if (l.montes == l.fichiers) l.etat = "fini";
    changees.insert(changees.end(), cle);
  }
  // The lines are built before the lock is taken, and one edit installs all three parts, so no
  // reader sees the new organisation with old lines.
  table_montee(app).avec([&](TableMontee& t) {
    t.org = std::move(org);
    t.lignes = std::move(lignes);
    t.changees = std::move(changees);
  });
}

void noter_monte(Appli& app, std::string_view cle, std::uint64_t taille) {
  table_montee(app).avec([&](TableMontee& t) {
    if (!t.org) return;
    auto it = t.lignes.find(std::string(cle));
    if (it == t.lignes.end()) return;
    auto& l = it->second;
    l.montes += 1;
    l.octets_montes += taille;
    // One failure blocks the end until the table is opened again: with 2 files, 1 failure and 2
    // later successes, 2 >= 2 holds but echecs is 1.
    if (l.montes >= l.fichiers && l.echecs == 0) {
      l.etat = "fini";
      l.motif.reset();
    }
    t.changees.insert(it->first);
  });
}

void noter_echec_montee(Appli& app, std::string_view cle) {
  table_montee(app).avec([&](TableMontee& t) {
    auto it = t.lignes.find(std::string(cle));
    if (it == t.lignes.end()) return;
    it->second.echecs += 1;
    t.changees.insert(it->first);
  });
}

void mettre_en_pause(Appli& app, std::string_view raison) {
  const std::optional<std::string> motif = commun::classer_erreur(raison);
  table_montee(app).avec([&](TableMontee& t) {
    if (!t.org) return;
    for (auto& [cle, l] : t.lignes) {
      if (l.etat == "fini") continue;
      // Two reasons without a category both give an empty motif and compare equal, so the second
      // marks nothing as changed.
      if (l.etat == "en_pause" && l.motif == motif) continue;
      l.etat = "en_pause";
      l.motif = motif;
      t.changees.insert(cle);
    }
  });
}

void ecrire_en_attente(Appli& app, const std::string& projet, std::vector<Attente> fichiers) {
  app.etat_ou_nouveau<TableEnAttente>().avec([&](TableEnAttente& t) {
    if (fichiers.empty()) {
      // An empty list as the first report creates no map.
      if (t.projets) t.projets->erase(projet);
      return;
    }
    if (!t.projets) t.projets.emplace();
    (*t.projets)[projet] = std::move(fichiers);
  });
}

nlohmann::json en_attente_json(Appli& app) {
  // nlohmann::json keeps members in a std::map: byte order of the keys.
  return app.etat_ou_nouveau<TableEnAttente>().avec([](const TableEnAttente& t) {
    nlohmann::json sortie = nlohmann::json::object();
    if (!t.projets) return sortie;
    for (const auto& [projet, fichiers] : *t.projets) {
      nlohmann::json liste = nlohmann::json::array();
      for (const auto& f : fichiers) liste.push_back({{"chemin", f.chemin}, {"raison", f.raison}});
      sortie[projet] = {{"fichiers", std::move(liste)}, {"n", fichiers.size()}};
    }
    return sortie;
  });
}

}  // namespace vrix::miroir
