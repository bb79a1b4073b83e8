# halvern_build_paths(<target> <NAME> <path> [<NAME> <path>]...)
#
# Gives a program, or a library and the programs it is linked into, the paths
# of files in this checkout or its build tree (the programs it starts,
# scripts, test data, folders for screenshots) as `const char* NAME`,
# declared by "build_paths.h"; a path may be a generator expression such as
# $<TARGET_FILE:x>. One call per target. NAME is a constant expression
# (`constexpr const char* p = NAME;` holds) whose text is filled in before any
# other static initialiser of the program runs.
#
# The program holds each path relative to the top of its build tree and joins
# it to where that tree lies as it starts (the nearest folder above the
# program's own, /proc/self/exe, with a CMakeCache.txt): the absolute path of
# the checkout is written into no source, so a clone of the same commit in
# another folder compiles nothing that the compiler cache does not already
# hold. The paths lead into this build and checkout only: programs that are
# installed take none.
add_library(halvern_build_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/build_paths/build_tree.cc)
target_compile_options(halvern_build_paths PRIVATE ${HALVERN_WARNINGS})
target_include_directories(halvern_build_paths PUBLIC ${CMAKE_CURRENT_LIST_DIR})

function(halvern_build_paths target)
  get_property(done TARGET ${target} PROPERTY HALVERN_BUILD_PATHS SET)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR odd "${n} % 2")
  if(done OR n EQUAL 0 OR odd)
    message(FATAL_ERROR "halvern_build_paths(${target}): one call with NAME path pairs expected")
  endif()
  set_property(TARGET ${target} PROPERTY HALVERN_BUILD_PATHS ON)

  set(header "// Generated: the names of this target's build paths.\n#pragma once\n")
  set(source "// Generated: this target's build paths, relative to the top of its build tree.\n")
  string(APPEND source "#include \"build_paths.h\"\n\n#include \"build_paths/build_tree.h\"\n\n")
  set(fill "")
  while(args)
    list(POP_FRONT args name path)
    # Not const: filled once below, before anything reads them; the name
    # hands them out read-only.
    string(APPEND header "extern char halvern_build_path_${name}[];\n"
                         "#define ${name} static_cast<const char*>(halvern_build_path_${name})\n")
    string(APPEND source "char halvern_build_path_${name}[4096];\n")
    string(APPEND fill "  halvern::build_paths::InBuildTree(\"$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>\",\n"
                       "                                   halvern_build_path_${name}, sizeof halvern_build_path_${name});\n")
  endwhile()
  # Ahead of the program's own static initialisers, which may read the paths
  # (the reserved priorities end at 100).
  string(APPEND source "\nnamespace {\n__attribute__((constructor(101))) void FillBuildPaths() {\n${fill}}\n}  // namespace\n")
  get_target_property(bin ${target} BINARY_DIR)
  set(dir ${bin}/${target}_build_paths)
  file(GENERATE OUTPUT ${dir}/build_paths.h CONTENT "${header}")
  file(GENERATE OUTPUT ${dir}/build_paths.cc CONTENT "${source}")
  # Its own translation unit: a unity batch would hand the paths to the
  # batch's other sources.
  set_source_files_properties(${dir}/build_paths.cc TARGET_DIRECTORY ${target} PROPERTIES GENERATED ON
                              SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${dir}/build_paths.cc)
  target_include_directories(${target} PRIVATE ${dir})
  target_link_libraries(${target} PRIVATE halvern_build_paths)
endfunction()
