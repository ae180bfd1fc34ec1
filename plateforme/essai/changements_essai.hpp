#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/changements.hpp"

namespace vrix::plateforme::essai {

// Notifier double: the test posts events and errors to the notifier that
// watches a folder, or closes its channel; a read waits on the clock given
// at creation, so a manual clock runs the time-outs.
class ChangementsEssai final : public Changements {
 public:
  ChangementsEssai();
  Resultat<std::unique_ptr<Notificateur>> creer(std::shared_ptr<Horloge> horloge) override;

  // The next creations fail; the next watches fail.
  void refuser_creation(bool refus);
  void refuser_guet(bool refus);

  // Creations asked for, notifiers created and notifiers released so far.
  std::size_t demandes() const;
  std::size_t crees() const;
  std::size_t liberes() const;
  // Every folder watched so far, in order, stopped ones included.
  std::vector<std::filesystem::path> guettes() const;
  // Every watch stopped so far, in order.
  std::vector<std::filesystem::path> cesses() const;
  // Whether the last watch of `dossier` takes its sub-folders; none when never watched.
  std::optional<bool> sous_dossiers(const std::filesystem::path& dossier) const;
  // Blocks (in real time, at most `limite`) until `n` folders are watched.
  bool attendre_guettes(std::size_t n, std::chrono::milliseconds limite) const;

  // To the channel of the notifier that watches `dossier` (exactly as
  // watched, and not stopped).
  void poster(const std::filesystem::path& dossier, std::vector<std::filesystem::path> chemins,
              Message::Nature nature = Message::Nature::Autre);
  // As the system's queue overflowing: the watched folder itself, of no kind.
  void deborder(const std::filesystem::path& dossier);
  void poster_erreur(const std::filesystem::path& dossier, std::string erreur);
  void fermer(const std::filesystem::path& dossier);

  // Blocks (in real time, at most `limite`) until the reader of `dossier`
  // waits on an empty channel with its time-out still ahead on the clock:
  // everything posted and every time-out passed has been taken.
  bool attendre_repos(const std::filesystem::path& dossier, std::chrono::milliseconds limite) const;
  // Blocks until the notifier of `dossier` is released by its owner.
  bool attendre_liberation(const std::filesystem::path& dossier, std::chrono::milliseconds limite) const;

  // What the notifiers share with the test.
  struct Registre;

 private:
  std::shared_ptr<Registre> registre_;
};

}  // namespace vrix::plateforme::essai
