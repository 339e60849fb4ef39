# Batched compilation (a unity build) of the library, the unit tests, the
# fuzz targets and the benchmarks' compile check.
#
# Most of the compile time of a source here is parsing the headers it
# includes (Boost, GoogleTest and the project's own; tests/test_state.h
# alone reaches nearly every module) and compiling the inline and template
# code they bring, which each file did again. A batch is one generated
# source that includes several sources by absolute path, so that work is
# done once per batch; __FILE__ stays each source's own, and with it the
# file GoogleTest records for a test.
#
# cmake/unity_batches.py packs the batches: two sources share one only when
# neither declares a namespace-scope name that the other declares or uses
# unqualified (file-local helpers of the same name would otherwise clash,
# or, as overloads, silently call each other's), and their `using
# namespace` directives can be ordered; a source with a #define or #undef
# before any of its #includes or a stray #pragma is compiled alone. The
# batches are as even in lines as those clashes allow. A new or edited
# source is packed again at the next build (the sources are configure
# dependencies), so it needs no list here. Should the scan ever miss a
# clash, the compiler reports it in the batch (build/<kind>/.../unity/*.cpp
# names its sources): add the file's base name to the SOLO list of its
# kovreld_unity_sources call (CMakeLists.txt for the library,
# cmake/KovreldTesting.cmake for the unit tests and fuzz targets,
# bench/CMakeLists.txt) and it is compiled alone.
#
# Each target also takes a precompiled header of what nearly all its sources
# include (kovreld_precompile_headers below), so that a batch does not parse
# Boost, GoogleTest and the project's main headers again either.
#
# A batch, and the header forced in front of every source, both hide a
# source that compiles only thanks to another's includes. So each source
# is also checked on its own, without either: kovreld_alone_check below
# makes a target that runs the compiler's syntax-only pass over every
# source once, as a compile of the source alone would see it (the test
# command builds it in the sanitizer tree, scripts/build.sh).
#
# -DKOVRELD_UNITY=OFF compiles every source alone and without precompiled
# headers, as before: slower, but honest in the same way.
option(KOVRELD_UNITY "Compile sources in batches (unity build)" ON)
option(KOVRELD_PCH "Precompiled headers for the batched targets" ON)
option(KOVRELD_ALONE_CHECK "Build the check that every source compiles alone as part of all" OFF)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# kovreld_unity_sources(<var> <prefix> SOURCES <file>... [SOLO <name>...]
#                       [RENAME <macro>] [HEADERS <file>...] [LINES <n>])
# Sets <var> to what the target compiles: the batch sources and the sources
# compiled alone (or, with KOVRELD_UNITY off, the sources themselves).
#   SOLO     base names of sources always compiled alone
#   RENAME   a name every source defines and the build renames per source
#            to kovreld_fuzz_<stem> (the fuzz targets' entry point); a
#            source compiled alone gets -D<macro>=kovreld_fuzz_<stem>
#   HEADERS  headers that declare what the sources define with external
#            linkage (the library's): such a definition is no clash
#   LINES    about how many source lines one batch holds (default 14000:
#            the library, the unit tests and the fuzz targets then come out
#            in as few batches as their clashes allow; each batch compiles
#            the inline code of its headers again, and going from 6000 to
#            14000 cut the library's compile by about a seventh in both
#            builds)
# Sets <var>_ALONE to the sources compiled alone, <var>_MACROS to those
# whose own macros must come before every header they include (they take no
# precompiled header) and <var>_SOURCES to the sources.
function(kovreld_unity_sources var prefix)
  cmake_parse_arguments(U "" "RENAME;LINES" "SOURCES;SOLO;HEADERS" ${ARGN})
  if(NOT U_LINES)
    set(U_LINES 14000)
  endif()
  set(macros)
  if(NOT KOVRELD_UNITY)
    set(alone ${U_SOURCES})
    set(result ${U_SOURCES})
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/unity)
    set(args --out ${out} --prefix ${prefix} --lines ${U_LINES})
    foreach(name ${U_SOLO})
      list(APPEND args --solo ${name})
    endforeach()
    if(U_RENAME)
      list(APPEND args --rename ${U_RENAME})
    endif()
    if(U_HEADERS)
      list(APPEND args --headers ${U_HEADERS})
    endif()
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/unity_batches.py ${args} -- ${U_SOURCES}
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cmake/unity_batches.py failed for ${prefix}")
    endif()
    include(${out}/${prefix}.cmake)
    set(alone ${${prefix}_ALONE})
    set(macros ${${prefix}_MACROS})
    set(result ${${prefix}_BATCHES} ${alone})
    list(LENGTH ${prefix}_BATCHES nBatches)
    list(LENGTH U_SOURCES nSources)
    list(LENGTH alone nAlone)
    message(STATUS "${prefix}: ${nSources} sources in ${nBatches} batches and ${nAlone} alone")
    foreach(reason ${${prefix}_REASONS})
      message(STATUS "${prefix}: alone: ${reason}")
    endforeach()
    # Packed again when a source (or a header that decides clashes) changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${U_SOURCES} ${U_HEADERS} ${CMAKE_SOURCE_DIR}/cmake/unity_batches.py)
    # gcc warns of a class with a base in an unnamed namespace when the
    # class stands in an included file (it takes it for a header, which
    # several units would include); in a batch each included source is its
    # own unit's main file, so the warning would be wrong there.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND ${prefix}_BATCHES)
      set_source_files_properties(${${prefix}_BATCHES} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
  endif()
  if(U_RENAME)
    foreach(f ${alone})
      get_filename_component(stem ${f} NAME_WE)
      set_property(SOURCE ${f} APPEND PROPERTY COMPILE_DEFINITIONS ${U_RENAME}=kovreld_fuzz_${stem})
    endforeach()
  endif()
  set(${var} ${result} PARENT_SCOPE)
  set(${var}_ALONE ${alone} PARENT_SCOPE)
  set(${var}_MACROS ${macros} PARENT_SCOPE)
  set(${var}_SOURCES ${U_SOURCES} PARENT_SCOPE)
endfunction()

# kovreld_precompile_headers(<target> <var> <header>...)
# Precompiles the headers for <target>, whose sources kovreld_unity_sources
# set in <var>, and forces them in front of each of its sources except
# those in <var>_MACROS. Only with batches: -DKOVRELD_UNITY=OFF compiles
# each source as it stands.
function(kovreld_precompile_headers target var)
  if(NOT KOVRELD_UNITY OR NOT KOVRELD_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
  if(${var}_MACROS)
    set_source_files_properties(${${var}_MACROS} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# kovreld_alone_check(<name> SOURCES <file>... [LIBRARIES <lib>...]
#                     [INCLUDES <dir>...] [FIRST <header>])
# A target <name> that runs the syntax-only pass of the compiler over each
# source by itself, with the usage requirements of the libraries and the
# include directories given (those of the target that compiles the sources
# for real) but without a precompiled header: a source that needs a header
# it does not include fails here, though its batch compiles. It writes no
# object, so it runs again at every build of it. Part of `all` with
# -DKOVRELD_ALONE_CHECK=ON; otherwise built when named.
#
# FIRST names a header that many of the sources include before anything
# else (tests/test_state.h, which reaches nearly every module). Those
# sources are checked in a second target, <name>_first, against one
# precompiled copy of it (built by <name>_pch). That is the same check:
# the source's own first #include names the same file, so what it sees
# before and after that line is what it would see compiled alone (the
# guard skips the second copy). A source whose first preprocessor line is
# anything else (another #include, a #define, an #if) is checked without
# it. The header was parsed again for each source, most of the check.
function(kovreld_alone_check name)
  cmake_parse_arguments(A "" "FIRST" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  set(plain ${A_SOURCES})
  set(first)
  if(A_FIRST AND KOVRELD_PCH)
    kovreld_sources_including_first(first ${A_FIRST} ${A_SOURCES})
    if(first)
      list(REMOVE_ITEM plain ${first})
    endif()
  endif()
  if(plain)
    kovreld_alone_check_target(${name} ${plain})
  endif()
  if(first)
    # The precompiled header is built by an object of its own, with the
    # same usage requirements and without -fsyntax-only (which would make
    # no header file).
    add_library(${name}_pch OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    target_link_libraries(${name}_pch PRIVATE ${A_LIBRARIES})
    target_include_directories(${name}_pch PRIVATE ${A_INCLUDES})
    target_precompile_headers(${name}_pch PRIVATE ${A_FIRST})
    kovreld_alone_check_target(${name}_first ${first})
    target_precompile_headers(${name}_first REUSE_FROM ${name}_pch)
  endif()
endfunction()

# kovreld_sources_including_first(<var> <header> <source>...)
# Sets <var> to the sources whose first preprocessor line is a quoted
# #include that resolves, from the source's own directory, to <header>.
function(kovreld_sources_including_first var header)
  get_filename_component(want ${header} REALPATH)
  set(result)
  foreach(src ${ARGN})
    file(STRINGS ${src} lines REGEX "^[ \t]*#" LIMIT_COUNT 1)
    if(lines MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"[ \t]*$")
      get_filename_component(dir ${src} DIRECTORY)
      get_filename_component(got ${dir}/${CMAKE_MATCH_1} REALPATH)
      if(got STREQUAL want)
        list(APPEND result ${src})
      endif()
    endif()
  endforeach()
  set(${var} ${result} PARENT_SCOPE)
endfunction()

# The syntax-only target itself; A_LIBRARIES and A_INCLUDES come from the
# caller's scope.
function(kovreld_alone_check_target name)
  if(KOVRELD_ALONE_CHECK)
    add_library(${name} OBJECT ${ARGN})
  else()
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARGN})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBRARIES})
  target_include_directories(${name} PRIVATE ${A_INCLUDES})
  target_compile_options(${name} PRIVATE -fsyntax-only)
  # Nothing to cache: ccache would only count each run as unsupported.
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "")
  if(NOT TARGET alone_check)
    add_custom_target(alone_check)
  endif()
  add_dependencies(alone_check ${name})
endfunction()
