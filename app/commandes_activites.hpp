#pragma once

// The panel's activity commands: the list, a folder chosen or forgotten, an
// activity's tree, one project's state, and a project brought down or sent up.
#include "app/commandes.hpp"
#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix::main {

// `activites`: the user's activities with their folders.
asio::awaitable<Resultat<Valeur>> activites(Contexte& c);
// `activite_choisir` {org}: the chosen folder's path once recorded, or null when the picker is cancelled.
asio::awaitable<Resultat<Valeur>> activite_choisir(Contexte& c);
// `activite_oublier` {org}: null.
asio::awaitable<Resultat<Valeur>> activite_oublier(Contexte& c);
// `activite_arbre` {org, recherche?}: {activite, projets, borne}.
asio::awaitable<Resultat<Valeur>> activite_arbre(Contexte& c);
// `activite_descendre` {org, projet}: {recus, conflits, sautes, octets}.
asio::awaitable<Resultat<Valeur>> activite_descendre(Contexte& c);
// `activite_monter` {org, projet}: {nouveaux, versions, octets}; a failure is
// logged whole and answered without its request details.
asio::awaitable<Resultat<Valeur>> activite_monter(Contexte& c);
// `activite_etat` {projet}: the project's state for the page.
asio::awaitable<Resultat<Valeur>> activite_etat(Contexte& c);

}  // namespace vrix::main
