# The one place where tests are registered with CTest.
#
# kovreld_unit_tests(<dir>)   every <dir>/*_tests.cpp becomes a GoogleTest
#                             binary named after the file; each test case is
#                             registered with CTest under the label "unit".
# kovreld_fuzz_targets(<dir>) every <dir>/*.cpp (one LLVMFuzzerTestOneInput
#                             each) becomes a fuzz binary; its committed corpus
#                             <dir>/corpus/<name>/ is replayed as a CTest test
#                             labelled "fuzz".
find_package(GTest REQUIRED)
include(GoogleTest)

function(kovreld_unit_tests dir)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*_tests.cpp)
  if(KOVRELD_ONLY)
    list(FILTER files INCLUDE REGEX "${KOVRELD_ONLY}")
  endif()
  foreach(f ${files})
    get_filename_component(name ${f} NAME_WE)
    add_executable(${name} ${f})
    target_include_directories(${name} PRIVATE ${dir})
    target_link_libraries(${name} PRIVATE kovrel_core GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
endfunction()

function(kovreld_fuzz_targets dir)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER files EXCLUDE REGEX ".*/replay_main\\.cpp$")
  if(KOVRELD_ONLY)
    list(FILTER files INCLUDE REGEX "${KOVRELD_ONLY}")
  endif()
  foreach(f ${files})
    get_filename_component(name ${f} NAME_WE)
    set(target fuzz_${name})
    if(KOVRELD_FUZZ)
      add_executable(${target} ${f})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set(replay_args -runs=0)
    else()
      add_executable(${target} ${f} ${dir}/replay_main.cpp)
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
