# halvern_package(NAME <pkg> [TEST_ONLY] [SOURCES ...] [DEPS ...] [LIBS ...] [DEFINES ...] [QT <component>...])
#
# Declares the static library halvern_<pkg> with alias halvern::<pkg>, built from
# SOURCES (default: every *.cc in the directory that is not a test, fuzzer or
# benchmark). DEPS name other packages by their halvern:: alias only, so a typo
# fails at configure time. LIBS are outside libraries. DEFINES are compile
# definitions private to the package's own sources. The *_test.cc files beside
# it make one GoogleTest program, <pkg>_tests, labelled with the package name;
# the *_interop_test.cc files make a second, <pkg>_interop_tests, whose tests
# also carry the label "interop". With HALVERN_FUZZ, every
# *_fuzzer.cc becomes a libFuzzer program, listed in the target "fuzzers".
# TEST_ONLY marks test support: scripts/check-deps lets only tests, other test
# support and benchmarks use it.
# QT names the Qt 6 components a package builds on (Core, Gui, Widgets, ...):
# they are linked publicly, moc runs on its headers, and its tests run under
# an offscreen QApplication. Qt's -fPIC does not match the shared
# precompiled headers, so such a package and its tests compile without them.

set(HALVERN_UNITY_BATCH 16 CACHE STRING "Sources per unity translation unit (1: no unity build)")

set(HALVERN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Lock annotations are checked wherever clang compiles our code.
  list(APPEND HALVERN_WARNINGS -Wthread-safety -Werror=thread-safety-analysis)
endif()
# Every test program's main: reports tests of a suite whose set-up failed as
# failed, where GoogleTest's own printer would have ctest count them skipped.
if(NOT TARGET halvern_test_main)
  add_library(halvern_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cc)
  target_compile_options(halvern_test_main PRIVATE ${HALVERN_WARNINGS})
  target_link_libraries(halvern_test_main PUBLIC GTest::gmock GTest::gtest)
endif()
# Qt 6 components, found once each; the first Qt package also makes the test
# main that runs its tests under an offscreen QApplication.
macro(velmora_find_qt)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets ${ARGN})
  if(NOT TARGET velmora_qt_test_main)
    add_library(velmora_qt_test_main STATIC ${CMAKE_SOURCE_DIR}/cmake/test_main.cc)
    target_compile_definitions(velmora_qt_test_main PRIVATE HALVERN_TEST_MAIN_QAPPLICATION=1)
    target_compile_options(velmora_qt_test_main PRIVATE ${HALVERN_WARNINGS})
    target_link_libraries(velmora_qt_test_main PUBLIC GTest::gmock GTest::gtest PRIVATE Qt6::Widgets halvern::base_basetest)
  endif()
endmacro()
if(HALVERN_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()

# One GoogleTest program of a package's test files, linked once, each test
# listed by name in CTest with `labels`. A DISABLED_ test is the body of
# another test's child process and is not listed.
function(halvern_test_program name sources labels qt)
  add_executable(${name} ${sources})
  halvern_unity(${name})
  if(qt)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE ${ARGN} velmora_qt_test_main)
  else()
    halvern_use_pch(${name} halvern_test_pch)
    target_link_libraries(${name} PRIVATE ${ARGN} halvern_test_main)
  endif()
  target_compile_options(${name} PRIVATE ${HALVERN_WARNINGS} ${HALVERN_TEST_OPTIMIZE})
  list(LENGTH labels nlabels)
  if(nlabels EQUAL 1)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "-DISABLED_*:*.DISABLED_*"
      PROPERTIES LABELS "${labels}" TIMEOUT 300)
  else()
    # gtest_discover_tests flattens a list-valued property into separate
    # words (CMake 3.25), so further labels are set by a script that ctest
    # includes after the discovered tests.
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "-DISABLED_*:*.DISABLED_*"
      PROPERTIES TIMEOUT 300)
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script}
         "foreach(t IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
endfunction()

