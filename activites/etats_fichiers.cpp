/*
 * Compares the files of a local project folder with the rows the site holds and gives each file a
 * state, from which the JSON rows, the uploads and the tags are derived. The disk listing and the
 * parsed site rows meet in comparer, which uses the known records first and asks for a hash only
 * when a record is missing or its size or time no longer agrees. It writes nothing itself: new
 * matches are returned beside the sorted rows. Tagging comes last and touches known files and the
 * project folder.
 */
#include "activites/etats_fichiers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "base/texte.hpp"
#include "dossiers/dossier.hpp"
#include "service/balayage.hpp"
#include "service/journal.hpp"
#include "service/noms_fichiers.hpp"

namespace vrix::activite {

namespace {

struct Description {
  std::string_view nom;
  std::string_view lisible;
  std::string_view etiquette;  // empty: none
  std::uint8_t couleur;
};

// Indexed by the numeric value of EtatFichier, so the rows must stay in the order of the enum, and
// a new state needs its row at the same position. The first column is the key used in JSON and in
// the counts.
constexpr Description DESCRIPTIONS[] = {
    {"suivi", "suivi", "VRIX à jour", 2},
    {"envoye", "envoyé", "VRIX à jour", 2},
    {"a_envoyer", "à envoyer", "VRIX à envoyer", 7},
    {"a_recevoir", "à recevoir", "", 0},
    {"modifie", "modifié localement", "VRIX à envoyer", 7},
    {"conflit", "en conflit", "VRIX conflit", 6},
    {"hors_site", "plus chez VRIX", "", 0},
};

const Description& decrire(EtatFichier etat) { return DESCRIPTIONS[static_cast<std::size_t>(etat)]; }

nlohmann::ordered_json ou_nul(const std::optional<std::string>& t) {
  return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}

// A non-negative integer of the row, when it is one.
std::optional<std::uint64_t> entier(const nlohmann::json& o, const char* cle) {
  if (!o.is_object()) return std::nullopt;
  const auto it = o.find(cle);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON parser stores non-negative integers as unsigned, but a value built in code from a
  // signed integer keeps its signed type, hence this second test. Negative numbers and fractions
  // give nothing.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The names from the top folder down; none for a missing folder or a chain
// that does not end within the bound.
std::optional<std::string> chemin_du_dossier(const std::string& depart, const DossiersSite& dossiers) {
  std::vector<std::string> noms;
  std::optional<std::string> courant = depart;
  while (courant) {
    // Parents that form a loop would never end, so the walk gives up here. The test comes before
    // the next name is added, so a chain of exactly CHAINE_MAX names still passes.
    if (noms.size() == dossier::CHAINE_MAX) return std::nullopt;
    const auto it = dossiers.find(*courant);
    if (it == dossiers.end()) return std::nullopt;
    noms.push_back(dossier::nom_de_dossier(it->second.nom));
    courant = it->second.parent;
  }
  std::string chemin;
  // The names were gathered from the bottom up: Kick inside Drums is stored as Kick, Drums and
  // read backwards to give "Drums/Kick".
  for (auto n = noms.rbegin(); n != noms.rend(); ++n) {
    if (!chemin.empty()) chemin += '/';
    chemin += *n;
  }
  return chemin;
}

// `chemin` is text fit for JSON, with invalid UTF-8 replaced, while `local` keeps the real path
// for access to the disk. A caller that has already made the text passes it in to save the work.
LigneFichier ligne_locale(const FichierLocal& f, EtatFichier etat, std::optional<std::string> fichier,
                          std::optional<std::string> texte = std::nullopt) {
  return {.nom = f.nom,
          .sous_dossier = f.sous_dossier,
          .chemin = texte ? std::move(*texte) : texte::remplacer_invalides(f.chemin.native()),
          .fichier = std::move(fichier),
          .taille = f.taille,
          .etat = etat,
          .etat_lisible = std::string(texte_lisible(etat)),
          .local = f.chemin};
}

// Sub-folder first (absent as empty), then the lower-cased name, both byte-wise.
void trier(std::vector<LigneFichier>& lignes) {
  // The keys are built once per row and sorted with the row's index, so names are not lower-cased
  // again at each comparison. Rows with equal keys keep their order, as the sort is stable.
  std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> cles;
  cles.reserve(lignes.size());
  for (std::size_t i = 0; i < lignes.size(); ++i) {
    cles.push_back({{lignes[i].sous_dossier.value_or(""), texte::minuscules(lignes[i].nom)}, i});
  }
  std::ranges::stable_sort(cles, {}, [](const auto& c) -> const auto& { return c.first; });
  std::vector<LigneFichier> triees;
  triees.reserve(lignes.size());
  // Each index occurs once in the keys, so no row is moved from twice.
  for (const auto& [cle, i] : cles) triees.push_back(std::move(lignes[i]));
  lignes = std::move(triees);
}

}  // namespace

std::string_view nom_json(EtatFichier etat) { return decrire(etat).nom; }
std::string_view texte_lisible(EtatFichier etat) { return decrire(etat).lisible; }

// Nothing is returned for states without a tag, which etiqueter passes on as a removal.
std::optional<etiquettes::Etiquette> etiquette(EtatFichier etat) {
  const auto& d = decrire(etat);
  if (d.etiquette.empty()) return std::nullopt;
  return etiquettes::Etiquette{std::string(d.etiquette), d.couleur};
}

// Absent values are written as null, so each row has the same keys, in the order given here. The
// real disk path in `local` is left out.
nlohmann::ordered_json en_json(const LigneFichier& l) {
  nlohmann::ordered_json o;
  o["nom"] = l.nom;
  o["sous_dossier"] = ou_nul(l.sous_dossier);
  o["chemin"] = ou_nul(l.chemin);
  o["fichier"] = ou_nul(l.fichier);
  o["taille"] = l.taille;
  o["etat"] = nom_json(l.etat);
  o["etat_lisible"] = l.etat_lisible;
  return o;
}

// A file to send goes up as a new one, without a site id; a modified or conflicting one goes up as
// a version of its site file. Rows that exist on the site alone have no path and give nothing, as
// do the remaining states.
std::optional<FichierAMonter> fichier_a_monter(const LigneFichier& ligne) {
  if (!ligne.chemin) return std::nullopt;
  switch (ligne.etat) {
    case EtatFichier::a_envoyer: return FichierAMonter{*ligne.chemin, ligne.nom, std::nullopt};
    case EtatFichier::modifie:
    case EtatFichier::conflit:
      // A new version needs the site file it belongs to.
      if (!ligne.fichier) return std::nullopt;
      return FichierAMonter{*ligne.chemin, ligne.nom, ligne.fichier};
    default: return std::nullopt;
  }
}

std::vector<FichierLocal> fichiers_locaux(const fs::path& projet) {
  std::vector<importation::FichierListe> liste;
  std::vector<importation::Session> sessions;
  importation::lister_fichiers(projet, projet, 0, liste, sessions);
  std::vector<FichierLocal> locaux;
  locaux.reserve(liste.size());
  for (auto& f : liste) {
    struct stat s {};
    // Empty files are left out, and so are those that can no longer be examined, for instance
    // because they went away after the listing.
    if (::stat(f.chemin.c_str(), &s) != 0 || s.st_size <= 0) continue;
    FichierLocal l;
    l.nom = importation::nom_fichier(f.chemin);
    l.sous_dossier = std::move(f.sous_dossier);
    l.taille = static_cast<std::uint64_t>(s.st_size);
    // Whole seconds; a time before 1970 becomes 0, since a negative value would wrap to a huge one
    // in the unsigned field.
    l.modifie = s.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(s.st_mtim.tv_sec) : 0;
    // The path is moved out last because stat and the name above still need it.
    l.chemin = std::move(f.chemin);
    locaux.push_back(std::move(l));
  }
  return locaux;
}

// A row is rejected only when it is no object or has no text id. Other gaps get defaults: version
// 1, the name "Piste", size 0 and no hash.
std::optional<FichierSite> lire_fichier_site(const nlohmann::json& ligne, const DossiersSite& dossiers) {
  if (!ligne.is_object()) return std::nullopt;
  const auto id = ligne.find("id");
  if (id == ligne.end() || !id->is_string()) return std::nullopt;
  FichierSite f;
  f.id = id->get<std::string>();
  const auto courante = entier(ligne, "current_version");
  f.version = courante && *courante <= UINT32_MAX ? static_cast<std::uint32_t>(*courante) : 1;

  const nlohmann::json* choisie = nullptr;
  if (const auto versions = ligne.find("file_versions"); versions != ligne.end() && versions->is_array()) {
    const nlohmann::json* haute = nullptr;
    std::uint64_t plus_haut = 0;
    // Looks for the entry numbered as the current version and otherwise falls back to the highest
    // number, the later one on a tie. With current version 3 and entries 1 and 2, entry 2 supplies
    // hash and size while the file's version stays 3.
    for (const auto& v : *versions) {
      const std::uint64_t no = entier(v, "version_no").value_or(0);
      if (no == f.version) {
        choisie = &v;
        break;
      }
      if (haute == nullptr || no >= plus_haut) {
        haute = &v;
        plus_haut = no;
      }
    }
    if (choisie == nullptr) choisie = haute;
  }

  std::optional<std::string> dossier;
  if (const auto d = ligne.find("folder_id"); d != ligne.end() && d->is_string() && !dossiers.empty()) {
    dossier = chemin_du_dossier(d->get<std::string>(), dossiers);
  }
  const auto nom = ligne.find("name");
  std::tie(f.nom, f.sous_dossier) =
      separer_dossier(nom != ligne.end() && nom->is_string() ? nom->get<std::string>() : std::string("Piste"), dossier);
  if (choisie != nullptr && choisie->is_object()) {
    // An empty hash counts as none, so that comparer can still match the file by place and size.
    if (const auto e = choisie->find("empreinte"); e != choisie->end() && e->is_string() && !e->get<std::string>().empty()) {
      f.empreinte = e->get<std::string>();
    }
    f.taille = entier(*choisie, "size_bytes").value_or(0);
  }
  return f;
}

// A site name may carry folders of its own: "Stems/kick.wav" in the folder "Drums" becomes
// "kick.wav" under "Drums/Stems". A name without a slash, or ending in one, is kept whole with the
// folder as given.
std::pair<std::string, std::optional<std::string>> separer_dossier(std::string_view nom,
                                                                   const std::optional<std::string>& dossier) {
  const auto barre = nom.rfind('/');
  if (barre == std::string_view::npos || barre + 1 == nom.size()) return {std::string(nom), dossier};
  std::string sous(nom.substr(0, barre));
  if (dossier) sous = *dossier + "/" + sous;
  return {std::string(nom.substr(barre + 1)), std::move(sous)};
}

// Letter case is ignored in both parts. A missing sub-folder matches only another missing one, not
// an empty text.
bool meme_place(const FichierSite& site, const FichierLocal& local) {
  if (site.sous_dossier.has_value() != local.sous_dossier.has_value()) return false;
  if (site.sous_dossier && texte::minuscules(*site.sous_dossier) != texte::minuscules(*local.sous_dossier)) return false;
  return texte::minuscules(site.nom) == texte::minuscules(local.nom);
}

// Each local file looks for its site file in a fixed order: the id in its record, then an equal
// hash, then the same place and size when a hash is missing, then the place alone, which means a
// conflict. What it finds is claimed, so the searches without a record pass over it for later
// files. Site files left unclaimed at the end are to be received.
Comparaison comparer(std::string_view projet, const std::vector<FichierLocal>& locaux,
                     const std::vector<FichierSite>& site, const Connus& connus, const Empreinte& empreinte,
                     const DejaEnvoye& deja_envoye) {
  Comparaison r;
  r.lignes.reserve(locaux.size() + site.size());
  std::unordered_set<std::size_t> reclames;
  // The keys of both maps are views into the strings of `site`, which must not change while they
  // are in use.
  std::unordered_map<std::string_view, std::size_t> par_id;
  std::unordered_multimap<std::string_view, std::size_t> par_empreinte;
  for (std::size_t i = 0; i < site.size(); ++i) {
    par_id.emplace(site[i].id, i);  // the first of an id stays
    if (site[i].empreinte) par_empreinte.emplace(*site[i].empreinte, i);
  }
  // The first unclaimed file that passes `test`, in the site's order.
  const auto premier = [&](auto&& test) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < site.size(); ++i) {
      if (!reclames.contains(i) && test(site[i])) return i;
    }
    return std::nullopt;
  };

