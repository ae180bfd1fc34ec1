#pragma once

// The extension's memory of what it handed to the system, shared by every
// location of the process.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fichiers/extension/element.hpp"

namespace vrix::extension {

class Extension {
 public:
  // Stores each item under its identifier, the later one winning; one lock
  // for the whole list.
  static void garder(const std::vector<Element>& elements);
  // The last item stored under `id`.
  static std::optional<Element> trouver(std::string_view id);

  // Not reentrant; held only inside `garder` and `trouver`.
  static std::mutex& verrou();

 private:
  // Keyed by identifier alone, whatever the location: entries are replaced, never removed.
  static std::map<std::string, Element, std::less<>>& connus();
};

}  // namespace vrix::extension
