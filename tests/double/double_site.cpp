// The site of the service double: pages, sign-in, API routes and the upload protocols.
#include "tests/double/double_interne.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/url.hpp"

namespace vrix::essai::double_service {

// ---- site ---------------------------------------------------------------

std::string page_html(const std::string& titre, const std::string& tete, const std::string& corps) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>{}</title>{}</head>\n<body>{}</body></html>\n",
      titre, tete, corps);
}

namespace {

constexpr const char* morceau_cadre = "/_next/static/chunks/webpack-3f1c2a9d8e7b6a50.js";
constexpr const char* morceau_page = "/_next/static/chunks/app/login/page-8b2e41d09c7f3a16.js";

}  // namespace

Reponse DoubleService::Etat::site(const httplib::Request& req, const std::string& corps) {
  const std::string& p = req.path;
  const std::string& m = req.method;
  auto html = [](std::string texte) { return Reponse{200, std::move(texte), "text/html; charset=utf-8"}; };

  if (p == "/api/sante") return json_rep(200, {{"ok", true}});
  if (p == "/api/config-bureau") return json_rep(200, {{"url", "https://" + hote_rest()}, {"anonKey", cle_anon}});
  if (auto page = pages_locales(req, corps,
                                fmt::format("<script src=\"{}\" async></script><script src=\"{}?v=2\" async></script>",
                                            morceau_cadre, morceau_page)))
    return *page;
  if (p == "/login")
    return html(page_html("Connexion",
                          fmt::format("<script src=\"{}\" async></script><script src=\"{}?v=2\" async></script>",
                                      morceau_cadre, morceau_page),
                          "<main><h1>Connexion</h1><form method=\"post\"><input name=\"email\" type=\"email\">"
                          "<button>Continuer</button></form></main>"));
  if (p == morceau_cadre)
    return {200, "(self.webpackChunk=self.webpackChunk||[]).push([[0],{}]);", "application/javascript"};
  if (p == morceau_page)
    return {200,
            fmt::format("(self.webpackChunk=self.webpackChunk||[]).push([[1],{{1:function(e,t,n){{"
                        "const c=n(2).createBrowserClient(\"https://{}\",\"{}\");e.exports=c}}}}]);",
                        hote_rest(), cle_anon),
            "application/javascript"};
  if (p == "/app/projects") return html(page_html("Projets", "", "<main><h1>Tes projets</h1></main>"));
  if (p == "/desktop") return html(page_html("Vrix pour le bureau", "", "<main><h1>Vrix pour le bureau</h1></main>"));

  if (p == "/auth/callback") {
    std::string code = req.get_param_value("code");
    std::optional<Utilisateur> u;
    {
      std::lock_guard l(verrou);
      if (auto it = codes.find(code); it != codes.end()) u = it->second;
    }
    Reponse r{302, "", "text/plain; charset=utf-8"};
    if (!u || !req.get_param_value("error").empty()) {
      r.entetes.emplace_back("Location", "/login?error=auth");
      return r;
    }
    poser_session(r, *u);
    std::string suite = req.get_param_value("next");
    r.entetes.emplace_back("Location", commence(suite, "/") && !commence(suite, "//") ? suite : "/app/projects");
    return r;
  }

  if (commence(p, "/api/")) {
    bool cookie = commence(p, "/api/depot/") && req.method == "POST";
    auto j = jeton_de(req, cookie);
    JetonLu lu = j ? verifier_jwt(*j, secret, horloge.load()) : JetonLu{};
    if (lu.verdict != Verdict::Valide)
      return erreur_site(401, lu.verdict == Verdict::Expire ? "Session expirée" : "Non authentifié");

    // A JSON body is read as JSON whatever its Content-Type says; the uploads
    // under /api/depot/ read theirs themselves.
    json entree = json::object();
    if (m == "POST" && !commence(p, "/api/depot/")) {
      entree = json::parse(corps, nullptr, false);
      if (!entree.is_object()) return erreur_site(400, "JSON illisible");
    }

    if (p == "/api/projet" && m == "POST") {
      auto titre = texte(entree, "titre");
      auto org = texte(entree, "orgId");
      if (!org && !entree.contains("orgId")) {
        std::lock_guard l(verrou);
        org = org_des_projets;
      }
      if (!titre || !org) return erreur_site(400, "titre et orgId sont requis");
      const auto artiste = texte(entree, "artisteNom");
      // Looked up and created in one step: two requests never make two projects.
      return base.en_une_fois([&](BaseRest::Tables& tables) {
        for (const auto& pr : tables.lire("projects"))
          if (pr.is_object() && pr.value("title", "") == *titre && pr.value("org_id", "") == *org &&
              (!pr.contains("deleted_at") || pr["deleted_at"].is_null()))
            return json_rep(200, {{"id", pr.value("id", "")}, {"existant", true}});
        std::string id = uuid_aleatoire();
        std::string t = date_iso(horloge.load());
        tables.ajouter("projects", json::array({{{"id", id},
                                                 {"title", *titre},
                                                 {"org_id", *org},
                                                 {"slug", id.substr(0, 8)},
                                                 {"artiste_nom", artiste ? json(*artiste) : json()},
                                                 {"deleted_at", nullptr},
                                                 {"created_at", t},
                                                 {"updated_at", t}}}));
        return json_rep(200, {{"id", id}, {"existant", false}});
      });
    }
    if (p == "/api/lire-fichier" && m == "POST") {
      auto id = texte(entree, "fileId");
      if (!id) return erreur_site(400, "fileId est requis");
      auto f = fichier(*id, entier(entree, "versionNo"));
      if (!f) return erreur_site(404, "Fichier introuvable");
      {
        std::lock_guard l(verrou);
        if (projets_interdits.contains(f->first.value("project_id", ""))) return erreur_site(403, "Projet interdit");
      }
      return json_rep(200, {{"url", adresse_signee("GET", f->second.value("storage_path", ""), {}, 3600)}});
    }
    if (p == "/api/depot-morceaux" && m == "POST") return depot_morceaux(entree);
    if (commence(p, "/api/lock/") && p.size() > 10 && p.find('/', 10) == std::string::npos)
      return verrou_de_projet(m, p.substr(10), lu.charge.value("sub", ""), entree);
    if (commence(p, "/api/depot/")) {
      std::string reste = p.substr(11);
      auto barre = reste.find('/');
      std::string projet = reste.substr(0, barre);
      std::string suite = barre == std::string::npos ? "" : reste.substr(barre);
      {
        std::lock_guard l(verrou);
        if (projets_interdits.contains(projet)) return erreur_site(403, "Projet interdit");
      }
      return depot(req, corps, projet, suite);
    }
    return erreur_site(404, "Route inconnue");
  }
  return {404, page_html("Introuvable", "", "<h1>404</h1>"), "text/html; charset=utf-8"};
}

