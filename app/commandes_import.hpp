#pragma once

// The panel's import commands: choosing a folder, reading it into the current
// plan, showing and editing that plan, and validating it into uploads.
#include "app/commandes.hpp"
#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix::main {

// The folder picked in the native picker titled `titre`, as text; null for
// a cancel or a choice that is no local path.
asio::awaitable<Resultat<Valeur>> dossier_choisi(Appli& app, std::string titre);
// `import_choisir`: the chosen folder's path, or null.
asio::awaitable<Resultat<Valeur>> import_choisir(Contexte& c);
// `import_lire` {racine}: the folder read into the current plan, announced; the plan.
asio::awaitable<Resultat<Valeur>> import_lire(Contexte& c);
// `import_plan`: the current plan, or null.
Resultat<Valeur> import_plan(Contexte& c);
// `import_valider`: the plan's kept batches queued; {mis, deja, crees}.
asio::awaitable<Resultat<Valeur>> import_valider(Contexte& c);
// `import_ajuster` {lot, retenu?, projet?, projetTitre?, creer?}: null.
Resultat<Valeur> import_ajuster(Contexte& c);

}  // namespace vrix::main
