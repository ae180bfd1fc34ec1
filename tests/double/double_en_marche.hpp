#pragma once

// A test with its own sandbox and one running double, its certificates in the sandbox.
#include <memory>

#include "tests/bac_a_sable.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::essai::double_service {

class DoubleEnMarche : public BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    Options o;
    o.dossier_certificats = racine / "certificats";
    d = std::make_unique<DoubleService>(o);
    auto r = d->demarrer();
    ASSERT_TRUE(r) << r.error();
  }
  void TearDown() override {
    d.reset();
    BacASable::TearDown();
  }

  std::unique_ptr<DoubleService> d;
};

}  // namespace vrix::essai::double_service
