# Sourced by scripts/test-all and scripts/test-windows. In CI (CI=true)
# nothing reads the debug information of the debug builds that only serve
# the tests, and without it (-g0) they compile in about a quarter less time.
# A developer's run keeps it, for the debugger. (A tree configured with these
# arguments keeps -g0 until it is configured again with
# -DCMAKE_C_FLAGS_DEBUG=-g -DCMAKE_CXX_FLAGS_DEBUG=-g.)
#
#   cmake --preset dev "${ci_configure_args[@]}"
ci_configure_args=()
if [ "${CI:-}" = true ]; then
  ci_configure_args=(-DCMAKE_C_FLAGS_DEBUG=-g0 -DCMAKE_CXX_FLAGS_DEBUG=-g0)
fi
