#pragma once

#include <chrono>
#include <string_view>

namespace vrix::plateforme {

// Names the calling thread as the system shows it (cut to what it accepts).
void nommer_fil(std::string_view nom);

// Lowers the calling thread's share of the processor (nice raised by 10) and
// of the disk (best-effort class, lowest level: the idle class could starve a
// write for as long as other work reads). Other threads keep theirs.
void abaisser_priorite_fil();

// How long, in all, the calling thread has waited ready to run while the
// processor served others; zero where the system does not say.
std::chrono::nanoseconds attente_de_processeur_du_fil();

}  // namespace vrix::plateforme
