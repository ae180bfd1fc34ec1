#pragma once

// The catch-up of linked projects: files of project folders that the site
// does not hold at their current size and time go up project by project, and
// what still waits is published for the page.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

// Set while a catch-up runs.
inline std::atomic<bool> rattrapage_en_cours{false};

// More missing files than this in one organisation is a sign that something
// else went wrong: nothing is uploaded.
inline constexpr std::uint64_t LIMITE_RATTRAPAGE = 500;

// One catch-up of every followed folder (only the projects of `filtre` when
// given); the number of files proposed to the upload. 0 at once while
// another runs or the mirror task is scheduled.
asio::awaitable<std::uint64_t> rattrapage(Appli& app, std::optional<std::vector<std::string>> filtre);

}  // namespace vrix::miroir
