# gtest_discover_tests flattens a list given in PROPERTIES, so a test cannot get two
# labels ("unit;asan") that way with CMake 3.25. This registers the tests with all the
# labels by setting them after discovery, from the discovered test list.
#   sorbeck_gtest(<target> <label>...)
function(sorbeck_gtest target)
  set(labels ${ARGN})
  # Targets labelled tsan are what the ThreadSanitizer tree builds (tsan-tests).
  if("tsan" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY SORBECK_TSAN_TARGETS ${target})
  endif()
  gtest_discover_tests(${target} TEST_LIST ${target}_TESTS)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
