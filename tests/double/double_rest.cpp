// The REST face of the service double (its gate and remote procedures) and the object store.
#include "tests/double/double_interne.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "tests/double/procedures_site.hpp"

namespace vrix::essai::double_service {

// ---- REST interface -------------------------------------------------------

Reponse DoubleService::Etat::rest(const httplib::Request& req, const std::string& corps) {
  // Answered ahead of the host, key and token checks, because a browser sends its preflight
  // without the apikey and authorization values it is asking about.
  if (req.method == "OPTIONS") {
    Reponse r{204, "", "text/plain"};
    r.entetes.emplace_back("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, HEAD, OPTIONS");
    r.entetes.emplace_back("Access-Control-Allow-Headers",
                           "apikey, authorization, content-type, prefer, range, accept-profile, content-profile, x-client-info");
    return r;
  }
  // The project reference is the first label of the host name: "Abc.exemple.test:8443" gives
  // "abc". Without a dot the whole value is taken. It is lower-cased because host names ignore
  // case, so o.reference has to be in lower case to match.
  std::string ref = req.get_header_value("Host");
  ref = texte::minuscules_ascii(ref.substr(0, ref.find('.')));
  if (ref != o.reference || !commence(req.path, "/rest/v1/"))
    return json_rep(404, {{"message", "no Route matched with those values"}});

  // The query parameter is read only when the header is absent; a header that is present but empty
  // ends in the 401 below even if the parameter is filled.
  std::string cle = req.has_header("apikey") ? req.get_header_value("apikey") : req.get_param_value("apikey");
  if (cle.empty())
    return json_rep(401, {{"message", "No API key found in request"},
                          {"hint", "No `apikey` request header or url param was found."}});
  if (cle != cle_anon)
    return json_rep(401, {{"message", "Invalid API key"},
                          {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
  // The key is settled before the token, so a call with a wrong key and an expired token hears
  // about the key.
  auto j = jeton_de(req, false);
  if (!j) return erreur_postgrest(401, "PGRST302", "Anonymous access is disabled");
  // Expiry is judged against the double's horloge. The refusals share status 401 and differ by
  // code: PGRST303 for an expired token, PGRST301 for a bad signature or any other fault, so a
  // client has to read the body to tell them apart.
  JetonLu lu = verifier_jwt(*j, secret, horloge.load());
  if (lu.verdict == Verdict::Expire) return erreur_postgrest(401, "PGRST303", "JWT expired");
  if (lu.verdict == Verdict::MauvaiseSignature) return erreur_postgrest(401, "PGRST301", "JWSError JWSInvalidSignature");
  if (lu.verdict != Verdict::Valide) return erreur_postgrest(401, "PGRST301", "JWSError (CompactDecodeError Invalid number of parts: Expected 3 parts; got 1)");

  // Nine is the length of "/rest/v1/", whose presence was checked above. "/rest/v1/rpc/trash_file"
  // becomes "rpc/trash_file", and four more characters off leave the function's name.
  std::string reste = req.path.substr(9);
  if (commence(reste, "rpc/")) return rpc(req.method, reste.substr(4), corps, lu.charge);

  std::map<std::string, std::string> entetes;
  // Names are lower-cased because HTTP ignores their case while this map does not. When a header
  // is repeated, the last one met is kept.
  for (const auto& [k, v] : req.headers) entetes[texte::minuscules_ascii(k)] = v;
  // The query is cut from the raw target instead of being rebuilt from httplib's decoded
  // parameters, so the percent-encoding and the order of the filters reach traiter as they were
  // sent.
  auto q = req.target.find('?');
  std::string requete = q == std::string::npos ? "" : req.target.substr(q + 1);
  ReponseRest rr = base.traiter(req.method, reste, requete, entetes, corps);
  Reponse r{rr.statut, std::move(rr.corps)};
  // Reponse keeps the content type in a field of its own, so that header is moved there and the
  // others are passed on as they are.
  for (auto& [k, v] : rr.entetes) {
    if (texte::minuscules_ascii(k) == "content-type")
      r.type = v;
    else
      r.entetes.emplace_back(k, v);
  }
  return r;
}

namespace {

// The interface's answer to a name, or a set of argument names, that no function has.
Reponse fonction_introuvable(const std::string& nom, const std::set<std::string>& cles) {
  const std::string fonction = "public." + nom;
  // The set is already sorted, which fixes the order in both sentences. For the keys b and a,
  // details says "with parameters a, b" and message says "(a, b)"; with no key both say "without
  // parameters".
  const std::string liste = fmt::format("{}", fmt::join(cles, ", "));
  const std::string parametres =
      cles.empty() ? " without parameters"
                   : fmt::format(" with parameter{} {}", cles.size() > 1 ? "s" : "", liste);
  return json_rep(
      404, {{"code", "PGRST202"},
            {"details", fmt::format("Searched for the function {}{} or with a single unnamed json/jsonb parameter, "
                                    "but no matches were found in the schema cache.",
                                    fonction, parametres)},
            {"hint", nullptr},
            {"message", fmt::format("Could not find the function {}{} in the schema cache", fonction,
                                    cles.empty() ? std::string(" without parameters") : "(" + liste + ")")}});
}

// Shapes an error raised by the function itself. The branches below use it for missing arguments
// and for a row that was not found, so both are a 400 and differ only by message.
Reponse requis(const char* message) {
  return json_rep(400, {{"code", "P0001"}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
}

// The row as it stands and the row the site writes into its project journal
// after changing it; none when the row is absent.
std::optional<json> changer_et_noter(BaseRest::Tables& t, const std::string& table, const std::string& id,
                                     const std::function<void(json&)>& changer, const std::string& objet,
                                     const std::string& action, const std::function<json(const json&)>& avant,
                                     const std::function<json(const json&)>& apres, std::int64_t maintenant) {
  // Serves both as the row before the change and as the mark that one was found, so at most one
  // row is changed even if an id occurs twice.
  std::optional<json> vu;
  t.modifier(table, [&](json& l) {
    // A row with a deleted_at counts as absent. Trashing the same file a second time therefore
    // finds nothing and answers not_found.
    if (vu || l.value("id", json()) != id || !l.value("deleted_at", json()).is_null()) return false;
    vu = l;
    changer(l);
    return true;
  });
  if (!vu) return std::nullopt;
  // The change is applied again, to a copy of the old row, to obtain the new row without another
  // read. So changer must give the same result twice: a clock or a random value has to be read
  // before the call and captured.
  json ligne_apres = *vu;
  changer(ligne_apres);
  // The journal numbers itself: highest unsigned id plus one, so 1 for an empty journal and 8
  // after 3 and 7. The callers do the change, this search and the insertion within a single
  // en_une_fois call.
  std::uint64_t dernier = 0;
  t.parcourir("evenements_projet", [&](const json& l) {
    if (l.contains("id") && l["id"].is_number_unsigned()) dernier = std::max(dernier, l["id"].get<std::uint64_t>());
    return false;
  });
  const json projet = vu->value("project_id", json());
  // The organisation comes from the row's project; it stays an empty string when that project is
  // not in the table.
  std::string org;
  t.parcourir("projects", [&](const json& l) {
    if (l.value("id", json()) == projet && l.value("org_id", json()).is_string()) org = l["org_id"];
    return false;
  });
  t.ajouter("evenements_projet", json::array({{{"id", dernier + 1},
                                                {"org_id", org},
                                                {"project_id", projet},
                                                {"objet", objet},
                                                {"objet_id", id},
                                                {"action", action},
                                                {"avant", avant(*vu)},
                                                {"apres", apres(ligne_apres)},
                                                {"created_at", maintenant}}}));
  return ligne_apres;
}

}  // namespace

// Refuses by method, then by JSON, then by name and key set. A call that passes is recorded and
// answered by the first that can: a registered procedure, a canned answer, procedure_du_site, then
// the branches below. charge holds the claims of the verified token and is handed on to the first
// and third.
Reponse DoubleService::Etat::rpc(const std::string& methode, const std::string& nom, const std::string& corps,
                                 const json& charge) {
  if (methode == "GET" || methode == "HEAD")
    return erreur_postgrest(501, "PGRST501", "GET on a function is not computed by the service double");
  if (methode != "POST") return erreur_postgrest(405, "PGRST101", "Cannot use the " + methode + " method on RPC");
  // No body means a call without arguments, so it reads as {}. Unreadable text gives a discarded
  // value instead of an exception and ends in the 400 below.
  json args = corps.empty() ? json::object() : json::parse(corps, nullptr, false);
  if (args.is_discarded())
    return json_rep(400, {{"code", "PGRST102"}, {"details", nullptr}, {"hint", nullptr}, {"message", "Empty or invalid json"}});
  std::set<std::string> cles;
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it) cles.insert(it.key());
  const auto integree = procedures_servies().find(nom);
  Procedure p;
  std::optional<std::pair<int, json>> canned;
  {
    // The procedure and the canned answer are copied out under the lock and used after it is
    // released, so a procedure that calls back into the double does not block on verrou.
    std::lock_guard l(verrou);
    if (auto it = procedures.find(nom); it != procedures.end()) p = it->second;
    if (auto it = reponses.find(nom); it != reponses.end()) canned = it->second;
    if (!p && !canned && integree == procedures_servies().end()) return fonction_introuvable(nom, cles);
    // A registered key set takes precedence over the built-in one, and with neither any keys pass.
    // The sets must be equal: for {p_file}, both {} and {p_file, p_x} are refused.
    const std::set<std::string>* signature = nullptr;
    if (auto it = signatures.find(nom); it != signatures.end()) signature = &it->second;
    else if (integree != procedures_servies().end()) signature = &integree->second;
    if (signature && *signature != cles) return fonction_introuvable(nom, cles);
    // Recorded only past the checks above, so a refused call does not show up in the list tests
    // read back.
    appels[nom].push_back(args);
  }
  // A live procedure wins when the same name also has a canned answer.
  if (p) {
    ReponseRest rr = p(AppelProcedure{args, charge});
    Reponse r{rr.statut, std::move(rr.corps)};
    for (auto& [k, v] : rr.entetes) r.entetes.emplace_back(k, v);
    return r;
  }
  if (canned) return {canned->first, canned->second.dump()};
  if (auto r = procedure_du_site(nom, args, charge)) return std::move(*r);
  if (nom == "depot_autorise") return json_rep(200, {{"ok", true}});
  if (nom == "register_file") {
    auto projet = texte(args, "p_project");
    auto nom_fichier = texte(args, "p_name");
    auto chemin = texte(args, "p_path");
    // What the function raises itself (P0001 is 400 in the interface).
    if (!projet || !nom_fichier || !chemin)
      return json_rep(400, {{"code", "P0001"}, {"details", nullptr}, {"hint", nullptr},
                            {"message", "p_project, p_name et p_path sont requis"}});
    // The object need not be in the store: without it the hash is empty and the size falls back to
    // 0 unless the caller gave one.
    auto objet = lire_objet(*chemin);
    std::string sha = objet ? sha256_hexa(*objet) : "";
    // A p_size from the caller wins over the stored object's own length: 10 announced for 12 bytes
    // stored registers 10.
    std::uint64_t octets = entier(args, "p_size").value_or(objet ? objet->size() : 0);
    auto i = inscrire(*projet, *nom_fichier, *chemin, octets, sha, std::nullopt, texte(args, "p_folder"),
                      texte(args, "p_kind").value_or("audio"));
    return json_rep(200, {{"id", i ? i->file_id : ""}});
  }
  if (nom == "deplacer_fichiers") {
    const auto projet = texte(args, "p_projet");
    const auto ids = args.find("p_files");
    if (!projet || ids == args.end() || !ids->is_array())
      return json_rep(400, {{"code", "P0001"}, {"details", nullptr}, {"hint", nullptr},
                            {"message", "p_files et p_projet sont requis"}});
    // Ids are compared as JSON values, and a set makes a repeated id count once. Asking for f1, f1
    // and an unknown f9 moves one row and answers 1.
    const std::set<json> voulus(ids->begin(), ids->end());
    // Without p_dossier this is null, and the moved files then belong to no folder.
    const json dossier = args.value("p_dossier", json());
    std::size_t deplaces = 0;
    base.en_une_fois([&](BaseRest::Tables& t) {
      t.modifier("files", [&](json& ligne) {
        if (!ligne.contains("id") || !voulus.contains(ligne["id"])) return false;
        ligne["project_id"] = *projet;
        ligne["folder_id"] = dossier;
        ++deplaces;
        return false;
      });
    });
    return json_rep(200, deplaces);
  }
  if (nom == "trash_project") {
    const auto projet = texte(args, "p_id");
    if (!projet)
      return json_rep(400, {{"code", "P0001"}, {"details", nullptr}, {"hint", nullptr}, {"message", "p_id est requis"}});
    const std::string quand = date_iso(horloge.load());
    // The row stays in the table with a date in deleted_at, which is what hides it from the page
    // listing projects. Unlike the file procedures below, this one writes no journal row and
    // answers 204 whether or not an id matched.
    base.en_une_fois([&](BaseRest::Tables& t) {
      t.modifier("projects", [&](json& ligne) {
        if (ligne.value("id", json()) != *projet) return false;
        ligne["deleted_at"] = quand;
        return true;
      });
    });
    return {204, "", "application/json"};
  }
  if (nom == "renommer_projet") {
    const auto projet = texte(args, "p_project");
    const auto titre = texte(args, "p_titre");
    if (!projet || !titre)
      return json_rep(400, {{"code", "P0001"}, {"details", nullptr}, {"hint", nullptr},
                            {"message", "p_project et p_titre sont requis"}});
    // Same contract as trash_project: no journal row, and 204 even when no project has this id.
    base.en_une_fois([&](BaseRest::Tables& t) {
      t.modifier("projects", [&](json& ligne) {
        if (ligne.value("id", json()) != *projet) return false;
        ligne["title"] = *titre;
        return true;
      });
    });
    return {204, "", "application/json"};
  }
  if (nom == "renommer_fichier") {
    const auto fichier = texte(args, "p_file");
    const auto nouveau = texte(args, "p_nom");
    if (!fichier || !nouveau) return requis("p_file et p_nom sont requis");
    // Carries the outcome out of the lambda. Still empty afterwards, it means the file is absent
    // or already deleted, and nothing was changed or noted.
    std::optional<json> l;
    base.en_une_fois([&](BaseRest::Tables& t) {
      l = changer_et_noter(
          t, "files", *fichier, [&](json& x) { x["name"] = *nouveau; }, "fichier", "renomme",
          [](const json& x) { return json{{"nom", x.value("name", json())}}; },
          [](const json& x) { return json{{"nom", x.value("name", json())}}; }, horloge.load());
    });
    if (!l) return requis("fichier introuvable");
    return json_rep(200, {{"id", *fichier}, {"nom", *nouveau}, {"aller_retour", false}});
  }
  if (nom == "deplacer_fichier") {
    const auto fichier = texte(args, "p_file");
    // An absent or null p_dossier takes the file out of its folder. A value of another type than
    // string is refused, with the same message as a missing p_file.
    const json dossier = args.value("p_dossier", json());
    if (!fichier || !(dossier.is_null() || dossier.is_string())) return requis("p_file est requis");
    std::optional<json> l;
    base.en_une_fois([&](BaseRest::Tables& t) {
      l = changer_et_noter(
          t, "files", *fichier, [&](json& x) { x["folder_id"] = dossier; }, "fichier", "deplace",
          [](const json& x) { return json{{"folderId", x.value("folder_id", json())}}; },
          [](const json& x) {
            json a = json::object();
            // The key is left out when the file ends up in no folder, whereas the state before
            // writes a null. Moving out of d1 notes {"folderId":"d1"} before and {} after; moving
            // in from nowhere notes null before.
            if (x.value("folder_id", json()).is_string()) a["folderId"] = x["folder_id"];
            return a;
          },
          horloge.load());
    });
    if (!l) return requis("fichier introuvable");
    return {204, "", "application/json"};
  }
  if (nom == "trash_file") {
    const auto fichier = texte(args, "p_id");
    if (!fichier) return requis("p_id est requis");
    // Read once, ahead of the change, because changer_et_noter runs the change twice and both
    // results must bear the same date.
    const std::string quand = date_iso(horloge.load());
    std::optional<json> l;
    base.en_une_fois([&](BaseRest::Tables& t) {
      // The journal keeps the name as the state before and null as the state after.
      l = changer_et_noter(
          t, "files", *fichier, [&](json& x) { x["deleted_at"] = quand; }, "fichier", "supprime",
          [](const json& x) { return json{{"nom", x.value("name", json())}}; }, [](const json&) { return json(); },
          horloge.load());
    });
    if (!l) return requis("not_found");
    return {204, "", "application/json"};
  }
  if (nom == "creer_dossier_fichiers") {
    const auto projet = texte(args, "p_projet");
    const auto nom_dossier = texte(args, "p_nom");
    // Null stands for the top level. A stored folder without a parent_id compares equal to it,
    // since the missing value also reads as null.
    const json parent = args.value("p_parent", json());
    if (!projet || !nom_dossier || !(parent.is_null() || parent.is_string()))
      return requis("p_projet et p_nom sont requis");
    std::string id;
    base.en_une_fois([&](BaseRest::Tables& t) {
      // The site answers the folder that already has this name under this parent.
      t.parcourir("file_folders", [&](const json& l) {
        // The first match is kept. A deleted folder does not count, so its name can be used again
        // and gets a new id.
        if (id.empty() && l.value("project_id", json()) == *projet && l.value("parent_id", json()) == parent &&
            l.value("name", json()) == *nom_dossier && l.value("deleted_at", json()).is_null())
          id = l.value("id", "");
        return false;
      });
      // Asking again for an existing folder returns its id and leaves both the table and the
      // journal untouched.
      if (!id.empty()) return;
      id = uuid_aleatoire();
      t.ajouter("file_folders", json::array({{{"id", id},
                                               {"project_id", *projet},
                                               {"parent_id", parent},
                                               {"name", *nom_dossier},
                                               {"created_at", date_iso(horloge.load())},
                                               {"deleted_at", nullptr}}}));
      // The row has to be inserted first, since this call looks it up by id. The change is empty:
      // the call serves only to write the "cree" entry, with null as the state before.
      changer_et_noter(
          t, "file_folders", id, [](json&) {}, "dossier", "cree", [](const json&) { return json(); },
          [](const json& x) { return json{{"nom", x.value("name", json())}, {"parentId", x.value("parent_id", json())}}; },
          horloge.load());
    });
    // The answer is an array holding one row, not a bare object as renommer_fichier gives.
    return json_rep(200, json::array({{{"id", id}}}));
  }
  // Reached by a name that passed the checks above but that neither procedure_du_site nor a branch
  // here answers.
  return fonction_introuvable(nom, cles);
}

// ---- object store ---------------------------------------------------------

Reponse DoubleService::Etat::stockage(const httplib::Request& req, const std::string& corps) {
  // Paths have the form "/bucket/key", and the key keeps its own slashes: with a bucket named b,
  // "/b/a/x.wav" gives "a/x.wav".
  std::string prefixe = "/" + o.seau + "/";
  if (!commence(req.path, prefixe)) return erreur_s3(404, "NoSuchBucket", "The specified bucket does not exist");
  std::string cle = req.path.substr(prefixe.size());

  // The signature cannot cover itself, so it is set apart and the remaining parameters are signed
  // again for comparison. The method and path are covered too: a URL signed for GET does not serve
  // for PUT, nor for another key.
  std::vector<std::pair<std::string, std::string>> p;
  std::string signature;
  for (const auto& [k, v] : req.params) {
    if (k == "X-Amz-Signature")
      signature = v;
    else
      p.emplace_back(k, v);
  }
  if (signature.empty()) return erreur_s3(403, "AccessDenied", "Access Denied");
  if (hexa(hmac_sha256(secret, requete_canonique(req.method, req.path, p))) != signature)
    return erreur_s3(403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided.");
  // The limit itself is still accepted: signed at 1000 for 60, the URL works at 1060 and is
  // refused at 1061. A missing duration reads as 0. Since the signature was checked first, a
  // lengthened duration has already failed there.
  auto date = lire_date_amz(req.get_param_value("X-Amz-Date"));
  std::int64_t duree = std::strtoll(req.get_param_value("X-Amz-Expires").c_str(), nullptr, 10);
  if (!date || *date + duree < horloge.load()) return erreur_s3(403, "AccessDenied", "Request has expired");

  if (req.method == "GET" || req.method == "HEAD") {
    auto objet = lire_objet(cle);
    if (!objet) return erreur_s3(404, "NoSuchKey", "The specified key does not exist.");
    // As the store does; httplib would answer a bogus Content-Range, or break
    // the connection when the body comes from a provider.
    if (req.ranges.size() == 1 && req.ranges[0].first >= 0 &&
        static_cast<std::uint64_t>(req.ranges[0].first) >= objet->size()) {
      Reponse refus = erreur_s3(416, "InvalidRange", "The requested range is not satisfiable");
      refus.entetes.emplace_back("Content-Range", "bytes */" + std::to_string(objet->size()));
      return refus;
    }
    // The whole object goes into the reply with status 200 even when a range was asked for; no
    // cutting is done here.
    Reponse r{200, *objet, "application/octet-stream"};
    r.plage = true;
    // The quoted MD5 of the content, the same value a plain PUT of these bytes returned, so a
    // client can compare the two.
    r.entetes.emplace_back("ETag", "\"" + md5_hexa(*objet) + "\"");
    r.entetes.emplace_back("Accept-Ranges", "bytes");
    return r;
  }
  if (req.method == "PUT") {
    Reponse r{200, "", "text/plain"};
    r.entetes.emplace_back("ETag", "\"" + md5_hexa(corps) + "\"");
    if (req.has_param("uploadId")) {
      // A missing or non-numeric partNumber reads as 0 and so falls under the lower bound.
      std::uint64_t n = std::strtoull(req.get_param_value("partNumber").c_str(), nullptr, 10);
      if (n < 1 || n > 10000) return erreur_s3(400, "InvalidArgument", "Part number must be an integer between 1 and 10000");
      std::lock_guard l(verrou);
      // The upload must exist and belong to this key; an id opened for another object gets the
      // same 404 as an unknown one.
      auto it = multiparts.find(req.get_param_value("uploadId"));
      if (it == multiparts.end() || it->second.cle != cle)
        return erreur_s3(404, "NoSuchUpload", "The specified multipart upload does not exist.");
      // Sending a part number again replaces the earlier bytes. Parts wait in multiparts and are
      // not yet an object that GET can read.
      it->second.parts[n] = corps;
      return r;
    }
    // Without an uploadId the body is the complete object and is stored under the key at once.
    stocker(cle, corps);
    return r;
  }
  return erreur_s3(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
}

}  // namespace vrix::essai::double_service
