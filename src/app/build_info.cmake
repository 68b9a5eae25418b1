# Writes build_info.h with the version, the date and revision of the source, and who built it.
# Runs at every build, but rewrites the header only when a value changed, so an unchanged tree
# does not relink. Inputs: SOURCE_DIR, TEMPLATE, OUTPUT, VERSION, BUILT_BY.
set(ZEL_INFO_VERSION "${VERSION}")
set(ZEL_INFO_COMMIT "unknown")
set(ZEL_INFO_DATE "unknown")
set(ZEL_INFO_BUILT_BY "${BUILT_BY}")

find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE commit
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND commit)
    set(ZEL_INFO_COMMIT "${commit}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${GIT_EXECUTABLE}" show -s
                            --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
                    WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE date
                    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND date)
      set(ZEL_INFO_DATE "${date}")
    endif()
  endif()
endif()
# A reproducible build may fix the date from outside.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP ZEL_INFO_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