  for (const auto& f : locaux) {
    // The records are looked up by the cleaned text of the path, the same text that goes into the
    // row and that etiqueter looks up later.
    const std::string cle = texte::remplacer_invalides(f.chemin.native());
    const registre::Fiche* fiche = nullptr;
    if (!connus.empty()) {
      if (const auto it = connus.find(cle); it != connus.end()) fiche = &it->second;
    }
    std::optional<std::string> locale;
    // Same size and same time: the recorded hash is taken as current and the file is not hashed
    // again.
    if (fiche != nullptr && fiche->taille == f.taille && fiche->modifie == f.modifie) {
      locale = fiche->empreinte;
    } else {
      locale = empreinte(f);
    }

    if (fiche != nullptr) {
      const auto it = par_id.find(fiche->fichier);
      if (it == par_id.end()) {
        r.lignes.push_back(ligne_locale(f, EtatFichier::hors_site, fiche->fichier, cle));
        continue;
      }
      reclames.insert(it->second);
      const bool plus_recente = site[it->second].version > fiche->version;
      // With a record at version 2 and the site at 3, a changed file is a conflict and an
      // unchanged one is to be received; with the site still at 2, a changed file is modified. A
      // file whose hash could not be had counts as unchanged.
      const bool changee = locale && *locale != fiche->empreinte;
      EtatFichier etat;
      if (changee) {
        etat = plus_recente ? EtatFichier::conflit : EtatFichier::modifie;
      } else if (plus_recente) {
        etat = EtatFichier::a_recevoir;
      } else {
        etat = fiche->origine == "poste" ? EtatFichier::envoye : EtatFichier::suivi;
      }
      r.lignes.push_back(ligne_locale(f, etat, fiche->fichier, cle));
      continue;
    }

    std::optional<std::size_t> trouve;
    if (locale) {
      std::optional<std::size_t> mieux;
      auto [debut, fin] = par_empreinte.equal_range(*locale);
      // The order of equal keys in the map is unspecified, so the lowest free index is taken: of 4
      // and 1, it is 1. Identical files thus pair up in the site's order.
      for (auto it = debut; it != fin; ++it) {
        if (!reclames.contains(it->second) && (!mieux || it->second < *mieux)) mieux = it->second;
      }
      trouve = mieux;
    }
    if (!trouve) {
      // Size and place decide only when one side has no hash. Two known hashes that differ prove
      // different content, even at equal size.
      trouve = premier([&](const FichierSite& s) {
        return (!s.empreinte || !locale) && s.taille == f.taille && meme_place(s, f);
      });
    }
    if (!trouve) {
      // Same place but no sign of the same content. The row carries the site's id, which
      // fichier_a_monter needs to send the file as a new version.
      if (auto meme = premier([&](const FichierSite& s) { return meme_place(s, f); })) {
        reclames.insert(*meme);
        r.lignes.push_back(ligne_locale(f, EtatFichier::conflit, site[*meme].id));
      } else {
        r.lignes.push_back(ligne_locale(f, EtatFichier::a_envoyer, std::nullopt));
      }
      continue;
    }
    reclames.insert(*trouve);
    const FichierSite& s = site[*trouve];
    // A record needs a hash, so this match is shown but not returned for recording.
    if (!locale) {
      r.lignes.push_back(ligne_locale(f, EtatFichier::suivi, s.id));
      continue;
    }
    // The origin kept in the record lets a later comparison tell a sent file from a merely matched
    // one without asking again.
    const bool envoye = deja_envoye(*locale);
    r.rapprochements.push_back({cle, registre::Fiche{.fichier = s.id,
                                                     .projet = std::string(projet),
                                                     .version = s.version,
                                                     .empreinte = *locale,
                                                     .taille = f.taille,
                                                     .modifie = f.modifie,
                                                     .origine = envoye ? "poste" : "rapproche"}});
    r.lignes.push_back(ligne_locale(f, envoye ? EtatFichier::envoye : EtatFichier::suivi, s.id));
  }

