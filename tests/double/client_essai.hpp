#pragma once

// A small libcurl client for the double's own tests, configured as the
// application's client is: TLS trusting the test authority, unresolvable
// hosts mapped with CURLOPT_CONNECT_TO so the Host header stays the real one.
#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/texte.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::essai::double_service {

struct ReponseHttp {
  CURLcode code = CURLE_OK;
  long statut = 0;
  std::string corps;
  std::map<std::string, std::string> entetes;  // lower-case names
  std::string erreur;
};

struct RequeteHttp {
  std::string methode = "GET";
  std::string url;
  std::vector<std::string> entetes;
  std::optional<std::string> corps;
  std::optional<std::string> ac;           // none: the system's authorities only
  std::vector<std::string> connect_to;
  std::optional<std::uint64_t> depuis;     // Range: bytes=N-
  std::string* destination = nullptr;      // body appended here instead of `corps`
};

inline ReponseHttp envoyer(const RequeteHttp& r) {
  ReponseHttp rep;
  CURL* c = curl_easy_init();
  char erreur[CURL_ERROR_SIZE] = {};
  curl_slist* entetes = nullptr;
  curl_slist* vers = nullptr;
  for (const auto& e : r.entetes) entetes = curl_slist_append(entetes, e.c_str());
  entetes = curl_slist_append(entetes, "Expect:");
  for (const auto& v : r.connect_to) vers = curl_slist_append(vers, v.c_str());
  std::string* puits = r.destination != nullptr ? r.destination : &rep.corps;

  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.methode.c_str());
  if (r.methode == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, entetes);
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, vers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, erreur);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  if (r.ac) curl_easy_setopt(c, CURLOPT_CAINFO, r.ac->c_str());
  if (r.corps) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.corps->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.corps->size()));
  }
  if (r.depuis) curl_easy_setopt(c, CURLOPT_RANGE, (std::to_string(*r.depuis) + "-").c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* u) -> size_t {
    static_cast<std::string*>(u)->append(d, n);
    return n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, puits);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* d, size_t, size_t n, void* u) -> size_t {
    std::string ligne(d, n);
    auto dp = ligne.find(':');
    if (dp != std::string::npos) {
      std::string nom = texte::minuscules_ascii(std::string_view(ligne).substr(0, dp));
      std::string valeur = ligne.substr(dp + 1);
      while (!valeur.empty() && (valeur.front() == ' ')) valeur.erase(0, 1);
      while (!valeur.empty() && (valeur.back() == '\r' || valeur.back() == '\n')) valeur.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(u))[nom] = valeur;
    }
    return n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rep.entetes);
  rep.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &rep.statut);
  rep.erreur = erreur;
  curl_slist_free_all(entetes);
  curl_slist_free_all(vers);
  curl_easy_cleanup(c);
  return rep;
}

// A client of one running double, as the application would be set up.
struct Client {
  const DoubleService& d;
  std::vector<std::string> entetes_communs;

  RequeteHttp requete(std::string methode, std::string url) const {
    RequeteHttp r;
    r.methode = std::move(methode);
    r.url = std::move(url);
    r.entetes = entetes_communs;
    r.ac = d.ac().string();
    r.connect_to = d.connexions_curl();
    return r;
  }
  ReponseHttp get(const std::string& url, std::vector<std::string> entetes = {}) const {
    RequeteHttp r = requete("GET", url);
    r.entetes.insert(r.entetes.end(), entetes.begin(), entetes.end());
    return envoyer(r);
  }
  ReponseHttp post(const std::string& url, std::string corps, std::vector<std::string> entetes = {}) const {
    RequeteHttp r = requete("POST", url);
    r.entetes.insert(r.entetes.end(), entetes.begin(), entetes.end());
    r.corps = std::move(corps);
    return envoyer(r);
  }
};

}  // namespace vrix::essai::double_service
