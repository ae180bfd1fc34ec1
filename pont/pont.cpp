#include "pont/pont.hpp"

namespace vrix::pont {

// No route is served yet: every request is answered 404.
asio::awaitable<plateforme::ReponseSchema> repondre(Appli&, plateforme::RequeteSchema) {
  co_return plateforme::ReponseSchema{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "introuvable"};
}

}  // namespace vrix::pont
