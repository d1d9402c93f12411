// Runtime errors of the core: thrown where an operation cannot give a result
// (a number out of range, an index outside a table) and caught only by the
// few callers that are meant to recover from them.
#pragma once

#include <stdexcept>

class RuntimeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A result left the range of its integer type.
class OverflowError : public RuntimeError {
  public:
    OverflowError() : RuntimeError("Overflow") {}
};

// An index lay outside the bounds of a table.
class SubscriptError : public RuntimeError {
  public:
    SubscriptError() : RuntimeError("Subscript out of range") {}
};
