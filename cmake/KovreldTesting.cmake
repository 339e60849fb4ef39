# The one place where tests are registered with CTest.
#
# kovreld_unit_tests(<dir>)   every <dir>/*_tests.cpp is linked, with
#                             <dir>/test_main.cpp (temporary home directory,
#                             state-leak listener), into one GoogleTest
#                             executable, unit_tests. Each file is registered
#                             with CTest under the label "unit" once, as
#                             <name>: all the file's cases in one process, in
#                             random order (a case that depends on another's
#                             leftovers fails there; the seed is printed).
#                             Both builds register it so, so each case runs
#                             twice, in two orders, optimised and under
#                             ASan+UBSan. A pass in the cases' own order and
#                             a second shuffled pass were more runs of the
#                             same cases, and cost some four minutes of a
#                             two-processor test run.
#                             unit_tests_elsewhere runs any test whose TEST
#                             stands in no *_tests.cpp (none, normally).
#                             A <name> link to unit_tests runs that file's
#                             tests, as the file's own binary did, and
#                             `cmake --build ... --target <name>` builds it.
# kovreld_fuzz_targets(<dir>) every <dir>/*.cpp (one LLVMFuzzerTestOneInput
#                             each) is linked, with <dir>/fuzz_env.cpp
#                             (temporary home directory, no debug log) and
#                             <dir>/fuzz_main.cpp (target selector), into one
#                             fuzz executable, fuzz_kovreld, with a
#                             fuzz_<name> link per target; its committed
#                             corpus <dir>/corpus/<name>/ is replayed as the
#                             CTest test fuzz_replay_<name>, labelled "fuzz";
#                             in the sanitizer build, fuzz_leak_checks_rpc_wallet
#                             counts the leak checks of a short fuzzing run.
#
# One executable per kind instead of one per file: each link takes the
# whole core library, and with ~90 of them linking was most of a build.
# Both are compiled in batches of sources (cmake/KovreldUnity.cmake).
find_package(GTest REQUIRED)

# Links <name> -> <executable> beside it, made after every build of the
# executable, and a target <name> that builds it.
function(kovreld_name_links executable)
  set(commands)
  foreach(name ${ARGN})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:${executable}> ${name})
  endforeach()
  if(commands)
    add_custom_command(TARGET ${executable} POST_BUILD ${commands}
                       WORKING_DIRECTORY $<TARGET_FILE_DIR:${executable}> VERBATIM)
  endif()
  foreach(name ${ARGN})
    if(NOT TARGET ${name})
      add_custom_target(${name} DEPENDS ${executable})
    endif()
  endforeach()
endfunction()

