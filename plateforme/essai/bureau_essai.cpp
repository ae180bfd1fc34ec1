#include "plateforme/essai/bureau_essai.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/adresses.hpp"
#include "base/url.hpp"

namespace vrix::plateforme::essai {

class BureauEssai::FenetreEssai final : public Fenetre {
 public:
  FenetreEssai(BureauEssai& b, const OptionsFenetre& o, std::optional<EtatFenetre> garde)
      : bureau_(b), label_(o.label), options_(o), adresse_(o.adresse), visible_(o.visible) {
    etat_.largeur = o.largeur;
    etat_.hauteur = o.hauteur;
    // Like the real layer: the saved visibility is not restored.
    if (garde) etat_ = *garde;
    focus_ = visible_ && o.focus && !b.focus_refuse_;
  }

  const std::string& label() const override { return label_; }
  std::string adresse() override {
    std::lock_guard l(verrou_);
    return adresse_;
  }
  void naviguer(const std::string& adresse) override {
    {
      std::lock_guard l(verrou_);
      adresse_ = adresse;
      navigations_.push_back(adresse);
    }
    bureau_.page_quittee(label_);
  }
  void recharger() override {
    std::lock_guard l(verrou_);
    ++compteurs_.rechargements;
  }
  void montrer() override {
    const bool refuse = focus_refuse();
    std::lock_guard l(verrou_);
    ++compteurs_.montrer;
    visible_ = true;
    focus_ = focus_ || !refuse;
  }
  void cacher() override {
    std::lock_guard l(verrou_);
    ++compteurs_.cacher;
    visible_ = false;
    focus_ = false;
  }
  void focaliser() override {
    const bool refuse = focus_refuse();
    std::lock_guard l(verrou_);
    ++compteurs_.focaliser;
    focus_ = focus_ || !refuse;
  }
  bool visible() override {
    std::lock_guard l(verrou_);
    ++compteurs_.questions_visible;
    return visible_;
  }
  bool a_le_focus() override {
    std::lock_guard l(verrou_);
    ++compteurs_.questions_focus;
    return focus_;
  }
  void fermer() override { bureau_.fermer_par_utilisateur(label_); }
  void evaluer(const std::string& script) override {
    std::lock_guard l(verrou_);
    scripts_.push_back(script);
  }
  Resultat<std::string> evaluer_attendre(const std::string& corps) override {
    std::function<Resultat<std::string>(const std::string&, const std::string&)> f;
    {
      std::lock_guard l(bureau_.verrou_);
      f = bureau_.scripts_;
    }
    if (!f) return std::unexpected("aucune page ne répond");
    return f(label_, corps);
  }
  EtatFenetre etat() override {
    std::lock_guard l(verrou_);
    EtatFenetre e = etat_;
    e.visible = visible_;
    return e;
  }
  Resultat<void> capturer(const fs::path&) override { return std::unexpected("le double ne dessine rien"); }
  Resultat<std::vector<Cookie>> cookies() override {
    std::lock_guard l(bureau_.verrou_);
    if (bureau_.echec_cookies_) return std::unexpected(*bureau_.echec_cookies_);
    return bureau_.cookies_;
  }
  Resultat<std::vector<Cookie>> cookies_de(const std::string& adresse) override {
    auto p = url::analyser(adresse);
    if (!p) return std::unexpected("adresse invalide : " + adresse);
    std::lock_guard l(bureau_.verrou_);
    std::vector<Cookie> r;
    for (const auto& c : bureau_.cookies_) {
      std::string domaine = c.domaine.starts_with('.') ? c.domaine.substr(1) : c.domaine;
      const bool hote = p->hote == domaine || p->hote.ends_with("." + domaine);
      const bool chemin = p->chemin.starts_with(c.chemin);
      const bool sur = !c.securise || p->schema == "https";
      if (hote && chemin && sur) r.push_back(c);
    }
    return r;
  }
  Resultat<void> supprimer_cookie(const Cookie& cookie) override {
    std::lock_guard l(bureau_.verrou_);
    std::erase_if(bureau_.cookies_, [&](const Cookie& c) {
      return c.nom == cookie.nom && c.domaine == cookie.domaine && c.chemin == cookie.chemin;
    });
    return {};
  }
  Resultat<void> poser_cookie(const Cookie& cookie) override {
    (void)supprimer_cookie(cookie);
    std::lock_guard l(bureau_.verrou_);
    bureau_.cookies_.push_back(cookie);
    return {};
  }

