# The one place where tests are registered with CTest.
#
# kovreld_unit_tests(<dir>)   every <dir>/*_tests.cpp becomes a GoogleTest
#                             binary named after the file, linked with
#                             <dir>/test_main.cpp (temporary home directory,
#                             state-leak listener); each test case is
#                             registered with CTest under the label "unit",
#                             and the whole binary once more as
#                             <name>_shuffled, all its cases in one process in
#                             random order, twice (a case that depends on
#                             another's leftovers fails there).
# kovreld_fuzz_targets(<dir>) every <dir>/*.cpp (one LLVMFuzzerTestOneInput
#                             each) becomes a fuzz binary, linked with
#                             <dir>/fuzz_env.cpp (temporary home directory,
#                             no debug log); its committed corpus
#                             <dir>/corpus/<name>/ is replayed as a CTest test
#                             labelled "fuzz".
find_package(GTest REQUIRED)
include(GoogleTest)

function(kovreld_unit_tests dir)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*_tests.cpp)
  if(KOVRELD_ONLY)
    list(FILTER files INCLUDE REGEX "${KOVRELD_ONLY}")
  endif()
  if(NOT files)
    return()
  endif()
  add_library(kovreld_test_main STATIC ${dir}/test_main.cpp)
  target_include_directories(kovreld_test_main PRIVATE ${dir})
  target_link_libraries(kovreld_test_main PUBLIC kovrel_core GTest::gtest)
  foreach(f ${files})
    get_filename_component(name ${f} NAME_WE)
    add_executable(${name} ${f})
    target_include_directories(${name} PRIVATE ${dir})
    target_link_libraries(${name} PRIVATE kovreld_test_main kovrel_core GTest::gtest GTest::gmock)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    add_test(NAME ${name}_shuffled
             COMMAND ${name} --gtest_shuffle --gtest_repeat=2
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name}_shuffled PROPERTIES LABELS unit)
  endforeach()
endfunction()

function(kovreld_fuzz_targets dir)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER files EXCLUDE REGEX ".*/(replay_main|fuzz_env)\\.cpp$")
  if(KOVRELD_ONLY)
    list(FILTER files INCLUDE REGEX "${KOVRELD_ONLY}")
  endif()
  foreach(f ${files})
    get_filename_component(name ${f} NAME_WE)
    set(target fuzz_${name})
    if(KOVRELD_FUZZ)
      add_executable(${target} ${f} ${dir}/fuzz_env.cpp)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set(replay_args -runs=0)
    else()
      add_executable(${target} ${f} ${dir}/fuzz_env.cpp ${dir}/replay_main.cpp)
      set(replay_args)
    endif()
    target_link_libraries(${target} PRIVATE kovrel_core)
    if(EXISTS ${dir}/corpus/${name})
      add_test(NAME fuzz_replay_${name}
               COMMAND ${target} ${replay_args} ${dir}/corpus/${name})
      set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz)
    endif()
  endforeach()
endfunction()
