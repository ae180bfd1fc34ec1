#pragma once

// The panel's watched-folder commands, the folder picker that feeds them, and
// the automatic-import switch of one project.
#include <functional>

#include "app/commandes.hpp"
#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix::main {

// `veilles`: the watched folders, in order.
Resultat<Valeur> veilles(Contexte& c);
// `veiller` {dossier, projet, titre}: a plain watch added and announced; the new watch.
Resultat<Valeur> veiller(Contexte& c);
// `surveiller_import` {dossier, projet, titre}: an import watch added and announced; null.
Resultat<Valeur> surveiller_import(Contexte& c);
// `cesser_veille` {id}: null.
Resultat<Valeur> cesser_veille(Contexte& c);
// `choisir_dossier`: the folder chosen to watch, or null.
asio::awaitable<Resultat<Valeur>> choisir_dossier(Contexte& c);
// What starts one catch-up of the mirror without waiting for it: the mirror's
// own, unless a test put another.
void installer_rattrapage(Appli& app, std::function<void(Appli&)> relancer);
// `regler_import` {projet, oui}: the site's switch set, then the local one; null.
asio::awaitable<Resultat<Valeur>> regler_import(Contexte& c);

}  // namespace vrix::main
