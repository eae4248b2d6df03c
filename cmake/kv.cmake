# Helpers that keep every target of the project built the same way.

set(KV_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # -Wrestrict gives false positives on std::string in g++ 12 at -O3.
  list(APPEND KV_WARNINGS -Wno-restrict)
else()
  # libstdc++ 12's stable_sort calls get_temporary_buffer, which clang flags as
  # deprecated under C++23 from inside the library's own header.
  list(APPEND KV_WARNINGS -Wno-deprecated-declarations)
  # The lock annotations of base/thread_annotations.h are checked by clang.
  list(APPEND KV_WARNINGS -Wthread-safety)
endif()

# A module exports only its own headers. Its include root is a folder in the
# build tree that holds one link per header, under the path the header is
# included by ("config/config.h" -> src/config/config.h), and that root is the
# module's only public include folder. So a target sees a module's headers
# only when it links that module (directly, or through a module whose own
# headers use it), and a missing link edge fails the build at the #include.
# HEADERS names the headers of the current folder that the module exports;
# by default it exports all of them (subfolders are modules of their own).
function(kv_export_headers target scope)
  set(headers ${ARGN})
  if(NOT headers)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  get_directory_property(check_scheduled KV_HEADER_CHECK)
  if(NOT check_scheduled)
    set_directory_properties(PROPERTIES KV_HEADER_CHECK ON)
    cmake_language(DEFER CALL kv_check_headers_owned)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS headers)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${header})
      message(FATAL_ERROR "${target}: no header ${header}")
    endif()
    cmake_path(GET header FILENAME name)
    file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
    set_property(DIRECTORY APPEND PROPERTY KV_OWNED_HEADERS ${header})
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# Runs once a folder's CMakeLists.txt is done: a header that no module of the
# folder exports could be included by nobody, so it is named at configure time
# rather than met as a missing file at the first #include.
function(kv_check_headers_owned)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  get_directory_property(owned KV_OWNED_HEADERS)
  foreach(header IN LISTS headers)
    if(NOT header IN_LIST owned)
      message(FATAL_ERROR "${header} belongs to no module: add it to the HEADERS of one "
                          "in ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# kv_library(NAME [SOURCES ...] [HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...]):
# one module. DEPS are the modules and libraries its headers use (passed on
# to whoever links it), PRIVATE_DEPS those only its sources use. Without
# sources it is a header-only module.
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${KV_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    kv_export_headers(${name} PUBLIC ${ARG_HEADERS})
  else()
    if(ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "${name}: a header-only module has no private dependencies")
    endif()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    kv_export_headers(${name} INTERFACE ${ARG_HEADERS})
  endif()
endfunction()

# kv_test(NAME SOURCES ... DEPS ... [LABEL unit|e2e] [TIMEOUT seconds]): one
# GoogleTest binary. Unit tests also run under the sanitizers; e2e tests
# drive real services. TIMEOUT is each discovered test's ctest time limit.
function(kv_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(KV_TSAN)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan_suppressions.cpp)
  endif()
  # tests/ holds the shared test helpers ("support/temp_dir.h"); the modules'
  # headers come through linking, as for any other target.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${ARG_LABEL} ${timeout}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# kv_bench(NAME SOURCES ... DEPS ...): one Google Benchmark binary under bench/.
function(kv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # bench/ holds the shared benchmark helpers ("alternating.h").
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# kv_fuzzer(NAME SOURCES ... DEPS ...): one libFuzzer target under fuzz/.
function(kv_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# kv_add_modules(): adds the module subfolders (in src/, tests/, bench/ or
# fuzz/) that bring their own CMakeLists.txt.
set(KV_MODULES base json error events devices config scale jobs print pairing veveruv discovery server update app)
function(kv_add_modules)
  foreach(module IN LISTS KV_MODULES)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${module}/CMakeLists.txt)
      add_subdirectory(${module})
    endif()
  endforeach()
endfunction()
