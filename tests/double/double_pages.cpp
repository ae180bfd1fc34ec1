// The local service's own pages for a person: a sign-in form, the list of
// the user's projects and the desktop settings. Plain HTML and script from tests/double/site/.
#include <fmt/format.h>

#include "base/fichiers.hpp"
#include "base/url.hpp"
#include "tests/double/double_interne.hpp"

namespace vrix::essai::double_service {

namespace {

// Reads one page by file name from the directory compiled in as VRIX_DOUBLE_SITE. Built without
// that macro it gives nullopt, so the GET pages below give nullopt too, while the sign-in POST and
// the JSON list still answer because they read no page.
std::optional<std::string> page_du_site(const char* nom) {
#ifdef VRIX_DOUBLE_SITE
  return fichiers::lire_tout(std::filesystem::path(VRIX_DOUBLE_SITE) / nom);
#else
  (void)nom;
  return std::nullopt;
#endif
}

// JSON inside a <script>: nothing in it may close the element.
std::string json_pour_script(const json& j) {
  std::string s = j.dump();
  std::string r;
  for (char c : s) {
    if (c == '<') {
      r += "\\u003c";
    } else {
      r += c;
    }
  }
  return r;
}

}  // namespace

// Gives nullopt when path and method fit no branch, or when the page's file could not be read.
// Paths are compared whole, so "/app/projects/" is not "/app/projects".
std::optional<Reponse> DoubleService::Etat::pages_locales(const httplib::Request& req, const std::string& corps,
                                                          const std::string& tete_login) {
  const std::string& p = req.path;
  auto html = [](std::string texte) { return Reponse{200, std::move(texte), "text/html; charset=utf-8"}; };

  if (p == "/login" && req.method == "POST") {
    std::string email, mot_de_passe;
    // A field sent twice keeps its last value, and a missing one goes to verifier_compte as an
    // empty string.
    for (const auto& [k, v] : url::decoder_formulaire(corps)) {
      if (k == "email") email = v;
      if (k == "mot_de_passe") mot_de_passe = v;
    }
    // Both outcomes are a 302, which a browser follows with a GET: back to the form with the error
    // in the query, or on to the projects once poser_session has worked on the reply.
    Reponse r{302, "", "text/plain; charset=utf-8"};
    auto u = verifier_compte(email, mot_de_passe);
    if (!u) {
      r.entetes.emplace_back("Location", "/login?error=identifiants");
      return r;
    }
    poser_session(r, *u);
    r.entetes.emplace_back("Location", "/app/projects");
    return r;
  }
  if (p == "/login" && req.method == "GET") {
    auto contenu = page_du_site("login.html");
    if (!contenu) return std::nullopt;
    return html(page_html("Connexion", tete_login, *contenu));
  }
  // null: no session; otherwise the projects of the user's organisations, with their live files.
  auto projets_de_la_session = [&]() -> json {
    auto j = jeton_de(req, true);
    JetonLu lu = j ? verifier_jwt(*j, secret, horloge.load()) : JetonLu{};
    if (lu.verdict != Verdict::Valide || !lu.charge.value("sub", json()).is_string()) return nullptr;
    const std::string utilisateur = lu.charge["sub"];
    return base.en_une_fois([&](const BaseRest::Tables& t) {
      std::set<std::string> orgs;
      // A row without the column yields a JSON null, which equals no user id and is no string, so
      // incomplete rows drop out without an exception.
      for (const auto& m : t.lire("organization_members"))
        if (m.value("user_id", json()) == utilisateur && m.value("org_id", json()).is_string())
          orgs.insert(m["org_id"].get<std::string>());
      json liste = json::array();
      for (const auto& pr : t.lire("projects")) {
        if (!pr.value("org_id", json()).is_string() || !orgs.contains(pr["org_id"].get<std::string>())) continue;
        if (!pr.value("deleted_at", json()).is_null()) continue;
        json fichiers = json::array();
        // A project without live files still appears, with an empty "files" array.
        for (const auto& f : t.lire("files"))
          if (f.value("project_id", json()) == pr.value("id", json()) && f.value("deleted_at", json()).is_null())
            fichiers.push_back({{"id", f.value("id", json())},
                                {"name", f.value("name", json())},
                                {"size_bytes", f.value("size_bytes", json())}});
        liste.push_back({{"id", pr.value("id", json())}, {"title", pr.value("title", json())}, {"files", fichiers}});
      }
      return liste;
    });
  };
  if (p == "/app/projects" && req.method == "GET") {
    auto contenu = page_du_site("projets.html");
    if (!contenu) return std::nullopt;
    std::string texte_page = *contenu;
    const std::string marque = "__PROJETS__";
    // Only the first mark is replaced, and a page without one goes out as read. Without a session
    // the literal null takes its place.
    if (auto i = texte_page.find(marque); i != std::string::npos)
      texte_page.replace(i, marque.size(), json_pour_script(projets_de_la_session()));
    return html(page_html("Projets", "", texte_page));
  }
  // The same list for the page's refresh.
  if (p == "/app/projects.json" && req.method == "GET") return json_rep(200, projets_de_la_session());
  // The publication screen of one file, as an export's banner opens it.
  if (p == "/app/posts/new" && req.method == "GET") {
    auto contenu = page_du_site("publication.html");
    if (!contenu) return std::nullopt;
    return html(page_html("Publier", "", *contenu));
  }
  if (p == "/app/reglages" && req.method == "GET") {
    auto contenu = page_du_site("reglages.html");
    if (!contenu) return std::nullopt;
    return html(page_html("Réglages", "", *contenu));
  }
  return std::nullopt;
}

}  // namespace vrix::essai::double_service
