// The double's state: the object store, the projects' files, faults and the request log.
#include "tests/double/double_interne.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/url.hpp"

namespace vrix::essai::double_service {

// Keeps what the double remembers between requests and answers questions about it. An upload takes
// a key from nouveau_chemin, puts its bytes under that key with stocker, then gets its table rows
// from inscrire; fichier finds those rows again and lire_objet the bytes. Objects, faults and the
// log share `verrou`, while file rows change inside one step of `base` and the row hints have
// their own `verrou_rangs`. Dates and signatures come from `horloge`, the double's clock, so
// moving it moves both.
std::string DoubleService::Etat::requete_canonique(const std::string& methode, const std::string& chemin,
                                                  std::vector<std::pair<std::string, std::string>> p) const {
  // Sorted so that the text to sign doesn't depend on the order in which parameters arrive. `p` is
  // a copy, so the caller's list keeps its own order.
  std::sort(p.begin(), p.end());
  std::string q;
  for (auto& [k, v] : p) q += (q.empty() ? "" : "&") + k + "=" + v;
  return methode + "\n" + chemin + "\n" + q;
}

std::string DoubleService::Etat::adresse_signee(const std::string& methode, const std::string& cle,
                                               std::vector<std::pair<std::string, std::string>> p,
                                               std::int64_t duree) const {
  // The bucket is part of the signed path, and the method is signed too: an address made for GET
  // has another signature than one for PUT on the same key.
  std::string chemin = "/" + o.seau + "/" + cle;
  // The clock is read once, so the day in the credential and the full date agree even if the clock
  // moves meanwhile.
  std::int64_t t = horloge.load();
  std::string date = date_amz(t);
  p.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  p.emplace_back("X-Amz-Credential", "DOUBLEVRIXESSAI/" + date.substr(0, 8) + "/auto/s3/aws4_request");
  p.emplace_back("X-Amz-Date", date);
  p.emplace_back("X-Amz-Expires", std::to_string(duree));
  p.emplace_back("X-Amz-SignedHeaders", "host");
  // Signed over the raw names and values, before percent-encoding. Whoever checks the signature
  // has to rebuild the text from decoded parameters.
  std::string signature = hexa(hmac_sha256(secret, requete_canonique(methode, chemin, p)));
  std::string adresse = "https://" + o.hote_stockage + url::encoder_pourcent(chemin, "/");
  char sep = '?';
  for (auto& [k, v] : p) {
    adresse += sep + url::encoder_pourcent(k) + "=" + url::encoder_pourcent(v);
    sep = '&';
  }
  // The signature goes on last and is not part of the signed text, so a check must leave it out of
  // the parameters.
  return adresse + "&X-Amz-Signature=" + signature;
}

// A fresh UUID on each call keeps two uploads of the same name apart, so a new version doesn't
// overwrite the bytes of an older one. Calling it twice gives two different keys: keep the result
// for both the object and its rows.
std::string DoubleService::Etat::nouveau_chemin(const std::string& projet, const std::string& nom) const {
  return "projets/" + projet + "/" + uuid_aleatoire() + "/" + nom;
}

void DoubleService::Etat::stocker(const std::string& cle, std::string octets) {
  // The bytes are moved into their shared holder before the lock is taken. Storing under an
  // existing key swaps the pointer only, so a reader holding the old object keeps its bytes
  // intact.
  auto p = std::make_shared<const std::string>(std::move(octets));
  std::lock_guard l(verrou);
  objets[cle] = std::move(p);
}

// Hands out shared ownership rather than a copy, so a large object can be sent after the lock is
// released. Null when the key is unknown.
std::shared_ptr<const std::string> DoubleService::Etat::lire_objet(const std::string& cle) const {
  std::lock_guard l(verrou);
  auto it = objets.find(cle);
  return it == objets.end() ? nullptr : it->second;
}

std::optional<DoubleService::Etat::Inscrit> DoubleService::Etat::inscrire(
    const std::string& projet, const std::string& nom, const std::string& chemin, std::uint64_t octets,
    const std::string& sha256, const std::optional<std::string>& file_id,
    const std::optional<std::string>& dossier_id, const std::string& nature) {
  // Taken once, so the file row and its version row carry the same time.
  std::string maintenant = date_iso(horloge.load());
  // One step of the tables: a change made through the interface meanwhile
  // is never overwritten with what was read before it.
  return base.en_une_fois([&](BaseRest::Tables& t) -> std::optional<Inscrit> {
    Inscrit r;
    // With a file_id only the version, size, path and update time change; `nom`, `dossier_id` and
    // `nature` serve a new file alone.
    if (file_id) {
      bool trouve = false;
      t.modifier("files", [&](json& f) {
        if (!f.is_object() || f.value("id", "") != *file_id) return false;
        // A deleted file leaves `trouve` false: its row stays as it was, no version row is added
        // and the caller gets none.
        if (f.contains("deleted_at") && !f["deleted_at"].is_null()) return true;
        // A row at version 3 becomes 4, and the same 4 goes into the file_versions row below. A
        // row without the field counts as version 1.
        r.version = f.value("current_version", 1) + 1;
        f["current_version"] = r.version;
        f["updated_at"] = maintenant;
        f["size_bytes"] = octets;
        f["storage_path"] = chemin;
        trouve = true;
        return true;
      });
      if (!trouve) return std::nullopt;
      r.file_id = *file_id;
    } else {
      r.file_id = uuid_aleatoire();
      t.ajouter("files", json::array({{{"id", r.file_id},
                                       {"project_id", projet},
                                       {"name", nom},
                                       {"folder_id", dossier_id ? json(*dossier_id) : json(nullptr)},
                                       {"kind", nature},
                                       {"size_bytes", octets},
                                       {"storage_path", chemin},
                                       {"current_version", 1},
                                       {"deleted_at", nullptr},
                                       {"created_at", maintenant},
                                       {"updated_at", maintenant}}}));
    }
    // Shared by both branches: a new file gets version_no 1, the default of Inscrit, matching the
    // current_version written above.
    t.ajouter("file_versions", json::array({{{"id", uuid_aleatoire()},
                                             {"file_id", r.file_id},
                                             {"version_no", r.version},
                                             {"size_bytes", octets},
                                             {"contenu_sha256", sha256},
                                             {"storage_path", chemin},
                                             {"created_at", maintenant}}}));
    return r;
  });
}

std::optional<std::pair<json, json>> DoubleService::Etat::fichier(const std::string& id,
                                                                 std::optional<std::uint64_t> version) const {
  // Runs the other overload within one step of the tables, so the file row and the version row
  // belong together. Code already inside a step calls that overload with its own tables.
  return base.en_une_fois([&](const BaseRest::Tables& t) { return fichier(t, id, version); });
}

namespace {
// Compared in place: `json == std::string` builds a json of the text for each row.
bool meme_texte(const json& valeur, const std::string& texte) {
  return valeur.is_string() && valeur.get_ref<const std::string&>() == texte;
}
}  // namespace

std::optional<std::pair<json, json>> DoubleService::Etat::fichier(const BaseRest::Tables& t, const std::string& id,
                                                                 std::optional<std::uint64_t> version) const {
  std::lock_guard l(verrou_rangs);
  const auto vivant = [&](const json& f) {
    const auto i = f.is_object() ? f.find("id") : f.end();
    return i != f.end() && meme_texte(*i, id) && (!f.contains("deleted_at") || f["deleted_at"].is_null());
  };
  // Walked in place: a copy of every row per read makes a large project slow.
  const json* ligne = nullptr;
  // The remembered position may be stale after rows were added or removed, so the row found there
  // counts only if it still has this id and is alive. Otherwise the walk below decides.
  if (const auto r = rang_fichier.find(id); r != rang_fichier.end()) {
    if (const json* f = t.ligne("files", r->second); f && vivant(*f)) ligne = f;
  }
  if (ligne == nullptr) {
    // The whole map is rebuilt rather than patched, which refreshes the hints of the other files
    // in the same walk.
    rang_fichier.clear();
    std::size_t rang = 0;
    t.parcourir("files", [&](const json& f) {
      const auto i = f.is_object() ? f.find("id") : f.end();
      if (i != f.end() && i->is_string()) rang_fichier[i->get<std::string>()] = rang;
      if (vivant(f)) ligne = &f;
      // Counted for every row, even one without a usable id, so that `rang` stays the position
      // that t.ligne expects.
      ++rang;
      return false;
    });
  }
  if (ligne == nullptr) return std::nullopt;
  // Without a requested version, the file row's current_version chooses; if it is missing, version
  // 1 is looked for.
  const std::uint64_t voulue = version ? *version : ligne->value("current_version", 1u);
  const auto de_la_version = [&](const json& v) {
    const auto f = v.is_object() ? v.find("file_id") : v.end();
    return f != v.end() && meme_texte(*f, id) && v.value("version_no", 0u) == voulue;
  };
  const json* trouvee = nullptr;
  if (const auto r = rang_version.find({id, voulue}); r != rang_version.end()) {
    if (const json* v = t.ligne("file_versions", r->second); v && de_la_version(*v)) trouvee = v;
  }
  if (trouvee == nullptr) {
    rang_version.clear();
    std::size_t rang = 0;
    t.parcourir("file_versions", [&](const json& v) {
      const auto f = v.is_object() ? v.find("file_id") : v.end();
      const auto n = f != v.end() ? v.find("version_no") : v.end();
      // Versions written by the double itself are signed numbers.
      if (f != v.end() && f->is_string() && n != v.end() && n->is_number_integer() && n->get<std::int64_t>() >= 0)
        rang_version.try_emplace({f->get<std::string>(), n->get<std::uint64_t>()}, rang);
      // The first matching row wins, as try_emplace also keeps the first position, so hint and
      // walk agree on duplicates.
      if (trouvee == nullptr && de_la_version(v)) trouvee = &v;
      ++rang;
      return false;
    });
  }
  if (trouvee == nullptr) return std::nullopt;
  // Copies are returned because the two pointers refer to rows inside the tables, which may change
  // once the step is over.
  return std::pair<json, json>(*ligne, *trouvee);
}

json DoubleService::Etat::reponse_depot(const Inscrit& i, const std::string& sha, std::uint64_t octets,
                                        const std::string& chemin) const {
  return {{"fileId", i.file_id}, {"version", i.version}, {"sha256", sha}, {"octets", octets}, {"chemin", chemin}};
}

// Walks the faults in order and uses up the first that matches. One that gives an answer ends the
// search; one that only delays or cuts is kept while the rest of the list is searched for a canned
// answer to go with it.
std::optional<DoubleService::Etat::Application> DoubleService::Etat::prendre_panne(Service s,
                                                                                  const std::string& methode,
                                                                                  const std::string& chemin,
                                                                                  const std::string* action,
                                                                                  const std::string* corps) {
  // Control requests are exempt, so a fault that matches everything can't block the routes that
  // manage the double.
  if (s == Service::Controle) return std::nullopt;
  std::lock_guard l(verrou);
  std::optional<Application> trouvee;
  for (std::size_t i = 0; i < pannes.size(); ++i) {
    PanneActive& pa = pannes[i];
    const Panne& p = pa.p;
    if (!p.methode.empty() && p.methode != methode) continue;
    if (p.service != Service::Tous && p.service != s) continue;
    // The pattern must match the whole path, not just a part of it.
    if (pa.motif && !std::regex_match(chemin, *pa.motif)) continue;
    if (p.action.has_value() != (action != nullptr) || (action != nullptr && *p.action != *action)) continue;
    if (p.corps_contient.has_value() != (corps != nullptr) ||
        (corps != nullptr && corps->find(*p.corps_contient) == std::string::npos))
      continue;
    if (trouvee) {
      // A fault that gives no answer of its own (a delay, a cut) still
      // serves the canned answer at that path.
      if (!pa.reponse_site) continue;
      // The canned answer joined here is not counted as used. front() needs its list of statuses
      // to hold at least one.
      trouvee->statut = p.statuts.front();
      if (!trouvee->p.corps_donne) {
        trouvee->p.corps_donne = p.corps_donne;
        trouvee->p.type_donne = p.type_donne;
        trouvee->p.entetes_donnes = p.entetes_donnes;
      }
      break;
    }
    Application a{p, std::nullopt};
    // With statuses 503 and 200, the first use gives 503, the second 200, and later uses repeat
    // 200.
    if (!p.statuts.empty()) a.statut = p.statuts[std::min(pa.utilisee, p.statuts.size() - 1)];
    ++pa.utilisee;
    // `fois` at 0 means one use per status, and at least one; a negative value keeps the fault for
    // good. Two statuses with `fois` at 3 give three uses, the last status twice.
    long limite = p.fois != 0 ? p.fois : static_cast<long>(std::max<std::size_t>(1, p.statuts.size()));
    // Worked out before the erase, after which `pa` no longer refers to this fault.
    const bool donne_sa_reponse = a.statut || p.corps_donne || pa.reponse_site;
    if (limite > 0 && pa.utilisee >= static_cast<std::size_t>(limite)) {
      pannes.erase(pannes.begin() + static_cast<std::ptrdiff_t>(i));
      // Makes up for the loop's ++i, since the next fault has moved into this place. At 0 the
      // unsigned index wraps round and ++i brings it back to 0.
      --i;
    }
    if (donne_sa_reponse) return a;
    trouvee = std::move(a);
  }
  return trouvee;
}

// Builds the body from the fault's kind and title only; a `corps_donne` is not looked at here.
// Without a title, 503 gives "503 Service Unavailable".
Reponse DoubleService::Etat::reponse_panne(const Panne& p, int statut) {
  std::string motif = motif_http(statut);
  switch (p.corps) {
    case Panne::Corps::Html: {
      std::string titre = p.titre_html.empty() ? fmt::format("{} {}", statut, motif) : p.titre_html;
      return {statut,
              fmt::format("<!DOCTYPE html>\n<html><head><title>{}</title></head><body><h1>{}</h1></body></html>\n",
                          titre, titre),
              "text/html; charset=utf-8"};
    }
    case Panne::Corps::Texte: return {statut, fmt::format("erreur {} : {}", statut, motif), "text/plain; charset=utf-8"};
    // Covers both Json and Normal.
    default: return json_rep(statut, {{"error", motif}, {"statut", statut}});
  }
}

// The control prefix is tested first, so it works on whatever host the request names. Hosts are
// compared exactly, so a port must already be removed.
Service DoubleService::Etat::classer(const std::string& hote, const std::string& chemin) const {
  if (commence(chemin, "/__double/")) return Service::Controle;
  if (hote == o.hote_site || hote == "localhost" || hote == "127.0.0.1") return Service::Site;
  if (hote == o.hote_stockage) return Service::Stockage;
  // Only subdomains count: with the domain "example.test", "abc.example.test" is Rest, while
  // "abcexample.test" is not.
  if (hote.size() > o.domaine.size() && hote.ends_with("." + o.domaine)) return Service::Rest;
  // An unknown host gets Tous, which in prendre_panne matches only the faults set for all
  // services.
  return Service::Tous;
}

void DoubleService::Etat::noter(RequeteVue v) {
  // Stamped before waiting for the lock, so contention on the log doesn't lengthen the measured
  // time.
  v.reponse = std::chrono::steady_clock::now();
  std::lock_guard l(verrou);
  journal.push_back(std::move(v));
}

}  // namespace vrix::essai::double_service
