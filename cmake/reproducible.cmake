# Two builds of one commit give the same bytes, whatever folder they run in and whenever
# they run: nothing of the machine's paths goes into the objects, and the linker leaves the
# PE header's time stamp at zero (windres writes zero time stamps into the resources).
# Included before any target, so that Dear ImGui and the tests are built the same way.
foreach(_prefix_map
    "${CMAKE_SOURCE_DIR}=src"
    "${CMAKE_BINARY_DIR}=build"
    "${DEPS_DIR}=deps")
  # __FILE__ in assertions and in dependency code, and any debug information.
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${_prefix_map}>")
endforeach()
add_link_options(-Wl,--no-insert-timestamp)
