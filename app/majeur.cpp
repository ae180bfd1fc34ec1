// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "app/majeur.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/processus.hpp"
#include "plateforme/renommer.hpp"
#include "reglages_construction.hpp"
#include "service/client_http.hpp"
#include "service/json_strict.hpp"

namespace vrix::maj {

namespace {

// An empty identifier does not count as a number.
bool numerique(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders two pre-release identifiers. Numbers compare by value without being converted, so no
// length can overflow: "9" against "10" is settled by size, "12" against "15" digit by digit.
int comparer_identifiant(std::string_view a, std::string_view b) {
  const bool na = numerique(a);
  const bool nb = numerique(b);
  if (na && nb) {
    // The reader admits no leading zero: the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A number ranks below any identifier with other characters: "1" comes before "beta".
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

// Splits at the dots: "rc.1" gives "rc" and "1", and an empty text gives one empty field. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> champs(std::string_view s) {
  std::vector<std::string_view> r;
  while (true) {
    auto point = s.find('.');
    r.push_back(s.substr(0, point));
    if (point == std::string_view::npos) break;
    s.remove_prefix(point + 1);
  }
  return r;
}

}  // namespace

// Returns -1, 0 or 1. The three numbers decide first, as numbers: 1.7.0 is above 1.6.12 because 7
// > 6, and 1.6.12 above 1.6.5 because 12 > 5.
int comparer(const configuration::VersionSemantique& a, const configuration::VersionSemantique& b) {
  for (auto [x, y] : {std::pair{a.majeure, b.majeure}, std::pair{a.mineure, b.mineure},
                      std::pair{a.correctif, b.correctif}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers a release ranks above its own pre-releases: 1.7.0 is newer than 1.7.0-rc.1.
  if (a.pre_version.empty() || b.pre_version.empty()) {
    if (a.pre_version.empty() == b.pre_version.empty()) return 0;
    return a.pre_version.empty() ? 1 : -1;
  }
  const auto ca = champs(a.pre_version);
  const auto cb = champs(b.pre_version);
  for (std::size_t i = 0; i < std::min(ca.size(), cb.size()); ++i) {
    if (int c = comparer_identifiant(ca[i], cb[i]); c != 0) return c;
  }
  // When the shared fields are equal, the longer list is the newer: rc.1 comes before rc.1.2.
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

// Accepts a manifest only if its three fields are strings and each can be used. chercher relies on
// this when it reads the version again without testing the result.
Resultat<MiseAJour> lire_manifeste(std::string_view texte) {
  auto j = commun::lire_json_strict(texte);
  if (!j || !j->is_object()) return Erreur("manifeste illisible");
  MiseAJour m;
  for (auto [cle, champ] : {std::pair{"version", &m.version}, std::pair{"adresse", &m.adresse},
                            std::pair{"signature", &m.signature}}) {
    auto it = j->find(cle);
    if (it == j->end() || !it->is_string()) return Erreur(fmt::format("manifeste sans « {} »", cle));
    *champ = it->get<std::string>();
  }
  if (!configuration::VersionSemantique::lire(m.version)) return Erreur("manifeste : version invalide");
  if (!m.adresse.starts_with("https://")) return Erreur("manifeste : adresse du paquet hors https");
  if (!minisign::lire_signature(m.signature)) return Erreur("manifeste : signature illisible");
  return m;
}

// Fails if the configured key or the built-in version cannot be read, so an existing Majeur has
// both ready.
Resultat<Majeur> Majeur::construire(Appli& app) {
  auto cle = minisign::lire_cle(app.reglages().cle_maj);
  if (!cle) return Erreur(fmt::format("clé de mise à jour : {}", cle.error()));
  auto courante = configuration::VersionSemantique::lire(construction::version);
  if (!courante) return Erreur(courante.error());
  return Majeur(app, *cle, std::move(*courante));
}

// Three outcomes: an error when the answer cannot be used, an empty optional when there is nothing
// newer, otherwise the manifest.
asio::awaitable<Resultat<std::optional<MiseAJour>>> Majeur::chercher() {
  std::string adresse = configuration::point_de_maj(app_->reglages().site);
  const std::string marque = "{{current_version}}";
  // Encoded so that a character with a meaning in URLs cannot change the query.
  adresse.replace(adresse.find(marque), marque.size(), url::encoder_pourcent(construction::version));
  main::Requete r;
  r.url = std::move(adresse);
  r.entetes = {{"Accept", "application/json"}};
  auto issue = co_await main::client_http(*app_).envoyer(std::move(r));
  if (!issue) co_return Erreur(issue.error().texte);
  if (issue->statut == 204) co_return std::optional<MiseAJour>{};
  if (!main::reussie(issue->statut)) co_return Erreur(fmt::format("HTTP {}", issue->statut));
  auto m = lire_manifeste(issue->corps);
  if (!m) co_return Erreur(m.error());
  auto v = configuration::VersionSemantique::lire(m->version);
  // An equal version is not an update, and an older manifest never leads to a downgrade.
  if (comparer(*v, courante_) <= 0) co_return std::optional<MiseAJour>{};
  co_return std::optional<MiseAJour>(std::move(*m));
}

// Returns the package's bytes only once the signature and the version it names have both been
// checked.
asio::awaitable<Resultat<std::string>> Majeur::telecharger(const MiseAJour& maj, Progression progression) {
  // Read before the request, so an unreadable signature costs no download.
  auto signature = minisign::lire_signature(maj.signature);
  if (!signature) co_return Erreur(signature.error());
  main::Requete r;
  r.url = maj.adresse;
  r.entetes = {{"Accept", "application/octet-stream"}};
  r.plafond_memoire = PLAFOND_PAQUET;
  // Followed even without a caller's progress: the large receive buffer goes with it.
  r.progression = progression ? std::move(progression) : [](std::uint64_t, std::optional<std::uint64_t>) {};
  auto issue = co_await main::client_http(*app_).envoyer(std::move(r));
  if (!issue) co_return Erreur(issue.error().texte);
  if (!main::reussie(issue->statut)) co_return Erreur(fmt::format("HTTP {}", issue->statut));
  std::string octets = std::move(issue->corps);
  const minisign::Cle cle = cle_;
  // Hashing a large package is slow, so it is handed to the blocking side. The lambda may capture
  // by reference, since the locals live in the coroutine's frame and the coroutine waits for the
  // result.
  auto verifie = co_await app_->bloquant([&] { return minisign::verifier(cle, *signature, octets); });
  if (!verifie) co_return Erreur(verifie.error());
  // The manifest's version is not signed; the trusted comment is. An older
  // signed package served under a higher number must not pass for newer.
  if (signature->commentaire_sur != commentaire_de_version(maj.version)) {
    // A package signed "VRIX 1.6.5" and announced as 1.7.0 ends here: its signature holds, but
    // "VRIX 1.7.0" was expected.
    co_return Erreur(fmt::format("le commentaire de confiance « {} » ne nomme pas la version {}",
                                 signature->commentaire_sur, maj.version));
  }
  co_return std::move(octets);
}

// The signing side must write exactly this text, since telecharger compares the whole string.
std::string commentaire_de_version(std::string_view version) { return fmt::format("VRIX {}", version); }

// From /Applications/Vrix.app/Contents/MacOS/vrix-desktop it gives /Applications/Vrix.app. Only
// the two folder names are tested; the bundle need not end in ".app".
std::optional<fs::path> paquet_de(const fs::path& programme) {
  const fs::path macos = programme.parent_path();
  const fs::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  fs::path paquet = contents.parent_path();
  // Refuses a program whose Contents folder has no named parent, as with "Contents/MacOS/x" or
  // "/Contents/MacOS/x".
  if (paquet.empty() || paquet == contents || paquet.filename().empty()) return std::nullopt;
  return paquet;
}

// Unpacks the bytes beside the bundle, then exchanges the two. It checks no signature, which is
// telecharger's part, and starts nothing. Failures before the exchange leave the bundle in place.
Resultat<void> installer_paquet(const std::string& octets, const fs::path& programme) {
  auto paquet = paquet_de(programme);
  if (!paquet) return Erreur("le programme n'est pas dans un paquet d'application");
  std::error_code ec;
  // Resolves links, so the exchange acts on the real folder and not on a link to it.
  const fs::path cible = fs::weakly_canonical(*paquet, ec);
  if (ec) return Erreur(fmt::format("paquet introuvable : {}", ec.message()));
  // Beside the bundle, so the swap is two renames on one file system.
  const fs::path travail =
      cible.parent_path() / fmt::format(".{}-maj-{}", cible.filename().string(), static_cast<long>(::getpid()));
  // Clears what an earlier run with the same process id may have left; create_directory would
  // otherwise report that nothing was created.
  fs::remove_all(travail, ec);
  if (!fs::create_directory(travail, ec)) return Erreur(fmt::format("dossier de travail : {}", ec.message()));
  // Uses an error code of its own, so that `ec` still holds the real cause when the message is
  // built after the cleanup.
  auto nettoyer = [&] {
    std::error_code e;
    fs::remove_all(travail, e);
  };
  const fs::path archive = travail / "paquet.tar.gz";
  {
    // The block closes the file before tar opens it. The flush brings out write errors, such as a
    // full disk, that buffering would hide.
    std::ofstream f(archive, std::ios::binary);
    f.write(octets.data(), static_cast<std::streamsize>(octets.size()));
    if (!f.flush()) {
      nettoyer();
      return Erreur("écriture du paquet impossible");
    }
  }
  const fs::path extrait = travail / "extrait";
  fs::create_directory(extrait, ec);
  // Only the "Vrix.app" member is extracted, and "--" ends the options. An archive without that
  // member makes tar fail.
  auto tar = plateforme::executer("/usr/bin/tar", {"-xzf", archive.string(), "-C", extrait.string(),
                                                   "--no-same-owner", "--", "Vrix.app"});
  if (!tar || !tar->reussie()) {
    std::string texte = tar ? tar->texte : tar.error();
    while (!texte.empty() && texte.back() == '\n') texte.pop_back();
    nettoyer();
    return Erreur(fmt::format("paquet illisible ({})", texte));
  }
  const fs::path nouveau = extrait / "Vrix.app";
  // An archive can unpack well and still lack the executable that the relaunch needs.
  if (!fs::is_regular_file(nouveau / "Contents" / "MacOS" / "vrix-desktop", ec)) {
    nettoyer();
    return Erreur("paquet sans programme");
  }
  // One step where the file system can: there is never a moment without the
  // bundle, and the old one lands in the work folder, removed with it.
  if (!echanger(nouveau, cible)) {
    // The exchange gives an error code, so a false value means success. The old bundle now sits
    // under the work folder and goes with it.
    nettoyer();
    return {};
  }
  const fs::path ancien = travail / "ancien";
  // The old bundle has to move away first: a rename cannot replace a folder that is not empty.
  fs::rename(cible, ancien, ec);
  if (ec) {
    nettoyer();
    return Erreur(fmt::format("remplacement impossible : {}", ec.message()));
  }
  fs::rename(nouveau, cible, ec);
  if (ec) {
    std::error_code retour;
    fs::rename(ancien, cible, retour);
    nettoyer();
    return Erreur(fmt::format("remplacement impossible : {}", ec.message()));
  }
  nettoyer();
  return {};
}

// Held in a variable, like the two below, so that tests can substitute it.
std::function<std::optional<fs::path>()> programme_courant = [] { return plateforme::chemin_executable(); };

// A non-zero code, for instance on a file system without an atomic exchange, sends
// installer_paquet to its two renames.
std::function<std::error_code(const fs::path& a, const fs::path& b)> echanger = [](const fs::path& a,
                                                                                   const fs::path& b) {
  return plateforme::echanger(a, b);
};

// execv puts the new program in this same process, keeping its id, and returns only on failure.
// `chemin` owns the characters that argv points to, and the null pointer ends the list.
std::function<void(const fs::path& programme)> relancer = [](const fs::path& programme) {
  const std::string chemin = programme.string();
  char* argv[] = {const_cast<char*>(chemin.c_str()), nullptr};
  ::execv(argv[0], argv);
};

}  // namespace vrix::maj
