# Helpers shared by the subsystem folders.

# nq_add_subsystem(<target> [DEPS <targets...>] [SYSTEM <libs...>] [PUBLIC_SYSTEM <libs...>])
# Builds every .cpp below the calling folder into one static library.
# The include root is src/, so code includes "runtime/Trace.h", "rtp/RTP_Packet.h" and so on.
# SYSTEM libraries are linked PRIVATE: their headers stay inside the subsystem's .cpp files (consumers
# still link them). PUBLIC_SYSTEM is for a library whose headers the subsystem's own headers include.
function(nq_add_subsystem target)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM;PUBLIC_SYSTEM" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${ARG_PUBLIC_SYSTEM} PRIVATE ${ARG_SYSTEM})
endfunction()

# nq_add_test_suite(<name> DEPS <targets...>)
# One GoogleTest executable per subsystem, made of every .cpp in tests/<name>/,
# with the shared test main (leak check per test, manual clock reset) and, in ThreadSanitizer builds, the
# sanitizer settings (tests/common/TsanOptions.cpp).
function(nq_add_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} nq_test_main GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
