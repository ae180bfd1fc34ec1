#include "service/reseau.hpp"

namespace vrix::reseau {

namespace {

enum class Sens {
  Perte,      // the service could not be reached
  Reponse,    // the service answered, or the fault is the application's own
  SelonTete,  // lost before the answer's head arrived, an answer after it
};

struct Ligne {
  CURLcode code;
  Sens sens;
};

// Codes not listed are transport failures (TLS, sending, receiving, nothing
// received, a cut body): they depend on whether the head had arrived.
constexpr Ligne CLASSEMENT[] = {
    {CURLE_COULDNT_RESOLVE_PROXY, Sens::Perte},
    {CURLE_COULDNT_RESOLVE_HOST, Sens::Perte},
    {CURLE_COULDNT_CONNECT, Sens::Perte},
    {CURLE_OPERATION_TIMEDOUT, Sens::Perte},
    // A malformed request, a redirect loop, an undecodable body, our own
    // files and callbacks: the network is not at fault.
    {CURLE_UNSUPPORTED_PROTOCOL, Sens::Reponse},
    {CURLE_URL_MALFORMAT, Sens::Reponse},
    {CURLE_NOT_BUILT_IN, Sens::Reponse},
    {CURLE_BAD_FUNCTION_ARGUMENT, Sens::Reponse},
    {CURLE_FAILED_INIT, Sens::Reponse},
    {CURLE_OUT_OF_MEMORY, Sens::Reponse},
    {CURLE_TOO_MANY_REDIRECTS, Sens::Reponse},
    {CURLE_BAD_CONTENT_ENCODING, Sens::Reponse},
    {CURLE_WRITE_ERROR, Sens::Reponse},
    {CURLE_READ_ERROR, Sens::Reponse},
    {CURLE_ABORTED_BY_CALLBACK, Sens::Reponse},
    {CURLE_FILESIZE_EXCEEDED, Sens::Reponse},
};

}  // namespace

bool perte_reseau(const main::Issue& issue) {
  if (issue) return false;
  Sens sens = Sens::SelonTete;
  for (const auto& l : CLASSEMENT) {
    if (l.code == issue.error().code) sens = l.sens;
  }
  switch (sens) {
    case Sens::Perte: return true;
    case Sens::Reponse: return false;
    case Sens::SelonTete: return issue.error().statut == 0;
  }
  return true;
}

}  // namespace vrix::reseau
