# Captures the revision-control record at configure time. A build outside a
# checkout has no record, which the version package reports.
find_package(Git QUIET)
set(HALVERN_VCS_REVISION "")
set(HALVERN_VCS_TIME "")
set(HALVERN_VCS_MODIFIED "")
# A copy of the tree without its checkout (the Debian package's build) is
# handed the record: -DHALVERN_VCS_RECORD=<revision>,<commit time>,<true|false>.
if(HALVERN_VCS_RECORD)
  string(REPLACE "," ";" record "${HALVERN_VCS_RECORD}")
  list(GET record 0 HALVERN_VCS_REVISION)
  list(GET record 1 HALVERN_VCS_TIME)
  list(GET record 2 HALVERN_VCS_MODIFIED)
elseif(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE HALVERN_VCS_REVISION
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(HALVERN_VCS_REVISION)
    # Commit time in UTC, whatever the committer's zone.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                            ${GIT_EXECUTABLE} show -s --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE HALVERN_VCS_TIME
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE status_out
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status_out)
      set(HALVERN_VCS_MODIFIED "true")
    else()
      set(HALVERN_VCS_MODIFIED "false")
    endif()
  endif()
endif()

# What the host description reports about the build: the x86-64
# micro-architecture level the compiler targets by default, and the compiler.
set(HALVERN_ARCH_VARIANT "v1")
set(HALVERN_TOOLCHAIN_VERSION "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
