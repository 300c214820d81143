# nimbrel_add_library(<module> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Creates the static library nimbrel_<module> (alias nimbrel::<module>) whose
# public headers live in include/nimbrel/<module>/.
function(nimbrel_add_library module)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target nimbrel_${module})
  if(NOT ARG_SOURCES)
    # A module whose first source has not been written yet still links.
    set(_stub ${CMAKE_CURRENT_BINARY_DIR}/empty_module.cpp)
    file(WRITE ${_stub} "")
    set(ARG_SOURCES ${_stub})
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(nimbrel::${module} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  _nimbrel_soft_deps(_pub ${ARG_DEPS})
  _nimbrel_soft_deps(_priv ${ARG_PRIVATE_DEPS})
  target_link_libraries(${target} PUBLIC ${_pub} PRIVATE ${_priv})
endfunction()

# Our own modules are linked through $<TARGET_NAME_IF_EXISTS:...> so a module
# may name a sibling that is still being written; third-party targets stay hard.
function(_nimbrel_soft_deps out)
  set(_res "")
  foreach(_d IN LISTS ARGN)
    if(_d MATCHES "^nimbrel::(.+)$")
      list(APPEND _res "$<TARGET_NAME_IF_EXISTS:nimbrel_${CMAKE_MATCH_1}>")
    else()
      list(APPEND _res ${_d})
    endif()
  endforeach()
  set(${out} ${_res} PARENT_SCOPE)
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
  _nimbrel_soft_deps(_deps ${ARG_DEPS})
  target_link_libraries(${target} PRIVATE nimbrel::${module} ${_deps} GTest::gmock GTest::gtest_main)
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

# nimbrel_add_app(<name> EXE <program> [DEPS <targets...>] [TEST_DEPS <targets...>])
# A deliverable: the library nimbrel_<name>_core of its logic (every src/*.cpp,
# headers in include/), the program <program> from main.cpp, and, when tests
# exist, nimbrel_<name>_tests with NIMBREL_<NAME>_EXE naming the built program.
function(nimbrel_add_app name)
  cmake_parse_arguments(ARG "" "EXE" "DEPS;TEST_DEPS" ${ARGN})
  set(core nimbrel_${name}_core)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${core} STATIC ${_srcs})
  add_library(nimbrel::${name}_core ALIAS ${core})
  target_include_directories(${core} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  _nimbrel_soft_deps(_deps ${ARG_DEPS})
  target_link_libraries(${core} PUBLIC ${_deps})

  add_executable(${ARG_EXE} main.cpp)
  target_link_libraries(${ARG_EXE} PRIVATE ${core})

  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NIMBREL_BUILD_TESTS AND _tests)
    set(t nimbrel_${name}_tests)
    add_executable(${t} ${_tests} ${PROJECT_SOURCE_DIR}/cmake/test_support/ignore_sigpipe.cpp)
    _nimbrel_soft_deps(_tdeps ${ARG_TEST_DEPS})
    target_link_libraries(${t} PRIVATE ${core} ${_tdeps} GTest::gmock GTest::gtest_main)
    string(TOUPPER ${name} _upper)
    target_compile_definitions(${t} PRIVATE NIMBREL_${_upper}_EXE="$<TARGET_FILE:${ARG_EXE}>")
    add_dependencies(${t} ${ARG_EXE})
    set(_scratch ${PROJECT_BINARY_DIR}/test-scratch/${name})
    add_test(NAME ${name} COMMAND ${t} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "ProgramData=${_scratch};NIMBREL_TEST_SCRATCH=${_scratch}")
  endif()
endfunction()