// One holder per project: its own user takes it again, renews and gives it
// back; anyone else is told who holds it.
Reponse DoubleService::Etat::verrou_de_projet(const std::string& methode, const std::string& projet,
                                              const std::string& utilisateur, const json& corps) {
  std::lock_guard l(verrou);
  const auto it = verrous.find(projet);
  const bool a_un_autre = it != verrous.end() && it->second.utilisateur != utilisateur;
  const auto occupe = [&] {
    return json_rep(409, {{"par", it->second.appareil},
                          {"logiciel", it->second.logiciel},
                          {"depuis", it->second.depuis}});
  };
  if (methode == "POST") {
    if (a_un_autre) return occupe();
    auto appareil = texte(corps, "appareil");
    auto logiciel = texte(corps, "logiciel");
    if (!appareil || !logiciel) return erreur_site(400, "appareil et logiciel sont requis");
    verrous[projet] = VerrouTenu{*appareil, *logiciel, date_iso(horloge.load()), utilisateur};
    return json_rep(200, {{"pris", true}});
  }
  if (methode == "PUT") {
    if (a_un_autre) return occupe();
    if (it == verrous.end()) return erreur_site(404, "Verrou introuvable");
    return json_rep(200, {{"pris", true}});
  }
  if (methode == "DELETE") {
    if (!a_un_autre && it != verrous.end()) verrous.erase(it);
    return json_rep(200, {{"rendu", true}});
  }
  return erreur_site(405, "Méthode refusée");
}

