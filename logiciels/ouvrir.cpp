/*
 * Keeps the upload function in the application's state: `installer_monteur` stores it, replacing
 * any earlier one, and `faire_monter` runs it or answers 0 while there is none.
 */
#include "logiciels/ouvrir.hpp"

#include "noyau/appli.hpp"

namespace vrix::ouvrir {

namespace {
struct Monteur {
  MonteurDeProjet monter{};
};
}  // namespace

void installer_monteur(Appli& app, MonteurDeProjet monteur) {
  app.etat_ou_nouveau<Monteur>().avec([&monteur](Monteur& m) { m.monter = std::move(monteur); });
}

asio::awaitable<std::uint64_t> faire_monter(Appli& app, std::string projet, std::filesystem::path dossier,
                                            std::vector<std::filesystem::path> fichiers) {
  // A copy is taken, so the state is not held during the upload.
  const auto monteur = app.etat_ou_nouveau<Monteur>().copie();
  if (!monteur.monter) co_return 0;
  co_return co_await monteur.monter(app, std::move(projet), std::move(dossier), std::move(fichiers));
}

}  // namespace vrix::ouvrir
