# The RPM: cmake/procward.spec.in written into the build folder with the
# version of project(), the description of the Debian package and the
# changelog of doc/changelog in RPM's format; "cmake --build BUILD --target
# rpm" builds it into BUILD/rpm/RPMS with rpmbuild, beside it the
# procward.rpmlintrc that rpmlint loads from the package's folder.

# rpmlint wants the summary to begin with a capital letter, lintian wants it not to.
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 summary_head)
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 summary_tail)
string(TOUPPER "${summary_head}" summary_head)
set(PROCWARD_RPM_SUMMARY "${summary_head}${summary_tail}")

set(PROCWARD_RPM_EXAMPLES "")
foreach(unit IN LISTS PROCWARD_EXAMPLE_UNITS)
  string(APPEND PROCWARD_RPM_EXAMPLES " \"${PROJECT_SOURCE_DIR}/${unit}\"")
endforeach()

# Each entry of Debian's changelog
#   procward (VERSION) DIST; urgency=U
#     * change
#       continued
#    -- NAME <MAIL>  DATE
# becomes one of RPM's
#   * WEEKDAY MONTH DAY YEAR NAME <MAIL> - VERSION-1
#   - change
#     continued
# The text is taken line by line with ; kept out of CMake's lists, and % is
# doubled, as rpm would expand it.
file(READ ${PROCWARD_CHANGELOG} changelog)
string(ASCII 1 semicolon)
string(REPLACE ";" "${semicolon}" changelog "${changelog}")
string(REPLACE "%" "%%" changelog "${changelog}")
string(REPLACE "\n" ";" changelog "${changelog}")
set(PROCWARD_RPM_CHANGELOG "")
set(entry_version "")
set(entry_text "")
foreach(line IN LISTS changelog)
  if(line MATCHES "^procward \\(([^)]+)\\)")
    set(entry_version ${CMAKE_MATCH_1})
    set(entry_text "")
  elseif(line MATCHES "^  \\* (.*)")
    string(APPEND entry_text "- ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^    (.*)")
    string(APPEND entry_text "  ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^ -- (.*>)  (.*)")
    set(entry_who "${CMAKE_MATCH_1}")
    execute_process(COMMAND date -u -d "${CMAKE_MATCH_2}" "+%a %b %d %Y"
      OUTPUT_VARIABLE entry_date OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_status)
    if(NOT date_status EQUAL 0 OR entry_version STREQUAL "")
      message(FATAL_ERROR "doc/changelog: an entry without its version or with no date: \"${line}\"")
    endif()
    if(NOT PROCWARD_RPM_CHANGELOG STREQUAL "")
      string(APPEND PROCWARD_RPM_CHANGELOG "\n")
    endif()
    string(APPEND PROCWARD_RPM_CHANGELOG "* ${entry_date} ${entry_who} - ${entry_version}-1\n${entry_text}")
    set(entry_version "")
  endif()
endforeach()
string(REPLACE "${semicolon}" ";" PROCWARD_RPM_CHANGELOG "${PROCWARD_RPM_CHANGELOG}")
string(STRIP "${PROCWARD_RPM_CHANGELOG}" PROCWARD_RPM_CHANGELOG)

set(PROCWARD_RPM_SPEC ${PROJECT_BINARY_DIR}/procward.spec)
configure_file(${PROJECT_SOURCE_DIR}/cmake/procward.spec.in ${PROCWARD_RPM_SPEC} @ONLY)

# Without SOURCE_DATE_EPOCH, the date of the changelog's top entry, as for
# the .deb.
set(PROCWARD_RPM_DIR ${PROJECT_BINARY_DIR}/rpm)
add_custom_target(rpm
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/rpmbuild.sh ${PROCWARD_RPM_SPEC} ${PROCWARD_RPM_DIR}
          ${PROCWARD_CHANGELOG_EPOCH} ${PROJECT_SOURCE_DIR}/cmake/procward.rpmlintrc
  VERBATIM)
add_dependencies(rpm procward procward_man_page)
