# nimbrel_add_library(<module> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Creates the static library nimbrel_<module> (alias nimbrel::<module>) whose
# public headers live in include/nimbrel/<module>/.
#
# A module names exactly the modules its code includes, as nimbrel:: targets
# (a misspelt or missing one fails at configure time): DEPS for what its
# public headers include, PRIVATE_DEPS for what only its sources include.
# A module whose public headers include Asio names nimbrel::runtime in DEPS,
# since runtime carries the settings Asio is compiled with.
function(nimbrel_add_library module)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target nimbrel_${module})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "module ${module} has no sources")
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(nimbrel::${module} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# nimbrel_add_tests(<module> SOURCES <files...> [DEPS <targets...>] [TIMING_TESTS <gtest filter>])
# One GoogleTest executable per module, registered as one CTest test that
# runs with ProgramData pointing at a scratch directory. Tests that compare
# timings (TIMING_TESTS, a GoogleTest filter) are registered apart as
# <module>_timing and run alone (RUN_SERIAL): other tests running beside
# them on a busy machine distort the ratios they measure.
function(nimbrel_add_tests module)
  if(NOT NIMBREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMING_TESTS" "SOURCES;DEPS" ${ARGN})
  set(target nimbrel_${module}_tests)
  add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/test_support/ignore_sigpipe.cpp)
  target_link_libraries(${target} PRIVATE nimbrel::${module} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE NIMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NIMBREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(scratch ${PROJECT_BINARY_DIR}/test-scratch/${module})
  if(ARG_TIMING_TESTS)
    add_test(NAME ${module} COMMAND ${target} --gtest_brief=1 --gtest_filter=-${ARG_TIMING_TESTS})
    add_test(NAME ${module}_timing COMMAND ${target} --gtest_brief=1 --gtest_filter=${ARG_TIMING_TESTS})
    set_tests_properties(${module}_timing PROPERTIES RUN_SERIAL TRUE
      ENVIRONMENT "ProgramData=${scratch}-timing;NIMBREL_TEST_SCRATCH=${scratch}-timing")
  else()
    add_test(NAME ${module} COMMAND ${target} --gtest_brief=1)
  endif()
  set_tests_properties(${module} PROPERTIES ENVIRONMENT "ProgramData=${scratch};NIMBREL_TEST_SCRATCH=${scratch}")
endfunction()

# nimbrel_add_module(<module> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#                    [TIMING_TESTS <gtest filter>])
# The usual shape of a module: every src/*.cpp makes up nimbrel_<module>,
# every tests/*.cpp its test executable. Modules that several people work on
# use this so adding a file never means editing the list.
function(nimbrel_add_module module)
  cmake_parse_arguments(ARG "" "TIMING_TESTS" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  nimbrel_add_library(${module} SOURCES ${_srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(_tests)
    nimbrel_add_tests(${module} SOURCES ${_tests} DEPS ${ARG_TEST_DEPS} TIMING_TESTS ${ARG_TIMING_TESTS})
  endif()
endfunction()

# nimbrel_add_app(<name> EXE <program> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>])
# A deliverable: the library nimbrel_<name>_core of its logic (every src/*.cpp,
# headers in include/), the program <program> from main.cpp, and, when tests
# exist, nimbrel_<name>_tests with NIMBREL_<NAME>_EXE naming the built program.
function(nimbrel_add_app name)
  cmake_parse_arguments(ARG "" "EXE" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(core nimbrel_${name}_core)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${core} STATIC ${_srcs})
  add_library(nimbrel::${name}_core ALIAS ${core})
  target_include_directories(${core} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${core} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})

  add_executable(${ARG_EXE} main.cpp)
  target_link_libraries(${ARG_EXE} PRIVATE ${core})

  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NIMBREL_BUILD_TESTS AND _tests)
    set(t nimbrel_${name}_tests)
    add_executable(${t} ${_tests} ${PROJECT_SOURCE_DIR}/cmake/test_support/ignore_sigpipe.cpp)
    target_link_libraries(${t} PRIVATE ${core} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    string(TOUPPER ${name} _upper)
    target_compile_definitions(${t} PRIVATE NIMBREL_${_upper}_EXE="$<TARGET_FILE:${ARG_EXE}>")
    add_dependencies(${t} ${ARG_EXE})
    set(_scratch ${PROJECT_BINARY_DIR}/test-scratch/${name})
    add_test(NAME ${name} COMMAND ${t} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "ProgramData=${_scratch};NIMBREL_TEST_SCRATCH=${_scratch}")
  endif()
endfunction()
