#include "state.hpp"

namespace klov {

constinit line_context state{};

}  // namespace klov
