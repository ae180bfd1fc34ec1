#pragma once

// Points the plug-in inventory's places outside the home folder into the
// test's sandbox for its lifetime: the machine's own plug-ins never show.
#include <sndfile.h>

#include <filesystem>
#include <string>

#include "logiciels/plugins.hpp"

namespace vrix::essai {

class PluginsDuBac {
 public:
  explicit PluginsDuBac(const std::filesystem::path& racine) : avant_(plugins::emplacements()) {
    auto& e = plugins::emplacements();
    e.bibliotheques = {racine / "systeme/Library/Audio/Plug-Ins"};
    e.dossiers_vst = {racine / "systeme/usr/lib/vst", racine / "systeme/usr/lib/vst3"};
    e.auval = racine / "systeme/usr/bin/auval";
  }
  ~PluginsDuBac() { plugins::emplacements() = avant_; }
  PluginsDuBac(const PluginsDuBac&) = delete;
  PluginsDuBac& operator=(const PluginsDuBac&) = delete;

 private:
  plugins::Emplacements avant_;
};

// A silent 16-bit WAV of `trames` frames at 1000 Hz.
inline bool ecrire_wav(const std::filesystem::path& chemin, sf_count_t trames) {
  std::filesystem::create_directories(chemin.parent_path());
  SF_INFO info{};
  info.samplerate = 1000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(chemin.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const std::string silence(static_cast<std::size_t>(trames) * 2, '\0');
  const auto ecrit = sf_write_raw(f, silence.data(), static_cast<sf_count_t>(silence.size()));
  sf_close(f);
  return ecrit == static_cast<sf_count_t>(silence.size());
}

}  // namespace vrix::essai
