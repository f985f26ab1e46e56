// A visitor built from lambdas, one per alternative of a std::variant.
#pragma once

namespace kesto {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Spelled out for compilers that do not yet deduce an aggregate's arguments
// (clang before 17, which builds the fuzz targets).
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace kesto
