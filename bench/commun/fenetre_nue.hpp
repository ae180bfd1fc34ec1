#pragma once

#include <functional>
#include <string>

namespace vrix::banc {

// A bare GTK window with one web view showing `html` (served on the scheme
// "nu"), the baseline of start-up measures. `signal` runs when the page
// requests any address of the scheme "signal". Runs the loop; never returns
// unless the display cannot be opened (false).
bool fenetre_nue(const std::string& html, std::function<void()> signal);

}  // namespace vrix::banc
