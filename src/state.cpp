#include "state.hpp"

namespace klov {

constinit library_state state{};

}  // namespace klov
