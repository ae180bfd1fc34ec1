// The double's accounts, its data folder and the demonstration account.
//
// The data folder holds "donnees.json" (version, tables, object index,
// accounts) and one file per stored object under "objets/", named by its
// SHA-256: an object key (which carries a file name a client chose) never
// becomes a path.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include <fmt/format.h>

#include "base/fichiers.hpp"
#include "tests/double/double_interne.hpp"
#include "tests/set_live_essai.hpp"

namespace vrix::essai::double_service {

namespace {

namespace fs = std::filesystem;

constexpr int version_donnees = 1;

std::string empreinte_mot_de_passe(const std::string& sel, const std::string& mot_de_passe) {
  return sha256_hexa(sel + ":" + mot_de_passe);
}

bool est_empreinte(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A damaged file goes aside under a name that takes nothing already there.
fs::path mettre_de_cote(const fs::path& f, const std::string& raison) {
  fs::path cible = f;
  cible += ".abime";
  for (int n = 1; fs::exists(cible); ++n) {
    cible = f;
    cible += ".abime." + std::to_string(n);
  }
  std::error_code ec;
  fs::rename(f, cible, ec);
  std::fprintf(stderr, "vrix-double : %s est abîmé (%s) : mis de côté sous %s ; le service part vide\n",
               f.c_str(), raison.c_str(), cible.c_str());
  return cible;
}

// ---- demonstration content ----------------------------------------------

void ecrire_le16(std::string& s, std::uint32_t v, int octets) {
  for (int i = 0; i < octets; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A mono 16-bit, 44.1 kHz WAV of summed sine tones.
std::string wav_sinus(const std::vector<double>& frequences, double secondes) {
  constexpr std::uint32_t taux = 44100;
  const auto n = static_cast<std::uint32_t>(secondes * taux);
  std::string s = "RIFF";
  ecrire_le16(s, 36 + n * 2, 4);
  s += "WAVEfmt ";
  ecrire_le16(s, 16, 4);
  ecrire_le16(s, 1, 2);  // PCM
  ecrire_le16(s, 1, 2);  // mono
  ecrire_le16(s, taux, 4);
  ecrire_le16(s, taux * 2, 4);
  ecrire_le16(s, 2, 2);
  ecrire_le16(s, 16, 2);
  s += "data";
  ecrire_le16(s, n * 2, 4);
  const double amplitude = 0.4 / static_cast<double>(frequences.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    double v = 0;
    for (double f : frequences) v += std::sin(2 * std::numbers::pi * f * i / taux);
    const auto e = static_cast<std::int16_t>(std::lround(v * amplitude * 32767));
    ecrire_le16(s, static_cast<std::uint16_t>(e), 2);
  }
  return s;
}

std::string echapper_xml(const std::string& s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      default: r += c;
    }
  }
  return r;
}

// A small Live set: one audio track per sample, each clip pointing at its file.
std::string ensemble_live(const std::vector<std::string>& echantillons) {
  std::string pistes;
  int id = 10;
  for (const auto& e : echantillons) {
    const std::string nom = echapper_xml(e.substr(0, e.rfind('.')));
    pistes += fmt::format(
        "\t\t\t<AudioTrack Id=\"{0}\">\n"
        "\t\t\t\t<Name><EffectiveName Value=\"{1}\" /><UserName Value=\"\" /></Name>\n"
        "\t\t\t\t<DeviceChain><MainSequencer><Sample><ArrangerAutomation><Events>\n"
        "\t\t\t\t\t<AudioClip Id=\"{0}\" Time=\"0\"><Name Value=\"{1}\" />\n"
        "\t\t\t\t\t\t<SampleRef><FileRef><RelativePathType Value=\"3\" />"
        "<RelativePath Value=\"Samples/Imported/{2}\" /><Path Value=\"\" /></FileRef></SampleRef>\n"
        "\t\t\t\t\t</AudioClip>\n"
        "\t\t\t\t</Events></ArrangerAutomation></Sample></MainSequencer></DeviceChain>\n"
        "\t\t\t</AudioTrack>\n",
        id++, nom, echapper_xml(e));
  }
  return gzip(fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Ableton MajorVersion=\"5\" MinorVersion=\"11.0_11300\" SchemaChangeCount=\"3\" Creator=\"Ableton Live 11.3\">\n"
      "\t<LiveSet>\n\t\t<Tracks>\n{}\t\t</Tracks>\n"
      "\t\t<MasterTrack><Name><EffectiveName Value=\"Master\" /></Name></MasterTrack>\n"
      "\t</LiveSet>\n</Ableton>\n",
      pistes));
}

}  // namespace

// ---- accounts -------------------------------------------------------------

void DoubleService::ajouter_compte(const Utilisateur& u, const std::string& mot_de_passe) {
  Etat::Compte c{u.id, uuid_aleatoire(), {}};
  c.empreinte = empreinte_mot_de_passe(c.sel, mot_de_passe);
  std::lock_guard l(e_->verrou);
  e_->comptes[u.email] = std::move(c);
}

std::optional<Utilisateur> DoubleService::Etat::verifier_compte(const std::string& email,
                                                                const std::string& mot_de_passe) const {
  std::lock_guard l(verrou);
  auto it = comptes.find(email);
  if (it == comptes.end() || empreinte_mot_de_passe(it->second.sel, mot_de_passe) != it->second.empreinte)
    return std::nullopt;
  return Utilisateur{it->second.id, email};
}

void DoubleService::Etat::poser_session(Reponse& r, const Utilisateur& u) const {
  FormeCookie f;
  std::size_t longueur;
  {
    std::lock_guard l(verrou);
    f = forme;
    longueur = longueur_morceau;
  }
  SessionEmise s = session(u, 3600, f, longueur);
  std::string nom = "sb-" + o.reference + "-auth-token";
  for (const auto& [n, v] : s.cookies)
    r.entetes.emplace_back("Set-Cookie", n + "=" + v + "; Path=/; Max-Age=34560000; SameSite=Lax; Secure");
  // Chunks of an earlier, longer session would otherwise be read with the new ones.
  std::set<std::string> poses;
  for (const auto& c : s.cookies) poses.insert(c.first);
  for (int i = -1; i < static_cast<int>(s.cookies.size()) + 4; ++i) {
    std::string n = i < 0 ? nom : nom + "." + std::to_string(i);
    if (!poses.contains(n)) r.entetes.emplace_back("Set-Cookie", n + "=; Path=/; Max-Age=0; SameSite=Lax; Secure");
  }
}

// ---- data folder ----------------------------------------------------------

void DoubleService::Etat::garder_cle(std::int64_t& emission) {
  if (o.dossier_donnees.empty()) return;
  const fs::path f = o.dossier_donnees / "cle";
  if (auto lu = fichiers::lire_entier(f)) {
    const json d = json::parse(*lu, nullptr, false);
    if (d.is_object() && d.value("secret", "").size() >= 32 && d.value("emission", std::int64_t{0}) > 0) {
      secret = d["secret"].get<std::string>();
      emission = d["emission"].get<std::int64_t>();
      return;
    }
  }
  std::error_code ec;
  fs::create_directories(o.dossier_donnees, ec);
  if (auto r = fichiers::ecrire_atomique_prive(f, json{{"secret", secret}, {"emission", emission}}.dump()); !r) {
    std::fprintf(stderr, "vrix-double : %s non écrit (%s), la clé changera au prochain départ\n", f.c_str(),
                 r.error().message().c_str());
  }
}

void DoubleService::Etat::charger() {
  if (o.dossier_donnees.empty()) return;
  const fs::path f = o.dossier_donnees / "donnees.json";
  auto lu = fichiers::lire_entier(f);
  if (!lu) {
    if (lu.error() != std::errc::no_such_file_or_directory) mettre_de_cote(f, "illisible : " + lu.error().message());
    return;
  }
  const json d = json::parse(*lu, nullptr, false);
  if (d.is_discarded() || !d.is_object()) {
    mettre_de_cote(f, "JSON illisible");
    return;
  }
  if (!d.contains("version") || d["version"] != version_donnees) {
    mettre_de_cote(f, "version inconnue : " + (d.contains("version") ? d["version"].dump() : std::string("absente")));
    return;
  }
  const json& tables = d.value("tables", json::object());
  const json& index = d.value("objets", json::object());
  const json& lus = d.value("comptes", json::object());
  if (!tables.is_object() || !index.is_object() || !lus.is_object()) {
    mettre_de_cote(f, "forme inattendue");
    return;
  }
  for (const auto& [t, lignes] : tables.items()) {
    if (!lignes.is_array() || !std::all_of(lignes.begin(), lignes.end(), [](const json& l) { return l.is_object(); })) {
      mettre_de_cote(f, "la table " + t + " n'est pas une liste de lignes");
      return;
    }
  }
  std::map<std::string, std::shared_ptr<const std::string>> charges;
  for (const auto& [cle, v] : index.items()) {
    const std::string sha = v.is_object() ? v.value("sha256", "") : "";
    if (!est_empreinte(sha)) {
      mettre_de_cote(f, "objet stocké mal décrit : " + cle);
      return;
    }
    auto octets = fichiers::lire_entier(o.dossier_donnees / "objets" / sha);
    if (!octets) {
      mettre_de_cote(f, "objet stocké manquant : " + cle);
      return;
    }
    if (sha256_hexa(*octets) != sha) {
      mettre_de_cote(f, "objet stocké abîmé : " + cle);
      return;
    }
    charges[cle] = std::make_shared<const std::string>(std::move(*octets));
  }
  std::map<std::string, Compte> comptes_lus;
  for (const auto& [email, c] : lus.items()) {
    if (!c.is_object() || !c.value("id", json()).is_string() || !c.value("sel", json()).is_string() ||
        !c.value("empreinte", json()).is_string()) {
      mettre_de_cote(f, "compte mal décrit : " + email);
      return;
    }
    comptes_lus[email] = Compte{c["id"], c["sel"], c["empreinte"]};
  }
  std::optional<CompteDemo> demo_lue;
  if (const auto it = d.find("demo"); it != d.end() && it->is_object())
    demo_lue = CompteDemo{it->value("email", ""), it->value("mot_de_passe", "")};

  for (const auto& [t, lignes] : tables.items()) base.remplacer(t, lignes);
  std::lock_guard l(verrou);
  objets = std::move(charges);
  comptes = std::move(comptes_lus);
  demo = std::move(demo_lue);
}

void DoubleService::Etat::sauver() {
  if (o.dossier_donnees.empty()) return;
  std::lock_guard g(verrou_donnees);
  json d = {{"version", version_donnees}, {"tables", json::object()}, {"objets", json::object()},
            {"comptes", json::object()}};
  for (auto& [t, lignes] : base.toutes()) d["tables"][t] = std::move(lignes);
  std::map<std::string, std::shared_ptr<const std::string>> vus;
  {
    std::lock_guard l(verrou);
    vus = objets;
    for (const auto& [email, c] : comptes)
      d["comptes"][email] = {{"id", c.id}, {"sel", c.sel}, {"empreinte", c.empreinte}};
    if (demo) d["demo"] = {{"email", demo->email}, {"mot_de_passe", demo->mot_de_passe}};
  }
  std::error_code ec;
  const fs::path dossier_objets = o.dossier_donnees / "objets";
  fs::create_directories(dossier_objets, ec);
  // The demonstration password is in there.
  fs::permissions(o.dossier_donnees, fs::perms::owner_all, ec);
  std::map<std::string, std::pair<std::shared_ptr<const std::string>, std::string>> connues;
  for (const auto& [cle, p] : vus) {
    std::string sha;
    if (auto it = empreintes.find(cle); it != empreintes.end() && it->second.first == p) {
      sha = it->second.second;
    } else {
      sha = sha256_hexa(*p);
    }
    // Objects first: the index never names a file that is not there yet.
    const fs::path fichier = dossier_objets / sha;
    if (!fs::exists(fichier, ec)) {
      if (auto r = fichiers::ecrire_atomique(fichier, *p); !r) {
        std::fprintf(stderr, "vrix-double : %s non écrit (%s)\n", fichier.c_str(), r.error().message().c_str());
        return;
      }
    }
    connues[cle] = {p, sha};
    d["objets"][cle] = {{"sha256", sha}, {"octets", p->size()}};
  }
  empreintes = std::move(connues);
  std::string texte_d = d.dump(1);
  if (texte_d == donnees_ecrites) return;
  if (auto r = fichiers::ecrire_atomique(o.dossier_donnees / "donnees.json", texte_d); !r) {
    std::fprintf(stderr, "vrix-double : %s non écrit (%s)\n", (o.dossier_donnees / "donnees.json").c_str(),
                 r.error().message().c_str());
    return;
  }
  donnees_ecrites = std::move(texte_d);
}

void DoubleService::sauver() { e_->sauver(); }

// ---- demonstration account --------------------------------------------------

CompteDemo DoubleService::semer_demo() {
  {
    std::lock_guard l(e_->verrou);
    if (e_->demo) return *e_->demo;
  }
  const std::string utilisateur = uuid_aleatoire();
  // A fresh password per data folder: nothing of it is built in.
  CompteDemo c{"demo@vrix.test", uuid_aleatoire().substr(0, 13)};
  ajouter_compte({utilisateur, c.email}, c.mot_de_passe);
  const std::string org = uuid_aleatoire();
  const std::string cree = date_iso(maintenant());
  base().ajouter("profiles", json{{"id", utilisateur}, {"email", c.email}});
  base().ajouter("organizations", json{{"id", org}, {"name", "Studio de démonstration"}, {"kind", "group"}});
  base().ajouter("organization_members",
                 json{{"id", uuid_aleatoire()}, {"org_id", org}, {"user_id", utilisateur}, {"role", "owner"}, {"status", "active"}});
  struct Projet {
    std::string titre, slug;
    std::vector<std::pair<std::string, std::vector<double>>> pistes;
    bool mix;
  };
  const std::vector<Projet> projets = {
      {"Premier morceau", "premier-morceau", {{"basse.wav", {55.0}}, {"voix.wav", {440.0, 660.0}}}, true},
      {"Deuxième idée", "deuxieme-idee", {{"piano.wav", {261.63, 329.63, 392.0}}}, false},
  };
  for (const auto& p : projets) {
    const std::string id = uuid_aleatoire();
    base().ajouter("projects", json{{"id", id},
                                    {"slug", p.slug},
                                    {"org_id", org},
                                    {"folder_id", nullptr},
                                    {"title", p.titre},
                                    {"created_at", cree},
                                    {"updated_at", cree},
                                    {"deleted_at", nullptr}});
    std::vector<std::string> noms;
    std::vector<double> tout;
    for (const auto& [nom, frequences] : p.pistes) {
      noms.push_back(nom);
      tout.insert(tout.end(), frequences.begin(), frequences.end());
      publier_fichier(id, nom, wav_sinus(frequences, 3.0));
    }
    publier_fichier(id, p.titre + ".als", ensemble_live(noms));
    if (p.mix) publier_fichier(id, p.titre + " (mix).wav", wav_sinus(tout, 4.0));
  }
  {
    std::lock_guard l(e_->verrou);
    e_->demo = c;
  }
  e_->sauver();
  return c;
}

}  // namespace vrix::essai::double_service