  Resultat<void> declarer_schema_sur(const std::string& nom) override {
    std::lock_guard l(bureau_.verrou_);
    if (bureau_.echec_schema_sur_) return std::unexpected(*bureau_.echec_schema_sur_);
    bureau_.schemas_surs_.push_back(nom);
    return {};
  }
  ReponsePosition installer_reponse_position(DeciderPosition decider) override {
    bool deja = false;
    {
      std::lock_guard l(bureau_.verrou_);
      deja = std::exchange(bureau_.reponse_position_installee_, true);
    }
    std::lock_guard l(verrou_);
    position_ = std::move(decider);
    return deja ? ReponsePosition::DejaLa : ReponsePosition::Ajoutee;
  }

  std::vector<std::string> scripts() const {
    std::lock_guard l(verrou_);
    return scripts_;
  }
  void evenement(EvenementFenetre& e) { signaler(e); }
  const OptionsFenetre& options() const { return options_; }
  BureauEssai::Compteurs compteurs() const {
    std::lock_guard l(verrou_);
    return compteurs_;
  }
  DeciderPosition position() const {
    std::lock_guard l(verrou_);
    return position_;
  }

 private:
  bool focus_refuse() const {
    std::lock_guard l(bureau_.verrou_);
    return bureau_.focus_refuse_;
  }

