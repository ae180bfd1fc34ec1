/*
 * Splits a failure in two: the technical detail goes to the journal, and the caller gets back only
 * a short label to show.
 */
#include "envois/issue.hpp"

#include <fmt/format.h>

#include "service/journal.hpp"

namespace vrix::envois {

std::string reponse_illisible(Appli& app, std::string_view erreur) {
  return message_erreur(app, "Réponse illisible", erreur);
}

std::string message_erreur(Appli& app, std::string_view libelle, std::string_view erreur) {
  journal::ecrire(app, fmt::format("envoi : {} : {}", libelle, erreur));
  return fmt::format("{}.", libelle);
}

}  // namespace vrix::envois
