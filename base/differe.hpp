#pragma once

// A coroutine started now whose result is awaited later, once: lets a caller
// overlap one slow step with the next one while keeping their order.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/asio.hpp"

namespace vrix {

template <class T>
class Differe {
 public:
  template <class Executeur>
  Differe(const Executeur& ex, asio::awaitable<T> tache) : etat_(std::make_shared<Etat>()) {
    asio::co_spawn(ex, std::move(tache),
                   [etat = etat_](std::exception_ptr e, T valeur) { etat->livrer(e, std::move(valeur)); });
  }

  // The result, or the exception the coroutine ended with. Called once.
  asio::awaitable<T> attendre() {
    auto etat = etat_;
    auto initier = [etat](auto rappel) {
      etat->brancher([r = std::move(rappel)](std::exception_ptr e, T v) mutable {
        auto ex = asio::get_associated_executor(r);
        asio::post(ex, [r = std::move(r), e, v = std::move(v)]() mutable { r(e, std::move(v)); });
      });
    };
    T valeur = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
        std::move(initier), asio::use_awaitable);
    co_return valeur;
  }

 private:
  struct Etat {
    std::mutex verrou;
    std::optional<std::pair<std::exception_ptr, T>> fin;
    std::move_only_function<void(std::exception_ptr, T)> attente;

    void livrer(std::exception_ptr e, T valeur) {
      std::unique_lock l(verrou);
      if (!attente) {
        fin.emplace(e, std::move(valeur));
        return;
      }
      auto a = std::move(attente);
      l.unlock();
      a(e, std::move(valeur));
    }
    void brancher(std::move_only_function<void(std::exception_ptr, T)> a) {
      std::unique_lock l(verrou);
      if (!fin) {
        attente = std::move(a);
        return;
      }
      auto f = std::move(*fin);
      fin.reset();
      l.unlock();
      a(f.first, std::move(f.second));
    }
  };
  std::shared_ptr<Etat> etat_;
};

}  // namespace vrix
