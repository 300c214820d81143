# nimbrel_add_library(<module> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Creates the static library nimbrel_<module> (alias nimbrel::<module>) whose
# public headers live in include/nimbrel/<module>/.
function(nimbrel_add_library module)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target nimbrel_${module})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(nimbrel::${module} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# nimbrel_add_tests(<module> SOURCES <files...> [DEPS <targets...>])
# One GoogleTest executable per module, registered as one CTest test that
# runs with ProgramData pointing at a scratch directory.
function(nimbrel_add_tests module)
  if(NOT NIMBREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target nimbrel_${module}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE nimbrel::${module} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE NIMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NIMBREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(scratch ${PROJECT_BINARY_DIR}/test-scratch/${module})
  add_test(NAME ${module} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${module} PROPERTIES ENVIRONMENT "ProgramData=${scratch};NIMBREL_TEST_SCRATCH=${scratch}")
endfunction()

# nimbrel_add_module(<module> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>])
# The usual shape of a module: every src/*.cpp makes up nimbrel_<module>,
# every tests/*.cpp its test executable. Modules that several people work on
# use this so adding a file never means editing the list.
function(nimbrel_add_module module)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  nimbrel_add_library(${module} SOURCES ${_srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(_tests)
    nimbrel_add_tests(${module} SOURCES ${_tests} DEPS ${ARG_TEST_DEPS})
  endif()
endfunction()
