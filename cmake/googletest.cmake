# GoogleTest executables of the emulated build; every C++ test target is added through kestrune_add_gtest.

find_package(GTest REQUIRED)
include(GoogleTest)

# One test executable: its sources, GoogleTest's main and the platform layer. CTest lists its cases when the
# tests run, so that building never runs a test binary. LABELS, if given, labels every case.
function(kestrune_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS")
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE kestrune_emu GTest::gtest GTest::gtest_main)
  set(properties)
  if(arg_LABELS)
    set(properties PROPERTIES LABELS "${arg_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${properties})
endfunction()
