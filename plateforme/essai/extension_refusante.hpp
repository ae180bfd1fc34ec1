/*
 * Answers creations and changes at once with a "not supported" error, no item and no fields left
 * to handle.
 */
#pragma once

// A provider for tests that refuses every creation and change; a test
// overrides what it looks at.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "plateforme/fournisseur.hpp"

namespace vrix::plateforme::essai {

class ExtensionRefusante : public ExtensionFournisseur {
 public:
  void invalidate() override {}
  std::shared_ptr<Progression> createItemBasedOnTemplate(ModeleElement, std::uint32_t,
                                                         std::optional<std::filesystem::path>, std::uint32_t,
                                                         RappelEcriture fin) override {
    // The handler runs before the method returns, so the caller gets the answer before the
    // progress object.
    fin(std::nullopt, 0, false, ErreurFournisseur::non_pris_en_charge());
    // A progress object is returned even on refusal, because HoteFournisseur reports a null one as
    // a test failure.
    return std::make_shared<Progression>();
  }
  std::shared_ptr<Progression> modifyItem(ModeleElement, std::string, std::uint32_t,
                                          std::optional<std::filesystem::path>, RappelEcriture fin) override {
    fin(std::nullopt, 0, false, ErreurFournisseur::non_pris_en_charge());
    return std::make_shared<Progression>();
  }
};

}  // namespace vrix::plateforme::essai
