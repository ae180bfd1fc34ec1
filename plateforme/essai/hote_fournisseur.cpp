/*
 * Plays the host of a provider: an operation opens an Attente, calls the domain's extension and
 * blocks in attendre until the handler, through noter, stores a Completion or the limit passes. A
 * handler that is missing or called twice, or a missing progress object, becomes a test failure.
 * Extensions are built on first use and kept per domain. verrou_ guards the domains, the waits and
 * the completions, and is not held while an extension's operation runs, because the handler may
 * call noter from inside it.
 */
#include "plateforme/essai/hote_fournisseur.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vrix::plateforme::essai {

// Shared by the host's list, the waiting call and the handler, so a handler that comes after the
// time-out still finds it.
struct HoteFournisseur::Attente {
  std::string operation;
  std::string identifiant;
  bool retourne = false;  // the method has returned
  int appels = 0;
  bool signale = false;  // already failed for its absence
  std::optional<Completion> completion;
};

class HoteFournisseur::Gestionnaire final : public GestionnaireFournisseur {
 public:
  explicit Gestionnaire(std::filesystem::path dossier) : dossier_(std::move(dossier)) {}
  std::expected<std::filesystem::path, ErreurFournisseur> temporaryDirectory() const override { return dossier_; }

 private:
  std::filesystem::path dossier_;
};

HoteFournisseur::HoteFournisseur(std::filesystem::path racine, Fabrique fabrique, std::chrono::milliseconds limite)
    : racine_(std::move(racine)), fabrique_(std::move(fabrique)), limite_(limite) {}

HoteFournisseur::~HoteFournisseur() {
  std::lock_guard l(verrou_);
  // An operation already failed by attendre is not reported twice, and one answered after its
  // time-out does not count as missing.
  for (const auto& a : attentes_)
    if (a->appels == 0 && !a->signale) ADD_FAILURE() << a->operation << " " << a->identifiant << " : rappel jamais appelé";
}

ExtensionFournisseur& HoteFournisseur::extension(const std::string& domaine) {
  std::lock_guard l(verrou_);
  auto& entree = domaines_[domaine];
  // Tests the extension, which is set last: if the factory throws, the next call builds the entry
  // again.
  if (!entree.second) {
    auto dossier = dossier_temporaire(domaine);
    std::filesystem::create_directories(dossier);
    entree.first = std::make_unique<Gestionnaire>(dossier);
    // The manager must exist first, as the factory receives a reference to it. The factory runs
    // with verrou_ held, so it must not call back into host methods that lock.
    entree.second = fabrique_(domaine, *entree.first);
  }
  return *entree.second;
}

std::filesystem::path HoteFournisseur::dossier_temporaire(const std::string& domaine) const {
  return racine_ / domaine / "temporaire";
}

std::shared_ptr<HoteFournisseur::Attente> HoteFournisseur::attente(std::string operation, std::string id) {
  auto a = std::make_shared<Attente>();
  a->operation = std::move(operation);
  a->identifiant = std::move(id);
  std::lock_guard l(verrou_);
  attentes_.push_back(a);
  return a;
}

void HoteFournisseur::noter(const std::shared_ptr<Attente>& a, Completion c) {
  std::lock_guard l(verrou_);
  // Only the first answer is kept; a further one is counted and reported but changes no
  // completion.
  if (++a->appels > 1) {
    ADD_FAILURE() << a->operation << " " << a->identifiant << " : rappel appelé " << a->appels << " fois";
    return;
  }
  c.operation = a->operation;
  c.identifiant = a->identifiant;
  // retourne is set once attendre has the lock, so an answer from another thread that gets in
  // before that also counts as immediate.
  c.a_l_instant = !a->retourne;
  // This copy is made before attendre adds the progress object, so the entries of completions() do
  // not receive it.
  completions_.push_back(c);
  a->completion = std::move(c);
  cv_.notify_all();
}