# Compiles a target's sources in batches of HALVERN_UNITY_BATCH files: the
# headers every file parses are then parsed once per batch.
function(halvern_unity target)
  if(HALVERN_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HALVERN_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes a source included into a unity file for a header, and warns
      # of its file-local types as if every includer had its own copy.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(halvern_package)
  cmake_parse_arguments(P "TEST_ONLY" "NAME" "SOURCES;DEPS;LIBS;TEST_LIBS;DEFINES;QT" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "halvern_package: NAME is required")
  endif()
  string(REPLACE "/" "_" target "${P_NAME}")
  set(lib halvern_${target})

  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER P_SOURCES EXCLUDE REGEX "(_test|_fuzzer|_benchmark|_main)\\.cc$")
  endif()
  if(P_QT)
    velmora_find_qt(${P_QT})
    list(TRANSFORM P_QT PREPEND Qt6:: OUTPUT_VARIABLE qt_libs)
    list(APPEND P_LIBS ${qt_libs})
  endif()
  foreach(dep IN LISTS P_DEPS)
    if(NOT dep MATCHES "^halvern::")
      message(FATAL_ERROR "${P_NAME}: dependency '${dep}' must be named halvern::<pkg>")
    endif()
  endforeach()

  if(P_SOURCES)
    add_library(${lib} STATIC ${P_SOURCES})
    halvern_unity(${lib})
    if(P_QT)
      set_target_properties(${lib} PROPERTIES AUTOMOC ON)
    else()
      halvern_use_pch(${lib} halvern_pch)
    endif()
    set(scope PUBLIC)
    target_compile_options(${lib} PRIVATE ${HALVERN_WARNINGS} ${HALVERN_FUZZ_COVERAGE})
    target_compile_definitions(${lib} PRIVATE ${P_DEFINES})
  else()
    add_library(${lib} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(halvern::${target} ALIAS ${lib})
  target_include_directories(${lib} ${scope} ${HALVERN_ENGINE_ROOT} ${CMAKE_SOURCE_DIR}/native ${CMAKE_SOURCE_DIR})
  target_link_libraries(${lib} ${scope} ${P_DEPS} ${P_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY HALVERN_PACKAGES ${P_NAME})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(unit_tests ${tests})
  list(FILTER unit_tests EXCLUDE REGEX "_interop_test\\.cc$")
  set(interop_tests ${tests})
  list(FILTER interop_tests INCLUDE REGEX "_interop_test\\.cc$")
  if(unit_tests)
    halvern_test_program(${target}_tests "${unit_tests}" "${P_NAME}" "${P_QT}" ${lib} ${P_TEST_LIBS})
  endif()
  if(interop_tests)
    halvern_test_program(${target}_interop_tests "${interop_tests}" "${P_NAME};interop" "${P_QT}" ${lib}
                         ${P_TEST_LIBS})
  endif()

  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(headers)
    set(header_srcs)
    foreach(h IN LISTS headers)
      get_filename_component(hname ${h} NAME_WE)
      set(hsrc ${CMAKE_CURRENT_BINARY_DIR}/header_check/${hname}.cc)
      file(CONFIGURE OUTPUT ${hsrc} CONTENT "#include \"${h}\"\n")
      list(APPEND header_srcs ${hsrc})
    endforeach()
    add_library(${target}_header_check OBJECT EXCLUDE_FROM_ALL ${header_srcs})
    # Debug info is the larger part of compiling a lone header, and unused.
    target_compile_options(${target}_header_check PRIVATE ${HALVERN_WARNINGS} -g0)
    target_link_libraries(${target}_header_check PRIVATE ${lib} ${P_TEST_LIBS} GTest::gmock)
  endif()

  if(HALVERN_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzzer.cc)
    foreach(fuzz_src IN LISTS fuzzers)
      get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
      set(fuzz_target ${target}_${fuzz_name})
      add_executable(${fuzz_target} ${fuzz_src})
      target_compile_options(${fuzz_target} PRIVATE ${HALVERN_WARNINGS} ${HALVERN_FUZZ_COVERAGE})
      target_link_options(${fuzz_target} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fuzz_target} PRIVATE ${lib} ${P_TEST_LIBS})
      add_dependencies(fuzzers ${fuzz_target})
      set_property(GLOBAL APPEND PROPERTY HALVERN_FUZZERS "$<TARGET_FILE:${fuzz_target}>")
    endforeach()
  endif()
endfunction()
