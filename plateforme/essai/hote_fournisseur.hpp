#pragma once

// The system's side of the file provider, in process: one extension per
// domain, a temporary folder per domain, and every completion checked for
// arriving exactly once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/fournisseur.hpp"

namespace vrix::plateforme::essai {

// One completion as the handler received it.
struct Completion {
  std::string operation;
  std::string identifiant;
  std::optional<std::filesystem::path> fichier;
  std::optional<ProprietesElement> element;
  std::uint32_t champs_restants = 0;
  bool recharger = false;
  std::optional<ErreurFournisseur> erreur;
  // The handler ran before the method returned.
  bool a_l_instant = false;
  std::shared_ptr<Progression> progression;
};

class HoteFournisseur {
 public:
  using Fabrique =
      std::function<std::unique_ptr<ExtensionFournisseur>(const std::string& domaine, const GestionnaireFournisseur&)>;

  // Temporary folders go under `racine`, one per domain.
  HoteFournisseur(std::filesystem::path racine, Fabrique fabrique,
                  std::chrono::milliseconds limite = std::chrono::seconds(30));
  // A handler that never ran fails the test here.
  ~HoteFournisseur();
  HoteFournisseur(const HoteFournisseur&) = delete;
  HoteFournisseur& operator=(const HoteFournisseur&) = delete;

  // Made on first use, once, whichever threads ask together.
  ExtensionFournisseur& extension(const std::string& domaine);
  std::filesystem::path dossier_temporaire(const std::string& domaine) const;

  // Each call waits for its handler up to the limit; none past it (a failure
  // of the test). A second call of a handler fails the test.
  std::optional<Completion> element(const std::string& domaine, const std::string& id);
  std::optional<Completion> contenu(const std::string& domaine, const std::string& id);
  std::optional<Completion> creer(const std::string& domaine, ModeleElement modele,
                                  std::optional<std::filesystem::path> contenu, std::uint32_t options = 0);
  std::optional<Completion> modifier(const std::string& domaine, ModeleElement element, std::uint32_t champs,
                                     std::optional<std::filesystem::path> contenu = {});
  std::optional<Completion> supprimer(const std::string& domaine, const std::string& id);
  std::unique_ptr<EnumerateurFournisseur> enumerateur(const std::string& domaine, const std::string& id);

  // Every completion so far, in order of arrival.
  std::vector<Completion> completions() const;

 private:
  struct Attente;
  class Gestionnaire;
  std::shared_ptr<Attente> attente(std::string operation, std::string id);
  std::optional<Completion> attendre(const std::shared_ptr<Attente>& a, std::shared_ptr<Progression> p);
  void noter(const std::shared_ptr<Attente>& a, Completion c);

  std::filesystem::path racine_;
  Fabrique fabrique_;
  std::chrono::milliseconds limite_;
  mutable std::mutex verrou_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<std::unique_ptr<Gestionnaire>, std::unique_ptr<ExtensionFournisseur>>> domaines_;
  std::vector<std::shared_ptr<Attente>> attentes_;
  std::vector<Completion> completions_;
};

}  // namespace vrix::plateforme::essai