  BureauEssai& bureau_;
  const std::string label_;
  const OptionsFenetre options_;
  mutable std::mutex verrou_;
  BureauEssai::Compteurs compteurs_;
  DeciderPosition position_;
  std::string adresse_;
  bool visible_;
  EtatFenetre etat_;
  bool focus_ = false;
  std::vector<std::string> navigations_;
  std::vector<std::string> scripts_;
};

BureauEssai::BureauEssai() : principal_(std::this_thread::get_id()) {}
BureauEssai::~BureauEssai() = default;

void BureauEssai::sur_principal(std::function<void()> f) {
  {
    std::lock_guard l(verrou_);
    file_.push_back(std::move(f));
  }
  reveil_.notify_all();
}

bool BureauEssai::est_principal() const { return std::this_thread::get_id() == principal_; }

Resultat<void> BureauEssai::preparer_moteur() {
  std::lock_guard l(verrou_);
  if (echec_construction_) return std::unexpected(*echec_construction_);
  return {};
}

int BureauEssai::boucle() {
  std::unique_lock l(verrou_);
  quitter_ = false;
  en_boucle_ = true;
  while (!quitter_) {
    if (file_.empty()) {
      reveil_.wait(l);
      continue;
    }
    auto f = std::move(file_.front());
    file_.pop_front();
    l.unlock();
    f();
    l.lock();
  }
  en_boucle_ = false;
  return code_;
}

void BureauEssai::quitter_boucle(int code) {
  std::lock_guard l(verrou_);
  code_ = code;
  quitter_ = true;
  reveil_.notify_all();
}

void BureauEssai::tourner_une_fois() {
  std::unique_lock l(verrou_);
  reveil_.wait(l, [this] { return !file_.empty() || reveille_; });
  reveille_ = false;
  while (!file_.empty()) {
    auto f = std::move(file_.front());
    file_.pop_front();
    l.unlock();
    f();
    l.lock();
  }
}

void BureauEssai::reveiller() {
  {
    std::lock_guard l(verrou_);
    reveille_ = true;
  }
  reveil_.notify_all();
}

bool BureauEssai::en_boucle() const {
  std::lock_guard l(verrou_);
  return en_boucle_;
}

Resultat<std::shared_ptr<Fenetre>> BureauEssai::creer_fenetre(OptionsFenetre options) {
  auto garde = etat_enregistre(options.label);
  std::lock_guard l(verrou_);
  if (fenetres_.contains(options.label)) {
    return std::unexpected(fmt::format("une fenêtre « {} » existe déjà", options.label));
  }
  auto f = std::make_shared<FenetreEssai>(*this, options, garde);
  fenetres_[options.label] = f;
  creees_.push_back(options.label);
  return std::shared_ptr<Fenetre>(f);
}

std::shared_ptr<Fenetre> BureauEssai::fenetre(std::string_view label) {
  std::lock_guard l(verrou_);
  auto it = fenetres_.find(std::string(label));
  return it == fenetres_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Fenetre>> BureauEssai::fenetres() {
  std::lock_guard l(verrou_);
  std::vector<std::shared_ptr<Fenetre>> r;
  for (auto& [label, f] : fenetres_) r.push_back(f);
  return r;
}

void BureauEssai::declarer_schema_sur(const std::string& nom) {
  std::lock_guard l(verrou_);
  schemas_surs_.push_back(nom);
}

bool BureauEssai::schema_sur_possible() const {
  std::lock_guard l(verrou_);
  return schema_sur_possible_;
}

ReponseSchema BureauEssai::requete(const std::string& label, RequeteSchema r) {
  r.fenetre = label;
  auto promesse = std::make_shared<std::promise<ReponseSchema>>();
  auto futur = promesse->get_future();
  Repondeur repondeur([promesse](ReponseSchema rep) { promesse->set_value(std::move(rep)); });
  const auto schema = adresses::schema(r.adresse).value_or("");
  // Like the web engine, the handler is called on the main thread.
  sur_principal([this, schema, r = std::move(r), repondeur]() mutable {
    if (schema == SCHEMA_LOCAL) {
      servir_local(std::move(r), repondeur);
    } else if (auto g = gestionnaire_schema(schema)) {
      g(std::move(r), repondeur);
    } else {
      repondeur(ReponseSchema{404, {}, "schéma inconnu"});
    }
  });
  return futur.get();
}

Resultat<std::string> BureauEssai::invoquer(const std::string& label, const std::string& origine,
                                            const std::string& nom, const std::string& arguments) {
  RequeteSchema r;
  r.methode = "POST";
  r.adresse = std::string(ORIGINE_LOCALE) + std::string(CHEMIN_APPEL) + nom;
  r.entetes = {{std::string(ENTETE_APPEL), "1"}, {"Content-Type", "application/json"}};
  // Like the engine: Origin on cross-origin requests only.
  if (origine != ORIGINE_LOCALE) r.entetes.emplace_back("Origin", origine);
  r.corps = arguments;
  auto rep = requete(label, std::move(r));
  if (rep.statut == 200) return rep.corps;
  // What the page-side interface rejects with: a JSON string's text, else the body as it came.
  auto erreur = nlohmann::json::parse(rep.corps, nullptr, false);
  if (!erreur.is_discarded() && erreur.is_string()) return std::unexpected(erreur.get<std::string>());
  return std::unexpected(rep.corps);
}

void BureauEssai::fermer_par_utilisateur(const std::string& label) {
  sur_principal([this, label] {
    auto f = trouver(label);
    if (!f) return;
    EvenementFenetre demande{TypeEvenementFenetre::DemandeFermeture};
    f->evenement(demande);
    if (!demande.fermeture_empechee) retirer(label);
  });
}

void BureauEssai::detruire(const std::string& label) {
  sur_principal([this, label] { retirer(label); });
}

void BureauEssai::retirer(const std::string& label) {
  bool derniere = false;
  {
    std::lock_guard l(verrou_);
    if (fenetres_.erase(label) == 0) return;
    derniere = fenetres_.empty();
  }
  page_quittee(label);
  if (derniere) demander_sortie(std::nullopt);
}

EvenementFenetre BureauEssai::signaler(const std::string& label, EvenementFenetre evenement) {
  auto f = trouver(label);
  if (!f) return evenement;
  return executer_sur_principal([f, evenement]() mutable {
    f->evenement(evenement);
    return evenement;
  });
}

void BureauEssai::charger(const std::string& label, EtapeChargement etape, const std::string& adresse) {
  auto f = trouver(label);
  if (!f) return;
  if (etape == EtapeChargement::Commence) page_quittee(label);
  if (!f->options().sur_chargement) return;
  executer_sur_principal([f, etape, adresse] { f->options().sur_chargement(*f, Chargement{etape, adresse}); });
}

bool BureauEssai::demander_navigation(const std::string& label, const std::string& adresse, bool nouvelle) {
  auto f = trouver(label);
  if (!f) return false;
  return executer_sur_principal([f, adresse, nouvelle] {
    const auto& politique = f->options().sur_navigation;
    const bool garde = !politique || politique(adresse, nouvelle);
    // Like the real layer: no second window; a kept request loads here.
    if (nouvelle && garde) f->naviguer(adresse);
    return garde;
  });
}

std::optional<bool> BureauEssai::demander_position(const std::string& label,
                                                   const std::optional<OriginePosition>& origine) {
  auto f = trouver(label);
  if (!f) return std::nullopt;
  auto decider = f->position();
  if (!decider) return std::nullopt;
  return executer_sur_principal([&decider, &origine] { return decider(origine); });
}

std::shared_ptr<BureauEssai::FenetreEssai> BureauEssai::trouver(const std::string& label) const {
  std::lock_guard l(verrou_);
  auto it = fenetres_.find(label);
  return it == fenetres_.end() ? nullptr : it->second;
}

void BureauEssai::sans_schema_sur() {
  std::lock_guard l(verrou_);
  schema_sur_possible_ = false;
}

void BureauEssai::echouer_schema_sur(std::string message) {
  std::lock_guard l(verrou_);
  echec_schema_sur_ = std::move(message);
}

void BureauEssai::refuser_focus(bool refuser) {
  std::lock_guard l(verrou_);
  focus_refuse_ = refuser;
}

void BureauEssai::echouer_cookies(std::optional<std::string> message) {
  std::lock_guard l(verrou_);
  echec_cookies_ = std::move(message);
}

std::optional<OptionsFenetre> BureauEssai::options(const std::string& label) const {
  auto f = trouver(label);
  if (!f) return std::nullopt;
  return f->options();
}

BureauEssai::Compteurs BureauEssai::compteurs(const std::string& label) const {
  auto f = trouver(label);
  if (!f) return {};
  return f->compteurs();
}

void BureauEssai::echouer_construction(std::string message) {
  std::lock_guard l(verrou_);
  echec_construction_ = std::move(message);
}

void BureauEssai::repondre_scripts(
    std::function<Resultat<std::string>(const std::string& label, const std::string& corps)> f) {
  std::lock_guard l(verrou_);
  scripts_ = std::move(f);
}

std::vector<std::string> BureauEssai::schemas_surs() const {
  std::lock_guard l(verrou_);
  return schemas_surs_;
}

std::vector<std::string> BureauEssai::scripts_evalues(const std::string& label) const {
  auto f = trouver(label);
  if (!f) return {};
  return f->scripts();
}

std::vector<std::pair<std::string, std::string>> BureauEssai::evenements_recus(const std::string& label) const {
  static const std::regex forme(R"(__recevoir\(("(?:[^"\\]|\\.)*"), JSON\.parse\(("(?:[^"\\]|\\.)*")\)\);$)");
  std::vector<std::pair<std::string, std::string>> r;
  for (const auto& s : scripts_evalues(label)) {
    std::smatch m;
    if (!std::regex_search(s, m, forme)) continue;
    r.emplace_back(nlohmann::json::parse(m[1].str()).get<std::string>(),
                   nlohmann::json::parse(m[2].str()).get<std::string>());
  }
  return r;
}

void BureauEssai::evenement_emis(const std::string& nom, const std::string& charge_json) {
  std::lock_guard l(verrou_);
  emis_.emplace_back(nom, charge_json);
}

std::vector<std::pair<std::string, std::string>> BureauEssai::evenements_emis() const {
  std::lock_guard l(verrou_);
  return emis_;
}

std::vector<std::string> BureauEssai::fenetres_creees() const {
  std::lock_guard l(verrou_);
  return creees_;
}

}  // namespace vrix::plateforme::essai