function(kovreld_unit_tests dir)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*_tests.cpp)
  if(KOVRELD_ONLY)
    list(FILTER files INCLUDE REGEX "${KOVRELD_ONLY}")
  endif()
  if(NOT files)
    return()
  endif()
  kovreld_unity_sources(units unit SOURCES ${dir}/test_main.cpp ${files})
  add_executable(unit_tests ${units})
  target_include_directories(unit_tests PRIVATE ${dir})
  target_compile_options(unit_tests PRIVATE ${KOVRELD_TEST_CODE_FLAGS})
  target_link_libraries(unit_tests PRIVATE kovrel_core GTest::gtest GTest::gmock)
  # tests/test_state.h reaches nearly every module's header.
  kovreld_precompile_headers(unit_tests units ${KOVRELD_CORE_PCH} <gtest/gtest.h> ${dir}/test_state.h)
  kovreld_alone_check(alone_check_unit SOURCES ${units_SOURCES} INCLUDES ${dir}
                      LIBRARIES kovrel_core GTest::gtest GTest::gmock FIRST ${dir}/test_state.h)
  set(names)
  foreach(f ${files})
    get_filename_component(name ${f} NAME_WE)
    list(APPEND names ${name})
    # Without timings from an earlier run CTest starts tests by COST, highest
    # first: the source's size stands in for the time its cases take, so the
    # long files do not start last and run alone at the end.
    file(SIZE ${f} bytes)
    math(EXPR cost "${bytes} / 1000 + 1")
    add_test(NAME ${name}
             COMMAND unit_tests --kovreld_file=${name} --gtest_shuffle
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS unit COST ${cost})
  endforeach()
  string(REPLACE ";" "," list "${names}")
  add_test(NAME unit_tests_elsewhere
           COMMAND unit_tests --kovreld_other_than=${list}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(unit_tests_elsewhere PROPERTIES LABELS unit)
  kovreld_name_links(unit_tests ${names})
endfunction()

function(kovreld_fuzz_targets dir)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER files EXCLUDE REGEX ".*/(replay_main|fuzz_env|fuzz_main)\\.cpp$")
  if(KOVRELD_ONLY)
    list(FILTER files INCLUDE REGEX "${KOVRELD_ONLY}")
  endif()
  if(NOT files)
    return()
  endif()
  set(names)
  set(list "")
  foreach(f ${files})
    get_filename_component(name ${f} NAME_WE)
    list(APPEND names ${name})
    string(APPEND list "KOVRELD_FUZZ_TARGET(${name})\n")
  endforeach()
  # Each target keeps its own LLVMFuzzerTestOneInput in its source; in the
  # shared executable it is kovreld_fuzz_<name>, called by fuzz_main.cpp.
  kovreld_unity_sources(units fuzz SOURCES ${files} RENAME LLVMFuzzerTestOneInput)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/fuzz_generated)
  file(CONFIGURE OUTPUT ${generated}/fuzz_targets.inc CONTENT "${list}")
  if(KOVRELD_FUZZ)
    add_executable(fuzz_kovreld ${units} ${dir}/fuzz_env.cpp ${dir}/fuzz_main.cpp)
    target_link_options(fuzz_kovreld PRIVATE -fsanitize=fuzzer)
    set(replay_args -runs=0)
  else()
    add_executable(fuzz_kovreld ${units} ${dir}/fuzz_env.cpp ${dir}/fuzz_main.cpp ${dir}/replay_main.cpp)
    set(replay_args)
  endif()
  target_include_directories(fuzz_kovreld PRIVATE ${generated})
  target_compile_options(fuzz_kovreld PRIVATE ${KOVRELD_TEST_CODE_FLAGS} ${KOVRELD_FUZZ_COVERAGE_FLAGS})
  target_link_libraries(fuzz_kovreld PRIVATE kovrel_core)
  kovreld_precompile_headers(fuzz_kovreld units ${KOVRELD_CORE_PCH})
  kovreld_alone_check(alone_check_fuzz SOURCES ${units_SOURCES} ${dir}/fuzz_env.cpp ${dir}/fuzz_main.cpp
                      INCLUDES ${generated} LIBRARIES kovrel_core FIRST ${dir}/../test_state.h)
  set(links)
  foreach(name ${names})
    list(APPEND links fuzz_${name})
    if(EXISTS ${dir}/corpus/${name})
      add_test(NAME fuzz_replay_${name}
               COMMAND fuzz_kovreld ${replay_args} ${dir}/corpus/${name})
      set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz
                           ENVIRONMENT KOVRELD_FUZZ_TARGET=${name})
    endif()
  endforeach()
  kovreld_name_links(fuzz_kovreld ${links})
  # The wallet command target keeps a node between inputs: its inputs must
  # end with the allocations they began with, or libFuzzer checks for leaks
  # after each of them and soon stops checking (tests/fuzz/leak_checks.py).
  if(KOVRELD_FUZZ AND KOVRELD_SANITIZE AND "rpc_wallet" IN_LIST names)
    add_test(NAME fuzz_leak_checks_rpc_wallet
             COMMAND python3 ${dir}/leak_checks.py $<TARGET_FILE:fuzz_kovreld> rpc_wallet ${dir}/corpus/rpc_wallet)
    set_tests_properties(fuzz_leak_checks_rpc_wallet PROPERTIES LABELS fuzz)
  endif()
endfunction()
