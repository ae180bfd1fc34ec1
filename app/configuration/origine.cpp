#include "app/configuration/origine.hpp"

#include "base/url.hpp"

namespace vrix::configuration {

namespace {

std::string_view port_par_defaut(std::string_view schema) {
  if (schema == "https" || schema == "wss") return "443";
  if (schema == "http" || schema == "ws") return "80";
  return "";
}

}  // namespace

std::string Origine::texte() const {
  std::string t = schema + "://" + hote;
  if (!port.empty()) t += ":" + port;
  return t;
}

std::optional<Origine> origine_de(std::string_view adresse) {
  auto a = url::analyser(adresse);
  if (!a) return std::nullopt;
  Origine o{std::move(a->schema), std::move(a->hote), a->port ? std::to_string(*a->port) : ""};
  if (o.port == port_par_defaut(o.schema)) o.port.clear();
  return o;
}

bool est_locale(std::string_view adresse) {
  auto o = origine_de(adresse);
  return o && o->texte() == ORIGINE_LOCALE;
}

}  // namespace vrix::configuration
