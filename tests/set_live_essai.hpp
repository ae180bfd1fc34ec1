#pragma once

// Live sets made by tests: gzip-compressed XML whose file references name
// the given samples.
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace vrix::essai {

inline std::string gzip(std::string_view texte) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string sortie(deflateBound(&z, texte.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texte.data()));
  z.avail_in = static_cast<uInt>(texte.size());
  z.next_out = reinterpret_cast<Bytef*>(sortie.data());
  z.avail_out = static_cast<uInt>(sortie.size());
  deflate(&z, Z_FINISH);
  sortie.resize(z.total_out);
  deflateEnd(&z);
  return sortie;
}

// The XML of a set whose clips point at these files of its "Samples" folder.
inline std::string xml_de_set(const std::vector<std::string>& noms) {
  std::string xml = "<Ableton><LiveSet>";
  for (const auto& n : noms) {
    xml += "<FileRef><RelativePath Value=\"Samples/Imported/" + n + "\" /><Path Value=\"/x/" + n + "\" /></FileRef>";
  }
  return xml + "</LiveSet></Ableton>";
}

inline std::string set_live(const std::vector<std::string>& noms) { return gzip(xml_de_set(noms)); }

}  // namespace vrix::essai
