#pragma once

#include <stdexcept>
#include <string>

namespace brindle {

// The chat history could not be opened, read or saved. `what()` is the readable description.
class PersistenceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace brindle