Reponse DoubleService::Etat::depot(const httplib::Request& req, const std::string& corps, const std::string& projet,
                                   const std::string& suite) {
  const std::string& m = req.method;
  if (suite.empty() && m == "POST") {
    std::string nom = url::decoder_pourcent(req.get_header_value("x-nom-fichier"));
    if (nom.empty()) return erreur_site(400, "x-nom-fichier manquant");
    std::string chemin = nouveau_chemin(projet, nom);
    std::string sha = sha256_hexa(corps);
    std::uint64_t octets = corps.size();
    stocker(chemin, corps);
    if (req.get_header_value("x-enregistrer") != "1")
      return json_rep(200, {{"chemin", chemin}, {"octets", octets}, {"sha256", sha}});
    std::optional<std::string> file_id, dossier_id;
    if (req.has_header("x-file-id")) file_id = req.get_header_value("x-file-id");
    if (req.has_header("x-dossier-id")) dossier_id = req.get_header_value("x-dossier-id");
    auto i = inscrire(projet, nom, chemin, octets, sha, file_id, dossier_id, req.get_header_value("x-nature"));
    if (!i) return erreur_site(404, "Fichier introuvable");
    return json_rep(200, reponse_depot(*i, sha, octets, chemin));
  }

  if (suite == "/init" && m == "POST") {
    json e = json::parse(corps, nullptr, false);
    if (!e.is_object()) return erreur_site(400, "JSON illisible");
    auto nom = texte(e, "nom");
    auto sha = texte(e, "sha256");
    auto octets = entier(e, "octets");
    if (!nom || !sha || !octets) return erreur_site(400, "nom, octets et sha256 sont requis");
    auto file_id = texte(e, "fileId");
    auto dossier_id = texte(e, "dossierId");

    // The content may already be there: the same file (or name) at the same digest.
    std::optional<std::pair<json, json>> deja;
    bool inconnu = false;
    base.en_une_fois([&](const BaseRest::Tables& t) {
      if (file_id) {
        auto f = fichier(t, *file_id, std::nullopt);
        if (!f) {
          inconnu = true;
        } else if (f->second.value("contenu_sha256", "") == *sha) {
          deja = std::move(f);
        }
        return;
      }
      for (const auto& f : t.lire("files")) {
        if (!f.is_object() || f.value("project_id", "") != projet || f.value("name", "") != *nom) continue;
        if (f.contains("deleted_at") && !f["deleted_at"].is_null()) continue;
        auto v = fichier(t, f.value("id", ""), std::nullopt);
        if (v && v->second.value("contenu_sha256", "") == *sha) deja = std::move(v);
      }
    });
    if (inconnu) return erreur_site(404, "Fichier introuvable");
    if (deja) {
      return json_rep(200, {{"aEnvoyer", false},
                            {"fileId", deja->first.value("id", "")},
                            {"version", deja->first.value("current_version", 1)},
                            {"sha256", *sha},
                            {"octets", *octets},
                            {"chemin", deja->second.value("storage_path", "")}});
    }
    if (*octets <= seuil_simple.load()) return json_rep(200, {{"aEnvoyer", true}, {"simple", true}});

    std::lock_guard l(verrou);
    EnvoiDirect* envoi = nullptr;
    for (auto& [id, en] : envois)
      if (en.projet == projet && en.nom == *nom && en.sha256 == *sha && en.octets == *octets && en.file_id == file_id)
        envoi = &en;
    if (envoi == nullptr) {
      EnvoiDirect en;
      en.id = uuid_aleatoire();
      en.projet = projet;
      en.nom = *nom;
      en.sha256 = *sha;
      en.nature = e.value("nature", "autre");
      en.octets = *octets;
      en.taille_morceau = o.taille_morceau;
      en.total = (*octets + o.taille_morceau - 1) / o.taille_morceau;
      en.file_id = file_id;
      en.dossier_id = dossier_id;
      envoi = &(envois[en.id] = std::move(en));
    }
    json morceaux = json::array();
    std::uint64_t recu = 0;
    for (const auto& [n, octs] : envoi->morceaux) {
      morceaux.push_back(n);
      recu += octs.size();
    }
    return json_rep(200, {{"aEnvoyer", true},
                          {"envoiId", envoi->id},
                          {"tailleMorceau", envoi->taille_morceau},
                          {"morceauxTotal", envoi->total},
                          {"recu", recu},
                          {"morceaux", morceaux}});
  }

  if (suite == "/morceau" && m == "PUT") {
    std::string id = req.get_param_value("envoi");
    std::uint64_t n = std::strtoull(req.get_param_value("n").c_str(), nullptr, 10);
    std::lock_guard l(verrou);
    auto it = envois.find(id);
    if (it == envois.end() || it->second.projet != projet) return erreur_site(404, "Envoi inconnu");
    if (n < 1 || n > it->second.total) return erreur_site(400, "Numéro de morceau hors de l'envoi");
    it->second.morceaux[n] = corps;
    return json_rep(200, {{"ok", true}, {"n", n}, {"octets", corps.size()}});
  }

  if (suite == "/fin" && m == "POST") {
    json e = json::parse(corps, nullptr, false);
    auto id = e.is_object() ? texte(e, "envoiId") : std::nullopt;
    if (!id) return erreur_site(400, "envoiId est requis");
    EnvoiDirect en;
    {
      std::lock_guard l(verrou);
      auto it = envois.find(*id);
      if (it == envois.end() || it->second.projet != projet) return erreur_site(404, "Envoi inconnu");
      json manquants = json::array();
      const EnvoiDirect& x = it->second;
      for (std::uint64_t k = 1; k <= x.total; ++k) {
        std::uint64_t attendu = std::min(x.taille_morceau, x.octets - (k - 1) * x.taille_morceau);
        auto mo = x.morceaux.find(k);
        if (mo == x.morceaux.end() || mo->second.size() != attendu) manquants.push_back(k);
      }
      if (!manquants.empty()) return json_rep(409, {{"manquants", manquants}});
      en = std::move(it->second);
      envois.erase(it);
    }
    std::string tout;
    tout.reserve(en.octets);
    for (auto& [k, octs] : en.morceaux) tout += octs;
    std::string sha = sha256_hexa(tout);
    if (sha != en.sha256) return erreur_site(422, "Empreinte différente de celle annoncée");
    std::string chemin = nouveau_chemin(projet, en.nom);
    std::uint64_t octets = tout.size();
    stocker(chemin, std::move(tout));
    auto i = inscrire(projet, en.nom, chemin, octets, sha, en.file_id, en.dossier_id, en.nature);
    if (!i) return erreur_site(404, "Fichier introuvable");
    return json_rep(200, reponse_depot(*i, sha, octets, chemin));
  }
  return erreur_site(404, "Route inconnue");
}

