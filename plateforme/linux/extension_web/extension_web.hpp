#pragma once

// What the window and its web process extension (extension_web.cpp) agree on.
namespace vrix::plateforme::gtk {

// Beside the executable, in the bundle: "<bundle>/Contents/PlugIns/<folder>/<file>".
inline constexpr const char* DOSSIER_EXTENSION_WEB = "extension-web";
inline constexpr const char* FICHIER_EXTENSION_WEB = "libvrix-extension-web.so";
// The message a stopped load sends to its view: the address, as a string.
inline constexpr const char* MESSAGE_DEHORS = "vrix-dehors";
// What the stopped request asks for instead: a scheme nothing serves, so the
// load fails in the web process and the page stays.
inline constexpr const char* ADRESSE_ARRETEE = "vrix-arret:";

}  // namespace vrix::plateforme::gtk
