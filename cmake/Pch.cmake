# Precompiled headers: the standard library and the project's foundation
# headers for every package library, and those with GoogleTest and GoogleMock
# for every test program.
# Each is compiled once and reused by every target of its kind.
#
# The compiler cache hashes a ".sum" file beside each precompiled header in
# place of the header (CCACHE_PCH_EXTSUM, set by scripts/build), because the
# header's bytes differ from build to build; the sum covers the compiler, its
# flags and the preprocessed text.
option(HALVERN_PCH "Precompile the standard and test-framework headers" ON)

# halvern_pch_target(<name> <headers...>): a target whose precompiled header
# others reuse, with its sum kept up to date.
function(halvern_pch_target name)
  add_library(${name} STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cc)
  # Named in angle brackets, so the generated file that includes it reads
  # the same in every checkout.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${HALVERN_ENGINE_ROOT})
  target_precompile_headers(${name} PRIVATE ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(pch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.pch)
  else()
    set(pch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.gch)
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  add_custom_command(OUTPUT ${pch}.sum
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/pch/sum.sh ${pch}.sum ${CMAKE_SOURCE_DIR} ${CMAKE_CXX_COMPILER}
            ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx ${flags} -std=c++20 -I${CMAKE_CURRENT_LIST_DIR} -I${HALVERN_ENGINE_ROOT}
            "$<TARGET_PROPERTY:${name},COMPILE_OPTIONS>"
            "$<$<BOOL:$<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>>:-D$<JOIN:$<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>,;-D>>"
    DEPENDS ${pch} ${CMAKE_CURRENT_LIST_DIR}/pch/sum.sh
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_sum DEPENDS ${pch}.sum)
endfunction()

if(HALVERN_PCH)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Keeps the file's modification time out of the header, so the compiler
    # cache can take it.
    add_compile_options(-Xclang -fno-pch-timestamp)
  else()
    # Lets the compiler cache see the precompiled header in the preprocessed
    # source.
    add_compile_options(-fpch-preprocess)
  endif()
  halvern_pch_target(halvern_pch <pch/std.h> <pch/base.h>)
  halvern_pch_target(halvern_test_pch <pch/test.h>)
  target_link_libraries(halvern_test_pch PRIVATE GTest::gmock GTest::gtest)
  # Compiled like the test programs that reuse it: GCC takes a precompiled
  # header only at the optimisation level it was made with.
  target_compile_options(halvern_test_pch PRIVATE ${HALVERN_TEST_OPTIMIZE})
endif()

# halvern_use_pch(<target> <pch target>)
function(halvern_use_pch target pch)
  if(HALVERN_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC 12 reads the standard library out of a precompiled header as
      # if it were not a system header, so its known false alarms from
      # inside std::string and std::shared_ptr come through. Sources are
      # still checked by clang's bounds warnings and AddressSanitizer, and
      # headers on their own with every warning.
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
    endif()
    add_dependencies(${target} ${pch}_sum)
  endif()
endfunction()
