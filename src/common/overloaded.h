// A visitor built from lambdas, one per alternative of a std::variant.
#pragma once

namespace kesto {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace kesto
