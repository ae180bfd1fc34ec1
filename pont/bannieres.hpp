#pragma once

// Banners: posted to the desktop's notification server, the user's answers
// routed to the slots the setup fills. Without a centre (the program does not
// run from its bundle, or the desktop's notifications do not start) nothing
// is posted.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/unique.hpp"
#include "service/fichiers.hpp"

namespace vrix {
class Appli;
}

namespace vrix::bannieres {

namespace fs = std::filesystem;

// The one category the application declares: an export's "Publier" and "Annuler".
inline constexpr std::string_view CATEGORIE_EXPORT = "vrix-export";

// What a banner carries for its answers: "lien" for a click, "annuler" for
// an export's two buttons.
using Infos = std::map<std::string, std::string>;

// A banner's content: the body only when not empty.
struct Contenu {
  std::string titre;
  std::string corps{};
  Infos infos{};
  std::string categorie{};
  // The request's identifier; empty: a new v4 UUID.
  std::string identifiant{};
};

// An answer's action, given the text the banner carries.
using Action = std::function<void(const std::string&)>;

// The three slots, filled once by the setup and never replaced; an empty one
// does nothing. They live with the application, so for the whole process.
Unique<Action>& action_clic(Appli& app);
Unique<Action>& action_publier(Appli& app);
Unique<Action>& action_annuler(Appli& app);

// Where the program runs from, as the centre rule reads it.
using Paquet = fichiers::Paquet;

// Whether there is a centre: decided once, from the bundle and the start of
// the desktop's notifications.
bool centre(Appli& app);

// Once: the answers of every banner posted from now on reach `reponse`.
void installer(Appli& app);

// Once: banners of the export category get its two buttons.
void declarer_categories(Appli& app);

// Posts a banner now, without waiting for the server: the request's
// identifier (the content's, else a new v4 UUID), or none without a centre.
std::optional<std::string> poser_contenu(Appli& app, Contenu contenu);

// Posts a banner now: the body only when not empty, the link kept for a
// click. False when there is no notification centre to post to.
bool poser(Appli& app, const std::string& titre, const std::string& corps = {},
           const std::optional<std::string>& lien = std::nullopt);

// A plain notification of the desktop, title and body only, for a program
// that runs without its centre; any failure is ignored.
void notifier_simple(Appli& app, const std::string& titre, const std::string& corps);

// The user's answer to a banner: exactly "publier" or "annuler" goes to that
// slot with the "annuler" value; any other action is a click, with "lien".
// A missing value does nothing.
void reponse(Appli& app, const std::string& action, const Infos& infos);

// Asks for the right to post (the server's answer, at most 5 s of the app's
// clock), then the status; journals both.
asio::awaitable<void> demander_autorisation(Appli& app);

// "accordée" when the server answers its information call within 3 s of the
// app's clock, "sans réponse" otherwise, "hors paquet" without a centre.
asio::awaitable<std::string> etat_autorisation(Appli& app);

}  // namespace vrix::bannieres