  // These rows have no path of any kind, which is how the upload and the tagging know to pass over
  // them.
  for (std::size_t i = 0; i < site.size(); ++i) {
    if (reclames.contains(i)) continue;
    const auto& s = site[i];
    r.lignes.push_back({.nom = s.nom,
                        .sous_dossier = s.sous_dossier,
                        .fichier = s.id,
                        .taille = s.taille,
                        .etat = EtatFichier::a_recevoir,
                        .etat_lisible = std::string(texte_lisible(EtatFichier::a_recevoir))});
  }
  trier(r.lignes);
  return r;
}

// Treats each file as new without looking at the site; the rows keep the order of the input and
// are not sorted.
std::vector<LigneFichier> tout_a_envoyer(const std::vector<FichierLocal>& locaux) {
  std::vector<LigneFichier> lignes;
  lignes.reserve(locaux.size());
  for (const auto& f : locaux) lignes.push_back(ligne_locale(f, EtatFichier::a_envoyer, std::nullopt));
  return lignes;
}

// States that no file has are absent from the result, not listed as 0.
std::map<std::string, std::uint64_t> compter(const std::vector<LigneFichier>& lignes) {
  std::map<std::string, std::uint64_t> comptes;
  for (const auto& l : lignes) ++comptes[std::string(nom_json(l.etat))];
  return comptes;
}

void etiqueter(Appli& app, const fs::path& projet, const std::vector<LigneFichier>& lignes, const Connus& connus) {
  const auto poser = [&app](const fs::path& chemin, const std::optional<etiquettes::Etiquette>& e) {
    if (auto r = etiquettes::poser(app, chemin, e); !r) journal::ecrire(app, r.error());
  };
  bool a_recevoir = false;
  for (const auto& l : lignes) {
    // This comes before the skip below because rows known from the site alone have no path, yet
    // must still mark the project folder.
    a_recevoir = a_recevoir || l.etat == EtatFichier::a_recevoir;
    if (!l.chemin || !connus.contains(*l.chemin)) continue;
    // The real path is preferred, since the cleaned text may no longer name the file once bytes
    // were replaced.
    poser(l.local.empty() ? fs::path(*l.chemin) : l.local, etiquette(l.etat));
  }
  // When nothing is left to receive, the folder's tag is removed, so an earlier one does not
  // linger.
  poser(projet, a_recevoir ? std::optional(etiquettes::Etiquette{std::string(A_RECEVOIR), COULEUR_A_RECEVOIR})
                           : std::nullopt);
}

}  // namespace vrix::activite
