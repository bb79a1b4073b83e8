# halvern_build_paths(<target> <NAME> <path> [<NAME> <path>]...)
#
# Gives a program the paths of files in this checkout or its build tree (the
# programs it starts, scripts, test data, folders for screenshots) as
# `const char NAME[]`, declared by "build_paths.h"; a path may be a generator
# expression such as $<TARGET_FILE:x>. One call per target.
#
# A compile definition would write the checkout's absolute path into every
# source of the target, and a clone in another folder could then reuse none of
# the compiler cache's objects for it. Here the paths sit in one small
# generated source, compiled on its own, and the header that the target's
# sources include names them only, so it reads the same in every checkout.
function(halvern_build_paths target)
  get_property(done TARGET ${target} PROPERTY HALVERN_BUILD_PATHS SET)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR odd "${n} % 2")
  if(done OR n EQUAL 0 OR odd)
    message(FATAL_ERROR "halvern_build_paths(${target}): one call with NAME path pairs expected")
  endif()
  set_property(TARGET ${target} PROPERTY HALVERN_BUILD_PATHS ON)

  set(header "// Generated: the names of this program's build paths.\n#pragma once\n")
  set(source "// Generated: this program's build paths.\n#include \"build_paths.h\"\n")
  while(args)
    list(POP_FRONT args name path)
    string(APPEND header "extern const char halvern_build_path_${name}[];\n#define ${name} halvern_build_path_${name}\n")
    string(APPEND source "const char halvern_build_path_${name}[] = \"${path}\";\n")
  endwhile()
  get_target_property(bin ${target} BINARY_DIR)
  set(dir ${bin}/${target}_build_paths)
  file(GENERATE OUTPUT ${dir}/build_paths.h CONTENT "${header}")
  file(GENERATE OUTPUT ${dir}/build_paths.cc CONTENT "${source}")
  # Its own translation unit: in a unity batch the paths would reach the
  # batch's other sources again.
  set_source_files_properties(${dir}/build_paths.cc TARGET_DIRECTORY ${target} PROPERTIES GENERATED ON
                              SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${dir}/build_paths.cc)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