std::optional<Completion> HoteFournisseur::attendre(const std::shared_ptr<Attente>& a,
                                                    std::shared_ptr<Progression> p) {
  std::unique_lock l(verrou_);
  a->retourne = true;
  // The predicate is checked before waiting, so a handler that ran inside the method makes this
  // return at once.
  if (!cv_.wait_for(l, limite_, [&] { return a->completion.has_value(); })) {
    a->signale = true;
    ADD_FAILURE() << a->operation << " " << a->identifiant << " : rappel absent après " << limite_.count() << " ms";
    return std::nullopt;
  }
  if (!p) ADD_FAILURE() << a->operation << " " << a->identifiant << " : pas de progression";
  a->completion->progression = std::move(p);
  return a->completion;
}

std::optional<Completion> HoteFournisseur::element(const std::string& domaine, const std::string& id) {
  // Opened before the call, because the handler may run before the method returns. It captures
  // `this`, so the host must outlive any late answer.
  auto a = attente("element", id);
  auto p = extension(domaine).itemForIdentifier(id, [this, a](auto e, auto err) {
    Completion c;
    c.element = std::move(e);
    c.erreur = std::move(err);
    noter(a, std::move(c));
  });
  return attendre(a, std::move(p));
}

std::optional<Completion> HoteFournisseur::contenu(const std::string& domaine, const std::string& id) {
  auto a = attente("contenu", id);
  auto p = extension(domaine).fetchContentsForItemWithIdentifier(id, [this, a](auto f, auto e, auto err) {
    Completion c;
    c.fichier = std::move(f);
    c.element = std::move(e);
    c.erreur = std::move(err);
    noter(a, std::move(c));
  });
  return attendre(a, std::move(p));
}

namespace {
template <class Noter>
RappelEcriture rappel_ecriture(Noter noter) {
  // Adapts the four handler arguments to one Completion, shared by creation and modification.
  return [noter](std::optional<ProprietesElement> e, std::uint32_t champs, bool recharger,
                 std::optional<ErreurFournisseur> err) {
    Completion c;
    c.element = std::move(e);
    c.champs_restants = champs;
    c.recharger = recharger;
    c.erreur = std::move(err);
    noter(std::move(c));
  };
}
}  // namespace

std::optional<Completion> HoteFournisseur::creer(const std::string& domaine, ModeleElement modele,
                                                 std::optional<std::filesystem::path> contenu, std::uint32_t options) {
  // A new item is labelled by its name, copied here before the template is moved away.
  auto a = attente("creation", modele.nom);
  // Worked out before `contenu` is moved: a file given sets the content flag, and no file gives 0.
  const std::uint32_t champs = contenu ? champ::CONTENU : 0;
  auto p = extension(domaine).createItemBasedOnTemplate(std::move(modele), champs, std::move(contenu), options,
                                                        rappel_ecriture([this, a](Completion c) { noter(a, c); }));
  return attendre(a, std::move(p));
}

std::optional<Completion> HoteFournisseur::modifier(const std::string& domaine, ModeleElement element,
                                                    std::uint32_t champs,
                                                    std::optional<std::filesystem::path> contenu) {
  auto a = attente("modification", element.identifiant);
  auto p = extension(domaine).modifyItem(std::move(element), "", champs, std::move(contenu),
                                         rappel_ecriture([this, a](Completion c) { noter(a, c); }));
  return attendre(a, std::move(p));
}

std::optional<Completion> HoteFournisseur::supprimer(const std::string& domaine, const std::string& id) {
  auto a = attente("suppression", id);
  // A deletion answers with an error or nothing, so the completion's element is left unset.
  auto p = extension(domaine).deleteItemWithIdentifier(
      id, [this, a](std::optional<ErreurFournisseur> err) {
        Completion c;
        c.erreur = std::move(err);
        noter(a, std::move(c));
      });
  return attendre(a, std::move(p));
}

std::unique_ptr<EnumerateurFournisseur> HoteFournisseur::enumerateur(const std::string& domaine,
                                                                     const std::string& id) {
  // Returned directly, without an Attente: no time-out applies and nothing is added to the
  // completions.
  return extension(domaine).enumeratorForContainerItemIdentifier(id);
}

std::vector<Completion> HoteFournisseur::completions() const {
  std::lock_guard l(verrou_);
  return completions_;
}

}  // namespace vrix::plateforme::essai