Reponse DoubleService::Etat::depot_morceaux(const json& e) {
  std::string action = e.value("action", "");
  auto projet = texte(e, "projetId");
  if (!projet) return erreur_site(400, "projetId est requis");
  {
    std::lock_guard l(verrou);
    if (projets_interdits.contains(*projet)) return erreur_site(403, "Projet interdit");
  }
  if (action == "ouvrir") {
    auto nom = texte(e, "nom");
    if (!nom || !entier(e, "octets")) return erreur_site(400, "nom et octets sont requis");
    std::string chemin = nouveau_chemin(*projet, *nom);
    std::string id = uuid_aleatoire();
    std::lock_guard l(verrou);
    multiparts[id] = Multipart{chemin, {}};
    return json_rep(200, {{"chemin", chemin}, {"envoiId", id}, {"tailleMorceau", o.taille_morceau}});
  }
  auto id = texte(e, "envoiId");
  auto chemin = texte(e, "chemin");
  if (!id || !chemin) return erreur_site(400, "chemin et envoiId sont requis");
  std::unique_lock l(verrou);
  auto it = multiparts.find(*id);
  if (it == multiparts.end() || it->second.cle != *chemin) return erreur_site(404, "Envoi inconnu");
  if (action == "recus") {
    json recus = json::array();
    for (const auto& [n, octs] : it->second.parts) recus.push_back({{"numero", n}, {"octets", octs.size()}});
    return json_rep(200, {{"recus", recus}});
  }
  if (action == "morceaux") {
    const json& numeros = e.value("numeros", json::array());
    if (!numeros.is_array() || numeros.size() > 8) return erreur_site(400, "numeros : au plus 8 numéros");
    json urls = json::array();
    for (const auto& n : numeros) {
      if (!n.is_number_unsigned() || n.get<std::uint64_t>() < 1) return erreur_site(400, "numéro de morceau invalide");
      urls.push_back({{"numero", n},
                      {"url", adresse_signee("PUT", *chemin,
                                             {{"partNumber", std::to_string(n.get<std::uint64_t>())}, {"uploadId", *id}},
                                             3600)}});
    }
    return json_rep(200, {{"urls", urls}});
  }
  if (action == "terminer") {
    std::uint64_t attendu = 1;
    for (const auto& part : it->second.parts)
      if (part.first != attendu++) return erreur_site(400, "Morceaux manquants dans l'envoi");
    if (it->second.parts.empty()) return erreur_site(400, "Aucun morceau reçu");
    Multipart mp = std::move(it->second);
    multiparts.erase(it);
    l.unlock();
    std::string tout;
    for (auto& part : mp.parts) tout += part.second;
    std::uint64_t octets = tout.size();
    stocker(mp.cle, std::move(tout));
    return json_rep(200, {{"chemin", mp.cle}, {"octets", octets}});
  }
  return erreur_site(400, "action inconnue");
}

}  // namespace vrix::essai::double_service
