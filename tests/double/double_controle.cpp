// The control routes of the service double, for processes other than the test.
#include "tests/double/double_interne.hpp"

#include <cstdlib>

namespace vrix::essai::double_service {

// ---- control routes -------------------------------------------------------

namespace {

Panne lire_panne(const json& j) {
  Panne p;
  p.methode = j.value("methode", "");
  p.service = lire_service(j.value("service", ""));
  p.chemin = j.value("chemin", "");
  if (j.contains("statuts") && j["statuts"].is_array())
    for (const auto& s : j["statuts"]) p.statuts.push_back(s.get<int>());
  p.delai = std::chrono::milliseconds(j.value("delai_ms", 0));
  if (j.contains("couper_requete_apres")) p.couper_requete_apres = j["couper_requete_apres"].get<std::size_t>();
  if (j.contains("couper_reponse_apres")) p.couper_reponse_apres = j["couper_reponse_apres"].get<std::size_t>();
  if (j.contains("retry_after")) p.retry_after = j["retry_after"].get<std::string>();
  p.corps = lire_corps_panne(j.value("corps", ""));
  p.titre_html = j.value("titre_html", "");
  p.ignorer_plage = j.value("ignorer_plage", false);
  p.sans_etag = j.value("sans_etag", false);
  if (j.contains("plage_depuis")) p.plage_depuis = j["plage_depuis"].get<std::uint64_t>();
  if (j.contains("plage_octets")) p.plage_octets = j["plage_octets"].get<std::uint64_t>();
  // A JSON body, or text as it is, with its content type.
  if (j.contains("corps_donne")) p.corps_donne = j["corps_donne"].dump();
  if (j.contains("texte_donne")) p.corps_donne = j["texte_donne"].get<std::string>();
  if (j.contains("type_donne")) p.type_donne = j["type_donne"].get<std::string>();
  p.corps_sans_fin = j.value("corps_sans_fin", false);
  p.fois = j.value("fois", 0);
  if (j.contains("action") && j["action"].is_string()) p.action = j["action"].get<std::string>();
  return p;
}

Utilisateur lire_utilisateur(const json& j) { return {j.value("id", ""), j.value("email", "")}; }

FormeCookie lire_forme(const json& j) { return j.value("forme", "base64") == "json" ? FormeCookie::Json : FormeCookie::Base64; }

std::vector<std::string> lire_noms(const json& j) {
  std::vector<std::string> noms;
  for (const auto& n : j) noms.push_back(n.get<std::string>());
  return noms;
}

json lignes_max_json(std::optional<std::size_t> n) { return n ? json(*n) : json(nullptr); }

}  // namespace

json DoubleService::Etat::etat_json() const {
  return {{"site", proprietaire->site()},
          {"rest", proprietaire->adresse_rest()},
          {"temps_reel", proprietaire->adresse_temps_reel()},
          {"port", port},
          {"port_wss", port_wss},
          {"ac", certs.ac.string()},
          {"reference", o.reference},
          {"domaine", o.domaine},
          {"hote_stockage", o.hote_stockage},
          {"cle_anon", cle_anon},
          {"maintenant", horloge.load()},
          {"lignes_max", lignes_max_json(base.lignes_max())},
          {"variables", proprietaire->variables_essai()}};
}

Reponse DoubleService::Etat::controle(const httplib::Request& req, const std::string& corps) {
  const std::string chemin = req.path.substr(std::string("/__double").size());
  const std::string& m = req.method;
  json e = corps.empty() ? json::object() : json::parse(corps, nullptr, false);
  bool brut = commence(chemin, "/objets") || chemin == "/reponses";
  if (e.is_discarded() && !brut) return erreur_site(400, "JSON illisible");
  DoubleService& d = *proprietaire;
  auto ok = [] { return json_rep(200, {{"ok", true}}); };

  if (chemin == "/etat" && m == "GET") return json_rep(200, etat_json());
  if (commence(chemin, "/tables")) {
    std::string table = chemin.size() > 8 ? chemin.substr(8) : "";
    if (table.empty() && m == "DELETE") {
      base.vider();
      return ok();
    }
    if (table.empty()) return erreur_site(404, "table manquante");
    if (m == "GET") return json_rep(200, base.lire(table));
    if (!e.is_array()) return erreur_site(400, "un tableau de lignes est attendu");
    if (m == "PUT") base.remplacer(table, e);
    else if (m == "POST") d.ajouter(table, e);
    else return erreur_site(405, "méthode");
    return ok();
  }
  if (chemin == "/relations" && m == "POST") {
    base.declarer_relation(e.value("parent", ""), e.value("enfant", ""), e.value("colonne", ""));
    return ok();
  }
  if (chemin == "/uniques" && m == "POST") {
    if (!e.contains("colonnes") || !e["colonnes"].is_array() || e["colonnes"].empty())
      return erreur_site(400, "colonnes : un tableau de noms est attendu");
    base.declarer_unique(e.value("table", ""), lire_noms(e["colonnes"]));
    return ok();
  }
  if (chemin == "/lignes-max") {
    if (m == "PUT") {
      const json n = e.value("lignes_max", json(nullptr));
      if (!n.is_null() && !n.is_number_unsigned()) return erreur_site(400, "lignes_max : un entier positif ou null");
      d.regler_lignes_max(n.is_null() ? std::nullopt : std::optional<std::size_t>(n.get<std::size_t>()));
    }
    return json_rep(200, {{"lignes_max", lignes_max_json(base.lignes_max())}});
  }
  if (commence(chemin, "/procedures/")) {
    std::string nom = chemin.substr(12);
    if (m == "GET") return json_rep(200, d.appels(nom));
    if (m == "PUT") {
      std::optional<std::vector<std::string>> arguments;
      if (e.contains("arguments")) {
        if (!e["arguments"].is_array()) return erreur_site(400, "arguments : un tableau de noms est attendu");
        arguments = lire_noms(e["arguments"]);
      }
      d.reponse_procedure(nom, e.value("statut", 200), e.value("corps", json(nullptr)), arguments);
      return ok();
    }
    if (m == "DELETE") {
      d.oublier_procedure(nom);
      return ok();
    }
  }
  if (chemin == "/journal") {
    if (m == "DELETE") {
      d.vider_journal();
      return ok();
    }
    json j = json::array();
    for (const auto& v : d.journal()) j.push_back(vue_en_json(v));
    return json_rep(200, j);
  }
  if (chemin == "/pannes") {
    if (m == "DELETE") {
      d.vider_pannes();
      return ok();
    }
    if (m == "POST") {
      try {
        for (const auto& p : e.is_array() ? e : json::array({e})) d.ajouter_panne(lire_panne(p));
      } catch (const std::exception& ex) {
        return erreur_site(400, std::string("panne illisible : ") + ex.what());
      }
      return ok();
    }
  }
  if (chemin == "/horloge") {
    if (m == "PUT") d.regler_horloge(e.value("maintenant", d.maintenant()));
    return json_rep(200, {{"maintenant", d.maintenant()}});
  }
  if (chemin == "/horloge/avancer" && m == "POST") {
    d.avancer(e.value("secondes", std::int64_t{0}));
    return json_rep(200, {{"maintenant", d.maintenant()}});
  }
  if (chemin == "/sessions" && m == "POST") {
    SessionEmise s = d.session(lire_utilisateur(e), e.value("duree", std::int64_t{3600}), lire_forme(e),
                               e.value("longueur_morceau", std::size_t{3180}));
    json cookies = json::array();
    for (const auto& [n, v] : s.cookies) cookies.push_back({{"nom", n}, {"valeur", v}});
    return json_rep(200, {{"jeton", s.jeton}, {"texte", s.texte}, {"cookies", cookies},
                          {"entete_cookie", s.entete_cookie()}, {"valeur", s.valeur}});
  }
  if (chemin == "/codes" && m == "POST") {
    d.autoriser_code(e.value("code", ""), lire_utilisateur(e));
    return ok();
  }
  if (chemin == "/cookie" && m == "PUT") {
    d.regler_cookie(lire_forme(e), e.value("longueur_morceau", std::size_t{3180}));
    return ok();
  }
  if (chemin == "/projets-interdits" && m == "POST") {
    d.interdire_projet(e.value("projet", ""));
    return ok();
  }
  if (chemin == "/objets") {
    std::string cle = req.get_param_value("chemin");
    if (m == "PUT") {
      d.deposer_objet(cle, corps);
      return ok();
    }
    auto ob = d.objet(cle);
    if (!ob) return erreur_site(404, "objet inconnu");
    return json_rep(200, {{"octets", ob->octets}, {"sha256", ob->sha256}});
  }
  if (chemin == "/reponses") {
    const std::string cle = req.get_param_value("chemin");
    if (cle.empty()) return erreur_site(400, "chemin manquant");
    if (m == "PUT") {
      const std::string statut = req.has_param("statut") ? req.get_param_value("statut") : "200";
      const std::string type =
          req.has_param("type") ? req.get_param_value("type") : std::string("application/octet-stream");
      d.reponse_site(cle, std::atoi(statut.c_str()), type, corps);
      return ok();
    }
    if (m == "DELETE") {
      d.oublier_reponse_site(cle);
      return ok();
    }
  }
  if (chemin == "/fichiers" && m == "POST") {
    auto contenu = depuis_base64(e.value("contenu_base64", ""));
    if (!contenu) return erreur_site(400, "contenu_base64 illisible");
    return json_rep(200, {{"fileId", d.publier_fichier(e.value("projet", ""), e.value("nom", ""), *contenu)}});
  }
  if (chemin == "/notifications" && m == "POST") {
    for (const auto& l : e.is_array() ? e : json::array({e})) d.pousser_notification(l);
    return ok();
  }
  if (chemin == "/temps-reel") {
    if (m == "GET") return json_rep(200, {{"canaux", d.canaux_joints()}, {"messages", d.messages_temps_reel()}});
  }
  if (chemin == "/temps-reel/fermer" && m == "POST") {
    d.fermer_canaux();
    return ok();
  }
  if (chemin == "/temps-reel/refus" && m == "PUT") {
    d.refuser_jonctions(e.value("refuser", true));
    return ok();
  }
  if (auto* t = d.temps_reel(); t != nullptr && chemin.starts_with("/temps-reel/")) {
    const bool oui = e.is_object() ? e.value("actif", true) : true;
    if (chemin == "/temps-reel/muet" && m == "PUT") return t->rester_muet(oui), ok();
    if (chemin == "/temps-reel/refus-jeton" && m == "PUT") return t->refuser_jetons(oui), ok();
    if (chemin == "/temps-reel/poignee-bloquee" && m == "PUT") return t->bloquer_poignees(oui), ok();
    if (chemin == "/temps-reel/erreur" && m == "POST") return t->erreur_canaux(), ok();
    if (chemin == "/temps-reel/brut" && m == "POST") return t->envoyer_brut(e.value("texte", "")), ok();
    if (chemin == "/temps-reel/fermer-connexions" && m == "POST") return t->fermer_connexions(), ok();
  }
  return erreur_site(404, "route de contrôle inconnue");
}

}  // namespace vrix::essai::double_service
