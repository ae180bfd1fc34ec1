#pragma once

// The place pass: projects left unused for some days are handed back to the
// cloud, file by file, when the site holds each file identical.
#include <cstdint>
#include <utility>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

// Free bytes at which the place pass and its later steps stop.
inline constexpr std::uint64_t PLANCHER_PLACE = 150'000'000'000;
inline constexpr std::uint64_t PLANCHER_PLACE_GO = 150;

// (files handed back, bytes they occupied on disk).
using PlaceLiberee = std::pair<std::uint64_t, std::uint64_t>;

// Projects none of whose files was modified, and in which Live loaded no set,
// for `jours` days, their files identical on the site handed back. With
// `arreter_au_plancher`, stops before the next project once free space
// reaches the floor. Without a session, or without a cloud provider, (0, 0).
asio::awaitable<PlaceLiberee> liberer_place(Appli& app, std::uint64_t jours, bool arreter_au_plancher);

}  // namespace vrix::miroir
